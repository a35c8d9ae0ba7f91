// Table load: the EMV tables (AID parameters, CA public keys, per-AID tag lists) that the host sends in the
// answers of a table-load exchange, assembled into the company's staging file, checked, committed, and
// loaded into memory for the transactions.
//
// The exchange itself (which answer moves the load to which state) is the response handling's
// (trata_resp_800); this file holds the operations it calls and the state they share, the ControleTabelas
// of each company. Statuses are 1 accepted / 0 refused, as the response handling expects.
//
// Table stream (host fields 48 and 62 of an answer): tables back to back, each
//   3 digits ID_TAB | 3 digits TAM_TAB | TAM_TAB bytes of data
//   ID_TAB 1 version (first 3 bytes kept), 2 continuation (first 6), 101 AID (exactly 284 bytes),
//   102 TAG (1 to 1042), 103 CAKEY (exactly 611); any other identifier is logged and skipped.
//
// Committed table file ("/zentu/config/calvane/<company>/calvane.ini", config_calvane.h):
//   [Geral] NumeroAid, NumeroCaKey, NumeroTags, DataUltimaInicializacao (YYYYMMDD),
//           HorarioUltimaInicializacao (HHMMSS without leading zeros), VersaoTabela, HT
//   [DadosDoEstabelecimento] AID_001.., CAKEY_001.., TAG_001..
// HT is Base64(SHA-256(accumulator)); the 32-byte accumulator starts as 0xFF bytes and every member of the
// control set (the counts, date, time, version and each record) XORs into it SHA-256 of
// lower(section)[:64] + lower(key)[:64] + value text, date as "%08d" and time as "%06d". The check guards
// against a file edited by hand or cut short, not against someone who can recompute it.
//
// In-memory TAG record (1043 bytes, zero-filled): the 6 header characters (positions 4-5: the table index
// of its AID), then four lists, each a 3-digit byte count N and a 256-character slot holding the first
// min(2N, 256) hex digits of the list.
//
// Concurrency: the module serialises every caller under its module lock; a ControleTabelas has no lock of
// its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "estado_trn.h"

inline constexpr std::size_t TAM_REG_AID = 284;
inline constexpr std::size_t TAM_REG_CAKEY = 611;
inline constexpr std::size_t TAM_MAX_REG_TAG = 1042;  // what the stream check accepts
inline constexpr std::size_t TAM_GRAVA_TAG = 998;     // what the table file keeps and reads back
inline constexpr std::size_t TAM_LISTA_TAG = 256;     // hex digits kept of each list
inline constexpr std::size_t NUM_LISTAS_TAG = 4;
inline constexpr std::size_t TAM_CAB_TAG = 6;
inline constexpr std::size_t TAM_TAG_EXPANDIDO = TAM_CAB_TAG + NUM_LISTAS_TAG * (3 + TAM_LISTA_TAG) + 1;
static_assert(TAM_TAG_EXPANDIDO == 1043);

inline constexpr int ID_TAB_VERSAO = 1;
inline constexpr int ID_TAB_CONTINUACAO = 2;
inline constexpr int ID_TAB_AID = 101;
inline constexpr int ID_TAB_TAG = 102;
inline constexpr int ID_TAB_CAKEY = 103;

// Load states (set by the response handling).
inline constexpr uint8_t CARGA_PARADA = 0;
inline constexpr uint8_t CARGA_INICIAR = 1;
inline constexpr uint8_t CARGA_EM_CURSO = 2;
inline constexpr uint8_t CARGA_ULTIMA = 4;
inline constexpr uint8_t CARGA_RECUSADA = 99;

inline constexpr char kVersaoNenhuma[] = "000";
inline constexpr char kCodigoCargaConsulta[] = "001";
inline constexpr char kCodigoCargaTabela[] = "100";

using RegistroAid = std::array<char, TAM_REG_AID + 1>;
using RegistroCaKey = std::array<char, TAM_REG_CAKEY + 1>;
using RegistroTag = std::array<char, TAM_TAG_EXPANDIDO>;

// The table control of one company, embedded in its company record and kept for the life of the process.
//
// The running load's counts and the loaded arrays are kept apart: a load that fails half-way leaves counts
// that do not describe the arrays in memory, and the transactions go on using the arrays.
struct ControleTabelas {
  char empresa[9] = {};
  uint8_t estado_carga = CARGA_PARADA;
  char versao_carregada[4] = "000";  // "VersaoTabela" of the loaded file; "000" when none is valid
  char versao_recebida[4] = {};      // table 1 of the running load, written at its end
  char codigo_carga[4] = "001";      // host field 70 of the next "0800"
  char continuacao[7] = {};          // table 2 of the running load
  uint8_t hash[32] = {};             // control hash accumulator of the running load

  // Records received in the running load (they number the keys of the staging file).
  int32_t n_aid = 0;
  int32_t n_cakey = 0;
  int32_t n_tags = 0;

