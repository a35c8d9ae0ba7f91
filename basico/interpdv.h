// The PDV link: requests from the middleware core to the module, answers and announcements back.
//
// Two message queues (msgqueue.h) named after the module's network number in base 36:
//   "Zentu/queues/pdvwr." + N   requests: the module creates it and reads (audit tag '2')
//   "Zentu/queues/pdvrd." + N   answers:  the module opens it and writes (audit tag '1')
//   "Zentu/queues/gpdvrd.000"   re-entry: opened and written only when asked at set-up (audit tag '5')
// Every message in both directions starts with the 30-byte PdvHeader; answers carry a body of fields.
//
// Concurrency: inicia_comunicacao_pdv runs once, before the module's threads. recebe_pdv is called by the
// one reader thread (RxPdv) and touches only the request queue. Every send takes the PDV send lock, which
// callers take inside the module lock and never the other way round; the answer and re-entry descriptors
// are touched only with that lock held.
//
// Card data: a request is audited as its header alone (the body carries tracks and PIN blocks) unless the
// full-audit flag is on; then, as for answers, the body's card numbers and tracks are masked
// (AuditMascaraTrilhas, plus 16- and 18-character hexadecimal strings taken as PIN blocks) before the
// record is written.
//
// Trace context of this file: "INTERPDV".
#pragma once

#include <cstddef>
#include <cstdint>

#include "kr_status.h"
#include "msgqueue.h"
#include "rot_aux.h"

// ---- Module identification record -----------------------------------------------------------------------
//
// Seventeen fields in this order; 68 bytes of 32-bit fields on the original platform. The text fields are
// native pointers here, so the record is 11 pointers and 6 32-bit integers (112 bytes on a 64-bit build);
// inicia_comunicacao_pdv checks the size it is given against sizeof of this struct.
struct KR_BASICO_META {
  const char* versao;       //  1 version text, "6.1.0.12"
  const char* descricao;    //  2 module description
  const char* tipo_build;   //  3 build kind; "legado" selects the legacy queue flags
  const char* revisao;      //  4 source revision
  const char* data_build;   //  5 build date "YYYYMMDD"
  const char* processador;  //  6 processor
  const char* sistema;      //  7 operating system
  const char* compilador;   //  8 compiler
  const char* fabricante;   //  9 maker's name
  const char* aviso_legal;  // 10 legal notice
  const char* fabricante2;  // 11 maker's name again
  int32_t modo_link;        // 12 link mode; 3 or 5 turn the full audit on
  int32_t reservado13;      // 13 not used
  int32_t reservado14;      // 14 0
  int32_t rede;             // 15 network number (69)
  int32_t reservado16;      // 16 0
  int32_t reservado17;      // 17 0
};
inline constexpr std::size_t kMetaCampos = 17;
inline constexpr std::size_t kMetaTamOriginal = 68;  // 17 fields of 32 bits on the original platform
static_assert(kMetaCampos * 4 == kMetaTamOriginal);
static_assert(sizeof(KR_BASICO_META) == 11 * sizeof(const char*) + 6 * sizeof(int32_t),
              "KR_BASICO_META: eleven native pointers and six 32-bit fields, no padding");

