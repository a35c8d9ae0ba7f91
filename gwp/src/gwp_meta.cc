/*
 * Holds the per-mode table that a context looks up by mode number, along with the default
 * callbacks its rows point at, the encoder and reader of tagged fields, and the handshake offer
 * builder and checker. Writes pass down a chain: the tagged writer wraps the message as field "m",
 * the framed writer turns it into the four mode-92 parts, and the splitter joins those into
 * ctx->frame for one transport write. Reads go the other way: the joiner appends one transport
 * read to the receive buffer, and the mode's parser takes at most one message out of it. The
 * handshake functions need a marked context in state 1 or 2 whose mode row has the handshake flag,
 * and Accept sets ctx->handshake_done.
 */
#include "gwp_meta.h"

#include <cstring>

// Every handshake offer sends this name as a "proto" field, and every handshake mode accepts it;
// the legacy name below is offered and accepted only in KR_GWP_MODE_HANDSHAKE_LEGACY.
const char KR_GWP_PROTO_NAME[] = "KR-GWP01";
const char KR_GWP_PROTO_LEGACY[] = "mimfalalegado";

namespace {

// FieldIs compares these tags by length and bytes, so a longer tag that starts with one of them
// does not match.
constexpr char kTagMessage[] = "m";
constexpr char kTagHandshake[] = "handshake";
constexpr char kTagProto[] = "proto";
constexpr char kTagMethod[] = "msgcripto";

// Longest decimal we print or accept: every size_t fits in 20 digits.
constexpr std::size_t kMaxDigits = 20;

// Writes v in decimal with no leading zeros and returns the digit count; zero gives "0". Digits
// land lowest first in rev and are copied out reversed: 100 fills rev with '0','0','1', out gets
// "100" and 3 is returned. `out` needs room for up to kMaxDigits bytes.
std::size_t Decimal(std::size_t v, uint8_t* out) noexcept {
  uint8_t rev[kMaxDigits];
  std::size_t n = 0;
  do {
    rev[n++] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = rev[n - 1 - i];
  return n;
}

// Counts digits by formatting into scratch, so the count always agrees with what Decimal writes.
std::size_t DecimalDigits(std::size_t v) noexcept {
  uint8_t scratch[kMaxDigits];
  return Decimal(v, scratch);
}

// Reads digits from p[*at, end) up to `stop`, leaving *at on the stop byte. False for no digits, a
// non-digit, a missing stop or a value above `limit`.
bool ReadNumber(const uint8_t* p, std::size_t end, std::size_t* at, uint8_t stop, std::size_t limit,
                std::size_t* value) noexcept {
  std::size_t i = *at;
  std::size_t v = 0;
  while (i < end && p[i] != stop) {
    // Leading zeros pass; a sign, a space or any other non-digit ends the read with false.
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<std::size_t>(p[i] - '0');
    if (v > limit) return false;  // per digit, so it cannot overflow
    ++i;
  }
  if (i == *at || i == end) return false;
  *at = i;
  *value = v;
  return true;
}

// Lengths must agree before the bytes are compared, so "m" does not match a field tagged "mm".
bool FieldIs(const KR_GwpTagField& f, const char* text) noexcept {
  const std::size_t n = strlen(text);
  return f.tag_len == n && memcmp(f.tag, text, n) == 0;
}

bool ValueIs(const KR_GwpTagField& f, const char* text) noexcept {
  const std::size_t n = strlen(text);
  // The n == 0 guard skips memcmp, so an empty value is never read through its pointer.
  return f.value_len == n && (n == 0 || memcmp(f.value, text, n) == 0);
}

// One row per mode, searched linearly by KR_GwpModeFind. Every row starts with the no-transport
// callbacks and the default splitter and joiner. The three handshake rows use the tagged writer
// and parser, so they differ from the tagged mode only in the handshake flag and in how Build and
// Accept treat them.
const KR_GwpMode kModes[] = {
    {KR_GWP_MODE_RAW, 'Z', "raw", false, false, false, KR_GwpNoTransportRead, KR_GwpNoTransportWrite,
     KR_GwpDefaultSplitter, KR_GwpDefaultJoiner, KR_GwpRawWriter, KR_GwpRawParser, KR_GwpNoCleanup},
    {KR_GWP_MODE_FRAMED, '\\', "framed", true, false, false, KR_GwpNoTransportRead, KR_GwpNoTransportWrite,
     KR_GwpDefaultSplitter, KR_GwpDefaultJoiner, KR_GwpFramedWriter, KR_GwpFramedParser, KR_GwpNoCleanup},
    {KR_GWP_MODE_TAGGED, '^', "tagged", true, true, false, KR_GwpNoTransportRead, KR_GwpNoTransportWrite,
     KR_GwpDefaultSplitter, KR_GwpDefaultJoiner, KR_GwpTaggedWriter, KR_GwpTaggedParser, KR_GwpNoCleanup},
    {KR_GWP_MODE_HANDSHAKE, 0, "handshake", true, true, true, KR_GwpNoTransportRead, KR_GwpNoTransportWrite,
     KR_GwpDefaultSplitter, KR_GwpDefaultJoiner, KR_GwpTaggedWriter, KR_GwpTaggedParser, KR_GwpNoCleanup},
    {KR_GWP_MODE_HANDSHAKE_LEGACY, 0, "handshake-legacy", true, true, true, KR_GwpNoTransportRead,
     KR_GwpNoTransportWrite, KR_GwpDefaultSplitter, KR_GwpDefaultJoiner, KR_GwpTaggedWriter,
     KR_GwpTaggedParser, KR_GwpNoCleanup},
    {KR_GWP_MODE_HANDSHAKE_100, 0, "handshake-100", true, true, true, KR_GwpNoTransportRead,
     KR_GwpNoTransportWrite, KR_GwpDefaultSplitter, KR_GwpDefaultJoiner, KR_GwpTaggedWriter,
     KR_GwpTaggedParser, KR_GwpNoCleanup},
};

}  // namespace

// Returns a pointer into the static table, valid for the whole run, or null for any number not
// listed.
const KR_GwpMode* KR_GwpModeFind(int mode) noexcept {
  for (const KR_GwpMode& row : kModes) {
    if (row.mode == mode) return &row;
  }
  return nullptr;
}

// ---- Default callbacks ----------------------------------------------------------------------------------

int KR_GwpNoTransportRead(KR_GwpContext*, void*, std::size_t, std::size_t* got) {
  // Zeroed first, so a caller that looks at *got after the failure sees no bytes.
  if (got != nullptr) *got = 0;
  return KR_ENOTCONN;
}

int KR_GwpNoTransportWrite(KR_GwpContext*, const void*, std::size_t, std::size_t* written) {
  if (written != nullptr) *written = 0;
  return KR_ENOTCONN;
}

int KR_GwpDefaultSplitter(KR_GwpContext* ctx, const KR_GwpPart* parts, std::size_t count) {
  // The check against KR_GWP_BUFFER_MAX - total comes before each add, so the sum cannot wrap:
  // with total at KR_GWP_BUFFER_MAX - 3, a part of 4 is refused.
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].len > KR_GWP_BUFFER_MAX - total) return KR_GWP_ETOOBIG;
    total += parts[i].len;
  }
  // A max_unit of 0 means no limit; otherwise it bounds the whole frame, prefix and brackets
  // included.
  if (ctx->max_unit != 0 && total > ctx->max_unit) return KR_GWP_ETOOBIG;
  // Clearing first drops anything left by an earlier failed call, and the full total is reserved
  // before the appends.
  int rc = KR_GwpBufferClear(&ctx->frame);
  if (rc == KR_SUCCESS) rc = KR_GwpBufferReserve(&ctx->frame, total);
  for (std::size_t i = 0; i < count && rc == KR_SUCCESS; ++i) {
    rc = KR_GwpBufferAppend(&ctx->frame, parts[i].data, parts[i].len);
  }
  if (rc != KR_SUCCESS) return rc;
  std::size_t written = 0;
  rc = ctx->transport_write(ctx, KR_GwpBufferData(&ctx->frame), total, &written);
  if (rc == KR_SUCCESS && written != total) rc = KR_ECONNRESET;  // a cut frame would poison the stream
  (void)KR_GwpBufferClear(&ctx->frame);
  return rc;
}

