/*
 * Tests the mirror log. They check how a transaction record is encoded, how the day file is named,
 * and how records are appended under a config switch and a file lock. The fixture pins the clock
 * to 2024-03-17 14:30:05 with TZ set to UTC. It also writes a config with GeraEspelhoLog=1 and
 * resets the cached config, so each test starts with the mirror switched on. Expected bytes come
 * from the same encoder the writer uses, and the record bodies repeat their NSU, so a torn copy
 * stands out. Failure tests replace system calls with fakes that simulate a full disk, a half
 * write or a denied open.
 */
#include "espelho.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kr_file.h"
#include "kr_filecache.h"
#include "kr_inifile.h"
#include "kr_sys.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "testsupport/kr_testroot.h"

namespace {

// timegm ignores TZ, so this is pure UTC arithmetic. For example, 2024-03-17 14:30:05 gives
// 1710685805 s, which is then scaled to microseconds.
int64_t UtcUs(int ano, int mes, int dia, int h, int m, int s) {
  struct tm t {};
  t.tm_year = ano - 1900;
  t.tm_mon = mes - 1;
  t.tm_mday = dia;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t)) * 1000000;
}

// Reads two bytes as little-endian. For example, the bytes 0x18 0x01 give 280. The caller must
// ensure off+1 is inside the string.
uint32_t U16(const std::string& s, std::size_t off) {
  return static_cast<uint8_t>(s[off]) | (static_cast<uint8_t>(s[off + 1]) << 8);
}
// Builds the value from two little-endian halves, low half first.
uint32_t U32(const std::string& s, std::size_t off) {
  return U16(s, off) | (U16(s, off + 2) << 16);
}

// A 214-byte transaction record whose bytes name its NSU, so a torn copy shows.
std::string RegistroPrincipal(const std::string& nsu) {
  // Byte i is nsu[i % nsu.size()], so nsu must not be empty. For "123456" that is 35 full repeats
  // plus "1234".
  std::string r(214, '\0');
  for (std::size_t i = 0; i < r.size(); ++i)
    r[i] = nsu[i % nsu.size()];
  return r;
}

// The record holds a pointer into `principal`, so that string must outlive every use of the
// result. Network 69 with no extension names the .log file that Arquivo reads.
EspelhoDados Dados(const std::string& principal, const char* nsu, int operacao = kEspOperacaoInsere) {
  EspelhoDados d{};
  d.operacao = operacao;
  d.rede = 69;
  d.data = "20240317";
  d.empresa = "1234";
  d.nsu = nsu;
  d.principal = principal.data();
  d.tam_principal = principal.size();
  // With -1 the extended format writes no counter block, as the test of ranges and the counter
  // shows.
  d.contador = -1;
  return d;
}

KR_TimeParts Agora() {
  KR_TimeParts p{};
  EXPECT_EQ(KR_SUCCESS, KR_TimeLocal(&p));
  return p;
}

// The time fields come from the fixed clock, so the expected bytes match what a write made during
// the same test.
std::string Codifica(const EspelhoDados& d, bool estendido = false) {
  uint8_t buf[kEspRegistroMax];
  const std::size_t n = EspelhoCodificaRegistro(d, Agora(), estendido, buf);
  return std::string(reinterpret_cast<const char*>(buf), n);
}

class EspelhoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // KR_TimeLocal then yields UTC, which fixes the encoded time fields and the day in the file
    // name.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(KR_SUCCESS, KR_TimeSetClock(KR_TimeClockMode::kFixed, UtcUs(2024, 3, 17, 14, 30, 5)));
    root_.Write("config/zentu.ini", "[EspelhoLog]\r\nGeraEspelhoLog=1\r\n");
    // The switch is read once per process, so without this reset the freshly written ini would not
    // be seen.
    EspelhoReiniciaConfiguracao();
  }
  void TearDown() override {
    KR_TraceSinkReset();
    (void)EspelhoDefinePausa(50);
    EspelhoReiniciaConfiguracao();
    (void)KR_FileCacheFlushAll();
    KR_TimeResetClock();
  }
  std::string Arquivo() const { return root_.Read("espelho.log/20240317.log"); }

  KR_TestRoot root_;
};

