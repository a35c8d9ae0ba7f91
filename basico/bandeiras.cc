// Card brand table.
#include "bandeiras.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kr_inifile.h"
#include "kr_path.h"
#include "kr_status.h"
#include "kr_trace.h"

namespace {

// Context tag for the trace messages of the load.
constexpr const char kContexto[] = "BANDEIRAS";
constexpr const char kSecaoGeral[] = "Geral";
constexpr const char kChaveHabilita[] = "HabilitaBandeira";
constexpr const char kSecaoCredito[] = "Credito";
constexpr const char kSecaoDebito[] = "Debito";
constexpr const char kSecaoNome[] = "NomeBandeira";
// Range keys (the text left of '=') longer than this are dropped by InterpretaFaixaBandeira before
// they are split at the '-'.
constexpr std::size_t kFaixaChaveMax = 21;
constexpr std::size_t kCodigoDigitos = 5;

// Process-wide load state. `tentou` turns true after the first load attempt, and `status` keeps
// that attempt's result, so a failure is returned again rather than retried until
// BandeirasDescarrega resets both.
struct Tabelas {
  std::mutex mutex;  // hold it to touch the fields below
  bool tentou = false;
  int status = KR_SUCCESS;
  std::vector<FaixaBandeira> credito, debito;
};

Tabelas& Estado() {
  // A function-local static is initialised once even when threads race on the first call, so the
  // mutex exists before anyone locks it.
  static Tabelas t;
  return t;
}

bool SoDigitos(const char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The caller checks the digits first. Nine digits reach at most 999999999, which fits in uint32_t.
uint32_t LeDecimal(const char* s, std::size_t n) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i)
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  return v;
}

// One bound: `texto` (n <= 9 characters) completed with `enche` to 9, wildcards read as `enche`.
bool LeLimite(const char* texto, std::size_t n, char enche, uint32_t* out) {
  char d[kBandeiraDigitos];
  std::memset(d, enche, sizeof d);
  std::memcpy(d, texto, n);
  for (char& c : d) {
    if (c == '?') c = enche;
  }
  if (!SoDigitos(d, sizeof d)) return false;
  *out = LeDecimal(d, sizeof d);
  return true;
}

// A section's "key=value" list read whole. KR_NOTFOUND (no such section, or no file) gives an empty list.
int LeSecao(const char* secao, std::size_t tamanho_inicial, std::string* lista) {
  std::vector<char> buf;
  // Starting from the file size makes one call enough in the usual case. The +2 leaves room for
  // terminators, and the floor of 64 covers a zero or tiny size.
  std::size_t tamanho = std::max<std::size_t>(tamanho_inicial + 2, 64);
  for (;;) {
    // The buffer is zeroed again on each try, so nothing from a smaller, failed attempt is left in
    // it.
    buf.assign(tamanho, '\0');
    std::size_t len = 0;
    int st = KR_InifileCacheGetKeyValues(kBandeirasArquivo, secao, buf.data(), buf.size(), &len);
    if (st == KR_NOTFOUND) {
      lista->clear();
      return KR_SUCCESS;
    }
    // The file may have grown since its size was taken: try again with room to spare.
    if (st == KR_ERANGE) {
      tamanho *= 2;
      continue;
    }
    if (st != KR_SUCCESS) return st;
    lista->assign(buf.data(), len);
    return KR_SUCCESS;
  }
}

int MontaTabela(const char* secao, std::size_t tamanho_arquivo, std::vector<FaixaBandeira>* tabela) {
  std::string lista;
  int st = LeSecao(secao, tamanho_arquivo, &lista);
  if (st != KR_SUCCESS) return st;
  tabela->clear();
  // The list holds NUL-separated "key=value" entries. Each step moves past one entry and its
  // terminator, and an empty entry just advances by one.
  for (std::size_t pos = 0; pos < lista.size();) {
    const char* entrada = lista.c_str() + pos;
    std::size_t n = std::strlen(entrada);
    pos += n + 1;
    const char* igual = std::strchr(entrada, '=');
    if (igual == nullptr) continue;
    std::string faixa(entrada, static_cast<std::size_t>(igual - entrada));
    FaixaBandeira f;
    if (!InterpretaFaixaBandeira(faixa.c_str(), igual + 1, &f)) continue;
    // The brand name is looked up in [NomeBandeira] under the raw code text (for example "00010").
    // It stays empty when that key is missing.
    KR_InifileGetString(kSecaoNome, igual + 1, "", f.nome, sizeof f.nome, kBandeirasArquivo);
    tabela->push_back(f);
  }
  // Sorting after the whole section is read is what lets Procura return the narrowest range by
  // taking the first match.
  OrdenaFaixasBandeira(tabela->data(), tabela->size());
  tabela->shrink_to_fit();
  return KR_SUCCESS;
}

int Carrega(Tabelas& t) {
  KR_TRACE_ROUTINE(kContexto);
  if (!BandeirasHabilitadas()) return kBandeiraDesligada;
  KR_PathAttributes attr{};
  int st = KR_PathGetAttributes(kBandeirasArquivo, &attr);
  // A file that exists but has zero bytes is treated like a missing one.
  if (st == KR_ENOENT || (st == KR_SUCCESS && attr.size == 0)) return KR_ENOENT;
  if (st != KR_SUCCESS) return st;
  try {
    st = MontaTabela(kSecaoCredito, attr.size, &t.credito);
    if (st == KR_SUCCESS) st = MontaTabela(kSecaoDebito, attr.size, &t.debito);
  } catch (const std::bad_alloc&) {
    st = KR_ENOMEM;
  }
  // On any failure both tables are emptied, so a lookup never sees credit loaded without debit.
  if (st != KR_SUCCESS) {
    t.credito = {};
    t.debito = {};
    KR_TRACE_MSG(kContexto, KR_TRACE_LEVEL_MODULE, "tabela de bandeiras nao carregada: %s",
                 KR_StatusName(st));
  }
  return st;
}

