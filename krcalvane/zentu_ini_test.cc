/*
 * Exercises TZentuIni against a fresh product root from KR_TestRoot, which each test builds for
 * itself so that no file carries over from one test to the next. The tests cover how a company
 * code picks the file's folder and the default section, and which codes are refused. They check
 * that StrCurta writes fold names to lower case and cut the value, while std::string writes keep
 * names and values as given. They also cover refused writes leaving the file unchanged, listing
 * and removal, deletion of empty files, and reads of an absent file creating nothing.
 */
#include "zentu_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testsupport/kr_testroot.h"

namespace {

// One row of the path table: a company code and the expected path under the root, where an empty
// expected path means the code is refused.
struct CasoCaminho {
  const char* empresa;
  const char* esperado;  // below the root; "" for a refused code
};

TEST(TZentuIni, CaminhoPorEmpresa) {
  KR_TestRoot r;
  // Per the rows, "", "*" and a code starting with '*' use the shared config file. Eight digits
  // get their own folder under empresas, and twelve digits ("000000019999") land in the same
  // folder as their first eight. Codes holding "..", "." or a backslash are refused.
  const CasoCaminho casos[] = {
      {"", "\\Zentu\\config\\Calvane.ini"},
      {"*", "\\Zentu\\config\\Calvane.ini"},
      {"*00000001", "\\Zentu\\config\\Calvane.ini"},
      {"00000001", "\\Zentu\\config\\empresas\\00000001\\Calvane.ini"},
      {"000000019999", "\\Zentu\\config\\empresas\\00000001\\Calvane.ini"},
      {"..", ""},
      {"../../et", ""},
      {"a\\b", ""},
      {".", ""},
  };
  for (const CasoCaminho& c : casos) {
    // The same code goes to the constructor and to Caminho, so each row checks the path the object
    // itself would use.
    TZentuIni ini("\\Zentu", c.empresa, "Calvane");
    EXPECT_EQ(ini.Caminho(c.empresa, "Calvane"), c.esperado) << c.empresa;
  }
}

// One row of the section table: company, requested section, whether ArquivoSec succeeds, and the
// section name it reports.
struct CasoSecao {
  const char* empresa;
  const char* secao;
  bool ok;
  const char* usada;
};

TEST(TZentuIni, EscolhaDaSecao) {
  KR_TestRoot r;
  // With an empty section, the company code supplies it, cut to eight characters ("0000000123"
  // gives "00000001"). With no company, or "*", an empty section fails, while a named section is
  // used as given.
  const CasoSecao casos[] = {
      {"", "Geral", true, "Geral"},
      {"", "", false, ""},
      {"*", "", false, ""},
      {"0000000123", "", true, "00000001"},
      {"00000001", "BinsCredito", true, "BinsCredito"},
  };
  for (const CasoSecao& c : casos) {
    TZentuIni ini("\\Zentu", c.empresa, "Calvane");
    std::string caminho, usada;
    EXPECT_EQ(ini.ArquivoSec(c.secao, &caminho, &usada), c.ok) << c.empresa << "/" << c.secao;
    if (c.ok) {
      EXPECT_EQ(usada, c.usada);
    }
  }
}

// With neither a section nor a company, both write forms fail and the read returns its default,
// and the file must not come into being.
TEST(TZentuIni, SemSecaoNadaEscrito) {
  KR_TestRoot r;
  TZentuIni ini("\\Zentu", "", "Calvane");
  EXPECT_FALSE(ini.GravaVar("", "Chave", std::string("v")));
  EXPECT_FALSE(ini.GravaVar("", "Chave", StrCurta("v")));
  EXPECT_EQ(ini.LeVar("", "Chave", "padrao"), "padrao");
  EXPECT_FALSE(std::filesystem::exists(r.Path("config/Calvane.ini")));
}

// A StrCurta write stores section and key in lower case, and the upper-case read still finds them,
// so lookups ignore letter case.
TEST(TZentuIni, GravaVarCurtaEmMinusculas) {
  KR_TestRoot r;
  TZentuIni ini("\\Zentu", "", "Calvane");
  ASSERT_TRUE(ini.GravaVar("BinsCredito", "Bins", StrCurta("123456-123999")));
  std::string t = r.Read("config/Calvane.ini");
  EXPECT_NE(t.find("[binscredito]"), std::string::npos) << t;
  EXPECT_NE(t.find("bins=123456-123999"), std::string::npos) << t;
  EXPECT_EQ(ini.LeVar("BINSCREDITO", "BINS", ""), "123456-123999");
}

// A 300-character StrCurta value reads back as its first 255 characters.
TEST(TZentuIni, GravaVarCurtaCortaEm255) {
  KR_TestRoot r;
  TZentuIni ini("\\Zentu", "", "Calvane");
  ASSERT_TRUE(ini.GravaVar("S", "K", StrCurta(std::string(300, 'x'))));
  EXPECT_EQ(ini.LeVar("S", "K", ""), std::string(255, 'x'));
}

// A std::string write keeps the names' case on disk and the whole 100000-byte value.
TEST(TZentuIni, GravaVarTextoNomesComoDadosEValorInteiro) {
  KR_TestRoot r;
  TZentuIni ini("\\Zentu", "", "Calvane");
  std::string longo(100000, '7');
  ASSERT_TRUE(ini.GravaVar("BinsDebito", "Bins", longo));
  EXPECT_NE(r.Read("config/Calvane.ini").find("[BinsDebito]"), std::string::npos);
  EXPECT_EQ(ini.LeVar("binsdebito", "bins", ""), longo);
  // Windows-1252 bytes pass as they are.
  ASSERT_TRUE(ini.GravaVar("Geral", "Nome", std::string("Jo\xE3o")));
  EXPECT_EQ(ini.LeVar("Geral", "Nome", ""), "Jo\xE3o");
}

// Writes rejected for a line break in the value, '=' in the key or a NUL inside the key must add
// nothing, so only "A=1" is listed.
TEST(TZentuIni, GravaVarRecusadaNaoPassaPorSucesso) {
  KR_TestRoot r;
  TZentuIni ini("\\Zentu", "", "Calvane");
  ASSERT_TRUE(ini.GravaVar("Geral", "A", std::string("1")));
  EXPECT_FALSE(ini.GravaVar("Geral", "B", std::string("linha\r\nquebrada")));
  EXPECT_FALSE(ini.GravaVar("Geral", "C=D", std::string("x")));
  // The length argument keeps the NUL inside the key; a plain literal would end at it.
  EXPECT_FALSE(ini.GravaVar("Geral", std::string("E\0F", 3), std::string("x")));
  std::vector<std::string> vars;
  ini.LeVars("Geral", &vars);
  EXPECT_EQ(vars, std::vector<std::string>{"A=1"});
}

// Company 00000002 with an empty section writes under [00000002] in that company's own folder.
TEST(TZentuIni, EmpresaGravaNaSuaPastaESecao) {
  KR_TestRoot r;
  TZentuIni ini("\\Zentu", "00000002", "Calvane");
  ASSERT_TRUE(ini.GravaVar("", "CodigoEstabelecimento", StrCurta("123")));
  std::string t = r.Read("config/empresas/00000002/Calvane.ini");
  EXPECT_NE(t.find("[00000002]"), std::string::npos) << t;
  EXPECT_EQ(ini.LeVar("", "codigoestabelecimento", ""), "123");
}

// A refused company code fails both the write and Inicializa, and the read falls back to its
// default.
TEST(TZentuIni, EmpresaRecusadaNaoEscreveForaDaRaiz) {
  KR_TestRoot r;
  TZentuIni ini("\\Zentu", "../../x", "Calvane");
  EXPECT_FALSE(ini.GravaVar("S", "K", std::string("v")));
  EXPECT_FALSE(ini.Inicializa("../../x"));
  EXPECT_EQ(ini.LeVar("S", "K", "d"), "d");
}

// The file is named "calvane" here while the file on disk is Calvane.ini, and every check below
// expects it to be found.
TEST(TZentuIni, ListasExisteSetorERemocoes) {
  KR_TestRoot r;
  r.Write("config/Calvane.ini", "[Geral]\r\nA=1\r\nB=2\r\n[00000001]\r\nCodigoEstabelecimento=9\r\n");
  TZentuIni ini("\\Zentu", "", "calvane");
  std::vector<std::string> l;
  ini.LeSecs(&l);
  EXPECT_EQ(l, (std::vector<std::string>{"Geral", "00000001"}));
  ini.LeVars("geral", &l);
  EXPECT_EQ(l, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_TRUE(ini.ExisteSetor("GERAL"));
  EXPECT_FALSE(ini.ExisteSetor("BinsCredito"));
  EXPECT_TRUE(ini.RemoveVar("Geral", "A"));
  EXPECT_EQ(ini.LeVar("Geral", "A", "-"), "-");
  EXPECT_EQ(ini.LeVar("Geral", "B", "-"), "2");
  EXPECT_TRUE(ini.RemoveSec("00000001"));
  EXPECT_FALSE(ini.ExisteSetor("00000001"));
  EXPECT_TRUE(ini.ExisteSetor("Geral"));
}

// An empty file is deleted both when the object is built and when it is destroyed. A file with
// content stays, and TamanhoArquivo gives its 10 bytes (3+2+3+2) or 0 for a missing file.
TEST(TZentuIni, ArquivoVazioApagadoNaCriacaoENaDestruicao) {
  KR_TestRoot r;
  r.Write("config/Calvane.ini", "");
  {
    TZentuIni ini("\\Zentu", "", "Calvane");
    EXPECT_FALSE(std::filesystem::exists(r.Path("config/Calvane.ini")));
    r.Write("config/Calvane.ini", "");
  }
  EXPECT_FALSE(std::filesystem::exists(r.Path("config/Calvane.ini")));
  r.Write("config/Calvane.ini", "[a]\r\nb=c\r\n");
  TZentuIni ini("\\Zentu", "", "Calvane");
  EXPECT_TRUE(ini.Existe("", "Calvane"));
  EXPECT_EQ(TZentuIni::TamanhoArquivo(r.Path("config/Calvane.ini")), 10u);
  EXPECT_EQ(TZentuIni::TamanhoArquivo(r.Path("config/Falta.ini")), 0u);
}

// A read-only file (mode 0444) is still removed, and a second Remove on the missing file also
// reports success.
TEST(TZentuIni, RemoveArquivoSomenteLeitura) {
  KR_TestRoot r;
  r.Write("config/Calvane.ini", "[a]\r\nb=c\r\n");
  chmod(r.Path("config/Calvane.ini").c_str(), 0444);
  TZentuIni ini("\\Zentu", "", "Calvane");
  EXPECT_TRUE(ini.Remove("", "Calvane"));
  EXPECT_FALSE(std::filesystem::exists(r.Path("config/Calvane.ini")));
  EXPECT_TRUE(ini.Remove("", "Calvane"));  // already gone
}

// With the config tree deleted, Inicializa rebuilds config/empresas/00000007, and Inicializa("")
// succeeds as well.
TEST(TZentuIni, InicializaCriaAsPastas) {
  KR_TestRoot r;
  std::filesystem::remove_all(r.Path("config"));
  TZentuIni ini("\\Zentu", "00000007", "Calvane");
  EXPECT_TRUE(ini.Inicializa("00000007"));
  EXPECT_TRUE(std::filesystem::is_directory(r.Path("config/empresas/00000007")));
  EXPECT_TRUE(ini.Inicializa(""));
}

}  // namespace

namespace {

// Reads of an absent company file give defaults and clear the pre-filled list. They must not
// create the empresas folder.
TEST(TZentuIni, LeituraDeArquivoAusenteNaoCriaNada) {
  KR_TestRoot r;
  TZentuIni ini("\\Zentu", "00000001", "Calvane");
  EXPECT_EQ(ini.LeVar("", "CodigoEstabelecimento", "padrao"), "padrao");
  std::vector<std::string> l{"x"};
  ini.LeSecs(&l);
  EXPECT_TRUE(l.empty());
  EXPECT_FALSE(ini.ExisteSetor("00000001"));
  EXPECT_FALSE(ini.RemoveSec("00000001"));
  EXPECT_FALSE(std::filesystem::exists(r.Path("config/empresas")));
}

}  // namespace
