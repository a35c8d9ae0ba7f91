// Message queues over local sockets.
//
// Each handle owns a GWP context of mode 92 whose splitter and joiner are the transport: the splitter cuts
// the frame into pieces (mailslots) or writes it to the stream (pipes); the joiner reads datagrams and
// joins their pieces, or reads whatever the stream delivers. GWP's own parser finds the frame.
//
// Datagram transports keep one rule of their own: once the pieces of a message are joined, they must hold
// one whole frame. A unit that ends inside a frame is malformed and discarded, instead of waiting for the
// next message's bytes to complete it: that would glue two messages together and lose the good one too.
#include "msgqueue.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "gwp.h"
#include "kr_path.h"
#include "kr_sys.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "msgqueue_piece.h"
#include "msgqueue_sys.h"

namespace {

constexpr char kCtx[] = "biblzentu/msgqueue";

constexpr char kMailslotPrefix[] = "\\\\.\\mailslot\\";
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr char kPipeVendor[] = "velmoratechnics:";
constexpr char kForbidden[] = "<>\":|?*";
constexpr char kRunMailslot[] = "/zentu/run/mailslot/";
constexpr char kRunPipe[] = "/zentu/run/pipe/";

constexpr std::size_t kSunPathSize = sizeof(((struct sockaddr_un*)nullptr)->sun_path);
// Writers waiting for a pipe reader that is still busy with the previous writer.
constexpr int kPipeBacklog = 4;
constexpr mode_t kSocketMode = 0660;
// Units up to this size are copied into one buffer before they are sent.
constexpr std::size_t kJuntaAte = 1024;

// Owns a descriptor. Closing is never retried after EINTR: the descriptor is gone either way.
class Descritor {
 public:
  Descritor() = default;
  ~Descritor() { (void)Fecha(); }
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset(int fd) noexcept {
    (void)Fecha();
    fd_ = fd;
  }
  // 0, or the errno of a failed close.
  int Fecha() noexcept {
    if (fd_ < 0) return 0;
    const int fd = fd_;
    fd_ = -1;
    return KR_Sys().close(fd) == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace

struct KR_MSGQUEUE {
  int role = 0;
  int flags = 0;
  bool mailslot = false;
  KR_MsgQueueCut cut = KR_MsgQueueCut::kWhole;  // how frames travel on this transport
  bool control = false;                         // control mode: typed pieces and control messages
  bool legacy_split = false;                    // writer: a long frame goes as FF FF pieces
  char system_name[KR_MSGQUEUE_SYSNAME_SIZE] = {};
  char path[kSunPathSize] = {};
  char what[KR_MSGQUEUE_SYSNAME_SIZE + kSunPathSize + 8] = {};  // "name (path)" for trace messages

  Descritor sock;   // reader: bound datagram socket or listening stream socket; writer: connected socket
  Descritor conn;   // pipe reader: the writer connected now
  Descritor event;  // reader: the interrupt event (eventfd)
  std::atomic<bool> interrupted{false};
  dev_t dev = 0;  // the socket file this reader bound, removed at close only while it is still that file
  ino_t ino = 0;

  KR_GwpContext gwp;
  std::size_t split = KR_MSGQUEUE_SPLIT_SIZE;
  int pending_control = 0;  // the control code of the write under way (0: data)
  bool broken = false;      // stream writer: a frame was cut off mid-way; the connection is shut down

  // Datagram reader.
  std::unique_ptr<uint8_t[]> piece;  // one datagram, KR_MSGQUEUE_MAX_RECEIVE bytes
  KR_MsgQueuePieceJoiner joiner{KR_MsgQueueCut::kWhole, 0};
  bool unit_done = false;  // the pieces of the last unit are all in the receive buffer
  // The process whose pieces are being joined (0: unknown). Every datagram carries its sender's
  // credentials (SO_PASSCRED), so pieces left by a writer that died mid-message are told from the next
  // writer's message instead of being glued to it.
  pid_t remetente = 0;
  // Reader: the last receive found nothing, so the next one waits first (see JuntaDatagramas).
  bool vazio = false;

  int last_transport = KR_SUCCESS;
  int last_write = KR_SUCCESS;
};

namespace {

int Falha(KR_MSGQUEUE* q, const char* call, int err) {
  const int rc = KR_TRACE_LIBC(kCtx, call, err, q != nullptr ? q->what : "");
  if (q != nullptr) q->last_transport = rc;
  return rc;
}

// ---- Waiting --------------------------------------------------------------------------------------------

// Takes the interrupt: resets the event and tells whether one was pending.
bool TomaInterrupcao(KR_MSGQUEUE* q) {
  uint64_t count = 0;
  // The event only wakes poll(); the flag is what counts, so a failed drain (nothing there yet) is fine.
  while (KR_Sys().read(q->event.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  return q->interrupted.exchange(false);
}

// Waits until fd is readable (or in error) or the interrupt fires (KR_EINTR).
int EsperaLeitura(KR_MSGQUEUE* q, int fd) {
  for (;;) {
    if (q->interrupted.load(std::memory_order_acquire) && TomaInterrupcao(q)) return KR_EINTR;
    struct pollfd p[2] = {{fd, POLLIN, 0}, {q->event.get(), POLLIN, 0}};
    const int n = KR_MsgQueueSys().poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Falha(q, "poll", errno);
    }
    if (p[1].revents != 0 && TomaInterrupcao(q)) return KR_EINTR;
    if (p[0].revents != 0) return KR_SUCCESS;
  }
}

int SemEspaco(KR_MSGQUEUE* q) {
  KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s: no room for %ld ms", q->what, KR_MSGQUEUE_WRITE_WAIT_MS);
  q->last_transport = KR_EAGAIN;
  return KR_EAGAIN;
}

// Waits until fd takes more bytes, at most until `limite` (monotonic ms): KR_SUCCESS or KR_EAGAIN.
int EsperaEspaco(KR_MSGQUEUE* q, int fd, int64_t limite) {
  for (;;) {
    const int64_t resta = limite - KR_MonotonicMs();
    if (resta <= 0) return SemEspaco(q);
    struct pollfd p = {fd, POLLOUT, 0};
    const int n = KR_MsgQueueSys().poll(&p, 1, static_cast<int>(resta));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Falha(q, "poll", errno);
    }
    if (n > 0) return KR_SUCCESS;
  }
}

// One sendmsg that waits for room at most KR_MSGQUEUE_WRITE_WAIT_MS. The writer's socket blocks with
// that much SO_SNDTIMEO, so the usual case, room or a short wait, is a single system call (a reader that
// keeps up makes the writer wait often, and a poll per wait halves the rate). A signal ends the kernel's
// wait early; the rest of the time is then waited with poll().
int EnviaComEspera(KR_MSGQUEUE* q, const struct msghdr* m, std::size_t* sent) {
  *sent = 0;
  // The clock is read only when a signal cut the wait short: the plain path stays one system call. The
  // interrupted wait is counted from that moment, so a signal can stretch the whole wait to less than
  // twice the limit, never without end.
  int64_t limite = 0;
  bool bloqueante = true;
  for (;;) {
    const ssize_t n =
        KR_MsgQueueSys().sendmsg(q->sock.get(), m, MSG_NOSIGNAL | (bloqueante ? 0 : MSG_DONTWAIT));
    if (n >= 0) {
      *sent = static_cast<std::size_t>(n);
      return KR_SUCCESS;
    }
    const int err = errno;
    if (err == EINTR) {
      if (bloqueante) limite = KR_MonotonicMs() + KR_MSGQUEUE_WRITE_WAIT_MS;
      bloqueante = false;
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Blocking, EAGAIN is the socket's time-out: the 2 s are over.
      if (bloqueante) return SemEspaco(q);
      const int rc = EsperaEspaco(q, q->sock.get(), limite);
      if (rc != KR_SUCCESS) return rc;
      continue;
    }
    return Falha(q, "sendmsg", err);
  }
}

// ---- Writing --------------------------------------------------------------------------------------------

// One datagram, whole or not at all.
int EnviaDatagrama(KR_MSGQUEUE* q, struct iovec* iov, int iovcnt, std::size_t len) {
  struct msghdr m {};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<std::size_t>(iovcnt);
  std::size_t n = 0;
  const int rc = EnviaComEspera(q, &m, &n);
  if (rc != KR_SUCCESS) return rc;
  if (n == len) return KR_SUCCESS;
  KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s: short send, %zu of %zu bytes", q->what, n, len);
  q->last_transport = KR_ECONNRESET;
  return KR_ECONNRESET;
}

// A whole frame into the stream, going on after partial sends. A frame cut off half-way would leave the
// reader's stream in the middle of a frame; the connection is then shut down, so the reader drops the
// partial frame with the connection, and the handle refuses further writes.
int EnviaFluxo(KR_MSGQUEUE* q, struct iovec* iov, int iovcnt, std::size_t len) {
  std::size_t enviado = 0;
  int rc = KR_SUCCESS;
  while (enviado < len) {
    struct msghdr m {};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(iovcnt);
    std::size_t n = 0;
    rc = EnviaComEspera(q, &m, &n);
    if (rc != KR_SUCCESS) break;
    std::size_t k = n;
    enviado += k;
    while (iovcnt > 0 && k >= iov->iov_len) {
      k -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + k;
      iov->iov_len -= k;
    }
  }
  if (rc != KR_SUCCESS && enviado > 0) {
    KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s: frame cut after %zu of %zu bytes, connection shut down",
                 q->what, enviado, len);
    q->broken = true;
    (void)KR_MsgQueueSys().shutdown(q->sock.get(), SHUT_RDWR);
    rc = KR_ECONNRESET;
  }
  return rc;
}

// Splitter of the frame context: the frame's parts to the transport.
int Divide(KR_GwpContext* ctx, const KR_GwpPart* parts, std::size_t count) {
  KR_MSGQUEUE* q = static_cast<KR_MSGQUEUE*>(ctx->user);
  KR_MsgQueueCut cut = q->cut;
  if (q->mailslot && cut == KR_MsgQueueCut::kLegacy && !q->legacy_split) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
      total += parts[i].len;
    // The original platform's rule: without splitting, a frame must fit one mailslot message.
    if (total > q->split) return KR_GWP_ETOOBIG;
    cut = KR_MsgQueueCut::kWhole;
  }
  uint8_t last_type = KR_MSGQUEUE_PIECE_LAST;
  if (q->control) {
    const int rc = KR_MsgQueuePieceTypeOf(q->pending_control, &last_type);
    if (rc != KR_SUCCESS) return rc;
  }
  KR_MsgQueuePieceCutter cutter(cut, parts, count, q->split, last_type);
  struct iovec iov[KR_MsgQueuePieceCutter::kMaxIov];
  int iovcnt = 0;
  std::size_t len = 0;
  bool any = false;
  while (cutter.Next(iov, &iovcnt, &len)) {
    any = true;
    // A short unit goes from one contiguous copy: gathering five small slices costs the kernel more
    // than the copy costs here, and short messages are most of the traffic.
    uint8_t junto[kJuntaAte];
    if (len <= sizeof junto && iovcnt > 1) {
      std::size_t at = 0;
      for (int i = 0; i < iovcnt; ++i) {
        std::memcpy(junto + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
      }
      iov[0] = {junto, len};
      iovcnt = 1;
    }
    const int rc = q->mailslot ? EnviaDatagrama(q, iov, iovcnt, len) : EnviaFluxo(q, iov, iovcnt, len);
    if (rc != KR_SUCCESS) return rc;
  }
  return any ? KR_SUCCESS : KR_EINVAL;
}

// ---- Reading --------------------------------------------------------------------------------------------

// The sending process of a received datagram, from the credentials the kernel attached; 0 when none came.
pid_t Remetente(const struct msghdr& m) {
  if ((m.msg_flags & MSG_CTRUNC) != 0) return 0;
  for (const struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
       c = CMSG_NXTHDR(const_cast<struct msghdr*>(&m), const_cast<struct cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
        c->cmsg_len < CMSG_LEN(sizeof(struct ucred)))
      continue;
    struct ucred u;
    std::memcpy(&u, CMSG_DATA(c), sizeof u);
    return u.pid;
  }
  return 0;
}

// Joiner of a datagram reader: datagrams until the pieces of one message are all in `receive`.
int JuntaDatagramas(KR_GwpContext* ctx, KR_GwpBuffer* receive, int* control_type) {
  KR_MSGQUEUE* q = static_cast<KR_MSGQUEUE*>(ctx->user);
  *control_type = 0;
  if (q->unit_done) {
    // The parser wants more bytes, but the last unit is complete: its frame ends inside the unit.
    if (KR_GwpBufferLength(receive) > 0) return KR_EBADMSG;
    q->unit_done = false;
  }
  for (;;) {
    if (q->interrupted.load(std::memory_order_acquire) && TomaInterrupcao(q)) return KR_EINTR;
    // A reader that found the socket empty last time will most likely find it empty again: waiting first
    // saves the receive that would fail. One with a backlog receives at once.
    if (q->vazio) {
      const int rc = EsperaLeitura(q, q->sock.get());
      if (rc != KR_SUCCESS) return rc;
    }
    struct iovec iov = {q->piece.get(), KR_MSGQUEUE_MAX_RECEIVE};
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(struct cmsghdr) char credenciais[CMSG_SPACE(sizeof(struct ucred))];
    m.msg_control = credenciais;
    m.msg_controllen = sizeof credenciais;
    // MSG_TRUNC: the real length of a datagram that did not fit (and is gone).
    const ssize_t n = KR_MsgQueueSys().recvmsg(q->sock.get(), &m, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        q->vazio = true;
        continue;
      }
      return Falha(q, "recvmsg", err);
    }
    q->vazio = false;
    if (static_cast<std::size_t>(n) > KR_MSGQUEUE_MAX_RECEIVE || (m.msg_flags & MSG_TRUNC) != 0) {
      KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s: datagram of %zd bytes discarded (largest %zu)", q->what,
                   n, KR_MSGQUEUE_MAX_RECEIVE);
      return KR_EMSGSIZE;
    }
    const pid_t de = Remetente(m);
    if (q->joiner.joining() && de != 0 && q->remetente != 0 && de != q->remetente) {
      // Another process's message begins while one is unfinished: its writer is gone (or broke off), and
      // its pieces would only spoil the message that follows.
      KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_MODULE, "%s: process %d left a message unfinished, %zu bytes dropped",
                   q->what, static_cast<int>(q->remetente), KR_GwpBufferLength(receive));
      (void)KR_GwpBufferClear(receive);
      q->joiner.Reset();
    }
    if (!q->joiner.joining()) q->remetente = de;
    bool complete = false;
    int code = 0;
    const int rc = q->joiner.Add(q->piece.get(), static_cast<std::size_t>(n), receive, &complete, &code);
    if (rc != KR_SUCCESS) return rc;
    if (complete) {
      q->unit_done = true;
      *control_type = code;
      return KR_SUCCESS;
    }
  }
}

