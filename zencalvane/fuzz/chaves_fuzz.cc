// libFuzzer target for field 61 of an "0810" (PegaWorkingKeyNova), built through
// zencalvane/fuzz/chaves.cmake.
//
// The field gets every input in a heap block of exactly its size, so AddressSanitizer stops the run at the
// first byte read past it, whatever length an entry states. Beyond "no crash", it checks what the opening
// relies on afterwards: every text of the received key area is NUL-terminated within its array and no
// longer than its kind (16 or 32 for a key, 2 for an index), the status is one of the documented ones, and
// a field that the walk took to its end gives the same area when one more entry of an unknown tag follows
// it (a refused entry never touches what came before).
#include <cstdint>
#include <cstring>
#include <vector>

#include "chaves.h"
#include "testsupport/kr_fuzz.h"

namespace {

template <std::size_t N>
std::size_t Comprimento(const char (&t)[N]) {
  const void* nul = std::memchr(t, 0, N);
  KR_FuzzCheck(nul != nullptr);
  return static_cast<std::size_t>(static_cast<const char*>(nul) - t);
}

void ConfereArea(const ChavesRecebidas& a) {
  const std::size_t des = Comprimento(a.chave_des);
  const std::size_t tdes = Comprimento(a.chave_3des);
  const std::size_t ides = Comprimento(a.indice_des);
  const std::size_t i3des = Comprimento(a.indice_3des);
  // A value with a NUL byte in it reads as the text before the NUL, as a C string of the original did; the
  // store that follows refuses such a key for its length, so only the bound is checked here.
  KR_FuzzCheck(des <= TAM_CHAVE_DES_HEX && tdes <= TAM_CHAVE_3DES_HEX && ides <= 2 && i3des <= 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KR_FuzzQuietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<char> campo(data, data + size);
  ChavesRecebidas area;
  const int rc = PegaWorkingKeyNova(&area, campo.data(), campo.size());
  KR_FuzzCheck(rc == KR_SUCCESS || rc == KR_EINVAL || rc == KR_EMSGSIZE);
  ConfereArea(area);
  if (rc == KR_EMSGSIZE) return 0;
  // A walk that reached the end of the field: the same field followed by one more well-formed entry of an
  // unknown tag leaves the area as it was and only adds a refusal.
  std::vector<char> maior(campo);
  const char extra[] = "099000";
  maior.insert(maior.end(), extra, extra + 6);
  ChavesRecebidas area2;
  KR_FuzzCheck(PegaWorkingKeyNova(&area2, maior.data(), maior.size()) == KR_EINVAL);
  KR_FuzzCheck(std::memcmp(area.chave_des, area2.chave_des, sizeof area.chave_des) == 0 &&
               std::memcmp(area.chave_3des, area2.chave_3des, sizeof area.chave_3des) == 0 &&
               std::memcmp(area.indice_des, area2.indice_des, sizeof area.indice_des) == 0 &&
               std::memcmp(area.indice_3des, area2.indice_3des, sizeof area.indice_3des) == 0 &&
               area.marca_3des == area2.marca_3des);
  return 0;
}
