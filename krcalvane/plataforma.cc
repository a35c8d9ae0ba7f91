#include "plataforma.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "kr_inifile.h"

namespace {

// Values are read into a buffer that doubles until the value fits, up to this bound: a BIN list of a few
// thousand ranges fits many times over, and a damaged file cannot make the plug-in allocate without end.
constexpr std::size_t kLeituraInicial = 1024;
constexpr std::size_t kLeituraMaxima = 16u << 20;

// Calls one of the runtime's list or value lookups with a growing buffer. `le` returns a KR_ status.
template <typename F>
int LeCrescendo(F le, std::string* saida) {
  std::vector<char> buf(kLeituraInicial);
  for (;;) {
    std::size_t len = 0;
    int rc = le(buf.data(), buf.size(), &len);
    if (rc == KR_ERANGE && buf.size() < kLeituraMaxima) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == KR_SUCCESS) saida->assign(buf.data(), len);
    return rc;
  }
}

std::vector<std::string> Lista(const std::string& texto) {
  std::vector<std::string> itens;
  std::size_t i = 0;
  while (i < texto.size()) {
    std::size_t fim = texto.find('\0', i);
    if (fim == std::string::npos) fim = texto.size();
    if (fim > i) itens.emplace_back(texto, i, fim - i);
    i = fim + 1;
  }
  return itens;
}

std::mutex g_chamadas_mutex;
const TChamadasSistema kChamadasDoSistema = {NomeUsuarioSistema, RegistraEventoSyslog};
TChamadasSistema g_chamadas = kChamadasDoSistema;

}  // namespace

bool LePerfilExiste(const std::string& arquivo, const std::string& secao, const std::string& chave,
                    std::string* valor) {
  std::string v;
  int rc = LeCrescendo(
      [&](char* b, std::size_t n, std::size_t* len) {
        return KR_InifileCacheGetValue(arquivo.c_str(), secao.c_str(), chave.c_str(), b, n, len);
      },
      &v);
  if (rc != KR_SUCCESS) return false;
  if (valor) *valor = std::move(v);
  return true;
}

std::string LePerfil(const std::string& arquivo, const std::string& secao, const std::string& chave,
                     const std::string& padrao) {
  std::string v;
  return LePerfilExiste(arquivo, secao, chave, &v) ? v : padrao;
}

bool GravaPerfil(const std::string& arquivo, const std::string& secao, const std::string& chave,
                 const std::string& valor) {
  // The runtime's call takes NUL-terminated names: an embedded NUL would write a different key.
  if (secao.find('\0') != std::string::npos || chave.find('\0') != std::string::npos ||
      valor.find('\0') != std::string::npos)
    return false;
  return KR_InifileWriteString(secao.c_str(), chave.c_str(), valor.c_str(), arquivo.c_str()) != 0;
}

bool RemovePerfil(const std::string& arquivo, const std::string& secao, const char* chave) {
  return KR_InifileRemoveKey(secao.c_str(), chave, arquivo.c_str()) != 0;
}

std::vector<std::string> SecoesPerfil(const std::string& arquivo) {
  std::string t;
  int rc =
      LeCrescendo([&](char* b, std::size_t n,
                      std::size_t* len) { return KR_InifileCacheGetSections(arquivo.c_str(), b, n, len); },
                  &t);
  return rc == KR_SUCCESS ? Lista(t) : std::vector<std::string>{};
}

std::vector<std::string> EntradasPerfil(const std::string& arquivo, const std::string& secao) {
  std::string t;
  int rc = LeCrescendo(
      [&](char* b, std::size_t n, std::size_t* len) {
        return KR_InifileCacheGetKeyValues(arquivo.c_str(), secao.c_str(), b, n, len);
      },
      &t);
  return rc == KR_SUCCESS ? Lista(t) : std::vector<std::string>{};
}

std::string PastaTemporaria() {
  const char* t = getenv("TMPDIR");
  std::string p = (t && t[0] == '/') ? t : "/tmp";
  if (p.back() != '/') p += '/';
  return p;
}

TChamadasSistema ChamadasSistema() {
  std::lock_guard<std::mutex> l(g_chamadas_mutex);
  return g_chamadas;
}

TChamadasSistema DefineChamadasSistema(const TChamadasSistema* novas) {
  std::lock_guard<std::mutex> l(g_chamadas_mutex);
  TChamadasSistema antigas = g_chamadas;
  g_chamadas = novas ? *novas : kChamadasDoSistema;
  return antigas;
}

bool NomeUsuarioSistema(std::string* nome) {
  char buf[1024];
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_name[0]) {
    *nome = res->pw_name;
    return true;
  }
  for (const char* var : {"LOGNAME", "USER"}) {
    const char* v = getenv(var);
    if (v && *v) {
      *nome = v;
      return true;
    }
  }
  return false;
}

int PrioridadeSyslog(int tipo) {
  switch (tipo) {
    case EVT_ERRO:
    case EVT_AUDITORIA_FALHA:
      return LOG_ERR;
    case EVT_AVISO:
      return LOG_WARNING;
    case EVT_AUDITORIA_OK:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

void RegistraEventoSyslog(const char* origem, int tipo, uint32_t numero, const std::string& texto) {
  // openlog keeps the ident pointer: the source names are string literals of the callers' lifetime, but
  // to be safe against any caller the ident is copied into storage that lives as long as the process.
  static std::mutex m;
  static std::string ident;
  std::lock_guard<std::mutex> l(m);
  if (ident != origem) {
    ident = origem;
    openlog(ident.c_str(), LOG_PID, LOG_USER);
  }
  // The text is data, never a format.
  syslog(PrioridadeSyslog(tipo), "[%08X] %.*s", static_cast<unsigned>(numero), static_cast<int>(texto.size()),
         texto.data());
}
