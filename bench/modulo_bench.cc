// PDV purchases per second handled by the module process, beside the bare work that no module can avoid
// per purchase, measured in the same run.
//
// The subject: build/zencalvane/zencalvane, started as a child on a product root of its own (the sample
// installation of tools/instalacao.sh, host time-out 600 s so that no time-out pass fires during a run).
// This process plays the middleware core (it creates the answer queue and writes credit purchases to the
// module's request queue) and a stand-in driver that only reads the driver send queue "Zentu/Drivers/TX-1x"
// and answers nothing. A purchase counts as handled when its "0200" reaches the stand-in driver: by then
// the module has read and checked it, inserted its log record (synced) and handed the message to the
// driver channel.
//
// The bare work, in a child process of this program (--eco): the request-sized message through a local
// queue to the child, one synced 214-byte append there (pwrite + fdatasync, in the log's folder), and a
// 150-byte message back through a second queue. Both sides are driven the same way: a batch of requests is
// written as fast as the queue takes them and the batch ends when the last one's answer ("0200" or the
// bare reply) has been read.
//
// BM_ModuloPar runs module batches and bare batches alternately in one loop, so both meet the same load of
// a shared machine, and reports both rates (modulo_ps, bare_ps) and razao = modulo_ps / bare_ps, meant to
// be at least 0.5.
//
// The company must be open before purchases flow. The opening ("0800") is answered by build/tools/hostsim
// (--count 1: it leaves after that one answer), then this program takes over the send queue. The company's
// table file is laid out before the module starts, with the version of hostsim's table set and its control
// hash, so the opening is a plain one (no records). A first opening that carries its records in one
// "0810" does not complete today: the load's control hash is not started on that path, the check at the
// end fails ("Hash da Tabela nao confere!") and the company never opens.
//
// Every purchase uses a terminal of its own: a terminal with a transaction pending is refused, and nothing
// here ever answers a purchase. The pending table holds 1999 entries, so the module (with a fresh root) is
// started again before a session would pass kMaxPorSessao purchases; that set-up is outside the timed
// batches. Any answer of the module to a purchase (a refusal) fails the run, as does a missing "0200".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "intercom.h"
#include "interpdv.h"
#include "kr_crypto.h"
#include "kr_trace.h"
#include "libcomdrivers.h"
#include "msgqueue.h"

extern char** environ;

