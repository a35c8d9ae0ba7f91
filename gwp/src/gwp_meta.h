// GWP modes: what each mode is, its default callbacks, and the tagged fields of modes 94 to 100.
//
// gwp.cc holds the context engine and the pure mode-92 frame code; this file holds everything that
// differs from mode to mode, as one table (KR_GwpModeFind), so that adding a mode is adding a row.
//
// Tagged field (modes 94-100):
//
//   N '[' T '(' tag ')' value
//
// T is the tag's length in decimal; N, in decimal, counts every byte after its '[' (the digits of T, '(',
// the tag, ')' and the value). No leading zeros. Example: tag "m", value "hi" -> "6[1(m)hi".
//
// Frame of modes 94-100 (the layout is this system's own choice): a mode-92 frame whose payload is a
// sequence of tagged fields: the message under tag "m", optional user data under "u". Unknown tags are
// skipped by the reader.
//
// Handshake of modes 96-100, as far as it is built here: the offer is a sequence of tagged fields
// "handshake" = "0", "proto" = KR_GWP_PROTO_NAME (mode 98 adds "proto" = "mimfalalegado"), and one
// "msgcripto" per offered method. KR_GwpHandshakeAccept checks a peer's offer and marks the handshake done.
// Left out: carrying the exchange on the wire (the caller frames the offer with KR_GwpFrameMode92 and
// sends it), the answer fields, the methods' own callbacks and any encryption. Reads and writes in these
// modes refuse with KR_GWP_EHANDSHAKE until the handshake is done.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gwp.h"
#include "gwp_buffer.h"

// ---- Mode table -----------------------------------------------------------------------------------------

struct KR_GwpMode {
  int mode;
  char letter;  // the mode's character ('Z', '\\', '^', ...; 0 for the modes that have none)
  const char* name;
  bool framed;     // mode-92 frame on the wire
  bool tagged;     // the frame's payload is tagged fields
  bool handshake;  // reads and writes need a completed handshake
  KR_GwpTransportReadFn transport_read;
  KR_GwpTransportWriteFn transport_write;
  KR_GwpFrameSplitterFn splitter;
  KR_GwpFrameJoinerFn joiner;
  KR_GwpFrameWriterFn writer;
  KR_GwpFrameParserFn parser;
  KR_GwpCleanupFn cleanup;
};

// The row of a mode; null for an unknown mode.
const KR_GwpMode* KR_GwpModeFind(int mode) noexcept;

// ---- Default callbacks ----------------------------------------------------------------------------------

// No transport attached: both fail with KR_ENOTCONN.
[[nodiscard]] int KR_GwpNoTransportRead(KR_GwpContext* ctx, void* buf, std::size_t size, std::size_t* got);
[[nodiscard]] int KR_GwpNoTransportWrite(KR_GwpContext* ctx, const void* data, std::size_t len,
                                         std::size_t* written);
// Joins the parts into ctx->frame and makes one transport write. KR_GWP_ETOOBIG past ctx->max_unit; a
// transport that reports fewer bytes than the frame gives KR_ECONNRESET.
[[nodiscard]] int KR_GwpDefaultSplitter(KR_GwpContext* ctx, const KR_GwpPart* parts, std::size_t count);
// One transport read of up to ctx->unit bytes appended to `receive`; *control_type = 0.
[[nodiscard]] int KR_GwpDefaultJoiner(KR_GwpContext* ctx, KR_GwpBuffer* receive, int* control_type);
// Mode 90: the transport writer gets the data; the parser hands over everything received as one message.
[[nodiscard]] int KR_GwpRawWriter(KR_GwpContext* ctx, const void* data, std::size_t len);
[[nodiscard]] int KR_GwpRawParser(KR_GwpContext* ctx, KR_GwpBuffer* receive, void* buf, std::size_t size,
                                  std::size_t* len);
