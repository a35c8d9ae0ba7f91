// What the module does with each PDV request: the dispatch by kind and function code, the busy test, the
// terminal opening and closing, the company's opening with the host (`abre_pdv`, `solicita_abertura`), the
// deferred requests of a company that is opening, and `trata_trn_pdv`, which checks a transaction, logs it
// and sends it to the host.
//
// Every function here runs with the module lock held (zencalvane.h) on the module's work areas: the
// request in m.pedido, the transaction in estado_trn().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zencalvane.h"

// Plain answers sent by the dispatcher (answer code, text, two-character code).
inline constexpr uint8_t RESP_NEGADA = 255;
inline constexpr uint8_t RESP_INDISPONIVEL = 131;
inline constexpr uint8_t RESP_OK = 0;
inline constexpr char TXT_SEM_CONFIGURACAO[] = "Nao existe conf.";
inline constexpr char TXT_SERVICO_INDISPONIVEL[] = "Servico indisp.";
inline constexpr char TXT_TRN_EM_ANDAMENTO[] = "Trn em andamento";
inline constexpr char TXT_TERMINAL_FECHADO[] = "Terminal Fechado";
inline constexpr char TXT_TERMINAL_ABERTO[] = "Terminal Aberto";
inline constexpr char TXT_NEGADA_ADVICE[] = "Transacao Negada. Ligue Emissor. [1]";
inline constexpr char TXT_NEGADA_OFFLINE[] = "Transacao Negada. Ligue Emissor. [2]";
inline constexpr char COD_SEM_CONFIGURACAO[] = "S5";
inline constexpr char COD_INDISPONIVEL[] = "S0";
inline constexpr char COD_CONSISTENCIA[] = "S4";
inline constexpr char COD_EM_ANDAMENTO[] = "V7";
inline constexpr char COD_NEGADA[] = "FF";
inline constexpr char COD_APROVADA[] = "00";

// Request kinds (header byte 2).
inline constexpr uint8_t PEDIDO_TRANSACAO = 1;
inline constexpr uint8_t PEDIDO_DESFAZ_ANTERIOR = 2;
inline constexpr uint8_t PEDIDO_CONFIRMACAO = 0x80;
inline constexpr uint8_t PEDIDO_NAO_CONFIRMACAO = 0x81;
inline constexpr uint8_t PEDIDO_CONF_REPETIDA = 0x86;
inline constexpr uint8_t PEDIDO_DESFAZIMENTO = 0x87;

// Function codes of kind 1 handled by the dispatcher itself.
inline constexpr uint8_t FUNCAO_ABERTURA = 1;
inline constexpr uint8_t FUNCAO_FECHAMENTO = 2;
inline constexpr uint8_t FUNCAO_ABERTURA_SILENCIOSA = 3;
inline constexpr uint8_t FUNCAO_FECHAMENTO_SILENCIOSO = 4;
inline constexpr uint8_t FUNCAO_CHIP = 21;

// Handles the request in m.pedido.
void despacha_pdv(Modulo& m);

// Answers the request in m.pedido with a plain answer.
void responde_simples(Modulo& m, uint8_t codigo_resposta, const char* texto, const char* codigo);

// ---- Log records and routing ------------------------------------------------------------------------------

// Inserts the current record (estado_trn().registro) into the company's log: the NSU, date and time it gets
// go into the record and into the placeholders of the host message msg[0, tam_msg). The insert's status,
// or the placeholders' when they cannot be filled.
[[nodiscard]] int insere_registro(Empresa& e, char* msg, std::size_t tam_msg);
// Rewrites a record in place under its own company, NSU and date. False when the log refused it.
[[nodiscard]] bool regrava_registro(const RegistroTrn& r);
// The routing key of a host message: "00" and the transaction's NSU.
void monta_rota(std::string_view nsu, char (&rota)[9]);

// ---- Companies ------------------------------------------------------------------------------------------

// Opens the company of the request's header: reads its configuration, adds it to the table when it is new,
// and sends its opening "0800". Null when the company cannot be opened.
Empresa* abre_pdv(Modulo& m, const char* codigo);
// The company's daily opening with the host. False when nothing was sent.
bool solicita_abertura(Modulo& m, Empresa& e);
// The opening is complete: the company is open and its deferred requests run, in list order.
void empresa_aberta(Modulo& m, Empresa& e);
// The opening failed or timed out (or the 08:00 cut-over came): the company is to be opened again and its
// deferred requests are answered "Servico indisp.".
void libera_diferidos(Modulo& m, Empresa& e);
// The 08:00 cut-over: every open company is to be opened again.
void reabre_empresas_abertas(Modulo& m);

// ---- Announcements --------------------------------------------------------------------------------------

void envia_anuncio_servicos();
void envia_anuncio_bins(const Empresa& e);

// ---- Transactions ---------------------------------------------------------------------------------------

void trata_trn_pdv(Modulo& m);
// Cancels a terminal's pending transaction that an opening takes over.
void marca_trn_cancelada(Modulo& m, const Pendente& p);

// ---- The end of a transaction's life --------------------------------------------------------------------

// Kinds 2, 0x80, 0x81, 0x86 and 0x87: undo of the previous transaction, confirmation, non-confirmation,
// repeated confirmation, undo request.
void trata_fim_transacao(Modulo& m, uint8_t tipo);
// The advice "0420" of a logged transaction, when its class asks for one.
void envia_advice(Modulo& m, std::string_view empresa, std::string_view nsu, std::string_view data_log);
// Time-out scan of the pending-transaction table (housekeeping).
void expira_pendentes(Modulo& m);

// ---- Start-up settings ----------------------------------------------------------------------------------

// The establishment index of the module configuration.
void inicializa_configuracao(Modulo& m);
// The BIN lists, the table-load block flag and the key table (the last start-up steps).
void inicializa_configuracao_final(Modulo& m);
void le_bloqueio_carga(Modulo& m);
// Whether the internal key set of the module's network is installed (chooses the start line).
bool chaves_internas_presentes();
