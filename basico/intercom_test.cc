#include "intercom.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kr_process.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "libcomdrivers.h"
#include "rot_arqs.h"
#include "sink_modulo.h"
#include "testsupport/audit_teste.h"
#include "testsupport/kr_testroot.h"

namespace {

std::string Bytes(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Embaralhada(std::string s) {
  EmbaralhaCarga(reinterpret_cast<uint8_t*>(s.data()), s.size());
  return s;
}

std::string Desembaralhada(std::string s) {
  DesembaralhaCarga(reinterpret_cast<uint8_t*>(s.data()), s.size());
  return s;
}

std::string Envelope(uint8_t classe, const std::string& rota, const std::string& carga) {
  return std::string(1, static_cast<char>(classe)) + rota + carga;
}

// ---- Scrambling -----------------------------------------------------------------------------------------

TEST(Embaralhamento, FixedVectors) {
  // "ABCDE" worked by hand: the chain gives 9D 3D A2 38 A1; the middle byte A2 (162, mod 5 = 2) makes the
  // step 3, so only bytes 1 and 4 trade places.
  EXPECT_EQ(Embaralhada("ABCDE"), "\x9D\xA1\xA2\x38\x3D");
  // Middle byte mod 5 = 0: step 1, three pairs swap.
  EXPECT_EQ(Embaralhada("0200B23800"), "\x2e\x97\xb9\x97\xbe\x8e\xa1\x1e\x30\x1e");
  // One and two bytes: the chain alone (no pair lies before the middle).
  EXPECT_EQ(Embaralhada("A"), "\x9D");
  EXPECT_EQ(Embaralhada("AB"), "\x9D\x3D");
  std::string vazio;
  EmbaralhaCarga(reinterpret_cast<uint8_t*>(vazio.data()), 0);
  EXPECT_EQ(vazio, "");
}

TEST(Embaralhamento, UnscrambleUndoesScrambleForEveryLengthUpTo2000) {
  std::mt19937 gen(69);
  const struct {
    const char* nome;
    uint8_t (*byte)(std::mt19937&, std::size_t);
  } conteudos[] = {
      {"zeros", [](std::mt19937&, std::size_t) -> uint8_t { return 0; }},
      {"0xFF", [](std::mt19937&, std::size_t) -> uint8_t { return 0xFF; }},
      {"ascii digits",
       [](std::mt19937&, std::size_t i) -> uint8_t { return static_cast<uint8_t>('0' + i % 10); }},
      {"random", [](std::mt19937& g, std::size_t) -> uint8_t { return static_cast<uint8_t>(g()); }},
  };
  for (const auto& c : conteudos) {
    for (std::size_t n = 1; n <= 2000; ++n) {
      std::string original(n, '\0');
      for (std::size_t i = 0; i < n; ++i)
        original[i] = static_cast<char>(c.byte(gen, i));
      const std::string e = Embaralhada(original);
      ASSERT_EQ(Desembaralhada(e), original) << c.nome << ", length " << n;
      if (n >= 4) {
        ASSERT_NE(e, original) << c.nome << ", length " << n;
      }
    }
  }
}

// ---- Envelope, flag, audit over a local channel pair ----------------------------------------------------

// Collects the messages of the trace events raised while it is registered.
class ColetorTrace {
 public:
  ColetorTrace() { EXPECT_EQ(KR_SUCCESS, KR_TraceSinkRegister(KR_TRACE_SINK_ADD, &Coleta, this, nullptr)); }
  ~ColetorTrace() { (void)KR_TraceSinkRegister(KR_TRACE_SINK_REMOVE, &Coleta, this, nullptr); }
  std::vector<std::string> mensagens() {
    std::lock_guard<std::mutex> lock(mu_);
    return mensagens_;
  }

 private:
  static int Coleta(const KR_TraceEvent* ev, void* user) {
    auto* self = static_cast<ColetorTrace*>(user);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->mensagens_.emplace_back(ev->message);
    return KR_SUCCESS;
  }
  std::mutex mu_;
  std::vector<std::string> mensagens_;
};

class IntercomLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IniciaAuditTeste(root_);
    SinkModuloConfig cfg;
    cfg.limiar_console = 100;  // keep the test's output quiet; the audit still gets the records
    ASSERT_EQ(KR_SUCCESS, RegistraSinkModulo(&cfg));
    AtualizaEmbaralhamento(0);
    LimpaRegioesSensiveis();
    // No queues and no threads: what is sent stays in the send ring, and the test plays the driver by
    // putting envelopes into the receive ring.
    ASSERT_GE(RegistraCanalDriver(kRedeHost, kCanalFlagLocal | 1, 0), 0);
    tx_ = CanalDriverDaRede(kRedeHost, true);
    rx_ = CanalDriverDaRede(kRedeHost, false);
    ASSERT_TRUE(tx_ && rx_);
  }
  void TearDown() override {
    EncerraCanaisDriver();
    AtualizaEmbaralhamento(0);
    LimpaRegioesSensiveis();
    KR_TraceSinkReset();
    EncerraAuditTeste();
  }

