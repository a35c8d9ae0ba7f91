/*
 * Tests how one range key is parsed, how a table is sorted, and how lookups behave against
 * configuration files written into a test root. Because the loaded tables and the ini cache are
 * process-wide, the fixture clears both around each case, and the tests reset them again whenever
 * they need a fresh load. The table-driven cases trace prefixes through padding, cutting and the
 * narrowest-range order.
 */
#include "bandeiras.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kr_inifile.h"
#include "kr_status.h"
#include "testsupport/kr_testroot.h"

namespace {

TEST(BandeirasFaixa, ParsesRangesWildcardsAndDropsBadLines) {
  // A case with `valida` false only checks that the line is rejected, so its bounds and code stay
  // zero.
  struct Caso {
    const char* faixa;
    const char* codigo;
    bool valida;
    uint32_t baixo, alto, cod;
  } casos[] = {
      {"4?\?\?-4???", "00001", true, 400000000, 499999999, 1},
      {"5", "00002", true, 500000000, 599999999, 2},
      {"411111-411111", "00003", true, 411111000, 411111999, 3},
      {"-6011", "00004", true, 601100000, 601199999, 4},  // empty low side takes the high side's text
      {"6500-", "00005", true, 650000000, 650099999, 5},  // and the other way round
      {"1-999999999", "99999", true, 100000000, 999999999, 99999},
      {"?", "00006", true, 0, 999999999, 6},
      {"4-4", "007", false, 0, 0, 0},     // brand code of 3 characters
      {"4-4", "0000A", false, 0, 0, 0},   // code not a number
      {"4-4", "000001", false, 0, 0, 0},  // code of 6 characters
      {"-", "00001", false, 0, 0, 0},     // both sides empty
      {"", "00001", false, 0, 0, 0},
      {"5-4", "00001", false, 0, 0, 0},                    // high below low
      {"1234567890-2", "00001", false, 0, 0, 0},           // a side over 9 characters
      {"4x-5", "00001", false, 0, 0, 0},                   // not a number
      {"4-5-6", "00001", false, 0, 0, 0},                  // the high side "5-6" is not a number
      {"123456789-1234567890x", "00001", false, 0, 0, 0},  // key over 21 characters
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.faixa) + "=" + c.codigo);
    FaixaBandeira f{};
    // ASSERT stops at the first case where the accept/reject decision differs, since the field
    // checks after it would be meaningless.
    ASSERT_EQ(InterpretaFaixaBandeira(c.faixa, c.codigo, &f), c.valida);
    if (!c.valida) continue;
    EXPECT_EQ(f.baixo, c.baixo);
    EXPECT_EQ(f.alto, c.alto);
    EXPECT_EQ(f.codigo, c.cod);
    // Parsing never fills the name, which comes only from [NomeBandeira] during the load.
    EXPECT_STREQ(f.nome, "");
  }
}

TEST(BandeirasFaixa, SortsByWidthThenLowBound) {
  // The widths are 99999999, 999, 999, 99999999 and 999999999. Code 3 (low 300000000) and code 2
  // tie on 999 and are ordered by low bound. Codes 1 and 4 tie on 99999999, with 400000000 ahead
  // of 500000000.
  std::vector<FaixaBandeira> t = {
      {1, 400000000, 499999999, ""}, {2, 411111000, 411111999, ""}, {3, 300000000, 300000999, ""},
      {4, 500000000, 599999999, ""}, {5, 0, 999999999, ""},
  };
  OrdenaFaixasBandeira(t.data(), t.size());
  std::vector<uint32_t> ordem;
  for (const FaixaBandeira& f : t)
    ordem.push_back(f.codigo);
  EXPECT_EQ(ordem, (std::vector<uint32_t>{3, 2, 1, 4, 5}));
}

