/*
 * Cuts one frame, held as a list of parts, into transport units, and joins arriving units back
 * into a buffer, for three cut kinds: whole frames, pieces with a typed four-byte header, and
 * legacy FF FF pieces. The cutter copies the parts table when it is built. Each Next call then
 * produces one piece as iovecs that point at its own header array and into the caller's part data,
 * and advances pos_ until done_. The joiner keeps joining_, joined_ and placeholder_ across Add
 * calls for one message, and Reset clears them once a message is whole. Two free helpers map
 * control codes to last-piece type bytes and predict the legacy wire length.
 */
#include "msgqueue_piece.h"

#include <cstring>

#include "gwp_buffer.h"
#include "msgqueue.h"

// *type is written only on success. The joiner's switch maps these type bytes back to codes, so
// both places must change together.
int KR_MsgQueuePieceTypeOf(int control_code, uint8_t* type) noexcept {
  if (type == nullptr) return KR_EINVAL;
  switch (control_code) {
    case 0:
      *type = KR_MSGQUEUE_PIECE_LAST;
      return KR_SUCCESS;
    case KR_MSGQUEUE_CONTROL_ANNOUNCE:
      *type = KR_MSGQUEUE_PIECE_ANNOUNCE;
      return KR_SUCCESS;
    case KR_MSGQUEUE_CONTROL_ACK:
      *type = KR_MSGQUEUE_PIECE_ACK;
      return KR_SUCCESS;
    default:
      return KR_EINVAL;
  }
}

std::size_t KR_MsgQueueLegacySplitLength(std::size_t frame_len, std::size_t split) noexcept {
  // A frame that fits goes unchanged. A split below 3 would make step zero or wrap it, so such
  // splits also return frame_len.
  if (frame_len <= split || split < 3) return frame_len;
  const std::size_t step = split - KR_MSGQUEUE_LEGACY_HEADER;
  // The count of non-last pieces is ceil((frame_len - split) / step), computed with the + step - 1
  // integer trick. Example: frame 40000, split 16384 gives step 16382 and ceil(23616 / 16382) = 2
  // extra headers, so 40004.
  return frame_len + KR_MSGQUEUE_LEGACY_HEADER * ((frame_len - split + step - 1) / step);
}

// ---- Cutting --------------------------------------------------------------------------------------------

KR_MsgQueuePieceCutter::KR_MsgQueuePieceCutter(KR_MsgQueueCut kind, const KR_GwpPart* parts,
                                               std::size_t count, std::size_t split,
                                               uint8_t last_type) noexcept
    : kind_(kind), split_(split), last_type_(last_type) {
  // With too many parts for the fixed parts_ array, or a null array with a nonzero count, valid_
  // stays false and count_ stays 0, so Next yields nothing.
  if (count > kMaxParts || (count > 0 && parts == nullptr)) {
    valid_ = false;
    return;
  }
  count_ = count;
  for (std::size_t i = 0; i < count; ++i) {
    parts_[i] = parts[i];
    // Only the part descriptors are copied; the bytes they point at stay the caller's and must
    // outlive the cutter's iovecs.
    frame_len_ += parts[i].len;
  }
  // Each piece must carry at least one frame byte after its header, so split must exceed the
  // header size. This also keeps the room and take subtractions in Next from wrapping.
  if (kind_ == KR_MsgQueueCut::kControl && split_ <= KR_MSGQUEUE_PIECE_HEADER) valid_ = false;
  if (kind_ == KR_MsgQueueCut::kLegacy && split_ <= KR_MSGQUEUE_LEGACY_HEADER) valid_ = false;
  // The legacy last piece starts with the frame's first two bytes; a frame shorter than that has nothing
  // to put there (a GWP frame never is).
  if (kind_ == KR_MsgQueueCut::kLegacy && frame_len_ > split_ && frame_len_ < KR_MSGQUEUE_LEGACY_HEADER)
    valid_ = false;
}

// Walks the parts in order, with base as the frame offset where each part starts, and emits one
// iovec for each part that overlaps [off, off + len). Example: parts of 10 and 20 bytes, off 8 and
// len 5 give 2 bytes of part 0 from its offset 8, then 3 bytes of part 1 from its start.
void KR_MsgQueuePieceCutter::Gather(std::size_t off, std::size_t len, struct iovec* iov,
                                    int* n) const noexcept {
  std::size_t base = 0;
  for (std::size_t i = 0; i < count_ && len > 0; ++i) {
    const KR_GwpPart& p = parts_[i];
    // Parts that end at or before off are skipped. After a slice, off equals the next part's base,
    // so later parts are taken from their start.
    if (off < base + p.len) {
      const std::size_t from = off - base;
      const std::size_t take = p.len - from < len ? p.len - from : len;
      // The kMaxIov bound holds by construction: at most one header, one slice per part and one more
      // for the legacy last piece's first bytes.
      KR_GWP_ASSERT(*n < kMaxIov);
      // iov_base is non-const, so the constness is cast away; sendmsg only reads the buffers.
      iov[*n].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(p.data) + from);
      iov[*n].iov_len = take;
      ++*n;
      off += take;
      len -= take;
    }
    base += p.len;
  }
}

