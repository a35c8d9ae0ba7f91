/*
 * Tests the installation queries and helpers of lib.h, on small INI and .cnf files written through
 * KR_TestRoot and read back with the root "\Zentu", or on in-memory buffers. The refused-privilege
 * test registers a DialogoTeste so the dialog it shows can be inspected. The table-driven tests
 * stream each case's inputs, so a failure names its case.
 */
#include "lib.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testsupport/dialogo_teste.h"
#include "testsupport/kr_testroot.h"

namespace {

TEST(Lib, RaizDoCfZentu) {
  KR_TestRoot r;
  std::string prog = r.Path("bin/CfgZentu.exe");
  EXPECT_EQ(LerRaizPathZentu(prog), "\\Zentu");  // no file
  r.Write("bin/CfZentu.ini", "[config]\r\nraiz=\r\n");
  EXPECT_EQ(LerRaizPathZentu(prog), "\\Zentu");  // empty
  // Section and key are written in another case and still expected to be found; the trailing '\'
  // is dropped.
  r.Write("bin/CfZentu.ini", "[Config]\r\nRAIZ=D:\\Produto\\\r\n");
  EXPECT_EQ(LerRaizPathZentu(prog), "D:\\Produto");
  r.Write("bin/CfZentu.ini", "[config]\r\nraiz=/opt/zentu/\r\n");
  EXPECT_EQ(LerRaizPathZentu(prog), "/opt/zentu");
}

// One case of ModoEDuplicidade: the contents of ZentuCfg.ini and ConfLog.ini (null: not written)
// and the two expected answers.
struct CasoModo {
  const char* zentucfg;  // null: no file
  const char* conflog;
  bool multi;
  bool dupl;
};

TEST(Lib, ModoEDuplicidade) {
  // The fourth case has no ConfLog.ini, so TipoLog reads empty and duplication is allowed; the
  // sixth has TipoLog=3 and is refused even with SIM.
  const CasoModo casos[] = {
      {nullptr, nullptr, false, false},
      {"[config]\r\nTipoConfZentu=\r\n", nullptr, false, false},
      {"[config]\r\nTipoConfZentu=multiempresa\r\n", nullptr, true, false},
      {"[CONFIG]\r\ntipoconfzentu=MultiEmpresa\r\nPermiteDuplEstab=sim\r\n", nullptr, true, true},
      {"[config]\r\nTipoConfZentu=monoempresa\r\nPermiteDuplEstab=SIM\r\n", "[log]\r\nTipoLog=2\r\n", false,
       true},
      {"[config]\r\nPermiteDuplEstab=SIM\r\n", "[log]\r\nTipoLog=3\r\n", false, false},
      {"[config]\r\nPermiteDuplEstab=NAO\r\n", "[log]\r\nTipoLog=1\r\n", false, false},
  };
  // r is declared inside the loop, so each case creates its own KR_TestRoot.
  for (const CasoModo& c : casos) {
    KR_TestRoot r;
    if (c.zentucfg) r.Write("config/ZentuCfg.ini", c.zentucfg);
    if (c.conflog) r.Write("config/ConfLog.ini", c.conflog);
    EXPECT_EQ(ZentuMultiEmpresa("\\Zentu"), c.multi) << (c.zentucfg ? c.zentucfg : "-");
    EXPECT_EQ(PermiteDuplicidadeEstabelecimento("\\Zentu"), c.dupl) << (c.zentucfg ? c.zentucfg : "-");
  }
}

TEST(Lib, EmpresasDosArquivosCnf) {
  KR_TestRoot r;
  // Starts with junk to show that LerEmpresas clears the list.
  std::vector<std::string> l{"lixo"};
  LerEmpresas("\\Zentu", &l);
  EXPECT_TRUE(l.empty());  // no config folder
  r.Write("config/00000002.cnf", "x");
  // The upper-case extension is expected to be listed as well, while Calvane.ini and the .cnf
  // outside config/ are not.
  r.Write("config/00000001.CNF", "x");
  r.Write("config/Calvane.ini", "x");
  r.Write("00000009.cnf", "x");
  LerEmpresas("\\Zentu", &l);
  EXPECT_EQ(l, (std::vector<std::string>{"00000001", "00000002"}));
  EXPECT_TRUE(ExisteEmpresa("\\Zentu", "00000002"));
  EXPECT_FALSE(ExisteEmpresa("\\Zentu", "00000003"));
  EXPECT_FALSE(ExisteEmpresa("\\Zentu", ""));
  // Refused for its backslash, even though 00000009.cnf exists one folder up.
  EXPECT_FALSE(ExisteEmpresa("\\Zentu", "..\\00000009"));
}

TEST(Lib, Privilegio) {
  struct Caso {
    int requerido, nivel;
    bool ok;
  };
  // Against VerPrivilegio: {4, 2} fails at the level-2 rule, {1, 4} at the rule for required 1,
  // and {0, 2} passes because nothing is required.
  const Caso casos[] = {
      {0, 2, true}, {0, 4, true},  {1, 2, false}, {1, 4, false}, {1, 1, true},
      {1, 3, true}, {4, 2, false}, {4, 4, true},  {4, 1, true},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(VerPrivilegio(c.requerido, c.nivel), c.ok) << c.requerido << "/" << c.nivel;
}

TEST(Lib, PrivilegioRecusadoMostraMensagem30) {
  DialogoTeste dlg;
  // Level 1 meets required 4, so no dialog is recorded.
  EXPECT_TRUE(VerPrivilegioEx("Cfg", 4, 1));
  EXPECT_TRUE(dlg.vistos.empty());
  EXPECT_FALSE(VerPrivilegioEx("Cfg", 4, 2));
  ASSERT_EQ(dlg.vistos.size(), 1u);
  // The built-in text of message 30, as no message reader is registered here.
  EXPECT_EQ(dlg.vistos[0].texto, "Usu\xE1rio n\xE3o autorizado para essa op\xE7\xE3o.");
  EXPECT_EQ(dlg.vistos[0].titulo, TextoMensagem(MSG_TITULO_ERRO));
  EXPECT_EQ(dlg.vistos[0].icone, TIconeDlg::Erro);
}

TEST(Lib, NivelDaTabelaDeCallBack) {
  unsigned char tab[kTamTabCallBack] = {};
  tab[63] = 4;
  tab[64] = 1;
  // Byte 63 is the low byte: 0x04 + (0x01 << 8) = 0x0104.
  EXPECT_EQ(NivelOperador(tab), 0x0104);
}

TEST(Lib, SomenteLetrasNumeros) {
  // k is an int in 0..255, so the expected answer does not depend on whether char is signed.
  for (int k = 0; k < 256; ++k) {
    char c = static_cast<char>(k);
    bool passa = k == 8 || k == 9 || k == 10 || k == 13 || k == 27 || (k >= '0' && k <= '9') ||
                 (k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z');
    SomenteLetrasNumeros(c);
    EXPECT_EQ(c, passa ? static_cast<char>(k) : '\0') << k;
  }
}

TEST(Lib, PegaCampoDadosConfig) {
  const char lista[] =
      "00000001;Loja A\0"
      "00000002;Loja B;extra\0"
      "00000003\0";
  const std::size_t n = sizeof lista;  // ends with the terminating NULs
  struct Caso {
    int entrada, campo;
    bool ok;
    const char* esperado;
  };
  // {3, 2}: the third entry has no ';'; {4, 1}: the fourth entry is the empty one before the
  // literal's last NUL, which ends the list; {0, 1} and {1, 3} are arguments the function refuses.
  const Caso casos[] = {
      {1, 1, true, "00000001"}, {1, 2, true, "Loja A"}, {2, 2, true, "Loja B"}, {3, 1, true, "00000003"},
      {3, 2, false, ""},        {4, 1, false, ""},      {0, 1, false, ""},      {1, 3, false, ""},
  };
  for (const Caso& c : casos) {
    // Starting from "lixo" checks that saida is emptied on failure too.
    std::string s = "lixo";
    EXPECT_EQ(PegaCampoDadosConfig(lista, n, c.entrada, &s, c.campo), c.ok) << c.entrada << "/" << c.campo;
    EXPECT_EQ(s, c.esperado);
  }
  // An entry cut by the buffer's end is read no further than the count.
  char cortado[8];
  std::memcpy(cortado, "1234;678", 8);
  std::string s;
  EXPECT_TRUE(PegaCampoDadosConfig(cortado, 8, 1, &s, 2));
  EXPECT_EQ(s, "678");
  // The first entry already fills all 8 bytes, so there is no second one.
  EXPECT_FALSE(PegaCampoDadosConfig(cortado, 8, 2, &s, 1));
}

}  // namespace
