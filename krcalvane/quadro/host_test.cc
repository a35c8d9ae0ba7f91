// The form layer driven as a host drives it: an example form built the way the plug-in's forms are built,
// acted on only through host.h and answered by scripted dialogs.
#include "quadro/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quadro/dialogos.h"
#include "quadro/registro.h"

namespace quadro {
namespace {

// The limit checked by Incluir. The warning text spells the same number.
constexpr int kMaxItens = 3;

// A small form: a company combo and a digits-only code on the first page, a list of items in a grid on the
// second, Salvar enabled while something is modified, Retornar as the cancel button.
class FormExemplo : public Form {
 public:
  explicit FormExemplo(DialogService& dialogs) : Form("TFormExemplo", "FormExemplo", dialogs) {
    set_caption("Exemplo");
    // Two pages: Dados holds the combo, the code and the check box, and Itens holds the item edit,
    // the grid and its buttons. The tests expect the controls of the inactive page to be hidden.
    auto& paginas = Add<PageControl>("Paginas");
    auto& dados = paginas.Add<Page>("PaginaDados");
    dados.set_caption("Dados");
    auto& grade_pagina = paginas.Add<Page>("PaginaGrade");
    grade_pagina.set_caption("Itens");

    combo_ = &dados.Add<ComboBox>("ComboEmpresa");
    // Eight characters, because the combo's on_exit treats any other length as an error and clears
    // the text.
    combo_->set_max_length(8);
    combo_->set_hint("Digite ou Selecione a empresa.");
    codigo_ = &dados.Add<Edit>("EditCodigo");
    // Six characters, so the seventh digit typed finds the edit full (see the typing cases).
    codigo_->set_max_length(6);
    ativo_ = &dados.Add<CheckBox>("CheckAtivo");
    ativo_->set_caption("Ativo");

    item_ = &grade_pagina.Add<Edit>("EditItem");
    grade_ = &grade_pagina.Add<Grid>("GradeItens");
    // Row 0 is the fixed header "Item", and a row count of 2 leaves one empty row for the first
    // item.
    grade_->set_fixed_rows(1);
    grade_->set_row_count(2);
    grade_->SetCell(0, 0, "Item");
    auto& incluir = grade_pagina.Add<Button>("BotaoIncluir");
    auto& excluir_item = grade_pagina.Add<Button>("BotaoExcluirItem");

    salvar_ = &Add<Button>("BotaoSalvar");
    salvar_->set_caption("&Salvar");
    auto& retornar = Add<Button>("BotaoRetornar");
    retornar.set_caption("&Retornar");
    // The cancel button, which host::Escape clicks.
    retornar.set_cancel(true);

    // Fills the list and selects the first company each time the form shows, then clears the
    // modified state so that Salvar starts disabled and the combo enabled.
    on_show = [this](Control&) {
      combo_->set_items({"00000001", "00000002"});
      combo_->set_item_index(0);
      Modificado(false);
      log.push_back("show");
    };
    // Asks only when something is modified. The question preselects No, and any answer but Yes
    // keeps the form open.
    on_close_query = [this](Form&, bool& allow) {
      allow = !modificado_ || this->dialogs().Question("Exemplo", "Deseja sair sem salvar as alteracoes ?",
                                                       Icon::kQuestion, Answer::kNo) == Answer::kYes;
    };
    on_close = [this](Control&) { log.push_back("close"); };

    combo_->on_enter = [this](Control& c) { log.push_back("enter " + c.name()); };
    // Runs when the focus leaves the combo, before the control clicked next acts. A text that is
    // not exactly 8 characters shows an error and is cleared.
    combo_->on_exit = [this](Control& c) {
      log.push_back("exit " + c.name());
      if (combo_->text().size() != 8) {
        this->dialogs().Message("Exemplo", "Codigo da Empresa nao contem 8 digitos.", Icon::kError,
                                Buttons::kOk);
        combo_->set_text({});
      }
    };
    combo_->on_change = [this](Control& c) { log.push_back("change " + c.name()); };
    codigo_->on_enter = [this](Control& c) { log.push_back("enter " + c.name()); };
    codigo_->on_exit = [this](Control& c) { log.push_back("exit " + c.name()); };
    // Digits only; the letter O typed for a zero becomes one.
    codigo_->on_key_press = [](Control&, char& key) {
      if (key == 'O' || key == 'o') key = '0';
      // The order matters: 'O' becomes '0' before the digit test. Any other non-digit except
      // backspace becomes '\0', and the typing cases expect nothing added for it.
      if ((key < '0' || key > '9') && key != kKeyBackspace) key = '\0';
    };
    codigo_->on_change = [this](Control&) {
      ++mudancas;
      // Any change to the code marks the form modified, which also disables the combo.
      Modificado(true);
    };
    ativo_->on_click = [this](Control&) { Modificado(true); };
    salvar_->on_click = [this](Control&) {
      salvo = codigo_->text();
      Modificado(false);
    };
    retornar.on_click = [this](Control&) { Close(); };
    paginas.on_change = [this](Control& c) {
      log.push_back("page " + std::to_string(static_cast<PageControl&>(c).active_page()));
    };

    incluir.on_click = [this](Control&) { Incluir(); };
    // A cell can be selected only when its row has text in column 0, so the empty row after the
    // last item is refused.
    grade_->on_select_cell = [this](Grid& g, int row, int, bool& allow) { allow = !g.Cell(row, 0).empty(); };
    excluir_item.on_click = [this](Control&) { ExcluirItem(); };
  }

