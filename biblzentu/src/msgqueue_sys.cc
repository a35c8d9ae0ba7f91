/*
 * Holds the process-wide socket-call table, built once on first use from the libc functions and
 * returned by reference so entries can be replaced.
 */
#include "msgqueue_sys.h"

#include <sys/eventfd.h>

KR_MsgQueueSysCalls& KR_MsgQueueSys() noexcept {
  static KR_MsgQueueSysCalls table = {
      .socket = ::socket,
      .bind = ::bind,
      .connect = ::connect,
      .listen = ::listen,
      .accept4 = ::accept4,
      .sendmsg = ::sendmsg,
      .recvmsg = ::recvmsg,
      .poll = ::poll,
      .eventfd = ::eventfd,
      .shutdown = ::shutdown,
      .setsockopt = ::setsockopt,
  };
  return table;
}
