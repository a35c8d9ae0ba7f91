// zentuctl log: the module's transaction log seen from the command line.
//
//   log insert  --company C [--estab E] [--date MMDD] --hex HEX      prints "NSU MMDD HHMMSS"
//   log read    --company C --nsu N [--date MMDD] [--estab E]        prints the record in hexadecimal
//   log rewrite --company C --nsu N [--date MMDD] [--estab E] --hex HEX
//   log scan    [--company C] [--date MMDD] [--estab E] [--backwards]   one line a record
//   log dump    FILE                                                 header and records of one day file
//
// insert, read, rewrite and scan work below the product root (ZENTU_ROOT) with the module's own log
// definition, so they find, number and scramble records exactly as the module does. dump reads the FILE
// given, as the operator typed it (not mapped below the root), without the log library's locks: it is for
// copies and for files of other installations as much as for today's file.
//
// Card numbers: records hold them masked (first 6 and last 4 digits) and scrambled at rest. Every command
// shows them as the log stores them, unscrambled but masked; insert and rewrite mask a number given in
// clear before it reaches the file, so a record typed by hand cannot put a full card number on disk.
//
// Failures of the log print "status CODE NAME" on standard error and exit 1.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comum.h"
#include "kr_status.h"
#include "kr_sys.h"
#include "kr_trace.h"
#include "nbibllog.h"
#include "nbibllog_arquivo.h"
#include "nbibllog_busca.h"
#include "zentuctl.h"

namespace {

// The module's log: extension "dat", 214-byte records, network 69, the card number (bytes 57..76)
// protected.
constexpr int kRede = 69;
constexpr int kTamRegistro = 214;

// Fields of the 214-byte transaction record that the lines show (offset, size). Text fields are ASCII.
struct Campo {
  std::size_t offset, tamanho;
};
constexpr Campo kNsu{12, 6};
constexpr Campo kEstado{29, 1};  // binary: 1, 2, 4, 5, 6, 0x84, 0x86, 0x87
constexpr Campo kTipo{30, 1};    // ' ', '0', '6', '#', or binary 1 (opening), 12 (table load)
constexpr Campo kResposta{38, 2};
constexpr Campo kCartao{57, 20};  // NUL-terminated, masked; the protected region
constexpr Campo kValor{112, 12};
constexpr Campo kRedeCampo{140, 1};
constexpr Campo kEmpresa{185, 8};
constexpr Campo kRedeAlternativa{210, 2};  // u16 LE, when byte 140 is 0
static_assert(kRedeAlternativa.offset + kRedeAlternativa.tamanho <= kTamRegistro);
static_assert(kCartao.offset + kCartao.tamanho <= kTamRegistro);

int FalhaStatus(int st) {
  return zentuctl::FalhaStatus(st, KR_StatusName(st));
}

int DefineLog() {
  return KR_LogDefine("dat", kTamRegistro, nullptr, 0, 0, nullptr, kRede, static_cast<int>(kCartao.offset),
                      static_cast<int>(kCartao.tamanho), 0, 0);
}

struct Opcoes {
  const char* empresa = nullptr;
  const char* estab = nullptr;
  const char* data = nullptr;
  const char* nsu = nullptr;
  const char* hex = nullptr;
  bool tras = false;
};

// Parses "--name value" pairs (and the flag --backwards). Returns false after writing the error line.
bool LeOpcoes(int argc, char** argv, Opcoes* o, int* rc) {
  struct Nome {
    const char* nome;
    const char** destino;
  } nomes[] = {{"--company", &o->empresa},
               {"--estab", &o->estab},
               {"--date", &o->data},
               {"--nsu", &o->nsu},
               {"--hex", &o->hex}};
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--backwards") == 0) {
      o->tras = true;
      continue;
    }
    bool achou = false;
    for (const Nome& n : nomes) {
      if (std::strcmp(argv[i], n.nome) != 0) continue;
      if (i + 1 >= argc) {
        *rc = zentuctl_fail("log: %s needs a value", n.nome);
        return false;
      }
      *n.destino = argv[++i];
      achou = true;
      break;
    }
    if (!achou) {
      *rc = zentuctl_fail("log: unexpected argument '%s'", argv[i]);
      return false;
    }
  }
  return true;
}

