/*
 * Keeps one process-wide key service, held in a static `Servico` behind one mutex, that chooses
 * DES or 3DES keys for terminals. A key table is read from a hex file by `le_tabela_chaves`, or
 * passed in directly, and `inicializa_tabela_chaves` loads it into the service. Each company's
 * working keys and table indices are stored by `grava_chaves_empresa` under the first 8 characters
 * of its code. `define_cripto` then picks a mode (0 none, 1 DES, 2 3DES) from the entry and the
 * terminal's version fields, `chave_pdv_3des` returns the key and tag for that mode, and
 * `pega_cripto_echo` recovers the mode from an echoed tag. Key bytes are wiped with
 * `explicit_bzero` when they are replaced or dropped.
 */
#include "migracao3des.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "cfgzentu.h"
#include "kr_trace.h"

namespace {

constexpr char kArquivoTabela[] = "/zentu/config/calvane.keys";
constexpr char kMsgFalhaArvore[] = "[%s] Falha ao criar arvore de controle";
constexpr char kMsgIndiceInvalido[] = "[%s] Indice %s da tabela invalido - %d/%d (%s)";

constexpr std::string_view kMarcaTag = "MIG3D";
constexpr char kTagChaveTrabalho[] = "MIG3DH%d0000";
constexpr char kTagTabela[] = "MIG3D%s%.2s%02u";
constexpr char kTipoTagDes[] = "TD";
constexpr char kTipoTag3des[] = "T3";

// Does nothing on a null pointer or a zero size, so callers can pass empty or absent buffers.
void Apaga(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// Accepts both cases; gives -1 for any other character, which `EhHex` treats as a rejection.
int ValorHex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An empty view counts as hex, which is what lets callers pass empty keys to mean "no key".
bool EhHex(std::string_view s) noexcept {
  for (char c : s) {
    if (ValorHex(c) < 0) return false;
  }
  return true;
}

std::string_view Sv(const char* s) noexcept {
  return {s, std::strlen(s)};
}

// Copies a text into a fixed field, cut to the field (the callers pass texts already checked to fit).
template <std::size_t N>
void Copia(char (&campo)[N], std::string_view v) noexcept {
  // Copies at most N-1 characters and zero-fills the rest, so the field always ends in NUL; for
  // example, N=3 with "ABC" stores "AB\0".
  const std::size_t n = v.size() < N - 1 ? v.size() : N - 1;
  if (n != 0) std::memcpy(campo, v.data(), n);
  std::memset(campo + n, 0, N - n);
}

struct EntradaTabela {
  char hex[TAM_CHAVE_3DES_HEX + 1] = {};
  int tipo = TIPO_CHAVE_DES;
};

// A company's entry. Keys are wiped when the entry is replaced or dropped.
struct EntradaEmpresa {
  bool marca_3des = false;
  char chave_des[TAM_CHAVE_DES_HEX + 1] = {};
  char chave_3des[TAM_CHAVE_3DES_HEX + 1] = {};
  int indice_des = -1;
  int indice_3des = -1;

  EntradaEmpresa() = default;
  ~EntradaEmpresa() {
    Apaga(chave_des, sizeof chave_des);
    Apaga(chave_3des, sizeof chave_3des);
  }
  EntradaEmpresa(const EntradaEmpresa&) = delete;
  // Copy assignment exists so that the map slot can take a fully validated local entry in one
  // step; both key fields are copied whole, padding included.
  EntradaEmpresa& operator=(const EntradaEmpresa& o) {
    if (this != &o) {
      marca_3des = o.marca_3des;
      std::memcpy(chave_des, o.chave_des, sizeof chave_des);
      std::memcpy(chave_3des, o.chave_3des, sizeof chave_3des);
      indice_des = o.indice_des;
      indice_3des = o.indice_3des;
    }
    return *this;
  }
};

// The service's state. Hold `mutex` to touch anything else here; it is taken inside the module lock and
// nothing else is taken while it is held but the trace (whose sinks never call back into this service).
struct Servico {
  std::mutex mutex;
  EntradaTabela tabela[kNumChavesTabela];
  std::size_t n_tabela = 0;  // 0: no table
  char nome_tabela[3] = {};
  // Company code (8 characters) -> entry. Any keyed container serves; this one never moves an entry while
  // it is in use, which the calls below do not rely on anyway.
  std::map<std::string, EntradaEmpresa, std::less<>> empresas;

  // Wipes only the table's hex keys; the company keys are wiped by each `EntradaEmpresa`
  // destructor when the map is destroyed.
  ~Servico() { Apaga(tabela, sizeof tabela); }
};

// A function-local static, built on first use, so every entry point shares the same instance.
Servico& servico() {
  static Servico s;
  return s;
}

// Companies are keyed by at most their first 8 characters: "12345678X" and "12345678" reach the
// same entry, while a shorter code is kept as it is.
std::string_view Codigo(std::string_view empresa) noexcept {
  return empresa.substr(0, 8);
}

const EntradaEmpresa* BuscaEntrada(const Servico& s, std::string_view empresa) {
  const auto it = s.empresas.find(Codigo(empresa));
  return it == s.empresas.end() ? nullptr : &it->second;
}

// Decimal digits only, within int. -1 for empty, -2 for anything else.
int LeIndice(std::string_view v) noexcept {
  if (v.empty()) return -1;
  long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -2;
    // The check after every digit stops the value before it can grow past int, so "2147483648"
    // gives -2.
    n = n * 10 + (c - '0');
    if (n > 0x7FFFFFFF) return -2;
  }
  return static_cast<int>(n);
}

}  // namespace

