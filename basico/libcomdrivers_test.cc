#include "libcomdrivers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kr_time.h"
#include "msgqueue.h"
#include "testsupport/kr_testroot.h"

namespace {

// Generous upper bound for anything a test waits for; the machines are shared and slow at times.
constexpr int64_t kPacienciaMs = 15000;

template <class Pred>
bool Eventualmente(Pred pred, int64_t paciencia_ms = kPacienciaMs) {
  const int64_t inicio = KR_MonotonicMs();
  while (!pred()) {
    if (KR_MonotonicMs() - inicio > paciencia_ms) return false;
    usleep(2000);
  }
  return true;
}

// Message number `seq` of length n: every byte tells which message and which position it is, so a piece
// copied from the wrong place of the ring shows.
std::string Mensagem(unsigned seq, std::size_t n) {
  std::string m(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    m[i] = static_cast<char>((seq * 31 + i * 7 + (i >> 8)) & 0xFF);
  return m;
}

// ---- Names ----------------------------------------------------------------------------------------------

TEST(NomeFilaDriver, NetworkNumberInBase36LowerCase) {
  const struct {
    const char* prefixo;
    int rede;
    const char* esperado;
  } casos[] = {
      {kPrefixoFilaTx, 69, "Zentu/Drivers/TX-1x"}, {kPrefixoFilaRx, 69, "Zentu/Drivers/RX-1x"},
      {kPrefixoFilaTx, 0, "Zentu/Drivers/TX-0"},   {kPrefixoFilaTx, 35, "Zentu/Drivers/TX-z"},
      {kPrefixoFilaTx, 36, "Zentu/Drivers/TX-10"}, {kPrefixoFilaTx, 65535, "Zentu/Drivers/TX-1ekf"},
  };
  for (const auto& c : casos) {
    char out[64];
    ASSERT_EQ(KR_SUCCESS, NomeFilaDriver(c.prefixo, c.rede, out, sizeof out)) << c.rede;
    EXPECT_STREQ(out, c.esperado);
  }
  char curto[19];  // no room for the NUL after "Zentu/Drivers/TX-1x"
  EXPECT_EQ(KR_ENAMETOOLONG, NomeFilaDriver(kPrefixoFilaTx, 69, curto, sizeof curto));
  EXPECT_STREQ(curto, "");
  char out[64];
  EXPECT_EQ(KR_EINVAL, NomeFilaDriver(kPrefixoFilaTx, -1, out, sizeof out));
}

// ---- Rings ----------------------------------------------------------------------------------------------

// A step of a ring scenario: put a message of n bytes (expecting it to fit or not), request a control
// message, or take with a buffer of `cap` bytes (expecting a control code, a message of n bytes, a dropped
// one, or nothing).
struct Passo {
  enum Op { kPoe, kControle, kTira } op;
  std::size_t n = 0;
  bool cabe = true;  // kPoe: expected to fit; kTira: expected to find something
  int controle = 0;  // kControle: code to request; kTira: expected control code
  std::size_t cap = kCanalTamDados;
};

Passo Poe(std::size_t n, bool cabe = true) {
  return {Passo::kPoe, n, cabe};
}
Passo Controle(int codigo) {
  return {Passo::kControle, 0, true, codigo};
}
Passo Tira(std::size_t n, std::size_t cap = kCanalTamDados) {
  return {Passo::kTira, n, true, 0, cap};
}
Passo TiraControle(int codigo) {
  return {Passo::kTira, 0, true, codigo};
}
Passo TiraNada() {
  return {Passo::kTira, 0, false};
}

std::vector<Passo> Repete(const Passo& p, int vezes) {
  return std::vector<Passo>(static_cast<std::size_t>(vezes), p);
}

struct CenarioAnel {
  const char* nome;
  std::vector<std::vector<Passo>> blocos;  // concatenated in order
  std::size_t livres_no_fim;
};

// Runs the steps against the ring and a model of what must come out (oldest first, byte for byte).
void Executa(const CenarioAnel& c) {
  SCOPED_TRACE(c.nome);
  AnelCanal anel;
  std::deque<std::string> esperadas;
  unsigned seq = 0;
  std::vector<uint8_t> out(kCanalTamDados + 1);  // one guard byte after the largest message
  std::size_t passo = 0;
  for (const auto& bloco : c.blocos) {
    for (const Passo& p : bloco) {
      SCOPED_TRACE("step " + std::to_string(passo++));
      switch (p.op) {
        case Passo::kPoe: {
          const std::string m = Mensagem(seq++, p.n);
          ASSERT_EQ(anel.Enfileira(m.data(), m.size(), 1000 + seq), p.cabe);
          if (p.cabe) esperadas.push_back(m);
          break;
        }
        case Passo::kControle:
          ASSERT_EQ(KR_SUCCESS, anel.PedeControle(p.controle));
          break;
        case Passo::kTira: {
          AnelCanal::Retirada r;
          std::fill(out.begin(), out.end(), 0xEE);
          ASSERT_EQ(anel.Retira(out.data(), p.cap, &r), p.cabe);
          if (!p.cabe) break;
          ASSERT_EQ(r.controle, p.controle);
          if (p.controle != 0) break;
          ASSERT_FALSE(esperadas.empty());
          const std::string m = esperadas.front();
          esperadas.pop_front();
          ASSERT_EQ(r.tamanho, m.size());
          ASSERT_EQ(r.descartada, m.size() > p.cap);
          if (!r.descartada) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), r.tamanho), m);
            EXPECT_EQ(out[r.tamanho], 0xEE) << "wrote past the message";
          } else {
            EXPECT_EQ(out[0], 0xEE) << "a dropped message must not be copied";
          }
          break;
        }
      }
    }
  }
  EXPECT_EQ(anel.livres(), c.livres_no_fim);
  EXPECT_EQ(anel.mensagens(), esperadas.size());
}

