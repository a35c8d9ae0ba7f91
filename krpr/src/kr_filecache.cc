#include "kr_filecache.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "kr_fileutil.h"
#include "kr_sys.h"
#include "kr_trace.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a handle given back is checked against its file (by the handle: was the file deleted?) and
// how often a file whose handle was duplicated is checked by its path (was it replaced?).
constexpr auto kHandleCheckInterval = std::chrono::seconds(6);
constexpr auto kPathCheckInterval = std::chrono::seconds(2);
// How often KR_FileCacheCheckPath asks the path itself; in between it asks the handle whether its file
// still has a name at all.
constexpr auto kCallerPathInterval = std::chrono::milliseconds(100);
// The background thread's pass. Deadlines are honoured within one pass; a pass over a handful of entries
// costs nothing worth a timer queue.
constexpr auto kPass = std::chrono::milliseconds(250);

// One cached file. Guarded by Cache::mu_, as is every field; `handle` is closed only outside the mutex
// (moved out first), because a failing close raises a trace event whose sink may itself write a file
// through this cache.
struct Entry {
  std::string key;
  std::string path;
  KR_FileRaw handle;  // null when no handle is open
  bool lent = false;  // `handle` is with a caller, who gives it back through GiveBack
  bool stale = false;
  uint64_t dev = 0, ino = 0;  // identity when opened
  unsigned keep_open_ms = 0;
  Clock::time_point deadline{};
  Clock::time_point last_handle_check{}, last_path_check{};
  bool handle_check_due = false, path_check_due = false;
};

// 0: not built yet, 1: alive, 2: destroyed (static destruction at exit). Constant-initialised and never
// destroyed, so it can be read after the cache is gone.
std::atomic<int> g_state{0};

int GiveBack(KR_FILE* f);

// A duplicate of a cached descriptor, handed out as a handle of its own (closed, not given back).
int HandOutDuplicate(KR_FilePtr& out, KR_Fd& dup, const std::string& path, int flags, int share,
                     bool inheritable, uint64_t dev, uint64_t ino, int64_t path_checked_ns) {
  try {
    auto f = std::make_unique<KR_FILE>();
    f->path = path;
    f->flags = flags & (KR_FILE_ACCESS_MASK | KR_FILE_CREATION_MASK);
    f->share_deny = share;
    f->inheritable = inheritable;
    f->dev = dev;
    f->ino = ino;
    f->path_checked_ns = path_checked_ns;
    f->fd = dup.release();
    out.reset(f.release());
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  return KR_SUCCESS;
}

int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// KR_ESTALE when the file behind `f` has no name any more (deleted, or replaced by a rename over it), else
// its size in *size (may be null). Only the link count and the size are asked: a query of the timestamps
// would make the next write of the file update them finely, which costs a journal entry per record where
// timestamps are coarse-grained.
int LinkCheck(KR_FILE* f, int64_t* size) {
  struct statx st;
  constexpr unsigned kMask = STATX_NLINK | STATX_SIZE;
  if (KR_Sys().statx(f->fd, "", AT_EMPTY_PATH, kMask, &st) != 0)
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "statx", errno, f->path.c_str());
  if ((st.stx_mask & kMask) != kMask) {
    struct stat full;
    if (KR_Sys().fstat(f->fd, &full) != 0)
      return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fstat", errno, f->path.c_str());
    st.stx_nlink = static_cast<uint32_t>(full.st_nlink);
    st.stx_size = static_cast<uint64_t>(full.st_size);
  }
  if (st.stx_nlink == 0) return KR_ESTALE;
  if (size != nullptr) *size = static_cast<int64_t>(st.stx_size);
  return KR_SUCCESS;
}

// KR_ESTALE when `f`'s path no longer names the file behind `f`, else that file's size in *size (may be
// null). Asks for the identity and the size only, as LinkCheck.
int PathCheck(KR_FILE* f, int64_t* size) {
  struct statx st;
  constexpr unsigned kMask = STATX_INO | STATX_SIZE;
  if (KR_Sys().statx(AT_FDCWD, f->path.c_str(), 0, kMask, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return KR_ESTALE;
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "statx", errno, f->path.c_str());
  }
  uint64_t dev = 0, ino = 0;
  int64_t bytes = 0;
  if ((st.stx_mask & kMask) == kMask) {
    dev = static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
    ino = st.stx_ino;
    bytes = static_cast<int64_t>(st.stx_size);
  } else {
    // A file system that cannot say: the full stat.
    struct stat full;
    if (KR_Sys().stat(f->path.c_str(), &full) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return KR_ESTALE;
      return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "stat", errno, f->path.c_str());
    }
    dev = static_cast<uint64_t>(full.st_dev);
    ino = static_cast<uint64_t>(full.st_ino);
    bytes = static_cast<int64_t>(full.st_size);
  }
  if (dev != f->dev || ino != f->ino) return KR_ESTALE;
  if (size != nullptr) *size = bytes;
  return KR_SUCCESS;
}

