/*
 * Checks the mode table, the tagged-field encoder and reader against exact bytes, the assertion
 * that guards the encoder, and the handshake offer and its acceptance rules. Each handshake case
 * uses a fresh context from the Make fixture, which adds methods in order so their indexes match
 * what Accept reports.
 */
#include "gwp_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A buffer with nothing in it may have no storage, so a null data pointer becomes an empty string
// instead of being read.
std::string Contents(const KR_GwpBuffer& b) {
  const uint8_t* p = KR_GwpBufferData(&b);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), KR_GwpBufferLength(&b));
}

std::string Str(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST(GwpModes, TableDescribesEveryMode) {
  struct Case {
    int mode;
    char letter;
    bool framed, tagged, handshake;
  };
  const Case cases[] = {
      {KR_GWP_MODE_RAW, 'Z', false, false, false},         {KR_GWP_MODE_FRAMED, '\\', true, false, false},
      {KR_GWP_MODE_TAGGED, '^', true, true, false},        {KR_GWP_MODE_HANDSHAKE, 0, true, true, true},
      {KR_GWP_MODE_HANDSHAKE_LEGACY, 0, true, true, true}, {KR_GWP_MODE_HANDSHAKE_100, 0, true, true, true},
  };
  for (const Case& c : cases) {
    const KR_GwpMode* row = KR_GwpModeFind(c.mode);
    ASSERT_NE(row, nullptr) << c.mode;
    EXPECT_EQ(row->letter, c.letter);
    EXPECT_EQ(row->framed, c.framed);
    EXPECT_EQ(row->tagged, c.tagged);
    EXPECT_EQ(row->handshake, c.handshake);
  }
  // Numbers that are not listed in the table, 0 included, must find no row.
  for (int bad : {0, 91, 93, 102})
    EXPECT_EQ(KR_GwpModeFind(bad), nullptr);
}

TEST(GwpTagField, WritesAndReadsBack) {
  struct Case {
    const char* tag;
    std::string value;
    std::string bytes;
  };
  // Each case is encoded alone, then all cases are appended into one buffer and read back in
  // order. The 96-byte value pushes N to 100, and the last value holds '(', ']', NUL and '[' to
  // show that a value is taken by length, not scanned.
  const Case cases[] = {
      {"m", "hi", "6[1(m)hi"},
      {"handshake", "0", "13[9(handshake)0"},
      {"u", "", "4[1(u)"},
      {"tentencharacters", "v", "21[16(tentencharacters)v"},
      {"m", std::string(96, 'x'), "100[1(m)" + std::string(96, 'x')},  // N gains a digit
      {"m", std::string("(]\0[", 4), std::string("8[1(m)(]\0[", 10)},
  };
  KR_GwpBuffer all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    KR_GwpBuffer b;
    ASSERT_EQ(KR_GwpTagFieldAppend(&b, c.tag, c.value.data(), c.value.size()), KR_SUCCESS);
    EXPECT_EQ(Contents(b), c.bytes);
    EXPECT_EQ(KR_GwpTagFieldSize(strlen(c.tag), c.value.size()), c.bytes.size());
    ASSERT_EQ(KR_GwpTagFieldAppend(&all, c.tag, c.value.data(), c.value.size()), KR_SUCCESS);
  }
  std::size_t pos = 0;
  KR_GwpTagField f{};
  for (const Case& c : cases) {
    ASSERT_EQ(KR_GwpTagFieldNext(KR_GwpBufferData(&all), KR_GwpBufferLength(&all), &pos, &f), KR_SUCCESS);
    EXPECT_EQ(Str(f.tag, f.tag_len), c.tag);
    EXPECT_EQ(Str(f.value, f.value_len), c.value);
  }
  // After the last field the position is exactly at the end, which gives KR_FINISHED rather than
  // an error.
  EXPECT_EQ(KR_GwpTagFieldNext(KR_GwpBufferData(&all), KR_GwpBufferLength(&all), &pos, &f), KR_FINISHED);
  EXPECT_EQ(KR_GwpTagFieldFind(KR_GwpBufferData(&all), KR_GwpBufferLength(&all), "nope", &f), KR_NOTFOUND);
  KR_GwpBuffer b;
  EXPECT_EQ(KR_GwpTagFieldAppend(&b, "", "x", 1), KR_EINVAL);
}

