// The checks of a PDV transaction request, by transaction code, before anything is sent to the host.
//
// Each check takes the request apart (positional fields and named service fields of campos_pdv.h), checks
// every field and, only when all of them pass, stores the values in the transaction state (estado_trn.h)
// the way the request builder reads them:
//
//   code   type  EstadoTrn fields filled
//   ' '    ' '   terminal, modo_entrada '1', valor, trilha2, bloco_senha, parcelas 1
//   '8'    '0'   terminal, modo_entrada, valor, trilha2, bloco_senha, parcelas, cod_processamento,
//                dados_cartao (the expiry date)
//   '6'    '6'   terminal, modo_entrada '1', valor, trilha2, registro_original (the purchase's record)
//   '#'    '#'   as '6'
//   0xF0   12    nothing: the caller runs ObtemParametroCargaTabelas (it owns the company's table state)
//
// and for all four purchases and cancellations the record's type (registro.tipo_trn), and with the brand
// table on bandeiras_ligadas, cod_bandeira and the record's brand form (RegistroTrn::set_bandeira).
//
// A refusal gives exactly one display text and leaves every request field of the state (above, and the
// chip and PIN-scheme fields the hooks fill) cleared, so nothing of a refused request can reach a message.
//
// The chip service field ("DPCHIP:", read and checked by the EMV unit) and the "ECHO:" tag (read by the
// 3DES migration) belong to other units; the checks call them through GanchosConsiste at the moment the
// flow needs them.
//
// Card data: track 2 and the PIN field go into the state only; nothing here traces them.
//
// Concurrency: the checks work on the caller's state and the log's own locks; the module calls them with
// its module lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "estado_trn.h"

// Transaction codes of a request (PDV header byte 3).
inline constexpr uint8_t PDV_TRN_DEBITO = ' ';
inline constexpr uint8_t PDV_TRN_CREDITO = '8';
inline constexpr uint8_t PDV_TRN_CANCEL_CREDITO = '6';
inline constexpr uint8_t PDV_TRN_CANCEL_DEBITO = '#';
inline constexpr uint8_t PDV_TRN_PARAM_CARGA = 0xF0;
inline constexpr uint8_t PDV_TRN_CHIP = 21;

// The type a table-load request carries afterwards (log record, pending entry).
inline constexpr uint8_t TIPO_CARGA_TABELA = 12;

// A display text of a refusal: the checks' own are at most 20 characters; the hooks' refusals may be
// longer ("MSGT_DPCHIP_INCOMPLETO" is 22) and are carried whole.
inline constexpr std::size_t TAM_TEXTO_CONSISTE = 40;
using TextoConsiste = char[TAM_TEXTO_CONSISTE + 1];

// Outcome of a check.
inline constexpr int CONSISTE_OK = 0;
inline constexpr int CONSISTE_RECUSA = 1;  // refused; the text says why (empty only after an "ECHO:"
                                           // failure, which the migration reports itself)

// What the checks need of other units.
struct GanchosConsiste {
  void* ctx = nullptr;
  // Reads and checks "DPCHIP:" of the body into trn (chip data, entry value, sequence). True to go on;
  // false refuses with the text it wrote into `texto`. Null: no chip field check.
  bool (*verifica_chip)(void* ctx, const uint8_t* corpo, std::size_t tam, EstadoTrn& trn,
                        TextoConsiste& texto) = nullptr;
  // Reads the "ECHO:" value (absent: `tem_eco` false) for the company into trn's PIN key scheme fields.
  // KR_SUCCESS to go on; anything else refuses without a text. Null: scheme 0.
  int (*pega_eco)(void* ctx, std::string_view eco, bool tem_eco, std::string_view empresa,
                  EstadoTrn& trn) = nullptr;
};

// The request as it arrived: the 30-byte PDV header and its body.
struct PedidoPdv {
  const uint8_t* msg = nullptr;
  std::size_t tam = 0;  // bytes of msg; the body is what the header's length gives, cut to these bytes
};

struct ResultadoConsiste {
  TextoConsiste texto = {};
  uint8_t tipo = 0;            // the type the transaction carries afterwards
  bool carga_tabelas = false;  // 0xF0 accepted: run ObtemParametroCargaTabelas next
};

// Options that come from the module's start-up state.
struct OpcoesConsiste {
  bool bandeiras_ligadas = false;  // the card brand table is switched on (bandeiras.h)
};

// The check by transaction code (every code but 21): the chip service field, the "ECHO:" tag, then the
// code's own check, then the brand. CONSISTE_OK or CONSISTE_RECUSA; r.texto is the refusal's text.
// Cancellations scan the day's transaction log of the request's company (the log definition must be made,
// KR_LogDefine).
[[nodiscard]] int consiste_trn_pdv(const PedidoPdv& pedido, const GanchosConsiste& ganchos,
                                   const OpcoesConsiste& opcoes, EstadoTrn& trn, ResultadoConsiste& r);

// ---- Chip transaction (21) ------------------------------------------------------------------------------

inline constexpr std::size_t TAM_AID = 32;  // 16 bytes as hexadecimal text
inline constexpr uint16_t VERSAO_CLIENTE_CHIP = 768;

struct ResultadoChip {
  TextoConsiste texto = {};
  int tipo_cartao = 0;         // CARTAO_CREDITO or CARTAO_DEBITO (montamsg.h): the service selector
  bool chip = false;           // "EMV:" above 0
  char aid[TAM_AID + 1] = {};  // chip application identifier (field 5), for the pending entry
  int indicador1 = 0;          // chip indicators (fields 7 and 8), 0 unless track 2 has '=' and chip
  int indicador2 = 0;
  std::size_t tam_campo_cartao = 0;  // length of the card field as received
};

// Steps 1 to 5 of the chip transaction: chip flag, selector, card field, AID and indicators, "FALLDIG:",
// client version. On success trn holds terminal and trilha2 (and, with the brand table on, the card's
// brand for monta_dados_cartao); the caller goes on with the key block and the answer. On refusal the
// same fields are cleared. CONSISTE_OK or CONSISTE_RECUSA.
[[nodiscard]] int consiste_trn_chip(const PedidoPdv& pedido, const OpcoesConsiste& opcoes, EstadoTrn& trn,
                                    ResultadoChip& r);

// The service-field text of the chip answer (field '5'): "XVENC:1;", then "VIACRT:1;TITULAR:1;" for a
// credit transaction whose card field is shorter than 19 characters, "DPCHIP:2;" with the chip flag, and
// "ECHO:%s;" with the migration's tag when it is not empty. KR_ERANGE (out empty) when the tag would not
// fit.
inline constexpr std::size_t TAM_TEXTO_SERVICOS = 64;
[[nodiscard]] int monta_texto_servicos(const ResultadoChip& chip, std::string_view eco,
                                       char (&out)[TAM_TEXTO_SERVICOS + 1]);

// ---- Parts, for the tests and the fuzz target -----------------------------------------------------------

// The track 2 of a card field: a leading 0x04 skipped, the first part up to the next 0x04, at most 40
// characters of "0123456789:;<=?>", stored without a leading ';' and up to a '?'. False (out empty) for
// an empty or invalid track.
[[nodiscard]] bool extrai_trilha2(std::string_view campo, char (&out)[TAM_TRILHA2 + 1]);

// The card number of a track 2: its characters before the '=' (all of them without one).
[[nodiscard]] std::string_view cartao_da_trilha(std::string_view trilha2);