int CarregaSobTrava(Tabelas& t) {
  // The caller must hold t.mutex, because `tentou`, `status` and the tables are read and written
  // here without further locking.
  if (!t.tentou) {
    t.status = Carrega(t);
    t.tentou = true;
  }
  return t.status;
}

// This is a linear scan over a sorted table: the first hit is the narrowest range, and among equal
// widths the one with the lowest low bound.
const FaixaBandeira* Procura(const std::vector<FaixaBandeira>& tabela, uint32_t valor) {
  for (const FaixaBandeira& f : tabela) {
    if (f.baixo <= valor && valor <= f.alto) return &f;
  }
  return nullptr;
}

}  // namespace

bool BandeirasHabilitadas() {
  char valor[8];
  KR_InifileGetString(kSecaoGeral, kChaveHabilita, "0", valor, sizeof valor, kBandeirasArquivo);
  // Any other text, including "1" followed by more characters or the default "0", leaves the table
  // off.
  return std::strcmp(valor, "1") == 0;
}

bool InterpretaFaixaBandeira(const char* faixa, const char* codigo, FaixaBandeira* out) {
  if (faixa == nullptr || codigo == nullptr || out == nullptr) return false;
  std::size_t n = std::strlen(faixa);
  if (n > kFaixaChaveMax) return false;
  if (std::strlen(codigo) != kCodigoDigitos || !SoDigitos(codigo, kCodigoDigitos)) return false;

  // The key is split at its first '-' only. In "4-5-6" the high side "5-6" then fails the digit
  // check.
  const char* traco = std::strchr(faixa, '-');
  const char* baixo = faixa;
  std::size_t n_baixo = traco ? static_cast<std::size_t>(traco - faixa) : n;
  const char* alto = traco ? traco + 1 : faixa;
  std::size_t n_alto = traco ? n - n_baixo - 1 : n;
  if (n_baixo == 0 && n_alto == 0) return false;
  // For "-6011" the low side is empty and takes "6011", giving 601100000..601199999.
  if (n_baixo == 0) {
    baixo = alto;
    n_baixo = n_alto;
  } else if (n_alto == 0) {
    alto = baixo;
    n_alto = n_baixo;
  }
  if (n_baixo > kBandeiraDigitos || n_alto > kBandeiraDigitos) return false;

  FaixaBandeira f{};
  if (!LeLimite(baixo, n_baixo, '0', &f.baixo) || !LeLimite(alto, n_alto, '9', &f.alto)) return false;
  if (f.alto < f.baixo) return false;
  f.codigo = LeDecimal(codigo, kCodigoDigitos);
  *out = f;
  return true;
}

void OrdenaFaixasBandeira(FaixaBandeira* faixas, std::size_t n) {
  std::stable_sort(faixas, faixas + n, [](const FaixaBandeira& a, const FaixaBandeira& b) {
    // Subtracting here cannot wrap, because every parsed range has alto >= baixo.
    uint32_t la = a.alto - a.baixo, lb = b.alto - b.baixo;
    if (la != lb) return la < lb;
    return a.baixo < b.baixo;
  });
}

int BandeirasCarrega() {
  Tabelas& t = Estado();
  std::lock_guard<std::mutex> lock(t.mutex);
  return CarregaSobTrava(t);
}

int ObtemBandeira(int flags, const char* prefixo, FaixaBandeira* faixa) {
  Tabelas& t = Estado();
  std::lock_guard<std::mutex> lock(t.mutex);
  int st = CarregaSobTrava(t);
  // Load statuses are positive, so negating them keeps every failure apart from the codes, which
  // are always >= 0.
  if (st != KR_SUCCESS) return -st;
  if (prefixo == nullptr) return -KR_EINVAL;
  char d[kBandeiraDigitos];
  std::memset(d, '0', sizeof d);
  // Only the first 9 characters are copied and checked. A shorter prefix keeps its '0' padding, so
  // "" reads as 0.
  std::memcpy(d, prefixo, std::min(std::strlen(prefixo), sizeof d));
  if (!SoDigitos(d, sizeof d)) return -KR_EILSEQ;
  uint32_t valor = LeDecimal(d, sizeof d);

  const FaixaBandeira* achou = nullptr;
  if (flags & kBandeiraCredito) achou = Procura(t.credito, valor);
  // Debit is searched only when credit was not asked for or found nothing.
  if (achou == nullptr && (flags & kBandeiraDebito)) achou = Procura(t.debito, valor);
  if (achou == nullptr) return -kBandeiraNaoEncontrada;
  if (faixa != nullptr) *faixa = *achou;
  return static_cast<int>(achou->codigo);
}

void BandeirasDescarrega() {
  Tabelas& t = Estado();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.tentou = false;
  t.status = KR_SUCCESS;
  t.credito = {};
  t.debito = {};
}
