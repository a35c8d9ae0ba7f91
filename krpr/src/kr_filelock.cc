// Byte-range locks of the file layer.
//
// Open-file-description locks (F_OFD_SETLK/F_OFD_SETLKW) stand in for the original platform's locks: they
// belong to the open file, not to the process, so two handles of one process exclude each other (the
// transaction log relies on it between threads) and closing some other descriptor of the same file, as
// the handle cache does, never drops them. Plain POSIX record locks would fail on both counts.
#include <errno.h>
#include <fcntl.h>

#include <algorithm>

#include "kr_file.h"
#include "kr_fileutil.h"
#include "kr_sys.h"
#include "kr_trace.h"

namespace {

int CheckRange(const KR_FILE* f, int64_t offset, int64_t length) {
  if (f == nullptr || f->tag != KR_FILE_TAG || f->fd < 0) return KR_EBADF;
  if (offset < 0 || length < 0) return KR_EINVAL;
  int64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return KR_EINVAL;
  return KR_SUCCESS;
}

struct flock Range(short type, int64_t offset, int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required by OFD locks
  return fl;
}

}  // namespace

// ---- What a handle holds ---------------------------------------------------------------------------------

void KR_FileLockSet::Add(int64_t start, int64_t end) noexcept {
  // Ranges that overlap are kept apart (the kernel merges them): Remove cuts every range it touches, so
  // the union is what counts, and only room runs out sooner.
  if (n_ == kMax) {
    unsure_ = true;  // no room: from now on only a whole-file unlock tells
    return;
  }
  r_[n_++] = Range{start, end};
}

void KR_FileLockSet::Remove(int64_t start, int64_t end) noexcept {
  Range out[kMax * 2];
  int m = 0;
  for (int i = 0; i < n_; ++i) {
    const Range r = r_[i];
    if (r.end <= start || r.start >= end) {
      out[m++] = r;
      continue;
    }
    // Unlocking the middle of a range leaves its two ends locked.
    if (r.start < start) out[m++] = Range{r.start, start};
    if (end < r.end) out[m++] = Range{end, r.end};
  }
  if (m > kMax) {
    unsure_ = true;
    m = kMax;
  }
  std::copy(out, out + m, r_);
  n_ = m;
}

// ---- Locks -----------------------------------------------------------------------------------------------

int KR_FileLock(KR_FILE* f, int64_t offset, int64_t length, bool wait) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  int rc = CheckRange(f, offset, length);
  if (rc != KR_SUCCESS) return rc;
  // l_len 0 would mean "to the end of the file and beyond", not "nothing".
  if (length == 0) return KR_SUCCESS;
  struct flock fl = Range(F_WRLCK, offset, length);
  const int cmd = wait ? F_OFD_SETLKW : F_OFD_SETLK;
  while (KR_Sys().fcntl_lock(f->fd, cmd, &fl) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    // Held by another handle: the expected answer that callers retry on (300 times), not a failure of the
    // system worth an event each time.
    if (!wait && (err == EAGAIN || err == EACCES)) return KR_EAGAIN;
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fcntl", err, f->path.c_str());
  }
  f->locks.Add(offset, offset + length);
  return KR_SUCCESS;
}

int KR_FileUnlock(KR_FILE* f, int64_t offset, int64_t length) {
  KR_TRACE_ROUTINE(KR_FILE_TRACE_CONTEXT);
  int rc = CheckRange(f, offset, length);
  if (rc != KR_SUCCESS) return rc;
  if (length == 0) return KR_SUCCESS;
  struct flock fl = Range(F_UNLCK, offset, length);
  while (KR_Sys().fcntl_lock(f->fd, F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    if (err != EINTR) return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fcntl", err, f->path.c_str());
  }
  f->locks.Remove(offset, offset + length);
  return KR_SUCCESS;
}
