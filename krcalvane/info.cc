/*
 * Fills fixed-layout byte blocks that describe the module: NUL-terminated text fields, 16-bit
 * values and up to kMaxEntradasConfig config entries at offsets from info.h. It also moves raw
 * copies of a callback pointer and a buffer pointer in and out of other byte blocks.
 */
#include "info.h"

#include <algorithm>

void PoeTextoCampo(unsigned char* campo, std::size_t tamanho, std::string_view texto) {
  if (tamanho == 0) return;
  // One byte is kept for the terminator; with size 8 and a 10-character text, 7 characters are
  // copied and campo[7] becomes 0.
  const std::size_t n = std::min(texto.size(), tamanho - 1);
  std::memcpy(campo, texto.data(), n);
  campo[n] = 0;
}

std::string LeTextoCampo(const unsigned char* campo, std::size_t tamanho) {
  const void* fim = std::memchr(campo, 0, tamanho);
  // Without a terminator the whole field is read, so a full field still yields tamanho characters.
  const std::size_t n =
      fim ? static_cast<std::size_t>(static_cast<const unsigned char*>(fim) - campo) : tamanho;
  return std::string(reinterpret_cast<const char*>(campo), n);
}

bool PoeEntradaConfig(TInfoModulo& info, std::size_t i, std::string_view titulo, std::string_view classe) {
  // Entries are numbered from 1; entry 2 starts kTamEntradaConfig bytes after kInfoOffConfig.
  if (i < 1 || i > kMaxEntradasConfig) return false;
  unsigned char* e = info.bytes + kInfoOffConfig + (i - 1) * kTamEntradaConfig;
  std::memset(e, 0, kTamEntradaConfig);
  PoeTextoCampo(e + kCfgOffTitulo, kCfgTamTitulo, titulo);
  PoeU16(e + kCfgOffFixo1, 1);
  PoeU16(e + kCfgOffFixo0, 0);
  PoeTextoCampo(e + kCfgOffClasse, kCfgTamClasse, classe);
  return true;
}

void ObtemInformacoes(TInfoModulo& info) {
  std::memset(info.bytes, 0, sizeof info.bytes);
  unsigned char* p = info.bytes;
  PoeTextoCampo(p + kInfoOffVersao, kInfoTamVersao, kInfoVersao);
  PoeTextoCampo(p + kInfoOffNomeRede, kInfoTamNomeRede, kInfoNomeRede);
  PoeTextoCampo(p + kInfoOffDescricao, kInfoTamDescricao, kInfoDescricao);
  PoeU16(p + kInfoOffFixo64, 64);
  PoeU16(p + kInfoOffNumRede, kNumRedeCalvane);
  PoeU16(p + kInfoOffFixo0, 0);
  PoeU16(p + kInfoOffFixo100, 100);
  PoeU16(p + kInfoOffNumConfig, 2);
  PoeEntradaConfig(info, 1, "Estabelecimento", kClasseFormEstabelecimento);
  PoeEntradaConfig(info, 2, "Tabela Bins", kClasseFormTabelaBins);
  PoeTextoCampo(p + kInfoOffTitulo, kInfoTamTitulo, kInfoTituloJanela);
  PoeU16(p + kInfoOffFinal, 0);
}

TRotinaNotificacao LeRotinaNotificacao(const TTabCallBack& tab) {
  TRotinaNotificacao r;
  // memcpy avoids an unaligned read of the function pointer stored inside the byte table.
  std::memcpy(&r, tab.bytes + kTcbOffNotificacao, sizeof r);
  return r;
}

void PoeRotinaNotificacao(TTabCallBack& tab, TRotinaNotificacao rotina) {
  std::memcpy(tab.bytes + kTcbOffNotificacao, &rotina, sizeof rotina);
}

char* DcBuffer(const TDadosCfg& d) {
  char* p;
  std::memcpy(&p, d.bytes + kDcOffBuffer, sizeof p);
  return p;
}

void DcPoeBuffer(TDadosCfg& d, char* buffer) {
  std::memcpy(d.bytes + kDcOffBuffer, &buffer, sizeof buffer);
}
