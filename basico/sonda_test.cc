/*
 * Checks the establishment table: canonical forms of codes, insertion results including conflicts,
 * failures on bad input, per-definition tables, concurrent insertion, and the sharing between a
 * null definition and the process's log. Each fixture supplies an address as its definition, and
 * sonda only uses that address as a map key. TearDown discards the table.
 */
#include "sonda.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nbibllog.h"
#include "testsupport/kr_testroot.h"

namespace {

// Each test uses a definition address of its own, so tables never leak between cases run in one process.
struct SondaTest : ::testing::Test {
  alignas(8) unsigned char area[8] = {};
  // Sonda only compares this pointer, so any distinct aligned address serves as a definition.
  LogDefinition* def = reinterpret_cast<LogDefinition*>(area);
  void TearDown() override { KR_SondaDescarta(def); }

  std::string Obtem(const char* estab, int* st = nullptr) {
    // The preset text shows that a lookup that fails for a missing code clears the buffer to "".
    char empresa[kSondaTamEmpresa + 1] = "garbage";
    int rc = KR_SondaObtemEmpresaViaEstab(def, empresa, sizeof empresa, estab);
    if (st) *st = rc;
    return empresa;
  }
};

TEST_F(SondaTest, CodesAreStoredRightAlignedAndZeroPadded) {
  char e[kSondaTamEstab + 1];
  char c[kSondaTamEmpresa + 1];
  ASSERT_TRUE(KR_SondaNormalizaEstab("123", e));
  EXPECT_STREQ(e, "000000000000123");
  ASSERT_TRUE(KR_SondaNormalizaEmpresa("1", c));
  EXPECT_STREQ(c, "00000001");

  ASSERT_EQ(KR_SondaInsereEmpresaEstab(def, "1", "123"), KR_SUCCESS);
  int st = -1;
  EXPECT_EQ(Obtem("123", &st), "00000001");
  EXPECT_EQ(st, KR_SUCCESS);
}

TEST_F(SondaTest, SpellingsOfOneCodeMeetOnOneKey) {
  // The configuration registers blank-padded codes; requests and host answers may carry them with
  // leading zeros or without padding.
  ASSERT_EQ(KR_SondaInsereEmpresaEstab(def, "00000042", "123            "), KR_SUCCESS);
  // Blanks around the code are trimmed and zeros are padded on the left, so every spelling here
  // becomes 000000000000123.
  for (const char* spelling : {"123", "000000000000123", " 123 ", "00123", "123            "}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(Obtem(spelling), "00000042");
  }
  EXPECT_EQ(KR_SondaInsereEmpresaEstab(def, "42", "000123"), KR_SUCCESS) << "same pair, other spelling";
  // Letters are the host's: not folded.
  ASSERT_EQ(KR_SondaInsereEmpresaEstab(def, "7", "ab1"), KR_SUCCESS);
  int st = 0;
  // Lower and upper case are different keys.
  EXPECT_EQ(Obtem("AB1", &st), "");
  EXPECT_EQ(st, KR_ENOENT);
}

TEST_F(SondaTest, LongCodesAreCutToTheirWidth) {
  // The establishment code is cut to 123456789012345 and the company code to 12345678.
  ASSERT_EQ(KR_SondaInsereEmpresaEstab(def, "123456789", "1234567890123456789"), KR_SUCCESS);
  EXPECT_EQ(Obtem("123456789012345"), "12345678");
  EXPECT_EQ(Obtem("1234567890123459999"), "12345678") << "only the first 15 characters count";
}

TEST_F(SondaTest, DuplicatesReplaceAndReportTheConflict) {
  ASSERT_EQ(KR_SondaInsereEmpresaEstab(def, "1", "123"), KR_SUCCESS);
  // 00000001 is the canonical form of "1", so the same pair reports success.
  EXPECT_EQ(KR_SondaInsereEmpresaEstab(def, "00000001", "123"), KR_SUCCESS);
  // A different company replaces the old one and reports KR_EEXIST. Inserting the new pair again
  // then succeeds.
  EXPECT_EQ(KR_SondaInsereEmpresaEstab(def, "2", "123"), KR_EEXIST);
  EXPECT_EQ(Obtem("123"), "00000002");
  EXPECT_EQ(KR_SondaInsereEmpresaEstab(def, "2", "123"), KR_SUCCESS);
}

TEST_F(SondaTest, MisuseAndUnknownCodes) {
  struct Caso {
    const char* empresa;
    const char* estab;
  } casos[] = {{nullptr, "1"}, {"", "1"}, {"   ", "1"}, {"1", nullptr}, {"1", ""}, {"1", "  "}};
  for (const Caso& c : casos)
    EXPECT_EQ(KR_SondaInsereEmpresaEstab(def, c.empresa, c.estab), KR_EINVAL);

  int st = 0;
  // No insertion has made a table for this definition yet, so the lookup finds none and returns
  // KR_ENOENT.
  EXPECT_EQ(Obtem("999", &st), "") << "unknown, and no table at all yet";
  EXPECT_EQ(st, KR_ENOENT);
  ASSERT_EQ(KR_SondaInsereEmpresaEstab(def, "1", "1"), KR_SUCCESS);
  for (const char* estab : {static_cast<const char*>(nullptr), "", "   ", "2"}) {
    EXPECT_EQ(Obtem(estab, &st), "");
    EXPECT_EQ(st, KR_ENOENT);
  }

  // Eight bytes is one less than the company width plus its NUL.
  char curto[kSondaTamEmpresa] = "x";
  EXPECT_EQ(KR_SondaObtemEmpresaViaEstab(def, curto, sizeof curto, "1"), KR_EINVAL);
  EXPECT_EQ(KR_SondaObtemEmpresaViaEstab(def, nullptr, 9, "1"), KR_EINVAL);
}

TEST_F(SondaTest, TablesBelongToTheirDefinitionAndDefiningEmptiesThem) {
  alignas(8) unsigned char outra_area[8] = {};
  LogDefinition* outra = reinterpret_cast<LogDefinition*>(outra_area);
  ASSERT_EQ(KR_SondaInsereEmpresaEstab(def, "1", "5"), KR_SUCCESS);
  char empresa[kSondaTamEmpresa + 1];
  // A different address has its own table, which does not exist yet here.
  EXPECT_EQ(KR_SondaObtemEmpresaViaEstab(outra, empresa, sizeof empresa, "5"), KR_ENOENT);

  // Emptying keeps the table registered, so later insertions reuse it.
  KR_SondaLimpa(def);
  EXPECT_EQ(Obtem("5"), "");
  ASSERT_EQ(KR_SondaInsereEmpresaEstab(def, "3", "5"), KR_SUCCESS) << "an emptied table takes new pairs";
  EXPECT_EQ(Obtem("5"), "00000003");
  // No table was ever made for outra, so this erases nothing. It keeps the test consistent with
  // TearDown.
  KR_SondaDescarta(outra);
}

TEST_F(SondaTest, HoldsManyEntriesFromSeveralThreads) {
  // A large installation registers a few thousand establishments; RxPdv and RxHost may learn pairs while
  // the log reads through the table.
  constexpr int kThreads = 4;
  // 4 threads of 5000 give 20000 distinct codes. Thread t files each of its codes under company t.
  constexpr int kPorThread = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([this, t] {
      for (int i = 0; i < kPorThread; ++i) {
        char estab[16], empresa[9];
        std::snprintf(estab, sizeof estab, "%d", t * kPorThread + i);
        std::snprintf(empresa, sizeof empresa, "%d", t);
        // A failed ASSERT returns only from this lambda, but it still marks the test failed.
        ASSERT_EQ(KR_SondaInsereEmpresaEstab(def, empresa, estab), KR_SUCCESS);
      }
    });
  }
  for (auto& th : ts)
    th.join();
  // Sampling every 997th code reaches each thread's range. Code 5982, for example, came from
  // thread 1, so the expected company is 00000001.
  for (int i = 0; i < kThreads * kPorThread; i += 997) {
    char estab[16], esperado[9];
    std::snprintf(estab, sizeof estab, "%d", i);
    std::snprintf(esperado, sizeof esperado, "%08d", i / kPorThread);
    EXPECT_EQ(Obtem(estab), esperado);
  }
}

}  // namespace

