// The transaction being handled: everything the host-message builder (montamsg) reads, in one struct.
//
// The module handles one message at a time under its module lock, so there is one EstadoTrn for the
// process (estado_trn()); the handlers fill it, montamsg reads it (and writes the log record's fields it
// owns), and the handler clears it with limpa() when the message is done. Hold the module lock to touch it.
//
// Texts are NUL-terminated and bounded by their arrays; define_texto() refuses a value that would not fit
// rather than cutting it, because a cut amount or track is a different amount or card.
//
// Track 2, the PIN field and the chip data are sensitive: nothing here is ever traced. limpa() wipes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kr_status.h"
#include "registro_trn.h"
#include "tab_campos.h"

// Sizes of the request values, as the request check bounds them.
inline constexpr std::size_t TAM_TRILHA2 = 40;       // card field's track 2, without ';' and '?'
inline constexpr std::size_t TAM_VALOR = 12;         // amount digits
inline constexpr std::size_t TAM_BLOCO_SENHA = 18;   // PIN field: 16 or 18 characters
inline constexpr std::size_t TAM_DADOS_CHIP = 1000;  // "DPCHIP:" sub-field 01/02, BER-TLV as hexadecimal text

// PIN key schemes (modo_cripto).
inline constexpr int MODO_CRIPTO_NENHUM = 0;  // no module scheme: the module forms the PIN block itself
inline constexpr int MODO_CRIPTO_DES = 1;
inline constexpr int MODO_CRIPTO_3DES = 2;

// Entry modes of the request.
inline constexpr char MODO_ENTRADA_CARTAO = '1';
inline constexpr char MODO_ENTRADA_DIGITADO = '2';

struct EstadoTrn {
  // ---- The request, as the request check leaves it (trata_trn_pdv and the checks per transaction code) ---
  char modo_entrada = 0;                       // '1' card read, '2' typed; 0 not given
  char trilha2[TAM_TRILHA2 + 1] = {};          // track 2 (a ';' or '?' left in it is dropped when sent)
  char valor[TAM_VALOR + 1] = {};              // amount, 1 to 12 digits
  int parcelas = 0;                            // number of installments, 0..99
  char bloco_senha[TAM_BLOCO_SENHA + 1] = {};  // PIN field as received; empty: the request has no PIN
  char dados_chip[TAM_DADOS_CHIP + 1] = {};    // chip data; empty: not a chip transaction. Field 23 may
                                               // take tag 5F34 out of it while building.
  char seq_cartao[3] = {};                     // card sequence number known from the chip field, 2 digits
  char pos_entry_chip[4] = {};                 // POS entry value left by the "DPCHIP:" reading ("040" in
                                               // fallback); empty: none, field 22 sends "080"
  char terminal[9] = {};                       // terminal code of the request header, 8 characters
  char cod_processamento[7] = {};              // "003660", or "003661" with installments
  char dados_cartao[5] = {};                   // 4 characters of card data kept for the log record

  // ---- The company (company table, filled at opening and by the table load) --------------------------
  char codigo_estabelecimento[16] = {};  // `CodigoEstabelecimento`, 1 to 15 characters, unpadded
  char versao_tabela[4] = {};            // loaded table version; empty is sent as "000"
  char continuacao_carga[7] = {};        // table-load continuation value; empty: no tag 2 in field 48
  char codigo_carga[4] = {};             // table-load code for field 70: "001" opening, "100" load
  char indice_3des[3] = {};              // key table name sent under tag 004 of the opening's field 61

  // ---- PIN key scheme, from the "ECHO:" tag of the request (3DES migration) ----------------------------
  int modo_cripto = MODO_CRIPTO_NENHUM;
  char tabela_chaves[3] = {};  // key table identifier, 2 characters; empty: none known
  char indice_chave[3] = {};   // key index, 2 digits

  // ---- Card brand, for monta_dados_cartao (the brand table's lookup is done by the caller) ---------------
  bool bandeiras_ligadas = false;  // the brand table is switched on
  uint16_t cod_bandeira = 0;       // brand of the card in the table of its kind; 0: none

  // ---- Log records ------------------------------------------------------------------------------------
  RegistroTrn registro;           // this transaction's record; the field routines store what they send
  RegistroTrn registro_original;  // the sale a cancellation refers to, or the transaction an advice reports

  // ---- The host "0600" being answered with a "0610" (filled by guarda_msg_0600) --------------------------
  MsgParseada msg_0600 = {};  // views into texto_0600
  char texto_0600[TAM_MAX_MSG_HOST] = {};
  char cod_resp_0610[3] = {};  // field 39 chosen for the answer (cod_resp_0610())

  // Back to the state of a fresh transaction, sensitive fields wiped.
  void limpa();
};

// The module's one transaction state.
EstadoTrn& estado_trn();

// Copies `v` into a text field of the state with its NUL. KR_ERANGE (field untouched) when it does not fit.
template <std::size_t N>
[[nodiscard]] int define_texto(char (&campo)[N], std::string_view v) {
  if (v.size() >= N) return KR_ERANGE;
  if (!v.empty()) std::memcpy(campo, v.data(), v.size());
  std::memset(campo + v.size(), 0, N - v.size());
  return KR_SUCCESS;
}

// Keeps a parsed host "0600" for the "0610": copies its text into the state and points the field views
// at the copy, so the answer can be built after the receive area is reused. KR_EINVAL for a null text,
// KR_EMSGSIZE for a text longer than TAM_MAX_MSG_HOST.
[[nodiscard]] int guarda_msg_0600(EstadoTrn& trn, const MsgParseada& msg);