// Keeps the first 6 and the last 4 digits of the card number field and puts '*' over the rest, as the
// module does before a record is written. A field already masked, or not a card number, stays as it is.
void MascaraCartao(uint8_t* reg) {
  uint8_t* c = reg + kCartao.offset;
  std::size_t n = 0;
  while (n < kCartao.tamanho && c[n] != 0)
    ++n;
  for (std::size_t i = 6; n > 10 && i + 4 < n; ++i) {
    if (c[i] >= '0' && c[i] <= '9') c[i] = '*';
  }
}

bool RegistroDoHex(const char* hex, std::vector<uint8_t>* reg, int* rc) {
  if (hex == nullptr) {
    *rc = zentuctl_fail("log: --hex is required");
    return false;
  }
  std::string bytes;
  if (!zentuctl::DeHexa(hex, &bytes) || bytes.size() != static_cast<std::size_t>(kTamRegistro)) {
    *rc = zentuctl_fail("log: --hex must give %d bytes in hexadecimal", kTamRegistro);
    return false;
  }
  reg->assign(bytes.begin(), bytes.end());
  MascaraCartao(reg->data());
  return true;
}

// A text field up to its first NUL, printable characters only ('.' for others), "-" when empty.
std::string Texto(const uint8_t* reg, Campo c) {
  std::string s;
  for (std::size_t i = 0; i < c.tamanho && reg[c.offset + i] != 0; ++i) {
    uint8_t b = reg[c.offset + i];
    s.push_back(b >= 0x21 && b < 0x7F ? static_cast<char>(b) : '.');
  }
  return s.empty() ? "-" : s;
}

int RedeDoRegistro(const uint8_t* reg) {
  if (reg[kRedeCampo.offset] != 0) return reg[kRedeCampo.offset];
  return reg[kRedeAlternativa.offset] | reg[kRedeAlternativa.offset + 1] << 8;
}

// One record as an operator reads it. The card number is printed as stored (masked); the mask is applied
// again on the way out, so a record written by hand with a full number never shows one.
std::string Linha(const char* nsu, const uint8_t* reg) {
  std::vector<uint8_t> copia(reg, reg + kTamRegistro);
  MascaraCartao(copia.data());
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s state=%02X type=%s company=%s card=%s amount=%s response=%s", nsu,
                reg[kEstado.offset], zentuctl::TipoTrn(reg[kTipo.offset]).c_str(),
                Texto(reg, kEmpresa).c_str(), Texto(copia.data(), kCartao).c_str(),
                Texto(reg, kValor).c_str(), Texto(reg, kResposta).c_str());
  return buf;
}

void ImprimeHex(const uint8_t* p, std::size_t n) {
  std::string linha;
  zentuctl::AnexaHexa(&linha, p, n);
  linha.push_back('\n');
  std::fwrite(linha.data(), 1, linha.size(), stdout);
}

int Insere(const Opcoes& o) {
  int rc = 0;
  std::vector<uint8_t> reg;
  if (o.empresa == nullptr) return zentuctl_fail("log insert: --company is required");
  if (!RegistroDoHex(o.hex, &reg, &rc)) return rc;
  int st = DefineLog();
  if (st != KR_SUCCESS) return FalhaStatus(st);
  char nsu[7] = {}, mmdd[5] = {}, hora[7] = {};
  st = KR_LogInsereCacheV(nullptr, o.empresa, o.estab ? o.estab : "", reg.data(), nullptr, o.data, 0,
                          KR_LOG_SAIDA_NSU_Z, nsu, KR_LOG_SAIDA_MMDD_Z, mmdd, KR_LOG_SAIDA_HHMMSS_Z, hora, 0);
  if (st != KR_SUCCESS) return FalhaStatus(st);
  std::printf("%s %s %s\n", nsu, mmdd, hora);
  return 0;
}

int Le(const Opcoes& o) {
  if (o.empresa == nullptr || o.nsu == nullptr)
    return zentuctl_fail("log read: --company and --nsu are required");
  int st = DefineLog();
  if (st != KR_SUCCESS) return FalhaStatus(st);
  uint8_t reg[kTamRegistro];
  st = KR_LogLeCache(nullptr, o.empresa, o.estab ? o.estab : "", reg, nullptr, o.nsu, o.data);
  if (st != KR_SUCCESS) return FalhaStatus(st);
  ImprimeHex(reg, sizeof reg);
  return 0;
}