// ---- Encoding -------------------------------------------------------------------------------------------

TEST_F(EspelhoTest, MainRecordWithoutExtensionGives282Bytes) {
  const std::string principal = RegistroPrincipal("123456");
  EspelhoDados d = Dados(principal, "42", kEspOperacaoRegrava);
  const std::string r = Codifica(d);
  // 282 is the 68-byte header plus the 214-byte body. The first field, 280, counts everything
  // after itself.
  ASSERT_EQ(r.size(), 282u);
  EXPECT_EQ(U16(r, 0), 280u);
  EXPECT_EQ(U16(r, 2), 4096u);
  EXPECT_EQ(U16(r, 4), 1u);
  EXPECT_EQ(U16(r, 6), 0u);
  EXPECT_EQ(U16(r, 8), 69u);
  // 2024-03-17 14:30:05 UTC, a Sunday, day 76 of a leap year.
  const uint32_t hora[9] = {5, 30, 14, 17, 2, 124, 0, 76, 0};
  // The nine 32-bit fields fill offsets 10 to 45 in struct tm order: seconds, minutes, hours, day,
  // month from 0, years since 1900, weekday, yearday from 0, and DST.
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(U32(r, 10 + 4 * i), hora[i]) << i;
  EXPECT_EQ(r.substr(46, 8), "20240317");
  // The company field is right-aligned in 8 bytes and padded with '*'. The NSU is zero-padded to 6
  // digits.
  EXPECT_EQ(r.substr(54, 8), "****1234");
  EXPECT_EQ(r.substr(62, 6), "000042");
  EXPECT_EQ(r.substr(68), principal);
}

TEST_F(EspelhoTest, TextFieldsRightAlignedAndCut) {
  const std::string principal(10, 'p');
  struct Caso {
    const char* data;
    const char* empresa;
    const char* nsu;
    const char* esperado;  // 22 bytes from offset 46
  } casos[] = {
      {"317", "ABCDEFGHIJ", "1234567", "00000317ABCDEFGH123456"},
      {"", "", "", "00000000********000000"},
      {nullptr, nullptr, nullptr, "00000000********000000"},
      {"20240317", "00000000", "000001", "2024031700000000000001"},
  };
  for (const Caso& c : casos) {
    EspelhoDados d = Dados(principal, c.nsu);
    d.data = c.data;
    d.empresa = c.empresa;
    // The 22 bytes are date (8), company (8) and NSU (6). Over-long text keeps its leading
    // characters, and null is treated the same as empty.
    EXPECT_EQ(Codifica(d).substr(46, 22), c.esperado);
  }
}

TEST_F(EspelhoTest, ExtensionRangesCounterAndTheDataLimit) {
  const std::string principal(30, 'm');
  const std::string ext = "0123456789abcdefghij";
  // Each pair is offset and length within the 20-byte extension. {2,3} gives "234", {18,5} is cut
  // to "ij", and {25,1} starts past the end so it adds nothing.
  const EspelhoFaixa faixas[] = {{2, 3}, {18, 5}, {25, 1}};
  EspelhoDados d = Dados(principal, "7");
  d.extensao_reg = ext.data();
  d.tam_extensao = ext.size();
  d.faixas = faixas;
  d.n_faixas = 3;
  d.contador = 5;

  // The plain format ignores the counter; ranges are cut to the extension record.
  std::string r = Codifica(d);
  EXPECT_EQ(U16(r, 2), 4096u);
  EXPECT_EQ(r.substr(68), principal + "234" + "ij");
  EXPECT_EQ(U16(r, 0), r.size() - 2);

  r = Codifica(d, true);
  EXPECT_EQ(U16(r, 2), 4097u);
  // The counter adds three bytes ahead of the body and moves the format field from 4096 to 4097.
  EXPECT_EQ(r.substr(68), std::string("\x01\x00\x05", 3) + principal + "234" + "ij");

  d.contador = -1;
  EXPECT_EQ(U16(Codifica(d, true), 2), 4096u);

  // A 5000-byte body is cut so that the whole record is exactly kEspRegistroMax bytes.
  const std::string enorme(5000, 'e');
  d = Dados(enorme, "7");
  r = Codifica(d);
  ASSERT_EQ(r.size(), kEspRegistroMax);
  EXPECT_EQ(U16(r, 0), kEspRegistroMax - 2);
}

