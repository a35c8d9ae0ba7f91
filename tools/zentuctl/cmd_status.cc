// zentuctl status [--company C]: what the installation below the product root (ZENTU_ROOT) looks like now.
//
//   root: /zentu
//   module: pid 4711                           (or "module: no module")
//   queue: mailslot Zentu/queues/pdvwr.1x: reader answers
//   queue: mailslot Zentu/Drivers/TX-1x: no reader
//   log 0306: 3 records of network 69
//   log 0306: state 01 (sent, no answer): 1
//   pending: nsu 060003 company 00000001 type '0'
//   table 00000001: version 007, loaded 20240306 093015, control hash holds
//   emv 00000001: tab_0069.emv 0603202401, geral.emv 0603202401: stamps agree
//   emv 00000001: Hash 0069=9A0B...
//
// Companies: every one with a ".cnf" file in config (as the log's scans take them), or the one --company
// names.
//
// The command reads and never writes, locks or moves anything, so it may run at any moment beside the
// module:
//   - the installation lock is tested with F_OFD_GETLK on a read-only descriptor, never taken; the
//     holder's pid is the text the module wrote into the file;
//   - a queue's reader is asked with a connect and nothing written (the queue layer's own test of a
//     stale socket file);
//   - the log is defined in shared read-only mode: files opened read-only, no byte locks, no header
//     written; a damaged header is reported as a warning and left as it is;
//   - a table file is checked by the table unit's read-only check, which never moves a file that fails
//     to the backups (the module does that at the company's next opening).
// Card numbers are not shown: a pending record is named by its NSU, company and transaction type.
//
// Exit 0 whatever the installation's state (what could not be read is said on its line); 1 with one line
// on standard error for a bad option or when standard output cannot be written.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "comum.h"
#include "config_calvane.h"
#include "kr_inifile.h"
#include "kr_path.h"
#include "kr_status.h"
#include "kr_sys.h"
#include "kr_time.h"
#include "nbibllog.h"
#include "nbibllog_busca.h"
#include "registro_trn.h"
#include "tratatabelas.h"
#include "zentuctl.h"

