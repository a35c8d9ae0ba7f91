// libFuzzer target for the GWP framing: the mode-92 frame builder and resumable parser, the context read
// path over a transport the input drives, and the tagged fields (built by gwp/fuzz/fuzz.cmake).
//
// Every byte area handed to the code under test is a heap block of exactly its size (the parser's input
// sits in a buffer area allocated to the input's length), so AddressSanitizer stops the run at the first
// byte read past it. Beyond "no crash", each case checks what the readers of the queues rely on and calls
// std::abort() when it does not hold:
//   - the parser agrees with an independent reading of the frame layout, for any length limit;
//   - a refused or incomplete frame leaves the buffer as it was; a parsed one consumes exactly its bytes;
//   - a frame built from the input parses back to the same payload however the bytes arrive;
//   - a context reading a stream cut anywhere delivers the same messages as a parse of the whole stream,
//     and messages written through a context come back unchanged;
//   - tagged fields lie inside their data, and fields built from the input read back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gwp.h"
#include "gwp_buffer.h"
#include "gwp_meta.h"
#include "kr_trace.h"
#include "testsupport/kr_fuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A buffer whose area is exactly the given bytes: a read past the data is a read past the allocation.
void FillExact(KR_GwpBuffer* b, const Bytes& bytes) {
  KR_FuzzCheck(KR_GwpBufferFree(b) == KR_SUCCESS);
  if (bytes.empty()) return;
  auto* area = static_cast<uint8_t*>(std::malloc(bytes.size()));
  KR_FuzzCheck(area != nullptr);
  std::memcpy(area, bytes.data(), bytes.size());
  b->area.reset(area);
  b->start = 0;
  b->end = b->size = bytes.size();
}

Bytes Contents(const KR_GwpBuffer& b) {
  const uint8_t* p = KR_GwpBufferData(&b);
  return p == nullptr ? Bytes() : Bytes(p, p + KR_GwpBufferLength(&b));
}

// Length limits worth trying: tiny, the queues' own, and the extremes a direct caller may pass.
std::size_t PickLimit(FuzzedDataProvider& in) {
  static constexpr std::size_t kLimits[] = {0,
                                            1,
                                            5,
                                            64,
                                            1000,
                                            std::size_t{1} << 20,
                                            std::size_t{1} << 29,
                                            static_cast<std::size_t>(-1) / 10,
                                            static_cast<std::size_t>(-1) / 10 + 7,
                                            static_cast<std::size_t>(-1) - 1,
                                            static_cast<std::size_t>(-1)};
  const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kLimits));
  return i < std::size(kLimits) ? kLimits[i] : in.ConsumeIntegral<std::size_t>();
}

// ---- Reference reading of a mode-92 frame ---------------------------------------------------------------

struct Leitura {
  int status;
  std::size_t header;
  std::size_t payload;
};

// The frame layout of gwp.h read independently of the library: digits are summed in 128 bits, so a
// length beyond any size_t is simply "above the limit".
Leitura LeReferencia(const uint8_t* p, std::size_t n, std::size_t max_message) {
  const std::size_t cmp = n < KR_GWP92_PREFIX_LEN ? n : KR_GWP92_PREFIX_LEN;
  for (std::size_t i = 0; i < cmp; ++i) {
    if (p[i] != KR_GWP92_PREFIX[i]) return {KR_GWP_EPREFIX, 0, 0};
  }
  if (n < KR_GWP92_PREFIX_LEN) return {KR_CONTINUE, 0, 0};
  const std::size_t window_end = std::min(n, KR_GWP92_PREFIX_LEN + KR_GWP92_LENGTH_WINDOW);
  std::size_t bracket = KR_GWP92_PREFIX_LEN;
  while (bracket < window_end && p[bracket] != '[')
    ++bracket;
  if (bracket == window_end) {
    return {n > KR_GWP92_PREFIX_LEN + KR_GWP92_LENGTH_WINDOW ? KR_EBADMSG : KR_CONTINUE, 0, 0};
  }
  if (bracket == KR_GWP92_PREFIX_LEN) return {KR_EBADMSG, 0, 0};
  unsigned __int128 value = 0;
  for (std::size_t i = KR_GWP92_PREFIX_LEN; i < bracket; ++i) {
    if (p[i] < '0' || p[i] > '9') return {KR_EBADMSG, 0, 0};
    if (value < (static_cast<unsigned __int128>(1) << 100)) value = value * 10 + (p[i] - '0');
  }
  if (value > max_message) return {KR_EBADMSG, 0, 0};
  const std::size_t header = bracket + 1;
  if (static_cast<unsigned __int128>(n - header) < value + 1) return {KR_CONTINUE, 0, 0};
  const auto len = static_cast<std::size_t>(value);
  if (p[header + len] != ']') return {KR_EBADMSG, 0, 0};
  return {KR_SUCCESS, header, len};
}