class Cache {
 public:
  static Cache* Get() {
    if (g_state.load(std::memory_order_acquire) == 2) return nullptr;
    static Cache cache;
    return &cache;
  }

  Cache() {
    pthread_atfork(&Cache::Prepare, &Cache::Parent, &Cache::Child);
    g_state.store(1, std::memory_order_release);
  }

  // Runs at exit: stops and joins the thread, closes idle handles, and lets the handles still with callers
  // go as plain handles (their owners close them for real), so nothing leaks and nothing calls back into
  // a cache that is gone.
  ~Cache() {
    g_state.store(2, std::memory_order_release);
    std::vector<KR_FileRaw> closing;
    bool join = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      join = thread_running_ && thread_pid_ == getpid();
      thread_running_ = false;
      DetachAllLocked(&closing);
    }
    cv_.notify_all();
    if (join) (void)pthread_join(thread_, nullptr);
    // Quietly: the trace machinery may already be gone this late.
    CloseQuietly(&closing);
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  int Open(KR_FilePtr& out, const std::string& path, const struct stat* known, int flags,
           const KR_FileOptions* options, unsigned keep_ms);
  bool OpenUnchecked(KR_FilePtr& out, const std::string& path, int flags, const KR_FileOptions* options,
                     unsigned keep_ms, int* rc);
  int CheckPath(KR_FILE* f, int64_t* size);
  int GiveBackHandle(KR_FILE* f);
  int FlushAll();
  std::size_t OpenCount();

 private:
  static void Prepare() {
    if (Cache* c = Get()) c->mu_.lock();
  }
  static void Parent() {
    // The child now shares every open file of this process and may lock through them (see KR_FileForks).
    KR_FileForks().fetch_add(1);
    if (Cache* c = Get()) c->mu_.unlock();
  }
  // The child of a fork has no background thread, and sharing the parent's open files would share its
  // byte locks too (an open-file-description lock does not exclude a process that holds the same open
  // file): the child starts with an empty cache. Handles a thread of the child holds become plain ones.
  static void Child() {
    Cache* c = Get();
    if (c == nullptr) return;
    std::vector<KR_FileRaw> closing;
    c->thread_running_ = false;
    c->DetachAllLocked(&closing);
    // The parent's waiter may have been inside the condition variable at the fork; its state is
    // meaningless here and could make the child's own waits hang, so a fresh one is built in its place
    // (the old one is not destroyed: destroying a condition variable with waiters is undefined).
    new (&c->cv_) std::condition_variable();
    c->mu_.unlock();
    // Quietly: a trace sink may not be usable in a fresh child.
    CloseQuietly(&closing);
  }

  static void CloseQuietly(std::vector<KR_FileRaw>* closing) {
    for (auto& h : *closing) {
      if (!h) continue;
      (void)KR_Sys().close(h->fd);
      h->fd = -1;
    }
    closing->clear();
  }

  static void* ThreadMain(void* arg) {
    static_cast<Cache*>(arg)->Run();
    return nullptr;
  }

  void Run();
  [[nodiscard]] int EnsureThreadLocked();
  bool SameFileLocked(const Entry& e, const struct stat* known) const;
  bool HandOutLocked(std::unique_lock<std::mutex>& lk, Entry* e, KR_FilePtr& out, const std::string& path,
                     int flags, const KR_FileOptions* options, unsigned keep_ms, int* rc);
  void DetachAllLocked(std::vector<KR_FileRaw>* closing);
  void EraseIfEmptyLocked(const std::string& key);
  Entry* EntryOfLocked(KR_FILE* f);

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;  // key: access digit + resolved path
  std::string lookup_;  // the key of the open under way, kept to spare an allocation per open
  bool stop_ = false;
  bool thread_running_ = false;
  pid_t thread_pid_ = 0;
  pthread_t thread_{};
};

