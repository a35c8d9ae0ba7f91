/*
 * GoogleTest cases for the auxiliary routines. They cover the fatal message table, the exact bytes
 * of the status line, fatal exits run as death tests with stdout sent to a file and the trace sent
 * to stderr, ZENTRACE parsing, pause timing and interruption from threads and signals, and
 * assertion output. Every test starts and ends with the stop flag cleared and ZENTRACE unset, so
 * no case leaks state into the next.
 */
#include "rot_aux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kr_process.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "testsupport/kr_testroot.h"

namespace {

class RotAuxTest : public ::testing::Test {
 protected:
  // Cleared first because the flag is process-wide and an earlier test may have left it set.
  void SetUp() override { ZeraFlagParada(); }
  void TearDown() override {
    ZeraFlagParada();
    unsetenv("ZENTRACE");
  }
  // Supplies file paths for each test, such as the file that receives the redirected stdout.
  KR_TestRoot root_;
};

// Writes every trace event's message to standard error, so a death test can match it.
int SinkParaStderr(const KR_TraceEvent* ev, void*) {
  std::fprintf(stderr, "trace[%s]: %s\n", ev->context, ev->message);
  return KR_SUCCESS;
}

TEST_F(RotAuxTest, FatalMessagesCoverOneToNineOnly) {
  EXPECT_STREQ("ERRO: Open do arquivo de log de transacoes", MensagemErroFatal(1));
  EXPECT_STREQ("ERRO: Close do arquivo de log de transacoes", MensagemErroFatal(6));
  EXPECT_STREQ("ERRO: Criacao do Semaforo", MensagemErroFatal(9));
  for (int codigo = 1; codigo <= 9; ++codigo) {
    ASSERT_NE(nullptr, MensagemErroFatal(codigo)) << codigo;
    EXPECT_EQ(0, std::strncmp(MensagemErroFatal(codigo), "ERRO: ", 6)) << codigo;
  }
  for (int codigo : {-1, 0, 10, 401})
    EXPECT_EQ(nullptr, MensagemErroFatal(codigo)) << codigo;
  // Out-of-range codes return instead of exiting, so they can run in the test process itself.
  for (int codigo : {0, 10})
    EXPECT_EQ(KR_EINVAL, env_lin_status(codigo)) << codigo;
}

TEST_F(RotAuxTest, StatusLinePaintsLine22AndBlanksIt) {
  char* dados = nullptr;
  size_t tam = 0;
  // open_memstream collects the bytes in memory; dados and tam are valid after fclose.
  FILE* f = open_memstream(&dados, &tam);
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(KR_SUCCESS, PintaLinhaStatus(f, "ERRO: Criacao do Semaforo"));
  std::fclose(f);
  const std::string brancos(80, ' ');
  const std::string esperado = "\033[22;0H" + brancos + "\033[22;1H" +
                               ">> ERRO: ERRO: Criacao do Semaforo. Digite Enter." + "\033[22;0H" + brancos;
  EXPECT_EQ(esperado, std::string(dados, tam));
  free(dados);
  EXPECT_EQ(KR_EINVAL, PintaLinhaStatus(nullptr, "x"));
}

// The exit code is the message's number; the line is painted only when ZENTRACE is exactly "ON", and the
// message reaches the trace either way.
TEST_F(RotAuxTest, FatalExitPaintsOnlyWithZentraceOn) {
  struct Caso {
    const char* zentrace;  // null: unset
    int codigo;
    bool pinta;
  };
  // Only an exact "ON" paints: lowercase, "1" and unset all leave stdout empty.
  const Caso casos[] = {{"ON", 9, true}, {nullptr, 4, false}, {"on", 1, false}, {"1", 7, false}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.zentrace ? c.zentrace : "(unset)");
    const std::string saida = root_.Path("stdout.txt");
    // The child sets ZENTRACE, redirects stdout and routes the trace to stderr so the regex can
    // match the message; exit code 101 would mean env_lin_status returned.
    EXPECT_EXIT(
        {
          if (c.zentrace) setenv("ZENTRACE", c.zentrace, 1);
          if (freopen(saida.c_str(), "w", stdout) == nullptr) _exit(100);
          KR_TraceSinkClear();
          (void)KR_TraceSinkRegister(KR_TRACE_SINK_ADD, SinkParaStderr, nullptr, nullptr);
          (void)env_lin_status(c.codigo);
          _exit(101);
        },
        ::testing::ExitedWithCode(c.codigo),
        std::string("trace\\[ROT_AUX\\]: ") + MensagemErroFatal(c.codigo));
    // The parent reads the file that the child wrote before it exited.
    const std::string pintado = KR_TestRoot::ReadFile(saida);
    if (c.pinta) {
      EXPECT_NE(std::string::npos, pintado.find(std::string(">> ERRO: ") + MensagemErroFatal(c.codigo)));
    } else {
      EXPECT_EQ("", pintado);
    }
  }
}

