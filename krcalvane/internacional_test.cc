/*
 * Tests the translation of form texts against files written through KR_TestRoot, which the
 * translator then reaches by the paths in kEsp and its default root. ComponenteFalso and FormFalso
 * implement the component interfaces over plain containers that a test can fill before translating
 * and inspect afterwards. Each test writes TabTraducao.ini and the translation files first. It
 * then checks both what the translator returns and what it records into the ".esp" file, read back
 * as raw text or through LePerfil.
 */
#include "internacional.h"

#include <gtest/gtest.h>

#include <map>

#include "plataforma.h"
#include "testsupport/kr_testroot.h"

namespace {

// A component of a headless form, as the framework will adapt its controls.
class ComponenteFalso : public TComponenteTraduzivel {
 public:
  ComponenteFalso(std::string nome, TTipoComponente tipo) : nome_(std::move(nome)), tipo_(tipo) {}
  std::string Nome() const override { return nome_; }
  TTipoComponente Tipo() const override { return tipo_; }
  // A missing props entry means the component has no such property, and the translator skips it;
  // an entry holding an empty string is skipped too.
  bool LePropriedade(TPropriedade p, std::string* v) const override {
    auto i = props.find(p);
    if (i == props.end()) return false;
    *v = i->second;
    return true;
  }
  void GravaPropriedade(TPropriedade p, const std::string& v) override { props[p] = v; }
  std::size_t NumItens() const override { return itens.size(); }
  std::string Item(std::size_t i) const override { return itens[i]; }
  void GravaItem(std::size_t i, const std::string& v) override { itens[i] = v; }

  // props and itens are public so that a test can set texts directly and read the translated
  // results.
  std::map<TPropriedade, std::string> props;
  std::vector<std::string> itens;

 private:
  std::string nome_;
  TTipoComponente tipo_;
};

class FormFalso : public TFormTraduzivel {
 public:
  // The form's own caption lives in eu_, a Comum component, so it is translated under the form's
  // name; the form reports no items of its own.
  explicit FormFalso(std::string nome) : eu_(std::move(nome), TTipoComponente::Comum) {}
  std::string Nome() const override { return eu_.Nome(); }
  TTipoComponente Tipo() const override { return TTipoComponente::Comum; }
  bool LePropriedade(TPropriedade p, std::string* v) const override { return eu_.LePropriedade(p, v); }
  void GravaPropriedade(TPropriedade p, const std::string& v) override { eu_.GravaPropriedade(p, v); }
  std::size_t NumItens() const override { return 0; }
  std::string Item(std::size_t) const override { return {}; }
  void GravaItem(std::size_t, const std::string&) override {}
  std::size_t NumComponentes() const override { return comps.size(); }
  TComponenteTraduzivel& Componente(std::size_t i) override { return *comps[i]; }

