/*
 * Tests the audit record encoder, the card-track masker, the audit file writer and the
 * message-file writer declared in rot_arqs.h. Expected audit records are built separately by
 * RegistroEsperado and compared byte for byte. The file tests run inside a KR_TestRoot, fix the
 * module clock with KR_TimeSetClock, and swap the open, pwrite and fsync system calls through
 * KR_SysOverride to force failures or count calls. Every AuditArquivoTest starts with no open
 * audit file, network 69 and the clock at 14:30:05, so its first record goes to
 * "audit/03171430.069". The threaded tests check that records and message files stay whole and
 * distinct.
 */
#include "rot_arqs.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kr_inifile.h"
#include "kr_sys.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "testsupport/audit_teste.h"
#include "testsupport/kr_testroot.h"

namespace {

namespace fs = std::filesystem;

// Converts a UTC calendar time to microseconds since the epoch through timegm. With TZ set to UTC
// in SetUp, local time equals these fields, so 14:30:05 gives the record time "14:30:05" and the
// file name 03171430.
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

// Puts the module clock in fixed mode, so every later time read returns `us` until TearDown calls
// KR_TimeResetClock.
void FixaRelogio(int64_t us) {
  ASSERT_EQ(KR_SUCCESS, KR_TimeSetClock(KR_TimeClockMode::kFixed, us));
}

// The length field is the record length minus 2: 8 time bytes, 1 type byte and the data, written
// low byte first. For example, "hello" gives 9 + 5 = 14, written as 0x0E 0x00. For type '0' cases,
// the caller passes the data with the chain already appended.
std::string RegistroEsperado(const std::string& hora, char tipo, const std::string& dados) {
  const std::size_t len = 9 + dados.size();
  std::string r;
  r.push_back(static_cast<char>(len & 0xFF));
  r.push_back(static_cast<char>(len >> 8));
  return r + hora + tipo + dados;
}

// ---- Record encoding ------------------------------------------------------------------------------------

std::string Codifica(const AuditRegistro& reg, const char* hora = "01:02:03") {
  // The 0xEE fill makes any byte the encoder leaves unwritten show up in the comparison.
  std::string out(AuditTamanhoRegistro(reg), '\xEE');
  AuditCodificaRegistro(reg, hora, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

TEST(AuditRegistroTest, LayoutMasksAndSourceChain) {
  // Worked through "abcdef": {1,2} masks "bc", {4,10} starts at 'e' and stops at the end of the
  // data, and {40,3} starts past the data and changes nothing. The result is "a**d**".
  const KR_AuditMask mascaras[] = {{1, 2}, {4, 10}, {40, 3}};
  // This chain is longer than kAuditCadeiaMax (255), so only its first 255 characters may be
  // written.
  const std::string chain300(300, 'c');
  struct Caso {
    const char* nome;
    char tipo;
    std::string dados;
    const KR_AuditMask* mascaras;
    std::size_t n_mascaras;
    const char* cadeia;
    std::string esperado;  // data part
  } casos[] = {
      // A range reaching past the data is masked up to the end; one starting past it does nothing.
      {"masks", '1', "abcdef", mascaras, 3, "@c:X", "a**d**"},
      {"trace line gets the chain", '0', "ctx:A", nullptr, 0, "@c:A,s:f", "ctx:A @c:A,s:f"},
      {"empty chain adds nothing", '0', "ctx:A", nullptr, 0, "", "ctx:A"},
      {"null chain adds nothing", '0', "ctx:A", nullptr, 0, nullptr, "ctx:A"},
      {"type byte 0 gets the chain", '\0', "x", nullptr, 0, "@c:B", "x @c:B"},
      {"chain cut to 255", '0', "x", nullptr, 0, chain300.c_str(), "x " + std::string(255, 'c')},
      {"no data", '2', "", nullptr, 0, nullptr, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const AuditRegistro reg{c.tipo, c.dados.data(), c.dados.size(), c.mascaras, c.n_mascaras, c.cadeia};
    EXPECT_EQ(Codifica(reg), RegistroEsperado("01:02:03", c.tipo, c.esperado));
  }
}

// The largest data that fits is kAuditRegistroMax - 11 = 65526 bytes. The whole record is then
// 65537 bytes and the length field reads 65535 (0xFFFF). The string holds one extra byte so that
// tamanho can grow by one while pointing at real memory.
TEST(AuditRegistroTest, SixteenBitLengthFieldIsTheLimit) {
  const std::size_t max_dados = kAuditRegistroMax - kAuditCabecalho;
  const std::string dados(max_dados + 1, 'x');
  AuditRegistro reg{'1', dados.data(), max_dados, nullptr, 0, nullptr};
  EXPECT_EQ(AuditTamanhoRegistro(reg), kAuditRegistroMax);
  const std::string out = Codifica(reg);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(out[1]), 0xFF);
  reg.tamanho = max_dados + 1;
  EXPECT_EQ(AuditTamanhoRegistro(reg), 0u);
  // The chain counts too.
  reg = AuditRegistro{'0', dados.data(), max_dados, nullptr, 0, "@c:A"};
  // The chain "@c:A" adds a blank and 4 characters to a record that was already at the limit, so
  // the size becomes 0.
  EXPECT_EQ(AuditTamanhoRegistro(reg), 0u);
}

// ---- Card tracks ----------------------------------------------------------------------------------------

struct CasoTrilha {
  const char* nome;
  std::string entrada;
  std::string esperado;
  std::vector<std::string> numeros;  // card numbers that must not survive
};

// Each case must match exactly, and none of the listed originals may survive anywhere in the
// output. In the 15-digit case, the run keeps 6 and 4 characters and masks 5. In the 19-digit
// case, it masks 9.
TEST(AuditTrilhasTest, NoCardNumberOrTrackSurvives) {
  const CasoTrilha casos[] = {
      {"track 2",
       "4111111111111111=25121010000012300000",
       "411111******1111=nnnnnnnnnnnnnnnnnnnn",
       {"4111111111111111"}},
      {"track 2 with sentinels",
       ";5555555555554444=2612201?",
       ";555555******4444=nnnnnnn?",
       {"5555555555554444"}},
      {"15-digit card", "378282246310005=2512", "378282*****0005=nnnn", {"378282246310005"}},
      {"track 1",
       "%B4111111111111111^DOE/JOHN^2512101000000000000?",
       "%B411111******1111^********^nnnnnnnnnnnnnnnnnnn?",
       {"4111111111111111", "DOE/JOHN"}},
      {"track 1 with its number masked already",
       "%B************1111^SILVA/ANA^2512101?",
       "%B************1111^*********^nnnnnnn?",
       {"SILVA/ANA", "2512101"}},
      {"track 2 inside a host message, number after fixed fields",
       "0200A000000001000375555555555554444=26122011234567890B",
       "0200A000000" + std::string(20, '*') + "4444=" + std::string(17, 'n') + "B",
       {"5555555555554444"}},
      {"chip track 2 equivalent (tag 57)",
       "57134111111111111111D25121010000000000000F",
       "571341**********1111D" + std::string(20, 'n') + "F",
       {"4111111111111111"}},
      {"chip track 2 equivalent in lower-case hexadecimal",
       "57134111111111111111d25121010000000000000f",
       "571341**********1111d" + std::string(20, 'n') + "f",
       {"4111111111111111", "25121010000000000000"}},
      {"chip card number (tag 5A)",
       "5A08411111111111111182025C00",
       "5A08411111******111182025C00",
       {"4111111111111111"}},
      {"bare card number", "cartao 4012888888881881 ok", "cartao 401288******1881 ok", {"4012888888881881"}},
      {"19-digit card", "x6011000990139424123y", "x601100*********4123y", {"6011000990139424123"}},
  };
  // Each case is masked in place on a copy, so the table entry stays as the original for the find
  // checks.
  for (const CasoTrilha& c : casos) {
    SCOPED_TRACE(c.nome);
    std::string d = c.entrada;
    AuditMascaraTrilhas(reinterpret_cast<uint8_t*>(d.data()), d.size());
    EXPECT_EQ(d, c.esperado);
    for (const std::string& n : c.numeros)
      EXPECT_EQ(d.find(n), std::string::npos) << n;
  }
}

// The last entry is skipped by the loop; it changes and is checked after the loop. The other
// entries stay as they are. "valor=" has no digit run before '=' and only 12 digits after it. The
// 24-digit run exceeds 19. The 12-digit string is below 13.
TEST(AuditTrilhasTest, LeavesOtherDataAlone) {
  const std::string casos[] = {
      "valor=000000001000",                // '=' after a short or non-numeric run
      "202403171234567890123456",          // long run of side-by-side fixed fields
      "123456789012",                      // 12 digits: not a card number
      "NSU 123456 DATA 0317 HORA 143005",  // ordinary numbers
      "chave=4111111111111111 fim",        // handled below: the run after '=' is a bare number
  };
  for (std::size_t i = 0; i + 1 < std::size(casos); ++i) {
    std::string d = casos[i];
    AuditMascaraTrilhas(reinterpret_cast<uint8_t*>(d.data()), d.size());
    EXPECT_EQ(d, casos[i]);
  }
  // A number after '=' that is not a track is still a bare card number.
  std::string d = casos[std::size(casos) - 1];
  AuditMascaraTrilhas(reinterpret_cast<uint8_t*>(d.data()), d.size());
  EXPECT_EQ(d, "chave=411111******1111 fim");
}

// ---- Audit file -----------------------------------------------------------------------------------------

const KR_TraceStack kSemPilha{nullptr, 0};

// Fixture for the audit file tests. Each test writes through the real writer into the test root
// and reads the files back.
class AuditArquivoTest : public ::testing::Test {
 protected:
  // TZ=UTC makes the writer's local time match UtcUs. AuditFinaliza runs first to drop any file,
  // attempt time and counters left by an earlier test. The audit.ini holds only its section
  // header, so the default folder and the default on/off setting apply. Network 69 gives the
  // ".069" suffix.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    AuditFinaliza();
    root_.Write("config/audit.ini", "[Geral]\r\n");
    FixaRelogio(UtcUs(2024, 3, 17, 14, 30, 5));
    ASSERT_EQ(KR_SUCCESS, AuditInicializa(69));
  }
  void TearDown() override {
    AuditFinaliza();
    KR_TimeResetClock();
  }

  // Writes with no masks and an empty stack. For type '1' the chain is not used anyway.
  static int Grava(char tipo, const std::string& dados) {
    return GravacaoRegistro(tipo, dados.data(), dados.size(), nullptr, 0, kSemPilha);
  }
  void Ini(const char* secao, const char* chave, const char* valor) {
    ASSERT_NE(0, KR_InifileWriteString(secao, chave, valor, "/zentu/./config/audit.ini"));
  }
  // The error_code overload makes a missing folder give an empty list instead of throwing. Sorting
  // lets the tests compare whole lists.
  std::vector<std::string> Arquivos(const std::string& rel) const {
    std::vector<std::string> nomes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.Path(rel), ec))
      nomes.push_back(e.path().filename());
    std::sort(nomes.begin(), nomes.end());
    return nomes;
  }