// ---- 1. Parse of arbitrary bytes ------------------------------------------------------------------------

void FuzzParse(FuzzedDataProvider& in) {
  const std::size_t max_message = PickLimit(in);
  const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, 300);
  const Bytes bytes = in.ConsumeRemainingBytes<uint8_t>();
  const Leitura ref = LeReferencia(bytes.data(), bytes.size(), max_message);

  KR_GwpBuffer b;
  FillExact(&b, bytes);
  std::size_t header = 7, payload = 7;
  const int peek = KR_GwpPeekMode92(&b, max_message, &header, &payload);
  KR_FuzzCheck(peek == ref.status && header == ref.header && payload == ref.payload);
  KR_FuzzCheck(Contents(b) == bytes);

  Bytes out(size);
  std::size_t len = 7;
  const int rc = KR_GwpParseMode92(&b, max_message, out.data(), out.size(), &len);
  KR_FuzzCheck(len <= size && len <= bytes.size());
  if (ref.status != KR_SUCCESS) {
    // Refused or incomplete: nothing taken, nothing delivered.
    KR_FuzzCheck(rc == ref.status && len == 0 && Contents(b) == bytes);
    return;
  }
  const std::size_t copy = std::min(ref.payload, size);
  KR_FuzzCheck(rc == (copy < ref.payload ? KR_GWP_ETRUNC : KR_SUCCESS) && len == copy);
  KR_FuzzCheck(copy == 0 || std::memcmp(out.data(), bytes.data() + ref.header, copy) == 0);
  const std::size_t frame = ref.header + ref.payload + 1;
  KR_FuzzCheck(Contents(b) == Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(frame), bytes.end()));

  // Resumable: every shorter cut of a complete frame is "need more", and never changes the buffer.
  for (std::size_t cut = 0; cut < frame; cut += 1 + cut / 8) {
    const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    FillExact(&b, part);
    KR_FuzzCheck(KR_GwpParseMode92(&b, max_message, out.data(), out.size(), &len) == KR_CONTINUE && len == 0);
    KR_FuzzCheck(Contents(b) == part);
  }
}

// ---- 2. Build and parse back, the bytes arriving in pieces ----------------------------------------------

