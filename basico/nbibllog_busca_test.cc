/*
 * Exercises the transaction log's record scans. KR_LogIniciaBusca opens a scan over one day file,
 * or over every configured company's file, from its first or last record or from an NSU.
 * KR_LogLeBusca then returns records one at a time until KR_FINISHED, KR_LogGravaBusca rewrites
 * the record just read, and KR_LogFinalizaBusca releases the handle and leaves it empty.
 * KR_LogVarreTudo walks today and earlier days, newest record first, handing each record to a
 * visitor whose return value decides write-back and end of day. Each case shares a fixed clock, so
 * today's file is "0306" and its NSUs begin "06".
 */
#include "nbibllog_busca.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kr_process.h"
#include "kr_time.h"
#include "nbibllog.h"
#include "nbibllog_arquivo.h"
#include "testsupport/kr_testroot.h"

namespace {

// Offsets of the module's 214-byte transaction record that these tests fill or check.
constexpr int kTam = 214;
// State byte: the recovery visitor treats 1 as sent and never answered, and 6 as closed.
constexpr std::size_t kOffEstado = 29;
// Two-byte response code: "00" is written when a record is closed, and it stays zeros otherwise.
constexpr std::size_t kOffResposta = 38;
// Sixteen-byte masked card number, which the module keeps scrambled on disk and returns plain on
// read.
constexpr std::size_t kOffCartao = 57;
// Twelve ASCII digits that the tests use as each record's mark.
constexpr std::size_t kOffValor = 112;
// One-byte network: 69 is the network the fixture defines the log for.
constexpr std::size_t kOffRede = 140;
// Eight-byte company code, compared against the company a scan asks for when the filter fields are
// defined.
constexpr std::size_t kOffEmpresa = 185;

using Registro = std::vector<uint8_t>;

// A record as the module writes it: network, company, state, the masked card number, and a mark in the
// amount field that tells the records apart.
Registro Monta(int rede, const char* empresa, uint8_t estado, int marca) {
  // Zero-filled, so every field not set below reads as zeros: the response code of a fresh record
  // is empty.
  Registro r(kTam, 0);
  r[kOffEstado] = estado;
  r[30] = '0';
  std::memcpy(&r[kOffCartao], "411111******1111", 16);
  char valor[13];
  // For example, mark 3 becomes "000000000003". The 13-byte buffer holds the terminator, and only
  // the 12 digits are copied.
  std::snprintf(valor, sizeof valor, "%012d", marca);
  std::memcpy(&r[kOffValor], valor, 12);
  r[kOffRede] = static_cast<uint8_t>(rede);
  // strnlen caps the copy at 8 bytes: a longer code is cut, and a shorter one leaves zeros after
  // it.
  std::memcpy(&r[kOffEmpresa], empresa, strnlen(empresa, 8));
  return r;
}

int Marca(const uint8_t* r) {
  // Copies the 12 digits into a string so atoi sees a terminator: "000000000003" gives 3.
  return std::atoi(std::string(reinterpret_cast<const char*>(r) + kOffValor, 12).c_str());
}

// Every case: its own root, the clock fixed at 2026-03-06 10:00:00 UTC, the module's log definition.
struct BuscaTest : ::testing::Test {
  KR_TestRoot root;
  // The instant is given in seconds times 1000000.
  KR_TimeClockOverride relogio{KR_TimeClockMode::kFixed, 1772791200LL * 1000000};

  void SetUp() override {
    // UTC makes the fixed instant fall on the same local day and hour on any host.
    setenv("TZ", "UTC", 1);
    tzset();
    // Redefines the log for records of kTam bytes and network 69 before every case. ASSERT stops
    // the case if the definition fails.
    ASSERT_EQ(KR_LogDefine("dat", kTam, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0), KR_SUCCESS);
  }

  // The checks a stricter definition makes on read: network (byte 140) and company (185..192).
  void DefineCamposDeFiltro() {
    LogDefinition* d = nullptr;
    // A null definition argument yields the module's own definition, which the two filter fields
    // are then added to.
    ASSERT_EQ(KR_LogObtemDefinicao(nullptr, &d), KR_SUCCESS);
    ASSERT_EQ(KR_LogDefineCampo(d, LogCampoId::kRede, static_cast<int>(kOffRede), 1), KR_SUCCESS);
    ASSERT_EQ(KR_LogDefineCampo(d, LogCampoId::kEmpresa, static_cast<int>(kOffEmpresa), 8), KR_SUCCESS);
  }

