/*
 * Writes configuration files under a KR_TestRoot and checks each reader against them: Geral taking
 * precedence over the company code, case-insensitive names, 15-character padding, registration in
 * the log's establishment table, BIN splitting bounds, announcement bytes, block-flag parsing and
 * path refusal. Table-driven tests delete the module file before each case, so one case's file
 * never reaches the next, and a case with empty text runs with no file at all.
 */
#include "config_calvane.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sonda.h"
#include "testsupport/kr_testroot.h"

namespace {

// Copies only the first n slots, so lists can be compared as vectors with EXPECT_EQ.
std::vector<std::string> Entradas(const TabelaBins& t) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < t.n; ++i)
    v.emplace_back(t.bin[i]);
  return v;
}

class ConfigCalvaneTest : public ::testing::Test {
 protected:
  // Writes the module file at the path the readers open as kArqConfigCalvane.
  void Config(const std::string& texto) { root_.Write("config/calvane.ini", texto); }
  KR_TestRoot root_;
};

TEST_F(ConfigCalvaneTest, EstablishmentAtPdvOpen) {
  struct Caso {
    const char* nome;
    std::string arquivo;
    int esperado;
    const char* estab;
    bool ticket;
  };
  // Every case asks for company "00000001". "no code anywhere" has a code only for 00000002, so
  // the result is KR_NOTFOUND. A 15-character code fills the field with no padding, and a ticket
  // value of 2 counts as on.
  const Caso casos[] = {
      {"Geral wins over the company",
       "[Geral]\nCodigoEstabelecimento=111\n[00000001]\nCodigoEstabelecimento=222\n", KR_SUCCESS,
       "111            ", false},
      {"company's own when Geral is empty",
       "[geral]\nCodigoEstabelecimento=\n[00000001]\nCodigoEstabelecimento=222\n", KR_SUCCESS,
       "222            ", false},
      {"names in any case, reduced ticket on",
       "[GERAL]\ncodigoestabelecimento=123456789012345\n[config]\nhabilitaticketreduzido=2\n", KR_SUCCESS,
       "123456789012345", true},
      {"reduced ticket 0", "[00000001]\nCodigoEstabelecimento=9\n[Config]\nHabilitaTicketReduzido=0\n",
       KR_SUCCESS, "9              ", false},
      {"no code anywhere", "[00000002]\nCodigoEstabelecimento=222\n", KR_NOTFOUND, "", false},
      {"blanks only", "[00000001]\nCodigoEstabelecimento=\"   \"\n", KR_NOTFOUND, "", false},
      {"no file", "", KR_NOTFOUND, "", false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Deleting the file before each case keeps an earlier case's contents from being read.
    std::remove(root_.Path("config/calvane.ini").c_str());
    if (!c.arquivo.empty()) Config(c.arquivo);
    ConfigEmpresaCalvane cfg;
    EXPECT_EQ(c.esperado, LeConfigEmpresa("00000001", cfg));
    // On KR_NOTFOUND the cleared output must compare equal to "".
    EXPECT_STREQ(c.estab, cfg.estabelecimento);
    EXPECT_EQ(c.ticket, cfg.ticket_reduzido);
  }
  ConfigEmpresaCalvane cfg;
  EXPECT_EQ(KR_EINVAL, LeConfigEmpresa(nullptr, cfg));
}

// GeRaL registers under "00000000". Section 00000002 has an empty code, and BinsCredito and Config
// have none, so only 2 codes are registered.
TEST_F(ConfigCalvaneTest, EstablishmentIndexAtStart) {
  Config(
      "[GeRaL]\nCodigoEstabelecimento=100\n[00000001]\nCodigoEstabelecimento=200\n"
      "[00000002]\nCodigoEstabelecimento=\n[BinsCredito]\nBins=4000;\n[Config]\nHabilitaTicketReduzido=1\n");
  int n = -1;
  ASSERT_EQ(KR_SUCCESS, CarregaEstabelecimentos(&n));
  EXPECT_EQ(2, n);
  char empresa[16];
  // One lookup uses the bare code and the other the padded form; both must find their company.
  ASSERT_EQ(KR_SUCCESS, KR_SondaObtemEmpresaViaEstab(nullptr, empresa, sizeof empresa, "100"));
  EXPECT_STREQ("00000000", empresa);
  ASSERT_EQ(KR_SUCCESS, KR_SondaObtemEmpresaViaEstab(nullptr, empresa, sizeof empresa, "200            "));
  EXPECT_STREQ("00000001", empresa);
}

// 700 names of 8 characters plus a NUL take 6300 bytes, more than 5120, so the first read gets
// KR_ERANGE and the buffer must grow.
TEST_F(ConfigCalvaneTest, EstablishmentIndexReadsBeyondTheOldListSize) {
  // 700 companies need more than 5120 bytes of section names; the last one is registered all the same.
  std::string texto;
  for (int i = 1; i <= 700; ++i) {
    char s[64];
    std::snprintf(s, sizeof s, "[%08d]\nCodigoEstabelecimento=%d\n", i, 5000 + i);
    texto += s;
  }
  Config(texto);
  int n = 0;
  ASSERT_EQ(KR_SUCCESS, CarregaEstabelecimentos(&n));
  EXPECT_EQ(700, n);
  char empresa[16];
  // Company 700 was given code 5000 + 700.
  ASSERT_EQ(KR_SUCCESS, KR_SondaObtemEmpresaViaEstab(nullptr, empresa, sizeof empresa, "5700"));
  EXPECT_STREQ("00000700", empresa);
}

// No file is written, so n must change from -1 to 0.
TEST_F(ConfigCalvaneTest, NoConfigurationFileRegistersNothing) {
  int n = -1;
  EXPECT_EQ(KR_SUCCESS, CarregaEstabelecimentos(&n));
  EXPECT_EQ(0, n);
}

TEST_F(ConfigCalvaneTest, BinLists) {
  struct Caso {
    const char* nome;
    std::string arquivo;
    std::vector<std::string> credito, debito;
  };
  // In "credit set, debit empty", the Geral list is ignored because the credit list is set. "debit
  // only" has no trailing ';', so the last entry ends at the end of the value.
  const Caso casos[] = {
      {"geral list serves both",
       "[geral]\nBins=123456;654321;\n",
       {"123456", "654321"},
       {"123456", "654321"}},
      {"credit set, debit empty",
       "[Geral]\nBins=999;\n[BinsCredito]\nBins=4000-4999;5100;\n",
       {"4000-4999", "5100"},
       {}},
      {"debit only", "[BinsDebito]\nBins=5100\n", {}, {"5100"}},
      {"no file", "", {}, {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    std::remove(root_.Path("config/calvane.ini").c_str());
    if (!c.arquivo.empty()) Config(c.arquivo);
    ListasBins l;
    LeListasBins(l);
    EXPECT_EQ(c.credito, Entradas(l.credito));
    EXPECT_EQ(c.debito, Entradas(l.debito));
  }
}

TEST_F(ConfigCalvaneTest, BinListsNeverOverflowTheirSlots) {
  struct Caso {
    const char* nome;
    std::string valor;
    std::size_t n;
    int descartados;
  };
  std::string vinte_e_cinco;
  // Each entry is 6 digits plus ';', 175 characters in all, well under the 499 read, so only the
  // 20-slot limit drops entries.
  for (int i = 0; i < 25; ++i)
    vinte_e_cinco += std::to_string(400000 + i) + ";";
  const Caso casos[] = {
      {"empty", "", 0, 0},
      {"separators only", ";;;", 0, 0},
      {"25 entries keep 20", vinte_e_cinco, 20, 5},
      {"entry of 19 kept", "1234567890-12345678;", 1, 0},
      {"entry of 20 dropped, not cut", "1234567890-123456789;5100;", 1, 1},
      {"beyond 499 characters not read", std::string(495, ';') + "12345678", 1, 0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // A write past the slots lands in the guard, where no sanitizer would see it inside one object.
    struct {
      TabelaBins t;
      char guarda[64];
    } g;
    // The guard starts as 0x55 bytes; any change to them after SeparaBins shows a write past the
    // slots.
    std::memset(g.guarda, 0x55, sizeof g.guarda);
    EXPECT_EQ(c.descartados, SeparaBins(c.valor.c_str(), g.t));
    EXPECT_EQ(c.n, g.t.n);
    for (std::size_t i = 0; i < g.t.n; ++i)
      EXPECT_LE(strnlen(g.t.bin[i], TAM_BIN + 1), TAM_BIN);
    EXPECT_EQ(std::string(sizeof g.guarda, '\x55'), std::string(g.guarda, sizeof g.guarda));
  }
  TabelaBins t;
  ASSERT_EQ(0, SeparaBins((std::string(495, ';') + "12345678").c_str(), t));
  EXPECT_STREQ("1234", t.bin[0]);
}

TEST_F(ConfigCalvaneTest, BinAnnouncementItems) {
  ListasBins l;
  ASSERT_EQ(0, SeparaBins("4000-4999;51;", l.credito));
  ASSERT_EQ(0, SeparaBins("6", l.debito));
  uint8_t out[64];
  const long n = MontaItensBins(l, out, sizeof out);
  // Lengths are entry plus type byte: "4000-4999" gives 0x0a, "51" gives 0x03 and "6" gives 0x02,
  // 18 bytes in all.
  const std::string esperado = std::string(
      "\x0a"
      "c4000-4999"
      "\x03"
      "c51"
      "\x02"
      "d6");
  ASSERT_EQ(static_cast<long>(esperado.size()), n);
  EXPECT_EQ(esperado, std::string(reinterpret_cast<char*>(out), esperado.size()));
  // One byte short of the 18 needed, the whole build returns -1.
  EXPECT_EQ(-1, MontaItensBins(l, out, esperado.size() - 1));
}

TEST_F(ConfigCalvaneTest, TableLoadBlockFlag) {
  // 4294967297 is 2^32 + 1, which a 32-bit cut would turn into 1; "1x" and a value under another
  // section must both read as 0.
  const struct {
    const char* arquivo;
    int esperado;
  } casos[] = {
      {"[Calvane]\nBloqueioDaCargaTabela=1\n", 1},
      {"[calvane]\nbloqueiodacargatabela=0\n", 0},
      {"[Calvane]\nBloqueioDaCargaTabela=4294967297\n", 0},
      {"[Calvane]\nBloqueioDaCargaTabela=1x\n", 0},
      {"[Outra]\nBloqueioDaCargaTabela=1\n", 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.arquivo);
    root_.Write("config/ZentuCfg.ini", c.arquivo);
    EXPECT_EQ(c.esperado, LeBloqueioCargaTabela());
  }
}

TEST_F(ConfigCalvaneTest, PathsOfACompany) {
  char out[TAM_CAMINHO_CALVANE];
  ASSERT_EQ(KR_SUCCESS, CaminhoEmpresa(kModeloTabelaTmp, "00000001", out, sizeof out));
  EXPECT_STREQ("/zentu/config/calvane/00000001/calvane.tmp", out);
  ASSERT_EQ(KR_SUCCESS, CaminhoBackupTabela("00000001", 9, out, sizeof out));
  EXPECT_STREQ("../config/Calvane/00000001/Calvane.009", out);
  // Each code is refused and leaves out empty: "123456789" has 9 characters, one more than the 8
  // allowed.
  for (const char* ruim : {"", "..", ".", "a/b", "a\\b", "123456789"}) {
    SCOPED_TRACE(ruim);
    EXPECT_EQ(KR_EINVAL, CaminhoEmpresa(kModeloTabelaIni, ruim, out, sizeof out));
    EXPECT_STREQ("", out);
  }
  EXPECT_EQ(KR_EINVAL, CaminhoBackupTabela("00000001", 10, out, sizeof out));
  // Twenty bytes cannot hold the company's ini path.
  EXPECT_EQ(KR_ENAMETOOLONG, CaminhoEmpresa(kModeloTabelaIni, "00000001", out, 20));
}

}  // namespace