  // The next envelope the module queued for the driver; empty when there is none.
  std::string Enviado() {
    std::vector<uint8_t> buf(kCanalTamDados);
    AnelCanal::Retirada r;
    if (tx_->Retira(buf.data(), buf.size(), 0, &r) != KR_SUCCESS) return "";
    EXPECT_EQ(r.controle, 0);
    return Bytes(buf.data(), r.tamanho);
  }
  void DoDriver(const std::string& env) { ASSERT_EQ(KR_SUCCESS, rx_->Enfileira(env.data(), env.size(), 0)); }
  // Waits long enough for RecebeMsgHostCfg's pause after a dropped message.
  std::string Recebe(int tamanho = 2048, int opcoes = 0, long espera_ms = 10000) {
    std::vector<uint8_t> buf(static_cast<std::size_t>(tamanho) + 16, 0xEE);
    const int n = RecebeMsgHostCfgEspera(buf.data(), tamanho, opcoes, espera_ms);
    EXPECT_EQ(buf[static_cast<std::size_t>(tamanho)], 0xEE) << "wrote past the caller's buffer";
    return Bytes(buf.data(), static_cast<std::size_t>(std::max(n, 0)));
  }
  std::vector<RegistroAuditLido> Audit(char tipo) {
    std::vector<RegistroAuditLido> out;
    for (const auto& r : LeAuditTeste(root_.Read(kArquivoAuditTeste)))
      if (r.tipo == tipo) out.push_back(r);
    return out;
  }

  KR_TestRoot root_;
  std::shared_ptr<CanalDriver> tx_;
  std::shared_ptr<CanalDriver> rx_;
};

TEST_F(IntercomLocalTest, EnvelopeOfASaleAndOfAConfirmation) {
  const struct {
    int classe;
    const char* nsu;
    std::string msg;
  } casos[] = {
      {kClasseRequisicao, "000123", "0200B238040020C0100000300000000000001000"},
      {kClasseConfirmacao, "000124", "0202B23800000280000000300000"},
  };
  for (const auto& c : casos) {
    const std::string rota = std::string("00") + c.nsu;
    ASSERT_EQ(KR_SUCCESS,
              envia_msg_host(c.classe, rota.c_str(), c.msg.data(), static_cast<int>(c.msg.size())));
    EXPECT_EQ(Enviado(), Envelope(static_cast<uint8_t>(c.classe), rota, c.msg));
  }
  EXPECT_EQ(Enviado(), "");
}

