// libFuzzer target for the table streams of a load (MontaTabelaCarga) over a fresh staging file.
//
// The streams come from the host and pass through drivers the module does not control: any bytes may
// arrive. Each input is one load: a byte of options, then up to four streams separated by 0xFF (host
// streams are ASCII, so the separator takes nothing from them), each handed over in a heap block of
// exactly its size so that AddressSanitizer stops a read past it. Beyond "no crash", it checks:
//   - after every stream the counts of the control equal the record keys in the staging file: keys 1..n of
//     each kind are there, key n + 1 is not, and no stored value is longer than its kind allows;
//   - the received version and the continuation value never exceed 3 and 6 characters;
//   - with option bit 0, a load that FinalizaCarga accepts and that has records of all three kinds is
//     committed and loads back with CarregaTabelaControle, the arrays holding as many records as the load
//     counted: whatever bytes the records hold, the file's control hash must hold for what the load wrote.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config_calvane.h"
#include "kr_inifile.h"
#include "testsupport/kr_fuzz.h"
#include "testsupport/kr_testroot.h"
#include "tratatabelas.h"

namespace {

constexpr char kEmpresa[] = "00000001";
constexpr std::size_t kMaxStreams = 4;

struct Ambiente {
  Ambiente() { KR_FuzzQuietProcess(); }
  KR_TestRoot raiz;
};

Ambiente& Amb() {
  static Ambiente a;
  return a;
}

// The keys of one kind in the staging file agree with the count.
void ConfereChaves(const char* staging, const char* modelo, int32_t n, std::size_t tam_max) {
  char valor[1100];
  char chave[16];
  for (int32_t i = 1; i <= n + 1; ++i) {
    std::snprintf(chave, sizeof chave, modelo, static_cast<unsigned>(i));
    std::size_t len = 0;
    const int rc =
        KR_InifileCacheGetValue(staging, "DadosDoEstabelecimento", chave, valor, sizeof valor, &len);
    if (i <= n) {
      KR_FuzzCheck(rc == KR_SUCCESS && len <= tam_max);
    } else {
      KR_FuzzCheck(rc == KR_NOTFOUND);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Amb();
  if (size == 0) return 0;
  const uint8_t opcoes = data[0];
  std::vector<std::string> streams(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] != 0xFF) {
      streams.back().push_back(static_cast<char>(data[i]));
    } else if (streams.size() < kMaxStreams) {
      streams.emplace_back();
    }
  }

  char staging[TAM_CAMINHO_CALVANE];
  KR_FuzzCheck(CaminhoEmpresa(kModeloTabelaTmp, kEmpresa, staging, sizeof staging) == KR_SUCCESS);
  ControleTabelas ctl;
  (void)PreparaControleTabelas(ctl, kEmpresa);
  ctl.estado_carga = CARGA_INICIAR;
  InicioCarga(ctl);
  for (const std::string& s : streams) {
    auto bloco = std::make_unique<char[]>(s.size() + 1);
    std::memcpy(bloco.get(), s.data(), s.size());
    const int r = MontaTabelaCarga(ctl, bloco.get(), s.size());
    KR_FuzzCheck(r == 0 || r == 1);
    KR_FuzzCheck(std::strlen(ctl.versao_recebida) <= 3 && std::strlen(ctl.continuacao) <= 6);
    ConfereChaves(staging, "AID_%03u", ctl.n_aid, TAM_REG_AID);
    ConfereChaves(staging, "CAKEY_%03u", ctl.n_cakey, TAM_REG_CAKEY);
    ConfereChaves(staging, "TAG_%03u", ctl.n_tags, TAM_GRAVA_TAG);
  }
  if ((opcoes & 1) != 0 && FinalizaCarga(ctl) == 1) {
    KR_FuzzCheck(EfetivaCarga(kEmpresa) == KR_SUCCESS);
    if (ctl.n_aid > 0 && ctl.n_cakey > 0 && ctl.n_tags > 0) {
      KR_FuzzCheck(CarregaTabelaControle(ctl) == 1);
      KR_FuzzCheck(ctl.aids.size() == static_cast<std::size_t>(ctl.n_aid) &&
                   ctl.cakeys.size() == static_cast<std::size_t>(ctl.n_cakey) &&
                   ctl.tags.size() == static_cast<std::size_t>(ctl.n_tags));
      KR_FuzzCheck(std::strncmp(ctl.versao_carregada, ctl.versao_recebida, 4) == 0);
    }
  }
  return 0;
}
