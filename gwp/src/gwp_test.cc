/*
 * Exercises the context engine and the mode-92 frame code: exact frame bytes, parsing of every
 * partial and bad input, prefix skipping, and write/read round trips over an in-memory wire. Wire
 * plays the transport and is reached through ctx->user. Open sets up a context in the order
 * set-up, user pointer, read callback, write callback, Ready. Further tests cover refusals that
 * last until the caller discards input, the handshake gate, the optional lock and status names.
 */
#include "gwp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "gwp_meta.h"

namespace {

// Every mode-92 frame starts with these 12 bytes: FE, FF and the protocol name in brackets.
const std::string kPrefix("\xFE\xFF[KR-GWP01]", 12);

// Builds the expected frame as prefix, decimal payload length, '[', payload and ']'; "ABCDE" gives
// 12 + 2 + 5 + 1 = 20 bytes.
std::string Frame(const std::string& payload) {
  return kPrefix + std::to_string(payload.size()) + "[" + payload + "]";
}

std::string Contents(const KR_GwpBuffer& b) {
  const uint8_t* p = KR_GwpBufferData(&b);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), KR_GwpBufferLength(&b));
}

// Clears first, so a buffer reused across iterations holds only the new bytes.
void Fill(KR_GwpBuffer* b, const std::string& bytes) {
  ASSERT_EQ(KR_GwpBufferClear(b), KR_SUCCESS);
  ASSERT_EQ(KR_GwpBufferAppend(b, bytes.data(), bytes.size()), KR_SUCCESS);
}

// ---- Frame building -------------------------------------------------------------------------------------