  // Day files per company ("empresas/<company>/LOG_MMDD.dat") instead of one shared file.
  void ArquivosPorEmpresa() {
    // TipoLog=3 selects per-company folders.
    root.Write("config/conflog.ini", "[Log]\nTipoLog=3\n[LogFlex]\nHabilitaModoTronco=0\n");
    // Defines the log again so the configuration written just above is read: the definition from
    // SetUp predates it.
    ASSERT_EQ(KR_LogDefine("dat", kTam, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0), KR_SUCCESS);
  }

  void Empresas(std::initializer_list<const char*> codigos) {
    // Each .cnf file makes a configured company; a scan or walk without a company visits only
    // these.
    for (const char* c : codigos)
      root.Write(std::string("config/") + c + ".cnf", std::string(688, ' '));
  }

  std::string Insere(const char* empresa, Registro r, const char* mmdd = nullptr) {
    char nsu[7] = {};
    // With KR_LOG_SAIDA_NSU_Z the six-digit NSU of the new record lands in nsu. A null mmdd writes
    // to today's file.
    int st = KR_LogInsereCacheV(nullptr, empresa, "", r.data(), nullptr, mmdd, 0, KR_LOG_SAIDA_NSU_Z, nsu, 0);
    EXPECT_EQ(st, KR_SUCCESS) << empresa;
    return nsu;
  }

