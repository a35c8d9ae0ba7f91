/*
 * Wraps mbed TLS 2.x for one-shot and incremental SHA-256, SHA-512 and MD5, for hex and Base64
 * text, and for single-block DES and 3DES in ECB mode. Argument errors return KR_EINVAL and
 * outputs that do not fit return KR_ERANGE. A library failure is logged with its function name and
 * code and returned as KR_ERROR_GENERIC. The incremental contexts each hold an Impl derived from
 * one Digest template, which a traits struct binds to an algorithm. Each context carries a status
 * that sticks until Reset or a successful restart.
 */
#include "kr_crypto.h"

#include <mbedtls/base64.h>
#include <mbedtls/des.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <mbedtls/version.h>

#include <cstring>

#include "kr_trace.h"

// The digest and Base64 calls below use the 2.x names and signatures, so the build stops on any
// other major version.
static_assert(MBEDTLS_VERSION_MAJOR == 2, "the *_ret functions used here are those of mbed TLS 2.x");

namespace {

// Trace context under which every library failure is logged.
constexpr char kCtx[] = "krpr/crypto";

// The library's own error code is worth keeping in the trace; to callers it is just a failure.
int LibraryFailed(const char* function, int rc) noexcept {
  // mbed TLS codes are negative, so the negated value is what is printed in hex after the minus
  // sign.
  KR_TRACE_MSG(kCtx, KR_TRACE_LEVEL_SYSCALL, "%s failed: -0x%04x", function, static_cast<unsigned>(-rc));
  return KR_ERROR_GENERIC;
}

const unsigned char* Bytes(const void* data) noexcept {
  return static_cast<const unsigned char*>(data);
}

// Each traits struct maps the generic steps to one algorithm's functions and names them for the
// trace. The flag 0 selects SHA-256 rather than SHA-224, and SHA-512 rather than SHA-384 below.
struct Sha256Traits {
  using Ctx = mbedtls_sha256_context;
  static void Init(Ctx* c) { mbedtls_sha256_init(c); }
  static void Free(Ctx* c) { mbedtls_sha256_free(c); }
  static int Starts(Ctx* c) { return mbedtls_sha256_starts_ret(c, /*is224=*/0); }
  static int Update(Ctx* c, const unsigned char* d, size_t n) { return mbedtls_sha256_update_ret(c, d, n); }
  static int Finish(Ctx* c, unsigned char* out) { return mbedtls_sha256_finish_ret(c, out); }
  static constexpr const char* kStarts = "mbedtls_sha256_starts_ret";
  static constexpr const char* kUpdate = "mbedtls_sha256_update_ret";
  static constexpr const char* kFinish = "mbedtls_sha256_finish_ret";
};

struct Sha512Traits {
  using Ctx = mbedtls_sha512_context;
  static void Init(Ctx* c) { mbedtls_sha512_init(c); }
  static void Free(Ctx* c) { mbedtls_sha512_free(c); }
  static int Starts(Ctx* c) { return mbedtls_sha512_starts_ret(c, /*is384=*/0); }
  static int Update(Ctx* c, const unsigned char* d, size_t n) { return mbedtls_sha512_update_ret(c, d, n); }
  static int Finish(Ctx* c, unsigned char* out) { return mbedtls_sha512_finish_ret(c, out); }
  static constexpr const char* kStarts = "mbedtls_sha512_starts_ret";
  static constexpr const char* kUpdate = "mbedtls_sha512_update_ret";
  static constexpr const char* kFinish = "mbedtls_sha512_finish_ret";
};

struct Md5Traits {
  using Ctx = mbedtls_md5_context;
  static void Init(Ctx* c) { mbedtls_md5_init(c); }
  static void Free(Ctx* c) { mbedtls_md5_free(c); }
  static int Starts(Ctx* c) { return mbedtls_md5_starts_ret(c); }
  static int Update(Ctx* c, const unsigned char* d, size_t n) { return mbedtls_md5_update_ret(c, d, n); }
  static int Finish(Ctx* c, unsigned char* out) { return mbedtls_md5_finish_ret(c, out); }
  static constexpr const char* kStarts = "mbedtls_md5_starts_ret";
  static constexpr const char* kUpdate = "mbedtls_md5_update_ret";
  static constexpr const char* kFinish = "mbedtls_md5_finish_ret";
};

// The shared body of the three incremental digests.
template <class T>
class Digest {
 public:
  // A failed start is not thrown; it is kept in status_ and returned by the first Update or
  // Finish.
  Digest() {
    T::Init(&ctx_);
    status_ = Start();
  }
  ~Digest() { T::Free(&ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  int Update(const void* data, size_t len) noexcept {
    // Once a step fails, every later Update returns that failure without touching the context.
    if (status_ != KR_SUCCESS) return status_;
    if (data == nullptr && len != 0) return KR_EINVAL;  // a caller error, not a broken message
    const int rc = T::Update(&ctx_, Bytes(data), len);
    if (rc != 0) status_ = LibraryFailed(T::kUpdate, rc);
    return status_;
  }

  int Finish(unsigned char* out) noexcept {
    // A null output is rejected before the status check and leaves status_ unchanged, so the
    // caller can retry with a buffer.
    if (out == nullptr) return KR_EINVAL;
    if (status_ != KR_SUCCESS) return status_;
    const int rc = T::Finish(&ctx_, out);
    if (rc != 0) {
      status_ = LibraryFailed(T::kFinish, rc);
      return status_;
    }
    // Restarting after a digest makes the object ready for the next message without Reset, and a
    // failed restart shows up on the next call.
    status_ = Start();
    return KR_SUCCESS;
  }

  // Restarting is the only way to clear a failure kept in status_.
  int Reset() noexcept {
    status_ = Start();
    return status_;
  }

 private:
  int Start() noexcept {
    const int rc = T::Starts(&ctx_);
    return rc == 0 ? KR_SUCCESS : LibraryFailed(T::kStarts, rc);
  }

  typename T::Ctx ctx_;
  // KR_SUCCESS while every library call so far has succeeded, otherwise the first failure's code.
  int status_ = KR_SUCCESS;
};

// 'A'..'Z', 'a'..'z', '0'..'9', '+', '/'.
bool IsBase64Digit(char c) noexcept {
  // '=' is not a digit here; the decoder counts trailing padding apart from this check.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// ---- One-shot digests -----------------------------------------------------------------------------------

int KR_Sha256(const void* data, size_t len, uint8_t out[KR_SHA256_SIZE]) noexcept {
  // Null data is allowed only with a zero length, so an empty message still digests.
  if ((data == nullptr && len != 0) || out == nullptr) return KR_EINVAL;
  const int rc = mbedtls_sha256_ret(Bytes(data), len, out, /*is224=*/0);
  return rc == 0 ? KR_SUCCESS : LibraryFailed("mbedtls_sha256_ret", rc);
}

int KR_Sha512(const void* data, size_t len, uint8_t out[KR_SHA512_SIZE]) noexcept {
  if ((data == nullptr && len != 0) || out == nullptr) return KR_EINVAL;
  const int rc = mbedtls_sha512_ret(Bytes(data), len, out, /*is384=*/0);
  return rc == 0 ? KR_SUCCESS : LibraryFailed("mbedtls_sha512_ret", rc);
}

int KR_Md5(const void* data, size_t len, uint8_t out[KR_MD5_SIZE]) noexcept {
  if ((data == nullptr && len != 0) || out == nullptr) return KR_EINVAL;
  const int rc = mbedtls_md5_ret(Bytes(data), len, out);
  return rc == 0 ? KR_SUCCESS : LibraryFailed("mbedtls_md5_ret", rc);
}

// ---- Incremental digests --------------------------------------------------------------------------------

struct KR_Sha256Ctx::Impl : Digest<Sha256Traits> {};
struct KR_Sha512Ctx::Impl : Digest<Sha512Traits> {};
struct KR_Md5Ctx::Impl : Digest<Md5Traits> {};

KR_Sha256Ctx::KR_Sha256Ctx() : impl_(std::make_unique<Impl>()) {}
KR_Sha256Ctx::~KR_Sha256Ctx() = default;
int KR_Sha256Ctx::Update(const void* data, size_t len) noexcept {
  return impl_->Update(data, len);
}
int KR_Sha256Ctx::Finish(uint8_t out[KR_SHA256_SIZE]) noexcept {
  return impl_->Finish(out);
}
int KR_Sha256Ctx::Reset() noexcept {
  return impl_->Reset();
}

KR_Sha512Ctx::KR_Sha512Ctx() : impl_(std::make_unique<Impl>()) {}
KR_Sha512Ctx::~KR_Sha512Ctx() = default;
int KR_Sha512Ctx::Update(const void* data, size_t len) noexcept {
  return impl_->Update(data, len);
}
int KR_Sha512Ctx::Finish(uint8_t out[KR_SHA512_SIZE]) noexcept {
  return impl_->Finish(out);
}
int KR_Sha512Ctx::Reset() noexcept {
  return impl_->Reset();
}

KR_Md5Ctx::KR_Md5Ctx() : impl_(std::make_unique<Impl>()) {}
KR_Md5Ctx::~KR_Md5Ctx() = default;
int KR_Md5Ctx::Update(const void* data, size_t len) noexcept {
  return impl_->Update(data, len);
}
int KR_Md5Ctx::Finish(uint8_t out[KR_MD5_SIZE]) noexcept {
  return impl_->Finish(out);
}
int KR_Md5Ctx::Reset() noexcept {
  return impl_->Reset();
}

// ---- Text forms -----------------------------------------------------------------------------------------

int KR_HexEncode(const void* data, size_t len, char* out, size_t size, bool upper) noexcept {
  // The output starts empty, so a KR_ERANGE return leaves an empty string rather than old bytes.
  if ((data == nullptr && len != 0) || out == nullptr || size == 0) return KR_EINVAL;
  out[0] = '\0';
  // The first test keeps 2 * len + 1 from overflowing; 3 input bytes need size of at least 7.
  if (len > (SIZE_MAX - 1) / 2 || size < 2 * len + 1) return KR_ERANGE;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned char* in = Bytes(data);
  for (size_t i = 0; i < len; ++i) {
    // High nibble first: byte 0xA7 becomes "a7", or "A7" with upper.
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 0x0F];
  }
  out[2 * len] = '\0';
  return KR_SUCCESS;
}

int KR_Base64Encode(const void* data, size_t len, char* out, size_t size, size_t* text_len) noexcept {
  if ((data == nullptr && len != 0) || out == nullptr || size == 0) return KR_EINVAL;
  out[0] = '\0';
  // Rejects lengths whose encoded size plus the NUL would not fit a size_t.
  if (len > (SIZE_MAX - 1) / 4 * 3 - 2) return KR_ERANGE;  // the length itself would not fit a size_t
  const size_t need = KR_Base64EncodedLength(len);
  // The needed length is reported before the size check, so a KR_ERANGE result still tells the
  // caller how large a buffer to pass.
  if (text_len != nullptr) *text_len = need;
  if (size < need + 1) return KR_ERANGE;
  if (len == 0) return KR_SUCCESS;  // the library writes no NUL for empty input
  size_t olen = 0;
  const int rc = mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), size, &olen, Bytes(data), len);
  // A failure or an unexpected output length clears the partial text before returning.
  if (rc != 0 || olen != need) {
    out[0] = '\0';
    return LibraryFailed("mbedtls_base64_encode", rc);
  }
  return KR_SUCCESS;
}

int KR_Base64Decode(const char* text, size_t len, void* out, size_t size, size_t* out_len) noexcept {
  // Zeroed first, so every failure path reports no output.
  if (out_len != nullptr) *out_len = 0;
  // A null output is allowed with size 0; the needed length then comes back through out_len, with
  // KR_ERANGE unless the text decodes to nothing.
  if ((text == nullptr && len != 0) || (out == nullptr && size != 0)) return KR_EINVAL;
  // The library also accepts line breaks and, after them, stray spaces; a stored hash or key must be
  // exactly one Base64 text, so the form is checked here first.
  if (len % 4 != 0) return KR_EINVAL;
  size_t pad = 0;
  // Only the last two characters may be '='; an '=' elsewhere fails the digit loop. len is at
  // least 4 here, so text[len - 2] exists.
  if (len > 0 && text[len - 1] == '=') pad = text[len - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < len - pad; ++i) {
    if (!IsBase64Digit(text[i])) return KR_EINVAL;
  }
  // An 8-character text ending in "==" gives 8 / 4 * 3 - 2 = 4 bytes.
  const size_t need = len / 4 * 3 - pad;
  if (out_len != nullptr) *out_len = need;
  if (need > size) return KR_ERANGE;
  if (len == 0) return KR_SUCCESS;
  size_t olen = 0;
  const int rc = mbedtls_base64_decode(static_cast<unsigned char*>(out), size, &olen, Bytes(text), len);
  // A character rejected by the library is a bad text, so it is reported like the form checks
  // above, not as a library failure.
  if (rc == MBEDTLS_ERR_BASE64_INVALID_CHARACTER) {
    if (out_len != nullptr) *out_len = 0;
    return KR_EINVAL;
  }
  if (rc != 0 || olen != need) {
    if (out_len != nullptr) *out_len = 0;
    return LibraryFailed("mbedtls_base64_decode", rc);
  }
  return KR_SUCCESS;
}

// ---- DES and 3DES ---------------------------------------------------------------------------------------

namespace {

// The library's contexts hold the expanded key; their free functions wipe it, so every exit frees.
struct DesCtx {
  // Holds the expanded key; the destructor frees and wipes it on every return path.
  mbedtls_des_context c;
  DesCtx() { mbedtls_des_init(&c); }
  ~DesCtx() { mbedtls_des_free(&c); }
  DesCtx(const DesCtx&) = delete;
  DesCtx& operator=(const DesCtx&) = delete;
};

struct Des3Ctx {
  mbedtls_des3_context c;
  Des3Ctx() { mbedtls_des3_init(&c); }
  ~Des3Ctx() { mbedtls_des3_free(&c); }
  Des3Ctx(const Des3Ctx&) = delete;
  Des3Ctx& operator=(const Des3Ctx&) = delete;
};

}  // namespace

int KR_DesEcb(const uint8_t* key, size_t key_len, bool encrypt, const uint8_t in[KR_DES_BLOCK_SIZE],
              uint8_t out[KR_DES_BLOCK_SIZE]) noexcept {
  if (key == nullptr || in == nullptr || out == nullptr) return KR_EINVAL;
  // An 8-byte key selects single DES, and the key schedule is built for the requested direction.
  if (key_len == MBEDTLS_DES_KEY_SIZE) {
    DesCtx ctx;
    const int rc = encrypt ? mbedtls_des_setkey_enc(&ctx.c, key) : mbedtls_des_setkey_dec(&ctx.c, key);
    if (rc != 0) return LibraryFailed("mbedtls_des_setkey", rc);
    const int rc2 = mbedtls_des_crypt_ecb(&ctx.c, in, out);
    if (rc2 != 0) return LibraryFailed("mbedtls_des_crypt_ecb", rc2);
    return KR_SUCCESS;
  }
  // Only 16-byte (two-key) and 24-byte (three-key) 3DES keys are accepted besides single DES.
  if (key_len != 2 * MBEDTLS_DES_KEY_SIZE && key_len != 3 * MBEDTLS_DES_KEY_SIZE) return KR_EINVAL;
  Des3Ctx ctx;
  int rc;
  if (key_len == 2 * MBEDTLS_DES_KEY_SIZE) {
    rc = encrypt ? mbedtls_des3_set2key_enc(&ctx.c, key) : mbedtls_des3_set2key_dec(&ctx.c, key);
  } else {
    rc = encrypt ? mbedtls_des3_set3key_enc(&ctx.c, key) : mbedtls_des3_set3key_dec(&ctx.c, key);
  }
  if (rc != 0) return LibraryFailed("mbedtls_des3_setkey", rc);
  const int rc2 = mbedtls_des3_crypt_ecb(&ctx.c, in, out);
  if (rc2 != 0) return LibraryFailed("mbedtls_des3_crypt_ecb", rc2);
  return KR_SUCCESS;
}