TEST_F(IntercomLocalTest, KeysAndArgumentsThatWouldRunPastABuffer) {
  // A key shorter than 8 characters is NUL-padded, not read on past its end.
  ASSERT_EQ(KR_SUCCESS, envia_msg_host(0, "0012", "X", 1));
  EXPECT_EQ(Enviado(), std::string("\0"
                                   "0012\0\0\0\0"
                                   "X",
                                   10));
  // A key longer than 8 characters gives its first 8; bit 7 of the caller's class is the link's own.
  ASSERT_EQ(KR_SUCCESS, envia_msg_host(0x81, "0012345678", "", 0));
  EXPECT_EQ(Enviado(), std::string("\x01"
                                   "00123456",
                                   9));

  const std::vector<char> enorme(kCanalTamDados, 'x');
  EXPECT_EQ(KR_EINVAL, envia_msg_host(0, "00000001", "X", -1));
  EXPECT_EQ(KR_EINVAL, envia_msg_host(0, "00000001", nullptr, 5));
  EXPECT_EQ(KR_EINVAL, envia_msg_host(0, nullptr, "X", 1));
  EXPECT_EQ(KR_EINVAL, envia_msg_host(0, "00000001", enorme.data(), static_cast<int>(enorme.size())));
  EXPECT_EQ(Enviado(), "");
}

// The driver switches scrambling on with class 127 or bit 7 and off with anything else; the module's next
// outgoing payload follows.
TEST_F(IntercomLocalTest, ScramblingFollowsTheLastEnvelopeFromTheDriver) {
  const std::string msg = "0200B238040020C01000";
  const struct {
    const char* nome;
    std::string do_driver;
    std::string esperado;  // what RecebeMsgHostCfg returns (the payload, unscrambled)
    bool ligado;
  } passos[] = {
      {"class 127", Envelope(127, "00000000", ""), "", true},
      {"class 0 without bit 7", Envelope(0, "00000001", "0210abc"), "0210abc", false},
      {"class 1 with bit 7", Envelope(0x81, "00000002", Embaralhada("0210xyz")), "0210xyz", true},
      {"class 1 without bit 7", Envelope(1, "00000003", "0410"), "0410", false},
  };
  for (const auto& p : passos) {
    SCOPED_TRACE(p.nome);
    DoDriver(p.do_driver);
    EXPECT_EQ(Recebe(), p.esperado);
    EXPECT_EQ(EmbaralhamentoLigado(), p.ligado);
    ASSERT_EQ(KR_SUCCESS, envia_msg_host(0, "00000777", msg.data(), static_cast<int>(msg.size())));
    const std::string env = Enviado();
    ASSERT_EQ(env.size(), kEnvCabecalho + msg.size());
    EXPECT_EQ(static_cast<uint8_t>(env[0]), p.ligado ? 0x80 : 0x00);
    EXPECT_EQ(env.substr(1, 8), "00000777");
    EXPECT_EQ(env.substr(9), p.ligado ? Embaralhada(msg) : msg);
  }
}

TEST_F(IntercomLocalTest, ReceiveOptionsAndWhatIsDropped) {
  // Too short to hold a class and a key: dropped with a trace line; the next envelope is returned.
  {
    ColetorTrace trace;
    DoDriver(
        std::string("\x7f"
                    "0000",
                    5));
    DoDriver(Envelope(0, "00000009", "0210ok"));
    EXPECT_EQ(Recebe(), "0210ok");
    EXPECT_FALSE(EmbaralhamentoLigado()) << "the short envelope's class 127 must not count";
    const auto m = trace.mensagens();
    EXPECT_NE(std::find(m.begin(), m.end(), "Envelope do driver com 5 bytes descartado"), m.end());
  }
  // Payload-only copies take a payload as large as the buffer; one byte more is dropped.
  DoDriver(Envelope(0, "00000010", std::string(17, 'a')));
  DoDriver(Envelope(0, "00000011", std::string(16, 'b')));
  EXPECT_EQ(Recebe(16), std::string(16, 'b'));
  // Option bit 1: the whole envelope, which then has to fit the buffer itself.
  DoDriver(Envelope(0, "00000012", std::string(8, 'c')));
  DoDriver(Envelope(1, "00000013", std::string(7, 'd')));
  EXPECT_EQ(Recebe(16, kRecebeEnvelope), Envelope(1, "00000013", std::string(7, 'd')));
  // Nothing waiting: 0 once the wait is over.
  EXPECT_EQ(Recebe(2048, 0, 0), "");
}

