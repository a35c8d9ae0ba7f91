#include "kr_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kr_fileutil.h"
#include "kr_sys.h"
#include "kr_trace.h"

namespace {

constexpr char kDefaultRoot[] = "/zentu";

struct DirCloser {
  void operator()(DIR* d) const noexcept { (void)::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The root without trailing '/'; it points into the environment, valid until ZENTU_ROOT changes.
std::string_view RootView() {
  const char* env = getenv("ZENTU_ROOT");
  std::string_view root = (env != nullptr && env[0] == '/') ? env : kDefaultRoot;
  while (root.size() > 1 && root.back() == '/')
    root.remove_suffix(1);
  return root;
}

std::string RootString() {
  return std::string(RootView());
}

// True when `path` is `root` itself or a name below it, spelt exactly (the default root "/" never counts).
bool IsBelow(std::string_view path, std::string_view root) {
  if (root.size() <= 1 || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

// '/' and '\\' separate components; the NUL ends the last one. A table: every file operation scans its path.
constexpr auto kSeparador = [] {
  std::array<bool, 256> t{};
  t['/'] = t['\\'] = t['\0'] = true;
  return t;
}();

// The first character of `p` (NUL-terminated) that is not a separator, and the end of the component there.
const char* SkipSeparators(const char* p) {
  while (*p == '/' || *p == '\\')
    ++p;
  return p;
}
const char* ComponentEnd(const char* p) {
  while (!kSeparador[static_cast<unsigned char>(*p)])
    ++p;
  return p;
}

bool IsZentu(std::string_view c) {
  if (c.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if ((c[i] | 0x20) != "zentu"[i]) return false;
  }
  return true;
}

// The literal names (see KR_PathResolveStat) of the last few names this thread resolved, with the root
// they were built under. Only the spelling is remembered, never what exists.
class LiteralMemo {
 public:
  static const std::string* Find(std::string_view given, std::string_view root) {
    for (const Entry& e : t_entries) {
      if (e.given == given && e.root == root) return &e.literal;
    }
    return nullptr;
  }
  static void Keep(std::string_view given, std::string_view root, const std::string& literal) {
    Entry& e = t_entries[t_next++ % kEntries];
    e.given.assign(given);
    e.root.assign(root);
    e.literal.assign(literal);
  }

 private:
  // A day's LOG and EXT files, and a few more.
  static constexpr std::size_t kEntries = 4;
  struct Entry {
    std::string given, root, literal;
  };
  static thread_local std::array<Entry, kEntries> t_entries;
  static thread_local std::size_t t_next;
};
thread_local std::array<LiteralMemo::Entry, LiteralMemo::kEntries> LiteralMemo::t_entries;
thread_local std::size_t LiteralMemo::t_next = 0;

// 0 or the errno of a failed stat.
int StatErr(const std::string& path, struct stat* st) {
  return KR_Sys().stat(path.c_str(), st) == 0 ? 0 : errno;
}

// Joins a component to a folder path. `dir` empty means the working folder.
std::string Join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// The entry of `dir` whose name equals `name` but for letter case; the first in byte order when several
// do, so the answer does not depend on the order readdir happens to give.
bool FindCaseBlind(const std::string& dir, std::string_view name, std::string* found) {
  DirPtr d(KR_Sys().opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return false;
  bool any = false;
  const std::string wanted(name);
  while (const dirent* e = ::readdir(d.get())) {
    if (strcasecmp(e->d_name, wanted.c_str()) != 0) continue;
    if (!any || strcmp(e->d_name, found->c_str()) < 0) *found = e->d_name;
    any = true;
  }
  return any;
}

// Glob match of one name, ASCII letters compared without case.
bool Match(const char* p, const char* n) noexcept {
  const char* star_p = nullptr;
  const char* star_n = nullptr;
  auto lower = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<char>(u - 'A' + 'a') : c;
  };
  while (*n != '\0') {
    if (*p == '*') {
      star_p = ++p;
      star_n = n;
    } else if (*p == '?' || (*p != '\0' && lower(*p) == lower(*n))) {
      ++p;
      ++n;
    } else if (star_p != nullptr) {
      p = star_p;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (*p == '*')
    ++p;
  return *p == '\0';
}

// Six characters of the temporary names: lower-case letters and digits, so that no two names this code
// makes differ only in case (which the case-blind lookup would treat as one name).
constexpr char kTempAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTempAttempts = 1000;

uint64_t NextRandom() {
  // splitmix64 over a per-thread state seeded from the kernel; uniqueness comes from O_EXCL, the random
  // start only keeps the number of attempts small when many processes make names in one folder.
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      struct timespec ts {};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      seed = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 32) ^
             (static_cast<uint64_t>(getpid()) << 16) ^ reinterpret_cast<uintptr_t>(&seed);
    }
    return seed;
  }();
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int CopyCString(const char* s, char* out, std::size_t size) noexcept {
  if (out == nullptr || size == 0) return KR_EINVAL;
  std::size_t n = strlen(s);
  if (n >= size) {
    out[0] = '\0';
    return KR_ENAMETOOLONG;
  }
  memcpy(out, s, n + 1);
  return KR_SUCCESS;
}

}  // namespace

// ---- Resolution -----------------------------------------------------------------------------------------

int KR_CopyOut(const std::string& s, char* out, std::size_t size) noexcept {
  return CopyCString(s.c_str(), out, size);
}

namespace {

// What building a name's literal form learnt about it, for the case-blind walk that may follow.
struct LiteralInfo {
  const char* fim = nullptr;  // the end of the given name
  bool absolute = false;
  bool mapped = false;  // the first component names the root
  std::string_view root;
};

// The literal form of `path`: the root mapped in, separators and "." components dropped, the spelling kept.
// Touches no disk.
int BuildLiteral(const char* path, std::string* out, LiteralInfo* info) {
  const std::string_view in(path);
  const char* const fim = path + in.size();
  const bool absolute = in[0] == '/' || in[0] == '\\';
  // The first component that is not empty nor ".".
  const char* p = path;
  std::string_view first_part;
  while (p < fim) {
    p = SkipSeparators(p);
    const char* q = ComponentEnd(p);
    if (q - p == 1 && *p == '.') {
      p = q;
      continue;
    }
    first_part = std::string_view(p, static_cast<std::size_t>(q - p));
    break;
  }

  // The fixed prefix: walked as it stands, never case-folded.
  const bool zentu = IsZentu(first_part);
  // Only a first component "zentu" or ".." can name the root, so only then is the root looked up.
  const std::string_view root =
      (zentu || (!absolute && first_part == "..")) ? RootView() : std::string_view();
  // A name already below the root, as every resolved name is, is left where it is: resolving again must
  // not move it, which matters when the root itself sits in a folder named zentu ("/zentu/prod").
  // Programs of the original installation ran from a folder one below the root, so a leading ".."
  // names the root.
  const bool mapped =
      !(absolute && IsBelow(in, root)) && ((absolute && zentu) || (!absolute && first_part == ".."));
  *info = LiteralInfo{fim, absolute, mapped, root};

  // The literal name depends on nothing but the name given and the root, so the thread keeps the last few
  // it built: the log opens the same day files again and again.
  std::string& literal = *out;
  if (const std::string* known = LiteralMemo::Find(in, root)) {
    literal.assign(*known);
    return KR_SUCCESS;
  }
  literal.resize(root.size() + in.size() + 2);
  char* const inicio = literal.data();
  char* w = inicio;
  if (mapped) {
    std::memcpy(w, root.data(), root.size());
    w += root.size();
  } else if (absolute) {
    *w++ = '/';
  }
  const char* const resto = first_part.empty() ? fim : first_part.data() + (mapped ? first_part.size() : 0);
  for (p = resto; p < fim;) {
    p = SkipSeparators(p);
    const char* q = ComponentEnd(p);
    const std::size_t n = static_cast<std::size_t>(q - p);
    if (n > 0 && !(n == 1 && *p == '.')) {
      if (w != inicio && w[-1] != '/') *w++ = '/';
      std::memcpy(w, p, n);
      w += n;
    }
    p = q;
  }
  if (w == inicio) *w++ = '.';
  literal.resize(static_cast<std::size_t>(w - inicio));
  if (literal.size() >= KR_PATH_MAX) {
    out->clear();
    return KR_ENAMETOOLONG;
  }
  LiteralMemo::Keep(in, root, literal);
  return KR_SUCCESS;
}

}  // namespace

int KR_PathLiteral(const char* path, std::string* out) {
  if (path == nullptr || path[0] == '\0' || out == nullptr) return KR_EINVAL;
  try {
    LiteralInfo info;
    return BuildLiteral(path, out, &info);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

int KR_PathResolveStat(const char* path, std::string* out, struct stat* st, bool* found) {
  *found = false;
  if (path == nullptr || path[0] == '\0' || out == nullptr) return KR_EINVAL;
  try {
    LiteralInfo info;
    int rc = BuildLiteral(path, out, &info);
    if (rc != KR_SUCCESS) return rc;
    const char* const fim = info.fim;
    const bool absolute = info.absolute;
    const bool mapped = info.mapped;
    const std::string_view root = info.root;
    const char* p = path;
    // Most names exist as spelt: the literal name and one stat settle them. The stat is what the caller
    // gets back as the entry's identity.
    const std::string& literal = *out;
    if (StatErr(literal, st) == 0) {
      *found = true;
      return KR_SUCCESS;
    }

    // Something is missing as spelt: walk the components, taking the entry that differs only in case where
    // the exact one is missing, until one has no match at all; the rest keeps the given spelling.
    std::vector<std::string_view> parts;
    for (p = path; p < fim;) {
      p = SkipSeparators(p);
      const char* q = ComponentEnd(p);
      const std::size_t n = static_cast<std::size_t>(q - p);
      if (n > 0 && !(n == 1 && *p == '.')) parts.emplace_back(p, n);
      p = q;
    }
    // Built in one go: g++ 12 at -O2 warns falsely (-Wrestrict) on assigning "/" to a string here.
    const std::string base = mapped ? std::string(root) : std::string(absolute ? 1 : 0, '/');
    std::string cur = base;
    bool walking = true;
    bool last_stat = false;  // `st` holds the stat of `cur`
    for (std::size_t k = mapped ? 1 : 0; k < parts.size(); ++k) {
      std::string next = Join(cur, parts[k]);
      int err = walking ? StatErr(next, st) : 0;
      last_stat = walking && err == 0;
      if (err != 0) {
        std::string match;
        if (err == ENOENT && parts[k] != ".." && FindCaseBlind(cur, parts[k], &match)) {
          next = Join(cur, match);
        } else {
          walking = false;
        }
      }
      cur = std::move(next);
    }
    if (cur.empty()) cur.push_back('.');
    if (cur.size() >= KR_PATH_MAX) {
      out->clear();
      return KR_ENAMETOOLONG;
    }
    *out = std::move(cur);
    *found = last_stat;
    return KR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

int KR_PathResolveString(const char* path, std::string* out) {
  struct stat st;
  bool found = false;
  return KR_PathResolveStat(path, out, &st, &found);
}

std::string KR_PathDirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int KR_PathRoot(char* out, std::size_t size) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  return KR_CopyOut(RootString(), out, size);
}

int KR_PathResolve(const char* path, char* out, std::size_t size) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (out == nullptr || size == 0) return KR_EINVAL;
  out[0] = '\0';
  std::string resolved;
  int rc = KR_PathResolveString(path, &resolved);
  if (rc != KR_SUCCESS) return rc;
  return KR_CopyOut(resolved, out, size);
}

// ---- Existence and attributes ---------------------------------------------------------------------------

int KR_PathExists(const char* path) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  std::string p;
  int rc = KR_PathResolveString(path, &p);
  if (rc != KR_SUCCESS) return rc;
  struct stat st;
  if (KR_Sys().stat(p.c_str(), &st) == 0) return KR_SUCCESS;
  int err = errno;
  // Missing is an answer here, not a failure worth an event.
  if (err == ENOENT || err == ENOTDIR) return KR_ENOENT;
  return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "stat", err, p.c_str());
}

int KR_PathGetAttributes(const char* path, KR_PathAttributes* out) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (out == nullptr) return KR_EINVAL;
  std::string p;
  int rc = KR_PathResolveString(path, &p);
  if (rc != KR_SUCCESS) return rc;
  struct stat st;
  if (KR_Sys().stat(p.c_str(), &st) != 0)
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "stat", errno, p.c_str());
  *out = KR_PathAttributes{};
  out->size = static_cast<uint64_t>(st.st_size);
  out->ctime = st.st_ctim;
  out->atime = st.st_atim;
  out->mtime = st.st_mtim;
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  out->is_dir = S_ISDIR(st.st_mode);
  return KR_SUCCESS;
}

int KR_PathLocalTime(const struct timespec& t, struct tm* out, int* milliseconds) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (out == nullptr) return KR_EINVAL;
  time_t secs = t.tv_sec;
  if (localtime_r(&secs, out) == nullptr)
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "localtime_r", errno, "");
  if (milliseconds != nullptr) *milliseconds = static_cast<int>(t.tv_nsec / 1000000);
  return KR_SUCCESS;
}