int GiveBack(KR_FILE* f) {
  Cache* c = Cache::Get();
  if (c == nullptr) return KR_FileDestroy(f);
  return c->GiveBackHandle(f);
}

int Cache::EnsureThreadLocked() {
  // A forked child starts with thread_running_ false (Child), so the flag alone tells whether this
  // process has its thread: no getpid() per open.
  if (thread_running_) return KR_SUCCESS;
  int err = pthread_create(&thread_, nullptr, &Cache::ThreadMain, this);
  if (err != 0) return err;
  thread_running_ = true;
  thread_pid_ = getpid();
  return KR_SUCCESS;
}

// `known`: a stat of e.path that the caller already has (the path resolution's), else null.
bool Cache::SameFileLocked(const Entry& e, const struct stat* known) const {
  struct stat st;
  if (known == nullptr) {
    if (KR_Sys().stat(e.path.c_str(), &st) != 0) return false;
    known = &st;
  }
  return static_cast<uint64_t>(known->st_dev) == e.dev && static_cast<uint64_t>(known->st_ino) == e.ino;
}

void Cache::DetachAllLocked(std::vector<KR_FileRaw>* closing) {
  for (auto& [key, e] : entries_) {
    if (!e->handle) continue;
    if (e->lent) {
      KR_FILE* f = e->handle.release();  // now owned by the caller's KR_FilePtr alone
      f->release = nullptr;
      f->owner = nullptr;
    } else {
      closing->push_back(std::move(e->handle));
    }
  }
  entries_.clear();
}

void Cache::EraseIfEmptyLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it != entries_.end() && !it->second->handle && !it->second->lent) entries_.erase(it);
}

// Hands out the cached handle of `e` (open, not stale): in shared read-only mode a duplicate of it, else
// the handle itself, unless another caller holds it (false then, the mutex still held). In shared mode the
// mutex is let go before returning.
bool Cache::HandOutLocked(std::unique_lock<std::mutex>& lk, Entry* e, KR_FilePtr& out,
                          const std::string& path, int flags, const KR_FileOptions* options, unsigned keep_ms,
                          int* rc) {
  const int share = options != nullptr ? options->share_deny : KR_FILE_SHARE_DENY_NONE;
  const bool shared_ro = (flags & KR_FILE_ACCESS_MASK) == KR_FILE_READ &&
                         (share == KR_FILE_SHARE_DENY_NONE || share == KR_FILE_SHARE_DENY_NONE_ALT);
  const bool inheritable = options != nullptr && options->inheritable;
  if (shared_ro) {
    const Clock::time_point now = Clock::now();
    int fd = KR_Sys().dup(e->handle->fd, !inheritable);
    int err = errno;
    if (fd < 0) {
      lk.unlock();
      *rc = KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fcntl", err, path.c_str());
      return true;
    }
    KR_Fd dup(fd);
    if (now - e->last_path_check >= kPathCheckInterval) e->path_check_due = true;
    if (!e->lent && e->deadline < now + std::chrono::milliseconds(keep_ms))
      e->deadline = now + std::chrono::milliseconds(keep_ms);
    const uint64_t dev = e->dev, ino = e->ino;
    const int64_t checked = Nanoseconds(e->last_path_check);
    lk.unlock();
    *rc = HandOutDuplicate(out, dup, path, flags, share, inheritable, dev, ino, checked);
    return true;
  }
  if (e->lent) return false;
  e->lent = true;
  e->keep_open_ms = keep_ms;
  e->handle->pos = 0;
  e->handle->path_checked_ns = std::max(e->handle->path_checked_ns, Nanoseconds(e->last_path_check));
  out.reset(e->handle.get());
  *rc = KR_SUCCESS;
  return true;
}

// The open of a caller who checks the path itself under its lock (KR_FILE_CALLER_CHECKS_PATH): a cached
// handle is handed out without a look at the path. False when the open must take the ordinary way.
bool Cache::OpenUnchecked(KR_FilePtr& out, const std::string& path, int flags, const KR_FileOptions* options,
                          unsigned keep_ms, int* rc) {
  const int creation = flags & KR_FILE_CREATION_MASK;
  if (creation == KR_FILE_CREATE_NEW || creation == KR_FILE_CREATE_ALWAYS) return false;
  std::unique_lock<std::mutex> lk(mu_);
  if (!thread_running_) return false;
  lookup_.assign(1, "0123456789ABCDEF"[flags & KR_FILE_ACCESS_MASK]);
  lookup_.append(path);
  auto it = entries_.find(lookup_);
  if (it == entries_.end()) return false;
  Entry* e = it->second.get();
  if (!e->handle || e->stale) return false;
  return HandOutLocked(lk, e, out, path, flags, options, keep_ms, rc);
}

