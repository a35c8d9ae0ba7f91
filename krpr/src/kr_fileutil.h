// Internals shared by the file, lock, path and cache code of the runtime (kr_file, kr_filelock, kr_path,
// kr_filecache). Nothing outside those files should include this header: its contents may change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kr_file.h"
#include "kr_status.h"

// Context of every trace event raised by the file and path layers.
inline constexpr char KR_FILE_TRACE_CONTEXT[] = "krpr/file";

// A live handle carries this tag; it is wiped when the handle is freed, so a stale pointer is refused
// (KR_EBADF) rather than used, as long as the memory was not reused.
inline constexpr uint32_t KR_FILE_TAG = 0x4B524649u;  // "KRFI"

// The handle record. The original kept a table of operations per handle (OS handle or C stream); only the
// OS-handle kind exists here, so the table shrinks to the one operation that varies: how the handle is
// given up. A cache handle sets `release`, which gives it back to the cache instead of closing it.
struct KR_FILE {
  uint32_t tag = KR_FILE_TAG;
  int fd = -1;
  int flags = 0;
  int share_deny = 0;
  bool inheritable = false;
  int64_t pos = 0;  // this handle's seek position; reads and writes take explicit positions
  std::string path;
  int (*release)(KR_FILE* f) = nullptr;  // null: close and free
  void* owner = nullptr;                 // the cache entry that owns a cache handle
};

// Closes the descriptor and frees the record, whatever `release` says. Returns close()'s status (traced).
int KR_FileDestroy(KR_FILE* f) noexcept;

struct KR_FileDestroyer {
  void operator()(KR_FILE* f) const noexcept { (void)KR_FileDestroy(f); }
};
// A handle that is closed for real when it goes (the cache holds its handles this way).
using KR_FileRaw = std::unique_ptr<KR_FILE, KR_FileDestroyer>;

// Checks open flags and options: KR_SUCCESS or KR_EINVAL.
[[nodiscard]] int KR_FileCheckFlags(int flags, const KR_FileOptions* options) noexcept;

// Opens an already resolved path into a plain handle (no cache). Flags and options must have been checked.
[[nodiscard]] int KR_FileOpenResolved(KR_FileRaw& out, const std::string& path, int flags,
                                      const KR_FileOptions* options);

// A new plain handle on a duplicate of f's descriptor.
[[nodiscard]] int KR_FileDuplicateRaw(KR_FileRaw& out, const KR_FILE* f);

// Owns one descriptor; closes it through the seam when it goes. Close() reports the status; close() is
// never retried after EINTR (the descriptor is gone either way on Linux).
class KR_Fd {
 public:
  KR_Fd() = default;
  explicit KR_Fd(int fd) noexcept : fd_(fd) {}
  ~KR_Fd() { (void)Close(nullptr); }
  KR_Fd(KR_Fd&& o) noexcept : fd_(o.release()) {}
  KR_Fd& operator=(KR_Fd&& o) noexcept {
    if (this != &o) {
      (void)Close(nullptr);
      fd_ = o.release();
    }
    return *this;
  }
  KR_Fd(const KR_Fd&) = delete;
  KR_Fd& operator=(const KR_Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes; a failure is traced with `path` (when not null) and returned.
  [[nodiscard]] int Close(const char* path) noexcept;

 private:
  int fd_ = -1;
};

// open() through the seam, repeated after EINTR; failures traced with the path.
[[nodiscard]] int KR_FdOpen(KR_Fd& out, const char* path, int oflags, mode_t mode);

// pread/pwrite loops: short transfers and EINTR go on; *moved gets the bytes moved even on error. The read
// stops at end of file. A pwrite that moves nothing without an error counts as KR_EIO (never loops).
[[nodiscard]] int KR_FdReadAt(int fd, int64_t pos, void* buf, std::size_t len, std::size_t* moved,
                              const char* path);
[[nodiscard]] int KR_FdWriteAt(int fd, int64_t pos, const void* buf, std::size_t len, std::size_t* moved,
                               const char* path);

// The resolved form of a system path as a string (see KR_PathResolve); no length limit but KR_PATH_MAX.
[[nodiscard]] int KR_PathResolveString(const char* path, std::string* out);

// The folder part of a resolved path ("." for a bare name, "/" for a name in the root folder).
std::string KR_PathDirName(const std::string& path);

// Creates dir + "/" + prefix + 6 characters + suffix exclusively (mode `mode`), the folder already
// resolved; returns the open descriptor and the name. KR_EEXIST after too many taken names.
[[nodiscard]] int KR_TempFileOpen(const std::string& dir, const char* prefix, const char* suffix, mode_t mode,
                                  KR_Fd* fd_out, std::string* name_out);

// The copy of KR_PathCopy on resolved paths. `replace`: an existing target is replaced; otherwise KR_EEXIST.
[[nodiscard]] int KR_FileCopyResolved(const std::string& from, const std::string& to, bool replace);

// Rename that never replaces: renameat2(RENAME_NOREPLACE), or link()+unlink() where the file system does
// not support it. Resolved paths. Failures traced.
[[nodiscard]] int KR_RenameNoReplace(const std::string& from, const std::string& to);

// Copies at most size - 1 bytes of `s` and a NUL; KR_ENAMETOOLONG (out emptied) when it does not fit.
[[nodiscard]] int KR_CopyOut(const std::string& s, char* out, std::size_t size) noexcept;