// ---- Folders --------------------------------------------------------------------------------------------

int KR_PathCreateDirectory(const char* path) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  std::string p;
  int rc = KR_PathResolveString(path, &p);
  if (rc != KR_SUCCESS) return rc;
  try {
    // Prefixes from the whole path up to the deepest one that exists, then created on the way back down.
    std::vector<std::string> missing;
    std::string cur = p;
    struct stat st;
    for (;;) {
      if (KR_Sys().stat(cur.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) break;
        return missing.empty() ? KR_EEXIST : KR_ENOTDIR;
      }
      int err = errno;
      if (err != ENOENT) return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "stat", err, cur.c_str());
      missing.push_back(cur);
      std::string parent = KR_PathDirName(cur);
      if (parent == cur || parent == "." || parent == "/") break;
      cur = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (KR_Sys().mkdir(it->c_str(), 0770) == 0) continue;
      int err = errno;
      // Another process may have made it since the stat: a folder there now is as good.
      if (err == EEXIST && KR_Sys().stat(it->c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return std::next(it) == missing.rend() ? KR_EEXIST : KR_ENOTDIR;
      }
      return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "mkdir", err, it->c_str());
    }
    return KR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

// ---- Rename, delete, copy -------------------------------------------------------------------------------

int KR_RenameNoReplace(const std::string& from, const std::string& to) {
  if (KR_Sys().rename_noreplace(from.c_str(), to.c_str()) == 0) return KR_SUCCESS;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    if (err == EEXIST) return KR_EEXIST;
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "renameat2", err, to.c_str());
  }
  // The file system does not know RENAME_NOREPLACE: link() fails atomically on an existing name, which
  // gives the same guarantee for files.
  if (KR_Sys().link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) return KR_EEXIST;
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "link", err, to.c_str());
  }
  if (KR_Sys().unlink(from.c_str()) != 0) {
    err = errno;
    int rc = KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "unlink", err, from.c_str());
    // Leave things as they were rather than with two names for one file.
    (void)KR_Sys().unlink(to.c_str());
    return rc;
  }
  return KR_SUCCESS;
}

