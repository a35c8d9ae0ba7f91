// Digests and Base64 of the system: the one place that calls the crypto library (mbed TLS 2.28).
//
// Only the *_ret functions of the library are used and every result is checked, because the plain names
// change meaning in its next major version. Callers never see a library type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kr_status.h"

inline constexpr size_t KR_MD5_SIZE = 16;
inline constexpr size_t KR_SHA256_SIZE = 32;
inline constexpr size_t KR_SHA512_SIZE = 64;

// ---- One-shot digests -----------------------------------------------------------------------------------

// `data` may be null when `len` is 0. KR_EINVAL for null arguments; KR_ERROR_GENERIC when the library
// fails (it does not for these inputs, but its result is checked all the same).
[[nodiscard]] int KR_Sha256(const void* data, size_t len, uint8_t out[KR_SHA256_SIZE]) noexcept;
[[nodiscard]] int KR_Sha512(const void* data, size_t len, uint8_t out[KR_SHA512_SIZE]) noexcept;
[[nodiscard]] int KR_Md5(const void* data, size_t len, uint8_t out[KR_MD5_SIZE]) noexcept;

// ---- Incremental digests --------------------------------------------------------------------------------

// A digest over data given in pieces. Update as often as needed, then Finish; after Finish the object
// starts a new message. A failed call poisons the message: later Update and Finish give the same status
// until Reset.
class KR_Sha256Ctx {
 public:
  KR_Sha256Ctx();
  ~KR_Sha256Ctx();
  KR_Sha256Ctx(const KR_Sha256Ctx&) = delete;
  KR_Sha256Ctx& operator=(const KR_Sha256Ctx&) = delete;

  [[nodiscard]] int Update(const void* data, size_t len) noexcept;
  [[nodiscard]] int Finish(uint8_t out[KR_SHA256_SIZE]) noexcept;
  // Forgets the data given so far.
  [[nodiscard]] int Reset() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class KR_Sha512Ctx {
 public:
  KR_Sha512Ctx();
  ~KR_Sha512Ctx();
  KR_Sha512Ctx(const KR_Sha512Ctx&) = delete;
  KR_Sha512Ctx& operator=(const KR_Sha512Ctx&) = delete;

  [[nodiscard]] int Update(const void* data, size_t len) noexcept;
  [[nodiscard]] int Finish(uint8_t out[KR_SHA512_SIZE]) noexcept;
  [[nodiscard]] int Reset() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class KR_Md5Ctx {
 public:
  KR_Md5Ctx();
  ~KR_Md5Ctx();
  KR_Md5Ctx(const KR_Md5Ctx&) = delete;
  KR_Md5Ctx& operator=(const KR_Md5Ctx&) = delete;

  [[nodiscard]] int Update(const void* data, size_t len) noexcept;
  [[nodiscard]] int Finish(uint8_t out[KR_MD5_SIZE]) noexcept;
  [[nodiscard]] int Reset() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Text forms -----------------------------------------------------------------------------------------

// Two hexadecimal digits per byte, NUL-terminated; KR_ERANGE (out left empty) when size < 2 * len + 1.
[[nodiscard]] int KR_HexEncode(const void* data, size_t len, char* out, size_t size,
                               bool upper = false) noexcept;

// Length of the Base64 text of `len` bytes, without the NUL (4 characters per 3 bytes, "=" padded).
[[nodiscard]] constexpr size_t KR_Base64EncodedLength(size_t len) noexcept {
  return (len + 2) / 3 * 4;
}

// Standard Base64 (RFC 4648 section 4, "=" padding), NUL-terminated. *text_len (may be null) receives
// the length of the text without the NUL, also when the buffer is too small: then the result is
// KR_ERANGE, the buffer needs *text_len + 1 bytes and out is left empty.
[[nodiscard]] int KR_Base64Encode(const void* data, size_t len, char* out, size_t size,
                                  size_t* text_len) noexcept;

// Decodes exactly `len` characters of standard Base64: the alphabet of RFC 4648 section 4, a length
// that is a multiple of 4 and at most two "=" at the end; anything else (line breaks and spaces
// included) is KR_EINVAL. *out_len (may be null) receives the number of bytes, also when the buffer is
// too small (KR_ERANGE, nothing written).
[[nodiscard]] int KR_Base64Decode(const char* text, size_t len, void* out, size_t size,
                                  size_t* out_len) noexcept;

// ---- DES and 3DES ---------------------------------------------------------------------------------------

inline constexpr size_t KR_DES_BLOCK_SIZE = 8;

// Enciphers (`encrypt` true) or deciphers one 8-byte block in ECB mode under a key of 8 bytes (single DES),
// 16 bytes (two-key 3DES, EDE) or 24 bytes (three-key 3DES). Parity bits are ignored, as the library does.
// KR_EINVAL for null arguments or another key length. The key schedule is wiped before the call returns;
// the caller wipes its own copy of the key.
[[nodiscard]] int KR_DesEcb(const uint8_t* key, size_t key_len, bool encrypt,
                            const uint8_t in[KR_DES_BLOCK_SIZE], uint8_t out[KR_DES_BLOCK_SIZE]) noexcept;
