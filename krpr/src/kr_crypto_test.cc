/*
 * Checks the digest, hex, Base64 and DES wrappers of kr_crypto.h against published known answers
 * and against their documented error and size rules. Each digest vector is hashed once in one call
 * and again through the matching context class, whose output is turned into lower-case text by Hex
 * and compared with the expected string. The Base64 tests run RFC 4648 vectors both ways, check
 * that too-small buffers report the needed size without writing, and feed malformed text that must
 * be refused. The DES tests encipher and decipher one block under keys of each accepted length,
 * then try lengths and null pointers that must fail.
 */
#include "kr_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Long enough to span many blocks, so the incremental path crosses block boundaries with pieces of
// many sizes.
const std::string kMillionA(1000000, 'a');
// 56 characters, in groups of four letters each shifted by one.
constexpr char k448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 characters, in groups of eight letters each shifted by one.
constexpr char k896[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";

std::string Hex(const uint8_t* d, size_t n) {
  // Sized for the largest digest: 64 bytes give 128 digits and the NUL. A larger n makes
  // KR_HexEncode return KR_ERANGE, which fails the expectation.
  char text[2 * KR_SHA512_SIZE + 1];
  EXPECT_EQ(KR_HexEncode(d, n, text, sizeof text), KR_SUCCESS);
  return text;
}

struct Vector {
  std::string message;
  const char* digest;
};

// Feeds the message to a context in uneven pieces (1, 2, 3, ... bytes), twice, to show that Finish
// starts a new message.
template <class Ctx, size_t N>
std::string Incremental(const std::string& m) {
  // One context serves both rounds, so the second round checks that Finish leaves it ready for a
  // new message.
  Ctx ctx;
  uint8_t out[N];
  std::string first;
  for (int round = 0; round < 2; ++round) {
    size_t at = 0;
    // The piece grows by one per Update and is cut to what is left; for "abc" the pieces are 1 and
    // 2. The empty message skips the loop, so Finish runs with no Update at all.
    for (size_t piece = 1; at < m.size(); ++piece) {
      // The modulus caps a piece at 4096 bytes; for these messages the running total passes their
      // length well before the piece reaches that cap.
      const size_t n = std::min(piece % 4097, m.size() - at);
      EXPECT_EQ(ctx.Update(m.data() + at, n), KR_SUCCESS);
      at += n;
    }
    EXPECT_EQ(ctx.Finish(out), KR_SUCCESS);
    if (round == 0) first = Hex(out, N);
  }
  // out still holds the second round's digest here; first holds the first round's.
  EXPECT_EQ(Hex(out, N), first) << "the second message is hashed from a clean start";
  return first;
}

TEST(KrCrypto, Sha256PublishedVectors) {
  const Vector vectors[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Vector& v : vectors) {
    uint8_t out[KR_SHA256_SIZE];
    ASSERT_EQ(KR_Sha256(v.message.data(), v.message.size(), out), KR_SUCCESS);
    EXPECT_EQ(Hex(out, sizeof out), v.digest) << v.message.substr(0, 20);
    EXPECT_EQ((Incremental<KR_Sha256Ctx, KR_SHA256_SIZE>(v.message)), v.digest) << v.message.substr(0, 20);
  }
}

TEST(KrCrypto, Sha512PublishedVectors) {
  const Vector vectors[] = {
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643ce80e"
       "2a9ac94fa54ca49f"},
      {k448,
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad8"
       "5c7a71dd703"
       "54ec631238ca3445"},
      {k896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d32"
       "9eeb6dd2654"
       "5e96e55b874be909"},
      {kMillionA,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009"
       "c5c2c49aa2e"
       "4eadb217ad8cc09b"},
  };
  for (const Vector& v : vectors) {
    uint8_t out[KR_SHA512_SIZE];
    ASSERT_EQ(KR_Sha512(v.message.data(), v.message.size(), out), KR_SUCCESS);
    EXPECT_EQ(Hex(out, sizeof out), v.digest) << v.message.substr(0, 20);
    EXPECT_EQ((Incremental<KR_Sha512Ctx, KR_SHA512_SIZE>(v.message)), v.digest) << v.message.substr(0, 20);
  }
}

TEST(KrCrypto, Md5Rfc1321Vectors) {
  const Vector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Vector& v : vectors) {
    uint8_t out[KR_MD5_SIZE];
    ASSERT_EQ(KR_Md5(v.message.data(), v.message.size(), out), KR_SUCCESS);
    EXPECT_EQ(Hex(out, sizeof out), v.digest) << v.message;
    EXPECT_EQ((Incremental<KR_Md5Ctx, KR_MD5_SIZE>(v.message)), v.digest) << v.message;
  }
}

