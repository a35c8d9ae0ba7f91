// Working keys of the module core: the keys field 61 of an "0810" brings (PegaWorkingKeyNova), the key
// record a terminal gets with its card-reading answer (MontaServico3), and the PIN block the module forms
// itself when no PIN key scheme is in force (forma_bloco_senha).
//
// The company record of the company table embeds a ChavesRecebidas; the host receive thread fills it from
// each "0810" and, at the end of a successful opening, hands it to the migration service
// (basico/migracao3des.h, grava_chaves_empresa), which the PDV thread then asks.
//
// Secrets: keys, PIN blocks and PINs are never traced or audited; audit texts are fixed sentences.
//
// Concurrency: the callers hold the module lock (the received key area is one of its work areas); the
// migration service takes its own lock inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "migracao3des.h"

// The received key area of a company record (filled from field 61 of the "0810" answers).
struct ChavesRecebidas {
  char chave_des[TAM_CHAVE_DES_HEX + 1] = {};    // DES working key, 16 hexadecimal characters or empty
  char chave_3des[TAM_CHAVE_3DES_HEX + 1] = {};  // 3DES working key, 32 or empty
  char indice_des[3] = {};                       // DES key index, 2 characters or empty
  char indice_3des[3] = {};                      // 3DES key index, 2 characters or empty
  bool marca_3des = false;                       // tag 001 carried "v1.00KR3DES"

  ChavesRecebidas() = default;
  ~ChavesRecebidas() { limpa(); }
  ChavesRecebidas(const ChavesRecebidas&) = delete;
  ChavesRecebidas& operator=(const ChavesRecebidas&) = delete;

  // Wipes everything (the keys included).
  void limpa() noexcept;
};

// ---- Field 61 of an "0810"
// ---------------------------------------------------------------------------------

// Audit texts of the walk (function PegaWorkingKeyNova, file leresp).
inline constexpr char kMsgTagDesInvalida[] = "Tamanho de tag DES invalido (61)";
inline constexpr char kMsgTag3desInvalida[] = "Tamanho de tag 3DES invalido (61)";
inline constexpr char kMsgTag005Invalida[] = "Tamanho de tag 005 invalido (61)";
inline constexpr char kMsgTag006Invalida[] = "Tamanho de tag 006 invalido (61)";
inline constexpr char kMsgTagInvalida[] = "Tag recebida invalida (61)";
// Not one of the host protocol's texts: an entry whose header is cut or whose stated length runs past the
// field. The walk stops there, since nothing after it can be trusted to start an entry.
inline constexpr char kMsgTagCortada[] = "Tamanho de tag excede o campo (61)";

// Field action for field 61 of an "0810": clears the area's two working keys, then walks `valor`
// [0, tam) as entries of a 3-digit tag, a 3-digit length and the value: 001 sets the 3DES mark (value
// starting with "v1.00KR3DES") or clears it; 002 the DES key (first 16 of at least 16 characters); 003 the
// 3DES key (first 32 of at least 32); 005 and 006 the DES and 3DES indexes (exactly 2). A refused entry
// is audited and skipped by its stated length. Nothing is ever read outside [0, tam).
// KR_SUCCESS when every entry was taken; KR_EINVAL when one or more were refused (each audited);
// KR_EMSGSIZE when the walk stopped at a cut entry or a header that is not digits (audited; what came
// before stays taken); KR_ENOENT for a null area (no company: nothing happens).
int PegaWorkingKeyNova(ChavesRecebidas* area, const char* valor, std::size_t tam);

// Hands a company's received key area to the migration service (the end of a successful opening). The
// service's status: 0, 22 for keys or indexes of another form, 12 when memory fails.
[[nodiscard]] int grava_chaves_recebidas(std::string_view empresa, const ChavesRecebidas& area);

// ---- Key record for the PDV
// --------------------------------------------------------------------------------

// Longest key record (scheme 2) and error text.
inline constexpr std::size_t TAM_REGISTRO_CHAVE_MAX = 52;
inline constexpr std::size_t TAM_REGISTRO_CHAVE_DES = 20;
// "Indice cripto invalido" has 22 characters: the refusal texts of the checks are cut at 20 elsewhere, this
// one is sent whole, so the area is larger than any of them.
inline constexpr std::size_t TAM_TEXTO_ERRO_CHAVE = 31;

// Audit texts (function MontaServico3, file zencalvane) and the refusals sent to the PDV.
inline constexpr char kMsgErroDefineCripto[] = "M3D - Erro ao tentar definir a criptografia";
inline constexpr char kMsgErroChavesInternas[] = "M3D - Erro de aquisicao das chaves internas";
inline constexpr char kTextoIndiceInvalido[] = "Indice cripto invalido";
inline constexpr char kTextoErroBlb[] = "Erro blb de cripto";

// Network whose terminal keys the shared configuration library holds for this module.
inline constexpr int kRedeChaves = 69;

// Answers a terminal's card-reading request with its key record: the scheme from define_cripto over the
// request body's "VRSCLI:", "DPIN:" and "MKKR:" fields; scheme 0: the terminal's 20-character record from the
// shared configuration library, no tag; scheme 1: "50", the 16-character DES key, "00"; scheme 2: 18 "0",
// "10", the 32-character 3DES key; tags as chave_pdv_3des gives them. Returns the record's length (20 or
// 52), NUL-terminated in `registro`, or 0 with the refusal in `erro` ("Indice cripto invalido" for an index
// of the wrong kind or past the table, "Erro blb de cripto" for anything else), audited as
// "M3D - Erro de aquisicao das chaves internas". A failed scheme choice is audited as
// "M3D - Erro ao tentar definir a criptografia" and the scheme found so far (0) is used.
std::size_t MontaServico3(std::string_view empresa, std::string_view terminal, const uint8_t* corpo,
                          std::size_t tam_corpo, char (&registro)[TAM_REGISTRO_CHAVE_MAX + 1], int* modo,
                          char (&tag)[TAM_TAG_CRIPTO + 1], char (&erro)[TAM_TEXTO_ERRO_CHAVE + 1]);

// ---- PIN block formed by the module
// ------------------------------------------------------------------------

// The PIN block of a transaction without a PIN key scheme: the exclusive or of three 16-character fields
// taken as 8-byte values, written as 16 upper-case hexadecimal characters:
//   - "FFFFFFFFFFFFFFFF" with the PIN length as "%02d" and the PIN digits at its start;
//   - "0000000000000000" with the twelve characters of `cartao` before its last one (all of it when it has
//     12 or fewer) at its start; `cartao` is the record's card number as it stands after masking, a '*'
//     counting as the digit A (a character that is not hexadecimal counts as its low four bits);
//   - the NSU N as N[2..5] + N + N.
// KR_SUCCESS; KR_ENODATA for an empty PIN (a decipherment that failed must not become a block); KR_EINVAL
// for a PIN that is not 1 to 14 digits (more would not fit the field), a card number longer than 19, or an
// NSU that is not 6 digits. `out` is empty on failure.
[[nodiscard]] int forma_bloco_senha(std::string_view senha, std::string_view cartao, std::string_view nsu,
                                    char (&out)[17]);
