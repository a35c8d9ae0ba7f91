// Request building: turns the current transaction (estado_trn.h) into one host message.
//
// Two constant tables drive it. tab_trn_host has a row per request kind (code byte or MTI, the fixed
// processing code, the ordered fields) and tab_confirmacao a row per confirmation MTI; each field entry
// carries the routine that produces the field from the transaction state. A routine hands its value to
// the builder of the field's data kind (tab_campos.h), or clears the field's bit to leave it out.
//
//   row  code    MTI     proc. code  fields
//   1    0       "0800"  -           1 7 11 12 13 42 48 61 70                      opening
//   2    12      "0800"  -           1 7 11 12 13 42 48 70                         table load / continuation
//   3    '0'     "0200"  -           1 3 4 7 11 12 13 22 23 35 41 42 52 55 59 67   credit sale
//   4    '6'     "0400"  -           1 3 4 7 11 12 13 22 35 41 42 61 90 125        credit cancellation
//   5    ' '     "0200"  "002660"    3 4 7 11 12 13 22 23 35 41 42 52 55 59        debit sale
//   6    '#'     "0400"  "202660"    1 3 4 7 11 12 13 22 35 41 42 61 90 125        debit cancellation
//   7    0       "0420"  -           1 3 4 7 11 12 13 41 42 61 90                  advice
//   8    0       "0610"  -           1 3 4 7 11 12 13 39 42 127                    answer to a "0600"
//   confirmations: "0202" 1 3 4 7 11 12 13 39 41 42 55 67 127; "0402" 1 3 4 7 11 12 13 39 41 42 127
//
// Placeholders: rows 1-6 send fields 7, 11, 12 and 13 as zeros and remember where; the caller inserts the
// log record, which allocates the NSU, and writes NSU, date and time there (preenche_itens_log). With no PIN
// key scheme in force the PIN block is zeros too, filled after the insert (preenche_bloco_senha). Such a
// message must not be sent before it is filled.
//
// Sensitive regions: track 2 (from its fifth character to its second-last) and the PIN block are listed
// in the build state and handed to the host link (intercom.h), which masks them in the audit copy.
//
// Returns: RET_OK, RET_TRN_INDEFINIDA (no row), RET_CAMPO_INDEFINIDO, RET_DADOS_INCONSISTENTES,
// RET_TAMANHO_ERRADO, RET_CONFIRMACAO_INDEFINIDA (tab_campos.h). Every failure is reported once through
// erro_consist ("Erro Consistencia: <text>"); the output then holds nothing usable (zeroed, length 0).
//
// Concurrency: the build state and the transaction state are the module's work areas; hold the module lock
// from the build until the message is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "estado_trn.h"
#include "kr_trace.h"
#include "tab_campos.h"

// Transaction codes that select rows by code.
inline constexpr uint8_t TRN_COD_CARGA_TABELA = 12;
inline constexpr uint8_t TRN_COD_CREDITO = '0';
inline constexpr uint8_t TRN_COD_CANCELAMENTO_CREDITO = '6';
inline constexpr uint8_t TRN_COD_DEBITO = ' ';
inline constexpr uint8_t TRN_COD_CANCELAMENTO_DEBITO = '#';

inline constexpr std::size_t MAX_REGIOES_SENSIVEIS = 16;

// The advice sequence number (field 11 of "0420") runs in [SEQ_ADVICE_INICIO, SEQ_ADVICE_FIM].
inline constexpr unsigned long SEQ_ADVICE_INICIO = 980000;
inline constexpr unsigned long SEQ_ADVICE_FIM = 999999;

// Build state. Everything but seq_advice is reset at the start of each build (monta_confirmacao keeps
// the placeholder positions and the processing code of the request it confirms).
struct MontagemMsg {
  BufMsg buf = {};   // the output area; buf.len is the write position
  uint16_t tam = 0;  // the finished message's length; 0 after a failed build
  uint8_t bitmap[16] = {};
  bool secundario = false;         // field 1 present: 32 bitmap digits
  char cod_processamento[7] = {};  // the row's own processing code
  // Offsets in the message of the placeholders; 0: none (no field starts at offset 0).
  uint16_t pos_campo7 = 0;
  uint16_t pos_campo11 = 0;
  uint16_t pos_campo12 = 0;
  uint16_t pos_campo13 = 0;
  uint16_t pos_senha = 0;  // PIN block to be formed after the log insert (no PIN key scheme)
  KR_AuditMask regioes[MAX_REGIOES_SENSIVEIS] = {};
  std::size_t n_regioes = 0;
  // Survives builds: seeded at start-up by inicia_seq_advice, advanced by every advice.
  unsigned long seq_advice = SEQ_ADVICE_INICIO;
};

// The module's build state; its `tam` is the module-wide message length the host link sends.
MontagemMsg& montagem_msg();