TEST(GwpTagField, MalformedFieldsAreRefusedWithoutMoving) {
  // The overflow case is refused by ReadNumber's per-digit limit, which here is the data length.
  const char* cases[] = {
      "6[1(m)h",                       // N runs past the data
      "x[1(m)",                        // N not a number
      "[1(m)",                         // no N
      "6",                             // no '['
      "6[1(m]hi",                      // no ')' where T says
      "6[9(m)hi",                      // T runs past N
      "6[(mm)hi",                      // no T
      "6[1xm)hi",                      // no '('
      "99999999999999999999999[1(m)",  // N overflows
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const std::string bytes = std::string("4[1(u)") + c;  // a good field first: the bad one is at pos 6
    std::size_t pos = 0;
    KR_GwpTagField f{};
    ASSERT_EQ(KR_GwpTagFieldNext(bytes.data(), bytes.size(), &pos, &f), KR_SUCCESS);
    EXPECT_EQ(KR_GwpTagFieldNext(bytes.data(), bytes.size(), &pos, &f), KR_EBADMSG);
    EXPECT_EQ(pos, 6u);
    // Find walks past the good field and stops at the bad one with KR_EBADMSG, not KR_NOTFOUND.
    EXPECT_EQ(KR_GwpTagFieldFind(bytes.data(), bytes.size(), "m", &f), KR_EBADMSG);
  }
}

TEST(GwpTagFieldDeathTest, PrintedLengthMustEqualTheCountedParts) {
  uint8_t out[32];
  // "hi" under tag "m" counts 6; a writer that printed anything else would frame the value wrongly.
  EXPECT_DEATH(KR_GwpTagFieldEmit(out, 7, "m", 1, "hi", 2), "assertion failed: n == ");
  EXPECT_DEATH(KR_GwpTagFieldEmit(out, 5, "m", 1, "hi", 2), "assertion failed");
  // The correct N writes digits(6) + 1 + 6 = 8 bytes.
  KR_GwpTagFieldEmit(out, 6, "m", 1, "hi", 2);
  EXPECT_EQ(Str(out, 8), "6[1(m)hi");
}

class GwpHandshake : public testing::Test {
 protected:
  // An ASSERT inside a void helper returns only from the helper, so the test body still runs after
  // a failed set-up.
  void Make(KR_GwpContext* ctx, int mode, std::vector<const char*> methods) {
    ASSERT_EQ(KR_GwpSetup(ctx, mode, 0), KR_SUCCESS);
    for (const char* m : methods)
      ASSERT_EQ(KR_GwpHandshakeAddMethod(ctx, m), KR_SUCCESS);
  }
  // Encodes one field the same way the offer does, so expected offers can be written as sums of
  // fields.
  static std::string Field(const char* tag, const std::string& value) {
    KR_GwpBuffer b;
    EXPECT_EQ(KR_GwpTagFieldAppend(&b, tag, value.data(), value.size()), KR_SUCCESS);
    return Contents(b);
  }
};

TEST_F(GwpHandshake, OfferCarriesTheNamedFields) {
  KR_GwpContext ctx;
  // The legacy mode puts its second proto after ours and before the methods.
  Make(&ctx, KR_GWP_MODE_HANDSHAKE_LEGACY, {"aes", "3des"});
  KR_GwpBuffer offer;
  ASSERT_EQ(KR_GwpHandshakeBuild(&ctx, &offer), KR_SUCCESS);
  EXPECT_EQ(Contents(offer), Field("handshake", "0") + Field("proto", KR_GWP_PROTO_NAME) +
                                 Field("proto", "mimfalalegado") + Field("msgcripto", "aes") +
                                 Field("msgcripto", "3des"));

  KR_GwpContext plain;
  Make(&plain, KR_GWP_MODE_HANDSHAKE, {});
  KR_GwpBuffer offer96;
  ASSERT_EQ(KR_GwpHandshakeBuild(&plain, &offer96), KR_SUCCESS);
  // A mode with no methods sends only the two opening fields.
  EXPECT_EQ(Contents(offer96), Field("handshake", "0") + Field("proto", KR_GWP_PROTO_NAME));
}