TEST_F(IntercomLocalTest, AuditOfSentPayloadMasksTheRegisteredRegions) {
  const std::string msg = "0200ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  ASSERT_EQ(KR_SUCCESS, RegistraRegiaoSensivel(4, 3));
  ASSERT_EQ(KR_SUCCESS, RegistraRegiaoSensivel(20, 4));
  ASSERT_EQ(KR_SUCCESS, RegistraRegiaoSensivel(28, 10));  // runs past the end: masked up to it
  ASSERT_EQ(KR_SUCCESS, envia_msg_host(0, "00000001", msg.data(), static_cast<int>(msg.size())));
  EXPECT_EQ(Enviado().substr(9), msg) << "masking is for the audit copy only";

  LimpaRegioesSensiveis();
  for (std::size_t i = 0; i < kRegioesSensiveisMax; ++i)
    ASSERT_EQ(KR_SUCCESS, RegistraRegiaoSensivel(i, 1));
  EXPECT_EQ(KR_ENOSPC, RegistraRegiaoSensivel(20, 1));
  EXPECT_EQ(KR_EINVAL, RegistraRegiaoSensivel(70000, 1));
  ASSERT_EQ(KR_SUCCESS, envia_msg_host(0, "00000002", msg.data(), static_cast<int>(msg.size())));

  const auto regs = Audit('3');
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].dados, "0200***DEFGHIJKLMNOP****UVWX**");
  EXPECT_EQ(regs[1].dados, "****************MNOPQRSTUVWXYZ");
}

TEST_F(IntercomLocalTest, AuditOfReceivedEnvelopeWithOptionBit0) {
  DoDriver(Envelope(0x80, "00000042", Embaralhada("0210resposta")));
  EXPECT_EQ(Recebe(2048, kRecebeAudit), "0210resposta");
  DoDriver(Envelope(0, "00000043", "0210sem audit"));
  EXPECT_EQ(Recebe(2048, 0), "0210sem audit");
  const auto regs = Audit('4');
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].dados, Envelope(0x80, "00000042", "0210resposta")) << "audited whole and unscrambled";
}

TEST_F(IntercomLocalTest, FailedSendsAreTraced) {
  const std::string msg = "0200";
  ColetorTrace trace;
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(KR_SUCCESS, envia_msg_host(0, "00000001", msg.data(), 4));
  testing::internal::CaptureStderr();
  EXPECT_EQ(KR_EAGAIN, envia_msg_host(0, "00000001", msg.data(), 4));  // ring full for 2000 ms
  (void)testing::internal::GetCapturedStderr();
  EncerraCanaisDriver();
  EXPECT_EQ(KR_EAGAIN, envia_msg_host(0, "00000001", msg.data(), 4));  // no channel at all
  const auto m = trace.mensagens();
  EXPECT_NE(std::find(m.begin(), m.end(), "Erro 0 envio Host"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "Erro -1 envio Host"), m.end());
}

// ---- Against hostsim, the driver played by another process ----------------------------------------------

constexpr int64_t kPacienciaMs = 20000;

template <class Pred>
bool Eventualmente(Pred pred, int64_t paciencia_ms = kPacienciaMs) {
  const int64_t inicio = KR_MonotonicMs();
  while (!pred()) {
    if (KR_MonotonicMs() - inicio > paciencia_ms) return false;
    usleep(5000);
  }
  return true;
}

// hostsim of the same build: tools/hostsim beside the folder of this test program.
std::string CaminhoHostsim() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = '\0';
  std::string dir(exe);
  dir.resize(dir.rfind('/'));
  const std::string caminho = dir.substr(0, dir.rfind('/')) + "/tools/hostsim";
  return access(caminho.c_str(), X_OK) == 0 ? caminho : "";
}