void FuzzRoundTrip(FuzzedDataProvider& in) {
  const std::size_t max_message = PickLimit(in);
  const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, 2000);
  const Bytes payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1500));
  const Bytes trailer = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));

  const std::size_t total = KR_GwpFrameSize92(payload.size());
  Bytes frame(total);
  std::size_t frame_len = 0;
  const void* data = payload.empty() ? nullptr : payload.data();
  if (total > 0) {
    KR_FuzzCheck(KR_GwpFrameMode92(data, payload.size(), frame.data(), total - 1, &frame_len) == KR_ENOBUFS);
    KR_FuzzCheck(frame_len == 0);
  }
  KR_FuzzCheck(KR_GwpFrameMode92(data, payload.size(), frame.data(), frame.size(), &frame_len) == KR_SUCCESS);
  KR_FuzzCheck(frame_len == total);
  KR_GwpFrame92 parts;
  KR_FuzzCheck(KR_GwpFrameMode92Parts(data, payload.size(), &parts) == KR_SUCCESS);
  Bytes joined;
  for (const KR_GwpPart& p : parts.parts) {
    const auto* q = static_cast<const uint8_t*>(p.data);
    if (p.len != 0) joined.insert(joined.end(), q, q + p.len);
  }
  KR_FuzzCheck(joined == frame);

  Bytes stream = frame;
  stream.insert(stream.end(), trailer.begin(), trailer.end());
  const bool fits = payload.size() <= max_message;
  KR_GwpBuffer b;
  Bytes out(size);
  std::size_t got = 0;
  bool parsed = false;
  while (got < stream.size() && !parsed) {
    const std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, stream.size() - got);
    KR_FuzzCheck(KR_GwpBufferAppend(&b, stream.data() + got, step) == KR_SUCCESS);
    got += step;
    std::size_t len = 7;
    const int rc = KR_GwpParseMode92(&b, max_message, out.data(), out.size(), &len);
    KR_FuzzCheck(len <= size);
    if (got < frame.size()) {
      // Cut inside the frame: more is needed, unless the announced length is already over the limit.
      KR_FuzzCheck(rc == KR_CONTINUE || (!fits && rc == KR_EBADMSG));
      KR_FuzzCheck(len == 0 && KR_GwpBufferLength(&b) == got);
      continue;
    }
    if (!fits) {
      KR_FuzzCheck(rc == KR_EBADMSG && len == 0 && KR_GwpBufferLength(&b) == got);
      return;
    }
    const std::size_t copy = std::min(payload.size(), size);
    KR_FuzzCheck(rc == (copy < payload.size() ? KR_GWP_ETRUNC : KR_SUCCESS) && len == copy);
    KR_FuzzCheck(copy == 0 || std::memcmp(out.data(), payload.data(), copy) == 0);
    // Only the frame was taken: what followed it in this delivery is still there.
    KR_FuzzCheck(KR_GwpBufferLength(&b) == got - frame.size());
    KR_FuzzCheck(got == frame.size() ||
                 std::memcmp(KR_GwpBufferData(&b), stream.data() + frame.size(), got - frame.size()) == 0);
    parsed = true;
  }
}

// ---- 3. Context read path over a transport cut anywhere -------------------------------------------------

struct Transporte {
  Bytes stream;                   // what the peer sends
  std::size_t sent = 0;           // bytes of it delivered so far
  std::vector<std::size_t> cuts;  // sizes of successive deliveries (cycled)
  std::size_t next_cut = 0;
  std::size_t unit = 0;      // the room the context must offer
  std::vector<Bytes> units;  // what each read delivered
  Bytes written;             // what the context wrote
};

int LeTransporte(KR_GwpContext* ctx, void* buf, std::size_t size, std::size_t* got) {
  auto* t = static_cast<Transporte*>(ctx->user);
  KR_FuzzCheck(size == t->unit && buf != nullptr);
  *got = 0;
  const std::size_t left = t->stream.size() - t->sent;
  if (left == 0 && ctx->mode == KR_GWP_MODE_RAW) return KR_ECONNRESET;  // datagrams: the end is an error
  std::size_t n = t->cuts.empty() ? left : t->cuts[t->next_cut++ % t->cuts.size()];
  n = std::min({n, size, left});
  if (n != 0) std::memcpy(buf, t->stream.data() + t->sent, n);
  t->units.emplace_back(t->stream.begin() + static_cast<std::ptrdiff_t>(t->sent),
                        t->stream.begin() + static_cast<std::ptrdiff_t>(t->sent + n));
  t->sent += n;
  *got = n;
  return KR_SUCCESS;
}

int EscreveTransporte(KR_GwpContext* ctx, const void* data, std::size_t len, std::size_t* written) {
  auto* t = static_cast<Transporte*>(ctx->user);
  const auto* p = static_cast<const uint8_t*>(data);
  t->written.insert(t->written.end(), p, p + len);
  *written = len;
  return KR_SUCCESS;
}

struct Entrega {
  int status;
  Bytes data;
  bool operator==(const Entrega&) const = default;
};

