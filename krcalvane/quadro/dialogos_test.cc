/*
 * Tests ScriptedDialogs and the button-row helpers: a script used up in order, with its answers
 * returned and its dialogs recorded; each kind of mismatch and the fallback answer it yields; a
 * script left unfinished; and Offers across every row and answer.
 */
#include "quadro/dialogos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace quadro {
namespace {

TEST(ScriptedDialogsTest, AnswersFromTheScriptInOrderAndRecordsWhatWasShown) {
  ScriptedDialogs d;
  // The Expect calls chain because each returns the same object. ExpectMessage with no answer
  // scripts kOk.
  d.ExpectMessage("Bin existente.").ExpectQuestion("Sair?", Answer::kYes).ExpectChoice("Qual?", "Todas");
  EXPECT_EQ(d.Message("Cfg", "Bin existente.", Icon::kWarning, Buttons::kOk), Answer::kOk);
  EXPECT_EQ(d.Question("Cfg", "Sair?", Icon::kQuestion, Answer::kNo), Answer::kYes);
  // Choose reports the position of the scripted label, so "Todas" in the second place gives 1.
  EXPECT_EQ(d.Choose("Cfg", "Qual?", Icon::kQuestion, {"Atual", "Todas", "Cancelar"}), 1u);
  // Done holds only because all three entries were used and none failed.
  EXPECT_TRUE(d.Done());
  ASSERT_EQ(d.shown().size(), 3u);
  EXPECT_EQ(d.shown()[0].icon, Icon::kWarning);
  EXPECT_EQ(d.shown()[1].preselected, Answer::kNo);
  EXPECT_EQ(d.shown()[2].choices, (std::vector<std::string>{"Atual", "Todas", "Cancelar"}));
  EXPECT_EQ(d.shown()[2].caption, "Cfg");
}

// Each way a dialog can fail the script, and the answer that leaves the form where it was.
TEST(ScriptedDialogsTest, ADialogOffScriptFailsAndIsAnsweredSafely) {
  // Each case scripts a fresh service, shows one dialog and names the answer expected back.
  struct Caso {
    const char* nome;
    std::function<void(ScriptedDialogs&)> roteiro;
    std::function<std::size_t(ScriptedDialogs&)> dialogo;  // the answer, as a number across kinds
    std::size_t resposta;
  };
  // Answers are cast to size_t so that enum answers and Choose indices fit one table column.
  const auto n = [](Answer a) { return static_cast<std::size_t>(a); };
  // In "another text" the fallback for a lone Ok row is kOk itself, since that is the only button
  // offered.
  const Caso casos[] = {
      {"a question after the script ran out", [](ScriptedDialogs&) {},
       [&](ScriptedDialogs& d) { return n(d.Question("c", "Sair?", Icon::kQuestion, Answer::kYes)); },
       n(Answer::kNo)},
      {"a message where a question was expected",
       [](ScriptedDialogs& d) { d.ExpectQuestion("", Answer::kYes); },
       [&](ScriptedDialogs& d) { return n(d.Message("c", "x", Icon::kError, Buttons::kOkCancel)); },
       n(Answer::kCancel)},
      {"another text", [](ScriptedDialogs& d) { d.ExpectMessage("a", Answer::kOk); },
       [&](ScriptedDialogs& d) { return n(d.Message("c", "b", Icon::kError, Buttons::kOk)); },
       n(Answer::kOk)},
      {"an answer the buttons do not offer", [](ScriptedDialogs& d) { d.ExpectMessage("", Answer::kYes); },
       [&](ScriptedDialogs& d) { return n(d.Message("c", "x", Icon::kError, Buttons::kOkCancel)); },
       n(Answer::kCancel)},
      {"ok to a yes/no question", [](ScriptedDialogs& d) { d.ExpectQuestion("", Answer::kOk); },
       [&](ScriptedDialogs& d) { return n(d.Question("c", "x", Icon::kQuestion, Answer::kYes)); },
       n(Answer::kNo)},
      {"a button the dialog does not have", [](ScriptedDialogs& d) { d.ExpectChoice("", "Todas"); },
       [](ScriptedDialogs& d) {
         // Neither label equals the scripted "Todas", so kind and text match but Choose still
         // fails.
         return d.Choose("c", "x", Icon::kNone, {"Continuar", "Cancelar"});
       },
       kNoChoice},
      {"a choice where a message was expected", [](ScriptedDialogs& d) { d.ExpectMessage(""); },
       [](ScriptedDialogs& d) { return d.Choose("c", "x", Icon::kNone, {"Continuar"}); }, kNoChoice},
  };
  // Every case shows exactly one dialog, so each must leave one recorded dialog and one failure,
  // with Done false.
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    ScriptedDialogs d;
    // A new service per case keeps one case's failures and entries out of the next.
    caso.roteiro(d);
    EXPECT_EQ(caso.dialogo(d), caso.resposta);
    EXPECT_EQ(d.failures().size(), 1u);
    EXPECT_FALSE(d.Done());
    EXPECT_EQ(d.shown().size(), 1u);
  }
}

TEST(ScriptedDialogsTest, AnExpectedDialogNeverShownLeavesTheScriptUndone) {
  ScriptedDialogs d;
  d.ExpectMessage("A importacao foi finalizada.");
  // Done is false with no failures, because the pending entry alone keeps the script undone.
  EXPECT_FALSE(d.Done());
  EXPECT_EQ(d.pending(), 1u);
  EXPECT_TRUE(d.failures().empty());
}

TEST(DialogNamesTest, EachButtonRowOffersItsButtonsOnly) {
  struct Caso {
    Buttons botoes;
    std::vector<Answer> oferece;
  };
  const Caso casos[] = {
      {Buttons::kOk, {Answer::kOk}},
      {Buttons::kOkCancel, {Answer::kOk, Answer::kCancel}},
      {Buttons::kYesNo, {Answer::kYes, Answer::kNo}},
      {Buttons::kYesNoCancel, {Answer::kYes, Answer::kNo, Answer::kCancel}},
  };
  // Every Answer, kNone included, is tried against every row, so the test also proves that no row
  // offers anything outside its list.
  const Answer todas[] = {Answer::kNone, Answer::kOk, Answer::kCancel, Answer::kYes, Answer::kNo};
  for (const auto& caso : casos) {
    for (Answer a : todas) {
      const bool esperado = std::find(caso.oferece.begin(), caso.oferece.end(), a) != caso.oferece.end();
      // The streamed names identify the row and answer of a failing check in the test output.
      EXPECT_EQ(Offers(caso.botoes, a), esperado) << ButtonsName(caso.botoes) << " " << AnswerName(a);
    }
  }
}

}  // namespace
}  // namespace quadro
