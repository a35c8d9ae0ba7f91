/*
 * Reads a company's fixed-size configuration record and decodes its fields, builds the terminal
 * opening field with a date counted from today, reads private files whose permissions keep them to
 * the owner, and looks up PIN keys and terminal key records in a per-network text key file to
 * decipher PIN blocks. The record accessors all work on a CfgEmpresa filled by CfgLeEmpresa. The
 * three public key functions read through LeArquivoChaves, which uses CfgLeArquivoPrivado, then
 * validate every line with PercorreArquivoChaves before any match is used. Key text, key bytes and
 * PIN blocks sit in BufferSecreto or TextoSecreto, whose destructors wipe them on every return. No
 * state is kept between calls.
 */
#include "cfgzentu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kr_crypto.h"
#include "kr_file.h"
#include "kr_path.h"
#include "kr_trace.h"

namespace {

// ---- Small helpers ---------------------------------------------------------------------------------------

uint16_t LeU16(const uint8_t* p) noexcept {
  // Little-endian: bytes 0x2C 0x01 give 0x012C, that is 300.
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t LeU32(const uint8_t* p) noexcept {
  // Each byte is widened to uint32_t before shifting, so the top byte's high bit never shifts into
  // the sign bit of an int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Returns -1 for any other character; callers reject on the sign.
int ValorHex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An empty view counts as hexadecimal, so callers check lengths first.
bool EhHex(std::string_view s) noexcept {
  for (char c : s) {
    if (ValorHex(c) < 0) return false;
  }
  return true;
}

// Wipes a buffer in a way the compiler may not drop as a dead store.
void Apaga(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// A buffer for secret bytes, wiped when it goes.
template <std::size_t N>
struct BufferSecreto {
  // Zero-initialised, so unused bytes (the last 8 of a 16-byte key in a 24-byte buffer) are zero.
  uint8_t b[N] = {};
  BufferSecreto() = default;
  ~BufferSecreto() { Apaga(b, N); }
  BufferSecreto(const BufferSecreto&) = delete;
  BufferSecreto& operator=(const BufferSecreto&) = delete;
};

// A heap buffer for a key file, wiped when it goes (the file is too big for the stack of a worker thread).
class TextoSecreto {
 public:
  // make_unique<char[]> value-initialises, so the buffer starts zeroed; the destructor wipes the
  // whole capacity, not just the bytes read.
  explicit TextoSecreto(std::size_t cap) : buf_(std::make_unique<char[]>(cap)), cap_(cap) {}
  ~TextoSecreto() { Apaga(buf_.get(), cap_); }
  TextoSecreto(const TextoSecreto&) = delete;
  TextoSecreto& operator=(const TextoSecreto&) = delete;
  char* data() noexcept { return buf_.get(); }
  std::size_t cap() const noexcept { return cap_; }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
};

class Descritor {
 public:
  explicit Descritor(int fd) noexcept : fd_(fd) {}
  ~Descritor() {
    if (fd_ >= 0) (void)::close(fd_);  // never retried: the descriptor is gone either way
  }
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// A company code as the file names use it: its first 8 characters, none of which may leave the folder.
bool CodigoEmpresaValido(std::string_view empresa) noexcept {
  if (empresa.empty()) return false;
  // Only the first 8 characters are checked because only they reach the path; control characters
  // and DEL are refused along with both separators.
  for (char c : empresa.substr(0, 8)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// ---- Company configuration record ------------------------------------------------------------------------

int CfgLeEmpresa(std::string_view empresa, CfgEmpresa& out, std::size_t* lidos) {
  KR_TRACE_ROUTINE(kContextoBiblzentu);
  // Zeroing first means every early return leaves `out` all zero, and a short file leaves its tail
  // zero.
  std::memset(out.bytes, 0, sizeof out.bytes);
  if (lidos != nullptr) *lidos = 0;
  if (!CodigoEmpresaValido(empresa)) return KR_EINVAL;
  // Room for "/zentu/config/" (14), 8 code characters, ".cnf" (4) and the NUL: 27 of 64 bytes.
  char caminho[64];
  std::snprintf(caminho, sizeof caminho, "/zentu/config/%.*s.cnf",
                static_cast<int>(std::min<std::size_t>(8, empresa.size())), empresa.data());
  KR_FilePtr f;
  int rc = KR_FileOpen(f, caminho, KR_FILE_READ | KR_FILE_OPEN_EXISTING | KR_FILE_QUIET_MISSING, nullptr);
  if (rc != KR_SUCCESS) return rc;
  std::size_t n = 0;
  rc = KR_FileRead(f.get(), 0, out.bytes, sizeof out.bytes, &n);
  if (rc != KR_SUCCESS) {
    // A failed read may have filled part of the record; wiping keeps the promise that failures
    // leave it all zero.
    std::memset(out.bytes, 0, sizeof out.bytes);
    return rc;
  }
  if (lidos != nullptr) *lidos = n;
  // Example: a 600-byte file sets n = 600, leaves bytes 600-687 zero and returns KR_ENODATA; 688
  // bytes or more gives KR_SUCCESS.
  return n < sizeof out.bytes ? KR_ENODATA : KR_SUCCESS;
}

uint32_t CfgPrimeiroCampo(const CfgEmpresa& c) noexcept {
  return LeU32(c.bytes + CFG_OFS_PRIMEIRO_CAMPO);
}

uint16_t CfgTimeoutHost(const CfgEmpresa& c) noexcept {
  return LeU16(c.bytes + CFG_OFS_TIMEOUT_HOST);
}

int CfgPalavraConfiguracao(const CfgEmpresa& c, uint32_t* out) noexcept {
  if (out == nullptr) return KR_EINVAL;
  *out = 0;
  uint32_t v = 0;
  for (std::size_t i = 0; i < CFG_TAM_PALAVRA; ++i) {
    const int d = ValorHex(static_cast<char>(c.bytes[CFG_OFS_PALAVRA + i]));
    if (d < 0) return KR_EINVAL;
    // Characters are read as big-endian digits: "0001FE00" gives 0x0001FE00. Eight digits fill
    // exactly 32 bits, so nothing is shifted out.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return KR_SUCCESS;
}

int CfgLarguraCupom(const CfgEmpresa& c, unsigned* out) noexcept {
  if (out == nullptr) return KR_EINVAL;
  *out = 0;
  uint32_t palavra = 0;
  const int rc = CfgPalavraConfiguracao(c, &palavra);
  if (rc != KR_SUCCESS) return rc;
  *out = (palavra >> 9) & 0xFFu;
  return KR_SUCCESS;
}

std::size_t CfgNumLinhasCabecalho(const CfgEmpresa& c) noexcept {
  const std::size_t n = LeU16(c.bytes + CFG_OFS_N_CABECALHO);
  // The cap keeps a count read from the file from indexing into the opening data at byte 512.
  return n < CFG_MAX_LINHAS_CABECALHO ? n : CFG_MAX_LINHAS_CABECALHO;
}

std::string_view CfgLinhaCabecalho(const CfgEmpresa& c, std::size_t i) noexcept {
  if (i >= CfgNumLinhasCabecalho(c)) return {};
  const char* p = reinterpret_cast<const char*>(c.bytes + CFG_OFS_CABECALHO + i * CFG_TAM_LINHA_CABECALHO);
  // The search is bounded to the 50 bytes of the line, so an unterminated line never runs into the
  // next one.
  const void* nul = std::memchr(p, 0, CFG_TAM_LINHA_CABECALHO);
  const std::size_t n =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : CFG_TAM_LINHA_CABECALHO;
  return {p, n};
}

// ---- Terminal opening ------------------------------------------------------------------------------------

namespace {

int DiasDoMes(int mes, int ano2) noexcept {
  static constexpr int kDias[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Leap years are judged by the two-digit year alone, so year 2000 (ano2 0) is a leap year.
  if (mes == 2 && ano2 % 4 == 0) return 29;
  // `mes` must be 1 to 12; CfgDataAposDias checks that before calling.
  return kDias[mes - 1];
}

}  // namespace

int CfgDataAposDias(int dias, const KR_TimeParts& hoje, char (&mmdd)[5]) noexcept {
  mmdd[0] = '\0';
  int ano2 = hoje.year % 100;
  // `ano2` is negative only for a negative year, since % keeps the sign of the dividend.
  if (dias < 0 || hoje.month < 1 || hoje.month > 12 || ano2 < 0) return KR_EINVAL;
  int mes = hoje.month;
  if (hoje.day < 1 || hoje.day > DiasDoMes(mes, ano2)) return KR_EINVAL;
  // Month by month rather than day by day: the count comes from a file and may be large.
  long dia = static_cast<long>(hoje.day) + dias;
  // Example: January 28 plus 5 days gives dia 33, above 31, so dia becomes 2 and mes 2, giving
  // "0202".
  while (dia > DiasDoMes(mes, ano2)) {
    dia -= DiasDoMes(mes, ano2);
    if (++mes > 12) {
      mes = 1;
      // The year wraps from 99 to 0, which this calendar treats as a leap year.
      ano2 = (ano2 + 1) % 100;
    }
  }
  // The loop leaves 1 <= dia <= the month's length, so both values have exactly two digits.
  mmdd[0] = static_cast<char>('0' + mes / 10);
  mmdd[1] = static_cast<char>('0' + mes % 10);
  mmdd[2] = static_cast<char>('0' + dia / 10);
  mmdd[3] = static_cast<char>('0' + dia % 10);
  mmdd[4] = '\0';
  return KR_SUCCESS;
}

int CfgReescreveDataAbertura(CfgEmpresa& c) noexcept {
  uint8_t* campo = c.bytes + CFG_OFS_DIAS;
  // A nonzero byte 91 means the field already holds a date or other text, so nothing is rewritten.
  if (campo[CFG_TAM_DIAS - 1] != 0) return KR_FINISHED;
  int dias = 0;
  // At most 3 leading digits, stopping at the first non-digit: "30" gives 30, and "x" gives 0,
  // which yields today's date.
  for (std::size_t i = 0; i < CFG_TAM_DIAS - 1 && campo[i] >= '0' && campo[i] <= '9'; ++i) {
    dias = dias * 10 + (campo[i] - '0');
  }
  KR_TimeParts hoje{};
  int rc = KR_TimeLocal(&hoje);
  if (rc != KR_SUCCESS) return rc;
  char mmdd[5];
  rc = CfgDataAposDias(dias, hoje, mmdd);
  if (rc != KR_SUCCESS) return rc;
  // All four "MMDD" bytes are written, including byte 91, so a second call on the same record
  // returns KR_FINISHED.
  std::memcpy(campo, mmdd, CFG_TAM_DIAS);
  return KR_SUCCESS;
}

int CfgCampoAbertura(const CfgEmpresa& c, uint8_t (&out)[CFG_TAM_CAMPO_ABERTURA]) noexcept {
  // The rewrite runs on a copy so the caller's record keeps its day count.
  CfgEmpresa copia = c;
  const int rc = CfgReescreveDataAbertura(copia);
  if (rc != KR_SUCCESS && rc != KR_FINISHED) return rc;
  uint8_t* p = out;
  // The order is 72 bytes from offset 28, 2 from offset 16 and 7 from offset 512, 81 in all.
  std::memcpy(p, copia.bytes + CFG_OFS_ABERTURA, CFG_TAM_ABERTURA);
  p += CFG_TAM_ABERTURA;
  std::memcpy(p, copia.bytes + CFG_OFS_TIMEOUT_HOST, 2);
  p += 2;
  std::memcpy(p, copia.bytes + CFG_OFS_ABERTURA_2, CFG_TAM_ABERTURA_2);
  return KR_SUCCESS;
}

// ---- Private files ---------------------------------------------------------------------------------------

int CfgLeArquivoPrivado(const char* caminho, char* buf, std::size_t cap, std::size_t* len) {
  KR_TRACE_ROUTINE(kContextoBiblzentu);
  if (len != nullptr) *len = 0;
  if (caminho == nullptr || buf == nullptr || len == nullptr) return KR_EINVAL;
  char real[KR_PATH_MAX];
  int rc = KR_PathResolve(caminho, real, sizeof real);
  if (rc != KR_SUCCESS) return rc;
  // O_NOFOLLOW makes open fail with ELOOP on a symbolic link in the last component. O_NONBLOCK
  // keeps open from blocking on a FIFO, which the S_ISREG check then refuses.
  Descritor fd(::open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    // errno is saved before any other call can change it.
    const int err = errno;
    if (err == ENOENT) return KR_ENOENT;
    if (err == ELOOP) return KR_EACCES;  // a symbolic link in the last place: not followed
    return KR_TRACE_LIBC(kContextoBiblzentu, "open", err, real);
  }
  // Checked on the open descriptor, so what is read is what was checked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return KR_TRACE_LIBC(kContextoBiblzentu, "fstat", errno, real);
  // Example: mode 0600 passes; 0640 is refused for its group read bit.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    KR_TRACE_MSG(kContextoBiblzentu, KR_TRACE_LEVEL_SYSCALL, "arquivo de chaves ignorado (modo %04o): %s",
                 static_cast<unsigned>(st.st_mode & 07777), real);
    return KR_EACCES;
  }
  std::size_t n = 0;
  for (;;) {
    if (n == cap) {
      // One byte more tells a file of exactly `cap` bytes from a longer one.
      char extra;
      const ssize_t r = ::read(fd.get(), &extra, 1);
      // An interrupted read is retried without changing state.
      if (r < 0 && errno == EINTR) continue;
      Apaga(&extra, 1);
      // A file of exactly `cap` bytes succeeds with *len == cap.
      if (r == 0) break;
      Apaga(buf, cap);
      if (r > 0) return KR_EFBIG;
      return KR_TRACE_LIBC(kContextoBiblzentu, "read", errno, real);
    }
    // Short reads are allowed; the loop continues until read returns 0.
    const ssize_t r = ::read(fd.get(), buf + n, cap - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      // errno is saved before Apaga runs.
      const int err = errno;
      Apaga(buf, cap);
      return KR_TRACE_LIBC(kContextoBiblzentu, "read", err, real);
    }
    if (r == 0) break;
    n += static_cast<std::size_t>(r);
  }
  *len = n;
  return KR_SUCCESS;
}

// ---- Terminal keys and PIN decipherment ------------------------------------------------------------------

namespace {

constexpr std::string_view kQualquer = "********";
constexpr std::string_view kLinhaPin = "PIN";
constexpr std::string_view kLinhaPdv = "PDV";
constexpr std::size_t kTamCodigo = 8;

// Splits a line at blanks and tabs; at most N fields, more make the line malformed.
template <std::size_t N>
std::size_t Campos(std::string_view linha, std::string_view (&out)[N]) noexcept {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < linha.size()) {
    while (i < linha.size() && (linha[i] == ' ' || linha[i] == '\t'))
      ++i;
    if (i == linha.size()) break;
    std::size_t fim = i;
    while (fim < linha.size() && linha[fim] != ' ' && linha[fim] != '\t')
      ++fim;
    if (n == N) return N + 1;
    out[n++] = linha.substr(i, fim - i);
    i = fim;
  }
  return n;
}

struct BuscaChave {
  enum Tipo { kPin, kPdv } tipo;
  std::string_view empresa;
  std::string_view terminal;  // kPdv only
};

// What a search of the key file found: a view into the caller's file buffer and how closely it fits.
struct Achado {
  std::string_view valor;
  int grau = -1;  // -1 nothing; each exact code (company, terminal) adds 2 or 1, "********" adds nothing
  bool tem_pin = false;

  void Considera(std::string_view v, int g) noexcept {
    if (g > grau) {  // the first line of the best fit wins
      valor = v;
      grau = g;
    }
  }
};

// Walks the whole file, checking every line, and keeps the best match of the search. KR_EBADMSG at the
// first malformed line.
int PercorreArquivoChaves(std::string_view texto, const BuscaChave* busca, Achado& achado) noexcept {
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t fim = texto.find('\n', inicio);
    if (fim == std::string_view::npos) fim = texto.size();
    std::string_view linha = texto.substr(inicio, fim - inicio);
    inicio = fim + 1;
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    std::string_view c[4];
    const std::size_t n = Campos(linha, c);
    // n > 0 guarantees that c[0] is a non-empty field.
    if (n == 0 || c[0][0] == '#') continue;
    if (c[0] == kLinhaPin) {
      // The format is checked before the search type, so a malformed PIN line refuses the file
      // even in a PDV search.
      if (n != 3 || c[1].size() != kTamCodigo || (c[2].size() != 32 && c[2].size() != 48) || !EhHex(c[2])) {
        return KR_EBADMSG;
      }
      // Any well-formed PIN line sets this, whatever the search.
      achado.tem_pin = true;
      if (busca == nullptr || busca->tipo != BuscaChave::kPin) continue;
      if (c[1] == busca->empresa) {
        // An exact company scores 2 and the wildcard 0; the strict > in Considera keeps the
        // earlier of two equal lines.
        achado.Considera(c[2], 2);
      } else if (c[1] == kQualquer) {
        achado.Considera(c[2], 0);
      }
    } else if (c[0] == kLinhaPdv) {
      if (n != 4 || c[1].size() != kTamCodigo || c[2].size() != kTamCodigo ||
          c[3].size() != CFG_TAM_REGISTRO_CHAVE_PDV || !EhHex(c[3])) {
        return KR_EBADMSG;
      }
      if (busca == nullptr || busca->tipo != BuscaChave::kPdv) continue;
      const bool empresa_exata = c[1] == busca->empresa;
      const bool terminal_exato = c[2] == busca->terminal;
      if ((empresa_exata || c[1] == kQualquer) && (terminal_exato || c[2] == kQualquer)) {
        // Scores: exact company and terminal 3, exact company with wildcard terminal 2, wildcard
        // company with exact terminal 1, both wildcards 0.
        achado.Considera(c[3], (empresa_exata ? 2 : 0) + (terminal_exato ? 1 : 0));
      }
    } else {
      return KR_EBADMSG;
    }
  }
  return KR_SUCCESS;
}

int LeArquivoChaves(int rede, TextoSecreto& texto, std::size_t* len) {
  // The number must fit the three digits of %03d.
  if (rede < 0 || rede > 999) return KR_EINVAL;
  char caminho[64];
  std::snprintf(caminho, sizeof caminho, "/zentu/config/mkkr/rede_%03d.keys", rede);
  return CfgLeArquivoPrivado(caminho, texto.data(), texto.cap(), len);
}

// Finds a key of the file of `rede`; the view points into `texto`.
int BuscaNoArquivo(int rede, const BuscaChave& busca, TextoSecreto& texto, std::string_view* out) {
  *out = {};
  std::size_t len = 0;
  int rc = LeArquivoChaves(rede, texto, &len);
  if (rc != KR_SUCCESS) return rc;
  Achado achado;
  rc = PercorreArquivoChaves(std::string_view(texto.data(), len), &busca, achado);
  if (rc != KR_SUCCESS) {
    char caminho[64];
    std::snprintf(caminho, sizeof caminho, "config/mkkr/rede_%03d.keys", rede);
    KR_TRACE_MSG(kContextoBiblzentu, KR_TRACE_LEVEL_SYSCALL, "arquivo de chaves malformado: %s", caminho);
    return rc;
  }
  // A score of -1 means no line fitted.
  if (achado.grau < 0) return KR_NOTFOUND;
  *out = achado.valor;
  return KR_SUCCESS;
}

}  // namespace

bool CfgChavesInternasPresentes(int rede) {
  KR_TRACE_ROUTINE(kContextoBiblzentu);
  TextoSecreto texto(CFG_TAM_ARQUIVO_CHAVES_MAX);
  std::size_t len = 0;
  if (LeArquivoChaves(rede, texto, &len) != KR_SUCCESS) return false;
  Achado achado;
  // A null search only validates the file and records whether a PIN line exists.
  return PercorreArquivoChaves(std::string_view(texto.data(), len), nullptr, achado) == KR_SUCCESS &&
         achado.tem_pin;
}

int CfgRegistroChaveTerminal(int rede, std::string_view empresa, std::string_view terminal,
                             char (&out)[CFG_TAM_REGISTRO_CHAVE_PDV + 1]) {
  KR_TRACE_ROUTINE(kContextoBiblzentu);
  out[0] = '\0';
  if (empresa.empty() || terminal.empty()) return KR_EINVAL;
  TextoSecreto texto(CFG_TAM_ARQUIVO_CHAVES_MAX);
  std::string_view achado;
  const int rc = BuscaNoArquivo(
      rede, BuscaChave{BuscaChave::kPdv, empresa.substr(0, kTamCodigo), terminal.substr(0, kTamCodigo)},
      texto, &achado);
  if (rc != KR_SUCCESS) return rc;
  // The parser guarantees 20 hexadecimal characters. The copy is made before `texto` is wiped at
  // return.
  std::memcpy(out, achado.data(), CFG_TAM_REGISTRO_CHAVE_PDV);
  out[CFG_TAM_REGISTRO_CHAVE_PDV] = '\0';
  return KR_SUCCESS;
}

namespace {

// "0000" and the twelve card digits before the check digit, as 8 bytes. False when track 2 holds no card
// number of at least 13 digits (shorter numbers have no twelve digits before their check digit).
bool CampoPan(std::string_view trilha2, uint8_t (&out)[8]) noexcept {
  // A leading ';' start sentinel is dropped.
  if (!trilha2.empty() && trilha2[0] == ';') trilha2.remove_prefix(1);
  std::size_t n = 0;
  while (n < trilha2.size() && trilha2[n] >= '0' && trilha2[n] <= '9')
    ++n;
  if (n < 13 || n > 19) return false;
  // Example: for "4111111111111111" (16 digits), substr(3, 12) takes the twelve digits before the
  // final check digit.
  const std::string_view doze = trilha2.substr(n - 13, 12);
  std::memset(out, 0, sizeof out);
  for (std::size_t i = 0; i < 12; ++i) {
    const auto d = static_cast<uint8_t>(doze[i] - '0');
    // Digit i goes to nibble 4+i: i = 0 fills the high nibble of byte 2, so bytes 0 and 1 stay
    // zero.
    const std::size_t nib = 4 + i;  // the first four nibbles stay 0
    out[nib / 2] |= static_cast<uint8_t>(nib % 2 == 0 ? d << 4 : d);
  }
  return true;
}

}  // namespace

std::size_t CfgDecifraSenha(int rede, std::string_view empresa, std::string_view campo_senha,
                            const void* /*registro*/, std::size_t /*tam_registro*/, std::string_view trilha2,
                            char (&senha)[CFG_TAM_SENHA_MAX + 1]) {
  KR_TRACE_ROUTINE(kContextoBiblzentu);
  Apaga(senha, sizeof senha);
  // Only the first 16 characters are checked, and only they are used.
  if (empresa.empty() || campo_senha.size() < 16 || !EhHex(campo_senha.substr(0, 16))) return 0;
  BufferSecreto<8> pan;
  if (!CampoPan(trilha2, pan.b)) return 0;
  BufferSecreto<24> chave;
  std::size_t tam_chave = 0;
  {
    // The inner scope wipes the file text as soon as the key is decoded.
    TextoSecreto texto(CFG_TAM_ARQUIVO_CHAVES_MAX);
    std::string_view hex;
    if (BuscaNoArquivo(rede, BuscaChave{BuscaChave::kPin, empresa.substr(0, kTamCodigo), {}}, texto, &hex) !=
        KR_SUCCESS) {
      return 0;
    }
    // 32 hex characters give 16 bytes and 48 give 24. The parser guarantees both the length and
    // the hex, so ValorHex never returns -1 here.
    tam_chave = hex.size() / 2;
    for (std::size_t i = 0; i < tam_chave; ++i) {
      chave.b[i] = static_cast<uint8_t>(ValorHex(hex[2 * i]) << 4 | ValorHex(hex[2 * i + 1]));
    }
  }
  BufferSecreto<8> cifrado;
  for (std::size_t i = 0; i < 8; ++i) {
    cifrado.b[i] = static_cast<uint8_t>(ValorHex(campo_senha[2 * i]) << 4 | ValorHex(campo_senha[2 * i + 1]));
  }
  BufferSecreto<8> bloco;
  if (KR_DesEcb(chave.b, tam_chave, false, cifrado.b, bloco.b) != KR_SUCCESS) return 0;
  for (std::size_t i = 0; i < 8; ++i)
    bloco.b[i] ^= pan.b[i];
  auto nibble = [&](std::size_t i) { return i % 2 == 0 ? bloco.b[i / 2] >> 4 : bloco.b[i / 2] & 0x0F; };
  // In format 0, nibble 0 is the control nibble (0) and nibble 1 is the PIN length.
  const std::size_t n = static_cast<std::size_t>(nibble(1));
  if (nibble(0) != 0 || n < 4 || n > CFG_TAM_SENHA_MAX) return 0;
  for (std::size_t i = 2; i < 16; ++i) {
    const int v = nibble(i);
    // Example: PIN 1234 reads as nibbles 0, 4, 1, 2, 3, 4, then F through nibble 15.
    if (i < 2 + n ? v > 9 : v != 0x0F) {
      Apaga(senha, sizeof senha);
      return 0;
    }
    // `senha` was wiped at entry and n <= 12, so the digits stay within the array.
    if (i < 2 + n) senha[i - 2] = static_cast<char>('0' + v);
  }
  senha[n] = '\0';
  return n;
}

// ---- Company groups --------------------------------------------------------------------------------------

int CfgCodigoGrupo(std::string_view /*empresa*/, char (&out)[9]) noexcept {
  // `out` is returned empty with the status.
  out[0] = '\0';
  return KR_NOTFOUND;
}
