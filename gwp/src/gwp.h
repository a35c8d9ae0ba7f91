// GWP: the message framing under the message queues.
//
// A message becomes a self-delimiting frame on write; on read, complete frames are found in whatever the
// transport delivers (whole datagrams, or a byte stream cut anywhere). The transport itself is a pair of
// callbacks, so the same context serves a datagram socket, a stream socket or a test's memory buffer.
//
// Frame of mode 92 (the only mode the module's queues use), byte for byte:
//
//   offset  size  content
//   0       2     FE FF
//   2       10    "[KR-GWP01]"
//   12      d     payload length, decimal ASCII, no leading zeros ("0" for an empty payload), 1 <= d <= 20
//   12+d    1     '['
//   13+d    n     payload
//   13+d+n  1     ']'
//
// Example: "ABCDE" is FE FF "[KR-GWP01]" "5[ABCDE]", 20 bytes.
//
// Context life: KR_GwpSetup (state 1) -> setters -> KR_GwpReady (state 2) -> reads and writes ->
// KR_GwpFree (or the destructor). Every operation on a context whose marker is not KR_GWP_MARKER, and a
// read or write in a state other than 2, returns KR_EINVAL.
//
// Concurrency: a context is used by one thread at a time, unless it was set up with KR_GWP_OPT_LOCK; then
// every operation holds the context's mutex for its whole duration (callbacks run under it and must not
// call back into the same context: the mutex is error-checking, so that is KR_EDEADLK, not a hang).
#pragma once

#include <cstddef>
#include <cstdint>

#include "gwp_buffer.h"
#include "kr_process.h"
#include "kr_status.h"

// ---- Statuses of its own --------------------------------------------------------------------------------

// Plain ints rather than an enum, so that `cond ? KR_GWP_ETRUNC : KR_SUCCESS` mixes with the KR_ codes.
inline constexpr int KR_GWP_EPREFIX = 1401;   // the frame does not start with the expected prefix
inline constexpr int KR_GWP_ETRUNC = 1402;    // the message was cut to the caller's buffer (frame consumed)
inline constexpr int KR_GWP_ETOOBIG = 1403;   // the frame is larger than the transport (or peer) allows
inline constexpr int KR_GWP_ENOPROTO = 1404;  // the peer's handshake offered no acceptable protocol or method
inline constexpr int KR_GWP_EHANDSHAKE = 1406;  // a handshake was required but not completed

// "KR_GWP_EPREFIX", ...; any other code is named by KR_StatusName.
const char* KR_GwpStatusName(int status) noexcept;

// ---- Modes and options ----------------------------------------------------------------------------------

inline constexpr int KR_GWP_MODE_RAW = 90;               // 'Z': no framing; one transport unit is one message
inline constexpr int KR_GWP_MODE_FRAMED = 92;            // '\\': the frame above
inline constexpr int KR_GWP_MODE_TAGGED = 94;            // '^': the frame above carrying tagged fields
inline constexpr int KR_GWP_MODE_HANDSHAKE = 96;         // tagged, after a handshake
inline constexpr int KR_GWP_MODE_HANDSHAKE_LEGACY = 98;  // as 96, also offering the legacy protocol
inline constexpr int KR_GWP_MODE_HANDSHAKE_100 = 100;    // as 96 (what else sets it apart is unknown here)

// Option bits of KR_GwpSetup: bits 0-7 (behaviour), 8-11 and 12-15 are kept as three separate fields.
// Bits above 15 are refused (KR_EINVAL).
inline constexpr unsigned KR_GWP_OPT_LOCK = 0x0001;  // guard every operation with the context's mutex

// Marker of a live context: bytes 40 47 57 50 in memory on this (little-endian) platform.
inline constexpr uint32_t KR_GWP_MARKER = 0x50574740;

// Defaults of a fresh context; the queues set their own with KR_GwpSetLimits.
inline constexpr std::size_t KR_GWP_DEFAULT_MAX_MESSAGE = std::size_t{1} << 20;
inline constexpr std::size_t KR_GWP_DEFAULT_UNIT = 16384;