// Each case uses a fresh context, and method is preset to 99, so the test shows that every outcome
// writes *method and that handshake_done is set only on success. The legacy name is refused in
// mode 96, and a handshake value of "1" does not open.
TEST_F(GwpHandshake, AcceptOutcomes) {
  const std::string open = Field("handshake", "0");
  struct Case {
    const char* name;
    int mode;
    std::vector<const char*> methods;
    std::string peer;
    int status;
    int method;
  };
  const Case cases[] = {
      {"our protocol", KR_GWP_MODE_HANDSHAKE, {}, open + Field("proto", KR_GWP_PROTO_NAME), KR_SUCCESS, -1},
      {"legacy protocol in mode 98",
       KR_GWP_MODE_HANDSHAKE_LEGACY,
       {},
       open + Field("proto", "mimfalalegado"),
       KR_SUCCESS,
       -1},
      {"legacy protocol in mode 96",
       KR_GWP_MODE_HANDSHAKE,
       {},
       open + Field("proto", "mimfalalegado"),
       KR_GWP_ENOPROTO,
       -1},
      {"a method only",
       KR_GWP_MODE_HANDSHAKE,
       {"aes", "3des"},
       open + Field("proto", "other") + Field("msgcripto", "rot13") + Field("msgcripto", "3des"),
       KR_SUCCESS,
       1},
      {"nothing acceptable",
       KR_GWP_MODE_HANDSHAKE_100,
       {"aes"},
       open + Field("msgcripto", "rot13"),
       KR_GWP_ENOPROTO,
       -1},
      {"not opened", KR_GWP_MODE_HANDSHAKE, {}, Field("proto", KR_GWP_PROTO_NAME), KR_EBADMSG, -1},
      {"opened with 1",
       KR_GWP_MODE_HANDSHAKE,
       {},
       Field("handshake", "1") + Field("proto", KR_GWP_PROTO_NAME),
       KR_EBADMSG,
       -1},
      {"malformed", KR_GWP_MODE_HANDSHAKE, {}, open + "9[1(p)", KR_EBADMSG, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KR_GwpContext ctx;
    Make(&ctx, c.mode, c.methods);
    int method = 99;
    EXPECT_EQ(KR_GwpHandshakeAccept(&ctx, c.peer.data(), c.peer.size(), &method), c.status);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(ctx.handshake_done, c.status == KR_SUCCESS);
  }
}

// Handshake calls are KR_EINVAL on a mode without the handshake flag.
TEST_F(GwpHandshake, MisuseIsRefused) {
  KR_GwpContext framed;
  ASSERT_EQ(KR_GwpSetup(&framed, KR_GWP_MODE_FRAMED, 0), KR_SUCCESS);
  KR_GwpBuffer out;
  EXPECT_EQ(KR_GwpHandshakeAddMethod(&framed, "aes"), KR_EINVAL);
  EXPECT_EQ(KR_GwpHandshakeBuild(&framed, &out), KR_EINVAL);

  KR_GwpContext ctx;
  Make(&ctx, KR_GWP_MODE_HANDSHAKE, {"a", "b", "c", "d"});
  // Four methods fill the list here, so a fifth is KR_ENOMEM.
  EXPECT_EQ(KR_GwpHandshakeAddMethod(&ctx, "e"), KR_ENOMEM);
  KR_GwpContext other;
  Make(&other, KR_GWP_MODE_HANDSHAKE, {});
  EXPECT_EQ(KR_GwpHandshakeAddMethod(&other, ""), KR_EINVAL);
  // A name of exactly KR_GWP_METHOD_NAME_SIZE characters leaves no room for the terminator and is
  // refused, like an empty one.
  EXPECT_EQ(KR_GwpHandshakeAddMethod(&other, std::string(KR_GWP_METHOD_NAME_SIZE, 'n').c_str()), KR_EINVAL);
}

}  // namespace
