/*
 * Implements the file handles. KR_FileOpen checks the flag fields, resolves the path and passes
 * the result to KR_FileOpenResolved, which maps the fields onto open(2) flags, refuses folders and
 * stamps the handle with its device, inode and the current fork counter. Reads and writes go
 * straight to the positional descriptor helpers, so the handle's own pos is changed only by
 * KR_FileSeek and copied by KR_FileDuplicateRaw. The internals are also used by the handle cache,
 * which can hook a release function into a handle; closing goes through that hook when it is set
 * and through KR_FileDestroy otherwise.
 */
#include "kr_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "kr_fileutil.h"
#include "kr_sys.h"
#include "kr_trace.h"

namespace {

// A handle is usable only while it is non-null, carries KR_FILE_TAG and owns a descriptor; every
// public call that touches the descriptor answers KR_EBADF otherwise.
bool Live(const KR_FILE* f) noexcept {
  return f != nullptr && f->tag == KR_FILE_TAG && f->fd >= 0;
}

}  // namespace

// ---- Internals shared with the cache --------------------------------------------------------------------

std::atomic<uint32_t>& KR_FileForks() noexcept {
  // One counter for the whole process, created on first use; each handle opened by
  // KR_FileOpenResolved records its value at that moment, and a duplicate copies its original's
  // value.
  static std::atomic<uint32_t> forks{0};
  return forks;
}

// The unique_ptr frees the struct on every path, even when the close fails, and close's status
// comes back with the path for the trace; a null handle is KR_SUCCESS.
int KR_FileDestroy(KR_FILE* f) noexcept {
  if (f == nullptr) return KR_SUCCESS;
  std::unique_ptr<KR_FILE> owned(f);
  owned->tag = 0;
  KR_Fd fd(owned->fd);
  owned->fd = -1;
  return fd.Close(owned->path.c_str());
}

// Rejects any bit outside the two fields and the two extra flags, then requires each field to hold
// one of the listed values: KR_FILE_READ | 0x40 fails on the creation switch, and 0x3 |
// KR_FILE_OPEN_EXISTING fails on the access switch. Options are checked only when given; a hint
// with both bits set equals neither hint and is KR_EINVAL.
int KR_FileCheckFlags(int flags, const KR_FileOptions* options) noexcept {
  if ((flags & ~(KR_FILE_ACCESS_MASK | KR_FILE_CREATION_MASK | KR_FILE_QUIET_MISSING |
                 KR_FILE_CALLER_CHECKS_PATH)) != 0)
    return KR_EINVAL;
  switch (flags & KR_FILE_ACCESS_MASK) {
    case KR_FILE_READ:
    case KR_FILE_WRITE:
    case KR_FILE_RDWR:
      break;
    default:
      return KR_EINVAL;
  }
  switch (flags & KR_FILE_CREATION_MASK) {
    case KR_FILE_CREATE_NEW:
    case KR_FILE_CREATE_ALWAYS:
    case KR_FILE_OPEN_EXISTING:
    case KR_FILE_OPEN_ALWAYS:
      break;
    default:
      return KR_EINVAL;
  }
  if (options != nullptr) {
    switch (options->share_deny) {
      case KR_FILE_SHARE_DENY_NONE:
      case KR_FILE_SHARE_DENY_NONE_ALT:
      case KR_FILE_SHARE_DENY_READ:
      case KR_FILE_SHARE_DENY_WRITE:
      case KR_FILE_SHARE_DENY_BOTH:
        break;
      default:
        return KR_EINVAL;
    }
    if (options->access_hint != 0 && options->access_hint != KR_FILE_HINT_SEQUENTIAL &&
        options->access_hint != KR_FILE_HINT_RANDOM)
      return KR_EINVAL;
  }
  return KR_SUCCESS;
}