// The next writer of a pipe.
int AceitaEscritor(KR_MSGQUEUE* q) {
  for (;;) {
    if (q->interrupted.load(std::memory_order_acquire) && TomaInterrupcao(q)) return KR_EINTR;
    const int fd = KR_MsgQueueSys().accept4(q->sock.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      q->conn.reset(fd);
      return KR_SUCCESS;
    }
    const int err = errno;
    // ECONNABORTED: a writer that gave up before being taken; the next one may be waiting.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const int rc = EsperaLeitura(q, q->sock.get());
      if (rc != KR_SUCCESS) return rc;
      continue;
    }
    return Falha(q, "accept4", err);
  }
}

// The writer went away: whatever it left of a frame goes with it, and the reader waits for the next one
// (the core restarts without the module noticing).
void Desconecta(KR_MSGQUEUE* q, KR_GwpBuffer* receive) {
  const int err = q->conn.Fecha();
  if (err != 0) (void)Falha(q, "close", err);
  const std::size_t sobra = KR_GwpBufferLength(receive);
  if (sobra > 0) {
    KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_MODULE, "%s: writer left in mid-frame, %zu bytes dropped", q->what,
                 sobra);
    (void)KR_GwpBufferClear(receive);
  }
}

// Joiner of a pipe reader: the next bytes of the stream, whatever their number.
int JuntaFluxo(KR_GwpContext* ctx, KR_GwpBuffer* receive, int* control_type) {
  KR_MSGQUEUE* q = static_cast<KR_MSGQUEUE*>(ctx->user);
  *control_type = 0;
  for (;;) {
    if (q->interrupted.load(std::memory_order_acquire) && TomaInterrupcao(q)) return KR_EINTR;
    if (!q->conn.valid()) {
      const int rc = AceitaEscritor(q);
      if (rc != KR_SUCCESS) return rc;
      continue;
    }
    int rc;
    if (q->vazio) {
      rc = EsperaLeitura(q, q->conn.get());
      if (rc != KR_SUCCESS) return rc;
    }
    rc = KR_GwpBufferReserve(receive, KR_MSGQUEUE_MAX_RECEIVE);
    if (rc != KR_SUCCESS) return rc;
    KR_GWP_ASSERT(KR_GwpBufferTailRoom(receive) >= KR_MSGQUEUE_MAX_RECEIVE);
    struct iovec iov = {KR_GwpBufferTail(receive), KR_MSGQUEUE_MAX_RECEIVE};
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    const ssize_t n = KR_MsgQueueSys().recvmsg(q->conn.get(), &m, MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        q->vazio = true;
        continue;
      }
      if (err == ECONNRESET) {
        Desconecta(q, receive);
        continue;
      }
      return Falha(q, "recvmsg", err);
    }
    q->vazio = false;
    if (n == 0) {
      Desconecta(q, receive);
      continue;
    }
    rc = KR_GwpBufferCommit(receive, static_cast<std::size_t>(n));
    if (rc != KR_SUCCESS) return rc;
    return KR_SUCCESS;
  }
}