  // The handler trace that the focus tests compare entry by entry.
  std::vector<std::string> log;
  // The number of on_change runs of the code edit.
  int mudancas = 0;
  // The code's text at the last Salvar click.
  std::string salvo;

 private:
  // Salvar and the combo are enabled opposite to each other, so the company is fixed while there
  // are unsaved changes.
  void Modificado(bool m) {
    modificado_ = m;
    salvar_->set_enabled(m);
    combo_->set_enabled(!m);
  }

  // Counts items from row 1, below the header, up to the first empty cell in column 0. With rows
  // "Item", "a;", "b;", "" it returns 2.
  int Itens() const {
    int n = 0;
    while (!grade_->Cell(n + 1, 0).empty())
      ++n;
    return n;
  }

  void Incluir() {
    const int n = Itens();
    if (n >= kMaxItens) {
      dialogs().Message("Exemplo", "Nao e possivel adicionar mais do que 3 itens.", Icon::kWarning,
                        Buttons::kOk);
      return;
    }
    // Each item is stored with a trailing ';', which the grid test expects as "123456;".
    grade_->SetCell(n + 1, 0, item_->text() + ";");
    // With n items already there, the new item is at row n+1 and the empty row at n+2, hence n+3
    // rows.
    grade_->set_row_count(n + 3);  // one empty row after the last item
    item_->set_text({});
    Modificado(true);
  }

  void ExcluirItem() {
    // The selected row is the one offered for deletion, and its text is quoted in the question.
    const int row = grade_->row();
    const std::size_t escolha = dialogs().Choose("Exemplo", "Excluir " + grade_->Cell(row, 0) + " ?",
                                                 Icon::kQuestion, {"Este", "Todos", "Cancelar"});
    if (escolha == 0) {
      for (int r = row; r + 1 < grade_->row_count(); ++r)
        grade_->SetCell(r, 0, grade_->Cell(r + 1, 0));
      grade_->set_row_count(grade_->row_count() - 1);
    } else if (escolha == 1) {
      grade_->set_row_count(1);
      grade_->set_row_count(2);
    } else {
      return;
    }
    // Only a real deletion marks the form modified.
    Modificado(true);
  }

  // Set in the constructor from the references Add returns; the handlers reach the controls
  // through them.
  ComboBox* combo_;
  Edit* codigo_;
  CheckBox* ativo_;
  Edit* item_;
  Grid* grade_;
  Button* salvar_;
  bool modificado_ = false;
};

// A linear search by name that returns null when no state has that name.
const ControlState* Estado(const std::vector<ControlState>& estados, const std::string& nome) {
  for (const auto& e : estados) {
    if (e.name == nome) return &e;
  }
  return nullptr;
}

class HostTest : public ::testing::Test {
 protected:
  // Registers the class and creates the form under a lower-case name, which the test expects the
  // registry to find. The form is then shown, so every test starts from the state on_show leaves.
  void SetUp() override {
    ASSERT_TRUE(registro_.Register("TFormExemplo",
                                   [](DialogService& d) { return std::make_unique<FormExemplo>(d); }));
    form_ = registro_.Create("tformexemplo", dialogs_);
    ASSERT_NE(form_, nullptr);
    host::Show(*form_);
  }
  // Each test must use its whole script without failures. Any unscripted dialog appears here as a
  // failure line.
  void TearDown() override {
    EXPECT_EQ(dialogs_.failures(), std::vector<std::string>{});
    EXPECT_EQ(dialogs_.pending(), 0u);
  }

