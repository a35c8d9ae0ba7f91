// libFuzzer target for the queues' pieces: the cutter (KR_MsgQueuePieceCutter) and the joiner
// (KR_MsgQueuePieceJoiner) in their three kinds, control-mode pieces, legacy FF FF pieces and whole units
// (built by biblzentu/fuzz/fuzz.cmake).
//
// Every piece handed to the joiner, and every part handed to the cutter, is a heap block of exactly its
// size, so AddressSanitizer stops the run at the first byte read past one. Beyond "no crash":
//   - the joiner, fed any sequence of pieces, answers as an independent model of the piece formats does:
//     same status, same end of message, same control code, and the joined bytes are the pieces' payloads
//     (never more than the joiner's maximum, never touching what the buffer held before the message);
//   - a frame cut by the cutter at any split size, from any parts, is described exactly (iovec counts and
//     lengths, bytes on the wire) and joins back to the original; with a maximum one byte short, it is
//     refused instead.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gwp.h"
#include "gwp_buffer.h"
#include "msgqueue.h"
#include "msgqueue_piece.h"
#include "testsupport/kr_fuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The largest piece the joiner accepts (a datagram of the queues plus a piece header).
constexpr std::size_t kMaxPiece = KR_MSGQUEUE_MAX_RECEIVE + KR_MSGQUEUE_PIECE_HEADER;

Bytes Contents(const KR_GwpBuffer& b) {
  const uint8_t* p = KR_GwpBufferData(&b);
  return p == nullptr ? Bytes() : Bytes(p, p + KR_GwpBufferLength(&b));
}

// A copy in a block of exactly n bytes (Bytes itself may keep spare capacity).
struct Bloco {
  explicit Bloco(const Bytes& b) : len(b.size()), data(std::make_unique<uint8_t[]>(b.size())) {
    if (len != 0) std::memcpy(data.get(), b.data(), len);
  }
  std::size_t len;
  std::unique_ptr<uint8_t[]> data;
};

KR_MsgQueueCut PickKind(FuzzedDataProvider& in) {
  static constexpr KR_MsgQueueCut kKinds[] = {KR_MsgQueueCut::kWhole, KR_MsgQueueCut::kControl,
                                              KR_MsgQueueCut::kLegacy};
  return in.PickValueInArray(kKinds);
}

// ---- Model of the joiner --------------------------------------------------------------------------------

struct Resposta {
  int status = KR_SUCCESS;
  bool complete = false;
  int control = 0;
};

// The piece formats of msgqueue_piece.h, written out plainly. `msg` is the message joined so far; the
// legacy placeholder (the frame's first two bytes, sent last) is `msg[0..2)` while joining.
class Modelo {
 public:
  Modelo(KR_MsgQueueCut kind, std::size_t max) : kind_(kind), max_(max) {}

  Resposta Add(const Bytes& piece) {
    Resposta r;
    if (piece.empty()) return Refusa();
    Bytes payload = piece;
    bool last = true;
    bool legacy_piece = false;
    if (kind_ == KR_MsgQueueCut::kControl) {
      if (piece.size() < 4 || piece[0] != 0xFE || piece[1] != 0xFF || piece[2] != 0xFD) return Refusa();
      switch (piece[3]) {
        case 0xFB:
          last = false;
          break;
        case 0xFA:
          break;
        case 0xFC:
          r.control = KR_MSGQUEUE_CONTROL_ANNOUNCE;
          break;
        case 0xFD:
          r.control = KR_MSGQUEUE_CONTROL_ACK;
          break;
        default:
          return Refusa();
      }
      payload.erase(payload.begin(), payload.begin() + 4);
    } else if (kind_ == KR_MsgQueueCut::kLegacy) {
      if (piece.size() < 2) return Refusa();
      legacy_piece = piece[0] == 0xFF && piece[1] == 0xFF;
      last = !legacy_piece;
      if (legacy_piece || joining_) payload.erase(payload.begin(), payload.begin() + 2);
    }
    const bool placeholder = legacy_piece && !joining_;
    const std::size_t adds = payload.size() + (placeholder ? 2 : 0);
    if (msg_.size() + adds > max_) return Refusa();
    if (placeholder) msg_.assign(2, 0);
    msg_.insert(msg_.end(), payload.begin(), payload.end());
    if (kind_ == KR_MsgQueueCut::kLegacy && joining_ && last) {
      msg_[0] = piece[0];
      msg_[1] = piece[1];
    }
    if (last) {
      r.complete = true;
      done_ = msg_;
      Reset();
    } else {
      joining_ = true;
    }
    return r;
  }

