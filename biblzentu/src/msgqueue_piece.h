// Mailslot pieces: how one GWP frame is cut into mailslot messages (datagrams) and joined again.
//
// FORMAT of a piece in control mode (mailslot flags 0x41), one datagram each:
//
//   offset  size  content
//   0       3     FE FF FD
//   3       1     type: FB more pieces follow; FA last piece of a data message; FC last piece of control
//                 message 4096; FD last piece of control message 8192
//   4       n     the next n bytes of the frame, 0 <= n <= split size - 4
//
// A message is any number of FB pieces and one FA, FC or FD piece. A piece shorter than 4 bytes, another
// header or another type byte is malformed.
//
// FORMAT of legacy pieces (mailslot without control mode, writer flags & 5 == 5): a frame of at most split
// size bytes goes whole, as one datagram. A longer frame goes as datagrams of split size bytes:
//
//   every piece but the last   FF FF, then the next split size - 2 bytes of the frame from its third byte on
//   the last piece             the frame's first two bytes (FE FF), then the rest of the frame
//
// so the bytes on the wire are the frame's length plus 2 * ceil((length - split) / (split - 2)). A reader
// with joining on (flags & 3 == 3) collects pieces while they start with FF FF; a GWP frame starts with
// FE FF, so no whole frame is ever mistaken for a piece.
//
// Everything here is pure: no system calls, so the tests pin the formats byte for byte.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "gwp.h"
#include "kr_status.h"

inline constexpr std::size_t KR_MSGQUEUE_PIECE_HEADER = 4;
inline constexpr uint8_t KR_MSGQUEUE_PIECE_MAGIC[3] = {0xFE, 0xFF, 0xFD};
inline constexpr uint8_t KR_MSGQUEUE_PIECE_MORE = 0xFB;
inline constexpr uint8_t KR_MSGQUEUE_PIECE_LAST = 0xFA;
inline constexpr uint8_t KR_MSGQUEUE_PIECE_ANNOUNCE = 0xFC;  // last piece of control message 4096
inline constexpr uint8_t KR_MSGQUEUE_PIECE_ACK = 0xFD;       // last piece of control message 8192

inline constexpr std::size_t KR_MSGQUEUE_LEGACY_HEADER = 2;
inline constexpr uint8_t KR_MSGQUEUE_LEGACY_MARK[2] = {0xFF, 0xFF};

// How a transport cuts frames into units and joins them.
enum class KR_MsgQueueCut : int {
  kWhole = 0,    // one frame per unit (a pipe's write; a legacy mailslot without split or join)
  kControl = 1,  // typed pieces
  kLegacy = 2,   // FF FF pieces
};

// The type byte of the last piece of a message: FA for data (code 0), FC for 4096, FD for 8192.
// KR_EINVAL for any other code.
[[nodiscard]] int KR_MsgQueuePieceTypeOf(int control_code, uint8_t* type) noexcept;

// Bytes on the wire of a frame of frame_len bytes cut into legacy pieces of `split` bytes (split >= 3):
// frame_len when it fits, else frame_len + 2 * ceil((frame_len - split) / (split - 2)).
[[nodiscard]] std::size_t KR_MsgQueueLegacySplitLength(std::size_t frame_len, std::size_t split) noexcept;

// Cuts a frame, given as the parts of KR_GwpFrameMode92Parts, into pieces without copying it: each Next()
// describes one piece as an iovec list (its header, then slices of the parts) ready for sendmsg.
//   KR_MsgQueuePieceCutter cut(KR_MsgQueueCut::kControl, parts, 4, split, KR_MSGQUEUE_PIECE_LAST);
//   while (cut.Next(iov, &iovcnt, &len)) sendmsg(...);
// The iovecs point into the cutter and into the parts: use them before the next call.
class KR_MsgQueuePieceCutter {
 public:
  // Most iovecs of one piece: a header, up to one slice per part, and the legacy last piece's first two
  // bytes.
  static constexpr int kMaxIov = 8;
  static constexpr std::size_t kMaxParts = 6;

  // split: the unit size (>= 5 for kControl, >= 3 for kLegacy; ignored by kWhole). last_type: the type of
  // a control-mode message's last piece. More than kMaxParts parts, or a split too small, make the cutter
  // yield nothing (Next is false at once); callers check the split size before.
  KR_MsgQueuePieceCutter(KR_MsgQueueCut kind, const KR_GwpPart* parts, std::size_t count, std::size_t split,
                         uint8_t last_type) noexcept;

  // The next piece; false after the last.
  bool Next(struct iovec* iov, int* iovcnt, std::size_t* piece_len) noexcept;

  std::size_t frame_length() const noexcept { return frame_len_; }

 private:
  // Appends iovecs for frame bytes [off, off + len).
  void Gather(std::size_t off, std::size_t len, struct iovec* iov, int* n) const noexcept;

  KR_MsgQueueCut kind_;
  KR_GwpPart parts_[kMaxParts] = {};
  std::size_t count_ = 0;
  std::size_t split_;
  uint8_t last_type_;
  std::size_t frame_len_ = 0;
  std::size_t pos_ = 0;  // next frame byte to send
  bool done_ = false;
  bool valid_ = true;
  uint8_t head_[KR_MSGQUEUE_PIECE_HEADER] = {};
};

// Joins the pieces of one message, as they arrive, into the receive buffer of the frame context.
// Between messages the buffer holds nothing of this joiner's; Reset() after any error.
class KR_MsgQueuePieceJoiner {
 public:
  // max_joined: the most bytes one message may add (the largest frame); a longer piece sequence is
  // malformed rather than a reason to grow the buffer without end.
  KR_MsgQueuePieceJoiner(KR_MsgQueueCut kind, std::size_t max_joined) noexcept
      : kind_(kind), max_joined_(max_joined) {}

  // Adds one piece of n bytes (n <= KR_MSGQUEUE_MAX_RECEIVE + 4, checked by assertion). KR_SUCCESS with
  // *complete set when the message is whole (and *control_code 0, 4096 or 8192); KR_EBADMSG for a
  // malformed piece, an empty unit or a sequence past max_joined; KR_ENOMEM.
  [[nodiscard]] int Add(const uint8_t* piece, std::size_t n, KR_GwpBuffer* out, bool* complete,
                        int* control_code);

  void Reset() noexcept {
    joining_ = false;
    joined_ = 0;
  }
  bool joining() const noexcept { return joining_; }

 private:
  KR_MsgQueueCut kind_;
  std::size_t max_joined_;
  bool joining_ = false;
  std::size_t joined_ = 0;       // bytes this message has added to the buffer
  std::size_t placeholder_ = 0;  // legacy: offset (from the data start) of the frame's first two bytes
};