TEST(KrCrypto, DigestMisuse) {
  uint8_t out[KR_SHA256_SIZE];
  // A null pointer is accepted only together with a length of 0.
  EXPECT_EQ(KR_Sha256(nullptr, 0, out), KR_SUCCESS);
  EXPECT_EQ(KR_Sha256(nullptr, 1, out), KR_EINVAL);
  EXPECT_EQ(KR_Md5("a", 1, nullptr), KR_EINVAL);
  KR_Sha256Ctx ctx;
  EXPECT_EQ(ctx.Update(nullptr, 3), KR_EINVAL);
  EXPECT_EQ(ctx.Update("ab", 2), KR_SUCCESS);
  // Reset drops the "ab" given before, so the digest below must equal that of "abc" alone.
  ASSERT_EQ(ctx.Reset(), KR_SUCCESS);
  EXPECT_EQ(ctx.Update("abc", 3), KR_SUCCESS);
  ASSERT_EQ(ctx.Finish(out), KR_SUCCESS);
  EXPECT_EQ(Hex(out, sizeof out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // 64 bytes where 65 are needed; the "x" shows that a refused call leaves the buffer empty rather
  // than untouched.
  char text[2 * KR_SHA256_SIZE] = "x";  // one short of the NUL
  EXPECT_EQ(KR_HexEncode(out, sizeof out, text, sizeof text), KR_ERANGE);
  EXPECT_STREQ(text, "");
  const uint8_t bytes[] = {0x0a, 0xbc};
  char upper[5];
  // 0x0a and 0xbc give four digits, so five bytes are exactly enough with the NUL.
  ASSERT_EQ(KR_HexEncode(bytes, sizeof bytes, upper, sizeof upper, /*upper=*/true), KR_SUCCESS);
  EXPECT_STREQ(upper, "0ABC");
}

TEST(KrBase64, Rfc4648Section10BothWays) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    char enc[16];
    // 99 is a sentinel: the expectation below shows that the call overwrites it.
    size_t text_len = 99;
    ASSERT_EQ(KR_Base64Encode(plain.data(), plain.size(), enc, sizeof enc, &text_len), KR_SUCCESS) << plain;
    EXPECT_EQ(enc, text);
    EXPECT_EQ(text_len, text.size());
    // For "foobar", (6 + 2) / 3 * 4 = 8; for "f", (1 + 2) / 3 * 4 = 4.
    EXPECT_EQ(KR_Base64EncodedLength(plain.size()), text.size());

    uint8_t dec[8];
    size_t out_len = 99;
    ASSERT_EQ(KR_Base64Decode(text.data(), text.size(), dec, sizeof dec, &out_len), KR_SUCCESS) << text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), out_len), plain);
  }
}

TEST(KrBase64, SizesAreReportedExactly) {
  // "foobar" needs 8 characters and the NUL.
  char enc[9];
  // The 'x' fill shows that enc[8], outside the size passed, is never written.
  memset(enc, 'x', sizeof enc);
  size_t text_len = 0;
  EXPECT_EQ(KR_Base64Encode("foobar", 6, enc, 8, &text_len), KR_ERANGE);
  EXPECT_EQ(text_len, 8u);
  EXPECT_EQ(enc[0], '\0');
  EXPECT_EQ(enc[8], 'x');
  EXPECT_EQ(KR_Base64Encode("foobar", 6, enc, 9, &text_len), KR_SUCCESS);
  EXPECT_STREQ(enc, "Zm9vYmFy");

  // "Zm9vYmE=" is 5 bytes; 4 are not enough and none of them is written.
  uint8_t dec[6];
  memset(dec, 0xEE, sizeof dec);
  size_t out_len = 0;
  // 8 characters give 6 bytes, less one for the single "=", so 5 bytes are needed.
  EXPECT_EQ(KR_Base64Decode("Zm9vYmE=", 8, dec, 4, &out_len), KR_ERANGE);
  EXPECT_EQ(out_len, 5u);
  for (uint8_t b : dec)
    ASSERT_EQ(b, 0xEE);
  // A null buffer of size 0 still yields the needed length, so callers can query before
  // allocating.
  EXPECT_EQ(KR_Base64Decode("Zm9vYmE=", 8, nullptr, 0, &out_len), KR_ERANGE);
  EXPECT_EQ(out_len, 5u) << "a size query without a buffer";
  EXPECT_EQ(KR_Base64Decode("Zm9vYmE=", 8, dec, 5, &out_len), KR_SUCCESS);
  EXPECT_EQ(memcmp(dec, "fooba", 5), 0);

  // The control hash case: 32 bytes are 44 characters.
  uint8_t digest[KR_SHA256_SIZE];
  ASSERT_EQ(KR_Sha256("abc", 3, digest), KR_SUCCESS);
  char ht[45];
  ASSERT_EQ(KR_Base64Encode(digest, sizeof digest, ht, sizeof ht, &text_len), KR_SUCCESS);
  // (32 + 2) / 3 * 4 = 44, with one "=" at the end.
  EXPECT_EQ(text_len, 44u);
  uint8_t back[KR_SHA256_SIZE];
  ASSERT_EQ(KR_Base64Decode(ht, text_len, back, sizeof back, &out_len), KR_SUCCESS);
  EXPECT_EQ(memcmp(back, digest, sizeof digest), 0);
}