TEST_F(EspelhoTest, FileNameByOperationExtensionOrNetwork) {
  struct Caso {
    const char* extensao;
    int rede;
    const char* esperado;
  } casos[] = {
      {"dat", 69, "/zentu/./espelho.log/20240317.dat"},
      {nullptr, 69, "/zentu/./espelho.log/20240317.log"},
      {"", 112, "/zentu/./espelho.log/20240317.112"},
      {nullptr, 125, "/zentu/./espelho.log/20240317.125"},
      {nullptr, 901, "/zentu/./espelho.log/20240317.901"},
      {nullptr, 7, "/zentu/./espelho.log/20240317.log"},
      {"dat", 112, "/zentu/./espelho.log/20240317.dat"},
  };
  const std::string principal(4, 'x');
  // A non-empty extension wins. Otherwise networks 112, 125 and 901 name the suffix, and any other
  // network, such as 69 or 7, gives "log".
  for (const Caso& c : casos) {
    EspelhoDados d = Dados(principal, "1");
    d.extensao = c.extensao;
    d.rede = c.rede;
    char nome[256];
    ASSERT_EQ(KR_SUCCESS, EspelhoNomeArquivo(d, Agora(), nome, sizeof nome));
    EXPECT_STREQ(nome, c.esperado);
  }
  char curto[10];
  // The full path cannot fit in 10 bytes, so the call fails instead of truncating.
  EXPECT_EQ(EspelhoNomeArquivo(Dados(principal, "1"), Agora(), curto, sizeof curto), KR_ENAMETOOLONG);
}

// ---- Writing --------------------------------------------------------------------------------------------

TEST_F(EspelhoTest, RecordsAppendedWhenSwitchedOnAndNothingWhenOff) {
  const std::string p1 = RegistroPrincipal("000001"), p2 = RegistroPrincipal("000002");
  ASSERT_EQ(KR_SUCCESS, InsereLogTransferencia(Dados(p1, "1")));
  ASSERT_EQ(KR_SUCCESS, InsereLogTransferencia(Dados(p2, "2", kEspOperacaoRegrava)));
  // Records are appended in call order, each byte-identical to its encoding.
  EXPECT_EQ(Arquivo(), Codifica(Dados(p1, "1")) + Codifica(Dados(p2, "2", kEspOperacaoRegrava)));

  // Read once per process: a change in the file shows only after a reset.
  root_.Write("config/zentu.ini", "[EspelhoLog]\r\nGeraEspelhoLog=0\r\n");
  ASSERT_EQ(KR_SUCCESS, InsereLogTransferencia(Dados(p1, "3")));
  // The third insert still wrote, because the cached switch was on.
  EXPECT_EQ(Arquivo().size(), 3 * 282u);
  EspelhoReiniciaConfiguracao();
  ASSERT_EQ(KR_SUCCESS, InsereLogTransferencia(Dados(p1, "4")));
  // After the reset the off switch applies, and the file stays at three records.
  EXPECT_EQ(Arquivo().size(), 3 * 282u);
}

TEST_F(EspelhoTest, OffByDefaultWritesNothing) {
  std::filesystem::remove(root_.Path("config/zentu.ini"));
  EspelhoReiniciaConfiguracao();
  const std::string p = RegistroPrincipal("000001");
  ASSERT_EQ(KR_SUCCESS, InsereLogTransferencia(Dados(p, "1")));
  // With no config the switch is off, and not even the folder is created.
  EXPECT_FALSE(std::filesystem::exists(root_.Path("espelho.log")));
}

