// libFuzzer target for the transaction log's day files and for the card brand table.
//
// Day files are shared with other processes, which may die half-way through a write or have been built by
// an older release: any bytes may be found there. Each input gives the content of today's LOG file (a
// header and a few records, a cut file, or anything else) and then a few operations of the module's log
// definition ("dat", 214-byte records, network 69, protected region 57..76) on it: reads with the
// fuzzer's NSU and date texts, a scan, inserts, and a load of bandeiras.ini with lookups. Beyond "no
// crash", it checks:
//   - a failed read leaves the caller's buffer zeroed; a record that a read or a scan hands out is in the
//     file (every byte outside the protected region, at one place), never made up from beyond its end;
//   - an insert writes no byte of what the file held before its first 120 bytes (the header), whether it
//     succeeds or not: a damaged header must not make it take a slot that holds a record;
//   - the NSU of a successful insert reads back the record inserted;
//   - a brand found for a prefix has a range holding the prefix's value, and the code returned is the
//     range's.
//
// The input layout: one byte of options (bit 0: sign the header again, as a peer writing it on purpose
// would, so that its fields are believed), two bytes of the file's length (little-endian), the file's
// bytes, then the operations. NSU, date and prefix texts are handed over in heap blocks of exactly their
// size, so AddressSanitizer stops the run at a read past one.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bandeiras.h"
#include "espelho.h"
#include "kr_crypto.h"
#include "kr_filecache.h"
#include "kr_inifile.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "nbibllog.h"
#include "nbibllog_arquivo.h"
#include "nbibllog_busca.h"
#include "testsupport/kr_fuzz.h"
#include "testsupport/kr_testroot.h"

namespace {

constexpr std::size_t kTam = 214;
constexpr int kRede = 69;
constexpr std::size_t kProtInicio = 57, kProtFim = 77;
constexpr char kLogHoje[] = "log/LOG_0306.dat";
constexpr std::size_t kArquivoMax = 4096;

struct Ambiente {
  Ambiente() {
    KR_FuzzQuietProcess();
    (void)LogDefinePausas(0, 0);
    // Every insert would wait for the disk: nothing here survives the process, and syncing is not what
    // is checked.
    (void)LogDefineSincronia(false);
    KR_FuzzCheck(KR_LogInicializa(def) == KR_SUCCESS);
  }
  KR_TestRoot raiz;
  LogDefinitionPtr def;
};

Ambiente& Amb() {
  static Ambiente a;
  return a;
}

// A text in a heap block of exactly its length and the NUL.
class Texto {
 public:
  explicit Texto(const std::string& s) : buf_(std::make_unique<char[]>(s.size() + 1)) {
    std::memcpy(buf_.get(), s.c_str(), s.size() + 1);
  }
  const char* get() const { return buf_.get(); }

 private:
  std::unique_ptr<char[]> buf_;
};

// Files larger than this are not read back whole: an insert may put a record far past the end of a file
// whose header names a high first slot (a sparse file of megabytes).
constexpr std::size_t kLeituraMax = 64 * 1024;

// The first `n` bytes of a file (fewer when it is shorter).
std::string Inicio(const std::string& caminho, std::size_t n) {
  std::string out(n, '\0');
  std::ifstream f(caminho, std::ios::binary);
  f.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(f.gcount()));
  return out;
}

std::size_t Tamanho(const std::string& caminho) {
  struct stat st;
  if (stat(caminho.c_str(), &st) != 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

bool Zerado(const std::vector<uint8_t>& r) {
  return std::all_of(r.begin(), r.end(), [](uint8_t b) { return b == 0; });
}

// The record as read is in the file: its bytes outside the protected region, up to its last non-zero
// byte (a file of shorter records gives a record completed with zeros), lie at one offset of the file.
bool NoArquivo(const std::vector<uint8_t>& r, const std::string& arquivo) {
  std::size_t n = r.size();
  while (n > 0 && r[n - 1] == 0)
    --n;
  if (n == 0) return true;
  const auto* a = reinterpret_cast<const uint8_t*>(arquivo.data());
  for (std::size_t o = 0; o + n <= arquivo.size(); ++o) {
    const std::size_t p = std::min(n, kProtInicio);
    if (std::memcmp(a + o, r.data(), p) != 0) continue;
    if (n > kProtFim && std::memcmp(a + o + kProtFim, r.data() + kProtFim, n - kProtFim) != 0) continue;
    return true;
  }
  return false;
}

// The record is in one of the log folder's files (reads of other days find what inserts put there).
bool NoLog(const std::vector<uint8_t>& r) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Amb().raiz.Path("log"), ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string caminho = e.path().string();
    const std::size_t tam = Tamanho(caminho);
    if (tam > kLeituraMax) return true;  // not checked
    if (NoArquivo(r, Inicio(caminho, tam))) return true;
  }
  return false;
}

