/*
 * Splits a PDV request body into NUL-ended fields with one shared walk, percorre, and answers both
 * lookups through it. The named lookup stops at the first field that starts with the name and
 * strips the name. The positional lookup stops when its counter reaches the index.
 */
#include "campos_pdv.h"

#include <cstring>

namespace {

// Calls f(field) for each field of the body until f returns true; returns that field.
template <typename F>
std::optional<std::string_view> percorre(const uint8_t* corpo, std::size_t tam, F&& f) {
  if (corpo == nullptr) return std::nullopt;
  std::size_t pos = 0;
  while (pos < tam) {
    const auto* inicio = reinterpret_cast<const char*>(corpo + pos);
    // memchr is limited to the bytes left, so a last field without a NUL ends at tam; a closing
    // NUL ends the walk at tam without adding an empty field.
    const void* nul = std::memchr(inicio, 0, tam - pos);
    const std::size_t n =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - inicio) : tam - pos;
    const std::string_view campo(inicio, n);
    if (f(campo)) return campo;
    pos += n + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> BuscaCampoServico(const uint8_t* corpo, std::size_t tam,
                                                  std::string_view nome) {
  if (nome.empty()) return std::nullopt;
  auto campo = percorre(corpo, tam, [&](std::string_view c) { return c.substr(0, nome.size()) == nome; });
  if (!campo) return std::nullopt;
  return campo->substr(nome.size());
}

std::optional<std::string_view> CampoPosicional(const uint8_t* corpo, std::size_t tam, std::size_t indice) {
  std::size_t i = 0;
  return percorre(corpo, tam, [&](std::string_view) { return i++ == indice; });
}