TEST_F(EspelhoTest, LockHeldByAnotherHandleMakesTheWriteWait) {
  std::filesystem::create_directories(root_.Path("espelho.log"));
  KR_FilePtr outro;
  ASSERT_EQ(KR_SUCCESS, KR_FileOpen(outro, "/zentu/./espelho.log/20240317.log",
                                    KR_FILE_RDWR | KR_FILE_OPEN_ALWAYS, nullptr));
  // This takes the same byte-0 lock the writer needs, on a separate handle.
  ASSERT_EQ(KR_SUCCESS, KR_FileLock(outro.get(), 0, 1, false));
  std::atomic<bool> liberado{false};
  std::thread libera([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    liberado = true;
    EXPECT_EQ(KR_SUCCESS, KR_FileUnlock(outro.get(), 0, 1));
  });
  const std::string p = RegistroPrincipal("000001");
  const int rc = InsereLogTransferencia(Dados(p, "1"));
  // liberado is set before the unlock, so it reads true here only if the insert waited for the
  // other thread.
  const bool esperou = liberado.load();
  libera.join();
  EXPECT_EQ(rc, KR_SUCCESS);
  EXPECT_TRUE(esperou);
  EXPECT_EQ(Arquivo(), Codifica(Dados(p, "1")));
}

struct Mensagens {
  std::vector<std::string> textos;
};

int CapturaEspelho(const KR_TraceEvent* ev, void* user) {
  static_cast<Mensagens*>(user)->textos.push_back(ev->message);
  return KR_SUCCESS;
}