namespace {

constexpr char kUsage[] = "usage: zentuctl status [--company C]";
constexpr int kRede = 69;
constexpr char kArquivoTrava[] = "/zentu/run/zencalvane.lock";
constexpr char kPadraoCnf[] = "/zentu/./config/????????.cnf";
constexpr std::size_t kTamEmpresa = 8;

using zentuctl::Descritor;

// ---- Options --------------------------------------------------------------------------------------------

// A company code names folders of the installation: 1 to 8 characters, no separator, not "." or "..".
bool EmpresaValida(const char* c) {
  const std::size_t n = std::strlen(c);
  if (n == 0 || n > kTamEmpresa) return false;
  if (std::strcmp(c, ".") == 0 || std::strcmp(c, "..") == 0) return false;
  return std::strpbrk(c, "/\\") == nullptr;
}

// ---- The module -----------------------------------------------------------------------------------------

void MostraModulo() {
  char caminho[KR_PATH_MAX];
  if (KR_PathResolve(kArquivoTrava, caminho, sizeof caminho) != KR_SUCCESS) {
    std::printf("module: cannot tell (lock file name too long)\n");
    return;
  }
  // Read-only: the file is never created here, and a read descriptor may still ask about a write lock.
  Descritor fd(KR_Sys().open(caminho, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      std::printf("module: no module\n");
    } else {
      std::printf("module: cannot tell (%s: %s)\n", caminho, std::strerror(errno));
    }
    return;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (KR_Sys().fcntl_lock(fd.get(), F_OFD_GETLK, &fl) != 0) {
    std::printf("module: cannot tell (F_OFD_GETLK: %s)\n", std::strerror(errno));
    return;
  }
  if (fl.l_type == F_UNLCK) {
    std::printf("module: no module\n");
    return;
  }
  // An OFD lock has no owning process (l_pid is -1): the module writes its pid into the file once it holds
  // the lock, so right after it started the text may not be there yet.
  char buf[32] = {};
  const ssize_t n = zentuctl::LeTudoEm(fd.get(), 0, buf, sizeof buf - 1);
  char* fim = nullptr;
  const long pid = n > 0 ? std::strtol(buf, &fim, 10) : 0;
  if (pid > 0 && fim != buf) {
    std::printf("module: pid %ld\n", pid);
  } else {
    std::printf("module: running, pid not written yet\n");
  }
}

// ---- Queues ---------------------------------------------------------------------------------------------

// Whether a live reader is bound at the socket file: a connect that is refused means nobody is there. A
// datagram socket connects without anything reaching the reader; a stream reader accepts the connection
// and sees it closed at once, as with the queue layer's own test of a stale file.
std::string Leitor(const std::string& caminho, int tipo) {
  struct sockaddr_un addr {};
  if (caminho.size() >= sizeof addr.sun_path) return "cannot tell (name too long for a socket)";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, caminho.c_str(), caminho.size() + 1);
  Descritor s(::socket(AF_UNIX, tipo | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return std::string("cannot tell (socket: ") + std::strerror(errno) + ")";
  int r;
  do {
    r = ::connect(s.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r == 0 || errno == EAGAIN || errno == EINPROGRESS || errno == EPROTOTYPE) return "reader answers";
  if (errno == ECONNREFUSED) return "no reader";
  return std::string("cannot tell (connect: ") + std::strerror(errno) + ")";
}

// The socket files below <root>/run/mailslot (datagrams) and <root>/run/pipe (streams), by name.
void MostraFilas() {
  struct Transporte {
    const char* nome;
    const char* pasta;
    int tipo;
  };
  const Transporte transportes[] = {{"mailslot", "/zentu/run/mailslot", SOCK_DGRAM},
                                    {"pipe", "/zentu/run/pipe", SOCK_STREAM}};
  int achadas = 0;
  for (const Transporte& t : transportes) {
    char pasta[KR_PATH_MAX];
    if (KR_PathResolve(t.pasta, pasta, sizeof pasta) != KR_SUCCESS) continue;
    std::error_code ec;
    std::vector<std::string> nomes;
    std::filesystem::recursive_directory_iterator it(pasta, ec), fim;
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory)
        std::printf("queue: %s: cannot list %s: %s\n", t.nome, pasta, ec.message().c_str());
      continue;
    }
    for (; it != fim; it.increment(ec)) {
      if (ec) break;
      std::error_code ec_tipo;
      if (!it->is_socket(ec_tipo)) continue;
      nomes.push_back(it->path().lexically_relative(pasta).string());
    }
    if (ec) std::printf("queue: %s: listing cut short: %s\n", t.nome, ec.message().c_str());
    std::sort(nomes.begin(), nomes.end());
    for (const std::string& nome : nomes) {
      std::printf("queue: %s %s: %s\n", t.nome, nome.c_str(),
                  Leitor(std::string(pasta) + "/" + nome, t.tipo).c_str());
      ++achadas;
    }
  }
  if (achadas == 0) std::printf("queues: none\n");
}

// ---- Today's log ----------------------------------------------------------------------------------------

const char* NomeEstado(uint8_t e) {
  switch (e) {
    case ESTADO_ENVIADA:
      return "sent, no answer";
    case ESTADO_RESPONDIDA:
      return "answered, not confirmed";
    case ESTADO_FINALIZADA:
      return "finished";
    case ESTADO_EXPIRADA:
      return "timed out";
    case ESTADO_DESFEITA:
      return "undone";
    case ESTADO_CONF_REPETIDA:
      return "confirmed again";
    case ESTADO_DESFAZ_PEDIDO:
      return "undo asked";
    case ESTADO_CANCELADA:
      return "cancelled";
    default:
      return "unknown state";
  }
}

// The network a record belongs to: byte 140, or the u16 at 210 when that byte is 0 (the log's own rule).
int RedeDoRegistro(const RegistroTrn& r) {
  return r.rede() != 0 ? r.rede() : r.rede_alternativa();
}

int FalhaLog(const char* mmdd, const char* passo, int st) {
  std::printf("log %s: cannot %s: status %d %s\n", mmdd, passo, st, KR_StatusName(st));
  return st;
}

void MostraLog(const char* empresa) {
  char mmdd[8] = {};
  if (KR_DateFormat(KR_DATEFMT_MMDD, mmdd, sizeof mmdd) != KR_SUCCESS) {
    std::printf("log: cannot tell today's date\n");
    return;
  }
  int st = KR_LogDefine("dat", static_cast<int>(TAM_REGISTRO_TRN), nullptr, 0, 0, nullptr, kRede,
                        REG_CARTAO.ofs, REG_CARTAO.tam, 0, 0);
  if (st != KR_SUCCESS) {
    FalhaLog(mmdd, "define the log", st);
    return;
  }
  // Read-only, without the byte locks: the module and the other processes write on undisturbed.
  st = KR_LogDefineCompartilhado(nullptr, true);
  if (st != KR_SUCCESS) {
    FalhaLog(mmdd, "define the log read-only", st);
    return;
  }
  LogBuscaPtr busca;
  st = KR_LogIniciaBusca(nullptr, busca, empresa, nullptr, mmdd, nullptr, KR_LOG_BUSCA_FRENTE, false);
  if (st == KR_FINISHED || st == KR_ENODATA) {
    std::printf("log %s: no records\n", mmdd);
    return;
  }
  if (st != KR_SUCCESS) {
    FalhaLog(mmdd, "scan", st);
    return;
  }
  std::map<uint8_t, long> por_estado;
  std::vector<std::string> pendentes;
  long total = 0;
  uint8_t bytes[TAM_REGISTRO_TRN];
  while ((st = KR_LogLeBusca(nullptr, busca.get(), bytes, nullptr)) == KR_SUCCESS) {
    RegistroTrn reg;
    reg.carrega(bytes);
    if (RedeDoRegistro(reg) != kRede) continue;  // another module's record in the shared day file
    ++total;
    ++por_estado[reg.estado()];
    if (reg.estado() != ESTADO_ENVIADA) continue;
    char nsu[7] = {}, dia[5] = {};
    if (KR_LogBuscaPosicao(busca.get(), nsu, dia) != KR_SUCCESS)
      std::snprintf(nsu, sizeof nsu, "%.6s", std::string(reg.nsu()).c_str());
    pendentes.push_back(std::string("pending: nsu ") + nsu + " company " +
                        zentuctl::TextoImprimivel(reg.empresa()) + " type " +
                        zentuctl::TipoTrn(reg.tipo_trn()));
  }
  const int fim = KR_LogFinalizaBusca(nullptr, busca);
  std::printf("log %s: %ld records of network %d\n", mmdd, total, kRede);
  for (const auto& [estado, n] : por_estado)
    std::printf("log %s: state %02X (%s): %ld\n", mmdd, estado, NomeEstado(estado), n);
  for (const std::string& p : pendentes)
    std::printf("%s\n", p.c_str());
  if (st != KR_FINISHED) FalhaLog(mmdd, "read every record", st);
  if (fim != KR_SUCCESS) FalhaLog(mmdd, "end the scan", fim);
}

// ---- Tables and EMV files -------------------------------------------------------------------------------

std::vector<std::string> Empresas(const char* empresa) {
  std::vector<std::string> lista;
  if (empresa != nullptr) {
    lista.emplace_back(empresa);
    return lista;
  }
  KR_PathFind find;
  int st = find.First(kPadraoCnf);
  if (st != KR_SUCCESS) return lista;  // no configuration folder: no company
  char nome[256];
  while ((st = find.Next(nome, sizeof nome)) != KR_FINISHED) {
    if (st == KR_SUCCESS) lista.emplace_back(nome, kTamEmpresa);
  }
  return lista;
}

bool Existe(const char* caminho) {
  return KR_PathExists(caminho) == KR_SUCCESS;
}

void MostraTabela(const std::string& empresa) {
  const char* e = empresa.c_str();
  char ini[TAM_CAMINHO_CALVANE];
  if (CaminhoEmpresa(kModeloTabelaIni, e, ini, sizeof ini) != KR_SUCCESS) {
    std::printf("table %s: company code not usable in a path\n", e);
    return;
  }
  if (!Existe(ini)) {
    std::printf("table %s: no table file\n", e);
    return;
  }
  char versao[8];
  KR_InifileGetString("Geral", "VersaoTabela", kVersaoNenhuma, versao, 4, ini);
  const int64_t data = KR_InifileGetInt("Geral", "DataUltimaInicializacao", 0, ini);
  const int64_t hora = KR_InifileGetInt("Geral", "HorarioUltimaInicializacao", 0, ini);

  ControleTabelas rascunho;  // a scratch control: the module's own is in its process
  std::snprintf(rascunho.empresa, sizeof rascunho.empresa, "%s", e);
  const int r = VerificaTabelaControle(rascunho);
  const char* hash = r == 1 ? "control hash holds" : r < 0 ? "control hash does NOT hold" : "no tables in it";
  std::printf("table %s: version %s, loaded %08" PRId64 " %06" PRId64 ", %s\n", e,
              zentuctl::TextoImprimivel(versao).c_str(), data, hora, hash);
}

struct CarimboEmv {
  bool existe = false;
  char versao[16] = {};
  char hash[80] = {};
};

CarimboEmv LeCarimbo(const char* modelo, const char* empresa) {
  CarimboEmv c;
  char caminho[TAM_CAMINHO_CALVANE];
  if (CaminhoEmpresa(modelo, empresa, caminho, sizeof caminho) != KR_SUCCESS || !Existe(caminho)) return c;
  c.existe = true;
  KR_InifileGetString("Geral", "VersaoTabela", "", c.versao, sizeof c.versao, caminho);
  KR_InifileGetString("Hash", "0069", "", c.hash, sizeof c.hash, caminho);
  return c;
}

void MostraEmv(const std::string& empresa) {
  const char* e = empresa.c_str();
  const CarimboEmv tab = LeCarimbo(kModeloTabEmv, e);
  const CarimboEmv geral = LeCarimbo(kModeloGeralEmv, e);
  if (!tab.existe && !geral.existe) {
    std::printf("emv %s: no EMV files\n", e);
    return;
  }
  const std::string vt = tab.existe ? zentuctl::TextoImprimivel(tab.versao) : "(missing)";
  const std::string vg = geral.existe ? zentuctl::TextoImprimivel(geral.versao) : "(missing)";
  const bool concordam = tab.existe && geral.existe && std::strcmp(tab.versao, geral.versao) == 0;
  std::printf("emv %s: tab_0069.emv %s, geral.emv %s: stamps %s\n", e, vt.c_str(), vg.c_str(),
              concordam ? "agree" : "differ");
  if (tab.existe) std::printf("emv %s: Hash 0069=%s\n", e, zentuctl::TextoImprimivel(tab.hash).c_str());
  if (geral.existe && (!tab.existe || std::strcmp(tab.hash, geral.hash) != 0)) {
    std::printf("emv %s: geral.emv Hash 0069=%s differs\n", e, zentuctl::TextoImprimivel(geral.hash).c_str());
  }
}

}  // namespace

int zentuctl_status(int argc, char** argv) {
  const char* empresa = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--company") == 0 && i + 1 < argc && empresa == nullptr) {
      empresa = argv[++i];
      if (!EmpresaValida(empresa)) return zentuctl_fail("status: bad company code '%s'; %s", empresa, kUsage);
      continue;
    }
    return zentuctl_fail("status: unexpected argument '%s'; %s", argv[i], kUsage);
  }

  char raiz[KR_PATH_MAX];
  if (KR_PathRoot(raiz, sizeof raiz) != KR_SUCCESS)
    return zentuctl_fail("status: the product root is too long");
  std::printf("root: %s\n", raiz);
  MostraModulo();
  MostraFilas();
  MostraLog(empresa);
  for (const std::string& e : Empresas(empresa)) {
    MostraTabela(e);
    MostraEmv(e);
  }
  if (!zentuctl::SaidaEscrita()) return zentuctl_fail("status: cannot write to standard output");
  return 0;
}