TEST(GwpFrame92, BuildsExactBytes) {
  struct Case {
    std::string payload;
    std::string frame;
  };
  // The last payload holds ']' and the prefix bytes, to show that a frame is sized by its length
  // and never scanned for delimiters.
  const Case cases[] = {
      {"ABCDE", std::string("\xFE\xFF[KR-GWP01]5[ABCDE]", 20)},
      {"", kPrefix + "0[]"},
      {std::string(10, 'x'), kPrefix + "10[" + std::string(10, 'x') + "]"},
      {std::string("]\xFE\xFF[", 4), kPrefix + "4[" + std::string("]\xFE\xFF[", 4) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    EXPECT_EQ(KR_GwpFrameSize92(c.payload.size()), c.frame.size());

    std::vector<char> out(c.frame.size());
    std::size_t n = 0;
    ASSERT_EQ(KR_GwpFrameMode92(c.payload.data(), c.payload.size(), out.data(), out.size(), &n), KR_SUCCESS);
    EXPECT_EQ(std::string(out.data(), n), c.frame);
    // One byte short is refused as KR_ENOBUFS instead of producing a partial frame.
    EXPECT_EQ(KR_GwpFrameMode92(c.payload.data(), c.payload.size(), out.data(), out.size() - 1, &n),
              KR_ENOBUFS);

    KR_GwpFrame92 parts;
    ASSERT_EQ(KR_GwpFrameMode92Parts(c.payload.data(), c.payload.size(), &parts), KR_SUCCESS);
    std::string joined;
    for (const KR_GwpPart& p : parts.parts)
      joined.append(static_cast<const char*>(p.data), p.len);
    EXPECT_EQ(joined, c.frame);
    EXPECT_EQ(parts.parts[2].data, c.payload.data());  // the payload is not copied
  }
}

TEST(GwpFrame92, HugeLengthNeverLooksLikeItFits) {
  // A size that cannot be represented saturates at SIZE_MAX instead of wrapping to a small number,
  // so such a frame never fits.
  EXPECT_EQ(KR_GwpFrameSize92(static_cast<std::size_t>(-1)), static_cast<std::size_t>(-1));
  char out[64];
  std::size_t n = 0;
  EXPECT_EQ(KR_GwpFrameMode92(out, static_cast<std::size_t>(-5), out, sizeof out, &n), KR_ENOBUFS);
}

// ---- Parsing --------------------------------------------------------------------------------------------

// The limit is 100 unless a case names its own. A length of 20 digits or more must not wrap when the
// caller's limit is near SIZE_MAX: 2^64 would become 0 and 2^64 + 1 would become 1, framing bytes that were
// never announced.
TEST(GwpParse92, StatusesAndBufferLeftUnchanged) {
  constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string payload;  // for KR_SUCCESS
    std::size_t max_message = 100;
  };
  // On refusal the buffer must stay intact, and on success it must be empty. KR_CONTINUE means
  // more bytes may still complete a frame; KR_EBADMSG means none can. A length of exactly SIZE_MAX
  // passes an unlimited check and is only incomplete.
  const Case cases[] = {
      {"empty", "", KR_CONTINUE, ""},
      {"partial prefix", kPrefix.substr(0, 7), KR_CONTINUE, ""},
      {"prefix only", kPrefix, KR_CONTINUE, ""},
      {"digits, no bracket yet", kPrefix + "12", KR_CONTINUE, ""},
      {"payload half", kPrefix + "5[AB", KR_CONTINUE, ""},
      {"close missing yet", kPrefix + "5[ABCDE", KR_CONTINUE, ""},
      {"complete", Frame("ABCDE"), KR_SUCCESS, "ABCDE"},
      {"empty payload", kPrefix + "0[]", KR_SUCCESS, ""},
      {"leading zeros accepted", kPrefix + "005[ABCDE]", KR_SUCCESS, "ABCDE"},
      {"length at max", Frame(std::string(100, 'm')), KR_SUCCESS, std::string(100, 'm')},
      {"wrong close", kPrefix + "5[ABCDE)", KR_EBADMSG, ""},
      {"no digits", kPrefix + "[]", KR_EBADMSG, ""},
      {"non-digit", kPrefix + "5a[ABCDE]", KR_EBADMSG, ""},
      {"sign", kPrefix + "-1[", KR_EBADMSG, ""},
      {"length above max", kPrefix + "101[", KR_EBADMSG, ""},
      {"huge length", kPrefix + std::string(29, '9') + "[", KR_EBADMSG, ""},
      {"wrong first byte", "\xFF" + kPrefix.substr(1), KR_GWP_EPREFIX, ""},
      {"partial prefix mismatch", "\xFE\xFE", KR_GWP_EPREFIX, ""},
      {"garbage", "hello world", KR_GWP_EPREFIX, ""},
      {"2^64 wraps to 0", kPrefix + "18446744073709551616[]", KR_EBADMSG, "", kAll},
      {"2^64 + 1 wraps to 1", kPrefix + "18446744073709551617[x]", KR_EBADMSG, "", kAll},
      {"29 nines, no limit", kPrefix + std::string(29, '9') + "[]", KR_EBADMSG, "", kAll},
      {"SIZE_MAX itself needs more", kPrefix + "18446744073709551615[]", KR_CONTINUE, "", kAll},
      {"one above a limit near the top", kPrefix + "18446744073709551615[]", KR_EBADMSG, "", kAll - 1},
      {"tenth of the range plus 7", kPrefix + "18446744073709551615[", KR_EBADMSG, "", kAll / 10 + 7},
      {"ordinary frame, no limit", Frame("ABCDE"), KR_SUCCESS, "ABCDE", kAll},
      {"limit 0, empty payload", kPrefix + "0[]", KR_SUCCESS, "", 0},
      {"limit 0, one byte", Frame("A"), KR_EBADMSG, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KR_GwpBuffer b;
    Fill(&b, c.bytes);
    char out[200];
    // len starts at 99 so the test sees that every refusal writes 0 to it.
    std::size_t len = 99;
    EXPECT_EQ(KR_GwpParseMode92(&b, c.max_message, out, sizeof out, &len), c.status);
    if (c.status == KR_SUCCESS) {
      EXPECT_EQ(std::string(out, len), c.payload);
      EXPECT_EQ(KR_GwpBufferLength(&b), 0u);
    } else {
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(Contents(b), c.bytes);
    }
  }
}

TEST(GwpParse92, PrefixDifferingInAnyByteIsRefused) {
  const std::string good = Frame("ABCDE");
  // Flipping the low bit of each prefix byte in turn; the buffer length must stay at n, so a
  // refusal never drops bytes.
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    SCOPED_TRACE(i);
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    // Whole frame present, and only the bytes up to the damaged one: both are refused at once.
    for (std::size_t n : {bad.size(), i + 1}) {
      KR_GwpBuffer b;
      Fill(&b, bad.substr(0, n));
      std::size_t len = 0;
      char out[16];
      EXPECT_EQ(KR_GwpParseMode92(&b, 100, out, sizeof out, &len), KR_GWP_EPREFIX);
      EXPECT_EQ(KR_GwpBufferLength(&b), n);
    }
  }
}

TEST(GwpParse92, MissingBracketRefusedOnlyPastTheWindow) {
  const std::string digits(40, '1');
  KR_GwpBuffer b;
  for (std::size_t n = 0; n <= digits.size(); ++n) {
    Fill(&b, kPrefix + digits.substr(0, n));
    const std::size_t total = kPrefix.size() + n;
    std::size_t header = 0, payload = 0;
    SCOPED_TRACE(total);
    // Digits without a '[' stay KR_CONTINUE until the buffer holds 43 bytes, the 12-byte prefix
    // plus 31 digits, and are KR_EBADMSG from then on.
    EXPECT_EQ(KR_GwpPeekMode92(&b, std::size_t{1} << 20, &header, &payload),
              total >= 43 ? KR_EBADMSG : KR_CONTINUE);
  }
  // The window's last byte may still be the '[': 29 digits (zero-padded) and '[' at offset 41.
  Fill(&b, kPrefix + std::string(28, '0') + "5[ABCDE]");
  char out[8];
  std::size_t len = 0;
  EXPECT_EQ(KR_GwpParseMode92(&b, 100, out, sizeof out, &len), KR_SUCCESS);
  EXPECT_EQ(std::string(out, len), "ABCDE");
  // One digit more puts it outside.
  Fill(&b, kPrefix + std::string(29, '0') + "5[ABCDE]");
  EXPECT_EQ(KR_GwpParseMode92(&b, 100, out, sizeof out, &len), KR_EBADMSG);
}