// ---- Key table
// ---------------------------------------------------------------------------------------------

TabelaChaves3des::~TabelaChaves3des() {
  Apaga(chaves, sizeof chaves);
}

int le_tabela_chaves(TabelaChaves3des& out) {
  KR_TRACE_ROUTINE(kServicoMig3des);
  // The output is cleared first, so on any failure the caller holds no partial key.
  Apaga(out.chaves, sizeof out.chaves);
  // Ten lines of 32 characters with "\r\n", and room to see that a longer file is too long.
  char texto[kNumChavesTabela * (TAM_CHAVE_3DES_HEX + 2) + 1];
  std::size_t len = 0;
  int rc = CfgLeArquivoPrivado(kArquivoTabela, texto, sizeof texto, &len);
  // A file too large for the buffer is reported as a format error, like any other malformed file.
  if (rc == KR_EFBIG) rc = KR_EBADMSG;
  if (rc != KR_SUCCESS) return rc;
  std::string_view resto(texto, len);
  rc = KR_SUCCESS;
  for (std::size_t i = 0; i < kNumChavesTabela && rc == KR_SUCCESS; ++i) {
    // Each pass takes one line. A missing '\n' is allowed only on the last of the kNumChavesTabela
    // lines, and a trailing '\r' is dropped so that "\r\n" endings pass.
    std::size_t fim = resto.find('\n');
    std::string_view linha = resto.substr(0, fim);
    resto = fim == std::string_view::npos ? std::string_view() : resto.substr(fim + 1);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    if (linha.size() != TAM_CHAVE_3DES_HEX || !EhHex(linha) ||
        (fim == std::string_view::npos && i + 1 < kNumChavesTabela)) {
      rc = KR_EBADMSG;
      break;
    }
    for (std::size_t b = 0; b < kTamChaveTabela; ++b) {
      out.chaves[i][b] = static_cast<uint8_t>(ValorHex(linha[2 * b]) << 4 | ValorHex(linha[2 * b + 1]));
    }
    // Rows below kNumChavesTabela/2 must have equal 8-byte halves (DES), and the remaining rows
    // must have differing halves (3DES); any other layout is refused.
    const bool metades_iguais = std::memcmp(out.chaves[i], out.chaves[i] + 8, 8) == 0;
    if (metades_iguais != (i < kNumChavesTabela / 2)) rc = KR_EBADMSG;
  }
  // Anything left after the last key line, even an empty "\r\n", makes the file malformed.
  if (rc == KR_SUCCESS && !resto.empty()) rc = KR_EBADMSG;
  Apaga(texto, sizeof texto);
  if (rc != KR_SUCCESS) {
    Apaga(out.chaves, sizeof out.chaves);
    // Says where the problem is, never what the file holds.
    KR_TRACE_MSG(kServicoMig3des, KR_TRACE_LEVEL_MODULE, "[%s] %s fora do formato", kServicoMig3des,
                 kArquivoTabela);
  }
  return rc;
}