// ---- PdvHeader ------------------------------------------------------------------------------------------
//
// FORMAT (30 bytes, at the start of every message in both directions; integers little-endian)
//
//   offset  size  content
//   0       2     u16 client version (768 for chip transactions)
//   2       1     kind: request kind, or the answer code in an answer
//   3       1     function code (254 in announcements)
//   4       8     terminal code, ASCII
//   12      3     PDV number, three decimal digits (routes the answer)
//   15      1     PDV sequence, unsigned
//   16      4     reserved: not read, returned unchanged in answers
//   20      8     company code, ASCII
//   28      2     u16 body length
//   30      n     body
inline constexpr std::size_t kPdvOffVersao = 0;
inline constexpr std::size_t kPdvOffTipo = 2;
inline constexpr std::size_t kPdvOffFuncao = 3;
inline constexpr std::size_t kPdvOffTerminal = 4;
inline constexpr std::size_t kPdvOffPdv = 12;
inline constexpr std::size_t kPdvOffSequencia = 15;
inline constexpr std::size_t kPdvOffReservado = 16;
inline constexpr std::size_t kPdvOffEmpresa = 20;
inline constexpr std::size_t kPdvOffTamCorpo = 28;
inline constexpr std::size_t kPdvTamHeader = 30;
inline constexpr std::size_t kPdvTamTerminal = 8;
inline constexpr std::size_t kPdvTamPdv = 3;
inline constexpr std::size_t kPdvTamReservado = 4;
inline constexpr std::size_t kPdvTamEmpresa = 8;
static_assert(kPdvOffTerminal + kPdvTamTerminal == kPdvOffPdv);
static_assert(kPdvOffPdv + kPdvTamPdv == kPdvOffSequencia);
static_assert(kPdvOffSequencia + 1 == kPdvOffReservado);
static_assert(kPdvOffReservado + kPdvTamReservado == kPdvOffEmpresa);
static_assert(kPdvOffEmpresa + kPdvTamEmpresa == kPdvOffTamCorpo);
static_assert(kPdvOffTamCorpo + 2 == kPdvTamHeader);

// The request and answer buffers of the module.
inline constexpr std::size_t kPdvTamBuffer = 1500;
// Function code of announcements.
inline constexpr uint8_t kPdvFuncaoAnuncio = 254;

// The header taken apart. Text fields are not NUL-terminated.
struct PdvHeader {
  uint16_t versao_cliente = 0;
  uint8_t tipo = 0;
  uint8_t funcao = 0;
  char terminal[kPdvTamTerminal] = {};
  char pdv[kPdvTamPdv] = {};
  uint8_t sequencia = 0;
  uint8_t reservado[kPdvTamReservado] = {};
  char empresa[kPdvTamEmpresa] = {};
  uint16_t tamanho_corpo = 0;
};

// Writes the 30 header bytes at out. KR_EINVAL for a null out or size < 30.
[[nodiscard]] int PdvHeaderCodifica(const PdvHeader& h, void* out, std::size_t size);
// Reads the header from the first 30 bytes of in. KR_EINVAL for null arguments or size < 30.
[[nodiscard]] int PdvHeaderDecodifica(const void* in, std::size_t size, PdvHeader* h);

// ---- Body fields ----------------------------------------------------------------------------------------
//
//   short (data <= 254 bytes): L = data + 1 (1 byte), tag, data                    data + 2 bytes
//   long  (data  > 254 bytes): 1, 'X', u16 LE data + 1, tag, data                  data + 5 bytes
//   tag 'X' (always long):     1, 'X', u16 LE data, data                           data + 4 bytes
// A field of tag 'X' carries its real tag as its first data byte, so its bytes are those of the long form
// and a reader cannot tell the two apart; PdvLeCampo reads both as the long form.
inline constexpr std::size_t kPdvCampoCurtoMax = 254;
inline constexpr char kPdvTagLongo = 'X';
inline constexpr uint8_t kPdvMarcaLongo = 1;

// Bytes a field of `tamanho` data bytes takes, 0 when it cannot be written (data too long for u16).
[[nodiscard]] std::size_t PdvTamanhoCampo(char tag, std::size_t tamanho) noexcept;

// Writes one field at dest (room: `espaco` bytes); *usados gets the bytes used. KR_EINVAL for null
// pointers (dados may be null when tamanho is 0), KR_EMSGSIZE when the data cannot be carried by the
// format, KR_ENOSPC when the field does not fit `espaco` (nothing is written then).
[[nodiscard]] int PdvEscreveCampo(uint8_t* dest, std::size_t espaco, char tag, const void* dados,
                                  std::size_t tamanho, std::size_t* usados);

// One field read back. `dados` points into the body.
struct PdvCampo {
  char tag = 0;
  bool longo = false;
  const uint8_t* dados = nullptr;
  std::size_t tamanho = 0;
};