TEST(AnelCanal, Scenarios) {
  const CenarioAnel casos[] = {
      {"exactly full: 60000 bytes go in, one more byte does not, even an empty message does once the bytes "
       "are gone",
       {{Poe(20000), Poe(40000), Poe(1, false), Poe(0), Tira(20000), Tira(40000), Tira(0), TiraNada()}},
       kCanalTamDados},
      {"wrap-around: a message split across the end of the data ring comes out whole",
       {{Poe(25000), Poe(25000), Tira(25000), Poe(20000), Tira(25000), Tira(20000)},
        {Poe(59999), Tira(59999), Poe(60000), Tira(60000)}},
       kCanalTamDados},
      {"the 101st message does not fit although the data ring has room; after one is taken it does",
       {Repete(Poe(10), 100), {Poe(1, false), Tira(10), Poe(1)}, Repete(Tira(10), 99), {Tira(1), TiraNada()}},
       kCanalTamDados},
      {"the message ring wraps as well: 250 messages through 100 slots, oldest first",
       {Repete(Poe(300), 60), Repete(Tira(300), 50), Repete(Poe(301), 90), Repete(Tira(300), 10),
        Repete(Tira(301), 90)},
       kCanalTamDados},
      {"control requests go first, 8192 before 4096, each counted; then messages oldest first",
       {{Poe(5), Controle(kControleAnuncio), Poe(6), Controle(kControleConfirmacao),
         Controle(kControleAnuncio), TiraControle(kControleConfirmacao), TiraControle(kControleAnuncio),
         TiraControle(kControleAnuncio), Tira(5), Tira(6), TiraNada()}},
       kCanalTamDados},
      {"a message longer than the taker's buffer is dropped, its bytes freed, and the next one follows",
       {{Poe(100), Poe(50), Tira(100, 99), Tira(50, 50)}},
       kCanalTamDados},
      {"bytes in the ring are counted exactly", {{Poe(1000), Poe(2000), Tira(1000)}}, kCanalTamDados - 2000},
  };
  for (const auto& c : casos)
    Executa(c);
}