bool KR_MsgQueuePieceCutter::Next(struct iovec* iov, int* iovcnt, std::size_t* piece_len) noexcept {
  *iovcnt = 0;
  *piece_len = 0;
  // The outputs are cleared first, so a false return always leaves zero iovecs and length zero.
  if (!valid_ || done_) return false;
  int n = 0;
  switch (kind_) {
    case KR_MsgQueueCut::kWhole:
      Gather(0, frame_len_, iov, &n);
      *piece_len = frame_len_;
      done_ = true;
      break;

    case KR_MsgQueueCut::kControl: {
      // Example with split 16384: room is 16380, so a 40000-byte frame goes as 16380, 16380 and
      // 7240 frame bytes, and the last piece is 7244 bytes with its header.
      const std::size_t room = split_ - KR_MSGQUEUE_PIECE_HEADER;
      const std::size_t left = frame_len_ - pos_;
      const std::size_t take = left < room ? left : room;
      // last is known before the header is built, so the type byte can mark it. An empty frame
      // still yields one header-only piece typed last_type_.
      const bool last = pos_ + take == frame_len_;
      // head_ is rebuilt on each call and the iovec points at it, which is why a piece's iovecs
      // are good only until the next call.
      std::memcpy(head_, KR_MSGQUEUE_PIECE_MAGIC, sizeof KR_MSGQUEUE_PIECE_MAGIC);
      head_[3] = last ? last_type_ : KR_MSGQUEUE_PIECE_MORE;
      iov[n].iov_base = head_;
      iov[n].iov_len = KR_MSGQUEUE_PIECE_HEADER;
      ++n;
      Gather(pos_, take, iov, &n);
      pos_ += take;
      *piece_len = KR_MSGQUEUE_PIECE_HEADER + take;
      done_ = last;
      break;
    }

    case KR_MsgQueueCut::kLegacy: {
      if (frame_len_ <= split_) {
        Gather(0, frame_len_, iov, &n);
        *piece_len = frame_len_;
        done_ = true;
        break;
      }
      // The frame's first two bytes are held back for the last piece, so cutting starts at the
      // third byte; pos_ is 0 only on the first call.
      if (pos_ == 0) pos_ = KR_MSGQUEUE_LEGACY_HEADER;
      const std::size_t left = frame_len_ - pos_;
      // Final piece: the first two frame bytes, then the rest. Example with split 100 and a
      // 150-byte frame: the first piece carries bytes 2 to 99, then left is 50, and 2 + 50 fits,
      // so the last piece is 52 bytes, 152 on the wire.
      if (KR_MSGQUEUE_LEGACY_HEADER + left <= split_) {
        Gather(0, KR_MSGQUEUE_LEGACY_HEADER, iov, &n);
        Gather(pos_, left, iov, &n);
        pos_ = frame_len_;
        *piece_len = KR_MSGQUEUE_LEGACY_HEADER + left;
        done_ = true;
      } else {
        // Every non-last piece is exactly split bytes: FF FF, then split - 2 frame bytes.
        const std::size_t take = split_ - KR_MSGQUEUE_LEGACY_HEADER;
        std::memcpy(head_, KR_MSGQUEUE_LEGACY_MARK, sizeof KR_MSGQUEUE_LEGACY_MARK);
        iov[n].iov_base = head_;
        iov[n].iov_len = KR_MSGQUEUE_LEGACY_HEADER;
        ++n;
        Gather(pos_, take, iov, &n);
        pos_ += take;
        *piece_len = split_;
      }
      break;
    }
  }
  *iovcnt = n;
  return true;
}

// ---- Joining --------------------------------------------------------------------------------------------