int KR_GwpDefaultJoiner(KR_GwpContext* ctx, KR_GwpBuffer* receive, int* control_type) {
  if (control_type != nullptr) *control_type = 0;
  // The transport fills ctx->unit bytes at the tail, and only the bytes it reports are committed,
  // so a partial frame already in receive stays ahead of the new bytes.
  int rc = KR_GwpBufferReserve(receive, ctx->unit);
  if (rc != KR_SUCCESS) return rc;
  std::size_t got = 0;
  rc = ctx->transport_read(ctx, KR_GwpBufferTail(receive), ctx->unit, &got);
  if (rc != KR_SUCCESS) return rc;
  // A transport that claims more than it was given has already written past the area.
  KR_GWP_ASSERT(got <= ctx->unit);
  rc = KR_GwpBufferCommit(receive, got);
  if (rc != KR_SUCCESS) return rc;
  const KR_GwpMode* row = KR_GwpModeFind(ctx->mode);
  // A zero-byte read ends a framed mode with KR_EPIPE and keeps what receive already holds; in raw
  // mode it is a success, so an empty datagram reaches the parser as an empty message.
  if (got == 0 && row != nullptr && row->framed)
    return KR_EPIPE;  // the stream ended: no more bytes will come
  return KR_SUCCESS;
}