// Random puts and takes of random sizes against a queue of strings: whatever the write offset and head
// do, what comes out is what went in.
TEST(AnelCanal, AgreesWithASimpleQueueOverLongRandomRuns) {
  std::mt19937 gen(20240317);
  AnelCanal anel;
  std::deque<std::string> modelo;
  std::size_t usados = 0;
  std::vector<uint8_t> out(kCanalTamDados);
  unsigned seq = 0;
  for (int i = 0; i < 20000; ++i) {
    if (gen() % 2 == 0) {
      const std::size_t n = gen() % 3 == 0 ? gen() % 20000 : gen() % 700;
      const std::string m = Mensagem(seq++, n);
      const bool cabe = usados + n <= kCanalTamDados && modelo.size() < kCanalSlots;
      ASSERT_EQ(anel.Enfileira(m.data(), n, 0), cabe) << i;
      if (cabe) {
        modelo.push_back(m);
        usados += n;
      }
    } else {
      AnelCanal::Retirada r;
      ASSERT_EQ(anel.Retira(out.data(), out.size(), &r), !modelo.empty()) << i;
      if (modelo.empty()) continue;
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(out.data()), r.tamanho), modelo.front()) << i;
      usados -= modelo.front().size();
      modelo.pop_front();
    }
    ASSERT_EQ(anel.livres(), kCanalTamDados - usados);
  }
}

TEST(AnelCanal, RefusesUnknownControlCodes) {
  AnelCanal anel;
  EXPECT_EQ(KR_EINVAL, anel.PedeControle(4097));
  EXPECT_TRUE(anel.vazio());
}

// ---- Channel waits --------------------------------------------------------------------------------------

class CanalDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KR_SUCCESS, canal_.Inicializa()); }
  CanalDriver canal_{69, kCanalFlagLocal};
};

TEST_F(CanalDriverTest, The101stMessageWaitsForASlotAndGoesInOnceOneIsTaken) {
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(KR_SUCCESS, canal_.Enfileira("x", 1, 0));
  std::atomic<int> rc{-1};
  std::thread produtor([&] { rc = canal_.Enfileira("y", 1, kPacienciaMs); });
  ASSERT_TRUE(Eventualmente([&] { return canal_.esperando_espaco() == 1; }));
  EXPECT_EQ(rc.load(), -1) << "went in while 100 messages were queued";
  char c;
  AnelCanal::Retirada r;
  ASSERT_EQ(KR_SUCCESS, canal_.Retira(&c, 1, 0, &r));
  produtor.join();
  EXPECT_EQ(rc.load(), KR_SUCCESS);
  EXPECT_EQ(canal_.mensagens(), 100u);
}

TEST_F(CanalDriverTest, ATakerWaitsForAMessageAndAControlRequestWakesItToo) {
  std::atomic<int> controle{-1};
  std::thread tomador([&] {
    AnelCanal::Retirada r;
    if (canal_.Retira(nullptr, 0, kPacienciaMs, &r) == KR_SUCCESS) controle = r.controle;
  });
  ASSERT_TRUE(Eventualmente([&] { return canal_.esperando_mensagem() == 1; }));
  ASSERT_EQ(KR_SUCCESS, canal_.PedeControle(kControleAnuncio));
  tomador.join();
  EXPECT_EQ(controle.load(), kControleAnuncio);

  AnelCanal::Retirada r;
  EXPECT_EQ(KR_ETIMEDOUT, canal_.Retira(nullptr, 0, 0, &r));
}

TEST_F(CanalDriverTest, ClosingWakesEveryWaiterAndRefusesWhatComesAfter) {
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(KR_SUCCESS, canal_.Enfileira("x", 1, 0));
  CanalDriver vazio(70, kCanalFlagLocal);
  ASSERT_EQ(KR_SUCCESS, vazio.Inicializa());
  std::atomic<int> rc_produtor{-1};
  std::atomic<int> rc_tomador{-1};
  std::thread produtor([&] { rc_produtor = canal_.Enfileira("y", 1, KR_INFINITE); });
  std::thread tomador([&] {
    AnelCanal::Retirada r;
    rc_tomador = vazio.Retira(nullptr, 0, KR_INFINITE, &r);
  });
  ASSERT_TRUE(
      Eventualmente([&] { return canal_.esperando_espaco() == 1 && vazio.esperando_mensagem() == 1; }));
  testing::internal::CaptureStderr();
  canal_.Encerra();
  vazio.Encerra();
  produtor.join();
  tomador.join();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc_produtor.load(), KR_ESHUTDOWN);
  EXPECT_EQ(rc_tomador.load(), KR_ESHUTDOWN);
  EXPECT_TRUE(canal_.Pausa(kPacienciaMs)) << "a pause on a closing channel returns at once";
}