int inicializa_tabela_chaves(const uint8_t (*chaves)[kTamChaveTabela], std::size_t n, const char* nome) {
  KR_TRACE_ROUTINE(kServicoMig3des);
  // The name must be exactly two characters, because it goes into two-character tag and echo
  // fields.
  if (chaves == nullptr || n == 0 || n > kNumChavesTabela || nome == nullptr || std::strlen(nome) != 2) {
    return KR_EINVAL;
  }
  Servico& s = servico();
  std::lock_guard<std::mutex> trava(s.mutex);
  // The old table is wiped before the new one is written. Rows at or beyond `n` stay zeroed and
  // are never read, because every reader checks `n_tabela`.
  Apaga(s.tabela, sizeof s.tabela);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t b = 0; b < kTamChaveTabela; ++b) {
      std::snprintf(s.tabela[i].hex + 2 * b, 3, "%02X", chaves[i][b]);
    }
    // The type is taken from the key itself: equal halves mean DES, otherwise 3DES, the same rule
    // `le_tabela_chaves` enforces by row position.
    s.tabela[i].tipo = std::memcmp(chaves[i], chaves[i] + 8, 8) == 0 ? TIPO_CHAVE_DES : TIPO_CHAVE_3DES;
  }
  s.n_tabela = n;
  Copia(s.nome_tabela, Sv(nome));
  return KR_SUCCESS;
}

int inicia_servico_3des() {
  TabelaChaves3des tabela;
  const int rc = le_tabela_chaves(tabela);
  if (rc != KR_SUCCESS) return rc;
  // The local `tabela` wipes its bytes in its destructor whether the load succeeds or not.
  return inicializa_tabela_chaves(tabela.chaves, kNumChavesTabela, kNomeTabelaChaves);
}

void nome_tabela_3des(char (&out)[3]) {
  Servico& s = servico();
  std::lock_guard<std::mutex> trava(s.mutex);
  // Gives an empty name while no table is loaded, even if a name was set before.
  Copia(out, s.n_tabela > 0 ? Sv(s.nome_tabela) : std::string_view());
}

// ---- Company entries
// ---------------------------------------------------------------------------------------

namespace {

// ValidaIndiceRecebido with the service's mutex held.
int ValidaIndice(const Servico& s, std::string_view empresa, std::string_view indice, int tipo_esperado,
                 int* out) {
  *out = -1;
  // An empty index means "none" and stores -1; a non-numeric one is refused.
  const int n = LeIndice(indice);
  if (n == -1) return KR_SUCCESS;
  if (n < 0) return KR_EINVAL;
  // An index past the table or of the wrong type is only logged. It is still stored, and
  // `chave_pdv_3des` refuses to read through it later.
  if (static_cast<std::size_t>(n) >= s.n_tabela || s.tabela[n].tipo != tipo_esperado) {
    const std::string cod(Codigo(empresa));
    KR_TRACE_MSG(kServicoMig3des, KR_TRACE_LEVEL_MODULE, kMsgIndiceInvalido, cod.c_str(),
                 tipo_esperado == TIPO_CHAVE_DES ? "DES" : "3DES", n, static_cast<int>(s.n_tabela) - 1,
                 s.nome_tabela);
  }
  *out = n;
  return KR_SUCCESS;
}

}  // namespace