// ---- Tables ---------------------------------------------------------------------------------------------

// A field routine reads the transaction state, appends the field to m.buf (or clears its bit) and may store
// what it sent in trn.registro. Returns a builder code.
using RotinaCampo = int (*)(EstadoTrn& trn, MontagemMsg& m, const CampoDef& def);

struct EntradaCampo {
  uint8_t campo;
  bool com_argumento;  // always false: routines take their values from the state, never from the caller
  RotinaCampo rotina;
};

inline constexpr std::size_t MAX_CAMPOS_TRN = 32;

struct TrnHost {
  uint8_t codigo;  // transaction code byte (0: selected by MTI only)
  char mti[5];
  char cod_processamento[7];  // empty or 6 digits
  uint8_t n_campos;
  EntradaCampo campos[MAX_CAMPOS_TRN];
};

struct ConfirmacaoHost {
  char mti[5];
  uint8_t n_campos;
  EntradaCampo campos[MAX_CAMPOS_TRN];
};

inline constexpr std::size_t NUM_TRN_HOST = 8;
inline constexpr std::size_t NUM_CONFIRMACAO = 2;
extern const TrnHost tab_trn_host[NUM_TRN_HOST];
extern const ConfirmacaoHost tab_confirmacao[NUM_CONFIRMACAO];

// ---- Building -------------------------------------------------------------------------------------------

// Builds a request into out[0, cap). por_mti false: the first row whose code equals chave[0]; true: the
// first row whose MTI equals the first four characters of chave. On success m.tam is the length.
[[nodiscard]] int montamsg(EstadoTrn& trn, MontagemMsg& m, bool por_mti, const char* chave, char* out,
                           std::size_t cap);
// The same on the module's state (estado_trn(), montagem_msg()).
[[nodiscard]] int montamsg(bool por_mti, const char* chave, char (&out)[TAM_MAX_MSG_HOST]);

// Confirmation of a transaction of code `codigo`: "0202" for ' ', '0', '2' and '9', "0402" for any other.
[[nodiscard]] int monta_confirmacao(EstadoTrn& trn, MontagemMsg& m, uint8_t codigo, char* out,
                                    std::size_t cap);
[[nodiscard]] int monta_confirmacao(uint8_t codigo, char (&out)[TAM_MAX_MSG_HOST]);
// The confirmation row of a given MTI; one not in tab_confirmacao gives RET_CONFIRMACAO_INDEFINIDA.
[[nodiscard]] int monta_confirmacao_mti(EstadoTrn& trn, MontagemMsg& m, const char* mti, char* out,
                                        std::size_t cap);

// The length of the last message built on the module's state (0 after a failure).
uint16_t tam_msg_host();

// ---- After the log insert -------------------------------------------------------------------------------

// Writes the log insert's output items into the placeholders of msg[0, tam): NSU (6 digits) into field 11,
// MMDD into 13, HHMMSS into 12, MMDDHHMMSS into 7, each only where m recorded a placeholder. KR_EINVAL
// (nothing written) for a value that is not all digits of its width; KR_ERANGE when a recorded position
// lies outside msg.
[[nodiscard]] int preenche_itens_log(const MontagemMsg& m, char* msg, std::size_t tam, std::string_view nsu,
                                     std::string_view mmdd, std::string_view hhmmss,
                                     std::string_view mmddhhmmss);
// Writes the PIN block formed after the insert (16 hexadecimal characters) at the reserved position.
// KR_ENOENT when the build reserved none, KR_EINVAL for a block of another form, KR_ERANGE as above.
[[nodiscard]] int preenche_bloco_senha(const MontagemMsg& m, char* msg, std::size_t tam,
                                       std::string_view bloco);

// ---- Advice sequence ------------------------------------------------------------------------------------

// Seeds the counter from the local time of the settable clock: 980000 + 60 x hour + minute.
[[nodiscard]] int inicia_seq_advice(MontagemMsg& m);

// ---- Card data of the chip answer -----------------------------------------------------------------------

inline constexpr int CARTAO_CREDITO = 0;  // the chip request's service selector
inline constexpr int CARTAO_DEBITO = 1;
inline constexpr std::size_t TAM_DADOS_CARTAO_CHIP = 43;

// The 43-character card-data record of the chip answer (NUL-terminated in out). The brand comes from
// trn.bandeiras_ligadas / trn.cod_bandeira (looked up by the caller in the table of the card's kind).
// Position 42 is '1', and *usa_chip (when not null) true, when the terminal is chip-capable and the chip's
// first service indicator is 3 or track 2's service code requires the chip. KR_EINVAL for another kind.
[[nodiscard]] int monta_dados_cartao(const EstadoTrn& trn, int tipo, const char* trilha2,
                                     int primeiro_indicador, bool terminal_chip,
                                     char (&out)[TAM_DADOS_CARTAO_CHIP + 1], bool* usa_chip);