TEST(GwpParse92, CutCopyConsumesTheFrame) {
  KR_GwpBuffer b;
  Fill(&b, Frame("ABCDEFGH") + Frame("next"));
  char out[3];
  std::size_t len = 0;
  // Three bytes fit, so "ABC" is copied with ETRUNC; the rest of the eight-byte payload goes with
  // its frame, and the next frame is left whole.
  EXPECT_EQ(KR_GwpParseMode92(&b, 100, out, sizeof out, &len), KR_GWP_ETRUNC);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(out, len), "ABC");
  EXPECT_EQ(Contents(b), Frame("next"));
  // A zero-sized caller buffer is a cut copy too, not a crash.
  EXPECT_EQ(KR_GwpParseMode92(&b, 100, nullptr, 0, &len), KR_GWP_ETRUNC);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(KR_GwpBufferLength(&b), 0u);
}

TEST(GwpParse92, StreamKeepsPartialFrameUntilTheRestArrives) {
  const std::string first = Frame("first message");
  const std::string second = Frame(std::string(300, 's'));
  const std::size_t half = second.size() / 2;
  KR_GwpBuffer b;
  // A whole frame followed by half of another: the first is returned, and the half stays as
  // KR_CONTINUE until the rest is appended.
  Fill(&b, first + second.substr(0, half));
  char out[400];
  std::size_t len = 0;
  ASSERT_EQ(KR_GwpParseMode92(&b, 1000, out, sizeof out, &len), KR_SUCCESS);
  EXPECT_EQ(std::string(out, len), "first message");
  EXPECT_EQ(Contents(b), second.substr(0, half));
  EXPECT_EQ(KR_GwpParseMode92(&b, 1000, out, sizeof out, &len), KR_CONTINUE);
  ASSERT_EQ(KR_GwpBufferAppend(&b, second.data() + half, second.size() - half), KR_SUCCESS);
  ASSERT_EQ(KR_GwpParseMode92(&b, 1000, out, sizeof out, &len), KR_SUCCESS);
  EXPECT_EQ(std::string(out, len), std::string(300, 's'));
  EXPECT_EQ(KR_GwpBufferLength(&b), 0u);
}

TEST(GwpParse92, ByteByByteFeedingYieldsEveryMessage) {
  // Feeding one byte at a time puts the parser at every possible cut point. Only KR_SUCCESS or
  // KR_CONTINUE may come back, and each message must appear once, including the empty one and the
  // one holding prefix bytes.
  const std::vector<std::string> messages = {"", "A", std::string(1234, 'z'), std::string("\xFE\xFF]", 3)};
  std::string stream;
  for (const std::string& m : messages)
    stream += Frame(m);
  KR_GwpBuffer b;
  std::vector<std::string> got;
  std::vector<char> out(2000);
  for (char c : stream) {
    ASSERT_EQ(KR_GwpBufferAppend(&b, &c, 1), KR_SUCCESS);
    std::size_t len = 0;
    int rc = KR_GwpParseMode92(&b, 2000, out.data(), out.size(), &len);
    ASSERT_TRUE(rc == KR_SUCCESS || rc == KR_CONTINUE) << rc;
    if (rc == KR_SUCCESS) got.emplace_back(out.data(), len);
  }
  EXPECT_EQ(got, messages);
  EXPECT_EQ(KR_GwpBufferLength(&b), 0u);
}

TEST(GwpParse92, SkipToPrefixFindsTheNextPossibleStart) {
  struct Case {
    std::string bytes;
    std::string left;
  };
  // In the third case the leading FE, the x and a lone FE are dropped, leaving the string from the
  // FE FF pair on.
  const Case cases[] = {
      {"", ""},
      {"junk" + Frame("ok"), Frame("ok")},
      {"\xFE"
       "x\xFE\xFE\xFF"
       "1[",
       "\xFE\xFF"
       "1["},
      {Frame("ok"), ""},    // its only FE FF is at the front, which is always dropped
      {"abc\xFE", "\xFE"},  // a last FE may be the start of a prefix still arriving
  };
  for (const Case& c : cases) {
    KR_GwpBuffer b;
    Fill(&b, c.bytes);
    // Checked for every case: the returned count equals the number of bytes removed.
    const std::size_t dropped = KR_GwpSkipToPrefix92(&b);
    EXPECT_EQ(Contents(b), c.left);
    EXPECT_EQ(dropped, c.bytes.size() - c.left.size());
  }
}

// ---- Context over an in-memory wire -----------------------------------------------------------------------