int KR_MsgQueuePieceJoiner::Add(const uint8_t* piece, std::size_t n, KR_GwpBuffer* out, bool* complete,
                                int* control_code) {
  *complete = false;
  *control_code = 0;
  KR_GWP_ASSERT(n <= KR_MSGQUEUE_MAX_RECEIVE + KR_MSGQUEUE_PIECE_HEADER);
  // An empty unit is refused in every kind, so it never completes a message.
  if (n == 0) return KR_EBADMSG;

  // By default a unit is one whole message used as is, which is all kWhole does.
  const uint8_t* payload = piece;
  std::size_t payload_len = n;
  bool last = true;
  bool legacy_piece = false;

  switch (kind_) {
    case KR_MsgQueueCut::kWhole:
      break;
    case KR_MsgQueueCut::kControl: {
      if (n < KR_MSGQUEUE_PIECE_HEADER ||
          std::memcmp(piece, KR_MSGQUEUE_PIECE_MAGIC, sizeof KR_MSGQUEUE_PIECE_MAGIC) != 0)
        return KR_EBADMSG;
      // FB keeps the message open. FA, FC and FD close it, and the last two also report their
      // control code.
      switch (piece[3]) {
        case KR_MSGQUEUE_PIECE_MORE:
          last = false;
          break;
        case KR_MSGQUEUE_PIECE_LAST:
          break;
        case KR_MSGQUEUE_PIECE_ANNOUNCE:
          *control_code = KR_MSGQUEUE_CONTROL_ANNOUNCE;
          break;
        case KR_MSGQUEUE_PIECE_ACK:
          *control_code = KR_MSGQUEUE_CONTROL_ACK;
          break;
        default:
          return KR_EBADMSG;
      }
      payload += KR_MSGQUEUE_PIECE_HEADER;
      payload_len -= KR_MSGQUEUE_PIECE_HEADER;
      break;
    }
    case KR_MsgQueueCut::kLegacy:
      // A unit that starts with FF FF is a non-last piece. Any other unit is either a whole frame,
      // when no join is open, or the closing piece, whose first two bytes belong in the
      // placeholder.
      if (n < KR_MSGQUEUE_LEGACY_HEADER) return KR_EBADMSG;
      legacy_piece = std::memcmp(piece, KR_MSGQUEUE_LEGACY_MARK, sizeof KR_MSGQUEUE_LEGACY_MARK) == 0;
      last = !legacy_piece;
      // Both the FF FF mark and a closing piece's first two bytes are left out of the payload; the
      // closing piece's bytes are patched in further down.
      if (legacy_piece || joining_) {
        payload += KR_MSGQUEUE_LEGACY_HEADER;
        payload_len -= KR_MSGQUEUE_LEGACY_HEADER;
      }
      break;
  }

  // The bytes this piece adds, the legacy placeholder included.
  const bool new_placeholder = legacy_piece && !joining_;
  // The first FF FF piece also adds two zeroed bytes at the message start. Example with split 100
  // and a 150-byte frame: the first piece adds 2 + 98, the last adds 50, 150 in all.
  const std::size_t adds = payload_len + (new_placeholder ? KR_MSGQUEUE_LEGACY_HEADER : 0);
  // A refusal clears *control_code, which a closing type byte may already have set, so no code is
  // reported with the error.
  if (adds > max_joined_ - joined_ || joined_ > max_joined_) {
    *control_code = 0;
    return KR_EBADMSG;
  }

  // Bytes are written straight into the reserved tail and then committed. placeholder_ is kept as
  // an offset, and the data pointer is fetched again when the placeholder is patched.
  int rc = KR_GwpBufferReserve(out, adds);
  if (rc != KR_SUCCESS) return rc;
  uint8_t* tail = KR_GwpBufferTail(out);
  // The reserve above made the room; the copy must stay inside it.
  KR_GWP_ASSERT(adds <= KR_GwpBufferTailRoom(out));
  if (new_placeholder) {
    // The frame's first two bytes come with the last piece; keep their place at the front.
    placeholder_ = KR_GwpBufferLength(out);
    std::memset(tail, 0, KR_MSGQUEUE_LEGACY_HEADER);
    tail += KR_MSGQUEUE_LEGACY_HEADER;
  }
  // A header-only piece has no payload, so the copy is skipped.
  if (payload_len > 0) std::memcpy(tail, payload, payload_len);
  rc = KR_GwpBufferCommit(out, adds);
  if (rc != KR_SUCCESS) return rc;
  joined_ += adds;

  // The closing legacy piece supplies the frame's first two bytes, which fill the placeholder so
  // the joined bytes are in frame order.
  if (kind_ == KR_MsgQueueCut::kLegacy && joining_ && last) {
    KR_GWP_ASSERT(placeholder_ + KR_MSGQUEUE_LEGACY_HEADER <= KR_GwpBufferLength(out));
    std::memcpy(KR_GwpBufferData(out) + placeholder_, piece, KR_MSGQUEUE_LEGACY_HEADER);
  }
  if (new_placeholder) joining_ = true;

  // A finished message resets the joiner and leaves the joined bytes in out for the caller.
  // Otherwise joining_ makes the next legacy unit drop its first two bytes.
  if (last) {
    *complete = true;
    Reset();
  } else {
    joining_ = true;
  }
  return KR_SUCCESS;
}
