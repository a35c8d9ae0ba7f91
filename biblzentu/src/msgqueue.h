// Message queues: the one local message channel between two processes of the product.
//
// A queue has a logical name shared by two processes. One of them creates it and reads from it (role 2,
// "DosCreateQueue" in the links' messages); the other opens it and writes to it (role 1, "DosOpenQueue").
// Every message written is delivered whole and in order. Each message travels as one GWP frame of mode 92
// (see gwp.h). Besides data, a writer can send two control messages: 4096 announces a process, 8192
// acknowledges an announcement.
//
// Transports. The system names stay those of the original platform (mailslots and named pipes) and are
// mapped to local sockets below <root>/run/:
//   mailslot  "\\.\mailslot\Zentu\queues\pdvwr.1x"       -> <root>/run/mailslot/Zentu/queues/pdvwr.1x
//             AF_UNIX datagrams, one mailslot message (at most 16384 bytes) per datagram;
//   pipe      "\\.\pipe\velmoratechnics:Zentu:queues:pdvwr.1x"
//                                                         ->
//                                                         <root>/run/pipe/velmoratechnics:Zentu:queues:pdvwr.1x
//             an AF_UNIX stream carrying the frames back to back, one writer connected at a time.
//
// The reader creates missing folders (0770), replaces a stale socket file that no live reader answers
// on, and leaves its socket file at mode 0660; a live reader already there gives KR_EEXIST. A writer's
// open with no reader there is KR_ENOENT. A write never waits more than 2 s for room (KR_EAGAIN).
//
// Concurrency: a handle is used by one thread at a time, except KR_MsgQueueInterrupt, which any thread
// may call while the reader's thread is blocked in KR_MsgQueueRead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kr_status.h"

// ---- Flags ----------------------------------------------------------------------------------------------

// Open flags given at create and open. The module uses 65 (mailslot, control mode) for every queue; a
// "legado" build uses 3 (reader) and 5 (writer) on the PDV link.
inline constexpr int KR_MSGQUEUE_FLAG_MAILSLOT = 0x01;   // mailslot transport, otherwise named pipe
inline constexpr int KR_MSGQUEUE_FLAG_JOIN = 0x02;       // legacy mailslot reader: joins FF FF pieces
inline constexpr int KR_MSGQUEUE_FLAG_SPLIT = 0x04;      // legacy mailslot writer: may split a frame
inline constexpr int KR_MSGQUEUE_FLAG_PIPE_OPT1 = 0x10;  // named-pipe options of the original platform,
inline constexpr int KR_MSGQUEUE_FLAG_PIPE_OPT2 = 0x20;  // accepted and without effect here
inline constexpr int KR_MSGQUEUE_FLAG_CONTROL = 0x40;    // with 0x01: typed pieces and control messages
inline constexpr int KR_MSGQUEUE_FLAGS_MODULE = 0x41;

// Largest transport unit: one mailslot message (datagram), one read of a pipe.
inline constexpr std::size_t KR_MSGQUEUE_MAX_RECEIVE = 16384;
// Split size at start. When the transport refuses a unit as too big and the split size is at least
// KR_MSGQUEUE_MIN_SPLIT, it is halved and the whole message written again (so it ends at 128 at most).
inline constexpr std::size_t KR_MSGQUEUE_SPLIT_SIZE = 16384;
inline constexpr std::size_t KR_MSGQUEUE_MIN_SPLIT = 256;
// Largest message (frame payload) a queue carries. A message travels as several pieces, so it may be
// larger than one transport unit (the host link reads with a 60000-byte buffer); the bound keeps a
// damaged or hostile length from making a reader buffer without end.
inline constexpr std::size_t KR_MSGQUEUE_MAX_MESSAGE = 1u << 20;

// Control messages (KR_MsgQueueControl).
inline constexpr int KR_MSGQUEUE_CONTROL_ANNOUNCE = 4096;  // read returns KR_NEGREQUEST
inline constexpr int KR_MSGQUEUE_CONTROL_ACK = 8192;       // consumed silently by the reader

// Roles of a handle.
inline constexpr int KR_MSGQUEUE_ROLE_WRITER = 1;
inline constexpr int KR_MSGQUEUE_ROLE_READER = 2;

// How long a write (and a writer's connect to a busy pipe) waits for room before KR_EAGAIN.
inline constexpr long KR_MSGQUEUE_WRITE_WAIT_MS = 2000;

// ---- Naming ---------------------------------------------------------------------------------------------

// Longest system name, in characters (the terminating NUL not counted).
inline constexpr std::size_t KR_MSGQUEUE_SYSNAME_MAX = 64;
inline constexpr std::size_t KR_MSGQUEUE_SYSNAME_SIZE = KR_MSGQUEUE_SYSNAME_MAX + 1;

// The system name of a logical name:
//   mailslot (flags & 0x01): "\\.\mailslot\" + name, then every '/' and '\' becomes '\';
//   pipe:                    "\\.\pipe\velmoratechnics:" + name with every '/' and '\' made ':'.
// KR_EINVAL for a null or empty name, a name holding any of < > " : | ? *, a system name longer than
// KR_MSGQUEUE_SYSNAME_MAX characters, or an `out` of fewer than KR_MSGQUEUE_SYSNAME_SIZE bytes.
[[nodiscard]] int KR_MsgQueueSystemName(const char* name, int flags, char* out, std::size_t size);

