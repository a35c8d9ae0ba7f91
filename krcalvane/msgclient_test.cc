/*
 * Tests the dialog routing of msgclient with no service and with a DialogoTeste whose answers are
 * preset, and the choice between the registered reader's texts and the built-in ones.
 */
#include "msgclient.h"

#include <gtest/gtest.h>

#include "testsupport/dialogo_teste.h"

namespace {

TEST(Msgclient, SemServicoNadaEAceito) {
  DefineServicoDialogo(nullptr);
  EXPECT_EQ(CaixaDlgMensagemEx("t", "q", {"Atual", "Todas", "Cancelar"}, 3), 0);
  EXPECT_FALSE(PerguntaSimNao("t", "q", true));
  // Only has to return: with no service nothing is shown.
  MostraMensagem("t", "m", TIconeDlg::Aviso);
}

TEST(Msgclient, BotoesComNomes) {
  DialogoTeste dlg;
  const std::vector<std::string> botoes = {"Atual", "Todas", "Cancelar"};
  struct Caso {
    int num_botoes;
    int escolha;  // the service's answer (index)
    int resultado;
  };
  // {0, 0, 0} returns before the service is called, so seven dialogs are recorded; vistos[5] is
  // the {2, 2} call and vistos[6] the {9, 2} call.
  const Caso casos[] = {
      {3, 0, 1}, {3, 1, 2}, {3, 2, 3}, {3, -1, 0}, {3, 3, 0},  // out of range: closed
      {2, 2, 0},                                               // only two shown
      {9, 2, 3},                                               // no more than given
      {0, 0, 0},
  };
  for (const Caso& c : casos) {
    dlg.escolha = c.escolha;
    EXPECT_EQ(CaixaDlgMensagemEx("Excluir", "Qual configura\xE7\xE3o deseja excluir ?", botoes, c.num_botoes),
              c.resultado)
        << c.num_botoes << "/" << c.escolha;
  }
  ASSERT_FALSE(dlg.vistos.empty());
  EXPECT_EQ(dlg.vistos[0].botoes, botoes);
  EXPECT_EQ(dlg.vistos[5].botoes.size(), 2u);
  EXPECT_EQ(dlg.vistos[6].botoes.size(), 3u);
}

TEST(Msgclient, PerguntaComRespostaPreselecionada) {
  DialogoTeste dlg;
  dlg.resposta_sim = true;
  EXPECT_TRUE(PerguntaSimNao("t", "Deseja?", false));
  // false for sim_preselecionado is expected to be recorded as 0.
  EXPECT_EQ(dlg.vistos.back().preselecionado, 0);
}

bool LeitorTeste(int n, std::string* t) {
  if (n != MSG_LOG_USUARIO) return false;
  *t = "User........:";
  return true;
}

TEST(Msgclient, TextosDaTabelaOuInternos) {
  // Runs before any reader is registered, so the built-in text answers; 999 has none and gives "".
  EXPECT_EQ(TextoMensagem(MSG_ATENCAO), "ATEN\xC7\xC3O");
  EXPECT_EQ(TextoMensagem(999), "");
  DefineLeitorMensagem(LeitorTeste);
  EXPECT_EQ(TextoMensagem(MSG_LOG_USUARIO), "User........:");
  // LeitorTeste has no text for 307, so the built-in one is used.
  EXPECT_EQ(TextoMensagem(MSG_LOG_FONTE), "Fonte.......:");
  // Unregistering keeps the test reader out of later tests.
  DefineLeitorMensagem(nullptr);
}

}  // namespace