  KR_TestRoot root_;
};

// The file is named from the first record's time: day 0317, start minute 1430, network 069. A
// later record on the same day goes into the same file with its own time. An embedded NUL is
// written as data, because the length counts bytes.
TEST_F(AuditArquivoTest, RecordGoesToFileNamedByDayAndStartMinute) {
  ASSERT_EQ(KR_SUCCESS, Grava('1', "hello"));
  FixaRelogio(UtcUs(2024, 3, 17, 14, 45, 0));
  ASSERT_EQ(KR_SUCCESS, Grava('2', std::string("a\0b", 3)));
  EXPECT_EQ(Arquivos("audit"), std::vector<std::string>{"03171430.069"});
  EXPECT_EQ(root_.Read("audit/03171430.069"), RegistroEsperado("14:30:05", '1', "hello") +
                                                  RegistroEsperado("14:45:00", '2', std::string("a\0b", 3)));
}

// The folder is changed in audit.ini after SetUp's AuditInicializa, yet the record still lands in
// it. After AuditFinaliza, an empty value falls back to "audit". The clock moves to 15:00 so the
// second file gets its own name.
TEST_F(AuditArquivoTest, FolderFromIniAndDefaultWhenEmpty) {
  Ini("Geral", "DiretorioAudit", "/zentu/./outro/aud");
  ASSERT_EQ(KR_SUCCESS, Grava('1', "x"));
  EXPECT_EQ(Arquivos("outro/aud"), std::vector<std::string>{"03171430.069"});

  AuditFinaliza();
  Ini("Geral", "DiretorioAudit", "");
  FixaRelogio(UtcUs(2024, 3, 17, 15, 0, 0));
  ASSERT_EQ(KR_SUCCESS, Grava('1', "y"));
  EXPECT_EQ(Arquivos("audit"), std::vector<std::string>{"03171500.069"});
}