// What a reader of the whole stream at once gets: the mode's parse, and on a refusal the stream skipped to
// the next place a prefix can start. `rest` receives the bytes left when the stream ends mid-frame.
std::vector<Entrega> LeTudo(const Bytes& s, int mode, std::size_t max_message, std::size_t size,
                            Bytes* rest) {
  std::vector<Entrega> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const uint8_t* p = s.data() + pos;
    const std::size_t n = s.size() - pos;
    Leitura r = LeReferencia(p, n, max_message);
    if (r.status == KR_CONTINUE) break;
    const uint8_t* value = p + r.header;
    std::size_t value_len = r.payload;
    if (r.status == KR_SUCCESS && mode != KR_GWP_MODE_FRAMED) {
      KR_GwpTagField f{};
      if (KR_GwpTagFieldFind(p + r.header, r.payload, "m", &f) == KR_SUCCESS) {
        value = f.value;
        value_len = f.value_len;
      } else {
        r.status = KR_EBADMSG;
      }
    }
    if (r.status == KR_SUCCESS) {
      const std::size_t copy = std::min(value_len, size);
      out.push_back({copy < value_len ? KR_GWP_ETRUNC : KR_SUCCESS, Bytes(value, value + copy)});
      pos += r.header + r.payload + 1;
      continue;
    }
    std::size_t i = 1;
    while (i < n && !(p[i] == KR_GWP92_PREFIX[0] && (i + 1 == n || p[i + 1] == KR_GWP92_PREFIX[1])))
      ++i;
    pos += i;
  }
  rest->assign(s.begin() + static_cast<std::ptrdiff_t>(pos), s.end());
  return out;
}