// Only opens inside the mirror folder fail, so other files such as the config still open.
int AbreNegado(const char* path, int flags, mode_t mode) {
  if (std::strstr(path, "espelho.log/") != nullptr) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

ssize_t PwriteDiscoCheio(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

std::atomic<int> g_pwrites{0};
// Call 0 writes half of the data and call 1 fails with ENOSPC. Every later call writes in full, so
// the insert must drop the half and succeed on a retry.
ssize_t PwriteMetadeUmaVez(int fd, const void* buf, size_t n, off_t pos) {
  const int chamada = g_pwrites++;
  if (chamada == 0) return ::pwrite(fd, buf, n / 2, pos);
  if (chamada == 1) {
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, buf, n, pos);
}

TEST_F(EspelhoTest, FailuresAreReportedAndLeaveNoHalfRecord) {
  (void)EspelhoDefinePausa(1);
  Mensagens msgs;
  // Only the mirror's own messages: the runtime's reports of each failed call would flood the output.
  KR_TraceSinkClear();
  ASSERT_EQ(KR_SUCCESS, KR_TraceSinkRegister(KR_TRACE_SINK_ADD, CapturaEspelho, &msgs, "ESPELHO"));
  const std::string p = RegistroPrincipal("000001");
  const std::string um = Codifica(Dados(p, "1"));
  ASSERT_EQ(KR_SUCCESS, InsereLogTransferencia(Dados(p, "1")));

  {
    KR_SysOverride<&KR_SysCalls::pwrite> cheio(PwriteDiscoCheio);
    // Every write fails, so the insert reports KR_ENOSPC and the file still holds one record.
    EXPECT_EQ(InsereLogTransferencia(Dados(p, "1")), KR_ENOSPC);
  }
  {
    // Half a record, then a full disk, then room again: the half is taken back before the retry.
    g_pwrites = 0;
    KR_SysOverride<&KR_SysCalls::pwrite> metade(PwriteMetadeUmaVez);
    EXPECT_EQ(InsereLogTransferencia(Dados(p, "1")), KR_SUCCESS);
  }
  {
    KR_FilePtr outro;
    ASSERT_EQ(KR_SUCCESS, KR_FileOpen(outro, "/zentu/./espelho.log/20240317.log",
                                      KR_FILE_RDWR | KR_FILE_OPEN_EXISTING, nullptr));
    ASSERT_EQ(KR_SUCCESS, KR_FileLock(outro.get(), 0, 1, false));
    // The lock is held through the whole call, so the insert returns KR_EAGAIN instead of
    // succeeding as it did in the waiting test.
    EXPECT_EQ(InsereLogTransferencia(Dados(p, "1")), KR_EAGAIN);
  }
  {
    // Dropping cached handles forces the next insert to open the file again through the failing
    // open.
    ASSERT_EQ(KR_SUCCESS, KR_FileCacheFlushAll());
    KR_SysOverride<&KR_SysCalls::open> negado(AbreNegado);
    EXPECT_EQ(InsereLogTransferencia(Dados(p, "1")), KR_EACCES);
  }
  KR_TraceSinkReset();
  // There is one message per failed insert, and none for the half write that recovered.
  EXPECT_EQ(msgs.textos, (std::vector<std::string>{"Erro KR_ENOSPC write log exportacao",
                                                   "Erro KR_EAGAIN lock log exportacao",
                                                   "Erro KR_EACCES na abertura de log exportacao"}));
  // Only the first insert and the recovered retry left records, and neither is partial.
  EXPECT_EQ(Arquivo(), um + um);
}

// Two processes append to one day's file at once; every record must come out whole and once.
TEST_F(EspelhoTest, TwoProcessesNeverInterleaveRecords) {
  constexpr int kPorProcesso = 200;
  std::filesystem::create_directories(root_.Path("espelho.log"));
  pid_t filhos[2];
  for (int f = 0; f < 2; ++f) {
    filhos[f] = fork();
    ASSERT_GE(filhos[f], 0);
    if (filhos[f] == 0) {
      int falhas = 0;
      for (int i = 0; i < kPorProcesso; ++i) {
        char nsu[8];
        // The NSU "%d%05d" is six digits, for example "100042" for child 1 and record 42, so every
        // record in both children has a distinct NSU.
        std::snprintf(nsu, sizeof nsu, "%d%05d", f, i);
        const std::string p = RegistroPrincipal(nsu);
        if (InsereLogTransferencia(Dados(p, nsu)) != KR_SUCCESS) ++falhas;
      }
      // _exit leaves the child without running the test framework's exit handlers inherited from
      // the parent.
      _exit(falhas == 0 ? 0 : 1);
    }
  }
  // Generous bound: a child stuck on a lock must fail the test, not hang it.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (pid_t filho : filhos) {
    int status = 0;
    pid_t r = 0;
    // Polls with WNOHANG until the child exits or the deadline passes.
    while ((r = waitpid(filho, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limite) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (r == 0) {
      kill(filho, SIGKILL);
      (void)waitpid(filho, &status, 0);
      FAIL() << "writer process did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  const std::string arquivo = Arquivo();
  ASSERT_EQ(arquivo.size(), 2u * kPorProcesso * 282);
  std::map<std::string, int> vistos;
  // Walks the file in fixed 282-byte steps. Each body must equal RegistroPrincipal of the NSU at
  // offset 62, otherwise the record was torn or interleaved.
  for (std::size_t pos = 0; pos < arquivo.size(); pos += 282) {
    const std::string r = arquivo.substr(pos, 282);
    ASSERT_EQ(U16(r, 0), 280u) << "at " << pos;
    ASSERT_EQ(U16(r, 2), 4096u) << "at " << pos;
    const std::string nsu = r.substr(62, 6);
    EXPECT_EQ(r.substr(68), RegistroPrincipal(nsu)) << "torn record at " << pos;
    ++vistos[nsu];
  }
  // With 400 records and 400 distinct NSUs, each record was written exactly once.
  EXPECT_EQ(vistos.size(), 2u * kPorProcesso);
}

}  // namespace