// The per-network key ControleAudit/69 overrides EstadoPadraoAudit, and with both absent the audit
// is on. Each case calls AuditFinaliza so its first record reads the setting again. Each case uses
// a new minute so a successful write adds exactly one file.
TEST_F(AuditArquivoTest, OnOffSettingPerNetworkAndDefault) {
  struct Caso {
    const char* padrao;  // EstadoPadraoAudit, null: absent
    const char* rede;    // ControleAudit/69, null: absent
    int esperado;
  } casos[] = {
      {"0", nullptr, KR_EACCES},      {"0", "1", KR_SUCCESS},    {"1", "0", KR_EACCES},
      {nullptr, nullptr, KR_SUCCESS}, {nullptr, "0", KR_EACCES},
  };
  int minuto = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.padrao ? c.padrao : "-") + "/" + (c.rede ? c.rede : "-"));
    AuditFinaliza();
    ASSERT_NE(0, KR_InifileWriteString("Geral", "EstadoPadraoAudit", c.padrao, "/zentu/./config/audit.ini"));
    ASSERT_NE(0, KR_InifileWriteString("ControleAudit", "69", c.rede, "/zentu/./config/audit.ini"));
    FixaRelogio(UtcUs(2024, 3, 17, 16, minuto, 0));
    const std::vector<std::string> antes = Arquivos("audit");
    EXPECT_EQ(Grava('1', "x"), c.esperado);
    EXPECT_EQ(Arquivos("audit").size(), antes.size() + (c.esperado == KR_SUCCESS ? 1 : 0));
    ++minuto;
  }
}

