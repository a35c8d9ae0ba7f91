// libFuzzer target for the "DPCHIP:" field of PDV requests and the chip field check.
//
// A request body comes from the point of sale as it is: any bytes, any lengths in the sub-field headers.
// Each input is a body, handed over in a heap block of exactly its size so that AddressSanitizer stops a
// read past it. The check runs against tables that hold one AID with its TAG record, so the AID filter and
// the blocks built from the TAG record run too. Beyond "no crash", it checks:
//   - the reading's result is -1 without a "DPCHIP:" field, else the number of presence flags set, and
//     every sub-field buffer holds a NUL within it; "02" never shows beside "01";
//   - the check answers 1 with no text, or 0 with one of its two refusal texts; the chip mark is set
//     exactly when some sub-field was found, and the entry value is "040" or nothing;
//   - the chip data left in the transaction is the sub-field's, or the same with one 9F06 element taken
//     out, and then only after the card's AID was found; the AID is hex digits, at most 32;
//   - the two blocks for the point of sale stay inside the capacity they are given.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "emv.h"
#include "testsupport/kr_fuzz.h"

namespace {

const ControleTabelas& Tabelas() {
  static const ControleTabelas t = [] {
    ControleTabelas c;
    RegistroAid a{};
    std::string aid(TAM_REG_AID, '0');
    aid.replace(0, 8, "28410001").replace(10, 14, "A0000000031010");
    std::memcpy(a.data(), aid.data(), aid.size());
    c.aids.push_back(a);
    const std::string tag =
        "TAG001"
        "0049F029F03"
        "000"
        "002DF01"
        "002DF02";
    RegistroTag r;
    ExpandeTag(tag.data(), tag.size(), r);
    c.tags.push_back(r);
    return c;
  }();
  return t;
}

bool TemNul(const char* buf, std::size_t cap) {
  return std::memchr(buf, 0, cap) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quieto = (KR_FuzzQuietProcess(), true);
  (void)quieto;
  auto corpo = std::make_unique<uint8_t[]>(size);
  if (size > 0) std::memcpy(corpo.get(), data, size);

  DadosDpchip dp;
  const int n = LeCampoDpchip(corpo.get(), size, dp);
  KR_FuzzCheck(n >= -1 && n <= 7);
  KR_FuzzCheck(n == -1 ? dp.presenca == 0 : __builtin_popcount(dp.presenca) == n);
  KR_FuzzCheck(!((dp.presenca & DPCHIP_01) && (dp.presenca & DPCHIP_02)));
  KR_FuzzCheck(TemNul(dp.dados_chip, sizeof dp.dados_chip) && TemNul(dp.sub03, sizeof dp.sub03) &&
               TemNul(dp.sub04, sizeof dp.sub04) && TemNul(dp.sub05, sizeof dp.sub05) &&
               TemNul(dp.sub06, sizeof dp.sub06) && TemNul(dp.sub07, sizeof dp.sub07));

  EstadoTrn trn;
  DadosDpchip dp2;
  ResultadoCampoChip res;
  const int r = ConsisteCampoChip(corpo.get(), size, Tabelas(), trn, dp2, res);
  KR_FuzzCheck(dp2.presenca == dp.presenca && std::strcmp(dp2.dados_chip, dp.dados_chip) == 0);
  if (r == 1) {
    KR_FuzzCheck(res.mensagem[0] == 0);
  } else {
    KR_FuzzCheck(r == 0 && (std::strcmp(res.mensagem, "Modo entrada inval.") == 0 ||
                            std::strcmp(res.mensagem, "MSGT_DPCHIP_INCOMPLETO") == 0));
  }
  KR_FuzzCheck(res.chip == (n > 0));
  KR_FuzzCheck(trn.pos_entry_chip[0] == 0 || std::strcmp(trn.pos_entry_chip, "040") == 0);

  const std::size_t n_aid = strnlen(res.aid, sizeof res.aid);
  KR_FuzzCheck(n_aid <= TAM_AID_CARTAO && std::strspn(res.aid, "0123456789ABCDEFabcdef") == n_aid);
  if ((dp.presenca & (DPCHIP_01 | DPCHIP_02)) == 0) {
    KR_FuzzCheck(trn.dados_chip[0] == 0);
  } else if (std::strcmp(trn.dados_chip, dp.dados_chip) != 0) {
    // One element out: what is left is the original with a run of it removed.
    const std::size_t a = std::strlen(dp.dados_chip), b = std::strlen(trn.dados_chip);
    KR_FuzzCheck(n_aid > 0 && b < a);
    std::size_t ini = 0;
    while (ini < b && trn.dados_chip[ini] == dp.dados_chip[ini])
      ++ini;
    KR_FuzzCheck(std::strcmp(trn.dados_chip + ini, dp.dados_chip + ini + (a - b)) == 0);
  }

  uint8_t bloco[2048];
  const std::size_t cap = 16 + (size % 1500);
  const long fim = MontaBlocoParamAid(bloco, cap, size % 64, dp.sub06, strnlen(dp.sub06, sizeof dp.sub06),
                                      "00", res.aid, Tabelas());
  KR_FuzzCheck(fim == -1 || (fim >= static_cast<long>(size % 64) && fim <= static_cast<long>(cap)));
  char lista[600];
  const std::size_t cap_lista = 1 + size % sizeof lista;
  const long tam =
      MontaBlocoListaTags(lista, cap_lista, dp.sub07, static_cast<int>(size % 3), res.aid, Tabelas());
  KR_FuzzCheck(tam == -1 || (tam >= 0 && static_cast<std::size_t>(tam) < cap_lista));
  (void)exige_chip(dp.sub03);
  return 0;
}
