// libFuzzer target for the masking of card data in audit records (AuditMascaraTrilhas).
//
// The masking runs in place on a heap block of exactly the input's size, so AddressSanitizer stops the run
// at the first byte read or written past the data. Beyond that it checks what an auditor relies on:
//   - a byte that changes becomes '*' or 'n', nothing else, and the length stays;
//   - masking what was masked changes nothing more: a first pass that leaves a card number readable would
//     have the second pass mask it;
//   - no bare run of 13 to 19 digits (a card number's length) is left in the output.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rot_arqs.h"
#include "testsupport/kr_fuzz.h"

namespace {

bool Digito(uint8_t c) {
  return c >= '0' && c <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> uma(data, data + size);
  AuditMascaraTrilhas(uma.data(), uma.size());
  for (std::size_t i = 0; i < size; ++i) {
    if (uma[i] == data[i]) continue;
    KR_FuzzCheck(uma[i] == '*' || uma[i] == 'n');
  }
  std::vector<uint8_t> duas(uma);
  AuditMascaraTrilhas(duas.data(), duas.size());
  KR_FuzzCheck(duas == uma);
  for (std::size_t i = 0; i < size;) {
    if (!Digito(uma[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < size && Digito(uma[j]))
      ++j;
    KR_FuzzCheck(j - i < 13 || j - i > 19);
    i = j;
  }
  return 0;
}