// The first record after midnight starts a file named from its own time, 00:00. The record before
// midnight stays alone in the old file.
TEST_F(AuditArquivoTest, FirstRecordAfterMidnightStartsNewFile) {
  FixaRelogio(UtcUs(2024, 3, 17, 23, 59, 59));
  ASSERT_EQ(KR_SUCCESS, Grava('1', "antes"));
  FixaRelogio(UtcUs(2024, 3, 18, 0, 0, 1));
  ASSERT_EQ(KR_SUCCESS, Grava('1', "depois"));
  EXPECT_EQ(Arquivos("audit"), (std::vector<std::string>{"03172359.069", "03180000.069"}));
  EXPECT_EQ(root_.Read("audit/03172359.069"), RegistroEsperado("23:59:59", '1', "antes"));
  EXPECT_EQ(root_.Read("audit/03180000.069"), RegistroEsperado("00:00:01", '1', "depois"));
}

std::atomic<int> g_aberturas_audit{0};

// Fails only opens of a path containing ".069", so the ini and other files still open. Each
// refused attempt is counted.
int AbreFalhandoAudit(const char* path, int flags, mode_t mode) {
  if (std::strstr(path, ".069") != nullptr) {
    ++g_aberturas_audit;
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

// At t0 the open fails (EACCES, 1 attempt). At t0+299 s the writer does not try again (ETIMEDOUT).
// With the clock set an hour back, it tries again at once (2 attempts). After the override ends,
// t0-3600+299 s is still inside the new 300 s wait, and t0-3600+300 s succeeds. That is 13:30:05 +
// 5 min, hence the file "03171335.069".
TEST_F(AuditArquivoTest, FailedOpenIsRetriedOnlyAfter300Seconds) {
  const int64_t t0 = UtcUs(2024, 3, 17, 14, 30, 5);
  g_aberturas_audit = 0;
  {
    KR_SysOverride<&KR_SysCalls::open> falha(AbreFalhandoAudit);
    EXPECT_EQ(Grava('1', "a"), KR_EACCES);
    EXPECT_EQ(g_aberturas_audit.load(), 1);
    FixaRelogio(t0 + 299 * 1000000LL);
    EXPECT_EQ(Grava('1', "b"), KR_ETIMEDOUT);
    EXPECT_EQ(g_aberturas_audit.load(), 1);
    // A clock set back does not stretch the wait.
    FixaRelogio(t0 - 3600 * 1000000LL);
    EXPECT_EQ(Grava('1', "c"), KR_EACCES);
    EXPECT_EQ(g_aberturas_audit.load(), 2);
  }
  FixaRelogio(t0 - 3600 * 1000000LL + 299 * 1000000LL);
  EXPECT_EQ(Grava('1', "d"), KR_ETIMEDOUT);
  FixaRelogio(t0 - 3600 * 1000000LL + 300 * 1000000LL);
  EXPECT_EQ(Grava('1', "e"), KR_SUCCESS);
  EXPECT_EQ(Arquivos("audit"), std::vector<std::string>{"03171335.069"});
}

// A message raised by the writer's own failure comes back through the sinks on the same thread.
struct Capturado {
  std::vector<std::string> mensagens;
  std::vector<int> reentradas;
};

// Runs on the thread that raised the event. A failing audit open therefore calls GravacaoRegistro
// again while that thread is still inside the writer.
int SinkQueReentra(const KR_TraceEvent* ev, void* user) {
  auto* cap = static_cast<Capturado*>(user);
  if (ev->context != nullptr && std::strcmp(ev->context, "AUDIT") == 0) {
    cap->mensagens.push_back(ev->message);
    cap->reentradas.push_back(GravacaoRegistro('0', "x", 1, nullptr, 0, ev->stack));
  }
  return KR_SUCCESS;
}

// The sink must see exactly one message, and its nested write must get KR_EDEADLK. The sink is
// removed before the asserts, so an early return cannot leave it registered with a pointer to the
// local cap.
TEST_F(AuditArquivoTest, OpenFailureIsReportedWithoutReenteringTheWriter) {
  Capturado cap;
  ASSERT_EQ(KR_SUCCESS, KR_TraceSinkRegister(KR_TRACE_SINK_ADD, SinkQueReentra, &cap, nullptr));
  {
    KR_SysOverride<&KR_SysCalls::open> falha(AbreFalhandoAudit);
    EXPECT_EQ(Grava('1', "a"), KR_EACCES);
  }
  ASSERT_EQ(KR_SUCCESS, KR_TraceSinkRegister(KR_TRACE_SINK_REMOVE, SinkQueReentra, &cap, nullptr));
  ASSERT_EQ(cap.mensagens, std::vector<std::string>{"Nao conseguiu criar arquivo de audit."});
  EXPECT_EQ(cap.reentradas, std::vector<int>{KR_EDEADLK});
}

std::atomic<int> g_pwrites{0};

// The first pwrite writes only half of the buffer. Every later pwrite fails with ENOSPC, so the
// record cannot be completed.
ssize_t PwriteMetadeEDepoisDiscoCheio(int fd, const void* buf, size_t n, off_t pos) {
  if (g_pwrites++ == 0) return ::pwrite(fd, buf, n / 2, pos);
  errno = ENOSPC;
  return -1;
}

// After KR_EFAULT, the file must hold exactly the first record again. The third record must follow
// it directly, so LeAuditTeste parses two whole records.
TEST_F(AuditArquivoTest, IncompleteWriteIsCutOffTheFile) {
  ASSERT_EQ(KR_SUCCESS, Grava('1', "primeiro"));
  g_pwrites = 0;
  {
    KR_SysOverride<&KR_SysCalls::pwrite> cheio(PwriteMetadeEDepoisDiscoCheio);
    EXPECT_EQ(Grava('1', "segundo registro, que fica pela metade"), KR_EFAULT);
  }
  EXPECT_EQ(root_.Read("audit/03171430.069"), RegistroEsperado("14:30:05", '1', "primeiro"));
  ASSERT_EQ(KR_SUCCESS, Grava('1', "terceiro"));
  const auto regs = LeAuditTeste(root_.Read("audit/03171430.069"));
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1].dados, "terceiro");
}