// ---- Channel table --------------------------------------------------------------------------------------

class TabelaCanaisTest : public ::testing::Test {
 protected:
  void TearDown() override { EncerraCanaisDriver(); }
};

TEST_F(TabelaCanaisTest, RegistrationFindsThePairByNumberAndDirectionBit) {
  const int a = RegistraCanalDriver(69, kCanalFlagLocal | 1, 0);
  ASSERT_GE(a, 0);
  EXPECT_EQ(RegistraCanalDriver(69, kCanalFlagLocal | 1, 0), a);
  EXPECT_EQ(RegistraCanalDriver(69, kCanalFlagLocal | 1 | 2, 5), a);
  const int b = RegistraCanalDriver(69, kCanalFlagLocal, 0);
  const int c = RegistraCanalDriver(70, kCanalFlagLocal | 1, 0);
  EXPECT_NE(b, a);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(RegistraCanalDriver(-1, 3, 0), -1);
  EXPECT_EQ(RegistraCanalDriver(65536, 3, 0), -1);
}

TEST_F(TabelaCanaisTest, SendAndReceiveResults) {
  ASSERT_GE(RegistraCanalDriver(69, kCanalFlagLocal | 1, 0), 0);
  char buf[16];
  EXPECT_EQ(EnviaCanalDriver(68, "abc", 3), -1);
  EXPECT_EQ(RecebeCanalDriver(68, buf, sizeof buf, 0), -1);
  EXPECT_EQ(EnviaCanalDriver(69, "abc", 3), 3);
  EXPECT_EQ(EnviaCanalDriver(69, "abc", -1), 0);
  EXPECT_EQ(EnviaCanalDriver(69, nullptr, 3), 0);

  auto rx = CanalDriverDaRede(69, false);
  ASSERT_NE(rx, nullptr);
  ASSERT_EQ(KR_SUCCESS, rx->Enfileira("0123456789", 10, 0));
  ASSERT_EQ(KR_SUCCESS, rx->Enfileira("short", 5, 0));
  EXPECT_EQ(RecebeCanalDriver(69, buf, 9, 0), 0) << "10 bytes into 9: dropped";
  EXPECT_EQ(RecebeCanalDriver(69, buf, 9, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "short");
  EXPECT_EQ(RecebeCanalDriver(69, buf, sizeof buf, 0), 0) << "nothing left";
}

// The send channel of a local pair has no thread to drain it: 100 messages fill it, and the 101st send
// gives up after its 2000 ms with 0 and the status names on standard error.
TEST_F(TabelaCanaisTest, SendGivesUpAfterTwoSecondsOnAFullRing) {
  ASSERT_GE(RegistraCanalDriver(69, kCanalFlagLocal | 1, 0), 0);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(EnviaCanalDriver(69, "m", 1), 1);
  testing::internal::CaptureStderr();
  const int64_t inicio = KR_MonotonicMs();
  EXPECT_EQ(EnviaCanalDriver(69, "m", 1), 0);
  const int64_t passou = KR_MonotonicMs() - inicio;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nKR_ETIMEDOUT KR_ETIMEDOUT\n");
  EXPECT_GE(passou, kCanalEsperaEnvioMs - 10) << "gave up before its wait was over";
  // A message that could never fit fails at once rather than after the wait.
  std::vector<char> enorme(kCanalTamDados + 1, 'x');
  EXPECT_EQ(EnviaCanalDriver(69, enorme.data(), static_cast<int>(enorme.size())), 0);
}

TEST_F(TabelaCanaisTest, ShutdownReleasesABlockedReceiverAndAllowsAFreshStart) {
  ASSERT_GE(RegistraCanalDriver(69, kCanalFlagLocal | 1, 0), 0);
  std::atomic<int> rc{-2};
  std::thread receptor([&] {
    char buf[8];
    rc = RecebeCanalDriver(69, buf, sizeof buf, KR_INFINITE);
  });
  auto rx = CanalDriverDaRede(69, false);
  ASSERT_TRUE(Eventualmente([&] { return rx->esperando_mensagem() == 1; }));
  EncerraCanaisDriver();
  receptor.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(CanalDriverDaRede(69, false), nullptr);
  EXPECT_EQ(RegistraCanalDriver(69, kCanalFlagLocal | 1, 0), 0);
}

// ---- Channel threads against a driver played in the test ------------------------------------------------

// Interrupts a queue read that is still blocked when the patience runs out, so a missing message fails the
// test instead of hanging it. Destroy it before closing the queue.
class Despertador {
 public:
  explicit Despertador(KR_MSGQUEUE* q, int64_t paciencia_ms = kPacienciaMs)
      : thread_([this, q, paciencia_ms] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::milliseconds(paciencia_ms), [this] { return fim_; })) {
            (void)KR_MsgQueueInterrupt(q);
          }
        }) {}
  ~Despertador() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fim_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fim_ = false;
  std::thread thread_;
};

