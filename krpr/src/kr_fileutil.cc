#include "kr_fileutil.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "kr_sys.h"
#include "kr_trace.h"

namespace {

// Largest single transfer asked of the kernel; Linux moves at most about this much per call anyway.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

constexpr std::size_t kCopyBlock = 64 * 1024;

// Removes a half-made file unless disarmed.
class UnlinkGuard {
 public:
  explicit UnlinkGuard(const std::string& path) : path_(path) {}
  ~UnlinkGuard() {
    if (armed_) (void)KR_Sys().unlink(path_.c_str());
  }
  UnlinkGuard(const UnlinkGuard&) = delete;
  UnlinkGuard& operator=(const UnlinkGuard&) = delete;
  void Disarm() noexcept { armed_ = false; }

 private:
  const std::string& path_;
  bool armed_ = true;
};

}  // namespace

int KR_Fd::Close(const char* path) noexcept {
  if (fd_ < 0) return KR_SUCCESS;
  int fd = release();
  if (KR_Sys().close(fd) == 0) return KR_SUCCESS;
  int err = errno;
  // Linux has released the descriptor even when close reports EINTR; retrying could close a descriptor
  // that another thread has been given since. Data may still have been lost: say so.
  if (path == nullptr) return KR_StatusFromErrno(err);
  return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "close", err, path);
}

int KR_FdOpen(KR_Fd& out, const char* path, int oflags, mode_t mode, bool quiet_missing) {
  for (;;) {
    int fd = KR_Sys().open(path, oflags, mode);
    if (fd >= 0) {
      out = KR_Fd(fd);
      return KR_SUCCESS;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (quiet_missing && err == ENOENT) return KR_ENOENT;
    return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "open", err, path);
  }
}

int KR_FdReadAt(int fd, int64_t pos, void* buf, std::size_t len, std::size_t* moved, const char* path) {
  std::size_t done = 0;
  int rc = KR_SUCCESS;
  if (pos < 0 || (len > 0 && buf == nullptr)) {
    rc = KR_EINVAL;
  } else {
    while (done < len) {
      if (static_cast<uint64_t>(pos) + done > static_cast<uint64_t>(INT64_MAX)) {
        rc = KR_EINVAL;
        break;
      }
      std::size_t chunk = len - done < kMaxChunk ? len - done : kMaxChunk;
      ssize_t n = KR_Sys().pread(fd, static_cast<char*>(buf) + done, chunk,
                                 static_cast<off_t>(pos + static_cast<int64_t>(done)));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;  // end of file
      } else if (errno != EINTR) {
        rc = KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "pread", errno, path);
        break;
      }
    }
  }
  if (moved != nullptr) *moved = done;
  return rc;
}

int KR_FdWriteAt(int fd, int64_t pos, const void* buf, std::size_t len, std::size_t* moved,
                 const char* path) {
  std::size_t done = 0;
  int rc = KR_SUCCESS;
  if (pos < 0 || (len > 0 && buf == nullptr) ||
      static_cast<uint64_t>(pos) + len > static_cast<uint64_t>(INT64_MAX)) {
    rc = KR_EINVAL;
  } else {
    while (done < len) {
      std::size_t chunk = len - done < kMaxChunk ? len - done : kMaxChunk;
      ssize_t n = KR_Sys().pwrite(fd, static_cast<const char*>(buf) + done, chunk,
                                  static_cast<off_t>(pos + static_cast<int64_t>(done)));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        // No progress and no error: going round again could spin for ever.
        rc = KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "pwrite", EIO, path);
        break;
      } else if (errno != EINTR) {
        rc = KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "pwrite", errno, path);
        break;
      }
    }
  }
  if (moved != nullptr) *moved = done;
  return rc;
}

int KR_FileCopyResolved(const std::string& from, const std::string& to, bool replace) {
  try {
    KR_Fd in;
    int rc = KR_FdOpen(in, from.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (rc != KR_SUCCESS) return rc;
    struct stat st;
    if (KR_Sys().fstat(in.get(), &st) != 0)
      return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fstat", errno, from.c_str());
    if (S_ISDIR(st.st_mode)) return KR_EISDIR;

    // Not the guarantee (the rename below is), but it spares copying a large file for nothing.
    struct stat target;
    if (!replace && KR_Sys().stat(to.c_str(), &target) == 0) return KR_EEXIST;

    // The bytes go to a hidden name beside the target, so the target appears only complete and flushed.
    KR_Fd out;
    std::string tmp;
    rc = KR_TempFileOpen(KR_PathDirName(to), ".krcopy-", ".tmp", 0600, &out, &tmp);
    if (rc != KR_SUCCESS) return rc;
    UnlinkGuard guard(tmp);

    std::vector<char> block(kCopyBlock);
    int64_t pos = 0;
    for (;;) {
      std::size_t got = 0;
      rc = KR_FdReadAt(in.get(), pos, block.data(), block.size(), &got, from.c_str());
      if (rc != KR_SUCCESS) return rc;
      if (got == 0) break;
      rc = KR_FdWriteAt(out.get(), pos, block.data(), got, nullptr, tmp.c_str());
      if (rc != KR_SUCCESS) return rc;
      pos += static_cast<int64_t>(got);
    }
    while (KR_Sys().fsync(out.get()) != 0) {
      if (errno != EINTR) return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "fsync", errno, tmp.c_str());
    }
    if (KR_Sys().chmod(tmp.c_str(), st.st_mode & 07777) != 0)
      return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "chmod", errno, tmp.c_str());
    rc = out.Close(tmp.c_str());
    if (rc != KR_SUCCESS) return rc;

    if (replace) {
      if (KR_Sys().rename(tmp.c_str(), to.c_str()) != 0)
        return KR_TRACE_LIBC(KR_FILE_TRACE_CONTEXT, "rename", errno, to.c_str());
    } else {
      rc = KR_RenameNoReplace(tmp, to);
      if (rc != KR_SUCCESS) return rc;
    }
    guard.Disarm();
    return KR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}