// The entry a handle belongs to: its owner, or for a duplicate the entry of its key and identity.
Entry* Cache::EntryOfLocked(KR_FILE* f) {
  Entry* e = static_cast<Entry*>(f->owner);
  if (e != nullptr && e->handle.get() == f) return e;
  lookup_.assign(1, "0123456789ABCDEF"[f->flags & KR_FILE_ACCESS_MASK]);
  lookup_.append(f->path);
  auto it = entries_.find(lookup_);
  if (it == entries_.end() || !it->second->handle || it->second->dev != f->dev || it->second->ino != f->ino)
    return nullptr;
  return it->second.get();
}

// Asks whether a handle's file is still the one at its path: by the path itself when the last such answer
// is kCallerPathInterval old, else by the handle (has the file still a name?). One that is not marks the
// cache entry stale, so that the next open opens the file now at the path.
int Cache::CheckPath(KR_FILE* f, int64_t* size) {
  const Clock::time_point now = Clock::now();
  const bool by_path = Nanoseconds(now) - f->path_checked_ns >=
                       std::chrono::duration_cast<std::chrono::nanoseconds>(kCallerPathInterval).count();
  const int rc = by_path ? PathCheck(f, size) : LinkCheck(f, size);
  if (rc == KR_SUCCESS && by_path) {
    f->path_checked_ns = Nanoseconds(now);
    std::lock_guard<std::mutex> lk(mu_);
    if (Entry* e = EntryOfLocked(f); e != nullptr && e->last_path_check < now) e->last_path_check = now;
  }
  if (rc != KR_ESTALE) return rc;
  std::lock_guard<std::mutex> lk(mu_);
  if (Entry* e = EntryOfLocked(f)) e->stale = true;
  return KR_ESTALE;
}