void FuzzContext(FuzzedDataProvider& in) {
  static constexpr int kModes[] = {KR_GWP_MODE_RAW, KR_GWP_MODE_FRAMED, KR_GWP_MODE_TAGGED};
  const int mode = in.PickValueInArray(kModes);
  const std::size_t max_message = in.ConsumeIntegralInRange<std::size_t>(1, 3000);
  const std::size_t unit = in.ConsumeIntegralInRange<std::size_t>(1, 600);
  const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, 600);

  Transporte t;
  t.unit = unit;
  KR_GwpContext ctx;
  KR_FuzzCheck(KR_GwpSetup(&ctx, mode, in.ConsumeBool() ? KR_GWP_OPT_LOCK : 0) == KR_SUCCESS);
  KR_FuzzCheck(KR_GwpSetLimits(&ctx, max_message, unit, 0) == KR_SUCCESS);
  KR_FuzzCheck(KR_GwpSetTransportRead(&ctx, LeTransporte) == KR_SUCCESS);
  KR_FuzzCheck(KR_GwpSetTransportWrite(&ctx, EscreveTransporte) == KR_SUCCESS);
  KR_FuzzCheck(KR_GwpSetUser(&ctx, &t) == KR_SUCCESS);
  KR_FuzzCheck(KR_GwpReady(&ctx) == KR_SUCCESS);

  // The stream: messages written through the context itself, and raw bytes between them.
  std::vector<Bytes> messages;
  bool only_messages = true;
  const int segments = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < segments; ++i) {
    const bool raw = in.ConsumeBool();
    const Bytes seg = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 400));
    if (raw) {
      t.written.insert(t.written.end(), seg.begin(), seg.end());
      only_messages = only_messages && seg.empty();
      continue;
    }
    std::size_t written = 7;
    const std::size_t before = t.written.size();
    const int rc = KR_GwpWriteMessage(&ctx, seg.empty() ? nullptr : seg.data(), seg.size(), &written);
    if (mode == KR_GWP_MODE_RAW) {
      // Unframed: the data goes as it is, one unit.
      KR_FuzzCheck(rc == KR_SUCCESS && written == seg.size() && t.written.size() == before + seg.size());
      only_messages = false;  // units are cut by the transport below, not by message
      continue;
    }
    const std::size_t framed_len =
        mode == KR_GWP_MODE_FRAMED ? seg.size() : KR_GwpTagFieldSize(1, seg.size());
    if (framed_len > max_message) {
      KR_FuzzCheck(rc == KR_GWP_ETOOBIG && written == 0 && t.written.size() == before);
      continue;
    }
    KR_FuzzCheck(rc == KR_SUCCESS && written == seg.size());
    KR_FuzzCheck(t.written.size() == before + KR_GwpFrameSize92(framed_len));
    messages.push_back(seg);
  }
  t.stream = t.written;
  const int ncuts = in.ConsumeIntegralInRange<int>(0, 16);
  for (int i = 0; i < ncuts; ++i)
    t.cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 700));

  std::vector<Entrega> delivered;
  int last = KR_SUCCESS;
  // Every round delivers a message, drops at least one byte or receives at least one.
  const std::size_t rounds = 3 * t.stream.size() + 8;
  for (std::size_t r = 0; r < rounds; ++r) {
    Bytes buf(size);
    std::size_t len = 7;
    int control = 7;
    last = KR_GwpReadMessage(&ctx, buf.empty() ? nullptr : buf.data(), buf.size(), &len, &control);
    KR_FuzzCheck(len <= size && control == 0);
    // Whatever the answer, the context holds the latest bytes received and nothing else.
    const Bytes held = Contents(ctx.receive);
    KR_FuzzCheck(held.size() <= t.sent &&
                 std::equal(held.begin(), held.end(),
                            t.stream.begin() + static_cast<std::ptrdiff_t>(t.sent - held.size())));
    if (last == KR_SUCCESS || last == KR_GWP_ETRUNC) {
      buf.resize(len);
      delivered.push_back({last, buf});
      continue;
    }
    KR_FuzzCheck(len == 0);
    if (last == KR_GWP_EPREFIX || last == KR_EBADMSG) {
      KR_FuzzCheck(mode != KR_GWP_MODE_RAW);
      const std::size_t held = KR_GwpBufferLength(&ctx.receive);
      std::size_t dropped = 0;
      KR_FuzzCheck(KR_GwpDiscardInput(&ctx, KR_GWP_DISCARD_TO_PREFIX, &dropped) == KR_SUCCESS);
      KR_FuzzCheck(dropped >= 1 && dropped <= held && KR_GwpBufferLength(&ctx.receive) == held - dropped);
      continue;
    }
    break;
  }

  if (mode == KR_GWP_MODE_RAW) {
    // One unit, one message; the end of the units is the transport's error.
    KR_FuzzCheck(last == KR_ECONNRESET && delivered.size() == t.units.size());
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      const Bytes& u = t.units[i];
      const std::size_t copy = std::min(u.size(), size);
      KR_FuzzCheck(delivered[i].status == (copy < u.size() ? KR_GWP_ETRUNC : KR_SUCCESS));
      KR_FuzzCheck(delivered[i].data == Bytes(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(copy)));
    }
  } else {
    KR_FuzzCheck(last == KR_EPIPE && t.sent == t.stream.size());
    Bytes rest;
    KR_FuzzCheck(delivered == LeTudo(t.stream, mode, max_message, size, &rest));
    KR_FuzzCheck(Contents(ctx.receive) == rest);
    if (only_messages) {
      // Nothing but whole messages went in: each comes out as it was written.
      KR_FuzzCheck(rest.empty() && delivered.size() == messages.size());
      for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::size_t copy = std::min(messages[i].size(), size);
        KR_FuzzCheck(delivered[i].data ==
                     Bytes(messages[i].begin(), messages[i].begin() + static_cast<std::ptrdiff_t>(copy)));
      }
    }
  }
  KR_FuzzCheck(KR_GwpFree(&ctx) == KR_SUCCESS);
}

// ---- 4. Tagged fields -----------------------------------------------------------------------------------