// The transport of the tests: datagrams (each write one unit, each read one unit) or a byte stream read
// in chunks of `chunk` bytes.
struct Wire {
  // true: one byte string that is read in chunks; false: a queue of whole datagrams.
  bool stream = false;
  // The largest stream read; 7 and 1 force frames to arrive in pieces.
  std::size_t chunk = 1 << 20;
  // Each write pushes one unit, and each read pops one whole unit.
  std::deque<std::string> units;
  std::string bytes;
  std::size_t short_by = 0;  // the writer reports this many bytes fewer than it was given
  // The parts the splitter saw, one vector per call.
  std::vector<std::vector<std::string>> split_calls;

  // Open stores the Wire as ctx->user, which is how every callback finds its wire.
  static Wire* Of(KR_GwpContext* ctx) { return static_cast<Wire*>(ctx->user); }

  // A stream read takes min(size, chunk, remaining) bytes and succeeds even with 0, which the
  // joiner turns into KR_EPIPE in framed modes. With an empty queue a datagram read is KR_EAGAIN,
  // and a unit larger than size is popped and lost with KR_EMSGSIZE.
  static int Read(KR_GwpContext* ctx, void* buf, std::size_t size, std::size_t* got) {
    Wire* w = Of(ctx);
    *got = 0;
    if (w->stream) {
      std::size_t n = std::min({size, w->chunk, w->bytes.size()});
      memcpy(buf, w->bytes.data(), n);
      w->bytes.erase(0, n);
      *got = n;
      return KR_SUCCESS;
    }
    if (w->units.empty()) return KR_EAGAIN;
    std::string u = w->units.front();
    w->units.pop_front();
    if (u.size() > size) return KR_EMSGSIZE;
    memcpy(buf, u.data(), u.size());
    *got = u.size();
    return KR_SUCCESS;
  }

  // The whole data is recorded, but short_by fewer bytes are reported, clamped at 0.
  static int Write(KR_GwpContext* ctx, const void* data, std::size_t len, std::size_t* written) {
    Wire* w = Of(ctx);
    std::string s(static_cast<const char*>(data), len);
    if (w->stream) {
      w->bytes += s;
    } else {
      w->units.push_back(s);
    }
    *written = len - std::min(len, w->short_by);
    return KR_SUCCESS;
  }

  // Records the parts, then hands them to the default splitter so the frame still reaches the
  // wire.
  static int Split(KR_GwpContext* ctx, const KR_GwpPart* parts, std::size_t count) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < count; ++i)
      seen.emplace_back(static_cast<const char*>(parts[i].data), parts[i].len);
    Of(ctx)->split_calls.push_back(seen);
    return KR_GwpDefaultSplitter(ctx, parts, count);
  }
};

// The order matters: callbacks are set while the context is in state 1, before Ready moves it on.
void Open(KR_GwpContext* ctx, Wire* wire, int mode, unsigned options = 0) {
  ASSERT_EQ(KR_GwpSetup(ctx, mode, options), KR_SUCCESS);
  ASSERT_EQ(KR_GwpSetUser(ctx, wire), KR_SUCCESS);
  ASSERT_EQ(KR_GwpSetTransportRead(ctx, Wire::Read), KR_SUCCESS);
  ASSERT_EQ(KR_GwpSetTransportWrite(ctx, Wire::Write), KR_SUCCESS);
  ASSERT_EQ(KR_GwpReady(ctx), KR_SUCCESS);
}

TEST(GwpContext, MisuseIsRefused) {
  char buf[8];
  std::size_t n = 0;
  {
    // A context that was never set up, one only set up, one with a damaged marker and one already
    // freed are all refused with KR_EINVAL.
    KR_GwpContext never;  // no set-up: no marker
    EXPECT_EQ(KR_GwpReady(&never), KR_EINVAL);
    EXPECT_EQ(KR_GwpWriteMessage(&never, "x", 1, &n), KR_EINVAL);
    EXPECT_EQ(KR_GwpReadMessage(&never, buf, sizeof buf, &n, nullptr), KR_EINVAL);
    EXPECT_EQ(KR_GwpSetTransportRead(&never, Wire::Read), KR_EINVAL);
    EXPECT_EQ(KR_GwpDiscardInput(&never, KR_GWP_DISCARD_ALL, nullptr), KR_EINVAL);
    EXPECT_EQ(KR_GwpFree(&never), KR_EINVAL);
    EXPECT_EQ(KR_GwpSetup(nullptr, KR_GWP_MODE_FRAMED, 0), KR_EINVAL);
    // 91 is not in the mode table, and 0x10000 lies outside the options set-up accepts.
    EXPECT_EQ(KR_GwpSetup(&never, 91, 0), KR_EINVAL);
    EXPECT_EQ(KR_GwpSetup(&never, KR_GWP_MODE_FRAMED, 0x10000), KR_EINVAL);
  }
  {
    KR_GwpContext ctx;
    ASSERT_EQ(KR_GwpSetup(&ctx, KR_GWP_MODE_FRAMED, 0), KR_SUCCESS);
    EXPECT_EQ(KR_GwpWriteMessage(&ctx, "x", 1, &n), KR_EINVAL);  // state 1
    EXPECT_EQ(KR_GwpReadMessage(&ctx, buf, sizeof buf, &n, nullptr), KR_EINVAL);
    ASSERT_EQ(KR_GwpReady(&ctx), KR_SUCCESS);
    EXPECT_EQ(KR_GwpReady(&ctx), KR_EINVAL);  // already 2
    EXPECT_EQ(KR_GwpReadMessage(&ctx, buf, sizeof buf, nullptr, nullptr), KR_EINVAL);
    EXPECT_EQ(KR_GwpReadMessage(&ctx, nullptr, 4, &n, nullptr), KR_EINVAL);
    EXPECT_EQ(KR_GwpWriteMessage(&ctx, nullptr, 1, &n), KR_EINVAL);
    EXPECT_EQ(KR_GwpDiscardInput(&ctx, 7, nullptr), KR_EINVAL);
    EXPECT_EQ(KR_GwpSetLimits(&ctx, 0, 16, 0), KR_EINVAL);

    // Any marker other than KR_GWP_MARKER makes reads and writes refuse.
    ctx.marker = 0x50574741;  // damaged
    EXPECT_EQ(KR_GwpWriteMessage(&ctx, "x", 1, &n), KR_EINVAL);
    EXPECT_EQ(KR_GwpReadMessage(&ctx, buf, sizeof buf, &n, nullptr), KR_EINVAL);
    ctx.marker = KR_GWP_MARKER;

    ASSERT_EQ(KR_GwpFree(&ctx), KR_SUCCESS);
    EXPECT_EQ(KR_GwpWriteMessage(&ctx, "x", 1, &n), KR_EINVAL);
  }
}