// "abre" and the 999 loop records make 1000 records written under the setting read at open, even
// though the ini already says "0". The next call reads the setting again and is refused, leaving
// 1000 records in the file.
TEST_F(AuditArquivoTest, OnOffSettingIsReadAgainAtEvery1000thRecord) {
  ASSERT_EQ(KR_SUCCESS, Grava('1', "abre"));
  Ini("ControleAudit", "69", "0");
  for (int i = 0; i < 999; ++i)
    ASSERT_EQ(KR_SUCCESS, Grava('1', "r")) << i;
  EXPECT_EQ(Grava('1', "desligado"), KR_EACCES);
  EXPECT_EQ(LeAuditTeste(root_.Read("audit/03171430.069")).size(), 1000u);
}

std::atomic<int> g_fsyncs{0};
// Counts flushes and passes each one to the real fsync.
int FsyncContando(int fd) {
  ++g_fsyncs;
  return ::fsync(fd);
}

// Step trace: at 0, 5 and 10 s, only the 10 s step flushes (count 1). At 11 and 19 s nothing
// happens, since 19 is 9 s after the last flush. At 20 s the count reaches 2. At 3 s the clock
// went back from 20, which flushes (3). At 4 s it is 1 s later, so there is no flush.
TEST_F(AuditArquivoTest, FlushedEvery10SecondsAndWhenTheClockGoesBack) {
  const int64_t t0 = UtcUs(2024, 3, 17, 14, 30, 5);
  g_fsyncs = 0;
  KR_SysOverride<&KR_SysCalls::fsync> conta(FsyncContando);
  struct Passo {
    int64_t segundos;
    int fsyncs;
  } passos[] = {{0, 0}, {5, 0}, {10, 1}, {11, 1}, {19, 1}, {20, 2}, {3, 3}, {4, 3}};
  for (const Passo& p : passos) {
    SCOPED_TRACE(p.segundos);
    FixaRelogio(t0 + p.segundos * 1000000);
    ASSERT_EQ(KR_SUCCESS, Grava('1', "r"));
    EXPECT_EQ(g_fsyncs.load(), p.fsyncs);
  }
}

