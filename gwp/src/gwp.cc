/*
 * Implements the GWP context lifecycle and the mode-92 framing, where a frame is the prefix, the
 * payload length in decimal, '[', the payload and ']'. Setup installs a mode's default callbacks
 * and options, the setters may swap them while the state is 1 or 2, Ready moves 1 to 2, and only
 * state 2 allows WriteMessage and ReadMessage, which dispatch through the context's writer,
 * parser, joiner and cleanup slots under an optional per-operation mutex. FrameMode92Parts
 * describes a frame as four pieces without copying, and FrameMode92 copies them out. PeekMode92
 * validates a buffered frame without consuming it, ParseMode92 copies and consumes it, and
 * SkipToPrefix92 drops bytes after a refusal.
 */
#include "gwp.h"

#include <cstring>

#include "gwp_meta.h"
#include "kr_trace.h"

// Compared byte for byte by PeekMode92; SkipToPrefix92 uses only its first two bytes to find where
// a frame may restart.
const uint8_t KR_GWP92_PREFIX[KR_GWP92_PREFIX_LEN] = {0xFE, 0xFF, '[', 'K', 'R', '-',
                                                      'G',  'W',  'P', '0', '1', ']'};

namespace {

constexpr char kCtx[] = "gwp";

// Writes v in decimal without leading zeros ("0" for 0) at out, which holds at least 20 bytes; no NUL.
std::size_t FormatDecimal(std::size_t v, uint8_t* out) noexcept {
  // Twenty bytes hold every digit of a 64-bit size_t. Digits come out least significant first and
  // are reversed into out; e.g. 305 fills rev with "503", writes "305" and returns 3. The do-while
  // makes 0 give "0".
  uint8_t rev[20];
  std::size_t n = 0;
  do {
    rev[n++] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = rev[n - 1 - i];
  return n;
}

// Must count exactly what FormatDecimal writes, or KR_GwpFrameSize92 would disagree with the built
// frame: 9 gives 1, 10 gives 2.
std::size_t DecimalDigits(std::size_t v) noexcept {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Setup writes the marker last and Free clears it, so a context that was never set up
// successfully, or has been freed, is refused here.
bool LiveContext(const KR_GwpContext* ctx) noexcept {
  return ctx != nullptr && ctx->marker == KR_GWP_MARKER;
}

// Holds the context's mutex for one operation when the context was set up with KR_GWP_OPT_LOCK.
class OpLock {
 public:
  // Locks only when the option is set and the mutex exists. If locking fails, mutex_ is reset so
  // the destructor does not unlock a mutex it never took; callers check status() and return that
  // error.
  explicit OpLock(KR_GwpContext* ctx) {
    if ((ctx->options_low & KR_GWP_OPT_LOCK) != 0 && ctx->lock.live) {
      mutex_ = &ctx->lock;
      status_ = KR_MutexLock(mutex_);
      if (status_ != KR_SUCCESS) mutex_ = nullptr;
    }
  }
  ~OpLock() {
    if (mutex_ != nullptr) (void)KR_MutexUnlock(mutex_);  // we own it: cannot fail with an error-check mutex
  }
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;
  [[nodiscard]] int status() const noexcept { return status_; }

 private:
  KR_Mutex* mutex_ = nullptr;
  int status_ = KR_SUCCESS;
};

// A null fn puts back the mode's default rather than leaving the slot empty, so every later
// dispatch through the slot has a callback.
template <typename Fn>
int SetSlot(KR_GwpContext* ctx, Fn KR_GwpContext::*slot, Fn fn, Fn KR_GwpMode::*fallback) {
  if (!LiveContext(ctx)) return KR_EINVAL;
  OpLock lock(ctx);
  if (lock.status() != KR_SUCCESS) return lock.status();
  if (ctx->state != 1 && ctx->state != 2) return KR_EINVAL;
  const KR_GwpMode* row = KR_GwpModeFind(ctx->mode);
  if (row == nullptr) return KR_EINVAL;
  ctx->*slot = fn != nullptr ? fn : row->*fallback;
  return KR_SUCCESS;
}

// Installs `row`'s callback where the slot is empty or still holds the previous mode's default.
template <typename Fn>
void InstallDefault(KR_GwpContext* ctx, Fn KR_GwpContext::*slot, Fn KR_GwpMode::*def, const KR_GwpMode* row,
                    const KR_GwpMode* old) {
  // A callback the caller installed survives a new Setup; only an empty slot or the old mode's own
  // default is replaced. E.g. a custom parser is kept on a change of mode, while the old mode's
  // default parser becomes the new mode's.
  if (ctx->*slot == nullptr || (old != nullptr && ctx->*slot == old->*def)) ctx->*slot = row->*def;
}

}  // namespace

const char* KR_GwpStatusName(int status) noexcept {
  switch (status) {
    case KR_GWP_EPREFIX:
      return "KR_GWP_EPREFIX";
    case KR_GWP_ETRUNC:
      return "KR_GWP_ETRUNC";
    case KR_GWP_ETOOBIG:
      return "KR_GWP_ETOOBIG";
    case KR_GWP_ENOPROTO:
      return "KR_GWP_ENOPROTO";
    case KR_GWP_EHANDSHAKE:
      return "KR_GWP_EHANDSHAKE";
    default:
      return KR_StatusName(status);
  }
}

// ---- Context --------------------------------------------------------------------------------------------

int KR_GwpSetup(KR_GwpContext* ctx, int mode, unsigned options) {
  KR_TRACE_ROUTINE(kCtx);
  if (ctx == nullptr) return KR_EINVAL;
  const KR_GwpMode* row = KR_GwpModeFind(mode);
  // Options are kept in 8 + 4 + 4 bits below, so anything above 16 bits is refused rather than
  // lost.
  if (row == nullptr || options > 0xFFFFu) return KR_EINVAL;
  // Only a context already live has an old mode whose defaults may be replaced.
  const KR_GwpMode* old = LiveContext(ctx) ? KR_GwpModeFind(ctx->mode) : nullptr;

  // Re-running Setup creates or destroys the mutex so that it exists exactly when KR_GWP_OPT_LOCK
  // is asked for.
  if ((options & KR_GWP_OPT_LOCK) != 0 && !ctx->lock.live) {
    int rc = KR_MutexCreate(&ctx->lock, KR_MutexKind::kErrorCheck);
    if (rc != KR_SUCCESS) return rc;
  } else if ((options & KR_GWP_OPT_LOCK) == 0 && ctx->lock.live) {
    int rc = KR_MutexDestroy(&ctx->lock);
    if (rc != KR_SUCCESS) return rc;  // still held by someone: refuse rather than pull it away
  }

  InstallDefault(ctx, &KR_GwpContext::transport_read, &KR_GwpMode::transport_read, row, old);
  InstallDefault(ctx, &KR_GwpContext::transport_write, &KR_GwpMode::transport_write, row, old);
  InstallDefault(ctx, &KR_GwpContext::splitter, &KR_GwpMode::splitter, row, old);
  InstallDefault(ctx, &KR_GwpContext::joiner, &KR_GwpMode::joiner, row, old);
  InstallDefault(ctx, &KR_GwpContext::writer, &KR_GwpMode::writer, row, old);
  InstallDefault(ctx, &KR_GwpContext::parser, &KR_GwpMode::parser, row, old);
  InstallDefault(ctx, &KR_GwpContext::cleanup, &KR_GwpMode::cleanup, row, old);

  ctx->mode = mode;
  ctx->options_low = static_cast<uint8_t>(options & 0xFFu);
  ctx->options_mid = static_cast<uint8_t>((options >> 8) & 0x0Fu);
  ctx->options_high = static_cast<uint8_t>((options >> 12) & 0x0Fu);
  ctx->handshake_done = false;
  // Bytes received under the previous setup are dropped, so no parse sees them under the new mode.
  int rc = KR_GwpBufferClear(&ctx->receive);
  if (rc != KR_SUCCESS) return rc;
  // Back to state 1 even on a re-setup, so KR_GwpReady must be called again before reading or
  // writing.
  ctx->state = 1;
  ctx->marker = KR_GWP_MARKER;
  return KR_SUCCESS;
}

int KR_GwpSetTransportRead(KR_GwpContext* ctx, KR_GwpTransportReadFn fn) {
  return SetSlot(ctx, &KR_GwpContext::transport_read, fn, &KR_GwpMode::transport_read);
}
int KR_GwpSetTransportWrite(KR_GwpContext* ctx, KR_GwpTransportWriteFn fn) {
  return SetSlot(ctx, &KR_GwpContext::transport_write, fn, &KR_GwpMode::transport_write);
}
int KR_GwpSetSplitter(KR_GwpContext* ctx, KR_GwpFrameSplitterFn fn) {
  return SetSlot(ctx, &KR_GwpContext::splitter, fn, &KR_GwpMode::splitter);
}
int KR_GwpSetJoiner(KR_GwpContext* ctx, KR_GwpFrameJoinerFn fn) {
  return SetSlot(ctx, &KR_GwpContext::joiner, fn, &KR_GwpMode::joiner);
}
int KR_GwpSetWriter(KR_GwpContext* ctx, KR_GwpFrameWriterFn fn) {
  return SetSlot(ctx, &KR_GwpContext::writer, fn, &KR_GwpMode::writer);
}
int KR_GwpSetParser(KR_GwpContext* ctx, KR_GwpFrameParserFn fn) {
  return SetSlot(ctx, &KR_GwpContext::parser, fn, &KR_GwpMode::parser);
}
int KR_GwpSetCleanup(KR_GwpContext* ctx, KR_GwpCleanupFn fn) {
  return SetSlot(ctx, &KR_GwpContext::cleanup, fn, &KR_GwpMode::cleanup);
}

int KR_GwpSetUser(KR_GwpContext* ctx, void* user) {
  if (!LiveContext(ctx)) return KR_EINVAL;
  OpLock lock(ctx);
  if (lock.status() != KR_SUCCESS) return lock.status();
  if (ctx->state != 1 && ctx->state != 2) return KR_EINVAL;
  ctx->user = user;
  return KR_SUCCESS;
}

// The limits are checked before the lock is taken; max_unit is stored as given.
int KR_GwpSetLimits(KR_GwpContext* ctx, std::size_t max_message, std::size_t unit, std::size_t max_unit) {
  if (!LiveContext(ctx)) return KR_EINVAL;
  // The whole frame must still fit a buffer, with room to spare for a transport unit behind it.
  if (max_message == 0 || max_message > KR_GWP_BUFFER_MAX / 2 || unit == 0 || unit > KR_GWP_BUFFER_MAX / 2) {
    return KR_EINVAL;
  }
  OpLock lock(ctx);
  if (lock.status() != KR_SUCCESS) return lock.status();
  if (ctx->state != 1 && ctx->state != 2) return KR_EINVAL;
  ctx->max_message = max_message;
  ctx->unit = unit;
  ctx->max_unit = max_unit;
  return KR_SUCCESS;
}

int KR_GwpReady(KR_GwpContext* ctx) {
  KR_TRACE_ROUTINE(kCtx);
  if (!LiveContext(ctx)) return KR_EINVAL;
  OpLock lock(ctx);
  if (lock.status() != KR_SUCCESS) return lock.status();
  // Only the move from 1 to 2 is allowed; a second call is refused.
  if (ctx->state != 1) return KR_EINVAL;
  ctx->state = 2;
  return KR_SUCCESS;
}

int KR_GwpWriteMessage(KR_GwpContext* ctx, const void* data, std::size_t len, std::size_t* written) {
  KR_TRACE_ROUTINE(kCtx);
  // Zeroed first, so every refusal reports nothing written.
  if (written != nullptr) *written = 0;
  if (!LiveContext(ctx) || (data == nullptr && len != 0)) return KR_EINVAL;
  OpLock lock(ctx);
  if (lock.status() != KR_SUCCESS) return lock.status();
  if (ctx->state != 2) return KR_EINVAL;
  const KR_GwpMode* row = KR_GwpModeFind(ctx->mode);
  if (row == nullptr) return KR_EINVAL;
  // Modes with a handshake refuse messages until handshake_done is set.
  if (row->handshake && !ctx->handshake_done) return KR_GWP_EHANDSHAKE;

  int rc = ctx->writer(ctx, data, len);
  if (rc == KR_SUCCESS) {
    ++ctx->frames_written;
    if (written != nullptr) *written = len;
  }
  // Cleanup runs whether or not the writer succeeded.
  ctx->cleanup(ctx);
  return rc;
}

int KR_GwpReadMessage(KR_GwpContext* ctx, void* buf, std::size_t size, std::size_t* len, int* control_type) {
  KR_TRACE_ROUTINE(kCtx);
  if (len != nullptr) *len = 0;
  if (control_type != nullptr) *control_type = 0;
  if (!LiveContext(ctx) || len == nullptr || (buf == nullptr && size != 0)) return KR_EINVAL;
  OpLock lock(ctx);
  if (lock.status() != KR_SUCCESS) return lock.status();
  if (ctx->state != 2) return KR_EINVAL;
  const KR_GwpMode* row = KR_GwpModeFind(ctx->mode);
  if (row == nullptr) return KR_EINVAL;
  if (row->handshake && !ctx->handshake_done) return KR_GWP_EHANDSHAKE;

  int control = 0;
  int rc = KR_SUCCESS;
  // Unframed: one transport unit is one message, so a unit must be fetched before the parser looks
  // (an empty datagram is an empty message, not "nothing yet").
  if (!row->framed && KR_GwpBufferLength(&ctx->receive) == 0) rc = ctx->joiner(ctx, &ctx->receive, &control);
  // The parser answers KR_CONTINUE when the buffer holds too little, and the joiner then appends
  // more; the loop ends on the first other status from either, so a transport error reaches the
  // caller as is.
  while (rc == KR_SUCCESS) {
    rc = ctx->parser(ctx, &ctx->receive, buf, size, len);
    if (rc != KR_CONTINUE) break;
    rc = ctx->joiner(ctx, &ctx->receive, &control);
  }
  if (rc == KR_GWP_EPREFIX || rc == KR_EBADMSG) {
    // Never the bytes themselves: a payload may carry card data.
    KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "frame refused (%s) with %zu bytes received, mode %d",
                 KR_GwpStatusName(rc), KR_GwpBufferLength(&ctx->receive), ctx->mode);
  }
  if (control_type != nullptr) *control_type = control;
  // Cleanup runs on every outcome that got past the state checks, including a refusal or a
  // transport error.
  ctx->cleanup(ctx);
  return rc;
}

int KR_GwpDiscardInput(KR_GwpContext* ctx, int how, std::size_t* dropped) {
  KR_TRACE_ROUTINE(kCtx);
  if (dropped != nullptr) *dropped = 0;
  if (!LiveContext(ctx)) return KR_EINVAL;
  OpLock lock(ctx);
  if (lock.status() != KR_SUCCESS) return lock.status();
  if (ctx->state != 1 && ctx->state != 2) return KR_EINVAL;
  std::size_t n = 0;
  if (how == KR_GWP_DISCARD_ALL) {
    n = KR_GwpBufferLength(&ctx->receive);
    int rc = KR_GwpBufferClear(&ctx->receive);
    if (rc != KR_SUCCESS) return rc;
  } else if (how == KR_GWP_DISCARD_TO_PREFIX) {
    // Always drops at least one byte of a non-empty buffer, so calling this after each refusal
    // moves the reader forward.
    n = KR_GwpSkipToPrefix92(&ctx->receive);
  } else {
    return KR_EINVAL;
  }
  if (dropped != nullptr) *dropped = n;
  return KR_SUCCESS;
}

int KR_GwpFree(KR_GwpContext* ctx) {
  if (!LiveContext(ctx)) return KR_EINVAL;
  // When the mutex cannot be destroyed, nothing is reset and the context stays live and usable.
  if (ctx->lock.live) {
    int rc = KR_MutexDestroy(&ctx->lock);
    if (rc != KR_SUCCESS) return rc;  // held: freeing now would pull it from under its owner
  }
  (void)KR_GwpBufferFree(&ctx->receive);  // cannot fail for a non-null buffer
  (void)KR_GwpBufferFree(&ctx->frame);
  ctx->marker = 0;
  ctx->state = 0;
  ctx->mode = 0;
  ctx->options_low = ctx->options_mid = ctx->options_high = 0;
  ctx->transport_read = nullptr;
  ctx->transport_write = nullptr;
  ctx->splitter = nullptr;
  ctx->joiner = nullptr;
  ctx->writer = nullptr;
  ctx->parser = nullptr;
  ctx->cleanup = nullptr;
  ctx->user = nullptr;
  // The limits return to their defaults, so a context set up again starts from them rather than
  // from the old values.
  ctx->max_message = KR_GWP_DEFAULT_MAX_MESSAGE;
  ctx->unit = KR_GWP_DEFAULT_UNIT;
  ctx->max_unit = 0;
  ctx->frames_written = 0;
  ctx->method_count = 0;
  ctx->handshake_done = false;
  return KR_SUCCESS;
}

// ---- Mode 92 --------------------------------------------------------------------------------------------

std::size_t KR_GwpFrameSize92(std::size_t len) noexcept {
  constexpr std::size_t kMax = static_cast<std::size_t>(-1);
  // Two bytes for '[' and ']'; e.g. a payload of 305 bytes takes KR_GWP92_PREFIX_LEN + 3 + 2 bytes
  // on top.
  const std::size_t overhead = KR_GWP92_PREFIX_LEN + DecimalDigits(len) + 2;
  return len > kMax - overhead ? kMax : len + overhead;  // saturates, so no buffer ever looks big enough
}

// The parts point into the prefix table, frame->digits, a static ']' and the caller's data, so
// frame and data must outlive any use of them. A null data with zero length gives an empty third
// part.
int KR_GwpFrameMode92Parts(const void* data, std::size_t len, KR_GwpFrame92* frame) {
  if (frame == nullptr || (data == nullptr && len != 0)) return KR_EINVAL;
  static_assert(sizeof frame->digits >= 21, "20 digits of a size_t and '['");
  std::size_t d = FormatDecimal(len, frame->digits);
  frame->digits[d] = '[';
  static const uint8_t kClose = ']';
  frame->parts[0] = {KR_GWP92_PREFIX, KR_GWP92_PREFIX_LEN};
  frame->parts[1] = {frame->digits, d + 1};
  frame->parts[2] = {data, len};
  frame->parts[3] = {&kClose, 1};
  return KR_SUCCESS;
}

int KR_GwpFrameMode92(const void* data, std::size_t len, void* out, std::size_t out_size,
                      std::size_t* frame_len) {
  // Zeroed first, so a refusal reports no bytes; on KR_ENOBUFS the output is left untouched.
  if (frame_len != nullptr) *frame_len = 0;
  if (out == nullptr || frame_len == nullptr) return KR_EINVAL;
  KR_GwpFrame92 frame;
  int rc = KR_GwpFrameMode92Parts(data, len, &frame);
  if (rc != KR_SUCCESS) return rc;
  const std::size_t total = KR_GwpFrameSize92(len);
  if (out_size < total) return KR_ENOBUFS;
  auto* p = static_cast<uint8_t*>(out);
  std::size_t at = 0;
  // Copies the four parts in order; the assert checks that the sizing and the parts agree.
  for (const KR_GwpPart& part : frame.parts) {
    if (part.len != 0) memcpy(p + at, part.data, part.len);
    at += part.len;
  }
  KR_GWP_ASSERT(at == total);
  *frame_len = total;
  return KR_SUCCESS;
}

// The parse position between reads is not stored: the header is re-read from the front each time. It is
// at most 43 bytes and the payload is never scanned, so resuming costs a few dozen byte compares, and a
// stored position could never disagree with the bytes it describes.
int KR_GwpPeekMode92(const KR_GwpBuffer* b, std::size_t max_message, std::size_t* header_len,
                     std::size_t* payload_len) {
  if (b == nullptr || header_len == nullptr || payload_len == nullptr) return KR_EINVAL;
  *header_len = *payload_len = 0;
  const uint8_t* p = KR_GwpBufferData(b);
  const std::size_t n = KR_GwpBufferLength(b);

  // 1. Prefix: as much of it as has arrived must match.
  const std::size_t cmp = n < KR_GWP92_PREFIX_LEN ? n : KR_GWP92_PREFIX_LEN;
  if (cmp != 0 && memcmp(p, KR_GWP92_PREFIX, cmp) != 0) return KR_GWP_EPREFIX;
  if (n < KR_GWP92_PREFIX_LEN) return KR_CONTINUE;

  // 2. Length: digits up to a '[' within the window after the prefix.
  const std::size_t window_end =
      n < KR_GWP92_PREFIX_LEN + KR_GWP92_LENGTH_WINDOW ? n : KR_GWP92_PREFIX_LEN + KR_GWP92_LENGTH_WINDOW;
  // The first '[' ends the length; every byte before it must be a digit. Leading zeros are
  // accepted here, though FormatDecimal never writes them.
  const void* open = memchr(p + KR_GWP92_PREFIX_LEN, '[', window_end - KR_GWP92_PREFIX_LEN);
  if (open == nullptr) {
    // A window full of bytes without a '[' cannot become a frame; a shorter one may still get its
    // '[' later.
    return n > KR_GWP92_PREFIX_LEN + KR_GWP92_LENGTH_WINDOW ? KR_EBADMSG : KR_CONTINUE;
  }
  const std::size_t bracket = static_cast<std::size_t>(static_cast<const uint8_t*>(open) - p);
  if (bracket == KR_GWP92_PREFIX_LEN) return KR_EBADMSG;  // no digits at all
  std::size_t value = 0;
  for (std::size_t i = KR_GWP92_PREFIX_LEN; i < bracket; ++i) {
    if (p[i] < '0' || p[i] > '9') return KR_EBADMSG;
    const auto digit = static_cast<std::size_t>(p[i] - '0');
    // Checked before the digit is added, so the sum cannot wrap whatever max_message is: a limit near
    // SIZE_MAX would otherwise let a 20-digit length wrap to a small one and frame the wrong bytes.
    if (digit > max_message || value > (max_message - digit) / 10) return KR_EBADMSG;
    value = value * 10 + digit;
  }

  // 3. Payload and the closing ']' (compared without value + 1, which wraps for a length of SIZE_MAX).
  const std::size_t header = bracket + 1;
  // A length of 3 needs 4 bytes after the '[': with exactly 3 the ']' has not arrived yet.
  if (n - header <= value) return KR_CONTINUE;
  if (p[header + value] != ']') return KR_EBADMSG;
  *header_len = header;
  *payload_len = value;
  return KR_SUCCESS;
}

int KR_GwpParseMode92(KR_GwpBuffer* b, std::size_t max_message, void* buf, std::size_t size,
                      std::size_t* len) {
  if (len != nullptr) *len = 0;
  if (b == nullptr || len == nullptr || (buf == nullptr && size != 0)) return KR_EINVAL;
  std::size_t header = 0;
  std::size_t payload = 0;
  // Any status but success returns before anything is consumed, so a refused or incomplete frame
  // leaves the buffer as it was.
  int rc = KR_GwpPeekMode92(b, max_message, &header, &payload);
  if (rc != KR_SUCCESS) return rc;
  // 4. Copy what fits; the frame goes either way.
  const std::size_t copy = payload < size ? payload : size;
  if (copy != 0) memcpy(buf, KR_GwpBufferData(b) + header, copy);
  // The whole frame is consumed even when the payload was cut short to fit size, so a truncated
  // read never returns the same frame again.
  rc = KR_GwpBufferConsume(b, header + payload + 1);
  if (rc != KR_SUCCESS) return rc;
  *len = copy;
  return copy < payload ? KR_GWP_ETRUNC : KR_SUCCESS;
}

std::size_t KR_GwpSkipToPrefix92(KR_GwpBuffer* b) noexcept {
  const uint8_t* p = KR_GwpBufferData(b);
  const std::size_t n = KR_GwpBufferLength(b);
  if (n == 0) return 0;
  // Starts at 1 so the byte at the front, where the refused frame began, is always dropped. The
  // search stops at the prefix's first byte followed by its second, or at a first byte that is the
  // last byte held, since the rest of that prefix may not have arrived. With no such byte, all n
  // bytes are dropped.
  std::size_t i = 1;
  while (i < n && !(p[i] == KR_GWP92_PREFIX[0] && (i + 1 == n || p[i + 1] == KR_GWP92_PREFIX[1])))
    ++i;
  int rc = KR_GwpBufferConsume(b, i);
  KR_GWP_ASSERT(rc == KR_SUCCESS);
  return i;
}