  // The marks of every record a scan returns, in order; the scan's end status in *fim.
  std::vector<int> Marcas(const char* empresa, const char* mmdd, const char* nsu, int direcao, bool apos,
                          int* inicio = nullptr) {
    std::vector<int> marcas;
    LogBuscaPtr b;
    // A failed start must leave the handle empty, which the check below confirms.
    int st = KR_LogIniciaBusca(nullptr, b, empresa, nullptr, mmdd, nsu, direcao, apos);
    if (inicio) *inicio = st;
    if (st != KR_SUCCESS) {
      EXPECT_FALSE(b);
      return marcas;
    }
    uint8_t r[kTam];
    // Reads until the first non-success status, which must be KR_FINISHED.
    while ((st = KR_LogLeBusca(nullptr, b.get(), r, nullptr)) == KR_SUCCESS)
      marcas.push_back(Marca(r));
    EXPECT_EQ(st, KR_FINISHED);
    EXPECT_EQ(KR_LogLeBusca(nullptr, b.get(), r, nullptr), KR_FINISHED) << "an ended scan stays ended";
    EXPECT_EQ(KR_LogFinalizaBusca(nullptr, b), KR_SUCCESS);
    EXPECT_FALSE(b);
    return marcas;
  }
};

using V = std::vector<int>;

TEST_F(BuscaTest, ScansOneCompanyForwardsAndBackwards) {
  // With the filter fields defined, the scan skips mark 90 (another company) and mark 91 (network
  // 5).
  DefineCamposDeFiltro();
  for (int i = 1; i <= 4; ++i)
    Insere("00000001", Monta(69, "00000001", 1, i));
  Insere("00000002", Monta(69, "00000002", 1, 90));  // same day file, another company
  Insere("00000001", Monta(5, "00000001", 1, 91));   // same file, another network
  Insere("00000001", Monta(69, "00000001", 1, 5));

  EXPECT_EQ(Marcas("00000001", "0306", nullptr, KR_LOG_BUSCA_FRENTE, false), (V{1, 2, 3, 4, 5}));
  // A null day means today's file.
  EXPECT_EQ(Marcas("00000001", nullptr, nullptr, KR_LOG_BUSCA_TRAS, false), (V{5, 4, 3, 2, 1}));
  EXPECT_EQ(Marcas("00000002", "0306", nullptr, KR_LOG_BUSCA_TRAS, false), (V{90}));
}

TEST_F(BuscaTest, TheModulesDefinitionReturnsEveryRecordOfTheFile) {
  // The module defines no network or company field: a scan hands every record of the file to the caller,
  // which tests byte 140 itself.
  Insere("00000001", Monta(69, "00000001", 1, 1));
  Insere("00000001", Monta(5, "00000001", 1, 2));
  Insere("00000001", Monta(69, "00000002", 1, 3));
  EXPECT_EQ(Marcas("00000001", "0306", nullptr, KR_LOG_BUSCA_FRENTE, false), (V{1, 2, 3}));
}

TEST_F(BuscaTest, StartsAtAnNsuInEitherDirection) {
  std::vector<std::string> nsus;
  for (int i = 1; i <= 5; ++i)
    nsus.push_back(Insere("00000001", Monta(69, "00000001", 1, i)));
  // The first NSU of day 06 is "060001", so mark 3 is "060003".
  ASSERT_EQ(nsus[0], "060001");
  const char* x = nsus[2].c_str();  // mark 3
  EXPECT_EQ(Marcas("00000001", "0306", x, KR_LOG_BUSCA_FRENTE, false), (V{3, 4, 5}));
  // With apos set, the starting record itself is skipped.
  EXPECT_EQ(Marcas("00000001", "0306", x, KR_LOG_BUSCA_FRENTE, true), (V{4, 5}));
  EXPECT_EQ(Marcas("00000001", "0306", x, KR_LOG_BUSCA_TRAS, false), (V{3, 2, 1}));
  EXPECT_EQ(Marcas("00000001", "0306", x, KR_LOG_BUSCA_TRAS, true), (V{2, 1}));
  EXPECT_EQ(Marcas("00000001", "0306", "060001", KR_LOG_BUSCA_FRENTE, false), (V{1, 2, 3, 4, 5}));
  // Starting after the last record still succeeds and yields no records.
  EXPECT_EQ(Marcas("00000001", "0306", "060005", KR_LOG_BUSCA_FRENTE, true), V{});
}

TEST_F(BuscaTest, StartFailures) {
  Insere("00000001", Monta(69, "00000001", 1, 1));
  struct Caso {
    const char* nome;
    const char* empresa;
    const char* mmdd;
    const char* nsu;
    int direcao;
    int esperado;
  } casos[] = {
      {"NSU of another day of the month", "00000001", "0306", "070001", KR_LOG_BUSCA_FRENTE, KR_EACCES},
      {"NSU past the end of the file", "00000001", "0306", "060002", KR_LOG_BUSCA_FRENTE, KR_EACCES},
      {"NSU not a number", "00000001", "0306", "06x001", KR_LOG_BUSCA_FRENTE, KR_EINVAL},
      {"bad direction", "00000001", "0306", nullptr, 2, KR_EINVAL},
      {"bad date", "00000001", "1306", nullptr, KR_LOG_BUSCA_FRENTE, KR_EINVAL},
      {"no file that day", "00000001", "0305", nullptr, KR_LOG_BUSCA_FRENTE, KR_FINISHED},
      {"company without records", "00000009", "0306", nullptr, KR_LOG_BUSCA_FRENTE, KR_FINISHED},
      {"no company configured", nullptr, "0306", nullptr, KR_LOG_BUSCA_FRENTE, KR_FINISHED},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    LogBuscaPtr b;
    // Whatever the error, the handle stays empty.
    EXPECT_EQ(KR_LogIniciaBusca(nullptr, b, c.empresa, nullptr, c.mmdd, c.nsu, c.direcao, false), c.esperado);
    EXPECT_FALSE(b);
  }
  LogBuscaPtr b;
  uint8_t r[kTam];
  EXPECT_EQ(KR_LogLeBusca(nullptr, nullptr, r, nullptr), KR_EINVAL);
  // Finalizing a handle that never held a scan is not an error.
  EXPECT_EQ(KR_LogFinalizaBusca(nullptr, b), KR_SUCCESS) << "an empty scan";
}

// In the shared layout all three companies write to one file. A scan over every company returns
// each record once, in slot order, not once per company.
TEST_F(BuscaTest, EveryCompanyScansASharedFileOnce) {
  Empresas({"00000001", "00000002", "00000003"});
  Insere("00000001", Monta(69, "00000001", 1, 1));
  Insere("00000002", Monta(69, "00000002", 1, 2));
  Insere("00000003", Monta(69, "00000003", 1, 3));
  Insere("00000001", Monta(69, "00000001", 1, 4));
  EXPECT_EQ(Marcas(nullptr, "0306", nullptr, KR_LOG_BUSCA_FRENTE, false), (V{1, 2, 3, 4}));
  // An empty company string acts like a null one.
  EXPECT_EQ(Marcas("", "0306", nullptr, KR_LOG_BUSCA_TRAS, false), (V{4, 3, 2, 1}));
}

TEST_F(BuscaTest, EveryCompanyWithFilesOfTheirOwn) {
  ArquivosPorEmpresa();
  DefineCamposDeFiltro();
  Empresas({"00000001", "00000002", "00000003", "00000004"});
  // 00000001 has a day file without records (created, never written); 00000003 has no file at all.
  {
    LogDefinition* d = nullptr;
    ASSERT_EQ(KR_LogObtemDefinicao(nullptr, &d), KR_SUCCESS);
    LogOperacao op;
    // Opening and closing an operation creates today's file for 00000001 without writing any
    // record to it.
    ASSERT_EQ(LogAbreOperacao(d, "00000001", "", "0306", nullptr, LogAberturaOpcoes{}, &op), KR_SUCCESS);
    ASSERT_EQ(LogFechaOperacao(&op), KR_SUCCESS);
  }
  Insere("00000002", Monta(69, "00000002", 1, 21));
  Insere("00000004", Monta(69, "00000004", 1, 41));
  Insere("00000002", Monta(69, "00000002", 1, 22));
  Insere("00000004", Monta(69, "00000004", 1, 42));
  EXPECT_TRUE(std::filesystem::exists(root.Path("log/empresas/00000002/LOG_0306.dat")));

  // Companies are taken in ascending code order, each file from its first record to its last.
  EXPECT_EQ(Marcas(nullptr, "0306", nullptr, KR_LOG_BUSCA_FRENTE, false), (V{21, 22, 41, 42}));
  // Backwards, each file is read from its end, but the companies keep the same order: 22, 21, then
  // 42, 41.
  EXPECT_EQ(Marcas(nullptr, "0306", nullptr, KR_LOG_BUSCA_TRAS, false), (V{22, 21, 42, 41}));
  int inicio = 0;
  EXPECT_EQ(Marcas("00000001", "0306", nullptr, KR_LOG_BUSCA_FRENTE, false, &inicio), V{});
  // An existing but empty file gives KR_ENODATA at start, whereas a missing file gives
  // KR_FINISHED.
  EXPECT_EQ(inicio, KR_ENODATA) << "the company's only file holds no record";
}

TEST_F(BuscaTest, RewritesThroughTheScan) {
  for (int i = 1; i <= 3; ++i)
    Insere("00000001", Monta(69, "00000001", 1, i));
  LogBuscaPtr b;
  ASSERT_EQ(KR_LogIniciaBusca(nullptr, b, "00000001", nullptr, "0306", nullptr, KR_LOG_BUSCA_TRAS, false),
            KR_SUCCESS);
  uint8_t r[kTam];
  // No record has been read yet, so there is nothing to rewrite.
  EXPECT_EQ(KR_LogGravaBusca(nullptr, b.get(), r, nullptr, 0), KR_EINVAL) << "nothing read yet";
  while (KR_LogLeBusca(nullptr, b.get(), r, nullptr) == KR_SUCCESS) {
    // Seventeen bytes also check the zero byte that follows the card number.
    EXPECT_EQ(std::memcmp(r + kOffCartao, "411111******1111", 17), 0) << "read back unscrambled";
    if (Marca(r) == 2) {
      r[kOffEstado] = 6;
      std::memcpy(r + kOffResposta, "00", 2);
      // Rewrites mark 2 in place at the position of the record just read.
      ASSERT_EQ(KR_LogGravaBusca(nullptr, b.get(), r, nullptr, KR_LOG_FLAG_REGRAVACAO), KR_SUCCESS);
    }
  }
  // After KR_FINISHED there is no current record.
  EXPECT_EQ(KR_LogGravaBusca(nullptr, b.get(), r, nullptr, 0), KR_EINVAL) << "the scan has ended";
  ASSERT_EQ(KR_LogFinalizaBusca(nullptr, b), KR_SUCCESS);

  for (const char* nsu : {"060001", "060002", "060003"}) {
    // Each record is read back by its NSU to see which one the rewrite changed.
    ASSERT_EQ(KR_LogLeCache(nullptr, "00000001", "", r, nullptr, nsu, "0306"), KR_SUCCESS);
    const bool mudou = std::strcmp(nsu, "060002") == 0;
    EXPECT_EQ(r[kOffEstado], mudou ? 6 : 1) << nsu;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r) + kOffResposta, 2),
              mudou ? std::string("00") : std::string(2, '\0'));
  }
  // On disk the card number stays scrambled after the rewrite.
  std::string arquivo = root.Read("log/LOG_0306.dat");
  ASSERT_GE(arquivo.size(), 3u * kTam);
  // Slot 0 holds the header, so mark 2 (NSU 060002) sits in slot 2. Its first card byte must be a
  // letter from 'a' to 'j', not the digit '4'.
  char c0 = arquivo[2 * kTam + kOffCartao];
  EXPECT_TRUE(c0 >= 'a' && c0 <= 'j') << "slot 2 card field starts with '" << c0 << "'";
  EXPECT_EQ(arquivo.find("411111******1111"), std::string::npos);
}