// 10000 bytes exceeds kAuditRegistroPilha, so the record takes the heap path. The '<' and '>'
// markers check that the first and last bytes survive. A record of kAuditRegistroMax data bytes is
// over the limit, is refused, and writes nothing.
TEST_F(AuditArquivoTest, LargeRecordsWholeAndOversizedRefused) {
  std::string grande(10000, 'g');
  grande[0] = '<';
  grande[9999] = '>';
  ASSERT_EQ(KR_SUCCESS, Grava('4', grande));
  EXPECT_EQ(Grava('4', std::string(kAuditRegistroMax, 'x')), KR_EMSGSIZE);
  const auto regs = LeAuditTeste(root_.Read("audit/03171430.069"));
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].dados, grande);
}

// Type '3' turns on track masking, and the PIN block is passed as a masked range. The file must
// keep none of the card number, the cardholder name or the PIN block, and must contain a run of 16
// '*'.
TEST_F(AuditArquivoTest, HostMessageCardDataNeverReachesTheFile) {
  // A sent host message: track 2 in field 35, a PIN block registered as a masked range.
  const std::string msg =
      "0200B23A0001234567080000000000001000032514300512345637"
      "4111111111111111=251210100000123"
      "52ABCDEF0123456789%B4111111111111111^DOE/JOHN^2512101?";
  const std::size_t pin = msg.find("ABCDEF0123456789");
  const KR_AuditMask mascara{static_cast<uint16_t>(pin), 16};
  ASSERT_EQ(KR_SUCCESS, GravacaoRegistro('3', msg.data(), msg.size(), &mascara, 1, kSemPilha));
  const std::string arquivo = root_.Read("audit/03171430.069");
  EXPECT_EQ(arquivo.find("4111111111111111"), std::string::npos);
  EXPECT_EQ(arquivo.find("DOE/JOHN"), std::string::npos);
  EXPECT_EQ(arquivo.find("ABCDEF0123456789"), std::string::npos);
  EXPECT_NE(arquivo.find(std::string(16, '*')), std::string::npos);
}