int KR_GwpRawWriter(KR_GwpContext* ctx, const void* data, std::size_t len) {
  // Raw mode has no frame, so max_unit applies to the data itself; a short write becomes
  // KR_ECONNRESET, as in the splitter.
  if (ctx->max_unit != 0 && len > ctx->max_unit) return KR_GWP_ETOOBIG;
  std::size_t written = 0;
  int rc = ctx->transport_write(ctx, data, len, &written);
  if (rc == KR_SUCCESS && written != len) rc = KR_ECONNRESET;
  return rc;
}

// Takes everything in receive as one message and empties the buffer even when the copy was cut, so
// the extra bytes are lost and KR_GWP_ETRUNC says so: a 16-byte unit read into 4 bytes yields 4
// bytes and ETRUNC.
int KR_GwpRawParser(KR_GwpContext*, KR_GwpBuffer* receive, void* buf, std::size_t size, std::size_t* len) {
  const std::size_t n = KR_GwpBufferLength(receive);
  const std::size_t copy = n < size ? n : size;
  if (copy != 0) memcpy(buf, KR_GwpBufferData(receive), copy);
  *len = copy;
  int rc = KR_GwpBufferClear(receive);
  if (rc != KR_SUCCESS) return rc;
  return copy < n ? KR_GWP_ETRUNC : KR_SUCCESS;
}

int KR_GwpFramedWriter(KR_GwpContext* ctx, const void* data, std::size_t len) {
  // max_message bounds the payload before any frame is built; the four parts then go to
  // ctx->splitter, which the owner may have replaced.
  if (len > ctx->max_message) return KR_GWP_ETOOBIG;
  KR_GwpFrame92 frame;
  int rc = KR_GwpFrameMode92Parts(data, len, &frame);
  if (rc != KR_SUCCESS) return rc;
  return ctx->splitter(ctx, frame.parts, 4);
}

int KR_GwpFramedParser(KR_GwpContext* ctx, KR_GwpBuffer* receive, void* buf, std::size_t size,
                       std::size_t* len) {
  return KR_GwpParseMode92(receive, ctx->max_message, buf, size, len);
}