// ---- KR_LogVarreTudo ------------------------------------------------------------------------------------

// The start-up recovery: a record of network 69 left in state 1 (sent, never answered) is closed as state 6
// with "00" at its response position; every other record is left alone.
std::vector<std::string> g_visitados;
// Returning 0 leaves the record as it is; -2 writes it back and moves on.
short Recupera(void* principal, void*, const char* mmdd) {
  auto* r = static_cast<uint8_t*>(principal);
  // Logs each visit as "mmdd:mark", for example "0306:33".
  g_visitados.push_back(std::string(mmdd) + ":" + std::to_string(Marca(r)));
  if (r[kOffRede] != 69 || r[kOffEstado] != 1) return 0;
  r[kOffEstado] = 6;
  std::memcpy(r + kOffResposta, "00", 2);
  return -2;  // write back, go on
}

struct VarreTudoTest : BuscaTest {
  void Prepara() {
    Empresas({"00000001", "00000002"});
    // A walk of one day back covers 0306 and 0305, so this record must never be visited.
    Insere("00000001", Monta(69, "00000001", 1, 11), "0304");  // two days back: outside N = 1
    Insere("00000001", Monta(69, "00000001", 1, 21), "0305");
    Insere("00000002", Monta(69, "00000002", 2, 22), "0305");
    Insere("00000001", Monta(69, "00000001", 1, 31));
    Insere("00000001", Monta(5, "00000001", 1, 32));  // another network in state 1
    Insere("00000002", Monta(69, "00000002", 1, 33));
    // Insertions do not visit records, but earlier cases leave entries in the shared list.
    g_visitados.clear();
  }
  // State and response code of every record of a day, in slot order.
  std::vector<std::string> Estados(const char* mmdd) {
    std::vector<std::string> out;
    LogBuscaPtr b;
    // A null company scans every configured company's file of that day.
    if (KR_LogIniciaBusca(nullptr, b, nullptr, nullptr, mmdd, nullptr, KR_LOG_BUSCA_FRENTE, false) !=
        KR_SUCCESS)
      return out;
    uint8_t r[kTam];
    while (KR_LogLeBusca(nullptr, b.get(), r, nullptr) == KR_SUCCESS) {
      // Formats each record as "mark/state/response", with the response cut at its first zero
      // byte, for example "32/1/".
      out.push_back(std::to_string(Marca(r)) + "/" + std::to_string(r[kOffEstado]) + "/" +
                    std::string(reinterpret_cast<char*>(r) + kOffResposta,
                                strnlen(reinterpret_cast<char*>(r) + kOffResposta, 2)));
    }
    (void)KR_LogFinalizaBusca(nullptr, b);
    return out;
  }
  void ConfereRecuperacao() {
    // Newest first: today's records from the last slot back, then yesterday's. Mark 11 on 0304 is
    // outside the walk.
    EXPECT_EQ(g_visitados, (std::vector<std::string>{"0306:33", "0306:32", "0306:31", "0305:22", "0305:21"}));
    // Mark 32 is network 5, so the visitor leaves it in state 1.
    EXPECT_EQ(Estados("0306"), (std::vector<std::string>{"31/6/00", "32/1/", "33/6/00"}));
    // Mark 22 is in state 2, not 1, so it is untouched.
    EXPECT_EQ(Estados("0305"), (std::vector<std::string>{"21/6/00", "22/2/"}));
    EXPECT_EQ(Estados("0304"), (std::vector<std::string>{"11/1/"}));
  }
};