// Reads the field at *pos of a body of `tamanho` bytes and advances *pos past it. KR_FINISHED at the end
// of the body, KR_EBADMSG for a length byte of 0 or a field running past the body (*pos is not moved).
[[nodiscard]] int PdvLeCampo(const uint8_t* corpo, std::size_t tamanho, std::size_t* pos, PdvCampo* out);

// ---- Plain answers and announcements --------------------------------------------------------------------

inline constexpr char kPdvTagTexto = 'D';
inline constexpr char kPdvTagCodigo = 'H';
inline constexpr std::size_t kPdvTamCampoH = 85;
inline constexpr char kPdvTagServicos = 'y';
inline constexpr char kPdvTagBinCredito = 'c';
inline constexpr char kPdvTagBinDebito = 'd';

// A plain answer to `pedido` (at least its 30-byte header, `tam_pedido` bytes): the request's header with
// the kind byte replaced by `codigo_resposta` and the body length set, then field 'D' with `texto` and
// field 'H' with the two-character `codigo` followed by zeros to 85 bytes. With a text of up to 254
// characters the body is text + 89 bytes and the whole text + 119. *tamanho gets the whole length.
// KR_EINVAL for null pointers, a request shorter than 30 bytes or a code that is not 2 characters;
// KR_ENOSPC when it does not fit `espaco`.
[[nodiscard]] int PdvMontaRespostaSimples(const uint8_t* pedido, std::size_t tam_pedido,
                                          uint8_t codigo_resposta, const char* texto, const char* codigo,
                                          uint8_t* out, std::size_t espaco, std::size_t* tamanho);

// The service announcement: a header of zeros but function code 254, terminal "********" and the body
// length, then field 'y' "1;7;".
[[nodiscard]] int PdvMontaAnuncioServicos(uint8_t* out, std::size_t espaco, std::size_t* tamanho);

// The BIN announcement of a company: a header of zeros but function code 254, the company code (8
// characters, "%.8s": a shorter code is padded with NUL bytes) at bytes 20-27 and the body length, then one
// field 'c' per credit BIN and one field 'd' per debit BIN, in the order given (NUL-terminated texts).
[[nodiscard]] int PdvMontaAnuncioBins(const char* empresa, const char* const* creditos,
                                      std::size_t n_creditos, const char* const* debitos,
                                      std::size_t n_debitos, uint8_t* out, std::size_t espaco,
                                      std::size_t* tamanho);

// ---- Routing and names ----------------------------------------------------------------------------------

// The routing number of a message: the decimal value of the three characters at offset 12. KR_SUCCESS
// when they are three digits. Otherwise the status is KR_EINVAL and *numero the value of the leading
// digits after any blanks, as the core reads it (" 07" and "7x" give 7, "x07" gives 0; a message shorter
// than 15 bytes gives 0). The module sends such a message anyway, with that routing number.
[[nodiscard]] int PdvNumeroRoteamento(const void* msg, std::size_t tamanho, uint16_t* numero);

// The queue suffix of a network number (SufixoRede of rot_aux.h: 69 -> "1x").
inline constexpr long kPdvRedeMax = kRedeSufixoMax;
[[nodiscard]] int PdvSufixoRede(long rede, char* out, std::size_t size);

// Which of the three queues of the link.
enum class FilaPdv : int { kPedidos = 0, kRespostas = 1, kReentrada = 2 };

inline constexpr char kPdvFilaPedidos[] = "Zentu/queues/pdvwr.";
inline constexpr char kPdvFilaRespostas[] = "Zentu/queues/pdvrd.";
inline constexpr char kPdvFilaReentrada[] = "Zentu/queues/gpdvrd.000";
inline constexpr char kPdvBuildLegado[] = "legado";

// The open flags of a queue for a build kind: "legado" gives 3 for the request and re-entry queues and 5
// for the answer queue; any other kind (or null) gives 65.
[[nodiscard]] int PdvFlagsFila(const char* tipo_build, FilaPdv fila) noexcept;