int Regrava(const Opcoes& o) {
  int rc = 0;
  std::vector<uint8_t> reg;
  if (o.empresa == nullptr || o.nsu == nullptr) {
    return zentuctl_fail("log rewrite: --company and --nsu are required");
  }
  if (!RegistroDoHex(o.hex, &reg, &rc)) return rc;
  int st = DefineLog();
  if (st != KR_SUCCESS) return FalhaStatus(st);
  st = KR_LogGravaCache(nullptr, o.empresa, o.estab ? o.estab : "", reg.data(), nullptr, o.nsu, o.data,
                        KR_LOG_FLAG_REGRAVACAO);
  if (st != KR_SUCCESS) return FalhaStatus(st);
  return 0;
}

int Varre(const Opcoes& o) {
  int st = DefineLog();
  if (st != KR_SUCCESS) return FalhaStatus(st);
  LogBuscaPtr busca;
  st = KR_LogIniciaBusca(nullptr, busca, o.empresa, o.estab, o.data, nullptr,
                         o.tras ? KR_LOG_BUSCA_TRAS : KR_LOG_BUSCA_FRENTE, false);
  if (st == KR_FINISHED || st == KR_ENODATA) return 0;  // nothing logged that day
  if (st != KR_SUCCESS) return FalhaStatus(st);
  uint8_t reg[kTamRegistro];
  while ((st = KR_LogLeBusca(nullptr, busca.get(), reg, nullptr)) == KR_SUCCESS) {
    char nsu[7] = {}, mmdd[5] = {};
    if (KR_LogBuscaPosicao(busca.get(), nsu, mmdd) != KR_SUCCESS) std::snprintf(nsu, sizeof nsu, "??????");
    std::printf("%s\n", Linha(nsu, reg).c_str());
  }
  int fim = KR_LogFinalizaBusca(nullptr, busca);
  if (st != KR_FINISHED) return FalhaStatus(st);
  if (fim != KR_SUCCESS) return FalhaStatus(fim);
  return 0;
}

// ---- dump -----------------------------------------------------------------------------------------------

using zentuctl::Descritor;
using zentuctl::LeTudoEm;