// Mode 92: the four parts of KR_GwpFrameMode92Parts to the splitter; KR_GwpParseMode92 with
// ctx->max_message.
[[nodiscard]] int KR_GwpFramedWriter(KR_GwpContext* ctx, const void* data, std::size_t len);
[[nodiscard]] int KR_GwpFramedParser(KR_GwpContext* ctx, KR_GwpBuffer* receive, void* buf, std::size_t size,
                                     std::size_t* len);
// Modes 94-100: the message as field "m" inside a mode-92 frame; the parser delivers field "m". A frame
// whose fields are malformed or lack "m" is KR_EBADMSG and stays in `receive`, as any refused frame.
[[nodiscard]] int KR_GwpTaggedWriter(KR_GwpContext* ctx, const void* data, std::size_t len);
[[nodiscard]] int KR_GwpTaggedParser(KR_GwpContext* ctx, KR_GwpBuffer* receive, void* buf, std::size_t size,
                                     std::size_t* len);
// Does nothing.
void KR_GwpNoCleanup(KR_GwpContext* ctx);

// ---- Tagged fields --------------------------------------------------------------------------------------

// Bytes of the field for a tag and value of these lengths.
std::size_t KR_GwpTagFieldSize(std::size_t tag_len, std::size_t value_len) noexcept;

// Appends one field. KR_EINVAL for an empty tag; KR_ENOMEM from the buffer.
[[nodiscard]] int KR_GwpTagFieldAppend(KR_GwpBuffer* out, const char* tag, const void* value,
                                       std::size_t value_len);

// The writer's last step, public so that its guard can be tested: writes N '[' T '(' tag ')' value with
// the given N and ends the process with an assertion message unless N equals the sum of the parts it
// counts. `out` must hold digits(N) + 1 + N bytes.
void KR_GwpTagFieldEmit(uint8_t* out, std::size_t n, const char* tag, std::size_t tag_len, const void* value,
                        std::size_t value_len);

struct KR_GwpTagField {
  const uint8_t* tag;
  std::size_t tag_len;
  const uint8_t* value;
  std::size_t value_len;
};

// Reads the field at *pos of data[0, len) and advances *pos past it. KR_SUCCESS; KR_FINISHED when *pos is
// at the end; KR_EBADMSG for a malformed field (*pos unchanged).
[[nodiscard]] int KR_GwpTagFieldNext(const void* data, std::size_t len, std::size_t* pos,
                                     KR_GwpTagField* field);

// The first field named `tag`: KR_SUCCESS, KR_NOTFOUND, or KR_EBADMSG when a field before it is malformed.
[[nodiscard]] int KR_GwpTagFieldFind(const void* data, std::size_t len, const char* tag,
                                     KR_GwpTagField* field);

// ---- Handshake (modes 96-100) ---------------------------------------------------------------------------

extern const char KR_GWP_PROTO_NAME[];    // "KR-GWP01"
extern const char KR_GWP_PROTO_LEGACY[];  // "mimfalalegado"

// Adds a method name to the offer (1 to KR_GWP_METHOD_NAME_SIZE - 1 characters). KR_ENOMEM when
// KR_GWP_METHOD_MAX are already offered; KR_EINVAL outside modes 96-100.
[[nodiscard]] int KR_GwpHandshakeAddMethod(KR_GwpContext* ctx, const char* name);
// Appends the offer's fields to `out`.
[[nodiscard]] int KR_GwpHandshakeBuild(KR_GwpContext* ctx, KR_GwpBuffer* out);
// Checks a peer's offer: it must hold "handshake" = "0" (else KR_EBADMSG) and either a "proto" this
// context accepts or a "msgcripto" it offers itself (else KR_GWP_ENOPROTO). On success the handshake is
// done and *method (may be null) receives the index of the agreed method, or -1 when only the protocol
// matched.
[[nodiscard]] int KR_GwpHandshakeAccept(KR_GwpContext* ctx, const void* fields, std::size_t len, int* method);