// `known`: the stat that resolving `path` took of it, when it found the file (null otherwise).
int Cache::Open(KR_FilePtr& out, const std::string& path, const struct stat* known, int flags,
                const KR_FileOptions* options, unsigned keep_ms) {
  const char digit = "0123456789ABCDEF"[flags & KR_FILE_ACCESS_MASK];
  const int share = options != nullptr ? options->share_deny : KR_FILE_SHARE_DENY_NONE;
  const bool shared_ro = (flags & KR_FILE_ACCESS_MASK) == KR_FILE_READ &&
                         (share == KR_FILE_SHARE_DENY_NONE || share == KR_FILE_SHARE_DENY_NONE_ALT);
  // Creating anew or truncating must happen on the disk, not be answered from an open handle.
  const int creation = flags & KR_FILE_CREATION_MASK;
  const bool fresh = creation == KR_FILE_CREATE_NEW || creation == KR_FILE_CREATE_ALWAYS;
  const bool inheritable = options != nullptr && options->inheritable;

  KR_FileRaw to_close;
  bool cache_it = true;
  int thread_err = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    thread_err = EnsureThreadLocked();
    lookup_.assign(1, digit);
    lookup_.append(path);
    auto it = entries_.find(lookup_);
    Entry* e = it != entries_.end() ? it->second.get() : nullptr;
    if (thread_err != 0) {
      cache_it = false;  // without the thread nothing would ever close a cached handle
    } else if (e != nullptr && e->handle) {
      // A file replaced since it was opened must not be written through the old handle: its bytes would
      // go to a file nobody can open any more. The check needs the file now at the path, which the path's
      // resolution has just stat'ed: that one stat serves both (a second one only when the resolution
      // could not give it, as after a case-blind match).
      if (!e->stale && !fresh) {
        if (SameFileLocked(*e, known)) {
          e->last_path_check = Clock::now();
        } else {
          e->stale = true;
        }
      }
      if ((e->stale || fresh) && !e->lent) to_close = std::move(e->handle);
      int rc = KR_SUCCESS;
      if (e->handle && !e->stale && !fresh && HandOutLocked(lk, e, out, path, flags, options, keep_ms, &rc))
        return rc;
      // Lent to another caller: this one gets a handle of its own, so that the two exclude each other
      // through their byte locks as two opens would.
      if (e->lent) cache_it = false;
    } else if (e != nullptr && e->lent) {
      cache_it = false;
    }
  }
  if (thread_err != 0) (void)KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "pthread_create", thread_err, path.c_str());
  if (to_close) (void)KR_FileDestroy(to_close.release());

  std::string key;
  try {
    key.reserve(path.size() + 1);
    key.push_back(digit);
    key.append(path);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  KR_FileRaw f;
  int rc = KR_FileOpenResolved(f, path, flags, options);
  if (rc != KR_SUCCESS) {
    std::lock_guard<std::mutex> lk(mu_);
    EraseIfEmptyLocked(key);
    return rc;
  }
  if (!cache_it) {
    out.reset(f.release());
    return KR_SUCCESS;
  }
  const uint64_t dev = f->dev, ino = f->ino;

  KR_Fd dup;
  int dup_err = 0;
  int64_t f_checked = 0;
  try {
    std::lock_guard<std::mutex> lk(mu_);
    std::unique_ptr<Entry>& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    Entry* e = slot.get();
    if (e->handle || e->lent) {
      // Another thread cached a handle meanwhile; this one stays the caller's own.
      cache_it = false;
    } else {
      const Clock::time_point now = Clock::now();
      e->key = key;
      e->path = path;
      e->dev = dev;  // the open's own fstat
      e->ino = ino;
      e->stale = false;
      e->keep_open_ms = keep_ms;
      e->deadline = now + std::chrono::milliseconds(keep_ms);
      e->last_handle_check = e->last_path_check = now;
      f->path_checked_ns = f_checked = Nanoseconds(now);  // opened by the path just now
      e->handle_check_due = e->path_check_due = false;
      f->release = &GiveBack;
      f->owner = e;
      if (shared_ro) {
        // The cached handle stays in the cache; the caller gets a duplicate that is closed for real.
        int fd = KR_Sys().dup(f->fd, !inheritable);
        dup_err = errno;
        dup = KR_Fd(fd);
        e->handle = std::move(f);
      } else {
        e->lent = true;
        out.reset(f.get());
        e->handle = std::move(f);
        return KR_SUCCESS;
      }
    }
  } catch (const std::bad_alloc&) {
    cache_it = false;
  }
  if (!cache_it) {
    f->release = nullptr;
    f->owner = nullptr;
    out.reset(f.release());
    return KR_SUCCESS;
  }
  if (!dup.valid()) return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fcntl", dup_err, path.c_str());
  return HandOutDuplicate(out, dup, path, flags, share, inheritable, dev, ino, f_checked);
}

int Cache::GiveBackHandle(KR_FILE* f) {
  // Whatever the caller left locked is let go, as a close would: a lock forgotten on an error path must
  // not shut other processes out of the file for the whole keep-open time. The handle is still the
  // caller's here, so nobody else is using it. A handle whose every lock went back through KR_FileUnlock
  // holds none, and the unlock (a system call per operation of the log) is skipped; when in doubt it is
  // made.
  int unlock_rc = KR_SUCCESS;
  if (f->forks != KR_FileForks().load()) f->locks.Share();
  if (!f->locks.NoneHeld()) {
    struct flock all {};
    all.l_type = F_UNLCK;
    all.l_whence = SEEK_SET;
    while (KR_Sys().fcntl_lock(f->fd, F_OFD_SETLK, &all) != 0) {
      if (errno == EINTR) continue;
      unlock_rc = KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fcntl", errno, f->path.c_str());
      break;
    }
    if (unlock_rc == KR_SUCCESS) f->locks.Clear();
  }

  KR_FileRaw to_close;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Entry* e = static_cast<Entry*>(f->owner);
    if (e == nullptr || e->handle.get() != f) {
      // Not ours any more (detached by a fork or at exit while lent): an ordinary handle.
      to_close.reset(f);
    } else {
      const Clock::time_point now = Clock::now();
      e->lent = false;
      f->pos = 0;
      if (e->stale || unlock_rc != KR_SUCCESS) {
        to_close = std::move(e->handle);
        to_close->release = nullptr;
        to_close->owner = nullptr;
        EraseIfEmptyLocked(e->key);
      } else {
        e->deadline = now + std::chrono::milliseconds(e->keep_open_ms);
        if (now - e->last_handle_check >= kHandleCheckInterval) {
          e->handle_check_due = true;
          cv_.notify_one();
        }
      }
    }
  }
  if (to_close) {
    int rc = KR_FileDestroy(to_close.release());
    if (unlock_rc == KR_SUCCESS) unlock_rc = rc;
  }
  return unlock_rc;
}