TEST(GwpContext, SetupKeepsOptionFieldsApartAndInstallsDefaults) {
  KR_GwpContext ctx;
  // 0xA5C2 is split into its low byte 0xC2, the next four bits 0x5 and the top four bits 0xA, each
  // kept in its own field.
  ASSERT_EQ(KR_GwpSetup(&ctx, KR_GWP_MODE_FRAMED, 0xA5C2), KR_SUCCESS);
  EXPECT_EQ(ctx.marker, KR_GWP_MARKER);
  uint8_t bytes[4];
  memcpy(bytes, &ctx.marker, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "@GWP");  // 40 47 57 50 in memory
  EXPECT_EQ(ctx.state, 1);
  EXPECT_EQ(ctx.options_low, 0xC2);
  EXPECT_EQ(ctx.options_mid, 0x5);
  EXPECT_EQ(ctx.options_high, 0xA);
  EXPECT_EQ(ctx.writer, KR_GwpFramedWriter);
  EXPECT_EQ(ctx.parser, KR_GwpFramedParser);

  // A callback set by the owner survives a new set-up; the old mode's defaults give way to the new one's.
  ASSERT_EQ(KR_GwpSetSplitter(&ctx, Wire::Split), KR_SUCCESS);
  ASSERT_EQ(KR_GwpSetup(&ctx, KR_GWP_MODE_RAW, 0), KR_SUCCESS);
  EXPECT_EQ(ctx.splitter, Wire::Split);
  EXPECT_EQ(ctx.writer, KR_GwpRawWriter);
  // A null setter puts the default back.
  ASSERT_EQ(KR_GwpSetSplitter(&ctx, nullptr), KR_SUCCESS);
  EXPECT_EQ(ctx.splitter, KR_GwpDefaultSplitter);
}

TEST(GwpContext, WriteHandsTheSplitterExactlyFourParts) {
  Wire wire;
  KR_GwpContext ctx;
  Open(&ctx, &wire, KR_GWP_MODE_FRAMED);
  ASSERT_EQ(KR_GwpSetSplitter(&ctx, Wire::Split), KR_SUCCESS);
  std::size_t written = 0;
  // written reports the 5 message bytes, not the 20-byte frame.
  ASSERT_EQ(KR_GwpWriteMessage(&ctx, "ABCDE", 5, &written), KR_SUCCESS);
  EXPECT_EQ(written, 5u);
  ASSERT_EQ(wire.split_calls.size(), 1u);
  // The four parts are the prefix, the length with '[', the payload and ']', and they leave as one
  // datagram.
  EXPECT_EQ(wire.split_calls[0], (std::vector<std::string>{kPrefix, "5[", "ABCDE", "]"}));
  ASSERT_EQ(wire.units.size(), 1u);
  EXPECT_EQ(wire.units[0], Frame("ABCDE"));
  EXPECT_EQ(ctx.frames_written, 1u);
}