int ValidaIndiceRecebido(std::string_view empresa, std::string_view indice, int tipo_esperado, int* out) {
  KR_TRACE_ROUTINE(kServicoMig3des);
  if (out == nullptr) return KR_EINVAL;
  Servico& s = servico();
  std::lock_guard<std::mutex> trava(s.mutex);
  return ValidaIndice(s, empresa, indice, tipo_esperado, out);
}

int grava_chaves_empresa(std::string_view empresa, bool marca_3des, std::string_view chave_des,
                         std::string_view chave_3des, std::string_view indice_des,
                         std::string_view indice_3des) {
  KR_TRACE_ROUTINE(kServicoMig3des);
  if (empresa.empty()) return KR_EINVAL;
  // Each key may be empty (no key) or full-length hex; anything else is refused before the lock is
  // taken.
  if (!EhHex(chave_des) || (!chave_des.empty() && chave_des.size() != TAM_CHAVE_DES_HEX)) return KR_EINVAL;
  if (!EhHex(chave_3des) || (!chave_3des.empty() && chave_3des.size() != TAM_CHAVE_3DES_HEX))
    return KR_EINVAL;
  Servico& s = servico();
  std::lock_guard<std::mutex> trava(s.mutex);
  // Both indices are checked before the map is touched, so a failure leaves the company's previous
  // entry untouched.
  EntradaEmpresa nova;
  int rc = ValidaIndice(s, empresa, indice_des, TIPO_CHAVE_DES, &nova.indice_des);
  if (rc == KR_SUCCESS) rc = ValidaIndice(s, empresa, indice_3des, TIPO_CHAVE_3DES, &nova.indice_3des);
  if (rc != KR_SUCCESS) return rc;
  nova.marca_3des = marca_3des;
  Copia(nova.chave_des, chave_des);
  Copia(nova.chave_3des, chave_3des);
  try {
    // `operator[]` may allocate a node and the key string, which is where `bad_alloc` can come
    // from; the local `nova` wipes its own copy on return.
    s.empresas[std::string(Codigo(empresa))] = nova;
  } catch (const std::bad_alloc&) {
    KR_TRACE_MSG(kServicoMig3des, KR_TRACE_LEVEL_MODULE, kMsgFalhaArvore, kServicoMig3des);
    return KR_ENOMEM;
  }
  return KR_SUCCESS;
}

// ---- Scheme of a terminal
// ----------------------------------------------------------------------------------

namespace {

constexpr int kFlagDes = 1;
constexpr int kFlag3des = 2;
constexpr int kFlagMarca = 4;
constexpr int kFlagCliente = 16;
constexpr int kFlagPinpad = 64;

constexpr std::string_view kVersaoMinimaC = "c106";
constexpr std::string_view kVersaoMinimaM = "4.0.3.36";
constexpr std::string_view kVersaoMinimaPinpad = "2.00";

// True when the `n` characters of `v` from `pos` are not lower, as text, than `minimo` (a value that runs
// short compares as the shorter text, as strncmp does with a NUL).
bool NaoMenor(std::string_view v, std::size_t pos, std::size_t n, std::string_view minimo) noexcept {
  // A position past the end compares as empty text. Example: "2.1" against "2.00" compares "2.1"
  // with "2.0" and passes, while "2." is lower and fails.
  const std::string_view parte = pos <= v.size() ? v.substr(pos, n) : std::string_view();
  return parte.compare(minimo.substr(0, n)) >= 0;
}

}  // namespace