// A date for an operation: today (null), today spelled out, yesterday, or the fuzzer's text.
std::unique_ptr<Texto> Data(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return nullptr;
    case 1:
      return std::make_unique<Texto>("0306");
    case 2:
      return std::make_unique<Texto>("0305");
    default:
      return std::make_unique<Texto>(fdp.ConsumeRandomLengthString(8));
  }
}

// An NSU: one of today's first slots in the daily numbering, or the fuzzer's text.
std::string Nsu(FuzzedDataProvider& fdp) {
  if (fdp.ConsumeBool()) {
    char s[16];
    std::snprintf(s, sizeof s, "06%04u", fdp.ConsumeIntegralInRange(0u, 40u));
    return s;
  }
  return fdp.ConsumeRandomLengthString(8);
}

void FuzzLeitura(FuzzedDataProvider& fdp) {
  Ambiente& a = Amb();
  const Texto nsu(Nsu(fdp));
  const std::unique_ptr<Texto> data = Data(fdp);
  std::vector<uint8_t> lido(kTam, 0xEE);
  const int rc = KR_LogLeCache(a.def.get(), "EMPRESA1", "", lido.data(), nullptr, nsu.get(),
                               data ? data->get() : nullptr);
  if (rc != KR_SUCCESS) {
    KR_FuzzCheck(Zerado(lido));
    return;
  }
  KR_FuzzCheck(NoLog(lido));
}

void FuzzBusca(FuzzedDataProvider& fdp) {
  Ambiente& a = Amb();
  const int direcao = fdp.ConsumeBool() ? KR_LOG_BUSCA_FRENTE : KR_LOG_BUSCA_TRAS;
  const bool apos = fdp.ConsumeBool();
  std::unique_ptr<Texto> nsu;
  if (fdp.ConsumeBool()) nsu = std::make_unique<Texto>(Nsu(fdp));
  const std::unique_ptr<Texto> data = Data(fdp);
  LogBuscaPtr busca;
  int rc = KR_LogIniciaBusca(a.def.get(), busca, "EMPRESA1", "", data ? data->get() : nullptr,
                             nsu ? nsu->get() : nullptr, direcao, apos);
  if (rc != KR_SUCCESS) {
    KR_FuzzCheck(!busca);
    return;
  }
  KR_FuzzCheck(busca != nullptr);
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> r(kTam, 0xEE);
    rc = KR_LogLeBusca(a.def.get(), busca.get(), r.data(), nullptr);
    if (rc == KR_FINISHED) break;
    if (rc != KR_SUCCESS) continue;
    KR_FuzzCheck(NoLog(r));
    char n[7], d[5];
    KR_FuzzCheck(KR_LogBuscaPosicao(busca.get(), n, d) == KR_SUCCESS);
    KR_FuzzCheck(strnlen(n, sizeof n) == 6 && strnlen(d, sizeof d) == 4);
  }
  KR_FuzzCheck(KR_LogFinalizaBusca(a.def.get(), busca) == KR_SUCCESS && !busca);
}

void FuzzInsercao(FuzzedDataProvider& fdp) {
  Ambiente& a = Amb();
  std::vector<uint8_t> reg = fdp.ConsumeBytes<uint8_t>(kTam);
  reg.resize(kTam, 0);
  // A protected region starting with 'a'..'j' in clear cannot be told from a scrambled one, which is
  // how the files' peers lay it out; card numbers start with a digit.
  if (reg[kProtInicio] >= 'a' && reg[kProtInicio] <= 'j') reg[kProtInicio] = '4';
  const std::unique_ptr<Texto> data = Data(fdp);
  const std::string caminho = a.raiz.Path(kLogHoje);
  const std::size_t antes_tam = std::min(Tamanho(caminho), kLeituraMax);
  const std::string antes = Inicio(caminho, antes_tam);
  char nsu[7] = {};
  const int rc = KR_LogInsereCacheV(a.def.get(), "EMPRESA1", "", reg.data(), nullptr,
                                    data ? data->get() : nullptr, 0, KR_LOG_SAIDA_NSU_Z, nsu, 0);
  const std::string depois = Inicio(caminho, antes_tam);
  if (antes.size() > kCabTamanho) {
    KR_FuzzCheck(depois.size() == antes.size());
    KR_FuzzCheck(std::memcmp(depois.data() + kCabTamanho, antes.data() + kCabTamanho,
                             antes.size() - kCabTamanho) == 0);
  }
  if (rc != KR_SUCCESS) return;
  KR_FuzzCheck(strnlen(nsu, sizeof nsu) == 6);
  std::vector<uint8_t> lido(kTam, 0xEE);
  KR_FuzzCheck(KR_LogLeCache(a.def.get(), "EMPRESA1", "", lido.data(), nullptr, nsu,
                             data ? data->get() : nullptr) == KR_SUCCESS);
  // A file whose header names shorter records keeps the record cut to its length (its lengths apply);
  // the read gives those bytes and zeros after them. A cut through the protected region leaves that region
  // unreadable as such, so only the bytes before it are compared then.
  LogKey chave;
  LogFileDefinition arq;
  KR_FuzzCheck(LogMontaChave(a.def.get(), &chave, "EMPRESA1", "", data ? data->get() : nullptr, nullptr,
                             true) == KR_SUCCESS);
  KR_FuzzCheck(LogResolveArquivos(a.def.get(), &chave, &arq) == KR_SUCCESS);
  const std::size_t guardado = std::min(kTam, static_cast<std::size_t>(std::max(arq.tam_principal, 0)));
  const std::size_t comparado = guardado >= kProtFim ? guardado : std::min(guardado, kProtInicio);
  KR_FuzzCheck(std::equal(reg.begin(), reg.begin() + static_cast<std::ptrdiff_t>(comparado), lido.begin()));
  KR_FuzzCheck(std::all_of(lido.begin() + static_cast<std::ptrdiff_t>(guardado), lido.end(),
                           [](uint8_t b) { return b == 0; }));
}