  FormExemplo& exemplo() { return static_cast<FormExemplo&>(*form_); }
  // Takes a new snapshot on each call, so every read reflects the latest action. A missing name
  // fails the test and yields a default state.
  ControlState estado(const std::string& nome) {
    const auto estados = Snapshot(*form_);
    const ControlState* e = Estado(estados, nome);
    EXPECT_NE(e, nullptr) << nome;
    return e != nullptr ? *e : ControlState{};
  }

  ClassRegistry registro_;
  ScriptedDialogs dialogs_;
  std::unique_ptr<Form> form_;
};

struct CasoDigitacao {
  const char* teclas;
  const char* texto;
  int mudancas;  // on_change runs: one per key that changed the text
};

TEST_F(HostTest, TypingGoesThroughTheKeyFilterOneKeyAtATime) {
  // Worked case: "12\b3" changes the text to "1", "12", "1" and then "13", which is four on_change
  // runs.
  const CasoDigitacao casos[] = {
      {"123", "123", 3},
      {"1a2-3", "123", 3},       // swallowed keys change nothing
      {"O1o", "010", 3},         // replaced keys go in as replaced
      {"1234567", "123456", 6},  // the seventh digit finds the edit full
      {"12\b3", "13", 4},        // backspace takes the last character
      {"\b\b", "", 0},           // backspace on an empty text changes nothing
      {"1\r\t\n\x1b", "1", 1},   // control keys pass the filter as digits do not, and add nothing
      {"\xe9"
       "5",
       "5", 1},  // a Windows-1252 letter is not a digit
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.teclas);
    // A new, shown form for each case keeps the text and the change count starting from zero.
    form_ = registro_.Create("TFormExemplo", dialogs_);
    host::Show(*form_);
    ASSERT_EQ(host::Type(*form_, "EditCodigo", caso.teclas), Outcome::kOk);
    EXPECT_EQ(estado("EditCodigo").text, caso.texto);
    EXPECT_EQ(exemplo().mudancas, caso.mudancas);
  }
}

TEST_F(HostTest, SetTextBypassesTheFilterButNotTheMaximumLength) {
  // SetText skips the key filter, so the letters stay, but the text is cut to 6 characters:
  // "12ab5678" becomes "12ab56", with one change.
  ASSERT_EQ(host::SetText(*form_, "EditCodigo", "12ab5678"), Outcome::kOk);
  EXPECT_EQ(estado("EditCodigo").text, "12ab56");
  EXPECT_EQ(exemplo().mudancas, 1);
  // Setting the same text again fires no on_change.
  ASSERT_EQ(host::SetText(*form_, "EditCodigo", "12ab56"), Outcome::kOk);
  EXPECT_EQ(exemplo().mudancas, 1) << "the same text is no change";
}

TEST_F(HostTest, ChangeEnablesSaveAndSavingDisablesIt) {
  // After Show nothing is modified, so Salvar is disabled and the combo enabled.
  EXPECT_FALSE(estado("BotaoSalvar").usable);
  EXPECT_EQ(host::Click(*form_, "BotaoSalvar"), Outcome::kNotUsable);
  EXPECT_TRUE(estado("ComboEmpresa").usable);

  ASSERT_EQ(host::Type(*form_, "EditCodigo", "42"), Outcome::kOk);
  EXPECT_TRUE(estado("BotaoSalvar").usable);
  EXPECT_FALSE(estado("ComboEmpresa").usable) << "the company is fixed while something is modified";

  ASSERT_EQ(host::Click(*form_, "BotaoSalvar"), Outcome::kOk);
  EXPECT_EQ(exemplo().salvo, "42");
  EXPECT_FALSE(estado("BotaoSalvar").usable);
  EXPECT_FALSE(estado("BotaoSalvar").focused) << "a control that became unusable loses the focus";
  EXPECT_TRUE(estado("ComboEmpresa").usable);
}

TEST_F(HostTest, CheckClicksOnlyWhenTheStateDiffers) {
  // The box starts unchecked, so asking for false clicks nothing.
  ASSERT_EQ(host::Check(*form_, "CheckAtivo", false), Outcome::kOk);
  EXPECT_FALSE(estado("BotaoSalvar").usable) << "no click, no change";
  ASSERT_EQ(host::Check(*form_, "CheckAtivo", true), Outcome::kOk);
  EXPECT_TRUE(estado("CheckAtivo").checked);
  EXPECT_TRUE(estado("BotaoSalvar").usable);
  ASSERT_EQ(host::Click(*form_, "CheckAtivo"), Outcome::kOk);
  EXPECT_FALSE(estado("CheckAtivo").checked);
}

TEST_F(HostTest, MisuseIsRefusedWithItsReasonAndChangesNothing) {
  struct Caso {
    const char* nome;
    Outcome (*acao)(Form&);
    Outcome esperado;
  };
  // Every misuse is refused before acting, so the form's printed state must stay the same line for
  // line.
  const Caso casos[] = {
      {"unknown name", [](Form& f) { return host::Click(f, "BotaoNenhum"); }, Outcome::kNoSuchControl},
      {"type into a button", [](Form& f) { return host::Type(f, "BotaoSalvar", "1"); }, Outcome::kWrongKind},
      {"click an edit", [](Form& f) { return host::Click(f, "EditCodigo"); }, Outcome::kWrongKind},
      {"select in an edit", [](Form& f) { return host::Select(f, "EditCodigo", 0); }, Outcome::kWrongKind},
      {"focus a page", [](Form& f) { return host::Focus(f, "PaginaDados"); }, Outcome::kWrongKind},
      {"item past the list", [](Form& f) { return host::Select(f, "ComboEmpresa", 2); },
       Outcome::kOutOfRange},
      {"item -1", [](Form& f) { return host::Select(f, "ComboEmpresa", -1); }, Outcome::kOutOfRange},
      {"page past the pages", [](Form& f) { return host::SwitchPage(f, "Paginas", 2); },
       Outcome::kOutOfRange},
      {"control on the hidden page", [](Form& f) { return host::Type(f, "EditItem", "1"); },
       Outcome::kNotUsable},
      {"grid on the hidden page", [](Form& f) { return host::SelectCell(f, "GradeItens", 1, 0); },
       Outcome::kNotUsable},
      {"disabled button", [](Form& f) { return host::Click(f, "BotaoSalvar"); }, Outcome::kNotUsable},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // The states before and after are compared through Describe, so any printed change fails the
    // case.
    const auto antes = Snapshot(*form_);
    EXPECT_EQ(caso.acao(*form_), caso.esperado);
    const auto depois = Snapshot(*form_);
    ASSERT_EQ(antes.size(), depois.size());
    for (std::size_t i = 0; i < antes.size(); ++i)
      EXPECT_EQ(Describe(antes[i]), Describe(depois[i]));
  }
}

// A form created but never shown is not usable, so actions are refused before any handler runs.
TEST_F(HostTest, AFormNotShownTakesNoActions) {
  auto fechado = registro_.Create("TFormExemplo", dialogs_);
  EXPECT_EQ(host::Type(*fechado, "EditCodigo", "1"), Outcome::kNotUsable);
  EXPECT_EQ(host::Escape(*fechado), Outcome::kNotUsable);
  EXPECT_TRUE(static_cast<FormExemplo&>(*fechado).log.empty()) << "on_show has not run";
}

TEST_F(HostTest, FocusMovesFireExitBeforeEnter) {
  ASSERT_EQ(host::Focus(*form_, "ComboEmpresa"), Outcome::kOk);
  ASSERT_EQ(host::Select(*form_, "ComboEmpresa", 1), Outcome::kOk);
  ASSERT_EQ(host::Type(*form_, "EditCodigo", "7"), Outcome::kOk);
  ASSERT_EQ(host::Type(*form_, "EditCodigo", "8"), Outcome::kOk);
  ASSERT_EQ(host::Focus(*form_, "CheckAtivo"), Outcome::kOk);
  // The combo's text "00000002" has 8 characters, so its exit shows no message. The second Type
  // adds no enter, because the edit already holds the focus. Focusing the check box runs only the
  // edit's exit, since the box has no enter handler.
  const std::vector<std::string> esperado = {
      "show",           "enter ComboEmpresa", "change ComboEmpresa", "exit ComboEmpresa", "enter EditCodigo",
      "exit EditCodigo"};
  EXPECT_EQ(exemplo().log, esperado);
  EXPECT_TRUE(estado("CheckAtivo").focused);
}

TEST_F(HostTest, AnExitCheckRunsBeforeTheClickThatTookTheFocus) {
  // Seven characters fit within the combo's limit of 8 but match no item, so the index becomes -1
  // and the exit check will fail.
  ASSERT_EQ(host::SetText(*form_, "ComboEmpresa", "1234567"), Outcome::kOk);
  EXPECT_EQ(estado("ComboEmpresa").item_index, -1);
  dialogs_.ExpectMessage("Codigo da Empresa nao contem 8 digitos.");
  // Moving the focus for Check runs the combo's on_exit first, which shows the scripted error and
  // clears the text. The box is still checked afterwards.
  ASSERT_EQ(host::Check(*form_, "CheckAtivo", true), Outcome::kOk);
  EXPECT_EQ(estado("ComboEmpresa").text, "");
  EXPECT_TRUE(estado("CheckAtivo").checked);
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_EQ(dialogs_.shown()[0].icon, Icon::kError);
}

TEST_F(HostTest, ComboIndexFollowsTheText) {
  // Backspace on "00000001" leaves "0000000", which matches no item. Typing "2" then gives
  // "00000002", the second item, so the index follows to 1.
  ASSERT_EQ(host::Type(*form_, "ComboEmpresa", "\b"), Outcome::kOk);
  EXPECT_EQ(estado("ComboEmpresa").item_index, -1);
  ASSERT_EQ(host::Type(*form_, "ComboEmpresa", "2"), Outcome::kOk);
  EXPECT_EQ(estado("ComboEmpresa").text, "00000002");
  EXPECT_EQ(estado("ComboEmpresa").item_index, 1);
  ASSERT_EQ(host::Type(*form_, "ComboEmpresa", "9"), Outcome::kOk) << "full: the key is dropped";
  EXPECT_EQ(estado("ComboEmpresa").text, "00000002");
}

TEST_F(HostTest, ReturningWithChangesAsksAndStaysOnNo) {
  // One key marks the form modified, so leaving now asks the question.
  ASSERT_EQ(host::Type(*form_, "EditCodigo", "1"), Outcome::kOk);
  dialogs_.ExpectQuestion("Deseja sair sem salvar as alteracoes ?", Answer::kNo);
  // The click on Retornar succeeds, but the close it asks for is refused by the No answer, so the
  // form stays visible.
  ASSERT_EQ(host::Click(*form_, "BotaoRetornar"), Outcome::kOk);
  EXPECT_TRUE(estado("FormExemplo").visible);
  EXPECT_EQ(dialogs_.shown().back().preselected, Answer::kNo);

  dialogs_.ExpectQuestion("Deseja sair sem salvar as alteracoes ?", Answer::kNo);
  EXPECT_EQ(host::Close(*form_), Outcome::kRefused);

  // Escape clicks Retornar. The empty text matches the same question, and Yes lets the close
  // through, so on_close logs "close".
  dialogs_.ExpectQuestion("", Answer::kYes);
  ASSERT_EQ(host::Escape(*form_), Outcome::kOk);
  EXPECT_FALSE(estado("FormExemplo").visible);
  EXPECT_EQ(exemplo().log.back(), "close");
  EXPECT_EQ(host::Type(*form_, "EditCodigo", "1"), Outcome::kNotUsable) << "a closed form takes no actions";
}

TEST_F(HostTest, PageSwitchShowsItsControlsAndDropsTheFocusLeftBehind) {
  // The edit takes the focus first, so the page switch has a holder to take the focus from.
  ASSERT_EQ(host::Focus(*form_, "EditCodigo"), Outcome::kOk);
  ASSERT_EQ(host::SwitchPage(*form_, "Paginas", 1), Outcome::kOk);
  EXPECT_EQ(exemplo().log.back(), "exit EditCodigo");
  EXPECT_FALSE(estado("EditCodigo").showing);
  EXPECT_TRUE(estado("EditItem").usable);
  EXPECT_EQ(estado("Paginas").active_page, 1);

  // Switching to the already active page leaves the log's last entry unchanged.
  ASSERT_EQ(host::SwitchPage(*form_, "Paginas", 1), Outcome::kOk);
  EXPECT_EQ(exemplo().log.back(), "exit EditCodigo") << "the same page again is no change";
}

TEST_F(HostTest, GridRowsAreAddedSelectedAndRemoved) {
  ASSERT_EQ(host::SwitchPage(*form_, "Paginas", 1), Outcome::kOk);
  // Three items reach the limit, and each Type followed by a Click adds a row.
  for (const char* item : {"650000", "123456", "777777"}) {
    ASSERT_EQ(host::Type(*form_, "EditItem", item), Outcome::kOk);
    ASSERT_EQ(host::Click(*form_, "BotaoIncluir"), Outcome::kOk);
  }
  // The fourth Incluir is over kMaxItens and only warns, yet the click itself still reports kOk.
  dialogs_.ExpectMessage("Nao e possivel adicionar mais do que 3 itens.");
  ASSERT_EQ(host::Click(*form_, "BotaoIncluir"), Outcome::kOk);

  ControlState grade = estado("GradeItens");
  // The header, three items and one empty row make 5 rows.
  ASSERT_EQ(grade.row_count, 5);
  EXPECT_EQ(grade.cells[0][0], "Item");
  EXPECT_EQ(grade.cells[2][0], "123456;");
  EXPECT_EQ(grade.cells[4][0], "");

  // Row 0 is fixed, and row 5 and column 1 are past the counts. Row 4 is in range but empty, so
  // the form's on_select_cell refuses it.
  EXPECT_EQ(host::SelectCell(*form_, "GradeItens", 0, 0), Outcome::kOutOfRange) << "the fixed row";
  EXPECT_EQ(host::SelectCell(*form_, "GradeItens", 5, 0), Outcome::kOutOfRange);
  EXPECT_EQ(host::SelectCell(*form_, "GradeItens", 1, 1), Outcome::kOutOfRange);
  EXPECT_EQ(host::SelectCell(*form_, "GradeItens", 4, 0), Outcome::kRefused) << "the empty row";
  // A refused selection leaves the row at 1.
  EXPECT_EQ(estado("GradeItens").row, 1);
  ASSERT_EQ(host::SelectCell(*form_, "GradeItens", 2, 0), Outcome::kOk);
  EXPECT_EQ(estado("GradeItens").row, 2);

  dialogs_.ExpectChoice("Excluir 123456; ?", "Cancelar");
  ASSERT_EQ(host::Click(*form_, "BotaoExcluirItem"), Outcome::kOk);
  // Cancelar deletes nothing, so the count stays at 5.
  EXPECT_EQ(estado("GradeItens").row_count, 5);

  // Este removes row 2, so "777777;" moves up from row 3 and the grid loses one row.
  dialogs_.ExpectChoice("Excluir 123456; ?", "Este");
  ASSERT_EQ(host::Click(*form_, "BotaoExcluirItem"), Outcome::kOk);
  grade = estado("GradeItens");
  ASSERT_EQ(grade.row_count, 4);
  EXPECT_EQ(grade.cells[2][0], "777777;");

  dialogs_.ExpectChoice("", "Todos");
  ASSERT_EQ(host::Click(*form_, "BotaoExcluirItem"), Outcome::kOk);
  grade = estado("GradeItens");
  EXPECT_EQ(grade.row_count, 2);
  EXPECT_EQ(grade.cells[1][0], "");
  EXPECT_EQ(grade.row, 1) << "the selection stays inside the shrunk grid";
}

TEST_F(HostTest, SnapshotWalksTheTreeDepthFirst) {
  // The edit takes the focus so that its line carries "focused".
  ASSERT_EQ(host::Focus(*form_, "EditCodigo"), Outcome::kOk);
  const auto estados = Snapshot(*form_);
  std::vector<std::string> linhas;
  for (const auto& e : estados)
    linhas.push_back(Describe(e));
  // The lines follow the tree depth first: the form, its page control, each page with its
  // children, then the form's own buttons. The inactive page and its controls print hidden, and
  // Salvar prints disabled because nothing is modified.
  const std::vector<std::string> esperado = {
      "form FormExemplo caption=\"Exemplo\"",
      "  pages Paginas page=0",
      "    page PaginaDados caption=\"Dados\"",
      "      combo ComboEmpresa text=\"00000001\" max=8 items=[\"00000001\",\"00000002\"] index=0 "
      "hint=\"Digite ou Selecione a empresa.\"",
      "      edit EditCodigo text=\"\" max=6 focused",
      "      check CheckAtivo caption=\"Ativo\" unchecked",
      "    page PaginaGrade caption=\"Itens\" hidden",
      "      edit EditItem text=\"\" hidden",
      "      grid GradeItens rows=2 cols=1 fixed=1 at=1,0 hidden",
      "      button BotaoIncluir hidden",
      "      button BotaoExcluirItem hidden",
      "  button BotaoSalvar caption=\"&Salvar\" disabled",
      "  button BotaoRetornar caption=\"&Retornar\" cancel",
  };
  EXPECT_EQ(linhas, esperado);
  // Index 3 is the combo, after the form, the page control and the first page.
  EXPECT_EQ(estados[3].parent, "PaginaDados");
  EXPECT_EQ(estados[3].depth, 3);
}

TEST(ControlTreeTest, MistakesInBuildingAFormAreThrown) {
  ScriptedDialogs dialogs;
  // A bare form that is never shown is enough to check how the tree is built.
  Form form("TForm", "Form", dialogs);
  auto& paginas = form.Add<PageControl>("Paginas");
  auto& edit = form.Add<Edit>("Edit");
  // Each mistake here is expected to throw std::invalid_argument: a repeated name, a wrong parent
  // or an empty name.
  EXPECT_THROW(form.Add<Button>("Edit"), std::invalid_argument);
  EXPECT_THROW(paginas.Add<Page>("Paginas"), std::invalid_argument) << "names are unique across the form";
  EXPECT_THROW(paginas.Add<Button>("Botao"), std::invalid_argument) << "a page control holds pages only";
  EXPECT_THROW(form.Add<Page>("Pagina"), std::invalid_argument) << "a page lives in a page control";
  EXPECT_THROW(edit.Add<Button>("Botao"), std::invalid_argument);
  EXPECT_THROW(form.Add<Button>(""), std::invalid_argument);
  // A page control starts with no active page, and the first page added becomes the active one.
  EXPECT_EQ(paginas.active_page(), -1);
  paginas.Add<Page>("Pagina");
  EXPECT_EQ(paginas.active_page(), 0);
}

TEST(ControlTreeTest, GridResizingKeepsCellsAndSelectionInside) {
  ScriptedDialogs dialogs;
  Form form("TForm", "Form", dialogs);
  auto& grade = form.Add<Grid>("Grade");
  grade.set_col_count(2);
  grade.set_row_count(4);
  ASSERT_TRUE(grade.SetCell(3, 1, "x"));
  // Row 3, column 1 is the last cell of a 4x2 grid. Row 4 is past it, so the SetCell that follows
  // fails.
  ASSERT_TRUE(grade.SetSelection(3, 1));
  EXPECT_FALSE(grade.SetCell(4, 0, "y"));
  // Shrinking to 3 rows pulls the selection from row 3 back to row 2.
  grade.set_row_count(3);
  EXPECT_EQ(grade.row(), 2);
  grade.set_row_count(4);
  EXPECT_EQ(grade.Cell(3, 1), "") << "a row that comes back is empty";
  grade.set_col_count(1);
  EXPECT_EQ(grade.col(), 0);
  // The row count is expected to be clamped to between 1 and kMaxGridRows.
  grade.set_row_count(0);
  EXPECT_EQ(grade.row_count(), 1);
  grade.set_row_count(kMaxGridRows + 1);
  EXPECT_EQ(grade.row_count(), kMaxGridRows);
  // With 2 fixed rows, row 1 cannot be selected, and the selection is expected to move to row 2.
  grade.set_fixed_rows(2);
  EXPECT_FALSE(grade.SetSelection(1, 0));
  EXPECT_EQ(grade.row(), 2);
}

}  // namespace
}  // namespace quadro
