/*
 * Holds the module's long-lived tables in vectors whose room is reserved once, so each insert only
 * checks size against capacity and never reallocates. A table whose reserva was not called, or
 * failed, has capacity zero and refuses every insert. Lookups scan linearly and compare codes as
 * text up to their NUL, except establishments, which mesmo_estabelecimento compares blank-padded
 * to 15. Companies are held through unique_ptr so their addresses survive other removals; pending
 * entries and deferred slots are held by value and shift down when one before them is erased.
 */
#include "tabempresa.h"

#include <algorithm>
#include <new>

namespace {

// Establishment codes travel blank-padded to 15 (host field 42, the configuration as the module keeps it);
// a code read elsewhere may have lost its trailing blanks, which must not make it another merchant.
bool mesmo_estabelecimento(std::string_view a, std::string_view b) {
  // Positions past the end of either text count as blanks, so "1234" matches "1234" followed by
  // eleven blanks, while "12345" fails at position 4 where the other has a blank.
  for (std::size_t i = 0; i < TAM_ESTABELECIMENTO; ++i) {
    const char ca = i < a.size() ? a[i] : ' ';
    const char cb = i < b.size() ? b[i] : ' ';
    if (ca != cb) return false;
  }
  // A text longer than 15 never matches, even when its first 15 characters do.
  return a.size() <= TAM_ESTABELECIMENTO && b.size() <= TAM_ESTABELECIMENTO;
}

}  // namespace

// ---- Companies ------------------------------------------------------------------------------------------

bool TabEmpresas::reserva() {
  try {
    entradas_.reserve(MAX_EMPRESAS);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Empresa* TabEmpresas::busca(std::string_view codigo) {
  for (auto& e : entradas_) {
    // Exact match of the stored text; insere does not look for an existing code, so with a
    // duplicate the earlier entry is the one found.
    if (texto_codigo(e->codigo) == codigo) return e.get();
  }
  return nullptr;
}

Empresa* TabEmpresas::insere(std::string_view codigo) {
  // cheia caps the count at MAX_EMPRESAS; tem_espaco keeps push_back from reallocating and is
  // false before a successful reserva.
  if (cheia() || !tem_espaco()) return nullptr;
  std::unique_ptr<Empresa> e;
  try {
    e = std::make_unique<Empresa>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  copia_codigo(e->codigo, codigo);
  entradas_.push_back(std::move(e));  // room reserved up front: no reallocation can throw here
  return entradas_.back().get();
}

void TabEmpresas::remove(const Empresa* e) {
  // Matches by address, so a null or unknown pointer removes nothing; the erased unique_ptr
  // destroys the company.
  std::erase_if(entradas_, [e](const std::unique_ptr<Empresa>& p) { return p.get() == e; });
}

// ---- Pending transactions -------------------------------------------------------------------------------

bool TabPendentes::reserva() {
  try {
    entradas_.reserve(MAX_PENDENTES);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool TabPendentes::insere(const Pendente& p) {
  // Refusing instead of growing keeps push_back from throwing; the copy goes in at the end,
  // keeping arrival order.
  if (entradas_.size() >= MAX_PENDENTES || entradas_.size() >= entradas_.capacity()) return false;
  entradas_.push_back(p);
  return true;
}

const Pendente* TabPendentes::busca_ocupado(std::string_view terminal, std::string_view empresa) const {
  for (const Pendente& p : entradas_) {
    // Opening entries do not make a terminal busy, though busca_terminal still finds them.
    if (p.tipo != PENDENTE_ABERTURA && texto_codigo(p.terminal) == terminal &&
        texto_codigo(p.empresa) == empresa) {
      return &p;
    }
  }
  return nullptr;
}

const Pendente* TabPendentes::busca_terminal(std::string_view terminal, std::string_view empresa) const {
  for (const Pendente& p : entradas_) {
    if (texto_codigo(p.terminal) == terminal && texto_codigo(p.empresa) == empresa) return &p;
  }
  return nullptr;
}

const Pendente* TabPendentes::busca_nsu(std::string_view nsu, std::string_view estabelecimento) const {
  for (const Pendente& p : entradas_) {
    // The NSU must match exactly; only the establishment tolerates lost trailing blanks.
    if (texto_codigo(p.nsu) == nsu &&
        mesmo_estabelecimento(texto_codigo(p.estabelecimento), estabelecimento)) {
      return &p;
    }
  }
  return nullptr;
}

bool TabPendentes::tem_empresa(std::string_view empresa) const {
  return std::any_of(entradas_.begin(), entradas_.end(),
                     [&](const Pendente& p) { return texto_codigo(p.empresa) == empresa; });
}

void TabPendentes::remove(const Pendente* p) {
  // A pointer outside the stored entries, null included, is ignored; pointers to later entries are
  // invalid afterwards because those entries shift down.
  if (p < entradas_.data() || p >= entradas_.data() + entradas_.size()) return;
  entradas_.erase(entradas_.begin() + (p - entradas_.data()));
}

// ---- Deferred requests ----------------------------------------------------------------------------------

bool ListaDiferidos::reserva() {
  try {
    slots_.reserve(SLOTS_DIFERIDOS);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

ListaDiferidos::Resultado ListaDiferidos::guarda(std::string_view empresa, std::string_view terminal,
                                                 const uint8_t* pedido, std::size_t tam) {
  // The slot key is company plus terminal, so the same terminal code under two companies takes two
  // slots.
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Diferido& d) {
    return texto_codigo(d.empresa) == empresa && texto_codigo(d.terminal) == terminal;
  });
  std::vector<uint8_t> copia;
  try {
    // Copied before anything changes, so running out of memory leaves a stored request as it was.
    copia.assign(pedido, pedido + tam);
  } catch (const std::bad_alloc&) {
    return Resultado::kSemMemoria;
  }
  // Replacing needs no room, so a terminal that has a slot can still update it when the list is
  // full.
  if (it != slots_.end()) {
    it->pedido = std::move(copia);
    return Resultado::kSubstituido;
  }
  // New slots stop at MAX_DIFERIDOS, one below the SLOTS_DIFERIDOS reserved.
  if (slots_.size() >= MAX_DIFERIDOS || slots_.size() >= slots_.capacity()) return Resultado::kCheia;
  Diferido d;
  copia_codigo(d.empresa, empresa);
  copia_codigo(d.terminal, terminal);
  d.pedido = std::move(copia);
  slots_.push_back(std::move(d));  // room reserved up front
  return Resultado::kGuardado;
}

bool ListaDiferidos::retira(std::string_view empresa, std::vector<uint8_t>* pedido) {
  auto it = std::find_if(slots_.begin(), slots_.end(),
                         [&](const Diferido& d) { return texto_codigo(d.empresa) == empresa; });
  if (it == slots_.end()) return false;
  *pedido = std::move(it->pedido);
  // Erasing shifts the later slots down, keeping their order for the next retira.
  slots_.erase(it);
  return true;
}
