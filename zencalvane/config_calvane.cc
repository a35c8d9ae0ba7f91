/*
 * Reads the module's ini files through the runtime's ini layer and turns them into what the module
 * uses: establishment codes registered with the transaction log at start, the code and
 * reduced-ticket switch for a PDV open, the credit and debit BIN lists and their announcement
 * bytes, the table-load block flag, and per-company paths. Each company code passes EmpresaValida
 * before it is formatted into a path. CompletaEstab gives every establishment code the same
 * 15-character blank-padded form, both when it is registered and when it is returned for an open.
 * BIN data flows from LeListasBins through SeparaBins into a ListasBins, which MontaItensBins then
 * serializes.
 */
#include "config_calvane.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "erro_consist.h"
#include "kr_inifile.h"
#include "kr_trace.h"
#include "sonda.h"

namespace {

constexpr char kSecaoGeral[] = "Geral";
constexpr char kChaveEstab[] = "CodigoEstabelecimento";
constexpr char kSecaoConfig[] = "Config";
constexpr char kChaveTicketReduzido[] = "HabilitaTicketReduzido";
constexpr char kSecaoBinsCredito[] = "BinsCredito";
constexpr char kSecaoBinsDebito[] = "BinsDebito";
constexpr char kChaveBins[] = "Bins";
constexpr char kSecaoCalvane[] = "Calvane";
constexpr char kChaveBloqueio[] = "BloqueioDaCargaTabela";
// Relative backup name: the company is cut to 8 characters and the number printed as three digits,
// so 9 gives "Calvane.009".
constexpr char kModeloBackup[] = "../config/Calvane/%.8s/Calvane.%03d";

// The module reads at most this much of a BIN list (the plug-in writes at most 255 characters).
constexpr std::size_t kTamValorBins = 500;
// The section list starts at the size the module always read; a longer list is read whole, since a
// company left out of it would have its establishment unknown to the log.
constexpr std::size_t kTamNomesSecoes = 5120;

// strnlen stops at 9, so an overlong code is never scanned further; a length of 9 means more than
// 8 characters, e.g. "123456789" is refused.
bool EmpresaValida(const char* empresa) {
  if (empresa == nullptr || empresa[0] == 0) return false;
  const std::size_t n = strnlen(empresa, 9);
  if (n > 8) return false;
  // "." and ".." would name the current or parent folder rather than a company folder.
  if (std::strcmp(empresa, ".") == 0 || std::strcmp(empresa, "..") == 0) return false;
  return std::strpbrk(empresa, "/\\") == nullptr;
}

// Only space and tab count as blanks; an empty string also returns true.
bool SoBrancos(const char* s) {
  for (; *s != 0; ++s) {
    if (*s != ' ' && *s != '\t') return false;
  }
  return true;
}

// Blank-padded to 15, the form in which the module keeps and sends establishment codes.
void CompletaEstab(const char* codigo, char (&out)[TAM_ESTAB + 1]) {
  // "%-15.15s" left-justifies and cuts at 15: "111" becomes "111" plus 12 blanks, and a
  // 20-character code keeps only its first 15.
  std::snprintf(out, sizeof out, "%-15.15s", codigo);
}

// Folds only ASCII A-Z; both strings must end together, so "GeRaL" matches "Geral" but "Geral2"
// does not.
bool IgualSemCaixa(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

}  // namespace

// out is cleared first, so every failure leaves "". A return of n >= cap means snprintf truncated:
// kModeloTabelaIni with cap 20 gives KR_ENAMETOOLONG.
int CaminhoEmpresa(const char* modelo, const char* empresa, char* out, std::size_t cap) {
  if (out != nullptr && cap > 0) out[0] = 0;
  if (modelo == nullptr || out == nullptr || !EmpresaValida(empresa)) return KR_EINVAL;
  const int n = std::snprintf(out, cap, modelo, empresa);
  if (n < 0 || static_cast<std::size_t>(n) >= cap) {
    out[0] = 0;
    return KR_ENAMETOOLONG;
  }
  return KR_SUCCESS;
}

int CaminhoBackupTabela(const char* empresa, int numero, char* out, std::size_t cap) {
  if (out != nullptr && cap > 0) out[0] = 0;
  // The 0 to 9 bound keeps "%03d" at exactly three digits.
  if (out == nullptr || !EmpresaValida(empresa) || numero < 0 || numero > 9) return KR_EINVAL;
  const int n = std::snprintf(out, cap, kModeloBackup, empresa, numero);
  if (n < 0 || static_cast<std::size_t>(n) >= cap) {
    out[0] = 0;
    return KR_ENAMETOOLONG;
  }
  return KR_SUCCESS;
}

int CarregaEstabelecimentos(int* registrados) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  if (registrados != nullptr) *registrados = 0;
  std::vector<char> nomes;
  std::size_t tam = 0;  // the list's length; the walk below stops at its closing NUL
  int rc;
  try {
    std::size_t cap = kTamNomesSecoes;
    // Retried with double the buffer while the layer answers KR_ERANGE: 5120, then 10240, then
    // 20480, until the whole list fits.
    do {
      // assign zero-fills, so the bytes after the list are NUL and the walk below ends at an empty
      // name.
      nomes.assign(cap, 0);
      rc = KR_InifileCacheGetSections(kArqConfigCalvane, nomes.data(), nomes.size(), &tam);
      cap *= 2;
    } while (rc == KR_ERANGE);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  // A missing file is success with zero registered.
  if (rc == KR_NOTFOUND || rc == KR_ENOENT) return KR_SUCCESS;  // no file: nothing to register
  if (rc != KR_SUCCESS) return rc;

  int primeira_falha = KR_SUCCESS;
  // Names lie back to back, each ended by a NUL; an empty name marks the end of the list.
  for (const char* secao = nomes.data(); *secao != 0; secao += std::strlen(secao) + 1) {
    char codigo[TAM_ESTAB + 1];
    KR_InifileGetString(secao, kChaveEstab, "", codigo, sizeof codigo, kArqConfigCalvane);
    if (codigo[0] == 0 || SoBrancos(codigo)) continue;
    char estab[TAM_ESTAB + 1];
    CompletaEstab(codigo, estab);
    // A "Geral" section in any letter case registers under the shared company code; every other
    // section registers under its own name.
    const char* empresa = IgualSemCaixa(secao, kSecaoGeral) ? kEmpresaGeral : secao;
    const int r = KR_SondaInsereEmpresaEstab(nullptr, empresa, estab);
    // KR_EEXIST counts as registered. Only the first failure is kept, and the loop goes on to try
    // the remaining sections.
    if (r == KR_SUCCESS || r == KR_EEXIST) {
      if (registrados != nullptr) ++*registrados;
    } else if (primeira_falha == KR_SUCCESS) {
      primeira_falha = r;
    }
  }
  return primeira_falha;
}

int LeConfigEmpresa(const char* empresa, ConfigEmpresaCalvane& out) {
  // Cleared first, so a failed read leaves an empty code and ticket_reduzido false.
  out = ConfigEmpresaCalvane{};
  if (empresa == nullptr || empresa[0] == 0) return KR_EINVAL;
  char codigo[TAM_ESTAB + 1];
  KR_InifileGetString(kSecaoGeral, kChaveEstab, "", codigo, sizeof codigo, kArqConfigCalvane);
  if (codigo[0] == 0 || SoBrancos(codigo)) {
    char secao[9];
    // The section is the company code cut to 8 characters.
    std::snprintf(secao, sizeof secao, "%.8s", empresa);
    KR_InifileGetString(secao, kChaveEstab, "", codigo, sizeof codigo, kArqConfigCalvane);
  }
  if (codigo[0] == 0 || SoBrancos(codigo)) return KR_NOTFOUND;
  CompletaEstab(codigo, out.estabelecimento);
  // Any value above 0 turns it on: 2 gives true, while 0 or a negative value gives false.
  out.ticket_reduzido = KR_InifileGetInt(kSecaoConfig, kChaveTicketReduzido, 0, kArqConfigCalvane) > 0;
  return KR_SUCCESS;
}

int SeparaBins(const char* valor, TabelaBins& out) {
  out = TabelaBins{};
  if (valor == nullptr) return 0;
  int descartados = 0;
  const char* p = valor;
  // At most 499 characters are read, one less than the buffer LeListasBins fills.
  const char* fim = valor + strnlen(valor, kTamValorBins - 1);
  // "4000-4999;5100;" yields two entries; after the trailing ';', p reaches fim and the loop ends
  // without adding an empty entry.
  while (p < fim) {
    const char* sep = static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(fim - p)));
    const char* fim_entrada = sep != nullptr ? sep : fim;
    const auto n = static_cast<std::size_t>(fim_entrada - p);
    if (n > 0) {
      // Once 20 entries are kept, each further entry counts as dropped: 25 entries keep 20 and
      // drop 5.
      if (n > TAM_BIN || out.n >= MAX_BINS) {
        ++descartados;
      } else {
        std::memcpy(out.bin[out.n], p, n);
        out.bin[out.n][n] = 0;
        ++out.n;
      }
    }
    p = fim_entrada + 1;
  }
  return descartados;
}