// Every case loads its own file: the table is process-wide and loaded once.
struct BandeirasTest : ::testing::Test {
  // The test root supplies the directory where Arquivo writes config/bandeiras.ini.
  KR_TestRoot root;
  void SetUp() override {
    BandeirasDescarrega();
    // The ini cache is cleared as well, or it could hand back a previous case's contents.
    KR_InifileCacheClear_internal();
  }
  void TearDown() override { BandeirasDescarrega(); }
  void Arquivo(const std::string& texto) { root.Write("config/bandeiras.ini", texto); }
};

// CRLF line ends check that keys and values are read without a trailing '\r'. The "36-36" line has
// a 3-character code, so the "36" lookup below finds nothing.
constexpr char kArquivoPadrao[] =
    "[Geral]\r\nHabilitaBandeira=1\r\n"
    "[Credito]\r\n"
    "4-4=00010\r\n"
    "411111-411111=00011\r\n"
    "5=00020\r\n"
    "36-36=007\r\n"  // dropped: 3-character code
    "6?\?\?-6?\?\?=00030\r\n"
    "[Debito]\r\n"
    "4-4=00040\r\n"
    "589916=00041\r\n"
    "[NomeBandeira]\r\n"
    "00010=Bandeira Quatro\r\n"
    "00011=Quatro Estreita\r\n"
    "00041=Debito 5899\r\n";

TEST_F(BandeirasTest, LookupsFollowTheSortedTablesCreditFirst) {
  Arquivo(kArquivoPadrao);
  // This explicit load runs before any lookup. The later lookups reuse it without reading the
  // file.
  ASSERT_EQ(BandeirasCarrega(), KR_SUCCESS);
  struct Caso {
    int flags;
    const char* prefixo;
    int esperado;
  } casos[] = {
      {kBandeiraCredito, "4111111111111111", 11},  // the narrow range wins over 4-4; cut to 9 digits
      {kBandeiraCredito, "4111", 10},              // 411100000 lies outside 411111000..411111999
      {kBandeiraCredito, "411111", 11},
      {kBandeiraCredito, "5", 20},
      {kBandeiraCredito, "6011", 30},
      {kBandeiraCredito, "36", -kBandeiraNaoEncontrada},  // its line was dropped
      {kBandeiraDebito, "4111111111111111", 40},
      {kBandeiraDebito, "5899160000", 41},
      {kBandeiraDebito, "6011", -kBandeiraNaoEncontrada},
      {kBandeiraCredito | kBandeiraDebito, "4111111111111111", 11},  // credit is searched first
      {kBandeiraCredito | kBandeiraDebito, "589916", 20},
      {kBandeiraCredito | kBandeiraDebito, "7", -kBandeiraNaoEncontrada},
      {0, "4", -kBandeiraNaoEncontrada},
      {kBandeiraCredito, "", -kBandeiraNaoEncontrada},  // 000000000
      {kBandeiraCredito, "41x1", -KR_EILSEQ},
      {kBandeiraCredito, "4111 1111", -KR_EILSEQ},
      {kBandeiraCredito, "4111111111x", 11},  // what lies beyond the 9th character is not read
      {kBandeiraCredito, nullptr, -KR_EINVAL},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.prefixo ? c.prefixo : "(null)");
    EXPECT_EQ(ObtemBandeira(c.flags, c.prefixo), c.esperado) << "flags " << c.flags;
  }
  // Passing a range pointer shows that the whole matched entry is copied, including its name and
  // bounds.
  FaixaBandeira f{};
  ASSERT_EQ(ObtemBandeira(kBandeiraCredito, "411111", &f), 11);
  EXPECT_STREQ(f.nome, "Quatro Estreita");
  EXPECT_EQ(f.baixo, 411111000u);
  ASSERT_EQ(ObtemBandeira(kBandeiraCredito, "5", &f), 20);
  EXPECT_STREQ(f.nome, "") << "no name configured";
}

