/*
 * Holds one fixed-size transaction record as raw bytes and reads or writes its fields by offset
 * and size. Text fields are truncated to capacity and NUL-padded, while the establishment field is
 * space-padded. The PDV bytes may instead hold a marker byte and a 16-bit flag code.
 */
#include "registro_trn.h"

#include <algorithm>
#include <cstring>

void RegistroTrn::limpa() {
  std::memset(b_, 0, sizeof b_);
}

void RegistroTrn::carrega(const uint8_t* origem) {
  std::memcpy(b_, origem, sizeof b_);
}

void RegistroTrn::copia_para(uint8_t* destino) const {
  std::memcpy(destino, b_, sizeof b_);
}

std::string_view RegistroTrn::texto(const CampoRegistro& c) const {
  const char* p = reinterpret_cast<const char*>(b_ + c.ofs);
  // Bounded by the field's own capacity: a record read from disk with no NUL in a field must not make the
  // view run into the next field.
  return std::string_view(p, strnlen(p, c.capacidade()));
}

void RegistroTrn::set_texto(const CampoRegistro& c, std::string_view v) {
  const std::size_t n = std::min(v.size(), c.capacidade());
  std::memcpy(b_ + c.ofs, v.data(), n);
  // Zero-fills up to the field's full size, clearing leftover bytes of a longer earlier value.
  std::memset(b_ + c.ofs + n, 0, c.tam - n);
}

uint16_t RegistroTrn::bandeira() const {
  return tem_bandeira() ? le_u16(REG_PDV.ofs + 1) : 0;
}

void RegistroTrn::set_bandeira(uint16_t codigo) {
  b_[REG_PDV.ofs] = REG_MARCA_BANDEIRA;
  poe_u16(REG_PDV.ofs + 1, codigo);
}

void RegistroTrn::mascara_cartao() {
  constexpr std::size_t kInicio = 6;
  constexpr std::size_t kFim = 4;
  const std::size_t n = cartao().size();
  // Keeps the first six and last four characters, so a 16-digit number gets six '*'; ten or fewer
  // stay whole.
  if (n <= kInicio + kFim) return;
  std::memset(b_ + REG_CARTAO.ofs + kInicio, '*', n - kInicio - kFim);
}

void RegistroTrn::set_estabelecimento(std::string_view v) {
  const std::size_t largura = REG_ESTABELECIMENTO.capacidade();
  const std::size_t n = std::min(v.size(), largura);
  std::memcpy(b_ + REG_ESTABELECIMENTO.ofs, v.data(), n);
  // Spaces, not NUL, pad this field, and a NUL is written right after its capacity.
  std::memset(b_ + REG_ESTABELECIMENTO.ofs + n, ' ', largura - n);
  b_[REG_ESTABELECIMENTO.ofs + largura] = 0;
}