  // The loaded tables; replaced whole by a successful CarregaTabelaControle, kept by a failed one.
  std::vector<RegistroAid> aids;
  std::vector<RegistroCaKey> cakeys;
  std::vector<RegistroTag> tags;
  int32_t data_ultima_carga = 0;  // YYYYMMDD
  int32_t hora_ultima_carga = 0;  // HHMMSS
  int32_t ticket_reduzido = 0;    // from the module configuration, kept here for the company record
};

// True when a table file has been loaded for the company (its arrays are in memory).
[[nodiscard]] bool TemTabelasCarregadas(const ControleTabelas& ctl);

// First PDV open of a company: a fresh control for `empresa` (8 characters), then CarregaTabelaControle.
// Returns what that returns (1 loaded, 0 not: the next version query then asks for a full load). A longer
// code is not cut to 8: the control is left without a company, and every file operation on it fails.
int PreparaControleTabelas(ControleTabelas& ctl, const char* empresa);

// Copies what the "0800" of a load carries (version, continuation value, table-load code) into the
// transaction state that montamsg reads.
void PreparaRequisicaoCarga(const ControleTabelas& ctl, EstadoTrn& trn);

// A forced load asked for by a PDV. bloqueio (BloqueioDaCargaTabela) set and tables loaded: the state
// becomes 0, msg (cap bytes) gets "Carga da empresa %s bloqueada" and 0 is returned. Otherwise state 1,
// code "100", loaded version "000", and 1.
int PedeCargaForcada(ControleTabelas& ctl, bool bloqueio, char* msg, std::size_t cap);

// Load start (state 1, first answer of a load): counts 0, continuation cleared, accumulator 0xFF bytes,
// staging file wiped and removed.
void InicioCarga(ControleTabelas& ctl);

// Wipes and deletes the company's staging file when it exists. A step that fails is logged ("Falha ao
// remover arquivo calvane.tmp.") and the load goes on; the status says which (KR_SUCCESS when there was
// nothing to remove).
int LimpaArquivoTmpCarga(const char* empresa);

// One table stream (field 48 or 62): 1 accepted, 0 refused (length below 5, a broken table header, or a
// record the staging file could not take). Records stored before a refusal stay in the staging file.
int MontaTabelaCarga(ControleTabelas& ctl, const char* stream, std::size_t len);

// One record of the stream, written to the staging file under the next key of its kind and folded into
// the accumulator. 1 stored; 0 dropped for its size (logged, the stream goes on); -1 the staging file
// refused it (the stream must be refused: the load would be incomplete).
int MontaTabelaAID(ControleTabelas& ctl, int id_tab, const char* dados, std::size_t len);
int MontaTabelaCaKey(ControleTabelas& ctl, int id_tab, const char* dados, std::size_t len);
int MontaTabelaTags(ControleTabelas& ctl, int id_tab, const char* dados, std::size_t len);

// The last answer's tables are in: counts, date, time, version and HT are written to the staging file and
// the EMV files are generated from it. 1: the staging file is ready to be committed; 0: it is not (an EMV
// generation error, logged as "Erro %d geracao EMV na empresa %s", or a write that failed).
int FinalizaCarga(ControleTabelas& ctl);

// Replaces the committed table file by the staging file. The copy is written whole and flushed beside the
// target and renamed over it, so a failure half-way leaves the previous file in place. KR status.
[[nodiscard]] int EfetivaCarga(const char* empresa);

// Loads the committed table file. 1: its control hash holds and its arrays replace those in memory. 0: no
// file, a count of 0, or a failed check; the loaded version becomes "000" and the arrays in memory stay.
// A failed check also moves the file to the backups (RejeitaArquivoTabela).
int CarregaTabelaControle(ControleTabelas& ctl);

// The same read and check without its consequence, for readers that must leave the installation as it is
// (the operators' tools): 1 the hash holds (the arrays, date and time are loaded into ctl as above), 0 no
// file or nothing valid to load, -1 the hash does not hold ("Hash da Tabela nao confere!" is logged, the
// file stays where it is). Nothing is written or moved.
int VerificaTabelaControle(ControleTabelas& ctl);

// Moves a rejected table file aside: backups 8..0 move one number up (009 is lost), the file becomes 000.
[[nodiscard]] int RejeitaArquivoTabela(const char* empresa);

// The TAG record of the first loaded AID whose AID digits (positions 10 on) start with `aid` (hex digits),
// or null: no such AID, no TAG record of its table index, or an empty `aid`.
[[nodiscard]] const char* BuscaTagAid(const ControleTabelas& ctl, const char* aid);

// One list (0..3) of an expanded TAG record: the hex digits kept (a full slot of 256 digits has no NUL of
// its own, hence the view) and, in *bytes_anunciados (may be null), the byte count the host announced.
// Empty for a null record or a list number out of range.
[[nodiscard]] std::string_view ListaTag(const char* tag, int lista, int* bytes_anunciados);

// Expands a TAG record as stored (text of at most 998 characters) into out: zero-filled, header, then each
// list's count and kept digits. A list cut short by the end of the text keeps what is there.
void ExpandeTag(const char* texto, std::size_t len, RegistroTag& out);