void LeListasBins(ListasBins& out) {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  char credito[kTamValorBins], debito[kTamValorBins];
  KR_InifileGetString(kSecaoBinsCredito, kChaveBins, "", credito, sizeof credito, kArqConfigCalvane);
  KR_InifileGetString(kSecaoBinsDebito, kChaveBins, "", debito, sizeof debito, kArqConfigCalvane);
  // The fallback applies only when both are empty; if only one is set, the other list stays empty.
  if (credito[0] == 0 && debito[0] == 0) {
    KR_InifileGetString(kSecaoGeral, kChaveBins, "", credito, sizeof credito, kArqConfigCalvane);
    // Copies the whole buffer, so the debit list becomes identical to the credit list.
    std::memcpy(debito, credito, sizeof debito);
  }
  const int descartados = SeparaBins(credito, out.credito) + SeparaBins(debito, out.debito);
  if (descartados > 0) {
    char linha[80];
    std::snprintf(linha, sizeof linha, "Listas de BIN: %d entradas descartadas (mais de %zu ou longas)",
                  descartados, MAX_BINS);
    erro_consist(linha);
  }
}

// Each item takes n+2 bytes. Credit "51" becomes 0x03 'c' '5' '1'. Since pos never exceeds cap,
// the cap - pos check cannot wrap.
long MontaItensBins(const ListasBins& listas, uint8_t* out, std::size_t cap) {
  if (out == nullptr) return -1;
  std::size_t pos = 0;
  const struct {
    const TabelaBins* tab;
    uint8_t tipo;
  } partes[] = {{&listas.credito, 'c'}, {&listas.debito, 'd'}};
  for (const auto& parte : partes) {
    // The i < MAX_BINS bound holds even if n is larger than the slot count.
    for (std::size_t i = 0; i < parte.tab->n && i < MAX_BINS; ++i) {
      const std::size_t n = strnlen(parte.tab->bin[i], TAM_BIN);
      if (cap - pos < n + 2) return -1;
      out[pos++] = static_cast<uint8_t>(n + 1);
      out[pos++] = parte.tipo;
      std::memcpy(out + pos, parte.tab->bin[i], n);
      pos += n;
    }
  }
  return static_cast<long>(pos);
}

int LeBloqueioCargaTabela() {
  // Only 1 blocks; compared as read, so a large value cannot wrap into 1 on the way to an int.
  return KR_InifileGetInt(kSecaoCalvane, kChaveBloqueio, 0, kArqZentuCfg) == 1 ? 1 : 0;
}