int KR_PathRename(const char* from, const char* to, unsigned flags) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if ((flags & ~(KR_RENAME_REPLACE | KR_RENAME_COPY_ALLOWED)) != 0) return KR_EINVAL;
  std::string src, dst;
  int rc = KR_PathResolveString(from, &src);
  if (rc == KR_SUCCESS) rc = KR_PathResolveString(to, &dst);
  if (rc != KR_SUCCESS) return rc;
  // A name that differs only in case resolves to the entry itself; renaming it onto itself is done.
  if (src == dst) return KR_PathExists(src.c_str());

  const bool replace = (flags & KR_RENAME_REPLACE) != 0;
  if (replace) {
    if (KR_Sys().rename(src.c_str(), dst.c_str()) == 0) return KR_SUCCESS;
    int err = errno;
    if (err != EXDEV || (flags & KR_RENAME_COPY_ALLOWED) == 0)
      return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "rename", err, src.c_str());
  } else {
    rc = KR_RenameNoReplace(src, dst);
    if (rc != KR_EXDEV || (flags & KR_RENAME_COPY_ALLOWED) == 0) return rc;
  }

  struct stat st;
  if (KR_Sys().stat(src.c_str(), &st) != 0)
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "stat", errno, src.c_str());
  if (!S_ISREG(st.st_mode)) return KR_EXDEV;  // folders are not moved across file systems
  rc = KR_FileCopyResolved(src, dst, replace);
  if (rc != KR_SUCCESS) return rc;
  if (KR_Sys().unlink(src.c_str()) != 0)
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "unlink", errno, src.c_str());
  return KR_SUCCESS;
}

