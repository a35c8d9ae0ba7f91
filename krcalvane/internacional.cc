#include "internacional.h"

#include "kr_path.h"
#include "plataforma.h"

namespace {

std::string Minusculas(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ComecaCom(const std::string& s, const char* prefixo) {
  return s.rfind(prefixo, 0) == 0;
}

const char* NomePropriedade(TPropriedade p) {
  switch (p) {
    case TPropriedade::Caption:
      return "Caption";
    case TPropriedade::Text:
      return "Text";
    case TPropriedade::Hint:
      return "Hint";
  }
  return "";
}

const char* SufixoItens(TTipoComponente t) {
  switch (t) {
    case TTipoComponente::ListView:
      return "_Col";
    case TTipoComponente::PageControl:
      return "_Pag";
    case TTipoComponente::TabSet:
      return "_Aba";
    case TTipoComponente::RadioGroup:
      return "_Rad";
    case TTipoComponente::Comum:
      break;
  }
  return nullptr;
}

constexpr const char* kSecaoGeral = "Geral";

// A missing text is recorded as "text", in double quotes, so the translator sees what is still to do.
// The runtime keeps a value as written, so it stores that as ""text"" and reads back "text": one pair of
// enclosing quotes is taken off here, and a recorded text reads back as the text itself (as the quotes of
// a translator's own "texto" are taken off by the runtime).
std::string SemAspas(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::string NomeArqTraducao(const std::string& raiz) {
  return LePerfil(raiz + "\\config\\" + kArqTabTraducao, "CfZentu", "NomeArqTraducao", "");
}

TInternacional::TInternacional(const std::string& arquivo_ini, const std::string& prefixo,
                               const std::string& raiz)
    : arquivo_(arquivo_ini), prefixo_(prefixo), raiz_(raiz) {}

std::string TInternacional::TextoML(const std::string& componente, const std::string& chave,
                                    const std::string& padrao) {
  const std::string secao = prefixo_ + "." + componente;
  std::string valor;
  if (LePerfilExiste(arquivo_, secao, chave, &valor)) return SemAspas(valor);
  // Recorded for the translator; a text the file cannot hold (a line break) is simply not recorded.
  (void)GravaPerfil(arquivo_, secao, chave, "\"" + padrao + "\"");
  return padrao;
}

std::string TInternacional::VerificaIdioma(const std::string& secao, const std::string& texto) const {
  const std::string arquivo = NomeArqTraducao(raiz_);
  if (arquivo.empty() || texto.empty()) return texto;
  const std::string min = Minusculas(texto);
  if (ComecaCom(min, "sobre -") || ComecaCom(min, "acerca de -")) {
    std::size_t dp = texto.find(':');
    if (dp != std::string::npos) {
      std::string traducao;
      if (LePerfilExiste(arquivo, secao, texto.substr(0, dp), &traducao) && !traducao.empty())
        return traducao + texto.substr(dp);
      return texto;
    }
  }
  std::string traducao;
  if (LePerfilExiste(arquivo, secao, texto, &traducao) && !traducao.empty()) return traducao;
  return texto;
}

std::string TInternacional::Traduz(const std::string& componente, const std::string& chave,
                                   const std::string& original) {
  const std::string secao = prefixo_ + "." + componente;
  std::string valor;
  if (LePerfilExiste(arquivo_, secao, chave, &valor)) return SemAspas(valor);
  return TextoML(componente, chave, VerificaIdioma(kSecaoGeral, original));
}

void TInternacional::TraduzComponente(TComponenteTraduzivel& c) {
  const std::string nome = c.Nome();
  if (nome.empty()) return;  // an unnamed component has no section of its own
  for (TPropriedade p : {TPropriedade::Caption, TPropriedade::Text, TPropriedade::Hint}) {
    std::string texto;
    if (!c.LePropriedade(p, &texto) || texto.empty()) continue;
    c.GravaPropriedade(p, Traduz(nome, NomePropriedade(p), texto));
  }
  const char* sufixo = SufixoItens(c.Tipo());
  if (sufixo == nullptr) return;
  for (std::size_t i = 0; i < c.NumItens(); ++i) {
    std::string texto = c.Item(i);
    if (texto.empty()) continue;
    c.GravaItem(i, Traduz(nome, nome + sufixo + std::to_string(i), texto));
  }
}

void TInternacional::TextoMLForm(TFormTraduzivel& form) {
  TraduzComponente(form);
  for (std::size_t i = 0; i < form.NumComponentes(); ++i)
    TraduzComponente(form.Componente(i));
}

std::unique_ptr<TInternacional> CriaInternacional(const std::string& raiz,
                                                  const std::string& titulo_aplicacao) {
  const std::string arquivo = NomeArqTraducao(raiz);
  if (arquivo.empty()) return nullptr;
  std::size_t p = arquivo.find_last_of("\\/");
  std::string nome = p == std::string::npos ? arquivo : arquivo.substr(p + 1);
  if (Minusculas(nome) != Minusculas(kNomeTraducaoEspanhol)) return nullptr;
  KR_PathAttributes a{};
  if (KR_PathExists(arquivo.c_str()) != KR_SUCCESS ||
      KR_PathGetAttributes(arquivo.c_str(), &a) != KR_SUCCESS || a.is_dir)
    return nullptr;
  std::string esp = arquivo.substr(0, arquivo.size() - 4) + ".esp";
  return std::make_unique<TInternacional>(esp, titulo_aplicacao, raiz);
}
