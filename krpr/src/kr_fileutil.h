// Internals shared by the file, lock, path and cache code of the runtime (kr_file, kr_filelock, kr_path,
// kr_filecache). Nothing outside those files should include this header: its contents may change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kr_file.h"
#include "kr_status.h"

struct stat;

// Context of every trace event raised by the file and path layers.
inline constexpr char KR_FILE_TRACE_CONTEXT[] = "krpr/file";

// A live handle carries this tag; it is wiped when the handle is freed, so a stale pointer is refused
// (KR_EBADF) rather than used, as long as the memory was not reused.
inline constexpr uint32_t KR_FILE_TAG = 0x4B524649u;  // "KRFI"

// The byte ranges a handle holds locked, as KR_FileLock and KR_FileUnlock have taken and released them, so
// that a handle given back to the cache is unlocked only when it may hold something (the log unlocks its
// byte itself; unlocking the whole file again cost a system call per operation). Only a proof of "nothing
// held" lets the unlock be skipped: when the set cannot be sure (more ranges than it has room for, a
// duplicate sharing the open file whose locks it never sees) it answers "maybe", and the whole file is
// unlocked as before. A lock or unlock that fails changes nothing, in the kernel or here.
class KR_FileLockSet {
 public:
  // [start, end) locked or unlocked through this handle; locks of one open file merge and split as sets.
  void Add(int64_t start, int64_t end) noexcept;
  void Remove(int64_t start, int64_t end) noexcept;
  // Another handle shares the open file, and its locks: this set can never again prove "nothing held".
  void Share() noexcept { shared_ = true; }
  // The whole file was unlocked through this handle.
  void Clear() noexcept {
    n_ = 0;
    unsure_ = false;
  }
  bool NoneHeld() const noexcept { return n_ == 0 && !unsure_ && !shared_; }

 private:
  // The log holds one range (byte 0); a few more cover any caller that locks records.
  static constexpr int kMax = 4;
  struct Range {
    int64_t start, end;
  };
  Range r_[kMax] = {};
  int n_ = 0;
  bool unsure_ = false;
  bool shared_ = false;
};

// The handle record. The original kept a table of operations per handle (OS handle or C stream); only the
// OS-handle kind exists here, so the table shrinks to the one operation that varies: how the handle is
// given up. A cache handle sets `release`, which gives it back to the cache instead of closing it.
//
// One thread at a time uses a handle (its position and its lock set are plain fields).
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
  // The file's identity, taken by the fstat of the open: the file an open descriptor refers to never
  // changes, so asking the kernel again would only cost a system call.
  uint64_t dev = 0, ino = 0;
  // When the handle cache last found that the path still names this file (steady clock, nanoseconds; 0:
  // never). See KR_FileCacheCheckPath.
  int64_t path_checked_ns = 0;
  KR_FileLockSet locks;
  uint32_t forks = 0;  // KR_FileForks() when the descriptor was opened
};

// Forks of this process seen by the handle cache. A child shares every open file of its parent, locks
// included, and may lock through them where `locks` never hears of it: a handle older than the last fork
// can no longer prove that it holds nothing.
std::atomic<uint32_t>& KR_FileForks() noexcept;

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

// A new plain handle on a duplicate of f's descriptor (both handles' lock sets then stay unsure for good).
[[nodiscard]] int KR_FileDuplicateRaw(KR_FileRaw& out, KR_FILE* f);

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

// open() through the seam, repeated after EINTR; failures traced with the path. With `quiet_missing` a
// missing file or folder (ENOENT) is answered KR_ENOENT without a trace event: for callers to whom a
// missing file is an expected answer, as it is to a stat.
[[nodiscard]] int KR_FdOpen(KR_Fd& out, const char* path, int oflags, mode_t mode,
                            bool quiet_missing = false);

// pread/pwrite loops: short transfers and EINTR go on; *moved gets the bytes moved even on error. The read
// stops at end of file. A pwrite that moves nothing without an error counts as KR_EIO (never loops).
[[nodiscard]] int KR_FdReadAt(int fd, int64_t pos, void* buf, std::size_t len, std::size_t* moved,
                              const char* path);
[[nodiscard]] int KR_FdWriteAt(int fd, int64_t pos, const void* buf, std::size_t len, std::size_t* moved,
                               const char* path);

// The resolved form of a system path as a string (see KR_PathResolve); no length limit but KR_PATH_MAX.
[[nodiscard]] int KR_PathResolveString(const char* path, std::string* out);

// The same, handing back what the resolution learnt on the way: *found true says that the resolved path
// named an existing entry and *st is its stat, taken by the resolution itself, so that a caller who needs
// the entry's identity (the handle cache) needs no second stat. *found false says nothing either way.
[[nodiscard]] int KR_PathResolveStat(const char* path, std::string* out, struct stat* st, bool* found);

// Only the literal form of a name: the root mapped in, separators and "." components dropped, the spelling
// kept as given, nothing asked of the disk. It is the resolved form whenever the name exists as spelt (the
// handle cache looks its recent entries up by it).
[[nodiscard]] int KR_PathLiteral(const char* path, std::string* out);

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