int KR_PathDelete(const char* path) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  std::string p;
  int rc = KR_PathResolveString(path, &p);
  if (rc != KR_SUCCESS) return rc;
  struct stat st;
  if (KR_Sys().stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    // Linux needs no write permission on the file itself to delete it; the file is made writable all the
    // same, so a delete that then fails leaves it as the original platform would. A failing chmod is no
    // reason not to try the delete.
    if (KR_Sys().chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
      (void)KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "chmod", errno, p.c_str());
  }
  if (KR_Sys().unlink(p.c_str()) != 0)
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "unlink", errno, p.c_str());
  return KR_SUCCESS;
}

int KR_PathSyncDirectory(const char* path) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  std::string p;
  int rc = KR_PathResolveString(path, &p);
  if (rc != KR_SUCCESS) return rc;
  int fd = KR_Sys().open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "open", errno, p.c_str());
  while (KR_Sys().fsync(fd) != 0) {
    if (errno == EINTR) continue;
    rc = KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fsync", errno, p.c_str());
    break;
  }
  (void)KR_Sys().close(fd);  // never retried: the descriptor is gone whatever close says
  return rc;
}

int KR_PathCopy(const char* from, const char* to, bool fail_if_exists) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  std::string src, dst;
  int rc = KR_PathResolveString(from, &src);
  if (rc == KR_SUCCESS) rc = KR_PathResolveString(to, &dst);
  if (rc != KR_SUCCESS) return rc;
  return KR_FileCopyResolved(src, dst, !fail_if_exists);
}