int KR_GwpTaggedWriter(KR_GwpContext* ctx, const void* data, std::size_t len) {
  // A buffer of its own: ctx->frame belongs to the splitter, which runs while this one is still in use.
  KR_GwpBuffer fields;
  // Field "m" becomes the mode-92 payload: "hi" gives the payload "6[1(m)hi". max_message
  // therefore bounds the encoded field, not the bare message.
  int rc = KR_GwpTagFieldAppend(&fields, kTagMessage, data, len);
  if (rc != KR_SUCCESS) return rc;
  return KR_GwpFramedWriter(ctx, KR_GwpBufferData(&fields), KR_GwpBufferLength(&fields));
}

int KR_GwpTaggedParser(KR_GwpContext* ctx, KR_GwpBuffer* receive, void* buf, std::size_t size,
                       std::size_t* len) {
  *len = 0;
  std::size_t header = 0;
  std::size_t payload = 0;
  int rc = KR_GwpPeekMode92(receive, ctx->max_message, &header, &payload);
  if (rc != KR_SUCCESS) return rc;
  // Fields are checked before anything is consumed, so a refused frame stays where it was.
  KR_GwpTagField field{};
  rc = KR_GwpTagFieldFind(KR_GwpBufferData(receive) + header, payload, kTagMessage, &field);
  // A malformed payload and a missing "m" both become KR_EBADMSG, and the frame stays in receive
  // until the caller discards it.
  if (rc != KR_SUCCESS) return KR_EBADMSG;
  const std::size_t copy = field.value_len < size ? field.value_len : size;
  if (copy != 0) memcpy(buf, field.value, copy);
  // The frame is consumed even when the copy was cut: the header, the payload and the closing byte
  // after it.
  rc = KR_GwpBufferConsume(receive, header + payload + 1);
  if (rc != KR_SUCCESS) return rc;
  *len = copy;
  return copy < field.value_len ? KR_GWP_ETRUNC : KR_SUCCESS;
}

void KR_GwpNoCleanup(KR_GwpContext*) {}

// ---- Tagged fields --------------------------------------------------------------------------------------

std::size_t KR_GwpTagFieldSize(std::size_t tag_len, std::size_t value_len) noexcept {
  // N counts digits(T), '(', the tag, ')' and the value; the field adds digits(N) and '['. For tag
  // "m" with a 96-byte value, N = 1 + 1 + 1 + 1 + 96 = 100, three digits, so the size is 3 + 1 +
  // 100 = 104.
  const std::size_t n = DecimalDigits(tag_len) + 1 + tag_len + 1 + value_len;
  return DecimalDigits(n) + 1 + n;
}

void KR_GwpTagFieldEmit(uint8_t* out, std::size_t n, const char* tag, std::size_t tag_len, const void* value,
                        std::size_t value_len) {
  uint8_t t_digits[kMaxDigits];
  // T is formatted first so that its digit count can enter the check on n.
  const std::size_t t_len = Decimal(tag_len, t_digits);
  // The guard comes before the first byte is written: the caller sized `out` from n, so a wrong n would
  // otherwise write past it.
  KR_GWP_ASSERT(n == t_len + 1 + tag_len + 1 + value_len);
  std::size_t at = Decimal(n, out);
  out[at++] = '[';
  memcpy(out + at, t_digits, t_len);
  at += t_len;
  out[at++] = '(';
  memcpy(out + at, tag, tag_len);
  at += tag_len;
  out[at++] = ')';
  // memcpy is skipped for an empty value, so a null value pointer with length 0 is never read.
  if (value_len != 0) memcpy(out + at, value, value_len);
}