namespace {

using Relogio = std::chrono::steady_clock;

constexpr int kRede = 69;
constexpr char kEmpresa[] = "00000001";
constexpr int kTimeoutHostS = 600;
constexpr int kMaxPorSessao = 1800;  // below the 1999 entries of the pending table
constexpr std::size_t kTamRegistro = 214;
constexpr std::size_t kTamVolta = 150;
constexpr char kFilaIda[] = "Zentu/queues/banco.ida";
constexpr char kFilaVolta[] = "Zentu/queues/banco.volta";
constexpr auto kEsperaLote = std::chrono::seconds(120);

#ifndef ZENTU_FONTES
#error "ZENTU_FONTES (the source tree) is set by bench/CMakeLists.txt"
#endif

std::string Fontes(const char* rel) {
  return std::string(ZENTU_FONTES) + "/" + rel;
}

// The build folder: this program lives in <build>/bench.
std::string Build(const char* rel) {
  std::error_code ec;
  const std::filesystem::path eu = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (eu.parent_path().parent_path() / rel).string();
}

void Dorme(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- Child processes ------------------------------------------------------------------------------------

// A child process: SIGTERM on the way out, SIGKILL when it has not gone 3 s later, always reaped.
class Processo {
 public:
  Processo() = default;
  ~Processo() { Termina(); }
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  // Starts `args` with ZENTU_ROOT=raiz and without ZENTRACE, standard output and error to `saida`.
  bool Inicia(const std::vector<std::string>& args, const std::string& raiz, const std::string& saida) {
    std::vector<std::string> ambiente;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ZENTU_ROOT=", 11) != 0 && std::strncmp(*e, "ZENTRACE=", 9) != 0)
        ambiente.emplace_back(*e);
    }
    ambiente.push_back("ZENTU_ROOT=" + raiz);
    std::vector<char*> envp, argv;
    for (std::string& s : ambiente)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copia = args;
    for (std::string& s : copia)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t acoes;
    if (posix_spawn_file_actions_init(&acoes) != 0) return false;
    (void)posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    (void)posix_spawn_file_actions_adddup2(&acoes, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &acoes, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&acoes);
    if (rc != 0) return false;
    pid_ = pid;
    return true;
  }

  // Waits up to `ms` for the child to end; its exit status, or -1 when it is still running (or none).
  int Espera(long ms) {
    const Relogio::time_point fim = Relogio::now() + std::chrono::milliseconds(ms);
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        return -1;
      }
      if (Relogio::now() >= fim) return -1;
      Dorme(10);
    }
    return -1;
  }

  void Termina() {
    if (pid_ <= 0) return;
    (void)kill(pid_, SIGTERM);
    if (Espera(3000) >= 0 || pid_ <= 0) return;
    (void)kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// ---- Product root ---------------------------------------------------------------------------------------

// Base64(SHA-256) of the XOR of SHA-256(lower(section) + lower(key) + value) over the entries, started
// from all bits set: the control hash "HT" that the module checks when it loads a company's table file.
class HashTabela {
 public:
  HashTabela() { std::memset(acc_, 0xFF, sizeof acc_); }
  bool Soma(const char* secao, const char* chave, const std::string& valor) {
    std::string texto;
    for (const char* p : {secao, chave}) {
      for (; *p != '\0'; ++p)
        texto.push_back(*p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p);
    }
    texto += valor;
    uint8_t d[KR_SHA256_SIZE];
    if (KR_Sha256(texto.data(), texto.size(), d) != KR_SUCCESS) return false;
    for (std::size_t i = 0; i < sizeof acc_; ++i)
      acc_[i] ^= d[i];
    return true;
  }
  bool Texto(std::string* out) const {
    uint8_t d[KR_SHA256_SIZE];
    char b64[KR_Base64EncodedLength(KR_SHA256_SIZE) + 1] = {};
    if (KR_Sha256(acc_, sizeof acc_, d) != KR_SUCCESS ||
        KR_Base64Encode(d, sizeof d, b64, sizeof b64, nullptr) != KR_SUCCESS) {
      return false;
    }
    *out = b64;
    return true;
  }

 private:
  uint8_t acc_[KR_SHA256_SIZE];
};

// The company's table file as a finished load of hostsim's one-AID table set leaves it.
bool EscreveTabelas(const std::string& raiz) {
  std::ifstream fx(Fontes("tools/hostsim/fixtures/tabelas_1aid.txt"));
  std::string linha, versao, aid, cakey, tag;
  while (std::getline(fx, linha)) {
    if (linha.rfind("VERSION ", 0) == 0) versao = linha.substr(8);
    if (linha.rfind("AID ", 0) == 0) aid = linha.substr(4);
    if (linha.rfind("CAKEY ", 0) == 0) cakey = linha.substr(6);
    if (linha.rfind("TAG ", 0) == 0) tag = linha.substr(4);
  }
  if (versao.empty() || aid.empty() || cakey.empty() || tag.empty()) return false;
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char data[48], hora[48];
  std::snprintf(data, sizeof data, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(hora, sizeof hora, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  HashTabela h;
  bool ok = h.Soma("Geral", "VersaoTabela", versao) && h.Soma("Geral", "NumeroAid", "1") &&
            h.Soma("DadosDoEstabelecimento", "AID_001", aid) && h.Soma("Geral", "NumeroCaKey", "1") &&
            h.Soma("DadosDoEstabelecimento", "CAKEY_001", cakey) && h.Soma("Geral", "NumeroTags", "1") &&
            h.Soma("DadosDoEstabelecimento", "TAG_001", tag) &&
            h.Soma("Geral", "DataUltimaInicializacao", data) &&
            h.Soma("Geral", "HorarioUltimaInicializacao", hora);
  std::string ht;
  ok = ok && h.Texto(&ht);
  if (!ok) return false;
  const std::string pasta = raiz + "/config/calvane/" + kEmpresa;
  std::error_code ec;
  std::filesystem::create_directories(pasta, ec);
  std::ofstream out(pasta + "/calvane.ini", std::ios::binary);
  out << "[DadosDoEstabelecimento]\r\nAID_001=" << aid << "\r\nCAKEY_001=" << cakey << "\r\nTAG_001=" << tag
      << "\r\n[Geral]\r\nNumeroAid=1\r\nNumeroCaKey=1\r\nNumeroTags=1\r\nDataUltimaInicializacao=" << data
      << "\r\nHorarioUltimaInicializacao=" << std::atoi(hora) << "\r\nVersaoTabela=" << versao
      << "\r\nHT=" << ht << "\r\n";
  return static_cast<bool>(out.flush());
}

// A product root of its own below TMPDIR, laid out by tools/instalacao.sh; removed with the object.
class Raiz {
 public:
  Raiz() {
    const char* tmp = getenv("TMPDIR");
    std::string modelo = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-modbench-XXXXXX";
    if (mkdtemp(modelo.data()) == nullptr) return;
    dir_ = modelo;
    Processo sh;
    if (!sh.Inicia({"/bin/sh", "-c", ". \"$0\"; cria_instalacao \"$1\" \"$2\"", Fontes("tools/instalacao.sh"),
                    dir_, std::to_string(kTimeoutHostS)},
                   dir_, dir_ + "/instalacao.out") ||
        sh.Espera(30000) != 0) {
      return;
    }
    ok_ = EscreveTabelas(dir_);
  }
  ~Raiz() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Raiz(const Raiz&) = delete;
  Raiz& operator=(const Raiz&) = delete;
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// ---- Reading a queue in a thread ------------------------------------------------------------------------

// A thread that reads one queue and counts what `conta` accepts; Espera blocks until the count reaches a
// target. The queue's interrupt ends the thread.
class Leitor {
 public:
  using Conta = bool (*)(const uint8_t* msg, std::size_t n, std::string* erro);

  Leitor(KR_MsgQueuePtr fila, Conta conta) : fila_(std::move(fila)), conta_(conta) {
    thread_ = std::thread([this] { Executa(); });
  }
  ~Leitor() {
    parar_ = true;
    (void)KR_MsgQueueInterrupt(fila_.get());
    thread_.join();
  }
  Leitor(const Leitor&) = delete;
  Leitor& operator=(const Leitor&) = delete;

  long Contagem() {
    std::lock_guard<std::mutex> g(mu_);
    return contagem_;
  }
  // True when the count reached `alvo` in time and nothing went wrong.
  bool Espera(long alvo, std::string* erro) {
    std::unique_lock<std::mutex> g(mu_);
    const bool ok =
        cv_.wait_until(g, Relogio::now() + kEsperaLote, [&] { return contagem_ >= alvo || !erro_.empty(); });
    if (!erro_.empty()) {
      *erro = erro_;
      return false;
    }
    if (!ok) *erro = "waited too long: " + std::to_string(contagem_) + " of " + std::to_string(alvo);
    return ok;
  }
  std::string Erro() {
    std::lock_guard<std::mutex> g(mu_);
    return erro_;
  }

 private:
  void Executa() {
    KR_TraceThreadInit();
    std::vector<uint8_t> buf(65536);
    while (!parar_) {
      std::size_t n = 0;
      const int rc = KR_MsgQueueRead(fila_.get(), buf.data(), buf.size(), &n);
      if (rc == KR_NEGREQUEST || rc == KR_EINTR) continue;  // an announcement, or the end
      std::string erro;
      bool conta = false;
      if (rc != KR_SUCCESS) {
        erro = std::string("read: ") + KR_StatusName(rc);
      } else {
        conta = conta_(buf.data(), n, &erro);
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        if (conta) ++contagem_;
        if (!erro.empty() && erro_.empty()) erro_ = erro;
      }
      cv_.notify_all();
      if (rc != KR_SUCCESS) return;
    }
  }

  KR_MsgQueuePtr fila_;
  Conta conta_;
  std::atomic<bool> parar_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  long contagem_ = 0;
  std::string erro_;
  std::thread thread_;
};

int CriaFila(KR_MsgQueuePtr& q, const char* nome, int flags, long espera_ms) {
  const Relogio::time_point fim = Relogio::now() + std::chrono::milliseconds(espera_ms);
  for (;;) {
    const int rc = KR_MsgQueueCreate(q, nome, flags);
    if (rc == KR_SUCCESS || Relogio::now() >= fim) return rc;
    Dorme(20);
  }
}

int AbreFila(KR_MsgQueuePtr& q, const char* nome, int flags, long espera_ms) {
  const Relogio::time_point fim = Relogio::now() + std::chrono::milliseconds(espera_ms);
  for (;;) {
    const int rc = KR_MsgQueueOpen(q, nome, flags);
    if (rc == KR_SUCCESS || Relogio::now() >= fim) return rc;
    Dorme(20);
  }
}

// A write that waits for room: a reader busy syncing may leave the queue full for longer than the 2 s
// one write waits.
int Escreve(KR_MSGQUEUE* q, const void* dados, std::size_t n) {
  for (int i = 0;; ++i) {
    const int rc = KR_MsgQueueWrite(q, dados, n);
    if (rc != KR_EAGAIN || i == 30) return rc;
  }
}

// ---- The module -----------------------------------------------------------------------------------------

// A credit purchase as the core sends it (kind 1, function '8'), from terminal `terminal`.
std::vector<uint8_t> Compra(long terminal) {
  static const char* const kCampos[] = {"1",
                                        "1",
                                        ";4111111111111111=3012201?",
                                        "1500",
                                        "1",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "0123456789ABCDEF",
                                        "ECHO:MIG3DH00000"};
  std::string corpo;
  for (const char* c : kCampos) {
    corpo += c;
    corpo.push_back('\0');
  }
  PdvHeader h;
  h.versao_cliente = 768;
  h.tipo = 1;
  h.funcao = '8';
  char term[16];
  std::snprintf(term, sizeof term, "T%07ld", terminal % 10000000);
  std::memcpy(h.terminal, term, kPdvTamTerminal);
  std::memcpy(h.pdv, "001", kPdvTamPdv);
  h.sequencia = static_cast<uint8_t>(terminal & 0xFF);
  std::memcpy(h.empresa, kEmpresa, kPdvTamEmpresa);
  h.tamanho_corpo = static_cast<uint16_t>(corpo.size());
  std::vector<uint8_t> msg(kPdvTamHeader + corpo.size());
  if (PdvHeaderCodifica(h, msg.data(), kPdvTamHeader) != KR_SUCCESS) msg.clear();
  if (!msg.empty()) std::memcpy(msg.data() + kPdvTamHeader, corpo.data(), corpo.size());
  return msg;
}

// The terminal opening that makes the module open the company.
std::vector<uint8_t> Abertura() {
  PdvHeader h;
  h.versao_cliente = 768;
  h.tipo = 1;
  h.funcao = 1;
  std::memcpy(h.terminal, "T0000000", kPdvTamTerminal);
  std::memcpy(h.pdv, "001", kPdvTamPdv);
  std::memcpy(h.empresa, kEmpresa, kPdvTamEmpresa);
  std::vector<uint8_t> msg(kPdvTamHeader);
  if (PdvHeaderCodifica(h, msg.data(), msg.size()) != KR_SUCCESS) msg.clear();
  return msg;
}

// An envelope on the driver send queue: a "0200" counts; its routing key is "00" + NSU, and NSUs only go
// up (a repeated one would be a purchase sent twice).
std::atomic<long> g_ultimo_nsu{0};
bool ContaEnvelope(const uint8_t* msg, std::size_t n, std::string* erro) {
  if (n < kEnvCabecalho + 4 || std::memcmp(msg + kEnvOffCarga, "0200", 4) != 0) return false;
  const std::string rota(reinterpret_cast<const char*>(msg + kEnvOffRota), kEnvTamRota);
  const long nsu = std::atol(rota.c_str() + 2);
  if (rota.compare(0, 2, "00") != 0 || nsu <= g_ultimo_nsu.load()) {
    *erro = "unexpected routing key " + rota;
    return false;
  }
  g_ultimo_nsu = nsu;
  return true;
}

// A message of the module on the answer queue: announcements (function 254) and the opening's answer are
// expected; an answer to a purchase is a refusal and fails the run.
std::atomic<bool> g_aceita_respostas{true};
bool ContaRespostaPdv(const uint8_t* msg, std::size_t n, std::string* erro) {
  PdvHeader h;
  if (PdvHeaderDecodifica(msg, n, &h) != KR_SUCCESS || h.funcao == kPdvFuncaoAnuncio) return false;
  if (g_aceita_respostas.load()) return true;
  std::string texto;
  std::size_t pos = 0;
  PdvCampo c;
  while (PdvLeCampo(msg + kPdvTamHeader, std::min<std::size_t>(h.tamanho_corpo, n - kPdvTamHeader), &pos,
                    &c) == KR_SUCCESS) {
    if (c.tag == kPdvTagTexto) texto.assign(reinterpret_cast<const char*>(c.dados), c.tamanho);
  }
  *erro = "the module answered a purchase: \"" + texto + "\"";
  return true;
}

// One module process on a root of its own, with the company open and the stand-in driver reading.
class SessaoModulo {
 public:
  explicit SessaoModulo(const Raiz& raiz) : raiz_(raiz) {}
  ~SessaoModulo() {
    driver_.reset();
    modulo_.Termina();
    host_.Termina();
    respostas_.reset();
  }
  SessaoModulo(const SessaoModulo&) = delete;
  SessaoModulo& operator=(const SessaoModulo&) = delete;

  bool Inicia(std::string* erro) {
    char pdvwr[kPdvTamNomeFila], pdvrd[kPdvTamNomeFila], tx[64];
    if (PdvNomeFila(FilaPdv::kPedidos, kRede, pdvwr, sizeof pdvwr) != KR_SUCCESS ||
        PdvNomeFila(FilaPdv::kRespostas, kRede, pdvrd, sizeof pdvrd) != KR_SUCCESS ||
        NomeFilaDriver(kPrefixoFilaTx, kRede, tx, sizeof tx) != KR_SUCCESS) {
      *erro = "queue names";
      return false;
    }
    // The core's answer queue first: the module writes to it from its start.
    KR_MsgQueuePtr rd;
    if (CriaFila(rd, pdvrd, KR_MSGQUEUE_FLAGS_MODULE, 0) != KR_SUCCESS) {
      *erro = "cannot create the answer queue";
      return false;
    }
    g_aceita_respostas = true;
    respostas_ = std::make_unique<Leitor>(std::move(rd), ContaRespostaPdv);
    const std::string& r = raiz_.dir();
    if (!host_.Inicia(
            {Build("tools/hostsim"), "--responder", "calvane", "--tables",
             Fontes("tools/hostsim/fixtures/tabelas_1aid.txt"), "--count", "1", "--time-limit", "30"},
            r, r + "/hostsim.out") ||
        !modulo_.Inicia({Build("zencalvane/zencalvane")}, r, r + "/zencalvane.out")) {
      *erro = "cannot start hostsim or zencalvane (built?)";
      return false;
    }
    if (AbreFila(pedidos_, pdvwr, KR_MSGQUEUE_FLAGS_MODULE, 20000) != KR_SUCCESS) {
      *erro = "the module's request queue did not appear";
      return false;
    }
    const std::vector<uint8_t> abertura = Abertura();
    if (KR_MsgQueueControl(pedidos_.get(), KR_MSGQUEUE_CONTROL_ANNOUNCE, nullptr, 0) != KR_SUCCESS ||
        Escreve(pedidos_.get(), abertura.data(), abertura.size()) != KR_SUCCESS) {
      *erro = "cannot write the opening";
      return false;
    }
    // hostsim leaves once it has answered the "0800"; then the send queue is ours.
    if (host_.Espera(30000) != 0) {
      *erro = "hostsim did not answer the opening (see " + r + "/hostsim.out)";
      return false;
    }
    KR_MsgQueuePtr q;
    if (CriaFila(q, tx, kFilaFlagsModo0, 10000) != KR_SUCCESS) {
      *erro = "cannot create the driver send queue";
      return false;
    }
    g_ultimo_nsu = 0;
    driver_ = std::make_unique<Leitor>(std::move(q), ContaEnvelope);
    // The first purchase goes out once the company is open (it waits among the deferred ones otherwise),
    // so its "0200" says that the opening is done.
    if (!Lote(1, erro)) {
      *erro = "first purchase: " + *erro + " (see " + r + ")";
      return false;
    }
    // From here on every answer of the module is a refusal.
    if (!respostas_->Erro().empty()) {
      *erro = respostas_->Erro();
      return false;
    }
    g_aceita_respostas = false;
    return true;
  }

  // Sends n purchases and waits for their "0200"s. False (and why) on failure.
  bool Lote(int n, std::string* erro) {
    const long alvo = driver_->Contagem() + n;
    for (int i = 0; i < n; ++i) {
      const std::vector<uint8_t> msg = Compra(++terminal_);
      const int rc = Escreve(pedidos_.get(), msg.data(), msg.size());
      if (rc != KR_SUCCESS) {
        *erro = std::string("request write: ") + KR_StatusName(rc);
        return false;
      }
    }
    if (!driver_->Espera(alvo, erro)) return false;
    const std::string e = respostas_->Erro();
    if (!e.empty()) *erro = e;
    return e.empty();
  }
  long usadas() const { return terminal_; }

 private:
  const Raiz& raiz_;
  Processo host_;
  Processo modulo_;
  KR_MsgQueuePtr pedidos_;
  std::unique_ptr<Leitor> respostas_;
  std::unique_ptr<Leitor> driver_;
  long terminal_ = 0;
};

// ---- The bare work --------------------------------------------------------------------------------------

// The peer of the bare work (this program with --eco ROOT): each request is appended to a file as one
// synced 214-byte write and answered with 150 bytes. A 1-byte message ends it.
int Eco(const char* raiz) {
  setenv("ZENTU_ROOT", raiz, 1);
  KR_TraceThreadInit();
  KR_MsgQueuePtr ida, volta;
  if (CriaFila(ida, kFilaIda, KR_MSGQUEUE_FLAGS_MODULE, 0) != KR_SUCCESS) return 3;
  if (AbreFila(volta, kFilaVolta, KR_MSGQUEUE_FLAGS_MODULE, 10000) != KR_SUCCESS) return 4;
  const std::string nome = std::string(raiz) + "/log/bare.dat";
  const Fd arquivo(::open(nome.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  const int fd = arquivo.get();
  if (fd < 0) return 5;
  const std::vector<uint8_t> registro(kTamRegistro, 'r');
  const std::vector<uint8_t> resposta(kTamVolta, 'v');
  std::vector<uint8_t> buf(16384);
  off_t pos = 0;
  for (;;) {
    std::size_t n = 0;
    const int rc = KR_MsgQueueRead(ida.get(), buf.data(), buf.size(), &n);
    if (rc == KR_NEGREQUEST) continue;
    if (rc != KR_SUCCESS) return 6;
    if (n == 1) return 0;
    if (::pwrite(fd, registro.data(), registro.size(), pos) != static_cast<ssize_t>(registro.size()) ||
        ::fdatasync(fd) != 0) {
      return 7;
    }
    pos += static_cast<off_t>(registro.size());
    if (Escreve(volta.get(), resposta.data(), resposta.size()) != KR_SUCCESS) return 8;
  }
}

bool ContaVolta(const uint8_t*, std::size_t n, std::string* erro) {
  if (n != kTamVolta) *erro = "bare reply of " + std::to_string(n) + " bytes";
  return n == kTamVolta;
}

class SessaoNua {
 public:
  explicit SessaoNua(const Raiz& raiz) : raiz_(raiz) {}
  ~SessaoNua() {
    if (ida_) (void)KR_MsgQueueWrite(ida_.get(), "e", 1);
    (void)eco_.Espera(3000);
    eco_.Termina();
    volta_.reset();
  }
  SessaoNua(const SessaoNua&) = delete;
  SessaoNua& operator=(const SessaoNua&) = delete;

  bool Inicia(std::string* erro) {
    KR_MsgQueuePtr q;
    if (CriaFila(q, kFilaVolta, KR_MSGQUEUE_FLAGS_MODULE, 0) != KR_SUCCESS) {
      *erro = "cannot create the bare reply queue";
      return false;
    }
    volta_ = std::make_unique<Leitor>(std::move(q), ContaVolta);
    if (!eco_.Inicia({Build("bench/modulo_bench"), "--eco", raiz_.dir()}, raiz_.dir(),
                     raiz_.dir() + "/eco.out") ||
        AbreFila(ida_, kFilaIda, KR_MSGQUEUE_FLAGS_MODULE, 10000) != KR_SUCCESS) {
      *erro = "the bare peer did not start";
      return false;
    }
    return true;
  }

  bool Lote(int n, std::string* erro) {
    const long alvo = volta_->Contagem() + n;
    const std::vector<uint8_t> pedido = Compra(1);  // the same size as a purchase
    for (int i = 0; i < n; ++i) {
      const int rc = Escreve(ida_.get(), pedido.data(), pedido.size());
      if (rc != KR_SUCCESS) {
        *erro = std::string("bare write: ") + KR_StatusName(rc);
        return false;
      }
    }
    return volta_->Espera(alvo, erro);
  }

 private:
  const Raiz& raiz_;
  Processo eco_;
  KR_MsgQueuePtr ida_;
  std::unique_ptr<Leitor> volta_;
};

// ---- The benchmark --------------------------------------------------------------------------------------

// One root with a module session and a bare session on it. ZENTU_ROOT of this process names the root
// while the sessions live; it is set before any of their threads start.
struct Sessoes {
  Raiz raiz;
  std::optional<SessaoModulo> modulo;
  std::optional<SessaoNua> nua;

  bool Inicia(std::string* erro) {
    if (!raiz.ok()) {
      *erro = "cannot lay out the product root (tools/instalacao.sh)";
      return false;
    }
    setenv("ZENTU_ROOT", raiz.dir().c_str(), 1);
    modulo.emplace(raiz);
    nua.emplace(raiz);
    return modulo->Inicia(erro) && nua->Inicia(erro);
  }
  ~Sessoes() {
    nua.reset();
    modulo.reset();
  }
};

void BM_ModuloPar(benchmark::State& state) {
  const int lote = static_cast<int>(state.range(0));
  std::unique_ptr<Sessoes> s;
  Relogio::duration t_mod{}, t_nu{};
  int64_t n = 0;
  bool modulo_primeiro = true;
  std::string erro;
  for (auto _ : state) {
    if (!s || s->modulo->usadas() + lote > kMaxPorSessao) {
      s.reset();
      s = std::make_unique<Sessoes>();
      if (!s->Inicia(&erro)) {
        state.SkipWithError(erro.c_str());
        break;
      }
    }
    Relogio::duration d_mod{}, d_nu{};
    bool ok = true;
    for (int lado = 0; lado < 2 && ok; ++lado) {
      const bool mod = (lado == 0) == modulo_primeiro;
      const Relogio::time_point t0 = Relogio::now();
      ok = mod ? s->modulo->Lote(lote, &erro) : s->nua->Lote(lote, &erro);
      (mod ? d_mod : d_nu) = Relogio::now() - t0;
    }
    if (!ok) {
      state.SkipWithError(erro.c_str());
      break;
    }
    modulo_primeiro = !modulo_primeiro;
    t_mod += d_mod;
    t_nu += d_nu;
    n += lote;
    state.SetIterationTime(std::chrono::duration<double>(d_mod + d_nu).count());
  }
  s.reset();
  if (n == 0) return;
  const double mod_ps = static_cast<double>(n) / std::chrono::duration<double>(t_mod).count();
  const double nu_ps = static_cast<double>(n) / std::chrono::duration<double>(t_nu).count();
  state.counters["modulo_ps"] = mod_ps;
  state.counters["bare_ps"] = nu_ps;
  state.counters["razao"] = nu_ps > 0 ? mod_ps / nu_ps : 0;
  state.SetItemsProcessed(n);
}
// 100 purchases a batch, 18 batches a module session, two sessions. Short batches alternate often, which
// matters here: the cost of a sync on these machines drifts by several times within a minute.
BENCHMARK(BM_ModuloPar)->Arg(100)->Iterations(36)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--eco") == 0) return Eco(argv[2]);
  // A queue whose reader went away must not end this process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  KR_TraceThreadInit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