// The value of a prefix as the lookup reads it: the first 9 characters, completed with '0'.
bool ValorPrefixo(const std::string& p, uint32_t* v) {
  std::string d = p.substr(0, kBandeiraDigitos);
  d.resize(kBandeiraDigitos, '0');
  if (d.find_first_not_of("0123456789") != std::string::npos) return false;
  *v = static_cast<uint32_t>(std::strtoul(d.c_str(), nullptr, 10));
  return true;
}

void FuzzBandeiras(FuzzedDataProvider& fdp) {
  Ambiente& a = Amb();
  a.raiz.Write("config/bandeiras.ini", fdp.ConsumeRandomLengthString(2048));
  KR_InifileCacheClear_internal();
  BandeirasDescarrega();
  for (int i = 0; i < 4 && fdp.remaining_bytes() > 0; ++i) {
    const int flags = fdp.ConsumeIntegralInRange(0, 3);
    const std::string prefixo(fdp.ConsumeRandomLengthString(16).c_str());
    const Texto p(prefixo);
    FaixaBandeira f{};
    std::memset(&f, 0x5A, sizeof f);
    const int rc = ObtemBandeira(flags, p.get(), &f);
    uint32_t v = 0;
    const bool numerico = ValorPrefixo(prefixo, &v);
    if (rc < 0) {
      KR_FuzzCheck(rc == -kBandeiraDesligada || rc == -kBandeiraNaoEncontrada || rc == -KR_EILSEQ ||
                   rc == -KR_ENOENT || rc == -KR_ENOMEM);
      continue;
    }
    KR_FuzzCheck(numerico && flags != 0);
    KR_FuzzCheck(static_cast<uint32_t>(rc) == f.codigo && f.codigo <= 99999);
    KR_FuzzCheck(f.baixo <= v && v <= f.alto);
    KR_FuzzCheck(strnlen(f.nome, sizeof f.nome) < sizeof f.nome);
  }
  BandeirasDescarrega();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Ambiente& a = Amb();
  if (size < 3) return 0;
  const uint8_t opcoes = data[0];
  const std::size_t n = std::min((data[1] | std::size_t{data[2]} << 8) % (kArquivoMax + 1), size - 3);
  std::string arquivo(reinterpret_cast<const char*>(data + 3), n);
  if ((opcoes & 1) && arquivo.size() >= kCabTamanho) {
    uint8_t d[KR_SHA512_SIZE];
    KR_FuzzCheck(KR_Sha512(arquivo.data(), kCabOffDigest, d) == KR_SUCCESS);
    arquivo.replace(kCabOffDigest, kCabTamDigest, reinterpret_cast<const char*>(d), kCabTamDigest);
  }

  // A fresh log folder with only today's file, and no handle or file definition left from the last input.
  (void)KR_FileCacheFlushAll();
  std::error_code ec;
  std::filesystem::remove_all(a.raiz.Path("log"), ec);
  a.raiz.Write(kLogHoje, arquivo);
  KR_FuzzCheck(KR_LogDefineEm(a.def.get(), "dat", static_cast<int>(kTam), nullptr, 0, 0, nullptr, kRede, 57,
                              20, 0, 0) == KR_SUCCESS);

  FuzzedDataProvider fdp(data + 3 + n, size - 3 - n);
  for (int i = 0; i < 6 && fdp.remaining_bytes() > 0; ++i) {
    switch (fdp.ConsumeIntegralInRange(0, 4)) {
      case 0:
      case 1:
        FuzzLeitura(fdp);
        break;
      case 2:
        FuzzBusca(fdp);
        break;
      case 3:
        FuzzInsercao(fdp);
        break;
      case 4:
        FuzzBandeiras(fdp);
        break;
    }
  }
  return 0;
}