int define_cripto(std::string_view empresa, const CamposServico3des& campos, int* modo) {
  KR_TRACE_ROUTINE(kServicoMig3des);
  if (modo == nullptr) return KR_EINVAL;
  *modo = 0;
  if (empresa.empty()) return KR_EINVAL;
  int flags = 0;
  {
    Servico& s = servico();
    std::lock_guard<std::mutex> trava(s.mutex);
    const EntradaEmpresa* e = BuscaEntrada(s, empresa);
    if (e == nullptr) return KR_SUCCESS;
    // A table index counts only while a table is loaded; a working key counts on its own.
    const bool tabela = s.n_tabela > 0;
    if (e->marca_3des) flags |= kFlagMarca;
    if (e->chave_des[0] != 0 || (tabela && e->indice_des >= 0)) flags |= kFlagDes;
    if (e->chave_3des[0] != 0 || (tabela && e->indice_3des >= 0)) flags |= kFlag3des;
  }
  const std::string_view vrs = campos.vrscli;
  if ((!vrs.empty() && vrs[0] == 'C' && NaoMenor(vrs, 1, 4, kVersaoMinimaC)) ||
      (!vrs.empty() && vrs[0] == 'M' && NaoMenor(vrs, 1, 8, kVersaoMinimaM))) {
    flags |= kFlagCliente;
  }
  // The PIN pad's version follows the fifth ';' of "DPIN:".
  const std::string_view dpin = campos.dpin;
  std::size_t separadores = 0;
  std::size_t apos_quinto = std::string_view::npos;
  // Counts all separators, but remembers where the fifth one ends. Requiring six keeps the version
  // field bounded, as in "a;b;c;d;e;2.10;f", whose field is "2.10".
  for (std::size_t i = 0; i < dpin.size(); ++i) {
    if (dpin[i] != ';') continue;
    if (++separadores == 5) apos_quinto = i + 1;
  }
  if (separadores >= 6 && NaoMenor(dpin, apos_quinto, 4, kVersaoMinimaPinpad)) flags |= kFlagPinpad;
  // When present, the second character of `mkkr` overrides the PIN pad check either way: '1' sets
  // the flag and anything else clears it.
  if (campos.mkkr.size() >= 2) {
    if (campos.mkkr[1] == '1') {
      flags |= kFlagPinpad;
    } else {
      flags &= ~kFlagPinpad;
    }
  }
  // No mark gives mode 0. Mode 2 needs a PIN pad, a client version and a 3DES key together, and
  // any other marked case gives mode 1.
  if ((flags & kFlagMarca) == 0) {
    *modo = 0;
  } else if ((flags & (kFlagPinpad | kFlagCliente | kFlag3des)) == (kFlagPinpad | kFlagCliente | kFlag3des)) {
    *modo = 2;
  } else {
    *modo = 1;
  }
  return KR_SUCCESS;
}

int chave_pdv_3des(std::string_view empresa, int modo, char (&chave)[TAM_CHAVE_3DES_HEX + 1],
                   char (&tag)[TAM_TAG_CRIPTO + 1]) {
  KR_TRACE_ROUTINE(kServicoMig3des);
  Apaga(chave, sizeof chave);
  tag[0] = '\0';
  if (modo != 1 && modo != 2) return KR_EINVAL;
  const bool des = modo == 1;
  Servico& s = servico();
  std::lock_guard<std::mutex> trava(s.mutex);
  const EntradaEmpresa* e = BuscaEntrada(s, empresa);
  if (e == nullptr) return KR_ENOENT;
  // A working key takes precedence over the table. Its tag is "MIG3DH" followed by 0 for DES or 1
  // for 3DES, then "0000".
  const char* trabalho = des ? e->chave_des : e->chave_3des;
  if (trabalho[0] != 0) {
    Copia(chave, Sv(trabalho));
    std::snprintf(tag, sizeof tag, kTagChaveTrabalho, des ? 0 : 1);
    return KR_SUCCESS;
  }
  const int indice = des ? e->indice_des : e->indice_3des;
  // The stored index is checked again here, because `ValidaIndice` accepted and stored it even
  // when it was out of range or of the wrong type.
  if (s.n_tabela == 0 || indice < 0) return KR_ENOENT;
  // An index past the table was accepted when it arrived (and logged); it must never be read through.
  if (static_cast<std::size_t>(indice) >= s.n_tabela) return KR_ERANGE;
  const EntradaTabela& t = s.tabela[indice];
  if (t.tipo != (des ? TIPO_CHAVE_DES : TIPO_CHAVE_3DES)) return KR_ERANGE;
  // A DES key from the table is the first TAM_CHAVE_DES_HEX characters of its row; the row has
  // equal halves, so nothing is lost. For row 3 of table "AB", the tag is "MIG3DTDAB03".
  Copia(chave, std::string_view(t.hex, des ? TAM_CHAVE_DES_HEX : TAM_CHAVE_3DES_HEX));
  // The table has at most ten entries, so the index is two digits: the tag is always 11 characters.
  std::snprintf(tag, sizeof tag, kTagTabela, des ? kTipoTagDes : kTipoTag3des, s.nome_tabela,
                static_cast<unsigned>(indice) % 100u);
  return KR_SUCCESS;
}