void FuzzTagFields(FuzzedDataProvider& in) {
  // Fields built from the input read back the same, in order, and nothing more.
  KR_GwpBuffer built;
  std::vector<std::pair<std::string, Bytes>> fields;
  const int count = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < count; ++i) {
    std::string tag = in.ConsumeRandomLengthString(24);
    tag = tag.substr(0, std::strlen(tag.c_str()));  // a tag is a C string
    const Bytes value = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 200));
    const std::size_t before = KR_GwpBufferLength(&built);
    const int rc =
        KR_GwpTagFieldAppend(&built, tag.c_str(), value.empty() ? nullptr : value.data(), value.size());
    if (tag.empty()) {
      KR_FuzzCheck(rc == KR_EINVAL && KR_GwpBufferLength(&built) == before);
      continue;
    }
    KR_FuzzCheck(rc == KR_SUCCESS);
    KR_FuzzCheck(KR_GwpBufferLength(&built) == before + KR_GwpTagFieldSize(tag.size(), value.size()));
    fields.emplace_back(tag, value);
  }
  const Bytes all = Contents(built);
  std::size_t pos = 0;
  KR_GwpTagField f{};
  for (const auto& [tag, value] : fields) {
    KR_FuzzCheck(KR_GwpTagFieldNext(all.data(), all.size(), &pos, &f) == KR_SUCCESS);
    KR_FuzzCheck(std::string(reinterpret_cast<const char*>(f.tag), f.tag_len) == tag);
    KR_FuzzCheck(Bytes(f.value, f.value + f.value_len) == value);
  }
  KR_FuzzCheck(KR_GwpTagFieldNext(all.data(), all.size(), &pos, &f) == KR_FINISHED && pos == all.size());

  // Arbitrary bytes: every field lies inside the data, fields follow each other, and Find agrees with
  // walking the fields one by one.
  const std::string wanted = in.ConsumeRandomLengthString(8);
  const Bytes raw = in.ConsumeRemainingBytes<uint8_t>();
  pos = 0;
  int rc = KR_SUCCESS;
  int first_match = -1;
  KR_GwpTagField match{};
  for (int i = 0; (rc = KR_GwpTagFieldNext(raw.data(), raw.size(), &pos, &f)) == KR_SUCCESS; ++i) {
    KR_FuzzCheck(f.tag >= raw.data() && f.tag + f.tag_len <= f.value &&
                 f.value + f.value_len == raw.data() + pos);
    KR_FuzzCheck(pos <= raw.size());
    if (first_match < 0 && f.tag_len == wanted.size() && std::memcmp(f.tag, wanted.data(), f.tag_len) == 0) {
      first_match = i;
      match = f;
    }
  }
  KR_FuzzCheck(rc == KR_FINISHED || rc == KR_EBADMSG);
  KR_FuzzCheck(rc != KR_FINISHED || pos == raw.size());
  KR_GwpTagField found{};
  const int frc = KR_GwpTagFieldFind(raw.data(), raw.size(), wanted.c_str(), &found);
  if (wanted.find('\0') == std::string::npos) {
    if (first_match >= 0) {
      KR_FuzzCheck(frc == KR_SUCCESS && found.tag == match.tag && found.value_len == match.value_len);
    } else {
      KR_FuzzCheck(frc == (rc == KR_FINISHED ? KR_NOTFOUND : KR_EBADMSG));
    }
  }

  // The handshake check reads the same fields; it must not read outside them either.
  KR_GwpContext ctx;
  KR_FuzzCheck(KR_GwpSetup(&ctx, KR_GWP_MODE_HANDSHAKE_LEGACY, 0) == KR_SUCCESS);
  KR_FuzzCheck(KR_GwpHandshakeAddMethod(&ctx, "aes") == KR_SUCCESS);
  int method = 7;
  const int hrc = KR_GwpHandshakeAccept(&ctx, raw.data(), raw.size(), &method);
  KR_FuzzCheck(hrc == KR_SUCCESS || hrc == KR_EBADMSG || hrc == KR_GWP_ENOPROTO);
  KR_FuzzCheck(method == -1 || (hrc == KR_SUCCESS && method == 0));
  if (rc == KR_EBADMSG) KR_FuzzCheck(hrc == KR_EBADMSG);
}

// The refusal traces are formatted as the module's sink would, then dropped: standard error stays quiet.
int TraceSink(const KR_TraceEvent* event, void*) {
  char line[KR_TRACE_LINE_SIZE];
  KR_FuzzCheck(KR_TraceFormatLine(event, line, sizeof line) < sizeof line);
  return KR_FINISHED;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KR_TraceSinkClear();
  KR_FuzzCheck(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, TraceSink, nullptr, nullptr) == KR_SUCCESS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      FuzzParse(in);
      break;
    case 1:
      FuzzRoundTrip(in);
      break;
    case 2:
      FuzzContext(in);
      break;
    default:
      FuzzTagFields(in);
      break;
  }
  return 0;
}