TEST_F(VarreTudoTest, RecoveryVisitorClosesUnansweredRecordsNewestFirst) {
  Prepara();
  // One day back, first-form visitor, run in the calling thread, no buffer.
  ASSERT_EQ(KR_LogVarreTudo(nullptr, 1, Recupera, nullptr, false, 0), KR_SUCCESS);
  ConfereRecuperacao();
}

TEST_F(VarreTudoTest, RunsInAThreadOfItsOwn) {
  Prepara();
  KR_Thread t;
  // Run in a thread of its own: the join returns the walk's result.
  ASSERT_EQ(KR_LogVarreTudo(nullptr, 1, Recupera, nullptr, true, 0, &t), KR_SUCCESS);
  int resultado = -1;
  ASSERT_EQ(KR_ThreadJoin(&t, &resultado), KR_SUCCESS);
  EXPECT_EQ(resultado, KR_SUCCESS);
  ConfereRecuperacao();

  // Without a handle the library keeps the thread until it is waited for.
  g_visitados.clear();
  // Zero days back walks only today. The earlier run left no record in state 1, so nothing is
  // rewritten.
  ASSERT_EQ(KR_LogVarreTudo(nullptr, 0, Recupera, nullptr, true, 0), KR_SUCCESS);
  EXPECT_EQ(KR_LogAguardaVarreduras(), KR_SUCCESS);
  EXPECT_EQ(g_visitados, (std::vector<std::string>{"0306:33", "0306:32", "0306:31"}))
      << "nothing left in state 1";
}