namespace {

// The module names its log by null; the log core reads through the table with whatever name the caller
// used. Both must reach one table, and defining the log empties it.
TEST(SondaLog, NullAndTheProcessDefinitionShareOneTable) {
  KR_TestRoot root;
  ASSERT_EQ(KR_LogDefine("dat", 214, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0), KR_SUCCESS);
  LogDefinition* d = nullptr;
  ASSERT_EQ(KR_LogObtemDefinicao(nullptr, &d), KR_SUCCESS);
  // A null definition is resolved to the process's definition, so this pair and the lookup through
  // d share one key.
  ASSERT_EQ(KR_SondaInsereEmpresaEstab(nullptr, "7", "123            "), KR_SUCCESS);
  char empresa[kSondaTamEmpresa + 1];
  ASSERT_EQ(KR_SondaObtemEmpresaViaEstab(d, empresa, sizeof empresa, "123"), KR_SUCCESS);
  EXPECT_STREQ(empresa, "00000007");

  // A record of company 00000007 is found through its establishment alone.
  std::vector<uint8_t> reg(214, 0);
  reg[140] = 69;
  std::memcpy(&reg[185], "00000007", 8);
  char nsu[7] = {};
  ASSERT_EQ(KR_LogInsereCacheV(nullptr, "00000007", "", reg.data(), nullptr, nullptr, 0, KR_LOG_SAIDA_NSU_Z,
                               nsu, 0),
            KR_SUCCESS);
  // The filler shows that the read overwrote the whole record.
  std::vector<uint8_t> lido(214, 0xEE);
  EXPECT_EQ(KR_LogLeCacheViaEstab(nullptr, "000000000000123", lido.data(), nullptr, nsu, nullptr),
            KR_SUCCESS);
  EXPECT_EQ(lido, reg);
  // 124 maps to no company, so the lookup fails before it reaches the log.
  EXPECT_EQ(KR_LogLeCacheViaEstab(nullptr, "124", lido.data(), nullptr, nsu, nullptr), KR_ENOENT);

  // Defining the log again empties the table, so the pair inserted earlier is gone.
  ASSERT_EQ(KR_LogDefine("dat", 214, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0), KR_SUCCESS);
  EXPECT_EQ(KR_SondaObtemEmpresaViaEstab(nullptr, empresa, sizeof empresa, "123"), KR_ENOENT);
}

}  // namespace
