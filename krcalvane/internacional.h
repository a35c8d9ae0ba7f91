// `TInternacional`: translation of the forms' texts at form creation.
//
// The language is chosen in root + "\config\TabTraducao.ini", [CfZentu] NomeArqTraducao: the path of a
// translation file, empty for Portuguese, the language the texts are written in. The forms are translated
// from a second file (the translation file's name with ".esp" in place of ".ini"), whose sections are the
// application's title + "." + a component's name. A text missing there is looked up in the section
// "Geral" of the translation file, with the Portuguese text as the key; still missing, it is written to the
// ".esp" file in double quotes, so that the file collects what remains to be translated.
//
// Texts are Windows-1252 bytes; nothing here converts them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// ---- The forms as the translation sees them -------------------------------------------------------------

enum class TTipoComponente {
  Comum,        // caption, text and hint only
  ListView,     // items are the columns: suffix "_Col"
  PageControl,  // items are the pages: suffix "_Pag"
  TabSet,       // items are the tabs: suffix "_Aba"
  RadioGroup,   // items are the choices: suffix "_Rad"
};

enum class TPropriedade { Caption, Text, Hint };

// One component of a form. The form framework adapts its controls to this.
class TComponenteTraduzivel {
 public:
  virtual ~TComponenteTraduzivel() = default;
  virtual std::string Nome() const = 0;
  virtual TTipoComponente Tipo() const = 0;
  // False when the component has no such property.
  virtual bool LePropriedade(TPropriedade p, std::string* valor) const = 0;
  virtual void GravaPropriedade(TPropriedade p, const std::string& valor) = 0;
  // The list items (columns, pages, tabs, choices); none for a common component.
  virtual std::size_t NumItens() const = 0;
  virtual std::string Item(std::size_t i) const = 0;
  virtual void GravaItem(std::size_t i, const std::string& valor) = 0;
};

// A form: itself a component (its caption), and the components it owns.
class TFormTraduzivel : public TComponenteTraduzivel {
 public:
  virtual std::size_t NumComponentes() const = 0;
  virtual TComponenteTraduzivel& Componente(std::size_t i) = 0;
};

// ---- Translation ----------------------------------------------------------------------------------------

inline constexpr const char* kArqTabTraducao = "TabTraducao.ini";
inline constexpr const char* kNomeTraducaoEspanhol = "ESP_CfZentu.ini";

// The translation file named in root + "\config\TabTraducao.ini" (empty: Portuguese).
std::string NomeArqTraducao(const std::string& raiz);

class TInternacional {
 public:
  // `arquivo_ini`: the ".esp" file; `prefixo`: the application's title; `raiz`: the product root whose
  // "TabTraducao.ini" names the translation file for `VerificaIdioma`.
  TInternacional(const std::string& arquivo_ini, const std::string& prefixo,
                 const std::string& raiz = "\\Zentu");
  ~TInternacional() = default;
  TInternacional(const TInternacional&) = delete;
  TInternacional& operator=(const TInternacional&) = delete;

  // The value of `chave` in section prefix + "." + `componente`; when missing, `padrao` is written there in
  // double quotes and returned.
  std::string TextoML(const std::string& componente, const std::string& chave, const std::string& padrao);

  // `texto` translated through section `secao` of the translation file; unchanged when there is no
  // translation. A text beginning with "sobre -" or "acerca de -" (an about box's caption, letter case
  // ignored) is translated up to its ':' and keeps the rest as it is.
  std::string VerificaIdioma(const std::string& secao, const std::string& texto) const;

  // Translates every caption, text and hint of the form and of each of its components, and the items of
  // its lists under the keys name + suffix + item number (from 0). Empty texts are left alone.
  void TextoMLForm(TFormTraduzivel& form);

  const std::string& Arquivo() const { return arquivo_; }
  const std::string& Prefixo() const { return prefixo_; }

 private:
  std::string Traduz(const std::string& componente, const std::string& chave, const std::string& original);
  void TraduzComponente(TComponenteTraduzivel& c);

  std::string arquivo_;
  std::string prefixo_;
  std::string raiz_;
};

// The package's translator, as the first form creates it: when the translation file exists and is named
// "ESP_CfZentu.ini" (letter case ignored), a TInternacional on the same name with ".esp", prefixed with the
// application's title; null otherwise (the forms stay in Portuguese).
std::unique_ptr<TInternacional> CriaInternacional(const std::string& raiz,
                                                  const std::string& titulo_aplicacao);
