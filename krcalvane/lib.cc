/*
 * Reads the installation's settings from INI files below a product root and answers the plug-in's
 * questions about it: the root itself, company mode, establishment duplication, which companies
 * exist and the operator's privilege. Each query builds its path as root + "\config\" + file and
 * reads one key through LePerfil, so nothing is cached and each call sees the files as they are
 * then. The other helpers work only on memory the caller passes: a callback table, a key code and
 * a NUL-separated list of entries.
 */
#include "lib.h"

#include "kr_path.h"
#include "plataforma.h"
#include "zentu_ini.h"

namespace {

// Upper-cases ASCII a-z only; every other byte, accented Windows-1252 letters included, passes
// unchanged, so the comparisons below ignore ASCII case alone.
std::string Maiusculas(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string ArquivoConfig(const std::string& raiz, const char* nome) {
  return raiz + "\\config\\" + nome;
}

constexpr const char* kArqCfZentu = "CfZentu.ini";
constexpr const char* kArqZentuCfg = "ZentuCfg.ini";
constexpr const char* kArqConfLog = "ConfLog.ini";

}  // namespace

std::string LerRaizPathZentu(const std::string& programa) {
  // The folder is everything before the last '\' or '/'; a bare file name gives ".", and a name
  // whose only separator is its first character, such as "/prog", gives "" and then "/".
  std::size_t p = programa.find_last_of("\\/");
  std::string pasta = p == std::string::npos ? std::string(".") : programa.substr(0, p);
  if (pasta.empty()) pasta = "/";
  std::string raiz = LePerfil(pasta + "/" + kArqCfZentu, "config", "raiz", "");
  // Trailing separators go but one character always stays, so "D:\Produto\" becomes "D:\Produto"
  // while a lone "\" is kept.
  while (raiz.size() > 1 && (raiz.back() == '\\' || raiz.back() == '/'))
    raiz.pop_back();
  return raiz.empty() ? kRaizPadrao : raiz;
}

bool ZentuMultiEmpresa(const std::string& raiz) {
  return Maiusculas(LePerfil(ArquivoConfig(raiz, kArqZentuCfg), "config", "TipoConfZentu", "monoempresa")) ==
         "MULTIEMPRESA";
}

bool PermiteDuplicidadeEstabelecimento(const std::string& raiz) {
  if (Maiusculas(LePerfil(ArquivoConfig(raiz, kArqZentuCfg), "config", "PermiteDuplEstab", "")) != "SIM")
    return false;
  // Reached only when PermiteDuplEstab is SIM; a missing ConfLog.ini or TipoLog key reads as "",
  // which is not "3", so duplication stays allowed.
  return LePerfil(ArquivoConfig(raiz, kArqConfLog), "log", "TipoLog", "") != "3";
}

bool ExisteEmpresa(const std::string& raiz, const std::string& empresa) {
  // Empty, ".", ".." and any code holding '/', '\' or a NUL are refused, so the built name stays a
  // file of the config folder.
  if (empresa.empty() || empresa == "." || empresa == ".." ||
      empresa.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return false;
  std::string c = ArquivoConfig(raiz, (empresa + ".cnf").c_str());
  KR_PathAttributes a{};
  // A folder named "<code>.cnf" fails the is_dir check and is not a company.
  return KR_PathExists(c.c_str()) == KR_SUCCESS && KR_PathGetAttributes(c.c_str(), &a) == KR_SUCCESS &&
         !a.is_dir;
}

void LerEmpresas(const std::string& raiz, std::vector<std::string>* lista) {
  // Emptied first, so with no config folder the caller gets an empty list, not its old contents.
  lista->clear();
  KR_PathFind busca;
  std::string padrao = ArquivoConfig(raiz, "*.cnf");
  int rc = busca.First(padrao.c_str());
  char nome[1024];
  // First's result only starts the loop; each name comes from Next, and any result other than
  // success or a too-long name ends it.
  while (rc == KR_SUCCESS) {
    rc = busca.Next(nome, sizeof nome);
    // A name that does not fit the 1024-byte buffer is skipped instead of ending the search.
    if (rc == KR_ENAMETOOLONG) {
      rc = KR_SUCCESS;
      continue;
    }
    if (rc != KR_SUCCESS) break;
    std::string n = nome;
    // The last four characters, the extension, are cut, so "00000001.CNF" gives "00000001"; a name
    // of four bytes or fewer is ignored.
    if (n.size() > 4) lista->push_back(n.substr(0, n.size() - 4));
  }
}

uint16_t NivelOperador(const unsigned char (&tab_cb)[kTamTabCallBack]) {
  // Byte 63 is the low byte and 64 the high one: bytes 4 and 1 give 0x0104, 260.
  return static_cast<uint16_t>(tab_cb[kOfsNivelOperador] | (tab_cb[kOfsNivelOperador + 1] << 8));
}

bool VerPrivilegio(int requerido, int nivel) {
  // Traces: required 4 with level 2 stops here (false); required 0 with level 2 goes on, and 0 is
  // not 1, so true; required 1 with level 4 reaches the last line and is refused.
  if (requerido != 0 && nivel == 2) return false;
  if (requerido != 1) return true;
  return nivel != 4;
}

bool VerPrivilegioEx(const std::string& /*aplicacao*/, int requerido, int nivel) {
  if (VerPrivilegio(requerido, nivel)) return true;
  MostraMensagem(TextoMensagem(MSG_TITULO_ERRO), TextoMensagem(MSG_USER_NAO_AUTORIZADO), TIconeDlg::Erro);
  return false;
}

void SomenteLetrasNumeros(char& tecla) {
  const char c = tecla;
  // Where char is signed, bytes 128-255 are negative and fall outside every range, so they are
  // dropped too.
  bool passa = c == 8 || c == 9 || c == 10 || c == 13 || c == 27 || (c >= '0' && c <= '9') ||
               (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (!passa) tecla = 0;
}

bool PegaCampoDadosConfig(const char* buffer, std::size_t tamanho, int entrada, std::string* saida,
                          int campo) {
  saida->clear();
  if (buffer == nullptr || entrada < 1 || (campo != 1 && campo != 2)) return false;
  std::size_t i = 0;
  // i is where entry n starts; the loop also ends when i reaches the count, so a last entry
  // without a NUL is still read up to tamanho bytes.
  for (int n = 1; i < tamanho; ++n) {
    std::size_t fim = i;
    while (fim < tamanho && buffer[fim] != '\0')
      ++fim;
    if (fim == i) return false;  // the empty entry ends the list
    if (n == entrada) {
      std::string e(buffer + i, fim - i);
      std::size_t pv = e.find(';');
      // With no ';', substr(0, npos) yields the whole entry, so field 1 of "00000003" is
      // "00000003".
      if (campo == 1) {
        *saida = e.substr(0, pv);
        return true;
      }
      // Field 2 needs a ';'; of "00000002;Loja B;extra" it is "Loja B", stopping at the second
      // ';'.
      if (pv == std::string::npos) return false;
      std::size_t pv2 = e.find(';', pv + 1);
      *saida = e.substr(pv + 1, pv2 == std::string::npos ? std::string::npos : pv2 - pv - 1);
      return true;
    }
    i = fim + 1;
  }
  return false;
}