uint32_t LeU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool TudoZero(const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

int Dump(const char* caminho) {
  Descritor fd(KR_Sys().open(caminho, O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) return zentuctl_fail("%s: cannot open: %s", caminho, std::strerror(errno));
  struct stat st {};
  if (KR_Sys().fstat(fd.get(), &st) != 0)
    return zentuctl_fail("%s: cannot stat: %s", caminho, std::strerror(errno));
  const int64_t tamanho = st.st_size;

  uint8_t cab[kCabTamanho] = {};
  ssize_t n = LeTudoEm(fd.get(), 0, cab, sizeof cab);
  if (n < 0) return zentuctl_fail("%s: cannot read: %s", caminho, std::strerror(errno));
  const bool tem_cab = static_cast<std::size_t>(n) == sizeof cab && LogCabecalhoFormatoConhecido(cab) &&
                       LogCabecalhoValido(cab);

  // Numbering of the file, as the header gives it; without a header the records are shown with the
  // module's length and without NSUs.
  LogFileDefinition arq;
  LogKey chave;
  int tam = kTamRegistro;
  bool numera = false;
  if (tem_cab) {
    const bool marcas =
        std::memcmp(cab + kCabOffMarca1, "###", 3) == 0 && std::memcmp(cab + kCabOffMarca2, "###", 3) == 0;
    char base[7] = {};
    if (marcas) std::memcpy(base, cab + kCabOffBase, 6);
    const bool numerico = LeU32(cab + kCabOffNumerico) != 0;
    arq.flags = numerico ? LeU32(cab + kCabOffFlags) : 0;
    // The older format ("0100", no numeric part) marks a 500K file only by its base between "###".
    if (!numerico && marcas && (std::strcmp(base, "000000") == 0 || std::strcmp(base, "500000") == 0)) {
      arq.flags |= kLogFlag500K;
    }
    arq.primeiro_slot = numerico ? LeU32(cab + kCabOffPrimeiroSlot) : 0;
    arq.base_nsu = static_cast<uint32_t>(std::strtoul(base, nullptr, 10));
    uint32_t tam_cab = numerico ? LeU32(cab + kCabOffTamRegistro) : 0;
    if (tam_cab > 0 && tam_cab <= 65536) tam = static_cast<int>(tam_cab);
    arq.tam_principal = tam;
    // The day of month numbers a daily file: take it from the header's "DD/MM/YY".
    char data[9];
    std::snprintf(data, sizeof data, "%.8s", reinterpret_cast<const char*>(cab));
    int dd = 0, mm = 0, aa = 0;
    if (std::sscanf(data, "%2d/%2d/%2d", &dd, &mm, &aa) == 3) {
      chave.local.tm_mday = dd;
      chave.local.tm_mon = mm - 1;
      chave.local.tm_year = aa + 100;
      numera = true;
    }
    std::printf(
        "header: date %.8s format %.4s flags 0x%03X first-slot %u record-length %d nsu-base %06u "
        "digest %s\n",
        reinterpret_cast<const char*>(cab), reinterpret_cast<const char*>(cab + kCabOffFormato), arq.flags,
        arq.primeiro_slot, tam, arq.base_nsu, LogCabecalhoIntegro(cab) ? "intact" : "damaged");
  } else {
    std::printf("header: none (records read as %d bytes)\n", tam);
  }

  std::vector<uint8_t> reg(static_cast<std::size_t>(tam));
  for (int64_t pos = tam, slot = 1; pos < tamanho; pos += tam, ++slot) {
    n = LeTudoEm(fd.get(), pos, reg.data(), reg.size());
    if (n < 0)
      return zentuctl_fail("%s: cannot read slot %lld: %s", caminho, static_cast<long long>(slot),
                           std::strerror(errno));
    if (static_cast<std::size_t>(n) < reg.size()) {
      return zentuctl_fail("%s: slot %lld cut short (%zd of %d bytes)", caminho, static_cast<long long>(slot),
                           n, tam);
    }
    if (TudoZero(reg.data(), reg.size())) continue;  // never written
    if (tam >= kTamRegistro) LogDesembaralha(reg.data() + kCartao.offset, kCartao.tamanho);
    char nsu[7] = "------";
    if (numera) {
      uint32_t k = static_cast<uint32_t>(slot);
      if (LogSlotParaNsu(arq, chave, &k, nsu) != KR_SUCCESS || k != slot)
        std::snprintf(nsu, sizeof nsu, "------");
    }
    if (tam >= kTamRegistro) {
      std::printf("slot %lld network %d %s\n", static_cast<long long>(slot), RedeDoRegistro(reg.data()),
                  Linha(nsu, reg.data()).c_str());
    } else {
      std::printf("slot %lld %s (record of %d bytes)\n", static_cast<long long>(slot), nsu, tam);
    }
  }
  return 0;
}

}  // namespace

int zentuctl_log(int argc, char** argv) {
  if (argc < 1) return zentuctl_fail("usage: zentuctl log (insert|read|rewrite|scan|dump) ...");
  // The log probes for files that may not exist yet (the first insert of a day), and the runtime reports
  // each such open as a failed call. The warning sink leaves failed calls out: the command's own status
  // line says what went wrong, and its warnings (a damaged header rewritten) still show.
  const char* cmd = argv[0];
  if (std::strcmp(cmd, "dump") == 0) {
    if (argc != 2) return zentuctl_fail("usage: zentuctl log dump FILE");
    return Dump(argv[1]);
  }
  Opcoes o;
  int rc = 0;
  if (!LeOpcoes(argc - 1, argv + 1, &o, &rc)) return rc;
  if (std::strcmp(cmd, "insert") == 0) return Insere(o);
  if (std::strcmp(cmd, "read") == 0) return Le(o);
  if (std::strcmp(cmd, "rewrite") == 0) return Regrava(o);
  if (std::strcmp(cmd, "scan") == 0) return Varre(o);
  return zentuctl_fail("log: unknown command '%s'", cmd);
}
