// `Info`: the records that cross between the configuration tool and the plug-in, byte for byte, and what
// the plug-in writes into them and reads from them.
//
// The three records are passed by reference from the tool, so they are kept here as plain byte arrays of
// their exact size; every field is read and written at its stated offset through the helpers below, never
// through a C++ struct whose padding could move it. Numbers are little-endian. Texts are zero-terminated
// single-byte (Windows-1252) text; a text is always cut to leave room for its terminator, so nothing is ever
// written past its field.
//
// The original platform had 32-bit pointers. On this 64-bit build a pointer field holds a native pointer
// (8 bytes, in the machine's own representation); the fields before it keep their offsets, so a record that
// ends in a pointer is 4 bytes longer (`TDadosCfg`: 25 bytes), and one with a pointer inside uses 4 of its
// following bytes (`TTabCallBack`: the notification routine takes 67..74; the record stays 111 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib.h"

// ---- Little-endian and text helpers (each Poe beside its Le) --------------------------------------------

inline void PoeU16(unsigned char* p, uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8)};
  std::memcpy(p, b, sizeof b);
}
inline uint16_t LeU16(const unsigned char* p) {
  unsigned char b[2];
  std::memcpy(b, p, sizeof b);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline void PoeI16(unsigned char* p, int16_t v) {
  PoeU16(p, static_cast<uint16_t>(v));
}
inline int16_t LeI16(const unsigned char* p) {
  return static_cast<int16_t>(LeU16(p));
}

inline void PoeU32(unsigned char* p, uint32_t v) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<unsigned char>(v >> (8 * i));
  std::memcpy(p, b, sizeof b);
}
inline uint32_t LeU32(const unsigned char* p) {
  unsigned char b[4];
  std::memcpy(b, p, sizeof b);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
inline void PoeI32(unsigned char* p, int32_t v) {
  PoeU32(p, static_cast<uint32_t>(v));
}
inline int32_t LeI32(const unsigned char* p) {
  return static_cast<int32_t>(LeU32(p));
}

// Writes `texto` into the `tamanho`-byte field at `campo`: at most tamanho - 1 bytes, then a zero byte. The
// rest of the field is left as it was (the records are zero-filled before they are written).
void PoeTextoCampo(unsigned char* campo, std::size_t tamanho, std::string_view texto);
// The text of a field: up to its first zero byte, never past the field (an unterminated field gives all
// of its bytes).
std::string LeTextoCampo(const unsigned char* campo, std::size_t tamanho);

// ---- TInfoModulo ----------------------------------------------------------------------------------------
//
// FORMAT (10459 bytes, zero-filled by the plug-in before it writes; numbers little-endian)
//
//   offset  size  content
//   0       11    version text "1.0.2.1"
//   11      51    network name "Calvane"
//   62      257   description
//   319     2     u16 64   (fixed; its meaning belongs to the tool)
//   321     2     u16 69   the module's network number
//   323     2     u16 0    (fixed)
//   325     2     u16 100  (fixed)
//   327     65    zero
//   392     2     u16 number of configuration entries (2)
//   394     74*n  configuration entries, 1..n (room for 129 before the title)
//   9944    439   window title
//   10383   2     u16 0
//   10385   74    zero (not written)
//
// Configuration entry (74 bytes):
//   0       33    caption
//   33      2     u16 1
//   35      2     u16 0
//   37      4     zero
//   41      33    class name of the form the tool creates for the entry
inline constexpr std::size_t kTamInfoModulo = 10459;
inline constexpr std::size_t kInfoOffVersao = 0, kInfoTamVersao = 11;
inline constexpr std::size_t kInfoOffNomeRede = 11, kInfoTamNomeRede = 51;
inline constexpr std::size_t kInfoOffDescricao = 62, kInfoTamDescricao = 257;
inline constexpr std::size_t kInfoOffFixo64 = 319;
inline constexpr std::size_t kInfoOffNumRede = 321;
inline constexpr std::size_t kInfoOffFixo0 = 323;
inline constexpr std::size_t kInfoOffFixo100 = 325;
inline constexpr std::size_t kInfoOffReservado = 327, kInfoTamReservado = 65;
inline constexpr std::size_t kInfoOffNumConfig = 392;
inline constexpr std::size_t kInfoOffConfig = 394;
inline constexpr std::size_t kInfoOffTitulo = 9944, kInfoTamTitulo = 439;
inline constexpr std::size_t kInfoOffFinal = 10383;
inline constexpr std::size_t kInfoOffCauda = 10385;

inline constexpr std::size_t kTamEntradaConfig = 74;
inline constexpr std::size_t kCfgOffTitulo = 0, kCfgTamTitulo = 33;
inline constexpr std::size_t kCfgOffFixo1 = 33;
inline constexpr std::size_t kCfgOffFixo0 = 35;
inline constexpr std::size_t kCfgOffReservado = 37, kCfgTamReservado = 4;
inline constexpr std::size_t kCfgOffClasse = 41, kCfgTamClasse = 33;
inline constexpr std::size_t kMaxEntradasConfig = (kInfoOffTitulo - kInfoOffConfig) / kTamEntradaConfig;

static_assert(kInfoOffNomeRede == kInfoOffVersao + kInfoTamVersao);
static_assert(kInfoOffDescricao == kInfoOffNomeRede + kInfoTamNomeRede);
static_assert(kInfoOffFixo64 == kInfoOffDescricao + kInfoTamDescricao);
static_assert(kInfoOffReservado + kInfoTamReservado == kInfoOffNumConfig);
static_assert(kInfoOffConfig == kInfoOffNumConfig + 2);
static_assert(kInfoOffConfig + kMaxEntradasConfig * kTamEntradaConfig <= kInfoOffTitulo);
static_assert(kInfoOffFinal == kInfoOffTitulo + kInfoTamTitulo);
static_assert(kInfoOffCauda + kTamEntradaConfig == kTamInfoModulo);
static_assert(kCfgOffClasse == kCfgOffReservado + kCfgTamReservado);
static_assert(kCfgOffClasse + kCfgTamClasse == kTamEntradaConfig);

struct TInfoModulo {
  unsigned char bytes[kTamInfoModulo];
};
static_assert(sizeof(TInfoModulo) == kTamInfoModulo);

// What the plug-in writes.
inline constexpr const char* kInfoVersao = "1.0.2.1";
inline constexpr const char* kInfoNomeRede = "Calvane";
inline constexpr const char* kInfoDescricao = "Configurador da rede Calvane.\n\n\n\n\n\n(Zentu)";
inline constexpr const char* kInfoTituloJanela = "Configurador Calvane.";
inline constexpr uint16_t kNumRedeCalvane = 69;
inline constexpr const char* kClasseFormEstabelecimento = "TFormEstabelecimento_064069";
inline constexpr const char* kClasseFormTabelaBins = "TFormTabelaBins_064069";

// Writes configuration entry `i` (1-based, at most kMaxEntradasConfig); false (nothing written) out of range.
bool PoeEntradaConfig(TInfoModulo& info, std::size_t i, std::string_view titulo, std::string_view classe);

// `ObtemInformacoes`: zero-fills the record and writes the module's description as in the table above.
void ObtemInformacoes(TInfoModulo& info);

// ---- TTabCallBack ---------------------------------------------------------------------------------------
//
// FORMAT (111 bytes, owned by the tool; the plug-in keeps a copy and reads two members)
//
//   offset  size  content
//   63      2     u16 operator level (read by `NivelOperador` of `Lib`)
//   67      8     native pointer: the tool's notification routine (0, code, text); may be null
//   75      36    the tool's; not read
//   other         the tool's; not read
inline constexpr std::size_t kTcbOffNotificacao = 67;
inline constexpr std::size_t kTcbTamNotificacao = 8;
static_assert(kTcbOffNotificacao + kTcbTamNotificacao <= kTamTabCallBack);
static_assert(kOfsNivelOperador + 2 <= kTcbOffNotificacao);

// The tool's notification routine, in the C calling convention: (0, a notification code, a text).
using TRotinaNotificacao = void (*)(int32_t indice, int32_t codigo, const char* texto);
static_assert(sizeof(TRotinaNotificacao) == kTcbTamNotificacao, "the build is 64-bit");

struct TTabCallBack {
  unsigned char bytes[kTamTabCallBack];
};
static_assert(sizeof(TTabCallBack) == kTamTabCallBack);

TRotinaNotificacao LeRotinaNotificacao(const TTabCallBack& tab);
void PoeRotinaNotificacao(TTabCallBack& tab, TRotinaNotificacao rotina);

// ---- TDadosCfg ------------------------------------------------------------------------------------------
//
// FORMAT (25 bytes; numbers little-endian)
//
//   offset  size  content
//   0       2     i16 operation: 0 export, 1 import, 2 remove, 3 export keeping empty codes
//   2       2     i16 result, written by the plug-in: -100 before anything is done, else a count or -1
//   4       9     company code, zero-terminated text
//   13      4     i32 size of the caller's buffer in bytes
//   17      8     native pointer to the caller's buffer of entries
inline constexpr std::size_t kTamDadosCfg = 25;
inline constexpr std::size_t kDcOffOperacao = 0;
inline constexpr std::size_t kDcOffResultado = 2;
inline constexpr std::size_t kDcOffEmpresa = 4, kDcTamEmpresa = 9;
inline constexpr std::size_t kDcOffTamBuffer = 13;
inline constexpr std::size_t kDcOffBuffer = 17, kDcTamBuffer = sizeof(char*);
static_assert(kDcOffEmpresa + kDcTamEmpresa == kDcOffTamBuffer);
static_assert(kDcOffBuffer + kDcTamBuffer == kTamDadosCfg, "the build is 64-bit");

inline constexpr int16_t DC_EXPORTA = 0;
inline constexpr int16_t DC_IMPORTA = 1;
inline constexpr int16_t DC_REMOVE = 2;
inline constexpr int16_t DC_EXPORTA_VAZIOS = 3;
inline constexpr int16_t DC_RESULTADO_INICIAL = -100;

struct TDadosCfg {
  unsigned char bytes[kTamDadosCfg];
};
static_assert(sizeof(TDadosCfg) == kTamDadosCfg);

inline int16_t DcOperacao(const TDadosCfg& d) {
  return LeI16(d.bytes + kDcOffOperacao);
}
inline void DcPoeOperacao(TDadosCfg& d, int16_t v) {
  PoeI16(d.bytes + kDcOffOperacao, v);
}
inline int16_t DcResultado(const TDadosCfg& d) {
  return LeI16(d.bytes + kDcOffResultado);
}
inline void DcPoeResultado(TDadosCfg& d, int16_t v) {
  PoeI16(d.bytes + kDcOffResultado, v);
}
inline std::string DcEmpresa(const TDadosCfg& d) {
  return LeTextoCampo(d.bytes + kDcOffEmpresa, kDcTamEmpresa);
}
// Cut to 8 characters and a zero byte.
inline void DcPoeEmpresa(TDadosCfg& d, std::string_view empresa) {
  std::memset(d.bytes + kDcOffEmpresa, 0, kDcTamEmpresa);
  PoeTextoCampo(d.bytes + kDcOffEmpresa, kDcTamEmpresa, empresa);
}
inline int32_t DcTamBuffer(const TDadosCfg& d) {
  return LeI32(d.bytes + kDcOffTamBuffer);
}
inline void DcPoeTamBuffer(TDadosCfg& d, int32_t v) {
  PoeI32(d.bytes + kDcOffTamBuffer, v);
}
char* DcBuffer(const TDadosCfg& d);
void DcPoeBuffer(TDadosCfg& d, char* buffer);