// The logical name of a queue for a network number ("Zentu/queues/pdvwr.1x" for 69). Statuses of
// PdvSufixoRede; KR_ENOSPC when out is too small.
[[nodiscard]] int PdvNomeFila(FilaPdv fila, long rede, char* out, std::size_t size);

// ---- Queue descriptors ----------------------------------------------------------------------------------

inline constexpr std::size_t kPdvTamNomeFila = 260;  // up to 259 characters

struct DescritorFilaPdv {
  bool reabrir = true;  // open again before the next use
  KR_MsgQueuePtr fila;
  int flags = 0;
  char nome[kPdvTamNomeFila] = {};
  char tag = 0;  // audit record type of the queue's messages
};

// The link's descriptor of a queue (process-wide; see Concurrency above).
[[nodiscard]] DescritorFilaPdv* DescritorPdv(FilaPdv fila) noexcept;

// The full-audit flag: field 12 of the identification record was 3 or 5.
[[nodiscard]] bool FlagAuditCompleto() noexcept;

// ---- The link -------------------------------------------------------------------------------------------

// Sets the link up: names, flags, full-audit flag, the stop-signal handlers (InstalaSinaisParada), the PDV
// send lock, the request queue (created), the answer queue (opened, retried every 200 ms until the core
// has created it; the stop flag ends the process with exit code 0), the announcement 4096 on it and, when
// `reentrada` is non-zero, the re-entry queue. `tam_meta` must be sizeof(KR_BASICO_META) (assertion
// "TamMd == sizeof (KR_BASICO_META)"). Returns KR_SUCCESS when the link is ready; KR_EINVAL for a null
// record, KR_ERANGE for a network number without a four-character name. Other failures end the process.
[[nodiscard]] int inicia_comunicacao_pdv(const KR_BASICO_META* meta, std::size_t tam_meta, int reentrada);

// Reads one request: clears `tamanho` bytes of buffer, blocks until a message arrives and puts its length
// in *lido (a u16: reads are limited to 65535 bytes). Announcements 4096 of the core are answered with
// 8192; messages too long for the buffer and malformed ones are reported and skipped; any other read error
// ends the process (assertion "Erro critico de leitura em KR_MsgQueueRead"), or exits with code 0 when the
// stop flag is set. A body length field larger than the bytes received is cut down to them (and reported),
// so no reader of the body runs past the message. KR_EINVAL for null pointers or a link not set up.
[[nodiscard]] int recebe_pdv(void* buffer, std::size_t tamanho, uint16_t* lido);

// Sends one answer or announcement on the answer queue: the u16 LE routing number (PdvNumeroRoteamento;
// 0, with a trace line, when the PDV number is not three digits), then the message. Audited whole under
// tag '1' with card data masked. Returns the status of the last attempt; a message that failed 20 times is
// dropped (the module's handlers ignore the status).
[[nodiscard]] int EnviaMensagemPdv(const void* msg, std::size_t tamanho);

// One attempt to write `dados` (or, with `controle` 4096 or 8192, that control message) to a queue,
// re-opening it first when its descriptor asks for it. A queue without control messages (KR_ENOSYS)
// counts as success for a control message. On failure: trace "Erro - DosWriteQueue %d", queue closed and
// marked for re-open, status returned.
[[nodiscard]] int EnviaPdvQueue(DescritorFilaPdv* d, const void* dados, std::size_t tamanho, int controle);

// Takes the PDV send lock and calls EnviaPdvQueue up to 20 times, 200 ms apart (the stoppable pause: a
// stop cuts the retries short). Returns the last status.
inline constexpr int kPdvTentativas = 20;
inline constexpr long kPdvIntervaloMs = 200;
[[nodiscard]] int EnviaPdvComRetentativas(DescritorFilaPdv* d, const void* dados, std::size_t tamanho,
                                          int controle);

// Closes the queues and forgets the set-up (descriptors, flags, send lock), for tests and for a process
// about to end. No other thread may be using the link.
[[nodiscard]] int FinalizaComunicacaoPdv();
