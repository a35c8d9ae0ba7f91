#include "kr_sys.h"

#include <unistd.h>

#include <cstdio>

namespace {

int SysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int SysLock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }

}  // namespace

KR_SysCalls& KR_Sys() noexcept {
  static KR_SysCalls table = {
      SysOpen,    ::close, ::pread,  ::pwrite, ::read,   ::write, ::lseek, ::fsync, ::ftruncate,
      SysLock,    ::fstat, ::stat,   ::rename, ::link,   ::unlink, ::mkdir, ::rmdir, ::chmod,
  };
  return table;
}