int KR_FileOpenResolved(KR_FileRaw& out, const std::string& path, int flags, const KR_FileOptions* options) {
  // Used when options is null: nothing denied, no hint, closed on exec.
  static constexpr KR_FileOptions kDefaults{KR_FILE_SHARE_DENY_NONE, 0, false};
  if (options == nullptr) options = &kDefaults;

  // Expects flags that KR_FileCheckFlags has already accepted: the default branch means
  // KR_FILE_RDWR only because every other access value was rejected there.
  int oflags = 0;
  switch (flags & KR_FILE_ACCESS_MASK) {
    case KR_FILE_READ:
      oflags = O_RDONLY;
      break;
    case KR_FILE_WRITE:
      oflags = O_WRONLY;
      break;
    default:
      oflags = O_RDWR;
      break;
  }
  // KR_FILE_OPEN_EXISTING adds nothing, so the open fails on a missing file; O_EXCL makes
  // CREATE_NEW fail on an existing one.
  switch (flags & KR_FILE_CREATION_MASK) {
    case KR_FILE_CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case KR_FILE_CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case KR_FILE_OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    default:
      break;
  }
  if (!options->inheritable) oflags |= O_CLOEXEC;

  // make_unique and the path copy can throw, and bad_alloc becomes KR_ENOMEM; out is filled last,
  // so every failing return leaves it empty.
  try {
    auto f = std::make_unique<KR_FILE>();
    f->path = path;
    KR_Fd fd;
    // With KR_FILE_QUIET_MISSING, a missing file or folder comes back as KR_ENOENT without a trace
    // event; any other failure is still traced.
    int rc = KR_FdOpen(fd, path.c_str(), oflags, KR_FILE_CREATE_MODE, (flags & KR_FILE_QUIET_MISSING) != 0);
    if (rc != KR_SUCCESS) return rc;
    // A folder opens read-only on Linux; the original refused it, and reading one only gives EISDIR later.
    // The same stat gives the identity that the handle keeps for its whole life.
    struct stat st;
    if (KR_Sys().fstat(fd.get(), &st) != 0)
      return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fstat", errno, path.c_str());
    if (S_ISDIR(st.st_mode)) return KR_EISDIR;
    f->dev = static_cast<uint64_t>(st.st_dev);
    f->ino = static_cast<uint64_t>(st.st_ino);
    f->forks = KR_FileForks().load();
    if (options->access_hint != 0) {
      // Advice only: a file system that ignores it changes nothing, so its answer is not checked.
      (void)posix_fadvise(
          fd.get(), 0, 0,
          options->access_hint == KR_FILE_HINT_RANDOM ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
    }
    f->fd = fd.release();
    // Only the access and creation fields are kept: QUIET_MISSING and CALLER_CHECKS_PATH are
    // dropped, so KR_FileFlags never reports them.
    f->flags = flags & (KR_FILE_ACCESS_MASK | KR_FILE_CREATION_MASK);
    f->share_deny = options->share_deny;
    f->inheritable = options->inheritable;
    out.reset(f.release());
    return KR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

// Expects a live f, which KR_FileDuplicate checks. The new descriptor is close-on-exec unless the
// original was inheritable; the position is copied once and then moves on its own.
int KR_FileDuplicateRaw(KR_FileRaw& out, KR_FILE* f) {
  try {
    auto d = std::make_unique<KR_FILE>();
    d->path = f->path;
    int fd = KR_Sys().dup(f->fd, !f->inheritable);
    if (fd < 0) return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fcntl", errno, f->path.c_str());
    d->fd = fd;
    d->flags = f->flags;
    d->share_deny = f->share_deny;
    d->inheritable = f->inheritable;
    d->pos = f->pos;
    d->dev = f->dev;
    d->ino = f->ino;
    d->forks = f->forks;
    // Both now name one open file and so hold its locks together: neither can tell alone that none is held.
    d->locks = f->locks;
    d->locks.Share();
    f->locks.Share();
    out.reset(d.release());
    return KR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

// ---- Public interface -----------------------------------------------------------------------------------

void KR_FileCloser::operator()(KR_FILE* f) const noexcept {
  // A deleter cannot report a status, so it drops it; a pointer without the tag is left untouched.
  if (f == nullptr || f->tag != KR_FILE_TAG) return;
  if (f->release != nullptr) {
    (void)f->release(f);
  } else {
    (void)KR_FileDestroy(f);
  }
}

// out is emptied first, so it is left empty on any failure. Flags are checked before the path is
// resolved, so bad flags fail without touching the file system.
int KR_FileOpen(KR_FilePtr& out, const char* path, int flags, const KR_FileOptions* options) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  out.reset();
  int rc = KR_FileCheckFlags(flags, options);
  if (rc != KR_SUCCESS) return rc;
  std::string resolved;
  rc = KR_PathResolveString(path, &resolved);
  if (rc != KR_SUCCESS) return rc;
  KR_FileRaw f;
  rc = KR_FileOpenResolved(f, resolved, flags, options);
  if (rc == KR_SUCCESS) out.reset(f.release());
  return rc;
}

// moved is zeroed before the liveness check, so a refused call reports 0 bytes.
int KR_FileRead(KR_FILE* f, int64_t pos, void* buf, std::size_t len, std::size_t* moved) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (moved != nullptr) *moved = 0;
  if (!Live(f)) return KR_EBADF;
  return KR_FdReadAt(f->fd, pos, buf, len, moved, f->path.c_str());
}

int KR_FileWrite(KR_FILE* f, int64_t pos, const void* buf, std::size_t len, std::size_t* moved) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (moved != nullptr) *moved = 0;
  if (!Live(f)) return KR_EBADF;
  return KR_FdWriteAt(f->fd, pos, buf, len, moved, f->path.c_str());
}

// Adds base and offset with an overflow check and rejects a negative result; pos is left unchanged
// on any failure. For a 15-byte file, offset -5 from the end gives 10, while -16 gives -1 and is
// KR_EINVAL.
int KR_FileSeek(KR_FILE* f, int64_t offset, int whence, int64_t* new_pos) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (!Live(f)) return KR_EBADF;
  int64_t base = 0;
  switch (whence) {
    case 0:
      break;
    case 1:
      base = f->pos;
      break;
    case 2: {
      // The size, as lseek to the end gives it: the cheapest question about a file that the kernel answers
      // (the log asks it once per operation, under its lock). The descriptor's own offset moves, which
      // nothing reads: every transfer takes an explicit position. What cannot seek answers through fstat.
      const off_t end = KR_Sys().lseek(f->fd, 0, SEEK_END);
      if (end >= 0) {
        base = static_cast<int64_t>(end);
        break;
      }
      struct stat st;
      if (KR_Sys().fstat(f->fd, &st) != 0)
        return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fstat", errno, f->path.c_str());
      base = static_cast<int64_t>(st.st_size);
      break;
    }
    default:
      return KR_EINVAL;
  }
  int64_t pos = 0;
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) return KR_EINVAL;
  f->pos = pos;
  if (new_pos != nullptr) *new_pos = pos;
  return KR_SUCCESS;
}