// ---- Callbacks ------------------------------------------------------------------------------------------

struct KR_GwpContext;

// One part of a frame being written (as struct iovec, but const).
struct KR_GwpPart {
  const void* data;
  std::size_t len;
};

// Transport read: receive at most `size` bytes into buf, *got the count. One call receives one unit of the
// transport (a datagram, or what a stream read returned); 0 bytes means the peer closed the stream. The
// transport handles EINTR itself and reports failures as KR_ statuses.
using KR_GwpTransportReadFn = int (*)(KR_GwpContext* ctx, void* buf, std::size_t size, std::size_t* got);
// Transport write: write all len bytes as one unit (*written the count) or fail.
using KR_GwpTransportWriteFn = int (*)(KR_GwpContext* ctx, const void* data, std::size_t len,
                                       std::size_t* written);
// Frame splitter (write side): receives the whole frame as `count` parts and must write it, as one unit or
// as pieces, through the transport writer. The default joins the parts and makes one transport write;
// KR_GWP_ETOOBIG when the frame exceeds the unit size set by KR_GwpSetLimits (max_unit non-zero).
using KR_GwpFrameSplitterFn = int (*)(KR_GwpContext* ctx, const KR_GwpPart* parts, std::size_t count);
// Frame joiner (read side): reads the next unit(s) through the transport reader and appends the frame
// bytes they carry to `receive`. *control_type (0 for data) is for transports whose pieces carry one
// (the queues' control messages); ReadMessage reports the value set by the call that completed the frame.
using KR_GwpFrameJoinerFn = int (*)(KR_GwpContext* ctx, KR_GwpBuffer* receive, int* control_type);
// Frame writer: frames one message and hands it to the splitter.
using KR_GwpFrameWriterFn = int (*)(KR_GwpContext* ctx, const void* data, std::size_t len);
// Frame parser: looks for one complete frame at the front of `receive`. KR_SUCCESS (payload copied,
// *len its length, frame consumed), KR_CONTINUE (need more bytes), KR_GWP_ETRUNC (cut copy, *len = size,
// frame consumed), or a refusal (KR_GWP_EPREFIX, KR_EBADMSG) with `receive` unchanged.
using KR_GwpFrameParserFn = int (*)(KR_GwpContext* ctx, KR_GwpBuffer* receive, void* buf, std::size_t size,
                                    std::size_t* len);
// Per-message clean-up: called after every read and write, whatever its result.
using KR_GwpCleanupFn = void (*)(KR_GwpContext* ctx);

// ---- Context --------------------------------------------------------------------------------------------

inline constexpr int KR_GWP_METHOD_MAX = 4;
inline constexpr std::size_t KR_GWP_METHOD_NAME_SIZE = 32;

// One encryption method offered in the handshake of modes 96-100. Only the name travels; the methods'
// own callbacks are not built (the module never uses these modes).
struct KR_GwpMethod {
  char name[KR_GWP_METHOD_NAME_SIZE];
};

struct KR_GwpContext {
  KR_GwpContext() = default;
  ~KR_GwpContext() = default;  // members release the buffers and the mutex
  KR_GwpContext(const KR_GwpContext&) = delete;
  KR_GwpContext& operator=(const KR_GwpContext&) = delete;

  uint32_t marker = 0;
  int state = 0;  // 0 unset, 1 set up, 2 ready
  int mode = 0;
  uint8_t options_low = 0;   // option bits 0-7
  uint8_t options_mid = 0;   // option bits 8-11
  uint8_t options_high = 0;  // option bits 12-15

  KR_GwpTransportReadFn transport_read = nullptr;
  KR_GwpTransportWriteFn transport_write = nullptr;
  KR_GwpFrameSplitterFn splitter = nullptr;
  KR_GwpFrameJoinerFn joiner = nullptr;
  KR_GwpFrameWriterFn writer = nullptr;
  KR_GwpFrameParserFn parser = nullptr;
  KR_GwpCleanupFn cleanup = nullptr;
  void* user = nullptr;  // for the callbacks; never touched by the library