// Bit 0 of the first form ends the day; -1 writes back and ends it.
short PrimeiroDeCadaDia(void* principal, void*, const char* mmdd) {
  auto* r = static_cast<uint8_t*>(principal);
  g_visitados.push_back(std::string(mmdd) + ":" + std::to_string(Marca(r)));
  r[kOffEstado] = 9;
  // Every visited record gets state 9; the -1 writes it back and ends that day.
  return -1;
}

TEST_F(VarreTudoTest, FirstFormEndsTheDayOnBitZero) {
  Prepara();
  ASSERT_EQ(KR_LogVarreTudo(nullptr, 2, PrimeiroDeCadaDia, nullptr, false, 0), KR_SUCCESS);
  // With two days back, 0304 is visited too, but only the newest record of each day.
  EXPECT_EQ(g_visitados, (std::vector<std::string>{"0306:33", "0305:22", "0304:11"}));
  // Only mark 33 was written back with state 9.
  EXPECT_EQ(Estados("0306"), (std::vector<std::string>{"31/1/", "32/1/", "33/9/"}));
}

// The second form: the scan's own buffer carries state from record to record; non-zero ends the day.
struct Contagem {
  int registros;
  int dias_cortados;
};
Contagem g_contagem;
int ContaAteDois(void* principal, void*, void* buffer) {
  // The walk's own buffer of sizeof(int) bytes: it starts at zero, as the count of 4 below shows.
  auto* n = static_cast<int*>(buffer);
  ++*n;
  g_visitados.push_back(std::to_string(Marca(static_cast<uint8_t*>(principal))));
  g_contagem.registros = *n;
  // Mark 32 ends 0306 after two records; 0305 has no 32, so both its records are visited.
  return Marca(static_cast<uint8_t*>(principal)) == 32 ? 1 : 0;
}

TEST_F(VarreTudoTest, SecondFormKeepsItsBufferAndEndsTheDayOnNonZero) {
  Prepara();
  g_contagem = {};
  ASSERT_EQ(KR_LogVarreTudo(nullptr, 1, nullptr, ContaAteDois, false, sizeof(int)), KR_SUCCESS);
  EXPECT_EQ(g_visitados, (std::vector<std::string>{"33", "32", "22", "21"}));
  // Four records across two days means one buffer was kept for the whole walk.
  EXPECT_EQ(g_contagem.registros, 4) << "the buffer lives across days";
  EXPECT_EQ(Estados("0306"), (std::vector<std::string>{"31/1/", "32/1/", "33/1/"})) << "never written back";
}

TEST_F(VarreTudoTest, Misuse) {
  // Neither visitor form given.
  EXPECT_EQ(KR_LogVarreTudo(nullptr, 1, nullptr, nullptr, false, 0), KR_EINVAL);
  // A negative count of days.
  EXPECT_EQ(KR_LogVarreTudo(nullptr, -1, Recupera, nullptr, false, 0), KR_EINVAL);
  KR_Thread t;
  // A thread handle is refused when the walk is not asked to run in a thread.
  EXPECT_EQ(KR_LogVarreTudo(nullptr, 1, Recupera, nullptr, false, 0, &t), KR_EINVAL)
      << "a handle without a thread";
  // No company, no file: the days are walked and nothing is visited.
  g_visitados.clear();
  // Without Prepara no company is configured, so three days are walked and the visitor is never
  // called.
  EXPECT_EQ(KR_LogVarreTudo(nullptr, 3, Recupera, nullptr, false, 0), KR_SUCCESS);
  EXPECT_TRUE(g_visitados.empty());
}

}  // namespace
