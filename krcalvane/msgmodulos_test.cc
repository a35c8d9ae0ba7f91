/*
 * Tests the process-wide message table: each test first calls RestauraMensagens to bring back the
 * built-in texts, LeMensagens fetches a message by its number from 1, and CarregaMsg replaces
 * texts with values read from the translation file that config/TabTraducao.ini names below a
 * temporary product root.
 */
#include "msgmodulos.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/kr_testroot.h"

namespace {

std::string Msg(int n) {
  // Filled in beforehand so that a message that comes back empty shows LeMensagens really cleared
  // the string.
  std::string t = "lixo";
  LeMensagens(&t, n);
  return t;
}

TEST(LeMensagens, TextosEmbutidosEForaDoIntervalo) {
  RestauraMensagens();
  const struct {
    int n;
    const char* chave;
    std::string texto;
  } casos[] = {
      {8, "MsgAtencao", "ATEN\xC7\xC3O"},
      {220, "MsgNao", "N\xE3o"},
      {306, "MsgLOGUsuario", "Usu\xE1rio.....:"},
      {690, "MsgImpossivelGerarArqTemp",
       "N\xE3o foi poss\xEDvel gerar o arquivo tempor\xE1rio no diret\xF3rio [%s]"},
      {1, "", ""},
      {703, "", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Msg(c.n), c.texto);
    // The table is indexed from 0, so message n is entry n-1; its key is read as a short string at
    // kMsgOffChave.
    EXPECT_EQ(LeTextoCurto(Tabela_Msg_Modulos()[c.n - 1].bytes + kMsgOffChave), c.chave);
  }
  // Numbers outside the entries checked above give an empty text.
  EXPECT_EQ(Msg(0), "");
  EXPECT_EQ(Msg(704), "");
  EXPECT_EQ(Msg(-1), "");
}

TEST(CarregaMsg, TraduzOsTextosComValor) {
  RestauraMensagens();
  KR_TestRoot r;
  // The translation file's path is given below the root "\Zentu" that CarregaMsg receives.
  r.Write("config/TabTraducao.ini", "[CfZentu]\r\nNomeArqTraducao=\\Zentu\\config\\en.ini\r\n");
  r.Write("config/en.ini",
          "[TabTraducao]\r\nMsgSim=Yes\r\nMsgNao=\r\nMsgSenha=" + std::string(300, 'P') + "\r\n=Vazia\r\n");
  CarregaMsg("\\Zentu");
  EXPECT_EQ(Msg(219), "Yes");
  EXPECT_EQ(Msg(220), "N\xE3o");               // empty value: kept
  EXPECT_EQ(Msg(206), std::string(255, 'P'));  // cut to the short string
  EXPECT_EQ(Msg(1), "");                       // no key: never translated
  // The table outlives the test, so the built-in texts are put back for whatever runs next.
  RestauraMensagens();
}

TEST(CarregaMsg, SemArquivoDeTraducaoNadaMuda) {
  RestauraMensagens();
  // No TabTraducao.ini, an empty file name, and a file that does not exist.
  const char* configs[] = {nullptr, "[CfZentu]\r\nNomeArqTraducao=\r\n",
                           "[CfZentu]\r\nNomeArqTraducao=\\Zentu\\config\\falta.ini\r\n"};
  for (const char* c : configs) {
    KR_TestRoot r;
    if (c) r.Write("config/TabTraducao.ini", c);
    CarregaMsg("\\Zentu");
    EXPECT_EQ(Msg(219), "Sim");
  }
}

}  // namespace