// In every case the switch is off, so each lookup and BandeirasCarrega report kBandeiraDesligada.
// This holds even with no file, because the switch is read before the file's existence is checked.
TEST_F(BandeirasTest, SwitchAndMissingFileFailEveryLookup) {
  struct Caso {
    const char* nome;
    const char* texto;  // null: no file
    int carga;
  } casos[] = {
      {"switched off", "[Geral]\nHabilitaBandeira=0\n[Credito]\n4=00001\n", kBandeiraDesligada},
      {"not exactly 1", "[Geral]\nHabilitaBandeira=1 \"x\"\n[Credito]\n4=00001\n", kBandeiraDesligada},
      {"no switch", "[Credito]\n4=00001\n", kBandeiraDesligada},
      {"no file", nullptr, kBandeiraDesligada},  // the switch defaults to "0"
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Every loop resets the load state and the ini cache and removes the file, because the result
    // of the previous case would otherwise stay cached.
    BandeirasDescarrega();
    KR_InifileCacheClear_internal();
    std::filesystem::remove(root.Path("config/bandeiras.ini"));
    if (c.texto) Arquivo(c.texto);
    EXPECT_EQ(BandeirasHabilitadas(), false);
    EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "4"), -c.carga);
    EXPECT_EQ(BandeirasCarrega(), c.carga);
    EXPECT_EQ(ObtemBandeira(kBandeiraCredito | kBandeiraDebito, "4111"), -c.carga);
  }
}

TEST_F(BandeirasTest, LoadsOnceAndAFailedLoadStays) {
  Arquivo("[Geral]\nHabilitaBandeira=1\n[Credito]\n4=00001\n");
  EXPECT_TRUE(BandeirasHabilitadas());
  // No BandeirasCarrega call here: the first lookup loads the tables itself.
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "4"), 1);
  // Changing the file does nothing until the next start.
  Arquivo("[Geral]\nHabilitaBandeira=1\n[Credito]\n4=00002\n");
  // The table loaded before still answers 1, even though the file now says 00002.
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "4"), 1);

  BandeirasDescarrega();
  Arquivo("[Geral]\nHabilitaBandeira=0\n");
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "4"), -kBandeiraDesligada);
  Arquivo("[Geral]\nHabilitaBandeira=1\n[Credito]\n4=00002\n");
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "4"), -kBandeiraDesligada) << "not tried again";
}

TEST_F(BandeirasTest, AnEmptySectionLeavesTheOtherTableWorking) {
  // "lixo=1" is dropped (its code is not 5 digits), leaving credit empty, yet the load still
  // succeeds.
  Arquivo("[Geral]\nHabilitaBandeira=1\n[Credito]\nlixo=1\n[Debito]\n4=00009\n");
  ASSERT_EQ(BandeirasCarrega(), KR_SUCCESS);
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "4"), -kBandeiraNaoEncontrada);
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito | kBandeiraDebito, "4"), 9);
}

TEST_F(BandeirasTest, ManyRangesPickTheNarrowestAtEveryPrefix) {
  // Nested ranges written widest first: the sort, not the file order, decides.
  std::string texto = "[Geral]\nHabilitaBandeira=1\n[Credito]\n";
  const char* faixas[] = {"4", "45", "456", "4567", "45678", "456789"};
  for (int i = 0; i < 6; ++i) {
    char linha[64];
    // The "%05d" format writes codes 00001 to 00006, one per nested range.
    std::snprintf(linha, sizeof linha, "%s=%05d\n", faixas[i], i + 1);
    texto += linha;
  }
  Arquivo(texto);
  // 4567891234 is cut to 456789123, which is inside 456789000..456789999, the narrowest range
  // holding it.
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "4567891234"), 6);
  // 456780000 falls in 456780000..456789999 but below 456789000, so the range for "45678" wins.
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "4567800000"), 5);
  // 456000000 lies in "456" (456000000..456999999) but not in "4567" (456700000..456799999).
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "4560"), 3);
  EXPECT_EQ(ObtemBandeira(kBandeiraCredito, "49"), 1);
}

}  // namespace