// A hostsim child whose standard output goes to a file. Killed and reaped if still running at the end.
class Hostsim {
 public:
  Hostsim(const std::string& exe, const std::string& saida, std::vector<std::string> args) : saida_(saida) {
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&acoes, 2, (saida + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, exe.c_str(), &acoes, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&acoes);
  }
  ~Hostsim() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)waitpid(pid_, nullptr, 0);
    }
  }
  Hostsim(const Hostsim&) = delete;
  Hostsim& operator=(const Hostsim&) = delete;

  bool iniciado() const { return pid_ > 0; }
  std::string Saida() const { return KR_TestRoot::ReadFile(saida_); }
  bool Pronto() {
    return Eventualmente([&] { return Saida().find("READY network=69") != std::string::npos || !Vivo(); }) &&
           Saida().find("READY network=69") != std::string::npos;
  }
  // The exit status, or -1 when it did not end within the patience.
  int Espera() {
    int status = 0;
    if (!Eventualmente([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  bool Vivo() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string saida_;
  pid_t pid_ = -1;
};

class IntercomHostsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = CaminhoHostsim();
    if (exe_.empty()) GTEST_SKIP() << "hostsim is not built beside this test program (target hostsim)";
    AtualizaEmbaralhamento(0);
    ASSERT_GE(RegistraCanalDriver(kRedeHost, kCanalFlagsModulo, 0), 0);
  }
  void TearDown() override {
    EncerraCanaisDriver();
    AtualizaEmbaralhamento(0);
  }

  std::unique_ptr<Hostsim> Inicia(const std::string& nome, std::vector<std::string> args) {
    args.insert(args.end(), {"--root", root_.root(), "--time-limit", "60", "--timeout", "20"});
    auto h = std::make_unique<Hostsim>(exe_, root_.Path(nome), args);
    EXPECT_TRUE(h->iniciado());
    return h;
  }
  // The next non-empty payload from the driver; empty when none came within the patience.
  static std::string Recebe() {
    std::vector<char> buf(2048);
    const int64_t inicio = KR_MonotonicMs();
    while (KR_MonotonicMs() - inicio < kPacienciaMs) {
      const int n = RecebeMsgHostCfgEspera(buf.data(), 2048, 0, 1000);
      if (n > 0) return std::string(buf.data(), static_cast<std::size_t>(n));
    }
    return "";
  }
  static void Envia(int classe, const char* rota, const std::string& msg) {
    ASSERT_EQ(KR_SUCCESS, envia_msg_host(classe, rota, msg.data(), static_cast<int>(msg.size())));
  }
  static std::size_t Conta(const std::string& texto, const std::string& trecho) {
    std::size_t n = 0;
    for (std::size_t p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1))
      ++n;
    return n;
  }

  KR_TestRoot root_;
  std::string exe_;
};

TEST_F(IntercomHostsimTest, EchoComesBackPlainAndScrambled) {
  const struct {
    const char* nome;
    bool embaralha;
  } casos[] = {{"plain", false}, {"scrambled", true}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::vector<std::string> args = {"--responder", "echo", "--count", "2"};
    if (c.embaralha) args.push_back("--scramble");
    auto h = Inicia(std::string("hostsim-") + c.nome + ".out", args);
    ASSERT_TRUE(h->Pronto()) << h->Saida();
    if (c.embaralha) {
      // The switch (class 127, empty message) gives no payload: wait until it has been taken.
      ASSERT_TRUE(Eventualmente([] {
        char buf[16];
        (void)RecebeMsgHostCfgEspera(buf, sizeof buf, 0, 100);
        return EmbaralhamentoLigado();
      }));
    }
    const std::string venda = "0200B238040020C01000003000000000000123";
    const std::string conf = "0202B238 conf 000124";
    Envia(kClasseRequisicao, "00000123", venda);
    EXPECT_EQ(Recebe(), venda);
    Envia(kClasseConfirmacao, "00000124", conf);
    EXPECT_EQ(Recebe(), conf);
    EXPECT_EQ(h->Espera(), 0);
    const std::string e = c.embaralha ? "1" : "0";
    const std::string saida = h->Saida();
    EXPECT_NE(saida.find("RX class=0 scrambled=" + e + " key=00000123 len=38 msg=" + venda + "\n"),
              std::string::npos)
        << saida;
    EXPECT_NE(saida.find("TX class=1 scrambled=" + e + " key=00000124 len=20 msg=" + conf + "\n"),
              std::string::npos)
        << saida;
    EXPECT_EQ(Conta(saida, "ANNOUNCE 4096\n"), 1u) << saida;
    EXPECT_EQ(EmbaralhamentoLigado(), c.embaralha);
  }
}