// The socket file of a system name (either form above), below the product root:
//   "\\.\mailslot\A\B\c" -> <root>/run/mailslot/A/B/c, "\\.\pipe\p" -> <root>/run/pipe/p.
// Existing folders are found whatever their letter case, as the original platform's names were.
// KR_EINVAL for a name of neither form or one holding an empty, "." or ".." component;
// KR_ENAMETOOLONG when the path does not fit `size` or a socket address (sockaddr_un).
[[nodiscard]] int KR_MsgQueueSocketPath(const char* system_name, char* out, std::size_t size);

// ---- Queues ---------------------------------------------------------------------------------------------

struct KR_MSGQUEUE;

struct KR_MsgQueueCloser {
  void operator()(KR_MSGQUEUE* q) const noexcept;
};
// Letting the pointer go closes the queue silently; KR_MsgQueueClose does the same and reports.
using KR_MsgQueuePtr = std::unique_ptr<KR_MSGQUEUE, KR_MsgQueueCloser>;

// Creates the queue as its reader (role 2). KR_EEXIST when a live reader holds it; KR_ENOMEM when the
// handle cannot be allocated; naming statuses as above; a converted system error otherwise. `out` is left
// empty on failure.
[[nodiscard]] int KR_MsgQueueCreate(KR_MsgQueuePtr& out, const char* name, int flags);

// Opens the queue as its writer (role 1). KR_ENOENT while no reader has created it.
[[nodiscard]] int KR_MsgQueueOpen(KR_MsgQueuePtr& out, const char* name, int flags);

// Closes the system objects and frees the handle; a reader's socket file is removed. An empty pointer is
// KR_SUCCESS. The pointer is empty afterwards whatever the status.
[[nodiscard]] int KR_MsgQueueClose(KR_MsgQueuePtr& q);

// Writes one message of `len` bytes (0 allowed). Writer only, else KR_EOPNOTSUPP. KR_EMSGSIZE when the
// transport refuses a unit even at the smallest split size; KR_EAGAIN when the reader left no room for
// 2 s; KR_ECONNRESET for a short write (and for every write on a pipe whose stream was cut mid-frame);
// the GWP status 1403 (KR_GWP_ETOOBIG) for a message longer than KR_MSGQUEUE_MAX_MESSAGE or a frame
// longer than the split size on a legacy writer without splitting; a converted system error otherwise
// (the reader is gone: KR_ECONNREFUSED, KR_EPIPE, ...). After a failure the owner closes and re-opens
// the queue.
[[nodiscard]] int KR_MsgQueueWrite(KR_MSGQUEUE* q, const void* data, std::size_t len);

// Sends control message `code` (KR_MSGQUEUE_CONTROL_ANNOUNCE or _ACK) with optional data (may be null
// with len 0). Writer only (KR_EOPNOTSUPP); another code is KR_EINVAL; a queue without control mode
// (mailslot flags 0x41) is KR_ENOSYS.
[[nodiscard]] int KR_MsgQueueControl(KR_MSGQUEUE* q, int code, const void* data, std::size_t len);

// Blocks until a message arrives; reader only (KR_EOPNOTSUPP). Results:
//   KR_SUCCESS     the message is in buf, its length in *len;
//   KR_NEGREQUEST  the writer sent control message 4096 (its data, usually none, in buf and *len);
//   KR_EMSGSIZE    the message was longer than `size` (or the datagram longer than a mailslot message);
//                  it is discarded;
//   KR_EBADMSG     a malformed piece sequence or frame (and the GWP prefix status 1401): the bad unit is
//                  discarded, or a pipe's stream is resynchronised at the next possible frame start, so
//                  the next good message is still delivered;
//   KR_EINTR       KR_MsgQueueInterrupt was called (during this read or since the previous one);
//   a converted system error otherwise.
// Control message 8192 is consumed silently and the read goes on. A named-pipe reader whose writer
// disconnects waits for the next writer. *len is 0 on every status but KR_SUCCESS and KR_NEGREQUEST.
[[nodiscard]] int KR_MsgQueueRead(KR_MSGQUEUE* q, void* buf, std::size_t size, std::size_t* len);

// Makes the read that is blocked now, or else the next read, return KR_EINTR. Reader only
// (KR_EOPNOTSUPP). Safe to call from another thread while the reader's thread is in KR_MsgQueueRead, but
// not concurrently with KR_MsgQueueClose.
[[nodiscard]] int KR_MsgQueueInterrupt(KR_MSGQUEUE* q);

// What the handle is, for messages and tests.
[[nodiscard]] int KR_MsgQueueRole(const KR_MSGQUEUE* q) noexcept;
[[nodiscard]] const char* KR_MsgQueueName(const KR_MSGQUEUE* q) noexcept;  // the system name
// The split size now in use (halved after KR_EMSGSIZE from the transport).
[[nodiscard]] std::size_t KR_MsgQueueSplitSize(const KR_MSGQUEUE* q) noexcept;
// Last transport status and last write status, kept for the caller's error reporting.
[[nodiscard]] int KR_MsgQueueLastTransportStatus(const KR_MSGQUEUE* q) noexcept;
[[nodiscard]] int KR_MsgQueueLastWriteStatus(const KR_MSGQUEUE* q) noexcept;
