// libFuzzer target for the host message parser and the field builders (built by cmake/fuzz.cmake).
//
// The parser gets every input in a heap block of exactly its size, so AddressSanitizer stops the run at
// the first byte read past the message. Beyond "no crash", it checks what the answer handling relies on:
// every parsed field lies inside the message, fields follow each other without overlap, and a message
// that parses still parses the same way with whatever followed its last field cut off.
//
// The first input byte also drives one field builder into an output area of a length the input chooses,
// so a builder writing past the end of its area is caught as well.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tab_campos.h"
#include "testsupport/kr_fuzz.h"

namespace {

// Keeps the reads of every field's bytes from being optimised away.
volatile unsigned sumidouro;

void FuzzParser(const uint8_t* data, std::size_t size) {
  std::vector<char> msg(data, data + size);
  MsgParseada m;
  const int ret = parse_msg_host(msg.data(), msg.size(), &m);
  KR_FuzzCheck(ret == RET_OK || ret == RET_CAMPO_INDEFINIDO || ret == RET_TAMANHO_ERRADO);
  std::size_t fim = m.tam_cabecalho;
  unsigned soma = 0;
  for (int c = 1; c <= NUM_CAMPOS; ++c) {
    if (!campo_presente(m, c)) continue;
    KR_FuzzCheck(bitmap_testa(m.bitmap, c));
    const std::string_view v = campo_msg(m, c);
    KR_FuzzCheck(v.data() >= msg.data() && v.data() + v.size() <= msg.data() + msg.size());
    for (char ch : v)
      soma += static_cast<unsigned char>(ch);  // every byte of the view is readable
    if (c > 1) {
      KR_FuzzCheck(m.pos[c] >= fim);
      fim = m.pos[c] + m.len[c];
    }
  }
  sumidouro = soma;
  if (ret != RET_OK) return;
  // Trailing characters do not take part: the message cut at its last field parses identically.
  std::vector<char> cortada(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(fim));
  MsgParseada m2;
  KR_FuzzCheck(parse_msg_host(cortada.data(), cortada.size(), &m2) == RET_OK);
  KR_FuzzCheck(std::memcmp(m.pos, m2.pos, sizeof m.pos) == 0 &&
               std::memcmp(m.len, m2.len, sizeof m.len) == 0);
}

void FuzzBuilder(const uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const CampoDef* def = busca_campo(data[0] % NUM_CAMPOS + 1);
  KR_FuzzCheck(def != nullptr);
  std::vector<char> area(data[1] * 8u);  // 0 to 2040 bytes: every field fits in some, none in others
  BufMsg buf{area.data(), area.size(), 0};
  const std::size_t len = size - 2;
  std::vector<char> valor(data + 2, data + size);
  const int ret = monta_campo(buf, valor.data(), len, *def);
  KR_FuzzCheck(buf.len <= buf.cap);
  if (ret != RET_OK) KR_FuzzCheck(buf.len == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzParser(data, size);
  FuzzBuilder(data, size);
  return 0;
}