  void Reset() {
    joining_ = false;
    msg_.clear();
  }
  const Bytes& msg() const { return msg_; }
  const Bytes& done() const { return done_; }
  // While a legacy message is joined its first two bytes are not known yet.
  bool placeholder() const { return kind_ == KR_MsgQueueCut::kLegacy && joining_; }

 private:
  static Resposta Refusa() { return {KR_EBADMSG, false, 0}; }

  KR_MsgQueueCut kind_;
  std::size_t max_;
  bool joining_ = false;
  Bytes msg_;
  Bytes done_;
};

// ---- 1. Any sequence of pieces into the joiner ----------------------------------------------------------

Bytes MakePiece(FuzzedDataProvider& in) {
  Bytes piece;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:  // a control-mode header, mostly with a known type
      piece = {0xFE, 0xFF, 0xFD, in.PickValueInArray<uint8_t>({0xFB, 0xFA, 0xFC, 0xFD, 0xFE})};
      break;
    case 1:  // a legacy continuation mark
      piece = {0xFF, 0xFF};
      break;
    case 2: {  // a long piece, up to the largest the joiner takes
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxPiece);
      piece = {0xFE, 0xFF, 0xFD, in.ConsumeIntegral<uint8_t>()};
      piece.resize(std::min(n, kMaxPiece), static_cast<uint8_t>(n));
      return piece;
    }
    default:
      break;
  }
  const Bytes rest = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
  piece.insert(piece.end(), rest.begin(), rest.end());
  piece.resize(std::min(piece.size(), kMaxPiece));
  return piece;
}

void FuzzJoiner(FuzzedDataProvider& in) {
  const KR_MsgQueueCut kind = PickKind(in);
  static constexpr std::size_t kMaxima[] = {0, 1, 2, 3, 4, 5, 16, 300, 20000, 1 << 20};
  std::size_t max_joined = in.PickValueInArray(kMaxima);
  if (in.ConsumeBool()) max_joined = in.ConsumeIntegralInRange<std::size_t>(0, 5000);
  KR_MsgQueuePieceJoiner joiner(kind, max_joined);
  Modelo modelo(kind, max_joined);

  KR_GwpBuffer out;
  // Bytes already received before the message (what the parser has not taken yet): never touched.
  Bytes before = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 20));
  KR_FuzzCheck(KR_GwpBufferAppend(&out, before.data(), before.size()) == KR_SUCCESS);

  const int pieces = in.ConsumeIntegralInRange<int>(0, 48);
  for (int i = 0; i < pieces && in.remaining_bytes() > 0; ++i) {
    const Bytes piece = MakePiece(in);
    const Bloco bloco(piece);
    const Resposta esperada = modelo.Add(piece);
    bool complete = true;
    int control = -1;
    const int rc = joiner.Add(bloco.data.get(), bloco.len, &out, &complete, &control);
    KR_FuzzCheck(rc == esperada.status && complete == esperada.complete && control == esperada.control);

    const Bytes now = Contents(out);
    KR_FuzzCheck(now.size() >= before.size() && std::equal(before.begin(), before.end(), now.begin()));
    const Bytes joined(now.begin() + static_cast<std::ptrdiff_t>(before.size()), now.end());
    KR_FuzzCheck(joined.size() <= max_joined);
    if (rc != KR_SUCCESS) {
      // What the queue does with a malformed unit: drop everything received and start again.
      joiner.Reset();
      modelo.Reset();
      KR_FuzzCheck(KR_GwpBufferClear(&out) == KR_SUCCESS);
      before.clear();
      KR_FuzzCheck(!joiner.joining());
      continue;
    }
    if (complete) {
      KR_FuzzCheck(joined == modelo.done() && !joiner.joining());
      // The parser takes the frame; what was before it goes too, and new bytes may wait behind it.
      KR_FuzzCheck(KR_GwpBufferClear(&out) == KR_SUCCESS);
      before = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 8));
      KR_FuzzCheck(KR_GwpBufferAppend(&out, before.data(), before.size()) == KR_SUCCESS);
      continue;
    }
    KR_FuzzCheck(joiner.joining());
    // Mid-message: the bytes so far are the payloads, except the legacy placeholder still to come.
    const std::size_t skip = modelo.placeholder() ? 2 : 0;
    const Bytes& m = modelo.msg();
    KR_FuzzCheck(joined.size() == m.size() &&
                 std::equal(m.begin() + static_cast<std::ptrdiff_t>(skip), m.end(),
                            joined.begin() + static_cast<std::ptrdiff_t>(skip)));
  }
}