  KR_Mutex lock;  // live only with KR_GWP_OPT_LOCK

  std::size_t max_message = KR_GWP_DEFAULT_MAX_MESSAGE;  // largest payload accepted in a frame
  std::size_t unit = KR_GWP_DEFAULT_UNIT;                // room offered to one transport read
  std::size_t max_unit = 0;                              // largest unit the default splitter writes; 0 any

  KR_GwpBuffer receive;  // bytes received and not yet delivered (a partial frame waits here)
  KR_GwpBuffer frame;    // scratch for building and unwrapping frames
  uint64_t frames_written = 0;

  // Modes 96-100.
  KR_GwpMethod methods[KR_GWP_METHOD_MAX] = {};
  int method_count = 0;
  bool handshake_done = false;
};

// Set-up: marker, state 1, mode, options; installs the mode's default for every callback still null.
// KR_EINVAL for an unknown mode or option bits above 15. A context already set up may be set up again
// while no other thread uses it (callbacks set by the owner are kept; the receive buffer is emptied).
[[nodiscard]] int KR_GwpSetup(KR_GwpContext* ctx, int mode, unsigned options);

// One setter per callback. A null function puts back the mode's default. Allowed in states 1 and 2.
[[nodiscard]] int KR_GwpSetTransportRead(KR_GwpContext* ctx, KR_GwpTransportReadFn fn);
[[nodiscard]] int KR_GwpSetTransportWrite(KR_GwpContext* ctx, KR_GwpTransportWriteFn fn);
[[nodiscard]] int KR_GwpSetSplitter(KR_GwpContext* ctx, KR_GwpFrameSplitterFn fn);
[[nodiscard]] int KR_GwpSetJoiner(KR_GwpContext* ctx, KR_GwpFrameJoinerFn fn);
[[nodiscard]] int KR_GwpSetWriter(KR_GwpContext* ctx, KR_GwpFrameWriterFn fn);
[[nodiscard]] int KR_GwpSetParser(KR_GwpContext* ctx, KR_GwpFrameParserFn fn);
[[nodiscard]] int KR_GwpSetCleanup(KR_GwpContext* ctx, KR_GwpCleanupFn fn);
[[nodiscard]] int KR_GwpSetUser(KR_GwpContext* ctx, void* user);
// max_message: largest payload (>= 1); unit: room per transport read (>= 1); max_unit: 0 or >= 1.
[[nodiscard]] int KR_GwpSetLimits(KR_GwpContext* ctx, std::size_t max_message, std::size_t unit,
                                  std::size_t max_unit);

// State 1 -> 2. KR_EINVAL from any other state.
[[nodiscard]] int KR_GwpReady(KR_GwpContext* ctx);

// Writes one message. Mode 90: the transport writer gets the data unchanged. Other modes: the frame
// writer frames it and the splitter writes it. *written (may be null) is len on success, else 0.
// KR_GWP_ETOOBIG when len exceeds max_message; modes 96-100 before the handshake: KR_GWP_EHANDSHAKE.
[[nodiscard]] int KR_GwpWriteMessage(KR_GwpContext* ctx, const void* data, std::size_t len,
                                     std::size_t* written);

// Reads one message: parses what is already received and calls the joiner until a frame is complete.
// KR_SUCCESS with *len; KR_GWP_ETRUNC when cut to `size` (*len = size; the message is gone);
// KR_GWP_EPREFIX or KR_EBADMSG for malformed input, left in the receive buffer (see KR_GwpDiscardInput);
// a joiner or transport failure as it came (the bytes received so far stay). The peer closing a stream
// (a transport read of 0 bytes) is KR_EPIPE in the framed modes. Mode 90: one transport unit, which may
// be empty. *control_type (may be null) as set by the joiner, 0 for data.
[[nodiscard]] int KR_GwpReadMessage(KR_GwpContext* ctx, void* buf, std::size_t size, std::size_t* len,
                                    int* control_type);