int KR_FileSetSize(KR_FILE* f, int64_t size) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (!Live(f)) return KR_EBADF;
  if (size < 0) return KR_EINVAL;
  // Retries only on EINTR; any other error is traced with the path and returned.
  while (KR_Sys().ftruncate(f->fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "ftruncate", errno, f->path.c_str());
  }
  return KR_SUCCESS;
}

int KR_FileFlush(KR_FILE* f) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (!Live(f)) return KR_EBADF;
  while (KR_Sys().fsync(f->fd) != 0) {
    if (errno != EINTR) return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fsync", errno, f->path.c_str());
  }
  return KR_SUCCESS;
}

int KR_FileDuplicate(KR_FilePtr& out, KR_FILE* f) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  out.reset();
  if (!Live(f)) return KR_EBADF;
  KR_FileRaw d;
  int rc = KR_FileDuplicateRaw(d, f);
  if (rc == KR_SUCCESS) out.reset(d.release());
  return rc;
}

// Answers from the values stored at open, without a system call; either output may be null.
int KR_FileIdentity(KR_FILE* f, uint64_t* dev, uint64_t* ino) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  if (!Live(f)) return KR_EBADF;
  if (dev != nullptr) *dev = f->dev;
  if (ino != nullptr) *ino = f->ino;
  return KR_SUCCESS;
}

// The caller's pointer is emptied before anything can fail, so its handle is gone whatever the
// status. A pointer without the tag gives KR_EBADF and is neither closed nor freed.
int KR_FileClose(KR_FilePtr& f) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  KR_FILE* raw = f.release();
  if (raw == nullptr) return KR_SUCCESS;
  if (raw->tag != KR_FILE_TAG) return KR_EBADF;
  if (raw->release != nullptr) return raw->release(raw);
  return KR_FileDestroy(raw);
}

int KR_FileFlags(const KR_FILE* f) noexcept {
  return f != nullptr && f->tag == KR_FILE_TAG ? f->flags : 0;
}

// Gives an empty string, never null, for a null or untagged pointer, so messages can use the
// result directly.
const char* KR_FilePath(const KR_FILE* f) noexcept {
  return f != nullptr && f->tag == KR_FILE_TAG ? f->path.c_str() : "";
}
