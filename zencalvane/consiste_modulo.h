// The module's side of the request checks, the company configuration and the keys: what the dispatcher
// asks of the check, configuration, table and key units, with the module's state at hand.
//
// All of it runs with the module lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zencalvane.h"

inline constexpr std::size_t TAM_TEXTO_RECUSA = 64;

enum class ResultadoConsist {
  kSegue,       // checked: the transaction goes to the host
  kRecusado,    // refused: answer the text with "S4"
  kRespondido,  // the check answered the PDV itself (chip transaction)
  kAdvice,      // the chip data asks for an advice transaction
  kOffline,     // the chip data asks for an off-line transaction
};

// Checks the request in m.pedido for company `e` and fills estado_trn() for the host message. On kRecusado
// `texto` holds the refusal; on kSegue *tipo holds the transaction's type (log record and pending entry).
ResultadoConsist consiste_pedido(Modulo& m, Empresa& e, uint8_t funcao, uint8_t* tipo,
                                 char (&texto)[TAM_TEXTO_RECUSA]);

// Reads the company's configuration record into e.cnf. False when the file cannot be opened.
bool le_configuracao_empresa(Empresa& e);
// Host time-out of the company, seconds.
int timeout_empresa(const Empresa& e);
// The first 32-bit field of the configuration record (a record with 271 or less is refused).
uint32_t versao_configuracao(const Empresa& e);
// The establishment code of the company at the host (blank-padded to 15) and the reduced-ticket switch.
// False when the configuration gives no code.
bool le_estabelecimento_empresa(Empresa& e);
// Prepares the company's table state at its first opening (loads its committed table file).
void prepara_tabelas_empresa(Empresa& e);
// Resets the company's table-load work fields before an opening.
void reinicia_carga_empresa(Empresa& e);
// Makes sure the company's chip parameter file exists; true when it had to be created and was.
bool garante_arquivo_emv(const Empresa& e);
// Copies what the opening "0800" needs of the company into estado_trn().
void prepara_abertura(Modulo& m, Empresa& e);
// The 'C' field of an answered terminal opening (81 bytes), with the date rewrite of the record.
std::size_t campo_c_abertura(Empresa& e, uint8_t* out, std::size_t cap);
// Forms the PIN block after the log insert, when the request's message has a place for it. False when the
// PIN cannot be recovered (the message is then not sent).
bool completa_bloco_senha(Modulo& m, char* msg, std::size_t tam);
// The chip application identifier of the transaction being checked (empty when none).
std::string_view aid_transacao();
// The transaction being checked carries chip data (its answer gets the chip parameters).
bool chip_transacao();
// The chip service field of a confirmation, for field 55 of the "0202".
void le_chip_confirmacao(Modulo& m);
// The chip answer field appended to a time-out answer of a chip transaction.
std::size_t bloco_chip_timeout(const Pendente& p, uint8_t* out, std::size_t cap, std::size_t pos);
// A table load of the company is under way (its load state is 1, 2 or 3).
bool carga_em_andamento(const Empresa& e);
// ---- Host answers: keys and table loads -----------------------------------------------------------------

// Field 61 of an "0810" into the company's received key area.
void pega_chaves_0810(Empresa& e, std::string_view campo61);
// Stores the received keys for the company's PIN key schemes. False when they are refused.
bool grava_chaves(Empresa& e);
// The company's table-load state: 0 idle, 1 to start, 2 under way, 4 last answer, 99 refused.
uint8_t& estado_carga(Empresa& e);
// The continuation value of the running load, read as a number.
long continuacao_carga(const Empresa& e);
// The company has committed tables loaded.
bool tem_tabelas(const Empresa& e);
// The running load (since the opening or the load's start) has stored records in the staging file.
bool recebeu_registros(const Empresa& e);
void inicio_carga(Empresa& e);
// Takes the table streams of fields 48 and 62 of an answer. False when a stream is refused.
bool toma_tabelas(Empresa& e, std::string_view campo48, bool tem48, std::string_view campo62, bool tem62);
enum class FimCarga { kCarregada, kErroConversao, kNaoCarregada };
// Finishes the load: EMV files, commit, load of the committed file.
FimCarga finaliza_carga(Empresa& e);
void define_codigo_carga(Empresa& e, const char* codigo);
// Copies the company's load fields into estado_trn() for the continuation "0800".
void prepara_continuacao(Empresa& e);
// Appends the AID-parameter block of a chip answer at pos; returns the position after it.
std::size_t bloco_aid_resposta(const Pendente& p, std::string_view cod39, std::string_view campo55,
                               uint8_t* out, std::size_t cap, std::size_t pos);

// The BIN lists for the announcement.
void bins_anuncio(const char* const** creditos, std::size_t* n_creditos, const char* const** debitos,
                  std::size_t* n_debitos);
