/*
 * Builds the single process-wide table of system-call pointers that KR_Sys returns. Small wrappers
 * adapt the calls whose own signatures cannot be stored in a table entry.
 */
#include "kr_sys.h"

#include <unistd.h>

#include <cstdio>

namespace {

// open and fcntl are variadic, so their addresses do not fit the fixed-argument entries. These
// wrappers always pass the third argument.
int SysOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int SysLock(int fd, int cmd, struct flock* lock) {
  return ::fcntl(fd, cmd, lock);
}
int SysRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int SysDup(int fd, bool cloexec) {
  return ::fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
}

}  // namespace

KR_SysCalls& KR_Sys() noexcept {
  // The table is initialised once, on the first call. Designated initialisers must appear in the
  // same order as the struct's members.
  static KR_SysCalls table = {
      .open = SysOpen,
      .close = ::close,
      .pread = ::pread,
      .pwrite = ::pwrite,
      .read = ::read,
      .write = ::write,
      .lseek = ::lseek,
      .fsync = ::fsync,
      .ftruncate = ::ftruncate,
      .fcntl_lock = SysLock,
      .fstat = ::fstat,
      .stat = ::stat,
      .rename = ::rename,
      .link = ::link,
      .unlink = ::unlink,
      .mkdir = ::mkdir,
      .rmdir = ::rmdir,
      .chmod = ::chmod,
      .opendir = ::opendir,
      .rename_noreplace = SysRenameNoReplace,
      .dup = SysDup,
      .statx = ::statx,
  };

  return table;
}