// What the driver reads next: the message, "<4096>" for the announcement, or "<status name>".
std::string LeDoModulo(KR_MSGQUEUE* q) {
  std::vector<char> buf(kCanalTamDados);
  std::size_t n = 0;
  int rc;
  {
    Despertador d(q);
    rc = KR_MsgQueueRead(q, buf.data(), buf.size(), &n);
  }
  if (rc == KR_SUCCESS) return std::string(buf.data(), n);
  if (rc == KR_NEGREQUEST) return "<4096>";
  return std::string("<") + KR_StatusName(rc) + ">";
}

class CanaisComFilasTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EncerraCanaisDriver();
    (void)KR_MsgQueueClose(driver_tx_);
    (void)KR_MsgQueueClose(driver_rx_);
  }
  void CriaTxDoDriver() {
    ASSERT_EQ(KR_SUCCESS, KR_MsgQueueCreate(driver_tx_, "Zentu/Drivers/TX-1x", kFilaFlagsModo0));
  }

  KR_TestRoot root_;
  KR_MsgQueuePtr driver_tx_;  // the driver reads what the module sends
  KR_MsgQueuePtr driver_rx_;  // the driver writes what the module receives
};

TEST_F(CanaisComFilasTest, SenderAnnouncesTheModuleRightAfterTheFirstMessage) {
  CriaTxDoDriver();
  ASSERT_GE(RegistraCanalDriver(69, kCanalFlagsModulo, 0), 0);
  ASSERT_EQ(EnviaCanalDriver(69, "primeira", 8), 8);
  ASSERT_EQ(EnviaCanalDriver(69, "segunda", 7), 7);
  EXPECT_EQ(LeDoModulo(driver_tx_.get()), "primeira");
  EXPECT_EQ(LeDoModulo(driver_tx_.get()), "<4096>");
  EXPECT_EQ(LeDoModulo(driver_tx_.get()), "segunda");
}

TEST_F(CanaisComFilasTest, ReceiverQueuesTheDriversMessagesAndIgnoresItsAnnouncement) {
  ASSERT_GE(RegistraCanalDriver(69, kCanalFlagsModulo, 0), 0);
  ASSERT_TRUE(Eventualmente([&] {
    return KR_MsgQueueOpen(driver_rx_, "Zentu/Drivers/RX-1x", kFilaFlagsModo0) == KR_SUCCESS;
  })) << "the receiver thread never created its queue";
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueControl(driver_rx_.get(), kControleAnuncio, nullptr, 0));
  const std::string grande = Mensagem(7, 40000);  // several pieces on the wire
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueWrite(driver_rx_.get(), "abc", 3));
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueWrite(driver_rx_.get(), grande.data(), grande.size()));
  std::vector<char> buf(kCanalTamDados);
  ASSERT_EQ(RecebeCanalDriver(69, buf.data(), static_cast<int>(buf.size()), kPacienciaMs), 3);
  EXPECT_EQ(std::string(buf.data(), 3), "abc");
  ASSERT_EQ(RecebeCanalDriver(69, buf.data(), static_cast<int>(buf.size()), kPacienciaMs), 40000);
  EXPECT_EQ(std::string(buf.data(), 40000), grande);
}