TEST(GwpContext, RoundTripOverDatagramsAndStreams) {
  // The messages include an empty one, a 40000-byte one and one holding prefix bytes. Datagram
  // runs skip the small chunk sizes, which apply only to streams; control must come back 0 for
  // each data message.
  const std::vector<std::string> messages = {"ABCDE", "", std::string(40000, 'q'),
                                             std::string("\0]\xFE\xFF", 4)};
  for (bool stream : {false, true}) {
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}, std::size_t{1}}) {
      if (!stream && chunk != (std::size_t{1} << 20)) continue;
      SCOPED_TRACE(testing::Message() << "stream " << stream << " chunk " << chunk);
      Wire wire;
      wire.stream = stream;
      wire.chunk = chunk;
      KR_GwpContext ctx;
      Open(&ctx, &wire, KR_GWP_MODE_FRAMED);
      // A datagram must fit one transport read whole (the queues cut big frames into pieces instead).
      if (!stream) {
        ASSERT_EQ(KR_GwpSetLimits(&ctx, 1 << 20, 65536, 0), KR_SUCCESS);
      }
      for (const std::string& m : messages) {
        std::size_t written = 0;
        ASSERT_EQ(KR_GwpWriteMessage(&ctx, m.data(), m.size(), &written), KR_SUCCESS);
      }
      EXPECT_EQ(ctx.frames_written, messages.size());
      std::vector<char> out(50000);
      for (const std::string& m : messages) {
        std::size_t len = 0;
        int control = -1;
        ASSERT_EQ(KR_GwpReadMessage(&ctx, out.data(), out.size(), &len, &control), KR_SUCCESS);
        EXPECT_EQ(std::string(out.data(), len), m);
        EXPECT_EQ(control, 0);
      }
    }
  }
}

// Each refusal repeats on the next read. The chosen discard then drops at least one byte: datagram
// cases drop the whole unit, and stream cases drop up to the next possible prefix, which may take
// more than one round within the 100 allowed.
TEST(GwpContext, GarbageCanBeDiscardedAndTheNextMessageStillArrives) {
  struct Case {
    const char* name;
    bool stream;
    std::string garbage;
    int refusal;
    int how;
  };
  const Case cases[] = {
      {"datagram, not a frame", false, "hello", KR_GWP_EPREFIX, KR_GWP_DISCARD_ALL},
      {"datagram, bad close", false, kPrefix + "2[ab)", KR_EBADMSG, KR_GWP_DISCARD_ALL},
      {"stream, junk bytes", true, "junk\xFE", KR_GWP_EPREFIX, KR_GWP_DISCARD_TO_PREFIX},
      {"stream, bad length", true, kPrefix + "x[", KR_EBADMSG, KR_GWP_DISCARD_TO_PREFIX},
      {"stream, no bracket", true, kPrefix + std::string(35, '7'), KR_EBADMSG, KR_GWP_DISCARD_TO_PREFIX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    wire.stream = c.stream;
    KR_GwpContext ctx;
    Open(&ctx, &wire, KR_GWP_MODE_FRAMED);
    if (c.stream) {
      wire.bytes = c.garbage + Frame("good");
    } else {
      wire.units = {c.garbage, Frame("good")};
    }
    char out[16];
    std::size_t len = 0;
    int rc = KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr);
    // Refusals repeat until the caller discards: nothing is repaired behind its back.
    for (int guard = 0; rc != KR_SUCCESS && guard < 100; ++guard) {
      ASSERT_EQ(rc, c.refusal);
      EXPECT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), c.refusal);
      std::size_t dropped = 0;
      ASSERT_EQ(KR_GwpDiscardInput(&ctx, c.how, &dropped), KR_SUCCESS);
      EXPECT_GT(dropped, 0u);
      rc = KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr);
    }
    ASSERT_EQ(rc, KR_SUCCESS);
    EXPECT_EQ(std::string(out, len), "good");
  }
}