int KR_GwpTagFieldAppend(KR_GwpBuffer* out, const char* tag, const void* value, std::size_t value_len) {
  // These are refused with KR_EINVAL: a null buffer or tag, an empty tag, and a null value with a
  // nonzero length.
  if (out == nullptr || tag == nullptr || tag[0] == '\0' || (value == nullptr && value_len != 0)) {
    return KR_EINVAL;
  }
  const std::size_t tag_len = strlen(tag);
  // Oversized lengths are refused before they are summed in KR_GwpTagFieldSize.
  if (tag_len > KR_GWP_BUFFER_MAX || value_len > KR_GWP_BUFFER_MAX) return KR_ENOMEM;
  const std::size_t size = KR_GwpTagFieldSize(tag_len, value_len);
  int rc = KR_GwpBufferReserve(out, size);
  if (rc != KR_SUCCESS) return rc;
  // N is computed the same way KR_GwpTagFieldSize computes it, so the assertion in
  // KR_GwpTagFieldEmit holds for every call made from here.
  const std::size_t n = DecimalDigits(tag_len) + 1 + tag_len + 1 + value_len;
  KR_GwpTagFieldEmit(KR_GwpBufferTail(out), n, tag, tag_len, value, value_len);
  return KR_GwpBufferCommit(out, size);
}

// Reads N up to '[' with N capped at len, then reads T up to '(' inside those N bytes with T
// capped at N, and requires ')' exactly T bytes after '('. The value is the rest up to the end of
// N. For "6[1(m)hi" at pos 0: N = 6, at = 2, end = 8, T = 1, at = 4, tag "m", value "hi" from 6 to
// 8, and *pos becomes 8.
int KR_GwpTagFieldNext(const void* data, std::size_t len, std::size_t* pos, KR_GwpTagField* field) {
  if ((data == nullptr && len != 0) || pos == nullptr || field == nullptr || *pos > len) return KR_EINVAL;
  // Exactly at the end is KR_FINISHED, so empty data yields no fields rather than an error.
  if (*pos == len) return KR_FINISHED;
  const auto* p = static_cast<const uint8_t*>(data);
  std::size_t at = *pos;
  std::size_t n = 0;
  if (!ReadNumber(p, len, &at, '[', len, &n)) return KR_EBADMSG;
  ++at;  // '['
  // Written as a subtraction so a huge N cannot wrap at + n.
  if (n > len - at) return KR_EBADMSG;
  const std::size_t end = at + n;
  std::size_t t = 0;
  if (!ReadNumber(p, end, &at, '(', n, &t)) return KR_EBADMSG;
  ++at;  // '('
  // t >= end - at also keeps room for the ')' itself; a ')' anywhere else is refused, as in
  // "6[1(m]hi".
  if (t >= end - at || p[at + t] != ')') return KR_EBADMSG;
  field->tag = p + at;
  field->tag_len = t;
  field->value = p + at + t + 1;
  field->value_len = end - (at + t + 1);
  *pos = end;
  return KR_SUCCESS;
}

// Stops at the first matching tag; a malformed field before it ends the walk with KR_EBADMSG, and
// reaching the end gives KR_NOTFOUND.
int KR_GwpTagFieldFind(const void* data, std::size_t len, const char* tag, KR_GwpTagField* field) {
  if (tag == nullptr || field == nullptr) return KR_EINVAL;
  std::size_t pos = 0;
  for (;;) {
    int rc = KR_GwpTagFieldNext(data, len, &pos, field);
    if (rc == KR_FINISHED) return KR_NOTFOUND;
    if (rc != KR_SUCCESS) return rc;
    if (FieldIs(*field, tag)) return KR_SUCCESS;
  }
}

// ---- Handshake ------------------------------------------------------------------------------------------

namespace {

bool HandshakeContext(const KR_GwpContext* ctx) noexcept {
  // Only a context with the marker, in state 1 or 2, whose mode row has the handshake flag passes;
  // every handshake call returns KR_EINVAL for any other.
  if (ctx == nullptr || ctx->marker != KR_GWP_MARKER || (ctx->state != 1 && ctx->state != 2)) return false;
  const KR_GwpMode* row = KR_GwpModeFind(ctx->mode);
  return row != nullptr && row->handshake;
}

}  // namespace

