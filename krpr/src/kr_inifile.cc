// The process-wide cache of ini files, and the reads and writes built on it.
//
// Concurrency: one mutex (Cache::mu) guards the table, the aliases, the settings and every entry's fields
// and tree. Loading and rewriting a file run with the mutex released and the entry marked busy; a thread
// that finds an entry busy waits on Cache::cv, so while busy the tree belongs to the thread that set the
// mark. The change check's stat runs under the mutex, as a lookup of an unchanged file is that stat and a
// few hundred nanoseconds of tree walk.
#include "kr_inifile.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kr_file.h"
#include "kr_inifile_radixtree.h"
#include "kr_path.h"
#include "kr_sys.h"
#include "kr_trace.h"

namespace {

constexpr char kContext[] = "krpr/inifile";
constexpr char kTempPrefix[] = "ini";
constexpr char kTempSuffix[] = ".tmp";

// What the change check compares. A missing file is a snapshot too, so that lookups of a file that does
// not exist cost a stat and not a failed open each time.
struct Snapshot {
  bool exists = false;
  uint64_t size = 0;
  struct timespec mtime = {}, ctime = {};
  uint64_t dev = 0, ino = 0;
};

Snapshot SnapshotOf(const struct stat& st) {
  Snapshot s;
  s.exists = true;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  return s;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// ctime is compared besides mtime: a writer that puts the old mtime back (utime, a copy keeping times)
// cannot put back the ctime, and every write moves it.
bool Same(const Snapshot& a, const Snapshot& b, bool identity) {
  if (a.exists != b.exists) return false;
  if (!a.exists) return true;
  if (a.size != b.size || !SameTime(a.mtime, b.mtime) || !SameTime(a.ctime, b.ctime)) return false;
  return !identity || (a.dev == b.dev && a.ino == b.ino);
}

// stat() of a resolved path through the seam: 0 or the errno.
int StatPath(const std::string& path, struct stat* st) {
  for (;;) {
    if (KR_Sys().stat(path.c_str(), st) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Per-file settings; -1 leaves the item to the defaults.
struct Overrides {
  int8_t deferred = -1;
  int8_t check = -1;
  int8_t identity = -1;
};

struct Settings {
  bool deferred = false;
  bool check = true;
  bool identity = true;
};

struct Entry {
  std::string path;  // resolved
  int refs = 0;      // accesses in progress
  uint64_t uses = 0;
  bool kept = true;  // false: freed when refs drops to 0
  bool busy = false;
  bool has_snapshot = false;
  Snapshot snap;
  KR_IniTree tree;
  Overrides own;
};

struct Cache {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, std::unique_ptr<Entry>> table;  // resolved path -> entry
  // root + '\n' + the caller's path -> resolved path, so that an access resolves a name (a stat per
  // component, a folder scan for a name in another case) once and not every time.
  std::unordered_map<std::string, std::string> aliases;
  std::unordered_map<std::string, Overrides> overrides;  // resolved path -> its own settings
  Settings defaults;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

Settings Effective(const Cache& c, const Entry& e) {
  Settings s = c.defaults;
  if (e.own.deferred >= 0) s.deferred = e.own.deferred != 0;
  if (e.own.check >= 0) s.check = e.own.check != 0;
  if (e.own.identity >= 0) s.identity = e.own.identity != 0;
  return s;
}

// The alias key of a caller's path: the root's setting, then the path, in a per-thread buffer (no
// allocation once it has grown). The raw ZENTU_ROOT value is enough to tell roots apart, and cheaper than
// building the root's path on every access.
const std::string& AliasKey(const char* file) {
  thread_local std::string buf;
  const char* root = getenv("ZENTU_ROOT");
  buf.assign(root ? root : "");
  buf.push_back('\n');
  buf.append(file);
  return buf;
}

// The resolved path of `file`, from the aliases unless `fresh`. The pointer stays valid while the table
// lock is held (until the next fresh resolve of the same name).
int Resolve(Cache& c, const char* file, bool fresh, const std::string** out) {
  const std::string& key = AliasKey(file);
  if (!fresh) {
    auto it = c.aliases.find(key);
    if (it != c.aliases.end()) {
      *out = &it->second;
      return KR_SUCCESS;
    }
  }
  char resolved[KR_PATH_MAX];
  int rc = KR_PathResolve(file, resolved, sizeof resolved);
  if (rc != KR_SUCCESS) return rc;
  std::string& slot = c.aliases[key];
  slot.assign(resolved);
  *out = &slot;
  return KR_SUCCESS;
}

void Release(Cache& c, Entry* e) {
  if (--e->refs == 0 && !e->kept) c.table.erase(e->path);
}

Entry* Acquire(Cache& c, const std::string& resolved) {
  auto it = c.table.find(resolved);
  if (it == c.table.end()) it = c.table.emplace(resolved, nullptr).first;
  std::unique_ptr<Entry>& slot = it->second;
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->path = resolved;
    auto it = c.overrides.find(resolved);
    if (it != c.overrides.end()) slot->own = it->second;
  }
  ++slot->refs;
  ++slot->uses;
  slot->kept = true;
  return slot.get();
}

// ---- File access (no lock held) -------------------------------------------------------------------------

// Reads the whole file and the snapshot that goes with it. A missing file reads as empty with a missing
// snapshot. When the file keeps changing under the read, *valid is false: the bytes are the last read,
// and the next access reads again.
int ReadWhole(const std::string& path, std::string* bytes, Snapshot* snap, bool* valid) {
  constexpr int kAttempts = 5;
  bytes->clear();
  *valid = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat before, after;
    int err = StatPath(path, &before);
    if (err == ENOENT) {
      bytes->clear();
      *snap = Snapshot{};
      *valid = true;
      return KR_SUCCESS;
    }
    if (err != 0) return KR_TRACE_LIBC(kContext, "stat", err, path.c_str());
    KR_FilePtr f;
    int rc = KR_FileOpen(f, path.c_str(), KR_FILE_READ | KR_FILE_OPEN_EXISTING, nullptr);
    if (rc == KR_ENOENT) continue;  // replaced or deleted between the stat and the open
    if (rc != KR_SUCCESS) return rc;
    // Read past the size the stat gave, so a file that grew is read whole.
    std::size_t want = static_cast<std::size_t>(before.st_size) + 1;
    bytes->clear();
    for (;;) {
      std::size_t at = bytes->size();
      bytes->resize(at + want);
      std::size_t moved = 0;
      rc = KR_FileRead(f.get(), static_cast<int64_t>(at), bytes->data() + at, want, &moved);
      bytes->resize(at + moved);
      if (rc != KR_SUCCESS) return rc;
      if (moved < want) break;
      want = 65536;
    }
    rc = KR_FileClose(f);
    if (rc != KR_SUCCESS) return rc;
    err = StatPath(path, &after);
    if (err != 0 && err != ENOENT) return KR_TRACE_LIBC(kContext, "stat", err, path.c_str());
    if (err == 0) {
      Snapshot a = SnapshotOf(before), b = SnapshotOf(after);
      if (Same(a, b, true) && b.size == bytes->size()) {
        *snap = b;
        *valid = true;
        return KR_SUCCESS;
      }
    }
  }
  return KR_SUCCESS;
}

// The folder of a resolved path.
std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Deletes the temporary file of a failed rewrite; the failure that got us here is the one reported.
void DropTemp(const char* tmp) {
  if (KR_PathDelete(tmp) != KR_SUCCESS) {
    KR_TRACE_MSG(kContext, KR_TRACE_LEVEL_SYSCALL, "temporary file %s left behind", tmp);
  }
}

// Rewrites the file at `path` with the marked edits of `tree`: temporary file in the same folder, written
// whole and flushed, renamed over the file. On failure the file is as it was and the temporary file gone.
// On success *written holds the new bytes and *snap their attributes.
int Rewrite(const std::string& path, const KR_IniTree& tree, std::string* written, Snapshot* snap,
            bool* valid) {
  std::string old;
  Snapshot old_snap;
  bool old_valid;
  int rc = ReadWhole(path, &old, &old_snap, &old_valid);
  if (rc != KR_SUCCESS) return rc;
  *written = KR_IniRewrite(old, tree);

  char tmp[KR_PATH_MAX];
  rc = KR_TempFileCreate(DirOf(path).c_str(), kTempPrefix, kTempSuffix, tmp, sizeof tmp);
  if (rc != KR_SUCCESS) return rc;
  KR_FilePtr f;
  rc = KR_FileOpen(f, tmp, KR_FILE_WRITE | KR_FILE_OPEN_EXISTING, nullptr);
  if (rc == KR_SUCCESS) rc = KR_FileWrite(f.get(), 0, written->data(), written->size(), nullptr);
  if (rc == KR_SUCCESS) rc = KR_FileFlush(f.get());
  int close_rc = KR_FileClose(f);
  if (rc == KR_SUCCESS) rc = close_rc;
  // The new file keeps the permission bits of the one it replaces (a file readable by its group stays so).
  if (rc == KR_SUCCESS && old_snap.exists) {
    struct stat st;
    if (StatPath(path, &st) == 0 && KR_Sys().chmod(tmp, st.st_mode & 07777) != 0) {
      rc = KR_TRACE_LIBC(kContext, "chmod", errno, tmp);
    }
  }
  struct stat tmp_st;
  if (rc == KR_SUCCESS) {
    int err = StatPath(tmp, &tmp_st);
    if (err != 0) rc = KR_TRACE_LIBC(kContext, "stat", err, tmp);
  }
  if (rc == KR_SUCCESS) rc = KR_PathRename(tmp, path.c_str(), KR_RENAME_REPLACE);
  if (rc != KR_SUCCESS) {
    DropTemp(tmp);
    return rc;
  }
  // The new contents are in place; syncing the folder makes the rename itself survive a power cut. A
  // failure here is traced by the path layer and does not undo a write that other readers already see.
  (void)KR_PathSyncDirectory(DirOf(path).c_str());
  // Some file systems move the ctime of a renamed file: take the attributes after the rename when the
  // file there is still the one written, so the next access does not reload it for nothing.
  *snap = SnapshotOf(tmp_st);
  *valid = true;
  struct stat now;
  if (StatPath(path, &now) == 0) {
    Snapshot n = SnapshotOf(now);
    if (n.dev == snap->dev && n.ino == snap->ino && n.size == snap->size && SameTime(n.mtime, snap->mtime)) {
      *snap = n;
    }
  }
  return KR_SUCCESS;
}

// ---- Entry states (lock held on entry and exit) ---------------------------------------------------------

void WaitIdle(Cache& c, std::unique_lock<std::mutex>& lk, Entry* e) {
  c.cv.wait(lk, [e] { return !e->busy; });
}

// Reads the file into a new tree and swaps it in; edits not yet written are carried over.
int Load(Cache& c, std::unique_lock<std::mutex>& lk, Entry* e) {
  e->busy = true;
  const std::string path = e->path;
  lk.unlock();
  std::string bytes;
  Snapshot snap;
  bool valid = false;
  int rc = KR_SUCCESS;
  KR_IniTree tree;
  try {
    rc = ReadWhole(path, &bytes, &snap, &valid);
    if (rc == KR_SUCCESS) tree.Parse(bytes);
  } catch (const std::bad_alloc&) {
    rc = KR_ENOMEM;
  }
  lk.lock();
  if (rc == KR_SUCCESS) {
    if (e->tree.Pending()) tree.Replay(e->tree);
    e->tree = std::move(tree);
    e->snap = snap;
    e->has_snapshot = valid;
  }
  e->busy = false;
  c.cv.notify_all();
  return rc;
}

// Writes the pending edits. On success the tree becomes the parse of what was written; on failure the
// edits stay pending and the file is as it was.
int Flush(Cache& c, std::unique_lock<std::mutex>& lk, Entry* e) {
  e->busy = true;
  const std::string path = e->path;
  lk.unlock();
  std::string written;
  Snapshot snap;
  bool valid = false;
  KR_IniTree fresh;
  int rc;
  try {
    rc = Rewrite(path, e->tree, &written, &snap, &valid);
    if (rc == KR_SUCCESS) fresh.Parse(written);
  } catch (const std::bad_alloc&) {
    rc = KR_ENOMEM;
  }
  lk.lock();
  if (rc == KR_SUCCESS) {
    e->tree = std::move(fresh);
    e->snap = snap;
    e->has_snapshot = valid;
  }
  e->busy = false;
  c.cv.notify_all();
  return rc;
}

// Forgets what the cache holds of the file, pending edits included: the next access reads the disk.
void Forget(Entry* e) {
  e->tree.Clear();
  e->has_snapshot = false;
}

// Makes the entry's tree the file's current contents: waits while another thread loads or flushes it,
// then the change check. *moved: the stat found no file and the name now resolves elsewhere (a file of
// the name in another letter case appeared, or the root moved).
int Ready(Cache& c, std::unique_lock<std::mutex>& lk, Entry* e, const char* file, bool* moved) {
  *moved = false;
  WaitIdle(c, lk, e);
  if (e->has_snapshot) {
    Settings s = Effective(c, *e);
    if (!s.check) return KR_SUCCESS;
    struct stat st;
    int err = StatPath(e->path, &st);
    if (err == 0 && Same(e->snap, SnapshotOf(st), s.identity)) return KR_SUCCESS;
    if (err == ENOENT) {
      const std::string* now;
      if (file != nullptr && Resolve(c, file, true, &now) == KR_SUCCESS && *now != e->path) {
        *moved = true;
        return KR_SUCCESS;
      }
      if (!e->snap.exists) return KR_SUCCESS;
    }
  }
  return Load(c, lk, e);
}

// An access to one file: holds the table lock and a reference to the entry, ready for use.
class Access {
 public:
  Access() : cache_(TheCache()), lock_(cache_.mu) {}
  ~Access() {
    if (entry_) Release(cache_, entry_);
  }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // Finds or creates the entry of `file` and brings it up to date. On failure the entry may still be
  // held (the caller's reads then see an empty tree).
  int Open(const char* file) {
    for (int round = 0; round < 2; ++round) {
      const std::string* resolved;
      int rc = Resolve(cache_, file, false, &resolved);
      if (rc != KR_SUCCESS) return rc;
      entry_ = Acquire(cache_, *resolved);
      bool moved = false;
      rc = Ready(cache_, lock_, entry_, round == 0 ? file : nullptr, &moved);
      if (!moved) return rc;
      Release(cache_, entry_);
      entry_ = nullptr;
    }
    return KR_ENOENT;  // not reached: the second round never reports a move
  }

  Cache& cache() { return cache_; }
  std::unique_lock<std::mutex>& lock() { return lock_; }
  Entry* entry() { return entry_; }
  const KR_IniTree& tree() const { return entry_->tree; }

 private:
  Cache& cache_;
  std::unique_lock<std::mutex> lock_;
  Entry* entry_ = nullptr;
};

// ---- Output buffers -------------------------------------------------------------------------------------

int CopyValue(std::string_view v, char* buf, std::size_t size, std::size_t* len) {
  std::size_t n = v.size();
  int rc = KR_SUCCESS;
  if (n > size - 1) {
    n = size - 1;
    rc = KR_ERANGE;
  }
  if (n) std::memcpy(buf, v.data(), n);
  buf[n] = '\0';
  if (len) *len = n;
  return rc;
}

// A list of NUL-terminated entries ended by one more NUL; cut to size - 2 characters and two NULs.
int CopyList(const std::string& list, char* buf, std::size_t size, std::size_t* len) {
  if (list.size() + 1 <= size) {
    if (!list.empty()) std::memcpy(buf, list.data(), list.size());
    buf[list.size()] = '\0';
    if (list.empty()) buf[1] = '\0';
    if (len) *len = list.size();
    return KR_SUCCESS;
  }
  std::memcpy(buf, list.data(), size - 2);
  buf[size - 2] = '\0';
  buf[size - 1] = '\0';
  if (len) *len = size - 2;
  return KR_ERANGE;
}

void AddToList(std::string* list, std::string_view a, std::string_view b = {}, bool pair = false) {
  list->append(a);
  if (pair) {
    list->push_back('=');
    list->append(b);
  }
  list->push_back('\0');
}

template <typename Fill>
int GetList(const char* file, char* buf, std::size_t size, std::size_t* len, Fill fill) {
  KR_TRACE_ROUTINE(kContext);
  if (len) *len = 0;
  if (file == nullptr || buf == nullptr || size < 2) return KR_EINVAL;
  try {
    std::string list;
    int found;
    {
      Access a;
      int rc = a.Open(file);
      if (rc != KR_SUCCESS) {
        (void)CopyList({}, buf, size, len);
        return rc;
      }
      found = fill(a.tree(), &list);
    }
    int rc = CopyList(list, buf, size, len);
    return rc != KR_SUCCESS ? rc : found;
  } catch (const std::bad_alloc&) {
    (void)CopyList({}, buf, size, len);
    return KR_ENOMEM;
  }
}

// What a public list read returns: the length stored (0 with an empty list on any failure); a buffer of
// one byte, too small for the list form, still gets an empty string.
std::size_t ListResult(int rc, char* buf, std::size_t size, std::size_t len) {
  (void)rc;
  if (buf != nullptr && size == 1) buf[0] = '\0';
  return len;
}

// A name for a trace message: control characters shown as '?', cut to fit.
const char* Printable(const char* name, char* out, std::size_t size) {
  std::size_t i = 0;
  for (; name[i] != '\0' && i + 1 < size; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    out[i] = (c < 32 || c == 127) ? '?' : name[i];
  }
  out[i] = '\0';
  return out;
}

// Applies one edit to the tree and, in write-through mode, writes it. Returns the status.
template <typename Edit>
int Modify(const char* file, Edit edit) {
  try {
    Access a;
    int rc = a.Open(file);
    if (rc != KR_SUCCESS) return rc;
    Entry* e = a.entry();
    edit(&e->tree);
    if (!e->tree.Pending() || Effective(a.cache(), *e).deferred) return KR_SUCCESS;
    rc = Flush(a.cache(), a.lock(), e);
    if (rc != KR_SUCCESS) {
      // Nothing reached the disk: the cache must not go on showing the edit as if it had.
      Forget(e);
    }
    return rc;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

bool ParseInt(std::string_view v, int64_t* out) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front()))
    v.remove_prefix(1);
  while (!v.empty() && blank(v.back()))
    v.remove_suffix(1);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.size() > 19) return false;
  uint64_t magnitude = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');  // 19 digits cannot overflow 64 bits
  }
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

// ---- Lookups --------------------------------------------------------------------------------------------

int KR_InifileCacheGetValue(const char* file, const char* section, const char* key, char* buf,
                            std::size_t size, std::size_t* len) {
  KR_TRACE_ROUTINE(kContext);
  if (len) *len = 0;
  if (file == nullptr || section == nullptr || key == nullptr || buf == nullptr || size == 0)
    return KR_EINVAL;
  buf[0] = '\0';
  try {
    Access a;
    int rc = a.Open(file);
    if (rc != KR_SUCCESS) return rc;
    const KR_IniSection* s = a.tree().FindSection(section);
    const KR_IniKey* k = s ? a.tree().FindKey(*s, key) : nullptr;
    if (k == nullptr) return KR_NOTFOUND;
    return CopyValue(k->value, buf, size, len);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

int KR_InifileCacheGetSections(const char* file, char* buf, std::size_t size, std::size_t* len) {
  return GetList(file, buf, size, len, [](const KR_IniTree& t, std::string* list) {
    for (const KR_IniSection& s : t.sections()) {
      if (!(s.marks & KR_INI_REMOVED) && !s.name.empty()) AddToList(list, s.name);
    }
    return KR_SUCCESS;
  });
}

int KR_InifileCacheGetKeys(const char* file, const char* section, char* buf, std::size_t size,
                           std::size_t* len) {
  if (section == nullptr) return KR_EINVAL;
  return GetList(file, buf, size, len, [section](const KR_IniTree& t, std::string* list) {
    const KR_IniSection* s = t.FindSection(section);
    if (s == nullptr) return static_cast<int>(KR_NOTFOUND);
    for (const KR_IniKey& k : s->keys) {
      if (!(k.marks & KR_INI_REMOVED) && !k.name.empty()) AddToList(list, k.name);
    }
    return static_cast<int>(KR_SUCCESS);
  });
}

int KR_InifileCacheGetKeyValues(const char* file, const char* section, char* buf, std::size_t size,
                                std::size_t* len) {
  if (section == nullptr) return KR_EINVAL;
  return GetList(file, buf, size, len, [section](const KR_IniTree& t, std::string* list) {
    const KR_IniSection* s = t.FindSection(section);
    if (s == nullptr) return static_cast<int>(KR_NOTFOUND);
    for (const KR_IniKey& k : s->keys) {
      if (!(k.marks & KR_INI_REMOVED)) AddToList(list, k.name, k.value, true);
    }
    return static_cast<int>(KR_SUCCESS);
  });
}

// ---- Reads ----------------------------------------------------------------------------------------------

std::size_t KR_InifileGetString(const char* section, const char* key, const char* def, char* buf,
                                std::size_t size, const char* file) {
  if (buf == nullptr || size == 0) return 0;
  std::size_t len = 0;
  int rc = KR_InifileCacheGetValue(file, section, key, buf, size, &len);
  if (rc == KR_SUCCESS || rc == KR_ERANGE) return len;
  (void)CopyValue(def ? def : "", buf, size, &len);
  return len;
}

int64_t KR_InifileGetInt(const char* section, const char* key, int64_t def, const char* file) {
  // Room for blanks around 19 digits and a sign; a longer value is no number and comes back cut.
  char buf[64];
  std::size_t len = 0;
  if (KR_InifileCacheGetValue(file, section, key, buf, sizeof buf, &len) != KR_SUCCESS) return def;
  int64_t v;
  return ParseInt(std::string_view(buf, len), &v) ? v : def;
}

std::size_t KR_InifileGetSection(const char* section, char* buf, std::size_t size, const char* file) {
  std::size_t len = 0;
  int rc = KR_InifileCacheGetKeyValues(file, section, buf, size, &len);
  return ListResult(rc, buf, size, len);
}

std::size_t KR_InifileGetSectionNames(char* buf, std::size_t size, const char* file) {
  std::size_t len = 0;
  int rc = KR_InifileCacheGetSections(file, buf, size, &len);
  return ListResult(rc, buf, size, len);
}

std::size_t KR_InifileGetKeyNames(const char* section, char* buf, std::size_t size, const char* file) {
  std::size_t len = 0;
  int rc = KR_InifileCacheGetKeys(file, section, buf, size, &len);
  return ListResult(rc, buf, size, len);
}

// ---- Writes ---------------------------------------------------------------------------------------------

int KR_InifileWriteString(const char* section, const char* key, const char* value, const char* file) {
  KR_TRACE_ROUTINE(kContext);
  if (key == nullptr) return KR_InifileRemoveKey(section, nullptr, file);
  if (value == nullptr) return KR_InifileRemoveKey(section, key, file);
  if (file == nullptr || section == nullptr) return 0;
  // The value is never put in a trace: ini files hold keys and other secrets.
  if (!KR_IniSectionNameWritable(section) || !KR_IniKeyNameWritable(key) || !KR_IniValueWritable(value)) {
    char s[64], k[64];
    KR_TRACE_MSG(kContext, KR_TRACE_LEVEL_SYSCALL, "refused write of [%s] %s in %s: would not read back",
                 Printable(section, s, sizeof s), Printable(key, k, sizeof k), file);
    return 0;
  }
  int rc = Modify(file, [&](KR_IniTree* t) { t->Set(section, key, value); });
  return rc == KR_SUCCESS ? 1 : 0;
}

int KR_InifileRemoveKey(const char* section, const char* key, const char* file) {
  KR_TRACE_ROUTINE(kContext);
  if (file == nullptr || section == nullptr) return 0;
  int rc = Modify(file, [&](KR_IniTree* t) {
    if (key == nullptr) {
      t->RemoveSection(section);
    } else {
      t->RemoveKey(section, key);
    }
  });
  return rc == KR_SUCCESS ? 1 : 0;
}

// ---- Cache control --------------------------------------------------------------------------------------

int KR_InifileCacheConfigure(const char* file, int item, int value) {
  KR_TRACE_ROUTINE(kContext);
  if (item == KR_INIFILE_CFG_WRITEMODE) {
    if (value != KR_INIFILE_WRITE_THROUGH && value != KR_INIFILE_WRITE_DEFERRED &&
        value != KR_INIFILE_CFG_DEFAULT)
      return KR_EINVAL;
  } else if (item == KR_INIFILE_CFG_CHECK) {
    if ((value < KR_INIFILE_CHECK_OFF || value > KR_INIFILE_IDENTITY_OFF) && value != KR_INIFILE_CFG_DEFAULT)
      return KR_EINVAL;
  } else {
    return KR_EINVAL;
  }
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lk(c.mu);
  if (file == nullptr || file[0] == '\0') {
    Settings& d = c.defaults;
    if (item == KR_INIFILE_CFG_WRITEMODE) {
      d.deferred = value == KR_INIFILE_WRITE_DEFERRED;
    } else if (value == KR_INIFILE_CHECK_OFF || value == KR_INIFILE_CHECK_ON) {
      d.check = value == KR_INIFILE_CHECK_ON;
    } else if (value == KR_INIFILE_IDENTITY_ON || value == KR_INIFILE_IDENTITY_OFF) {
      d.identity = value == KR_INIFILE_IDENTITY_ON;
    } else {
      d.check = d.identity = true;
    }
    return KR_SUCCESS;
  }
  try {
    const std::string* resolved;
    int rc = Resolve(c, file, false, &resolved);
    if (rc != KR_SUCCESS) return rc;
    Overrides& o = c.overrides[*resolved];
    if (item == KR_INIFILE_CFG_WRITEMODE) {
      o.deferred = value == KR_INIFILE_CFG_DEFAULT ? -1 : (value == KR_INIFILE_WRITE_DEFERRED ? 1 : 0);
    } else if (value == KR_INIFILE_CHECK_OFF || value == KR_INIFILE_CHECK_ON) {
      o.check = value == KR_INIFILE_CHECK_ON ? 1 : 0;
    } else if (value == KR_INIFILE_IDENTITY_ON || value == KR_INIFILE_IDENTITY_OFF) {
      o.identity = value == KR_INIFILE_IDENTITY_ON ? 1 : 0;
    } else {
      o.check = o.identity = -1;
    }
    auto it = c.table.find(*resolved);
    if (it != c.table.end()) it->second->own = o;
    return KR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

int KR_InifileCacheFlush_internal(const char* file, int mode) {
  KR_TRACE_ROUTINE(kContext);
  if (mode == 0) mode = KR_INIFILE_FLUSH_WRITE;
  if (mode < 1 || mode > 7) return KR_EINVAL;
  if ((mode & KR_INIFILE_FLUSH_WRITE) && (mode & KR_INIFILE_FLUSH_DROP)) return KR_EINVAL;
  if (file == nullptr || file[0] == '\0') return KR_EINVAL;
  try {
    Cache& c = TheCache();
    std::unique_lock<std::mutex> lk(c.mu);
    const std::string* resolved;
    int rc = Resolve(c, file, false, &resolved);
    if (rc != KR_SUCCESS) return rc;
    if (c.table.find(*resolved) == c.table.end()) return KR_SUCCESS;
    Entry* e = Acquire(c, *resolved);
    WaitIdle(c, lk, e);
    if ((mode & KR_INIFILE_FLUSH_WRITE) && e->tree.Pending()) rc = Flush(c, lk, e);
    if (mode & KR_INIFILE_FLUSH_DROP) {
      Forget(e);
      rc = Load(c, lk, e);
    }
    // Edits that could not be written stay cached, or they would be lost with the entry.
    if (!(mode & KR_INIFILE_FLUSH_KEEP) && !e->tree.Pending()) e->kept = false;
    Release(c, e);
    return rc;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

void KR_InifileCacheClear_internal() noexcept {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lk(c.mu);
  for (auto it = c.table.begin(); it != c.table.end();) {
    Entry* e = it->second.get();
    if (e->refs > 0) {
      // In use by another thread (maybe loading or writing it with the lock released): it goes when
      // that access ends.
      e->kept = false;
      ++it;
    } else {
      it = c.table.erase(it);
    }
  }
  c.aliases.clear();
}