TEST(GwpContext, TransportOutcomes) {
  char out[16];
  std::size_t len = 0;
  std::size_t written = 0;
  {  // the stream ends inside a frame: reported, and the partial frame is kept
    Wire wire;
    wire.stream = true;
    wire.bytes = Frame("cut").substr(0, 10);
    KR_GwpContext ctx;
    Open(&ctx, &wire, KR_GWP_MODE_FRAMED);
    EXPECT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_EPIPE);
    // All 10 bytes already received stay in receive after the KR_EPIPE.
    EXPECT_EQ(KR_GwpBufferLength(&ctx.receive), 10u);
  }
  {  // a transport error passes through unchanged
    Wire wire;
    KR_GwpContext ctx;
    Open(&ctx, &wire, KR_GWP_MODE_FRAMED);
    EXPECT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_EAGAIN);
  }
  {  // a short transport write is not a success
    Wire wire;
    wire.short_by = 1;
    KR_GwpContext ctx;
    Open(&ctx, &wire, KR_GWP_MODE_FRAMED);
    EXPECT_EQ(KR_GwpWriteMessage(&ctx, "abc", 3, &written), KR_ECONNRESET);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(ctx.frames_written, 0u);
  }
  {  // no transport attached
    KR_GwpContext ctx;
    ASSERT_EQ(KR_GwpSetup(&ctx, KR_GWP_MODE_FRAMED, 0), KR_SUCCESS);
    ASSERT_EQ(KR_GwpReady(&ctx), KR_SUCCESS);
    EXPECT_EQ(KR_GwpWriteMessage(&ctx, "abc", 3, &written), KR_ENOTCONN);
    EXPECT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_ENOTCONN);
  }
  {  // limits: message above max_message, frame above max_unit
    Wire wire;
    KR_GwpContext ctx;
    Open(&ctx, &wire, KR_GWP_MODE_FRAMED);
    // The first limit is 10 and the last is 20. An 11-byte message breaks the first. A 7-byte
    // message makes a 12 + 2 + 7 + 1 = 22-byte frame that breaks the second, and 5 bytes make
    // exactly 20.
    ASSERT_EQ(KR_GwpSetLimits(&ctx, 10, 64, 20), KR_SUCCESS);
    EXPECT_EQ(KR_GwpWriteMessage(&ctx, "12345678901", 11, &written), KR_GWP_ETOOBIG);
    EXPECT_EQ(KR_GwpWriteMessage(&ctx, "1234567", 7, &written), KR_GWP_ETOOBIG);  // 22-byte frame
    EXPECT_EQ(KR_GwpWriteMessage(&ctx, "12345", 5, &written), KR_SUCCESS);        // 20 bytes
    EXPECT_TRUE(wire.units.size() == 1 && wire.units[0].size() == 20);
    // The reader's limit refuses what the peer may not send.
    wire.units = {Frame("12345678901")};
    // The same message limit refuses an incoming 11-byte payload with KR_EBADMSG.
    EXPECT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_EBADMSG);
  }
  {  // cut copy through the context
    Wire wire;
    wire.units = {Frame("0123456789ABCDEFGHIJ"), Frame("after")};
    KR_GwpContext ctx;
    Open(&ctx, &wire, KR_GWP_MODE_FRAMED);
    // The 20-byte payload is cut to the 16-byte buffer, and the next frame is still read intact.
    EXPECT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_GWP_ETRUNC);
    EXPECT_EQ(std::string(out, len), "0123456789ABCDEF");
    ASSERT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_SUCCESS);
    EXPECT_EQ(std::string(out, len), "after");
  }
}

TEST(GwpContext, RawModePassesUnitsThrough) {
  Wire wire;
  KR_GwpContext ctx;
  Open(&ctx, &wire, KR_GWP_MODE_RAW);
  std::size_t written = 0;
  // Raw writes go out unchanged, an empty one included. Each read hands over one whole unit, cut
  // to the 4-byte buffer with ETRUNC.
  ASSERT_EQ(KR_GwpWriteMessage(&ctx, "as is", 5, &written), KR_SUCCESS);
  ASSERT_EQ(KR_GwpWriteMessage(&ctx, "", 0, &written), KR_SUCCESS);
  ASSERT_EQ(wire.units.size(), 2u);
  EXPECT_EQ(wire.units[0], "as is");
  wire.units.push_back("longer than four");

  char out[4];
  std::size_t len = 0;
  ASSERT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_GWP_ETRUNC);
  EXPECT_EQ(std::string(out, len), "as i");
  ASSERT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_SUCCESS);  // the empty unit
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_GWP_ETRUNC);
  EXPECT_EQ(std::string(out, len), "long");
}

TEST(GwpContext, TaggedModeCarriesTheMessageAsFieldM) {
  Wire wire;
  KR_GwpContext ctx;
  Open(&ctx, &wire, KR_GWP_MODE_TAGGED);
  std::size_t written = 0;
  ASSERT_EQ(KR_GwpWriteMessage(&ctx, "hi", 2, &written), KR_SUCCESS);
  ASSERT_EQ(wire.units.size(), 1u);
  // The wire carries the frame whose payload is the encoded field "6[1(m)hi".
  EXPECT_EQ(wire.units[0], Frame("6[1(m)hi"));
  // A frame with user data before the message, then one without "m" (refused, left in place).
  wire.units.push_back(Frame("5[1(u)x6[1(m)yo"));
  wire.units.push_back(Frame("5[1(u)x"));
  char out[8];
  std::size_t len = 0;
  ASSERT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_SUCCESS);
  EXPECT_EQ(std::string(out, len), "hi");
  ASSERT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_SUCCESS);
  EXPECT_EQ(std::string(out, len), "yo");
  EXPECT_EQ(KR_GwpReadMessage(&ctx, out, sizeof out, &len, nullptr), KR_EBADMSG);
  EXPECT_EQ(Contents(ctx.receive), Frame("5[1(u)x"));
}