// Eight threads write 250 records each, 2000 in total, all in one file because the clock stays
// fixed. Each record is a 10-character prefix "tNN-rNNNN-" followed by (t*7+i)%300 copies of the
// letter 'a'+t. The reader checks every length, every tail letter, and that all 2000 prefixes are
// distinct, so no record was lost, doubled or torn.
TEST_F(AuditArquivoTest, ConcurrentWritersKeepEveryRecordWhole) {
  constexpr int kThreads = 8;
  constexpr int kPorThread = 250;
  std::vector<std::thread> threads;
  std::atomic<int> falhas{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &falhas] {
      for (int i = 0; i < kPorThread; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "t%02d-r%04d-", t, i);
        // Lengths vary so that a torn record would shift every later one.
        const std::string dados = buf + std::string(static_cast<std::size_t>((t * 7 + i) % 300), 'a' + t);
        if (Grava('1', dados) != KR_SUCCESS) ++falhas;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(falhas.load(), 0);
  const auto regs = LeAuditTeste(root_.Read("audit/03171430.069"));
  ASSERT_EQ(regs.size(), static_cast<std::size_t>(kThreads * kPorThread));
  std::set<std::string> vistos;
  for (const auto& r : regs) {
    ASSERT_EQ(r.tipo, '1');
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(r.dados.c_str(), "t%02d-r%04d-", &t, &i), 2) << r.dados;
    EXPECT_EQ(r.dados.size(), 10 + static_cast<std::size_t>((t * 7 + i) % 300));
    EXPECT_EQ(r.dados.find_first_not_of(static_cast<char>('a' + t), 10), std::string::npos);
    vistos.insert(r.dados.substr(0, 10));
  }
  EXPECT_EQ(vistos.size(), static_cast<std::size_t>(kThreads * kPorThread));
}

// ---- Message files --------------------------------------------------------------------------------------

TEST(MensagemRegistroTest, NameAndLineZeroPaddedAndCut) {
  // A null or empty name gives "Desconhe". "zencalvane" is cut to 8 characters. A 300-character
  // line is cut to 256 with no closing NUL. Shorter fields are padded with zeros.
  struct Caso {
    const char* nome;
    std::string linha;
    std::string nome_esperado;   // 8 bytes
    std::string linha_esperada;  // 256 bytes
  } casos[] = {
      {nullptr, "ola", "Desconhe", "ola" + std::string(253, '\0')},
      {"", "ola", "Desconhe", "ola" + std::string(253, '\0')},
      {"zencalvane", "x", "zencalva", "x" + std::string(255, '\0')},
      {"zc", std::string(300, 'L'), std::string("zc") + std::string(6, '\0'), std::string(256, 'L')},
  };
  for (const Caso& c : casos) {
    uint8_t out[kMsgRegistro];
    // The 0xEE fill exposes any byte that MontaRegistroMensagem leaves unwritten.
    std::memset(out, 0xEE, sizeof out);
    MontaRegistroMensagem(c.nome, c.linha.c_str(), out);
    const std::string r(reinterpret_cast<const char*>(out), sizeof out);
    EXPECT_EQ(r, c.nome_esperado + c.linha_esperada);
  }
}

// Message-file fixture, which lists the "tmp" folder of the test root. TearDown resets the short
// name so that later tests see it as unknown.
class MensagemTest : public ::testing::Test {
 protected:
  void TearDown() override { DefineNomeCurtoModulo(nullptr); }

  std::vector<std::string> Arquivos() const {
    std::vector<std::string> nomes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.Path("tmp"), ec))
      nomes.push_back(e.path().filename());
    std::sort(nomes.begin(), nomes.end());
    return nomes;
  }
  static std::string Nome(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "arq_%04d.msg", n);
    return buf;
  }
  // Fills every number but `livre` (-1: none free).
  void Ocupa(int livre) {
    // Each file's content, "antigo N", lets the tests check that no existing file was replaced.
    for (int i = 0; i < kMsgArquivosMax; ++i) {
      if (i != livre) root_.Write("tmp/" + Nome(i), "antigo " + std::to_string(i));
    }
  }

  KR_TestRoot root_;
};