// ---- Pattern search -------------------------------------------------------------------------------------

bool KR_PathMatch(const char* pattern, const char* name) noexcept {
  if (pattern == nullptr || name == nullptr) return false;
  return Match(pattern, name);
}

struct KR_PathFind::State {
  std::string dir;
  std::vector<std::string> names;
  std::size_t next = 0;
};

KR_PathFind::KR_PathFind() = default;
KR_PathFind::~KR_PathFind() = default;

int KR_PathFind::First(const char* pattern) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  state_.reset();
  if (pattern == nullptr || pattern[0] == '\0') return KR_EINVAL;
  try {
    std::string pat(pattern);
    std::size_t slash = pat.find_last_of("/\\");
    std::string dir_part = slash == std::string::npos ? "." : (slash == 0 ? "/" : pat.substr(0, slash));
    std::string name_part = slash == std::string::npos ? pat : pat.substr(slash + 1);

    auto st = std::make_unique<State>();
    int rc = KR_PathResolveString(dir_part.c_str(), &st->dir);
    if (rc != KR_SUCCESS) return rc;
    DirPtr d(KR_Sys().opendir(st->dir.c_str()));
    if (!d) {
      int err = errno;
      if (err == ENOENT) return KR_ENOENT;
      return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "opendir", err, st->dir.c_str());
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "readdir", errno, st->dir.c_str());
        break;
      }
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      if (Match(name_part.c_str(), e->d_name)) st->names.emplace_back(e->d_name);
    }
    std::sort(st->names.begin(), st->names.end());
    state_ = std::move(st);
    return KR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

int KR_PathFind::Next(char* name, std::size_t size) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (!state_ || name == nullptr || size == 0) return KR_EINVAL;
  if (state_->next >= state_->names.size()) {
    name[0] = '\0';
    return KR_FINISHED;
  }
  return KR_CopyOut(state_->names[state_->next++], name, size);
}

const char* KR_PathFind::Directory() const noexcept {
  return state_ ? state_->dir.c_str() : "";
}

// ---- Temporary files ------------------------------------------------------------------------------------

int KR_TempFileOpen(const std::string& dir, const char* prefix, const char* suffix, mode_t mode,
                    KR_Fd* fd_out, std::string* name_out) {
  std::string name = Join(dir, prefix);
  const std::size_t six_at = name.size();
  name.append("XXXXXX").append(suffix);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    uint64_t r = NextRandom();
    for (std::size_t k = 0; k < 6; ++k) {
      name[six_at + k] = kTempAlphabet[r % (sizeof kTempAlphabet - 1)];
      r /= sizeof kTempAlphabet - 1;
    }
    int fd = KR_Sys().open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      *fd_out = KR_Fd(fd);
      *name_out = std::move(name);
      return KR_SUCCESS;
    }
    int err = errno;
    if (err == EEXIST || err == EINTR) continue;
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "open", err, name.c_str());
  }
  return KR_EEXIST;
}

int KR_TempFileCreate(const char* dir, const char* prefix, const char* suffix, char* name_out,
                      std::size_t name_size) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (name_out == nullptr || name_size == 0) return KR_EINVAL;
  name_out[0] = '\0';
  if (prefix == nullptr) prefix = "";
  if (suffix == nullptr) suffix = "";
  if (strchr(prefix, '/') != nullptr || strchr(suffix, '/') != nullptr) return KR_EINVAL;
  try {
    std::string d;
    int rc = KR_PathResolveString(dir, &d);
    if (rc != KR_SUCCESS) return rc;
    const std::size_t needed = Join(d, prefix).size() + 6 + strlen(suffix) + 1;
    if (needed > name_size) return KR_ENAMETOOLONG;
    KR_Fd fd;
    std::string name;
    rc = KR_TempFileOpen(d, prefix, suffix, KR_FILE_CREATE_MODE, &fd, &name);
    if (rc != KR_SUCCESS) return rc;
    rc = fd.Close(name.c_str());
    if (rc != KR_SUCCESS) {
      (void)KR_Sys().unlink(name.c_str());
      return rc;
    }
    return KR_CopyOut(name, name_out, name_size);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}
