// The socket calls of the message queues, behind a table that tests can replace.
//
// The runtime's seam (kr_sys.h) has no socket calls, so the queues keep their own beside it, built the
// same way: production never changes the table; a test replaces one entry (a transport that refuses a
// datagram as too big, a short send) for the lifetime of a KR_MsgQueueSysOverride and sees the real error
// path run. Closing, unlinking, chmod and the eventfd's read and write still go through KR_Sys().
// Tests that override must not run other threads that use the entry at the same moment.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <type_traits>
#include <utility>

struct KR_MsgQueueSysCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr* addr, socklen_t len);
  int (*connect)(int fd, const struct sockaddr* addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*accept4)(int fd, struct sockaddr* addr, socklen_t* len, int flags);
  ssize_t (*sendmsg)(int fd, const struct msghdr* msg, int flags);
  ssize_t (*recvmsg)(int fd, struct msghdr* msg, int flags);
  int (*poll)(struct pollfd* fds, nfds_t nfds, int timeout_ms);
  int (*eventfd)(unsigned int initval, int flags);
  int (*shutdown)(int fd, int how);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
};

// The process-wide table.
KR_MsgQueueSysCalls& KR_MsgQueueSys() noexcept;

// Replaces one entry for the lifetime of the object:
//   KR_MsgQueueSysOverride<&KR_MsgQueueSysCalls::sendmsg> big(+[](int, const msghdr*, int) -> ssize_t {
//     errno = EMSGSIZE; return -1; });
template <auto Member>
class KR_MsgQueueSysOverride {
 public:
  using Fn = std::remove_reference_t<decltype(std::declval<KR_MsgQueueSysCalls&>().*Member)>;
  explicit KR_MsgQueueSysOverride(Fn fn) noexcept : saved_(KR_MsgQueueSys().*Member) {
    KR_MsgQueueSys().*Member = fn;
  }
  ~KR_MsgQueueSysOverride() { KR_MsgQueueSys().*Member = saved_; }
  KR_MsgQueueSysOverride(const KR_MsgQueueSysOverride&) = delete;
  KR_MsgQueueSysOverride& operator=(const KR_MsgQueueSysOverride&) = delete;
  Fn original() const noexcept { return saved_; }

 private:
  Fn saved_;
};
