// Establishment table of the transaction log.
#include "sonda.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kr_trace.h"
#include "nbibllog.h"

namespace {

constexpr const char kContexto[] = "NBIBLLOG";

// One definition's table. std::map rather than a hash: the table holds a few thousand establishments at
// most, and ordered keys make a dump of it readable.
struct Tabela {
  std::mutex mutex;
  std::map<std::string, std::string> mapa;  // canonical establishment -> canonical company
};

// The tables, by definition. A definition owns its table in the log's model; keeping them here lets the
// table live beside a definition whose layout belongs to the log core. Entries are only ever added or
// removed under `mutex`; a Tabela is never freed while a caller holds its shared_ptr.
struct Registro {
  std::mutex mutex;
  std::map<const LogDefinition*, std::shared_ptr<Tabela>> tabelas;
};

// Never destroyed: the process's log definition is freed by a static destructor of the log core, which
// forgets its table here, and static destructors run in no order that would keep this one alive for it.
struct RegistroImortal {
  union {
    Registro reg;
  };
  RegistroImortal() : reg() {}
  ~RegistroImortal() {}
};

Registro& Reg() {
  static RegistroImortal r;
  return r.reg;
}

// The definition whose table a call means: null is the process's own log, so a caller naming it by null
// and one holding its pointer reach the same table. Should the process's definition be unavailable (no
// memory at its first use), null keeps a table of its own rather than failing the call.
const LogDefinition* Chave(LogDefinition* def) {
  LogDefinition* d = nullptr;
  if (def == nullptr && KR_LogObtemDefinicao(nullptr, &d) == KR_SUCCESS) return d;
  return def;
}

std::shared_ptr<Tabela> TabelaDe(LogDefinition* def, bool cria) {
  const LogDefinition* chave = Chave(def);
  Registro& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.tabelas.find(chave);
  if (it != reg.tabelas.end()) return it->second;
  if (!cria) return nullptr;
  auto tabela = std::make_shared<Tabela>();
  reg.tabelas.emplace(chave, tabela);
  return tabela;
}

bool EhBranco(char c) {
  return c == ' ' || c == '\t';
}

// Trims blanks, cuts to `largura` and right-aligns with '0'. `out` has largura + 1 bytes.
bool Normaliza(const char* codigo, std::size_t largura, char* out) {
  out[0] = '\0';
  if (codigo == nullptr) return false;
  const char* ini = codigo;
  while (EhBranco(*ini))
    ++ini;
  std::size_t n = std::strlen(ini);
  while (n > 0 && EhBranco(ini[n - 1]))
    --n;
  if (n == 0) return false;
  if (n > largura) n = largura;
  std::size_t zeros = largura - n;
  std::memset(out, '0', zeros);
  std::memcpy(out + zeros, ini, n);
  out[largura] = '\0';
  return true;
}

}  // namespace

bool KR_SondaNormalizaEstab(const char* estab, char (&out)[kSondaTamEstab + 1]) noexcept {
  return Normaliza(estab, kSondaTamEstab, out);
}

bool KR_SondaNormalizaEmpresa(const char* empresa, char (&out)[kSondaTamEmpresa + 1]) noexcept {
  return Normaliza(empresa, kSondaTamEmpresa, out);
}

int KR_SondaInsereEmpresaEstab(LogDefinition* def, const char* empresa, const char* estab) {
  KR_TRACE_ROUTINE(kContexto);
  char chave[kSondaTamEstab + 1];
  char valor[kSondaTamEmpresa + 1];
  if (!KR_SondaNormalizaEstab(estab, chave) || !KR_SondaNormalizaEmpresa(empresa, valor)) return KR_EINVAL;
  try {
    std::shared_ptr<Tabela> tabela = TabelaDe(def, true);
    std::lock_guard<std::mutex> lock(tabela->mutex);
    auto [it, nova] = tabela->mapa.try_emplace(chave, valor);
    if (nova || it->second == valor) return KR_SUCCESS;
    it->second = valor;
    return KR_EEXIST;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

int KR_SondaObtemEmpresaViaEstab(LogDefinition* def, char* empresa, std::size_t tamanho, const char* estab) {
  KR_TRACE_ROUTINE(kContexto);
  if (empresa == nullptr || tamanho < kSondaTamEmpresa + 1) return KR_EINVAL;
  empresa[0] = '\0';
  char chave[kSondaTamEstab + 1];
  if (!KR_SondaNormalizaEstab(estab, chave)) return KR_ENOENT;
  std::shared_ptr<Tabela> tabela = TabelaDe(def, false);
  if (!tabela) return KR_ENOENT;
  std::lock_guard<std::mutex> lock(tabela->mutex);
  auto it = tabela->mapa.find(chave);
  if (it == tabela->mapa.end()) return KR_ENOENT;
  std::snprintf(empresa, tamanho, "%s", it->second.c_str());
  return KR_SUCCESS;
}

void KR_SondaLimpa(LogDefinition* def) noexcept {
  std::shared_ptr<Tabela> tabela = TabelaDe(def, false);
  if (!tabela) return;
  std::lock_guard<std::mutex> lock(tabela->mutex);
  tabela->mapa.clear();
}

void KR_SondaDescarta(LogDefinition* def) noexcept {
  const LogDefinition* chave = Chave(def);
  Registro& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.tabelas.erase(chave);
}