int pega_cripto_echo(std::string_view echo, std::string_view empresa, int* modo, char (&tabela)[3],
                     char (&indice)[3]) {
  KR_TRACE_ROUTINE(kServicoMig3des);
  tabela[0] = '\0';
  indice[0] = '\0';
  if (modo == nullptr) return KR_EINVAL;
  *modo = 0;
  char tag[TAM_TAG_CRIPTO + 1] = {};
  // Only the first TAM_TAG_CRIPTO characters are looked at, after they are uppercased, so the mark
  // may appear anywhere inside that window.
  const std::size_t n = echo.size() < TAM_TAG_CRIPTO ? echo.size() : TAM_TAG_CRIPTO;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = echo[i];
    tag[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view t(tag, n);
  const std::size_t pos = t.find(kMarcaTag);
  if (pos != std::string_view::npos) {
    const std::string_view tipo = t.substr(pos + kMarcaTag.size(), 2);
    const std::string_view resto = t.substr(pos + kMarcaTag.size() + tipo.size());
    // A working-key tag carries no table data: H0 gives mode 1 and H1 gives mode 2.
    if (tipo == "H0" || tipo == "H1") {
      *modo = tipo == "H0" ? 1 : 2;
      return KR_SUCCESS;
    }
    // A table tag gives its two-character table name and index as they are; for example,
    // "MIG3DT3AB07" gives mode 2, table "AB" and index "07".
    if ((tipo == kTipoTagDes || tipo == kTipoTag3des) && resto.size() >= 4) {
      *modo = tipo == kTipoTagDes ? 1 : 2;
      Copia(tabela, resto.substr(0, 2));
      Copia(indice, resto.substr(2, 2));
      return KR_SUCCESS;
    }
    return KR_EINVAL;
  }
  // With no tag, the answer comes from the company's entry, and only its DES setup is looked at.
  if (empresa.empty()) return KR_EINVAL;
  Servico& s = servico();
  std::lock_guard<std::mutex> trava(s.mutex);
  const EntradaEmpresa* e = BuscaEntrada(s, empresa);
  if (e == nullptr) return KR_SUCCESS;
  // A DES working key gives mode 1 with table and index left empty. Otherwise a DES table index is
  // written as two digits, for example 7 becomes "07".
  if (e->chave_des[0] != 0) {
    *modo = 1;
  } else if (s.n_tabela > 0 && e->indice_des >= 0) {
    // Indexes arrive as two characters (tag 005 of field 61), so "%02d" fits; one set through another road
    // with more digits has no place in the two-digit field and is refused rather than cut.
    if (e->indice_des > 99) return KR_EINVAL;
    *modo = 1;
    Copia(tabela, Sv(s.nome_tabela));
    indice[0] = static_cast<char>('0' + e->indice_des / 10);
    indice[1] = static_cast<char>('0' + e->indice_des % 10);
    indice[2] = '\0';
  }
  return KR_SUCCESS;
}

void limpa_servico_3des() {
  Servico& s = servico();
  std::lock_guard<std::mutex> trava(s.mutex);
  // Clearing the map runs each entry's destructor, which wipes the company keys as well.
  Apaga(s.tabela, sizeof s.tabela);
  s.n_tabela = 0;
  s.nome_tabela[0] = '\0';
  s.empresas.clear();
}