TEST(KrBase64, InvalidInputIsRefused) {
  const char* const bad[] = {
      "Zg=",       // not a multiple of 4
      "Zg",        // padding left out
      "Zg=a",      // a digit after padding
      "Z===",      // three pads
      "====",      // nothing but padding
      "Zg==Zg==",  // padding inside
      "Zm9\n",     // line break
      "Zm9vYmE=\r\n",
      "Zm 9",  // space
      "Zm9*",  // outside the alphabet
      "Zm9-",  // the URL-safe alphabet is another encoding
  };
  for (const char* text : bad) {
    uint8_t out[16];
    // The sentinel must come back as 0: a refused text reports no bytes.
    size_t out_len = 99;
    EXPECT_EQ(KR_Base64Decode(text, strlen(text), out, sizeof out, &out_len), KR_EINVAL) << text;
    EXPECT_EQ(out_len, 0u) << text;
  }
  // Length is what counts, not a NUL: a Base64 text inside a larger buffer.
  uint8_t out[4];
  size_t out_len = 0;
  // Only "Zm9v" is decoded, giving "foo"; the "XXXX" past len is never read as Base64.
  EXPECT_EQ(KR_Base64Decode("Zm9vXXXX", 4, out, sizeof out, &out_len), KR_SUCCESS);
  EXPECT_EQ(out_len, 3u);
}

}  // namespace

namespace {

std::vector<uint8_t> Bytes(const char* hex) {
  std::vector<uint8_t> out;
  // Reads two digits at a time; an odd final digit is dropped because the loop stops when the
  // second digit of a pair is the NUL.
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

// Known answers of single DES, two-key and three-key 3DES, each both ways.
TEST(KrDes, KnownAnswersBothWays) {
  // Key, plaintext and expected ciphertext, all as hex text; the ciphertext is upper case to match
  // the encoding below.
  struct Caso {
    const char* chave;
    const char* claro;
    const char* cifrado;
  };
  // Keys of 16, 32 and 48 hex digits, that is 8, 16 and 24 bytes: single DES, two-key and
  // three-key 3DES.
  const Caso casos[] = {
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"0123456789ABCDEFFEDCBA9876543210", "0123456789ABCDE7", "7F1D0A77826B8AFF"},
      {"0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", "0123456789ABCDE7", "DE0B7C06AE5E0ED5"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.chave);
    const auto chave = Bytes(c.chave);
    const auto claro = Bytes(c.claro);
    uint8_t out[KR_DES_BLOCK_SIZE];
    ASSERT_EQ(KR_SUCCESS, KR_DesEcb(chave.data(), chave.size(), true, claro.data(), out));
    // 8 bytes give 16 hex digits and the NUL.
    char texto[17];
    ASSERT_EQ(KR_SUCCESS, KR_HexEncode(out, sizeof out, texto, sizeof texto, true));
    EXPECT_STREQ(c.cifrado, texto);
    uint8_t volta[KR_DES_BLOCK_SIZE];
    // Deciphering the ciphertext under the same key must return the original plaintext.
    ASSERT_EQ(KR_SUCCESS, KR_DesEcb(chave.data(), chave.size(), false, out, volta));
    EXPECT_EQ(0, std::memcmp(volta, claro.data(), sizeof volta));
  }
}

TEST(KrDes, MisuseIsRefused) {
  const uint8_t chave[24] = {};
  uint8_t bloco[KR_DES_BLOCK_SIZE] = {};
  // Lengths on either side of 8, 16 and 24, plus 0 and 32, must all be refused; input and output
  // share one buffer here.
  for (size_t n : {0u, 7u, 9u, 15u, 17u, 23u, 32u}) {
    EXPECT_EQ(KR_EINVAL, KR_DesEcb(chave, n, true, bloco, bloco)) << n;
  }
  // Each pointer argument is set to null in turn, the key first, then the input, then the output.
  EXPECT_EQ(KR_EINVAL, KR_DesEcb(nullptr, 8, true, bloco, bloco));
  EXPECT_EQ(KR_EINVAL, KR_DesEcb(chave, 8, true, nullptr, bloco));
  EXPECT_EQ(KR_EINVAL, KR_DesEcb(chave, 8, false, bloco, nullptr));
}

}  // namespace