// The driver is away for 25 s (on the settable clock): the message queued at the start is dropped once it
// is 20 s old, the one queued at 10 s is still delivered when the driver starts.
TEST_F(IntercomHostsimTest, DriverAbsentFor25Seconds) {
  KR_TimeClockOverride relogio(KR_TimeClockMode::kOffset, 0);
  ColetorTrace trace;
  auto descartes = [&] {
    std::size_t n = 0;
    for (const auto& m : trace.mensagens())
      n += m.find("descartada: 20 s sem envio") != std::string::npos;
    return n;
  };
  Envia(0, "00000001", "0200primeira");
  ASSERT_EQ(KR_SUCCESS, KR_TimeSetClock(KR_TimeClockMode::kOffset, 10 * int64_t{1000000}));
  Envia(0, "00000002", "0200segunda");
  ASSERT_EQ(KR_SUCCESS, KR_TimeSetClock(KR_TimeClockMode::kOffset, 18 * int64_t{1000000}));
  usleep(700 * 1000);  // some retries at 18 s
  EXPECT_EQ(descartes(), 0u) << "dropped before it was 20 s old";
  ASSERT_EQ(KR_SUCCESS, KR_TimeSetClock(KR_TimeClockMode::kOffset, 25 * int64_t{1000000}));
  ASSERT_TRUE(Eventualmente([&] { return descartes() == 1; }));

  auto h = Inicia("hostsim.out", {"--responder", "echo", "--count", "1"});
  ASSERT_TRUE(h->Pronto()) << h->Saida();
  EXPECT_EQ(Recebe(), "0200segunda");
  EXPECT_EQ(h->Espera(), 0);
  const std::string saida = h->Saida();
  EXPECT_EQ(Conta(saida, "RX "), 1u) << saida;
  EXPECT_EQ(saida.find("primeira"), std::string::npos) << saida;
  EXPECT_EQ(descartes(), 1u);
}

// The driver dies between two messages: sending goes on without waiting, the sender re-opens once a new
// driver is there and announces the module to it, and closing the channels does not hang on the retries.
TEST_F(IntercomHostsimTest, DriverDyingMidwayIsReopened) {
  {
    auto h = Inicia("hostsim-1.out", {"--responder", "echo", "--count", "1"});
    ASSERT_TRUE(h->Pronto()) << h->Saida();
    Envia(0, "00000001", "0200um");
    EXPECT_EQ(Recebe(), "0200um");
    EXPECT_EQ(h->Espera(), 0);
  }
  Envia(0, "00000002", "0200dois");
  usleep(600 * 1000);  // failed writes and re-opens while no driver is there
  {
    auto h = Inicia("hostsim-2.out", {"--responder", "echo", "--count", "2"});
    ASSERT_TRUE(h->Pronto()) << h->Saida();
    EXPECT_EQ(Recebe(), "0200dois");
    Envia(0, "00000003", "0200tres");
    EXPECT_EQ(Recebe(), "0200tres");
    EXPECT_EQ(h->Espera(), 0);
    // The announcement follows the message that the re-open was made for.
    const std::string saida = h->Saida();
    const std::size_t dois = saida.find("RX class=0 scrambled=0 key=00000002 len=8 msg=0200dois\n");
    const std::size_t anuncio = saida.find("ANNOUNCE 4096\n");
    const std::size_t tres = saida.find("RX class=0 scrambled=0 key=00000003 len=8 msg=0200tres\n");
    EXPECT_TRUE(dois < anuncio && anuncio < tres && tres != std::string::npos) << saida;
  }
  Envia(0, "00000004", "0200quatro");  // nobody will ever read it: shutdown must still end the sender
}

}  // namespace