  ComponenteFalso eu_;
  std::vector<std::unique_ptr<ComponenteFalso>> comps;
};

// The ".esp" file the translator reads and records into; the tests read the same file back as
// lang/ESP_CfZentu.esp.
constexpr const char* kEsp = "\\Zentu\\lang\\ESP_CfZentu.esp";

void Espanhol(const KR_TestRoot& r, const std::string& traducao) {
  // TabTraducao.ini names the translation file, so VerificaIdioma reads its "Geral" section.
  r.Write("config/TabTraducao.ini",
          "[CfZentu]\r\nNomeArqTraducao=" + r.Path("lang/ESP_CfZentu.ini") + "\r\n");
  r.Write("lang/ESP_CfZentu.ini", traducao);
}

TEST(TInternacional, TextoMLRegistraOQueFalta) {
  KR_TestRoot r;
  r.Write("lang/ESP_CfZentu.ini", "");
  TInternacional t(kEsp, "Configurador");
  EXPECT_EQ(t.TextoML("FormX", "Caption", "Estabelecimento"), "Estabelecimento");
  std::string esp = r.Read("lang/ESP_CfZentu.esp");
  EXPECT_NE(esp.find("[Configurador.FormX]"), std::string::npos) << esp;
  // Read directly through LePerfil, the recorded value keeps its enclosing quotes; TextoML takes
  // off one pair when it reads the value back, as the next check shows.
  EXPECT_EQ(LePerfil(kEsp, "Configurador.FormX", "Caption", "-"), "\"Estabelecimento\"") << esp;
  // Once recorded, the text reads back without its quotes and is not written again.
  EXPECT_EQ(t.TextoML("FormX", "Caption", "Outro"), "Estabelecimento");
  EXPECT_EQ(r.Read("lang/ESP_CfZentu.esp"), esp);
  // A translator's entry wins.
  r.Write("lang/ESP_CfZentu.esp", "[Configurador.FormX]\r\nCaption=Establecimiento\r\n");
  // Key lookup ignores letter case, so "caption" finds the Caption entry.
  EXPECT_EQ(t.TextoML("FormX", "caption", "Estabelecimento"), "Establecimiento");
  // An empty translation is a translation.
  r.Write("lang/ESP_CfZentu.esp", "[Configurador.FormX]\r\nHint=\r\n");
  // LePerfilExiste tells an empty value apart from a missing key, so the empty value is returned
  // instead of "Dica" being recorded.
  EXPECT_EQ(t.TextoML("FormX", "Hint", "Dica"), "");
}

TEST(TInternacional, VerificaIdioma) {
  KR_TestRoot r;
  TInternacional t(kEsp, "Cfg");
  EXPECT_EQ(t.VerificaIdioma("Geral", "Salvar"), "Salvar");  // no TabTraducao.ini
  r.Write("config/TabTraducao.ini", "[CfZentu]\r\nNomeArqTraducao=" + r.Path("lang/Falta.ini") + "\r\n");
  EXPECT_EQ(t.VerificaIdioma("Geral", "Salvar"), "Salvar");  // names a missing file
  // The section holds a plain word, two about-box captions and a key that contains a Windows-1252
  // byte above ASCII.
  Espanhol(r,
           "[Geral]\r\nSalvar=Guardar\r\nSobre - Calvane=Acerca de - Calvane\r\n"
           "Acerca de - X=Sobre - X\r\nC\xF3"
           "digo=C\xF3"
           "digo ES\r\n");
  struct Caso {
    const char* texto;
    const char* esperado;
  };
  // For an about-box caption, only the part before the first ':' is looked up: "SOBRE -
  // calvane:x:y" matches "Sobre - Calvane" regardless of case and keeps ":x:y". With no ':' the
  // whole text is looked up, and a caption with no entry comes back unchanged.
  const Caso casos[] = {
      {"Salvar", "Guardar"},
      {"salvar", "Guardar"},  // keys are case-blind
      {"Excluir", "Excluir"},
      {"Sobre - Calvane: vers\xE3o 1.0.2.1", "Acerca de - Calvane: vers\xE3o 1.0.2.1"},
      {"SOBRE - calvane:x:y", "Acerca de - Calvane:x:y"},
      {"acerca de - X: 1", "Sobre - X: 1"},
      {"Sobre - Outro: 1", "Sobre - Outro: 1"},
      {"Sobre - Calvane", "Acerca de - Calvane"},  // no ':': the whole text
      {"C\xF3"
       "digo",
       "C\xF3"
       "digo ES"},
      {"", ""},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(t.VerificaIdioma("Geral", c.texto), c.esperado) << c.texto;
  // Only the section asked for is searched; "Salvar" has an entry in "Geral" only.
  EXPECT_EQ(t.VerificaIdioma("Outra", "Salvar"), "Salvar");
}

TEST(TInternacional, TextoMLFormTraduzEItensERegistraFaltas) {
  KR_TestRoot r;
  Espanhol(r, "[Geral]\r\nExcluir=Borrar\r\n");
  // The ".esp" file already holds the form's caption, the second page and the first column; every
  // other text must come from "Geral" or be recorded.
  r.Write("lang/ESP_CfZentu.esp",
          "[Cfg.FormBins]\r\nCaption=Tabla de Bins\r\n"
          "[Cfg.Paginas]\r\nPaginas_Pag1=Debito ES\r\n"
          "[Cfg.Lista]\r\nLista_Col0=Bin ES\r\n");
  FormFalso form("FormBins");
  form.GravaPropriedade(TPropriedade::Caption, "Tabela de Bins");
  auto add = [&](const char* nome, TTipoComponente tipo) {
    form.comps.push_back(std::make_unique<ComponenteFalso>(nome, tipo));
    return form.comps.back().get();
  };
  ComponenteFalso* botao = add("BitBtnExcluir", TTipoComponente::Comum);
  botao->props[TPropriedade::Caption] = "Excluir";
  botao->props[TPropriedade::Hint] = "Exclui as tabelas";
  ComponenteFalso* edit = add("EditBin", TTipoComponente::Comum);
  edit->props[TPropriedade::Text] = "";
  ComponenteFalso* pags = add("Paginas", TTipoComponente::PageControl);
  pags->itens = {
      "Cr\xE9"
      "dito",
      "D\xE9"
      "bito"};
  ComponenteFalso* lista = add("Lista", TTipoComponente::ListView);
  lista->itens = {"Bin"};
  ComponenteFalso* aba = add("Abas", TTipoComponente::TabSet);
  aba->itens = {"Um"};
  ComponenteFalso* rad = add("Radio", TTipoComponente::RadioGroup);
  rad->itens = {"Sim", "N\xE3o"};

  TInternacional t(kEsp, "Cfg", "\\Zentu");
  t.TextoMLForm(form);

  std::string v;
  ASSERT_TRUE(form.LePropriedade(TPropriedade::Caption, &v));
  EXPECT_EQ(v, "Tabla de Bins");
  // The button's caption has no ".esp" entry, so Traduz takes "Borrar" from "Geral" and TextoML
  // records that value in quotes.
  EXPECT_EQ(botao->props[TPropriedade::Caption], "Borrar");  // from "Geral"
  EXPECT_EQ(botao->props[TPropriedade::Hint], "Exclui as tabelas");
  EXPECT_EQ(edit->props[TPropriedade::Text], "");
  // Page 1 is translated from the ".esp" file; page 0 has no entry anywhere, so it keeps its text
  // and is recorded as Paginas_Pag0.
  EXPECT_EQ(pags->itens, (std::vector<std::string>{"Cr\xE9"
                                                   "dito",
                                                   "Debito ES"}));
  EXPECT_EQ(lista->itens[0], "Bin ES");

  const std::string esp = r.Read("lang/ESP_CfZentu.esp");
  struct Registrado {
    const char* secao;
    const char* chave;
    const char* valor;
  };
  // Each missing text lands in section title + "." + component name, under the property name, or
  // under component name + suffix + item index counted from 0.
  const Registrado registrados[] = {
      {"Cfg.BitBtnExcluir", "Hint", "\"Exclui as tabelas\""},
      {"Cfg.BitBtnExcluir", "Caption", "\"Borrar\""},
      {"Cfg.Paginas", "Paginas_Pag0",
       "\"Cr\xE9"
       "dito\""},
      {"Cfg.Abas", "Abas_Aba0", "\"Um\""},
      {"Cfg.Radio", "Radio_Rad0", "\"Sim\""},
      {"Cfg.Radio", "Radio_Rad1", "\"N\xE3o\""},
  };
  for (const Registrado& g : registrados)
    EXPECT_EQ(LePerfil(kEsp, g.secao, g.chave, "-"), g.valor) << g.secao << " " << g.chave << "\n" << esp;
  // EditBin's only text is empty, so no section is created for it.
  EXPECT_EQ(esp.find("EditBin"), std::string::npos) << esp;  // empty texts are not recorded
}

TEST(TInternacional, CriaInternacionalSoParaOEspanhol) {
  KR_TestRoot r;
  EXPECT_EQ(CriaInternacional("\\Zentu", "Cfg"), nullptr);  // no TabTraducao.ini
  r.Write("config/TabTraducao.ini",
          "[CfZentu]\r\nNomeArqTraducao=" + r.Path("lang/ESP_CfZentu.ini") + "\r\n");
  // The named translation file does not exist yet, so no translator is made.
  EXPECT_EQ(CriaInternacional("\\Zentu", "Cfg"), nullptr);  // the file does not exist
  r.Write("lang/ESP_CfZentu.ini", "[Geral]\r\n");
  auto t = CriaInternacional("\\Zentu", "Cfg");
  ASSERT_NE(t, nullptr);
  // The ".esp" path is the translation file's path with its last four characters, ".ini",
  // replaced.
  EXPECT_EQ(t->Arquivo(), r.Path("lang/ESP_CfZentu.esp"));
  EXPECT_EQ(t->Prefixo(), "Cfg");
  r.Write("config/TabTraducao.ini",
          "[CfZentu]\r\nNomeArqTraducao=" + r.Path("lang/ING_CfZentu.ini") + "\r\n");
  r.Write("lang/ING_CfZentu.ini", "[Geral]\r\n");
  // Only a file named kNomeTraducaoEspanhol, letter case ignored, yields a translator; another
  // existing translation file gives null.
  EXPECT_EQ(CriaInternacional("\\Zentu", "Cfg"), nullptr);  // other languages: messages only
}

}  // namespace
