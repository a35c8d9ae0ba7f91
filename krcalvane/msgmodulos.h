// `Msgmodulos`: the product-wide message table (`Tabela_Msg_Modulos`) from which the plug-in's dialogs take
// their texts, its translation (`CarregaMsg`) and its reader (`LeMensagens`).
//
// FORMAT of an entry (512 bytes)
//
//   offset  size  content
//   0       1     length of the key (0..255)
//   1       255   key, single-byte text
//   256     1     length of the text (0..255)
//   257     255   text, Windows-1252
//
// 703 entries, numbered from 1. Only the entries that this plug-in shows are filled here; the rest serve
// other modules of the product and stay empty (an empty key is never translated).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kNumMensagens = 703;
inline constexpr std::size_t kTamEntradaMsg = 512;
inline constexpr std::size_t kMsgOffChave = 0;
inline constexpr std::size_t kMsgOffTexto = 256;
inline constexpr std::size_t kMsgMaxTexto = 255;

struct TEntradaMsg {
  unsigned char bytes[kTamEntradaMsg];
};
static_assert(sizeof(TEntradaMsg) == kTamEntradaMsg);
static_assert(kMsgOffTexto == kMsgOffChave + 1 + kMsgMaxTexto);

// Short-string field helpers: the text is cut to 255 bytes.
void PoeTextoCurto(unsigned char* campo, std::string_view texto);
std::string LeTextoCurto(const unsigned char* campo);

// The table (process-wide, built with the texts of the program on first use).
TEntradaMsg* Tabela_Msg_Modulos();

// Back to the built-in texts (for tests).
void RestauraMensagens();

// `CarregaMsg`: "\config\TabTraducao.ini" below `raiz`, section "CfZentu", key "NomeArqTraducao" names a
// translation file; when it exists, every entry with a key whose value in its section "TabTraducao" is not
// empty takes that value (cut to 255 bytes) as its text.
void CarregaMsg(const std::string& raiz);

// `LeMensagens`: the text of message `n` (1-based); empty outside 1..703.
void LeMensagens(std::string* texto, int n);
