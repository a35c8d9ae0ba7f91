/*
 * Maps a company code and file name to an ini path under the root, refuses codes whose folder
 * would fall outside the company folder, and builds reads, writes, lists and removals on the
 * profile helpers. Every section-based operation first goes through ArquivoSec, which gives the
 * path and section or refuses. Writes then create the folders with Inicializa and count as done
 * only when the file has a non-zero size afterwards. Construction and destruction both call
 * Existe, which deletes a zero-length file.
 */
#include "zentu_ini.h"

#include "kr_path.h"
#include "plataforma.h"

namespace {

// Only the first 8 characters of a company code name its folder and default section: "EMPRESA123"
// uses "EMPRESA1".
constexpr std::size_t kTamEmpresa = 8;

std::string Minusculas(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Pasta(const std::string& caminho) {
  // Splits at the last slash or backslash; a path with neither gives an empty string, which
  // Inicializa skips.
  std::size_t p = caminho.find_last_of("\\/");
  return p == std::string::npos ? std::string() : caminho.substr(0, p);
}

// Asked before the attribute and delete calls, which report a missing file as a failure to the trace: here
// a missing file is an ordinary answer.
bool ExisteEntrada(const std::string& caminho) {
  return KR_PathExists(caminho.c_str()) == KR_SUCCESS;
}

}  // namespace

bool EmpresaReal(const std::string& empresa) {
  return !empresa.empty() && empresa[0] != '*';
}

bool EmpresaSegura(const std::string& empresa) {
  // Checked on the truncated code, the same part Caminho uses, so characters past the eighth never
  // reach a path.
  std::string e = empresa.substr(0, kTamEmpresa);
  if (e.empty() || e == "." || e == "..") return false;
  // The explicit length 3 makes the NUL part of the search set; a plain literal would end before
  // it.
  return e.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

TZentuIni::TZentuIni(const std::string& raiz, const std::string& empresa, const std::string& nome_arquivo)
    : raiz_(raiz), empresa_(empresa), nome_arquivo_(nome_arquivo) {
  (void)Existe(empresa_, nome_arquivo_);
}

TZentuIni::~TZentuIni() {
  (void)Existe(empresa_, nome_arquivo_);
}

std::string TZentuIni::Caminho(const std::string& empresa, const std::string& nome_arquivo) const {
  // An empty name or one with an embedded NUL yields no path, and every caller treats an empty
  // path as failure.
  if (nome_arquivo.empty() || nome_arquivo.find('\0') != std::string::npos) return {};
  if (!EmpresaReal(empresa)) return raiz_ + "\\config\\" + nome_arquivo + ".ini";
  if (!EmpresaSegura(empresa)) return {};
  return raiz_ + "\\config\\empresas\\" + empresa.substr(0, kTamEmpresa) + "\\" + nome_arquivo + ".ini";
}

bool TZentuIni::ArquivoSec(const std::string& secao, std::string* caminho, std::string* secao_usada) const {
  *caminho = Caminho(empresa_, nome_arquivo_);
  if (caminho->empty()) return false;
  if (!secao.empty()) {
    *secao_usada = secao;
  } else if (EmpresaReal(empresa_)) {
    *secao_usada = empresa_.substr(0, kTamEmpresa);
  } else {
    return false;
  }
  return true;
}

uint64_t TZentuIni::TamanhoArquivo(const std::string& caminho) {
  KR_PathAttributes a{};
  if (caminho.empty() || !ExisteEntrada(caminho) || KR_PathGetAttributes(caminho.c_str(), &a) != KR_SUCCESS ||
      a.is_dir)
    return 0;
  return a.size;
}

bool TZentuIni::Existe(const std::string& empresa, const std::string& nome_arquivo) const {
  std::string c = Caminho(empresa, nome_arquivo);
  if (c.empty() || !ExisteEntrada(c)) return false;
  KR_PathAttributes a{};
  if (KR_PathGetAttributes(c.c_str(), &a) != KR_SUCCESS) return false;
  // A zero-length file is removed and reported absent; a folder at the path is reported absent but
  // left alone.
  if (!a.is_dir && a.size == 0) {
    (void)Remove(empresa, nome_arquivo);
    return false;
  }
  return !a.is_dir;
}

bool TZentuIni::Remove(const std::string& empresa, const std::string& nome_arquivo) const {
  std::string c = Caminho(empresa, nome_arquivo);
  if (c.empty()) return false;
  if (!ExisteEntrada(c)) return true;
  int rc = KR_PathDelete(c.c_str());  // a read-only file is made writable first
  // A failed delete still counts as success when the file is gone afterwards.
  return rc == KR_SUCCESS || KR_PathExists(c.c_str()) == KR_ENOENT;
}

bool TZentuIni::Inicializa(const std::string& empresa) const {
  // Only the validity of the path matters here, so a placeholder name lets the check run when this
  // object has no file name.
  std::string c = Caminho(empresa, nome_arquivo_.empty() ? std::string("x") : nome_arquivo_);
  if (c.empty()) return false;
  std::vector<std::string> pastas = {raiz_, raiz_ + "\\config"};
  if (EmpresaReal(empresa)) {
    pastas.push_back(raiz_ + "\\config\\empresas");
    pastas.push_back(raiz_ + "\\config\\empresas\\" + empresa.substr(0, kTamEmpresa));
  }
  pastas.push_back(Pasta(c));
  bool ok = true;
  for (const std::string& p : pastas)
    if (!p.empty() && KR_PathCreateDirectory(p.c_str()) != KR_SUCCESS) ok = false;
  return ok;
}

bool TZentuIni::GravaVar(const std::string& secao, const std::string& chave, const StrCurta& valor) const {
  std::string caminho, sec;
  if (!ArquivoSec(secao, &caminho, &sec)) return false;
  if (!Inicializa(empresa_)) return false;
  std::string v = valor.valor.substr(0, kTamStrCurta);
  // Only this overload lower-cases section and key and cuts the value to 255 bytes; the
  // std::string overload writes them as given.
  return GravaPerfil(caminho, Minusculas(sec), Minusculas(chave), v) && TamanhoArquivo(caminho) > 0;
}

bool TZentuIni::GravaVar(const std::string& secao, const std::string& chave, const std::string& valor) const {
  std::string caminho, sec;
  if (!ArquivoSec(secao, &caminho, &sec)) return false;
  if (!Inicializa(empresa_)) return false;
  return GravaPerfil(caminho, sec, chave, valor) && TamanhoArquivo(caminho) > 0;
}

std::string TZentuIni::LeVar(const std::string& secao, const std::string& chave,
                             const std::string& padrao) const {
  std::string caminho, sec;
  if (!ArquivoSec(secao, &caminho, &sec)) return padrao;
  return LePerfil(caminho, sec, chave, padrao);
}

void TZentuIni::LeVars(const std::string& secao, std::vector<std::string>* lista) const {
  lista->clear();
  std::string caminho, sec;
  if (ArquivoSec(secao, &caminho, &sec)) *lista = EntradasPerfil(caminho, sec);
}

void TZentuIni::LeSecs(std::vector<std::string>* lista) const {
  lista->clear();
  std::string caminho = Caminho(empresa_, nome_arquivo_);
  if (!caminho.empty()) *lista = SecoesPerfil(caminho);
}

bool TZentuIni::ExisteSetor(const std::string& secao) const {
  std::string caminho, sec;
  if (!ArquivoSec(secao, &caminho, &sec)) return false;
  // Compared in ASCII lower case, so "Loja" matches a section written "LOJA".
  for (const std::string& s : SecoesPerfil(caminho))
    if (Minusculas(s) == Minusculas(sec)) return true;
  return false;
}

bool TZentuIni::RemoveVar(const std::string& secao, const std::string& chave) const {
  std::string caminho, sec;
  if (!ArquivoSec(secao, &caminho, &sec) || chave.empty()) return false;
  // A missing file is refused here instead of being passed on to the removal call.
  if (KR_PathExists(caminho.c_str()) != KR_SUCCESS) return false;
  return RemovePerfil(caminho, sec, chave.c_str());
}

bool TZentuIni::RemoveSec(const std::string& secao) const {
  std::string caminho, sec;
  if (!ArquivoSec(secao, &caminho, &sec)) return false;
  if (KR_PathExists(caminho.c_str()) != KR_SUCCESS) return false;
  // The null key is what separates this whole-section removal from RemoveVar's single-key call.
  return RemovePerfil(caminho, sec, nullptr);
}