// Numbers are taken from 0 upward. The first file is 264 bytes: 8 for the name, 8 for "primeira"
// and 248 zeros.
TEST_F(MensagemTest, WritesTheRecordUnderTheFirstFreeName) {
  DefineNomeCurtoModulo("zencalvane");
  ASSERT_EQ(KR_SUCCESS, EscreveArquivoMensagem("primeira"));
  ASSERT_EQ(KR_SUCCESS, EscreveArquivoMensagem("segunda"));
  EXPECT_EQ(Arquivos(), (std::vector<std::string>{"arq_0000.msg", "arq_0001.msg"}));
  EXPECT_EQ(root_.Read("tmp/arq_0000.msg"), "zencalva" + std::string("primeira") + std::string(248, '\0'));
  EXPECT_EQ(root_.Read("tmp/arq_0001.msg").substr(8, 8), "segunda" + std::string(1, '\0'));
}

// Only number 137 is free, so the message must land there, and numbers 0 and 249 must keep their
// old content.
TEST_F(MensagemTest, TakesTheOneFreeNumber) {
  Ocupa(137);
  ASSERT_EQ(KR_SUCCESS, EscreveArquivoMensagem("nova"));
  const auto nomes = Arquivos();
  EXPECT_EQ(nomes.size(), static_cast<std::size_t>(kMsgArquivosMax));
  EXPECT_EQ(root_.Read("tmp/" + Nome(137)).substr(8, 4), "nova");
  EXPECT_EQ(root_.Read("tmp/" + Nome(0)), "antigo 0");
  EXPECT_EQ(root_.Read("tmp/" + Nome(249)), "antigo 249");
}

// With all 250 names taken, the result is KR_ENOSPC. The folder keeps exactly the old files, with
// their content, and no leftover name contains ".tmp".
TEST_F(MensagemTest, DroppedWhenAllNamesAreTakenAndNoTemporaryRemains) {
  Ocupa(-1);
  EXPECT_EQ(EscreveArquivoMensagem("perdida"), KR_ENOSPC);
  const auto nomes = Arquivos();
  EXPECT_EQ(nomes.size(), static_cast<std::size_t>(kMsgArquivosMax));
  for (const auto& n : nomes)
    EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
  for (int i = 0; i < kMsgArquivosMax; ++i)
    EXPECT_EQ(root_.Read("tmp/" + Nome(i)), "antigo " + std::to_string(i));
}

// Every pwrite fails as if the disk were full.
ssize_t PwriteDiscoCheio(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

// The failed write must be reported as KR_ENOSPC and leave the tmp folder empty.
TEST_F(MensagemTest, FailedWriteLeavesNoFileBehind) {
  {
    KR_SysOverride<&KR_SysCalls::pwrite> cheio(PwriteDiscoCheio);
    EXPECT_EQ(EscreveArquivoMensagem("perdida"), KR_ENOSPC);
  }
  EXPECT_TRUE(Arquivos().empty());
}

// Five threads write 20 messages each, 100 in total, which stays under the 250-name limit. Every
// file must be a full 264-byte record. The lines, read from offset 8 up to the first NUL, must be
// 100 distinct values, so no message replaced another.
TEST_F(MensagemTest, ConcurrentWritersNeverOverwriteEachOther) {
  constexpr int kThreads = 5;
  constexpr int kPorThread = 20;
  std::vector<std::thread> threads;
  std::atomic<int> falhas{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &falhas] {
      for (int i = 0; i < kPorThread; ++i) {
        const std::string linha = "t" + std::to_string(t) + " m" + std::to_string(i);
        if (EscreveArquivoMensagem(linha.c_str()) != KR_SUCCESS) ++falhas;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(falhas.load(), 0);
  const auto nomes = Arquivos();
  ASSERT_EQ(nomes.size(), static_cast<std::size_t>(kThreads * kPorThread));
  std::set<std::string> linhas;
  for (const auto& n : nomes) {
    const std::string r = root_.Read("tmp/" + n);
    ASSERT_EQ(r.size(), kMsgRegistro) << n;
    linhas.insert(std::string(r.c_str() + kMsgOffLinha));
  }
  EXPECT_EQ(linhas.size(), static_cast<std::size_t>(kThreads * kPorThread));
}

}  // namespace