TEST_F(RotAuxTest, ConsoleTraceIsOnUnlessUnsetOrOff) {
  struct Caso {
    const char* valor;
    bool ligado;
  };
  // Unlike the status line, the console trace is on for any value other than exact "OFF",
  // including "off" and the empty string.
  const Caso casos[] = {{nullptr, false}, {"OFF", false}, {"ON", true},
                        {"off", true},    {"", true},     {"1", true}};
  for (const Caso& c : casos) {
    if (c.valor) {
      setenv("ZENTRACE", c.valor, 1);
    } else {
      unsetenv("ZENTRACE");
    }
    EXPECT_EQ(c.ligado, LeTraceConsole()) << (c.valor ? c.valor : "(unset)");
    // Returns the value that LeTraceConsole has just cached.
    EXPECT_EQ(c.ligado, TraceConsole());
  }
  DefineTraceConsole(true);
  EXPECT_TRUE(TraceConsole());
}

TEST_F(RotAuxTest, PauseRunsItsTimeWithoutStop) {
  const int64_t inicio = KR_MonotonicMs();
  EXPECT_EQ(KR_SUCCESS, PausaInterrompivel(50));
  // A lower bound only, since scheduling can make the pause longer.
  EXPECT_GE(KR_MonotonicMs() - inicio, 50);
  // Zero returns at once, because the remaining time is already at or below zero.
  EXPECT_EQ(KR_SUCCESS, PausaInterrompivel(0));
}

TEST_F(RotAuxTest, StopEndsPauseEarlyFromAnyThread) {
  SinalizaParada();
  EXPECT_EQ(KR_EINTR, PausaInterrompivel(60000));  // already set: no wait at all
  ZeraFlagParada();

  // Ten minutes unless the stop cuts it short; the test's own time limit is far below that.
  std::thread parador([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Called from another thread: the eventfd write wakes the main thread's poll().
    SinalizaParada();
  });
  EXPECT_EQ(KR_EINTR, PausaInterrompivel(600000));
  parador.join();
  // The flag stays set after the pause returns.
  EXPECT_TRUE(FlagParada());
}

TEST_F(RotAuxTest, SigtermSetsFlagAndWakesPauseOtherSignalsDoNot) {
  ASSERT_EQ(KR_SUCCESS, InstalaSinaisParada());
  ASSERT_EQ(KR_SUCCESS, InstalaSinaisParada());  // idempotent

  // A signal that is not a stop interrupts poll() but must not end the pause.
  struct sigaction sa {
  }, antigo{};
  // Empty handler installed without SA_RESTART, so the main thread's poll() returns EINTR.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &antigo));
  const pthread_t principal = pthread_self();
  std::thread outro([principal] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // pthread_kill sends the signal to the pausing thread itself.
    pthread_kill(principal, SIGUSR1);
  });
  const int64_t inicio = KR_MonotonicMs();
  EXPECT_EQ(KR_SUCCESS, PausaInterrompivel(300));
  // The full 300 ms ran despite the interruption.
  EXPECT_GE(KR_MonotonicMs() - inicio, 300);
  outro.join();
  sigaction(SIGUSR1, &antigo, nullptr);
  EXPECT_FALSE(FlagParada());

  for (const int sinal : {SIGTERM, SIGINT}) {
    // Cleared before each signal, so each signal must set the flag on its own.
    ZeraFlagParada();
    std::thread matador([principal, sinal] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(principal, sinal);
    });
    EXPECT_EQ(KR_EINTR, PausaInterrompivel(600000)) << sinal;
    matador.join();
    EXPECT_TRUE(FlagParada());
  }
}

// Runs in a child because TerminaPorParada exits. raise sets the flag before the pause, which must
// return KR_EINTR at once; exit code 3 would mean it did not report the stop.
TEST_F(RotAuxTest, StopAfterSigtermEndsProcessWithCodeZero) {
  EXPECT_EXIT(
      {
        (void)InstalaSinaisParada();
        raise(SIGTERM);
        if (PausaInterrompivel(KR_INFINITE) == KR_EINTR) TerminaPorParada();
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RotAuxTest, AssertionFiresInEveryBuild) {
  EXPECT_DEATH(AssercaoFatal("Erro critico de leitura em KR_MsgQueueRead", "interpdv.cc", 12),
               "Assertion failed: Erro critico de leitura em KR_MsgQueueRead, file interpdv.cc, line 12");
  // The macro's # operator supplies the expression text; the + is escaped for the regex.
  EXPECT_DEATH(ROT_ASSERT(1 + 1 == 3), "Assertion failed: 1 \\+ 1 == 3");
  // A true expression does nothing and the test goes on.
  ROT_ASSERT(1 + 1 == 2);
}

}  // namespace