// How to get past malformed input after a read refused it.
// Drop everything received (datagram transports: the unit, or joined message, is lost as a whole).
inline constexpr int KR_GWP_DISCARD_ALL = 1;
// Drop at least one byte, then up to the next place where a prefix could start (byte streams).
inline constexpr int KR_GWP_DISCARD_TO_PREFIX = 2;
// *dropped (may be null) receives the count of bytes dropped. KR_EINVAL for another `how`. A caller that
// replaces the transport (a new writer connected to a stream) drops with KR_GWP_DISCARD_ALL as well, so
// that a frame cut off by the old one is not glued to the new one's bytes.
[[nodiscard]] int KR_GwpDiscardInput(KR_GwpContext* ctx, int how, std::size_t* dropped);

// Releases the buffers and the mutex; the marker is cleared (state 0). Any later operation but
// KR_GwpSetup is KR_EINVAL.
[[nodiscard]] int KR_GwpFree(KR_GwpContext* ctx);

// ---- Mode 92, pure (no context) -------------------------------------------------------------------------

inline constexpr std::size_t KR_GWP92_PREFIX_LEN = 12;
extern const uint8_t KR_GWP92_PREFIX[KR_GWP92_PREFIX_LEN];
// '[' is searched within this many bytes after the prefix; with more than prefix + this many bytes
// present and no '[', the frame is malformed.
inline constexpr std::size_t KR_GWP92_LENGTH_WINDOW = 30;
// Largest header written: prefix, 20 digits (any size_t), '['.
inline constexpr std::size_t KR_GWP92_HEADER_MAX = KR_GWP92_PREFIX_LEN + 20 + 1;

// Bytes of the frame of a payload of len bytes.
std::size_t KR_GwpFrameSize92(std::size_t len) noexcept;

// The frame into a caller buffer: KR_SUCCESS with *frame_len, KR_ENOBUFS (nothing useful written) when
// out_size < KR_GwpFrameSize92(len). data may be null when len is 0.
[[nodiscard]] int KR_GwpFrameMode92(const void* data, std::size_t len, void* out, std::size_t out_size,
                                    std::size_t* frame_len);

// The frame as four parts without copying the payload: prefix, length and '[', payload, ']'. The parts
// point into `frame` (and at data), so both must outlive their use.
struct KR_GwpFrame92 {
  uint8_t digits[21];  // length digits and '['
  KR_GwpPart parts[4];
};
[[nodiscard]] int KR_GwpFrameMode92Parts(const void* data, std::size_t len, KR_GwpFrame92* frame);

// Looks at the front of `b` without changing it: KR_SUCCESS with the header size (prefix, digits and
// '[') and payload size of a complete frame; KR_CONTINUE when more bytes are needed; KR_GWP_EPREFIX;
// KR_EBADMSG (no '[' in the window, a non-digit, a length above max_message, or no ']' at the end).
[[nodiscard]] int KR_GwpPeekMode92(const KR_GwpBuffer* b, std::size_t max_message, std::size_t* header_len,
                                   std::size_t* payload_len);

// Resumable parse: call again after more bytes arrive in `b`. Statuses as KR_GwpPeekMode92; on
// KR_SUCCESS the payload is copied to buf, *len its length, and the frame consumed; when size is short,
// `size` bytes are copied, *len = size, the frame consumed and KR_GWP_ETRUNC returned. Refusals and
// KR_CONTINUE leave `b` unchanged (*len = 0).
[[nodiscard]] int KR_GwpParseMode92(KR_GwpBuffer* b, std::size_t max_message, void* buf, std::size_t size,
                                    std::size_t* len);

// Drops at least one byte (when any is held) and then every byte up to the next FE that is followed by FF
// or is the last byte held: the next place a prefix can start. Returns the count dropped.
std::size_t KR_GwpSkipToPrefix92(KR_GwpBuffer* b) noexcept;