int KR_GwpHandshakeAddMethod(KR_GwpContext* ctx, const char* name) {
  if (!HandshakeContext(ctx) || name == nullptr) return KR_EINVAL;
  // strnlen bounds the scan of an unterminated name, and a length that reaches
  // KR_GWP_METHOD_NAME_SIZE is refused so the terminator fits.
  const std::size_t n = strnlen(name, KR_GWP_METHOD_NAME_SIZE);
  if (n == 0 || n >= KR_GWP_METHOD_NAME_SIZE) return KR_EINVAL;
  if (ctx->method_count >= KR_GWP_METHOD_MAX) return KR_ENOMEM;
  // Methods are stored in the order added, with no duplicate check; that order gives the index
  // Accept reports.
  KR_GwpMethod& m = ctx->methods[ctx->method_count];
  memcpy(m.name, name, n);
  m.name[n] = '\0';
  ++ctx->method_count;
  return KR_SUCCESS;
}

int KR_GwpHandshakeBuild(KR_GwpContext* ctx, KR_GwpBuffer* out) {
  if (!HandshakeContext(ctx) || out == nullptr) return KR_EINVAL;
  // The fields go in a fixed order: handshake, our proto, the legacy proto only in the legacy
  // mode, then one method field per method. On failure the loop stops, and fields already appended
  // stay in out.
  int rc = KR_GwpTagFieldAppend(out, kTagHandshake, "0", 1);
  if (rc == KR_SUCCESS)
    rc = KR_GwpTagFieldAppend(out, kTagProto, KR_GWP_PROTO_NAME, strlen(KR_GWP_PROTO_NAME));
  if (rc == KR_SUCCESS && ctx->mode == KR_GWP_MODE_HANDSHAKE_LEGACY) {
    rc = KR_GwpTagFieldAppend(out, kTagProto, KR_GWP_PROTO_LEGACY, strlen(KR_GWP_PROTO_LEGACY));
  }
  for (int i = 0; i < ctx->method_count && rc == KR_SUCCESS; ++i) {
    rc = KR_GwpTagFieldAppend(out, kTagMethod, ctx->methods[i].name, strlen(ctx->methods[i].name));
  }
  return rc;
}

int KR_GwpHandshakeAccept(KR_GwpContext* ctx, const void* fields, std::size_t len, int* method) {
  // Set to -1 first, so every refusal leaves *method at -1.
  if (method != nullptr) *method = -1;
  if (!HandshakeContext(ctx) || (fields == nullptr && len != 0)) return KR_EINVAL;
  bool opened = false;
  bool proto_ok = false;
  int agreed = -1;
  std::size_t pos = 0;
  KR_GwpTagField f{};
  int rc = KR_SUCCESS;
  // Unknown tags are skipped. Once true, opened and proto_ok stay true. Only the first peer method
  // that matches one of ours counts: ours aes, 3des against the peer's rot13, 3des gives index 1.
  while ((rc = KR_GwpTagFieldNext(fields, len, &pos, &f)) == KR_SUCCESS) {
    if (FieldIs(f, kTagHandshake)) {
      opened = opened || ValueIs(f, "0");
    } else if (FieldIs(f, kTagProto)) {
      proto_ok = proto_ok || ValueIs(f, KR_GWP_PROTO_NAME) ||
                 (ctx->mode == KR_GWP_MODE_HANDSHAKE_LEGACY && ValueIs(f, KR_GWP_PROTO_LEGACY));
    } else if (FieldIs(f, kTagMethod) && agreed < 0) {
      for (int i = 0; i < ctx->method_count; ++i) {
        if (ValueIs(f, ctx->methods[i].name)) {
          agreed = i;
          break;
        }
      }
    }
  }
  // Only a clean end counts: a malformed field anywhere refuses the whole offer, even when the
  // needed fields came first.
  if (rc != KR_FINISHED) return KR_EBADMSG;
  if (!opened) return KR_EBADMSG;
  // A matching method is enough without a matching proto, and a matching proto is enough without a
  // method.
  if (!proto_ok && agreed < 0) return KR_GWP_ENOPROTO;
  // Set only after every check has passed, so a refused offer leaves handshake_done as it was.
  ctx->handshake_done = true;
  if (method != nullptr) *method = agreed;
  return KR_SUCCESS;
}