TEST(GwpContext, HandshakeModesRefuseTrafficUntilAgreed) {
  // Both contexts share one wire. Before the handshake each refuses traffic. b accepts a's offer,
  // and a accepts the same offer, which marks both done; after that, a message written by a is
  // read by b.
  for (int mode : {KR_GWP_MODE_HANDSHAKE, KR_GWP_MODE_HANDSHAKE_LEGACY, KR_GWP_MODE_HANDSHAKE_100}) {
    SCOPED_TRACE(mode);
    Wire wire;
    KR_GwpContext a;
    KR_GwpContext b;
    Open(&a, &wire, mode);
    Open(&b, &wire, mode);
    std::size_t n = 0;
    char out[8];
    EXPECT_EQ(KR_GwpWriteMessage(&a, "x", 1, &n), KR_GWP_EHANDSHAKE);
    EXPECT_EQ(KR_GwpReadMessage(&b, out, sizeof out, &n, nullptr), KR_GWP_EHANDSHAKE);
    KR_GwpBuffer offer;
    ASSERT_EQ(KR_GwpHandshakeBuild(&a, &offer), KR_SUCCESS);
    ASSERT_EQ(KR_GwpHandshakeAccept(&b, KR_GwpBufferData(&offer), KR_GwpBufferLength(&offer), nullptr),
              KR_SUCCESS);
    ASSERT_EQ(KR_GwpHandshakeAccept(&a, KR_GwpBufferData(&offer), KR_GwpBufferLength(&offer), nullptr),
              KR_SUCCESS);
    ASSERT_EQ(KR_GwpWriteMessage(&a, "x", 1, &n), KR_SUCCESS);
    ASSERT_EQ(KR_GwpReadMessage(&b, out, sizeof out, &n, nullptr), KR_SUCCESS);
    EXPECT_EQ(std::string(out, n), "x");
  }
}

// ---- Lock -----------------------------------------------------------------------------------------------

struct Counting {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> writes{0};
  int reentry = KR_SUCCESS;
};

// inside counts the callbacks running at once, so a nonzero value on entry means two writes
// overlapped; the yields widen the window in which an overlap could occur.
int CountingWrite(KR_GwpContext* ctx, const void*, std::size_t len, std::size_t* written) {
  auto* c = static_cast<Counting*>(ctx->user);
  if (c->inside.fetch_add(1) != 0) c->overlapped = true;
  for (int i = 0; i < 50; ++i)
    std::this_thread::yield();
  ++c->writes;
  c->inside.fetch_sub(1);
  *written = len;
  return KR_SUCCESS;
}

// Calls back into the same context from inside its transport write and records what the nested
// call returned.
int ReentrantWrite(KR_GwpContext* ctx, const void*, std::size_t len, std::size_t* written) {
  auto* c = static_cast<Counting*>(ctx->user);
  std::size_t n = 0;
  c->reentry = KR_GwpWriteMessage(ctx, "x", 1, &n);
  *written = len;
  return KR_SUCCESS;
}

// Four threads make 800 writes through one locked context. No two transport writes may overlap,
// and every write and every frame must be counted.
TEST(GwpContext, LockOptionSerialisesOperations) {
  Counting counting;
  KR_GwpContext ctx;
  ASSERT_EQ(KR_GwpSetup(&ctx, KR_GWP_MODE_FRAMED, KR_GWP_OPT_LOCK), KR_SUCCESS);
  // With KR_GWP_OPT_LOCK, set-up makes the lock live.
  ASSERT_TRUE(ctx.lock.live);
  ASSERT_EQ(KR_GwpSetUser(&ctx, &counting), KR_SUCCESS);
  ASSERT_EQ(KR_GwpSetTransportWrite(&ctx, CountingWrite), KR_SUCCESS);
  ASSERT_EQ(KR_GwpReady(&ctx), KR_SUCCESS);

  constexpr int kThreads = 4;
  constexpr int kWrites = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        std::size_t n = 0;
        if (KR_GwpWriteMessage(&ctx, "payload", 7, &n) != KR_SUCCESS) ++failures;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(counting.overlapped.load());
  EXPECT_EQ(counting.writes.load(), kThreads * kWrites);
  EXPECT_EQ(ctx.frames_written, static_cast<uint64_t>(kThreads * kWrites));

  // The lock is held while a callback runs: calling back in is refused instead of hanging.
  ASSERT_EQ(KR_GwpSetTransportWrite(&ctx, ReentrantWrite), KR_SUCCESS);
  std::size_t n = 0;
  // The outer write still succeeds, while the nested call made during it is refused.
  ASSERT_EQ(KR_GwpWriteMessage(&ctx, "y", 1, &n), KR_SUCCESS);
  EXPECT_EQ(counting.reentry, KR_EDEADLK);
}

TEST(GwpStatus, NamesOwnCodesAndFallsBack) {
  // Own codes map to their names, and a code the table does not know falls back to
  // KR_ERROR_UNKNOWN.
  const std::pair<int, const char*> cases[] = {
      {KR_GWP_EPREFIX, "KR_GWP_EPREFIX"},
      {KR_GWP_ETRUNC, "KR_GWP_ETRUNC"},
      {KR_GWP_ETOOBIG, "KR_GWP_ETOOBIG"},
      {KR_GWP_ENOPROTO, "KR_GWP_ENOPROTO"},
      {KR_GWP_EHANDSHAKE, "KR_GWP_EHANDSHAKE"},
      {KR_EBADMSG, "KR_EBADMSG"},
      {1405, "KR_ERROR_UNKNOWN"},
  };
  for (const auto& [code, name] : cases)
    EXPECT_STREQ(KR_GwpStatusName(code), name);
}

}  // namespace