// One datagram straight onto the socket of a queue, bypassing the queue layer's writer.
void DatagramaBruto(const char* nome_fila, const std::string& bytes) {
  char sistema[KR_MSGQUEUE_SYSNAME_SIZE];
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueSystemName(nome_fila, kFilaFlagsModo0, sistema, sizeof sistema));
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueSocketPath(sistema, a.sun_path, sizeof a.sun_path));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << strerror(errno);
}

// A message the receiver cannot take (too long for its 60000 bytes, or malformed) is dropped by the queue
// layer alone: the queue stays, so the driver's handle keeps working and the next answer arrives.
TEST_F(CanaisComFilasTest, ReceiverDropsAnUnreadableMessageAndKeepsItsQueue) {
  const std::string frame = std::string("\xFE\xFF[KR-GWP01]3[abc]", 18);
  const struct {
    const char* nome;
    std::string datagrama;  // empty: a message one byte past the receiver's buffer, through the queue
  } casos[] = {
      {"longer than 60000 bytes", ""},
      {"no piece at all", "no pieces here"},
      {"unknown piece type", std::string("\xFE\xFF\xFD\xF0", 4) + frame},
      {"frame without its ']'", std::string("\xFE\xFF\xFD\xFA", 4) + frame.substr(0, frame.size() - 1)},
  };
  ASSERT_GE(RegistraCanalDriver(69, kCanalFlagsModulo, 0), 0);
  ASSERT_TRUE(Eventualmente([&] {
    return KR_MsgQueueOpen(driver_rx_, "Zentu/Drivers/RX-1x", kFilaFlagsModo0) == KR_SUCCESS;
  })) << "the receiver thread never created its queue";
  std::vector<char> buf(kCanalTamDados);
  unsigned seq = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    if (c.datagrama.empty()) {
      const std::string longa = Mensagem(seq, kCanalTamDados + 1);
      ASSERT_EQ(KR_SUCCESS, KR_MsgQueueWrite(driver_rx_.get(), longa.data(), longa.size()));
    } else {
      DatagramaBruto("Zentu/Drivers/RX-1x", c.datagrama);
    }
    // The same writer handle: a re-created queue would refuse it or lose what it wrote.
    const std::string depois = Mensagem(++seq, 100);
    ASSERT_EQ(KR_SUCCESS, KR_MsgQueueWrite(driver_rx_.get(), depois.data(), depois.size()));
    ASSERT_EQ(RecebeCanalDriver(69, buf.data(), static_cast<int>(buf.size()), kPacienciaMs), 100);
    EXPECT_EQ(std::string(buf.data(), 100), depois);
  }
}

// The driver goes away and comes back: the sender notices on its next write, re-opens every 250 ms until
// the queue is there again, delivers the message it was holding and announces the module once more.
TEST_F(CanaisComFilasTest, SenderReopensWhenTheDriverComesBack) {
  CriaTxDoDriver();
  ASSERT_GE(RegistraCanalDriver(69, kCanalFlagsModulo, 0), 0);
  ASSERT_EQ(EnviaCanalDriver(69, "antes", 5), 5);
  EXPECT_EQ(LeDoModulo(driver_tx_.get()), "antes");
  EXPECT_EQ(LeDoModulo(driver_tx_.get()), "<4096>");
  ASSERT_EQ(KR_SUCCESS, KR_MsgQueueClose(driver_tx_));

  ASSERT_EQ(EnviaCanalDriver(69, "depois", 6), 6) << "sending must not wait for the driver";
  usleep(600 * 1000);  // a few failed re-opens
  CriaTxDoDriver();
  EXPECT_EQ(LeDoModulo(driver_tx_.get()), "depois");
  EXPECT_EQ(LeDoModulo(driver_tx_.get()), "<4096>");
}

}  // namespace
