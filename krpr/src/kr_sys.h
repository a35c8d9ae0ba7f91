// The system calls of the runtime that tests need to fail.
//
// Every open, read, write, sync, lock, rename, unlink, mkdir and stat of the runtime goes through this
// table, so a test can replace one entry (disk full, short write, lock conflict) and see the real error
// path run. Production code never changes the table. Replace entries with KR_SysOverride, which puts the
// original back when it goes out of scope; tests that override must not run other threads that use the
// entry at the same moment.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <type_traits>
#include <utility>

struct KR_SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fcntl_lock)(int fd, int cmd, struct flock* lock);  // F_OFD_SETLK / F_OFD_SETLKW / F_OFD_GETLK
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*chmod)(const char* path, mode_t mode);
  // Added for the path and file layers: directory listings (case-blind lookup, pattern search), renames
  // that must never replace (renameat2 RENAME_NOREPLACE), and handle duplication (fcntl F_DUPFD[_CLOEXEC]).
  DIR* (*opendir)(const char* path);
  int (*rename_noreplace)(const char* from, const char* to);
  int (*dup)(int fd, bool cloexec);
  // The few attributes in `mask` only (statx): asking for no timestamps leaves the file system free to keep
  // its cheap coarse ones on the next write.
  int (*statx)(int dirfd, const char* path, int flags, unsigned mask, struct statx* st);
};

// The process-wide table.
KR_SysCalls& KR_Sys() noexcept;

// Replaces one entry for the lifetime of the object:
//   KR_SysOverride<&KR_SysCalls::pwrite> full(+[](int, const void*, size_t, off_t) -> ssize_t {
//     errno = ENOSPC; return -1; });
template <auto Member>
class KR_SysOverride {
 public:
  // The entry's own type: `KR_SysCalls{}.*Member` would name an rvalue reference to it.
  using Fn = std::remove_reference_t<decltype(std::declval<KR_SysCalls&>().*Member)>;
  explicit KR_SysOverride(Fn fn) noexcept : saved_(KR_Sys().*Member) { KR_Sys().*Member = fn; }
  ~KR_SysOverride() { KR_Sys().*Member = saved_; }
  KR_SysOverride(const KR_SysOverride&) = delete;
  KR_SysOverride& operator=(const KR_SysOverride&) = delete;
  Fn original() const noexcept { return saved_; }

 private:
  Fn saved_;
};