// ---- Set-up ---------------------------------------------------------------------------------------------

void DescartaEntrada(KR_MSGQUEUE* q) {
  if (q->mailslot) {
    (void)KR_GwpDiscardInput(&q->gwp, KR_GWP_DISCARD_ALL, nullptr);
    q->joiner.Reset();
    q->unit_done = false;
  } else {
    (void)KR_GwpDiscardInput(&q->gwp, KR_GWP_DISCARD_TO_PREFIX, nullptr);
  }
}

int SockAddr(const KR_MSGQUEUE* q, struct sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::size_t n = std::strlen(q->path);
  if (n >= sizeof addr->sun_path) return KR_ENAMETOOLONG;
  std::memcpy(addr->sun_path, q->path, n + 1);
  *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + 1);
  return KR_SUCCESS;
}

// A handle with its names and frame context, no system objects yet.
int NovaFila(std::unique_ptr<KR_MSGQUEUE>* out, const char* name, int flags, int role) {
  std::unique_ptr<KR_MSGQUEUE> q;
  try {
    q = std::make_unique<KR_MSGQUEUE>();
    if (role == KR_MSGQUEUE_ROLE_READER && (flags & KR_MSGQUEUE_FLAG_MAILSLOT) != 0)
      q->piece = std::make_unique<uint8_t[]>(KR_MSGQUEUE_MAX_RECEIVE);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  q->role = role;
  q->flags = flags;
  q->mailslot = (flags & KR_MSGQUEUE_FLAG_MAILSLOT) != 0;
  q->control = q->mailslot && (flags & KR_MSGQUEUE_FLAGS_MODULE) == KR_MSGQUEUE_FLAGS_MODULE;
  if (q->control) {
    q->cut = KR_MsgQueueCut::kControl;
  } else if (q->mailslot) {
    const int split_flags = KR_MSGQUEUE_FLAG_MAILSLOT | KR_MSGQUEUE_FLAG_SPLIT;
    const int join_flags = KR_MSGQUEUE_FLAG_MAILSLOT | KR_MSGQUEUE_FLAG_JOIN;
    q->legacy_split = (flags & split_flags) == split_flags;
    const bool join = (flags & join_flags) == join_flags;
    q->cut = role == KR_MSGQUEUE_ROLE_WRITER || join ? KR_MsgQueueCut::kLegacy : KR_MsgQueueCut::kWhole;
  }
  // The largest joined unit: a frame of the largest message.
  q->joiner = KR_MsgQueuePieceJoiner(q->cut, KR_GwpFrameSize92(KR_MSGQUEUE_MAX_MESSAGE));

  int rc = KR_MsgQueueSystemName(name, flags, q->system_name, sizeof q->system_name);
  if (rc != KR_SUCCESS) return rc;
  rc = KR_MsgQueueSocketPath(q->system_name, q->path, sizeof q->path);
  if (rc != KR_SUCCESS) {
    KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s: no socket path (%s)", q->system_name, KR_StatusName(rc));
    return rc;
  }
  std::snprintf(q->what, sizeof q->what, "%s (%s)", q->system_name, q->path);

  KR_GwpContext* g = &q->gwp;
  if ((rc = KR_GwpSetup(g, KR_GWP_MODE_FRAMED, 0)) != KR_SUCCESS ||
      (rc = KR_GwpSetLimits(g, KR_MSGQUEUE_MAX_MESSAGE, KR_MSGQUEUE_MAX_RECEIVE, 0)) != KR_SUCCESS ||
      (rc = KR_GwpSetUser(g, q.get())) != KR_SUCCESS || (rc = KR_GwpSetSplitter(g, Divide)) != KR_SUCCESS ||
      (rc = KR_GwpSetJoiner(g, q->mailslot ? JuntaDatagramas : JuntaFluxo)) != KR_SUCCESS ||
      (rc = KR_GwpReady(g)) != KR_SUCCESS) {
    KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s: frame context set-up failed (%d)", q->what, rc);
    return rc;
  }
  *out = std::move(q);
  return KR_SUCCESS;
}

// Is a live reader bound at the socket file? Only a socket that refuses the connection is stale.
int LeitorVivo(KR_MSGQUEUE* q, int type, bool* vivo) {
  *vivo = true;
  struct stat st;
  if (KR_Sys().stat(q->path, &st) != 0) {
    // Gone since bind failed: let the next bind find out.
    if (errno == ENOENT) {
      *vivo = false;
      return KR_SUCCESS;
    }
    return Falha(q, "stat", errno);
  }
  // Not a socket: someone else's file, never removed here.
  if (!S_ISSOCK(st.st_mode)) return KR_SUCCESS;

  Descritor probe;
  probe.reset(KR_MsgQueueSys().socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return Falha(q, "socket", errno);
  struct sockaddr_un addr;
  socklen_t len = 0;
  const int rc = SockAddr(q, &addr, &len);
  if (rc != KR_SUCCESS) return rc;
  int r;
  do {
    r = KR_MsgQueueSys().connect(probe.get(), reinterpret_cast<const struct sockaddr*>(&addr), len);
  } while (r != 0 && errno == EINTR);
  // Connected, a full backlog (EAGAIN) or a socket of the other kind (EPROTOTYPE): someone answers.
  *vivo = !(r != 0 && errno == ECONNREFUSED);
  return KR_SUCCESS;
}

int Liga(KR_MSGQUEUE* q, int type) {
  struct sockaddr_un addr;
  socklen_t len = 0;
  int rc = SockAddr(q, &addr, &len);
  if (rc != KR_SUCCESS) return rc;

  // Missing folders of the socket file: 0770 as every folder of the runtime.
  std::string pasta(q->path);
  const std::size_t barra = pasta.rfind('/');
  if (barra != std::string::npos && barra > 0) {
    pasta.resize(barra);
    rc = KR_PathCreateDirectory(pasta.c_str());
    if (rc != KR_SUCCESS) {
      KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s: cannot create the folder (%s)", q->what,
                   KR_StatusName(rc));
      return rc;
    }
  }

  q->sock.reset(KR_MsgQueueSys().socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!q->sock.valid()) return Falha(q, "socket", errno);

  for (int tentativa = 0;; ++tentativa) {
    if (KR_MsgQueueSys().bind(q->sock.get(), reinterpret_cast<const struct sockaddr*>(&addr), len) == 0)
      break;
    const int err = errno;
    if (err != EADDRINUSE || tentativa > 0) {
      if (err == EADDRINUSE) return KR_EEXIST;
      return Falha(q, "bind", err);
    }
    bool vivo = true;
    rc = LeitorVivo(q, type, &vivo);
    if (rc != KR_SUCCESS) return rc;
    if (vivo) return KR_EEXIST;
    // Left behind by a reader that died: nobody can be listening on it. Two creators racing for the
    // same stale name could both get here; the module creates each queue once, from one process.
    if (KR_Sys().unlink(q->path) != 0 && errno != ENOENT) return Falha(q, "unlink", errno);
  }

  struct stat st;
  if (KR_Sys().stat(q->path, &st) != 0) return Falha(q, "stat", errno);
  q->dev = st.st_dev;
  q->ino = st.st_ino;
  if (KR_Sys().chmod(q->path, kSocketMode) != 0) {
    rc = Falha(q, "chmod", errno);
    (void)KR_Sys().unlink(q->path);
    return rc;
  }
  if (type == SOCK_DGRAM) {
    // Without the senders' credentials the reader still works; it just cannot tell whose pieces it joins.
    const int sim = 1;
    if (KR_MsgQueueSys().setsockopt(q->sock.get(), SOL_SOCKET, SO_PASSCRED, &sim, sizeof sim) != 0)
      (void)Falha(q, "setsockopt", errno);
  }
  if (type == SOCK_STREAM && KR_MsgQueueSys().listen(q->sock.get(), kPipeBacklog) != 0) {
    rc = Falha(q, "listen", errno);
    (void)KR_Sys().unlink(q->path);
    return rc;
  }
  return KR_SUCCESS;
}

// Removes the reader's socket file, unless another reader has replaced it since.
int RemoveArquivo(KR_MSGQUEUE* q) {
  if (q->role != KR_MSGQUEUE_ROLE_READER || q->ino == 0) return KR_SUCCESS;
  struct stat st;
  if (KR_Sys().stat(q->path, &st) != 0) return errno == ENOENT ? KR_SUCCESS : Falha(q, "stat", errno);
  if (st.st_dev != q->dev || st.st_ino != q->ino) return KR_SUCCESS;
  if (KR_Sys().unlink(q->path) != 0 && errno != ENOENT) return Falha(q, "unlink", errno);
  q->ino = 0;
  return KR_SUCCESS;
}

int Fecha(KR_MSGQUEUE* q) {
  int rc = RemoveArquivo(q);
  int err = q->conn.Fecha();
  if (err != 0 && rc == KR_SUCCESS) rc = Falha(q, "close", err);
  err = q->sock.Fecha();
  if (err != 0 && rc == KR_SUCCESS) rc = Falha(q, "close", err);
  err = q->event.Fecha();
  if (err != 0 && rc == KR_SUCCESS) rc = Falha(q, "close", err);
  (void)KR_GwpFree(&q->gwp);
  return rc;
}

bool EhSeparador(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

// ---- Naming ---------------------------------------------------------------------------------------------

int KR_MsgQueueSystemName(const char* name, int flags, char* out, std::size_t size) {
  if (out == nullptr || size < KR_MSGQUEUE_SYSNAME_SIZE) return KR_EINVAL;
  out[0] = '\0';
  if (name == nullptr || name[0] == '\0') return KR_EINVAL;
  if (std::strpbrk(name, kForbidden) != nullptr) return KR_EINVAL;
  const bool mailslot = (flags & KR_MSGQUEUE_FLAG_MAILSLOT) != 0;
  const int n = std::snprintf(out, size, "%s%s%s", mailslot ? kMailslotPrefix : kPipePrefix,
                              mailslot ? "" : kPipeVendor, name);
  if (n < 0 || static_cast<std::size_t>(n) > KR_MSGQUEUE_SYSNAME_MAX) {
    out[0] = '\0';
    return KR_EINVAL;
  }
  // The mailslot rule covers the whole name, the prefix included (already backslashes); the pipe rule
  // only the logical name after the vendor part.
  char* from = mailslot ? out : out + std::strlen(kPipePrefix) + std::strlen(kPipeVendor);
  for (char* p = from; *p != '\0'; ++p)
    if (EhSeparador(*p)) *p = mailslot ? '\\' : ':';
  return KR_SUCCESS;
}

int KR_MsgQueueSocketPath(const char* system_name, char* out, std::size_t size) {
  KR_TRACE_ROUTINE(kCtx);
  if (out == nullptr || size == 0) return KR_EINVAL;
  out[0] = '\0';
  if (system_name == nullptr) return KR_EINVAL;
  const std::size_t ms = std::strlen(kMailslotPrefix);
  const std::size_t ps = std::strlen(kPipePrefix);
  const char* rest = nullptr;
  const char* base = nullptr;
  if (strncasecmp(system_name, kMailslotPrefix, ms) == 0) {
    rest = system_name + ms;
    base = kRunMailslot;
  } else if (strncasecmp(system_name, kPipePrefix, ps) == 0) {
    rest = system_name + ps;
    base = kRunPipe;
  } else {
    return KR_EINVAL;
  }

  // Every component must name something below run/: no empty, "." or ".." ones that would climb out.
  std::string sistema(base);
  const char* p = rest;
  do {
    const char* fim = p;
    while (*fim != '\0' && !EhSeparador(*fim))
      ++fim;
    const std::size_t n = static_cast<std::size_t>(fim - p);
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return KR_EINVAL;
    sistema.append(p, n);
    if (*fim != '\0') sistema.push_back('/');
    p = *fim != '\0' ? fim + 1 : fim;
  } while (*p != '\0');

  char resolvido[KR_PATH_MAX];
  const int rc = KR_PathResolve(sistema.c_str(), resolvido, sizeof resolvido);
  if (rc != KR_SUCCESS) return rc;
  const std::size_t n = std::strlen(resolvido);
  if (n >= kSunPathSize || n >= size) return KR_ENAMETOOLONG;
  std::memcpy(out, resolvido, n + 1);
  return KR_SUCCESS;
}

// ---- Queues ---------------------------------------------------------------------------------------------

void KR_MsgQueueCloser::operator()(KR_MSGQUEUE* q) const noexcept {
  if (q == nullptr) return;
  std::unique_ptr<KR_MSGQUEUE> dono(q);
  (void)Fecha(q);
}

int KR_MsgQueueCreate(KR_MsgQueuePtr& out, const char* name, int flags) {
  KR_TRACE_ROUTINE(kCtx);
  out.reset();
  std::unique_ptr<KR_MSGQUEUE> q;
  int rc = NovaFila(&q, name, flags, KR_MSGQUEUE_ROLE_READER);
  if (rc != KR_SUCCESS) return rc;
  rc = Liga(q.get(), q->mailslot ? SOCK_DGRAM : SOCK_STREAM);
  if (rc == KR_SUCCESS) {
    q->event.reset(KR_MsgQueueSys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!q->event.valid()) rc = Falha(q.get(), "eventfd", errno);
  }
  if (rc != KR_SUCCESS) {
    (void)Fecha(q.get());
    return rc;
  }
  out.reset(q.release());
  return KR_SUCCESS;
}

int KR_MsgQueueOpen(KR_MsgQueuePtr& out, const char* name, int flags) {
  KR_TRACE_ROUTINE(kCtx);
  out.reset();
  std::unique_ptr<KR_MSGQUEUE> q;
  int rc = NovaFila(&q, name, flags, KR_MSGQUEUE_ROLE_WRITER);
  if (rc != KR_SUCCESS) return rc;
  struct sockaddr_un addr;
  socklen_t len = 0;
  if ((rc = SockAddr(q.get(), &addr, &len)) != KR_SUCCESS) return rc;

  const int type = q->mailslot ? SOCK_DGRAM : SOCK_STREAM;
  q->sock.reset(KR_MsgQueueSys().socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!q->sock.valid()) return Falha(q.get(), "socket", errno);
  // The socket blocks, bounded by this time-out: a send waits at most this long for room, and a connect
  // to a pipe reader whose backlog is full (still busy with other writers) as long.
  struct timeval espera = {KR_MSGQUEUE_WRITE_WAIT_MS / 1000, (KR_MSGQUEUE_WRITE_WAIT_MS % 1000) * 1000};
  if (KR_MsgQueueSys().setsockopt(q->sock.get(), SOL_SOCKET, SO_SNDTIMEO, &espera, sizeof espera) != 0)
    return Falha(q.get(), "setsockopt", errno);
  int r;
  // A local connect interrupted by a signal has not connected; trying again is safe.
  do {
    r = KR_MsgQueueSys().connect(q->sock.get(), reinterpret_cast<const struct sockaddr*>(&addr), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    // No reader: the answer the links wait on (they try again every 200 ms), not a fault to report.
    if (err == ENOENT || err == ECONNREFUSED) return KR_ENOENT;
    if (err == EAGAIN || err == EINPROGRESS) {
      KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s: the reader took no writer for %ld ms", q->what,
                   KR_MSGQUEUE_WRITE_WAIT_MS);
      return KR_EAGAIN;
    }
    return Falha(q.get(), "connect", err);
  }
  out.reset(q.release());
  return KR_SUCCESS;
}

int KR_MsgQueueClose(KR_MsgQueuePtr& q) {
  KR_TRACE_ROUTINE(kCtx);
  if (!q) return KR_SUCCESS;
  std::unique_ptr<KR_MSGQUEUE> dono(q.release());
  return Fecha(dono.get());
}

namespace {

int Escreve(KR_MSGQUEUE* q, const void* data, std::size_t len, int control) {
  if (q->broken) {
    q->last_write = KR_ECONNRESET;
    return KR_ECONNRESET;
  }
  q->pending_control = control;
  int rc;
  for (;;) {
    rc = KR_GwpWriteMessage(&q->gwp, data, len, nullptr);
    // The transport took no unit this large: try again with pieces half the size, as far as 128 bytes.
    if (rc == KR_EMSGSIZE && q->mailslot && q->split >= KR_MSGQUEUE_MIN_SPLIT) {
      q->split /= 2;
      KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s: split size halved to %zu", q->what, q->split);
      continue;
    }
    break;
  }
  q->pending_control = 0;
  q->last_write = rc;
  return rc;
}

}  // namespace

int KR_MsgQueueWrite(KR_MSGQUEUE* q, const void* data, std::size_t len) {
  KR_TRACE_ROUTINE(kCtx);
  if (q == nullptr || (data == nullptr && len > 0)) return KR_EINVAL;
  if (q->role != KR_MSGQUEUE_ROLE_WRITER) return KR_EOPNOTSUPP;
  return Escreve(q, data, len, 0);
}

int KR_MsgQueueControl(KR_MSGQUEUE* q, int code, const void* data, std::size_t len) {
  KR_TRACE_ROUTINE(kCtx);
  if (q == nullptr || (data == nullptr && len > 0)) return KR_EINVAL;
  if (q->role != KR_MSGQUEUE_ROLE_WRITER) return KR_EOPNOTSUPP;
  if (code != KR_MSGQUEUE_CONTROL_ANNOUNCE && code != KR_MSGQUEUE_CONTROL_ACK) return KR_EINVAL;
  if (!q->control) return KR_ENOSYS;
  return Escreve(q, data, len, code);
}

int KR_MsgQueueRead(KR_MSGQUEUE* q, void* buf, std::size_t size, std::size_t* len) {
  KR_TRACE_ROUTINE(kCtx);
  if (len != nullptr) *len = 0;
  if (q == nullptr || len == nullptr || (buf == nullptr && size > 0)) return KR_EINVAL;
  if (q->role != KR_MSGQUEUE_ROLE_READER) return KR_EOPNOTSUPP;
  for (;;) {
    if (q->interrupted.load(std::memory_order_acquire) && TomaInterrupcao(q)) return KR_EINTR;
    std::size_t got = 0;
    int control = 0;
    const int rc = KR_GwpReadMessage(&q->gwp, buf, size, &got, &control);
    if (rc == KR_SUCCESS || rc == KR_GWP_ETRUNC) {
      if (control == KR_MSGQUEUE_CONTROL_ACK) continue;
      if (control == KR_MSGQUEUE_CONTROL_ANNOUNCE) {
        *len = got;
        return KR_NEGREQUEST;
      }
      if (rc == KR_GWP_ETRUNC) return KR_EMSGSIZE;
      *len = got;
      return KR_SUCCESS;
    }
    // A wrong prefix is as malformed as any other bad frame: the links read on after KR_EBADMSG.
    if (rc == KR_GWP_EPREFIX || rc == KR_EBADMSG || rc == KR_EMSGSIZE) {
      DescartaEntrada(q);
      return rc == KR_EMSGSIZE ? KR_EMSGSIZE : KR_EBADMSG;
    }
    return rc;
  }
}

int KR_MsgQueueInterrupt(KR_MSGQUEUE* q) {
  KR_TRACE_ROUTINE(kCtx);
  if (q == nullptr) return KR_EINVAL;
  if (q->role != KR_MSGQUEUE_ROLE_READER) return KR_EOPNOTSUPP;
  q->interrupted.store(true, std::memory_order_release);
  const uint64_t one = 1;
  for (;;) {
    if (KR_Sys().write(q->event.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) break;
    const int err = errno;
    if (err == EINTR) continue;
    // EAGAIN: the counter is full, so the event is set already.
    if (err == EAGAIN) break;
    return KR_TRACE_LIBC(kCtx, "write", err, q->what);
  }
  return KR_SUCCESS;
}

int KR_MsgQueueRole(const KR_MSGQUEUE* q) noexcept {
  return q != nullptr ? q->role : 0;
}
const char* KR_MsgQueueName(const KR_MSGQUEUE* q) noexcept {
  return q != nullptr ? q->system_name : "";
}
std::size_t KR_MsgQueueSplitSize(const KR_MSGQUEUE* q) noexcept {
  return q != nullptr ? q->split : 0;
}
int KR_MsgQueueLastTransportStatus(const KR_MSGQUEUE* q) noexcept {
  return q != nullptr ? q->last_transport : KR_EINVAL;
}
int KR_MsgQueueLastWriteStatus(const KR_MSGQUEUE* q) noexcept {
  return q != nullptr ? q->last_write : KR_EINVAL;
}