// ---- 2. Cut and join back -------------------------------------------------------------------------------

void FuzzRoundTrip(FuzzedDataProvider& in) {
  const KR_MsgQueueCut kind = PickKind(in);
  std::size_t split = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  if (in.ConsumeBool()) split = in.ConsumeIntegralInRange<std::size_t>(0, KR_MSGQUEUE_MAX_RECEIVE);
  static constexpr uint8_t kLast[] = {KR_MSGQUEUE_PIECE_LAST, KR_MSGQUEUE_PIECE_ANNOUNCE,
                                      KR_MSGQUEUE_PIECE_ACK};
  const uint8_t last_type = in.PickValueInArray(kLast);
  const int last_code = last_type == KR_MSGQUEUE_PIECE_ANNOUNCE ? KR_MSGQUEUE_CONTROL_ANNOUNCE
                        : last_type == KR_MSGQUEUE_PIECE_ACK    ? KR_MSGQUEUE_CONTROL_ACK
                                                                : 0;

  // The frame: a real GWP frame of input bytes (its four parts), or input bytes in up to seven parts of
  // their own (more than the cutter takes), each part a block of its own.
  std::vector<Bloco> blocks;
  std::vector<KR_GwpPart> parts;
  KR_GwpFrame92 frame92;
  Bytes frame;
  const Bytes data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 3000));
  if (in.ConsumeBool()) {
    blocks.emplace_back(data);
    KR_FuzzCheck(KR_GwpFrameMode92Parts(blocks[0].len != 0 ? blocks[0].data.get() : nullptr, blocks[0].len,
                                        &frame92) == KR_SUCCESS);
    parts.assign(std::begin(frame92.parts), std::end(frame92.parts));
  } else {
    const std::size_t count =
        in.ConsumeIntegralInRange<std::size_t>(0, KR_MsgQueuePieceCutter::kMaxParts + 1);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t n =
          i + 1 == count ? data.size() - at : in.ConsumeIntegralInRange<std::size_t>(0, data.size() - at);
      blocks.emplace_back(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                data.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
    for (const Bloco& b : blocks)
      parts.push_back({b.len != 0 ? b.data.get() : nullptr, b.len});
  }
  for (const KR_GwpPart& p : parts) {
    const auto* q = static_cast<const uint8_t*>(p.data);
    if (p.len != 0) frame.insert(frame.end(), q, q + p.len);
  }
  const std::size_t total = frame.size();

  KR_MsgQueuePieceCutter cutter(kind, parts.data(), parts.size(), split, last_type);
  const bool valid = parts.size() <= KR_MsgQueuePieceCutter::kMaxParts &&
                     (kind == KR_MsgQueueCut::kWhole || (kind == KR_MsgQueueCut::kControl && split >= 5) ||
                      (kind == KR_MsgQueueCut::kLegacy && split >= 3));
  if (parts.size() <= KR_MsgQueuePieceCutter::kMaxParts) KR_FuzzCheck(cutter.frame_length() == total);

  std::vector<Bytes> pieces;
  struct iovec iov[KR_MsgQueuePieceCutter::kMaxIov];
  int iovcnt = -1;
  std::size_t len = 0;
  std::size_t wire = 0;
  while (cutter.Next(iov, &iovcnt, &len)) {
    KR_FuzzCheck(valid && pieces.size() <= total + 1);
    KR_FuzzCheck(iovcnt >= 0 && iovcnt <= KR_MsgQueuePieceCutter::kMaxIov);
    Bytes piece;
    for (int i = 0; i < iovcnt; ++i) {
      const auto* q = static_cast<const uint8_t*>(iov[i].iov_base);
      KR_FuzzCheck(iov[i].iov_len != 0 || kind == KR_MsgQueueCut::kWhole);
      if (iov[i].iov_len != 0) piece.insert(piece.end(), q, q + iov[i].iov_len);
    }
    KR_FuzzCheck(piece.size() == len);
    if (kind != KR_MsgQueueCut::kWhole) KR_FuzzCheck(len <= split);
    wire += len;
    pieces.push_back(piece);
  }
  KR_FuzzCheck(iovcnt == 0 && len == 0);
  KR_FuzzCheck(!cutter.Next(iov, &iovcnt, &len));  // stays finished
  if (!valid) {
    KR_FuzzCheck(pieces.empty());
    return;
  }
  switch (kind) {
    case KR_MsgQueueCut::kWhole:
      KR_FuzzCheck(pieces.size() == 1 && pieces[0] == frame);
      break;
    case KR_MsgQueueCut::kControl: {
      const std::size_t room = split - KR_MSGQUEUE_PIECE_HEADER;
      const std::size_t expected = total == 0 ? 1 : (total + room - 1) / room;
      KR_FuzzCheck(pieces.size() == expected && wire == total + KR_MSGQUEUE_PIECE_HEADER * expected);
      break;
    }
    case KR_MsgQueueCut::kLegacy:
      KR_FuzzCheck(wire == KR_MsgQueueLegacySplitLength(total, split));
      break;
  }

  // Joined back with room for exactly the frame: the same bytes, complete with the last piece only.
  // A frame that itself starts with FF FF cannot go in legacy pieces (the reader would take it for a
  // continuation), and a legacy or whole unit needs at least the bytes of its header; GWP frames never
  // hit either case.
  const bool joinable =
      kind == KR_MsgQueueCut::kControl || (kind == KR_MsgQueueCut::kWhole && total >= 1) ||
      (kind == KR_MsgQueueCut::kLegacy && total >= 2 && !(frame[0] == 0xFF && frame[1] == 0xFF));
  for (int shortfall = 0; shortfall <= 1; ++shortfall) {
    if (shortfall > static_cast<int>(total)) break;
    KR_MsgQueuePieceJoiner joiner(kind, total - static_cast<std::size_t>(shortfall));
    KR_GwpBuffer out;
    bool refused = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      KR_FuzzCheck(pieces[i].size() <= kMaxPiece);
      const Bloco bloco(pieces[i]);
      bool complete = false;
      int control = -1;
      const int rc = joiner.Add(bloco.data.get(), bloco.len, &out, &complete, &control);
      KR_FuzzCheck(KR_GwpBufferLength(&out) <= total - static_cast<std::size_t>(shortfall));
      if (!joinable) {
        if (rc != KR_SUCCESS) {
          refused = true;
          break;
        }
        continue;
      }
      if (shortfall == 1 && rc != KR_SUCCESS) {
        KR_FuzzCheck(rc == KR_EBADMSG && !complete && control == 0);
        refused = true;
        break;
      }
      KR_FuzzCheck(rc == KR_SUCCESS && complete == (i + 1 == pieces.size()));
      KR_FuzzCheck(control == (complete && kind == KR_MsgQueueCut::kControl ? last_code : 0));
    }
    if (!joinable) continue;
    if (shortfall == 1) {
      KR_FuzzCheck(refused);
    } else {
      KR_FuzzCheck(!refused && Contents(out) == frame && !joiner.joining());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    FuzzJoiner(in);
  } else {
    FuzzRoundTrip(in);
  }
  return 0;
}