void Cache::Run() {
  KR_TraceThreadInit();
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, kPass);
    if (stop_) break;
    const Clock::time_point now = Clock::now();
    std::vector<KR_FileRaw> closing;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = *it->second;
      if (e.handle && e.handle_check_due) {
        e.handle_check_due = false;
        e.last_handle_check = now;
        struct stat st;
        // Through the handle one learns only whether the file still has a name.
        if (KR_Sys().fstat(e.handle->fd, &st) != 0 || st.st_nlink == 0) e.stale = true;
      }
      if (e.handle && e.path_check_due) {
        e.path_check_due = false;
        e.last_path_check = now;
        if (!SameFileLocked(e, nullptr)) e.stale = true;
      }
      if (e.handle && !e.lent && (e.stale || now >= e.deadline)) closing.push_back(std::move(e.handle));
      if (!e.handle && !e.lent) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (!closing.empty()) {
      lk.unlock();
      closing.clear();  // closes; a failure is traced
      lk.lock();
    }
  }
}

int Cache::FlushAll() {
  std::vector<KR_FileRaw> closing;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = *it->second;
      if (e.lent) {
        ++it;
        continue;
      }
      if (e.handle) closing.push_back(std::move(e.handle));
      it = entries_.erase(it);
    }
  }
  int rc = KR_SUCCESS;
  for (auto& h : closing) {
    int r = KR_FileDestroy(h.release());
    if (rc == KR_SUCCESS) rc = r;
  }
  return rc;
}

std::size_t Cache::OpenCount() {
  std::lock_guard<std::mutex> lk(mu_);
  std::size_t n = 0;
  for (const auto& [key, e] : entries_)
    n += e->handle ? 1 : 0;
  return n;
}

}  // namespace

int KR_FileCacheOpen(KR_FilePtr& out, const char* path, int flags, const KR_FileOptions* options,
                     unsigned keep_open_ms) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  out.reset();
  int rc = KR_FileCheckFlags(flags, options);
  if (rc != KR_SUCCESS) return rc;
  // The resolved name lives in a buffer of the thread, reused from open to open so that a cached open
  // allocates nothing; an open nested in this one (a trace sink writing its own file) gets a fresh one.
  thread_local std::string t_resolved;
  thread_local bool t_resolved_busy = false;
  std::string own;
  std::string& resolved = t_resolved_busy ? own : t_resolved;
  struct BusyGuard {
    bool* flag;
    bool was;
    ~BusyGuard() { *flag = was; }
  } busy{&t_resolved_busy, t_resolved_busy};
  t_resolved_busy = true;
  Cache* c = Cache::Get();
  if ((flags & KR_FILE_CALLER_CHECKS_PATH) != 0 && c != nullptr) {
    rc = KR_PathLiteral(path, &resolved);
    if (rc != KR_SUCCESS) return rc;
    try {
      int recent_rc = KR_SUCCESS;
      if (c->OpenUnchecked(out, resolved, flags, options, keep_open_ms, &recent_rc)) return recent_rc;
    } catch (const std::bad_alloc&) {
      return KR_ENOMEM;
    }
  }
  struct stat st;
  bool found = false;
  rc = KR_PathResolveStat(path, &resolved, &st, &found);
  if (rc != KR_SUCCESS) return rc;
  try {
    if (c != nullptr) return c->Open(out, resolved, found ? &st : nullptr, flags, options, keep_open_ms);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  // At exit, after the cache is gone: a plain open still works.
  KR_FileRaw f;
  rc = KR_FileOpenResolved(f, resolved, flags, options);
  if (rc == KR_SUCCESS) out.reset(f.release());
  return rc;
}

int KR_FileCacheCheckPath(KR_FILE* f, int64_t* size) {
  if (f == nullptr || f->fd < 0) return KR_EINVAL;
  Cache* c = Cache::Get();
  return c != nullptr ? c->CheckPath(f, size) : PathCheck(f, size);
}

int KR_FileCacheFlushAll() {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  Cache* c = Cache::Get();
  return c != nullptr ? c->FlushAll() : KR_SUCCESS;
}

std::size_t KR_FileCacheOpenCount() noexcept {
  Cache* c = Cache::Get();
  return c != nullptr ? c->OpenCount() : 0;
}
