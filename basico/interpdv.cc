/*
 * Carries PDV messages between the module and the core over message queues. The module reads
 * requests from a queue it creates and writes answers and announcements to a queue it opens; a
 * re-entry queue is opened on request. inicia_comunicacao_pdv must run first: it names and flags
 * the three shared descriptors, creates the request queue, waits for the answer queue and
 * announces the module. recebe_pdv then reads requests, while EnviaMensagemPdv and the answer
 * builders send through EnviaPdvComRetentativas, which holds one send lock across all attempts and
 * reopens a queue after a failed write. Headers and fields are fixed byte layouts with
 * little-endian 16-bit numbers, and every message is audited with its body masked.
 */
#include "interpdv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "kr_process.h"
#include "kr_trace.h"
#include "rot_arqs.h"
#include "rot_aux.h"

namespace {

// Trace and audit tag for every record written in this file.
constexpr char kTag[] = "INTERPDV";

// printf formats: each conversion is matched by a cast at its call site, so changing a conversion
// means changing that argument too.
constexpr char kMsgFalhaInicializacao[] = "Falha na inicializacao da comunicacao interna (%d)";
constexpr char kMsgErroLeitura[] = "Erro - KR_MsgQueueRead retornou %d";
constexpr char kMsgErroEscrita[] = "Erro - DosWriteQueue %d";
constexpr char kMsgSemMemoria[] = "Erro - KR_MemMallocEx";
constexpr char kMsgPdvInvalido[] = "Erro - numero de PDV invalido (%s), roteamento %u";
constexpr char kMsgCorpoCortado[] = "Erro - tamanho do corpo %u maior que o recebido (%u), cortado";
// Texts handed to AssercaoFatal, naming the condition that failed.
constexpr char kAssercaoTamanho[] = "TamMd == sizeof (KR_BASICO_META)";
constexpr char kAssercaoRc[] = "Rc == KR_OK";
constexpr char kAssercaoLeitura[] = "Erro critico de leitura em KR_MsgQueueRead";
constexpr char kAssercaoFalse[] = "KR_FALSE";
// Console lines, printed only when console tracing is on; the first and third take a name and a
// code, the second only a name, which is what Console's com_rc selects.
constexpr char kConsoleCriacao[] = "DosCreateQueue WR (%s) rc %d\n";
constexpr char kConsoleLoop[] = "Entrando loop DosOpenQueue RD (%s)\n";
constexpr char kConsoleReentrada[] = "DosOpenQueue RD Reentrada (%s) rc %d\n";

// Both are copied as fixed content; kTerminalAnuncio must hold at least kPdvTamTerminal bytes,
// because memcpy copies that many from it.
constexpr char kTerminalAnuncio[] = "********";
constexpr char kListaServicos[] = "1;7;";

// A module build's queues get the library's module flags; a legacy build gets one value for the
// answer queue and another for the others (see PdvFlagsFila).
constexpr int kFlagsModulo = KR_MSGQUEUE_FLAGS_MODULE;
constexpr int kFlagsLegadoLeitura = 3;
constexpr int kFlagsLegadoEscrita = 5;
// Link modes of the identification record that ask for whole requests in the audit.
constexpr int32_t kModoAuditCompleto1 = 3;
constexpr int32_t kModoAuditCompleto2 = 5;

// The link's state. The descriptors' tags never change; everything else is set by inicia_comunicacao_pdv.
// Hold the PDV send lock to touch the answer and re-entry descriptors once the threads run; the request
// descriptor belongs to the reader thread.
struct EstadoLink {
  // Each tag is the audit record type for its descriptor: recebe_pdv audits under the request tag,
  // EnviaMensagemPdv under the answer tag.
  EstadoLink() {
    pedidos.tag = '2';
    respostas.tag = '1';
    reentrada.tag = '5';
  }
  DescritorFilaPdv pedidos;
  DescritorFilaPdv respostas;
  DescritorFilaPdv reentrada;
  // Created once by inicia_comunicacao_pdv (live marks it) and destroyed by
  // FinalizaComunicacaoPdv; EnviaPdvComRetentativas holds it across every attempt of one send.
  KR_Mutex lock_envio;
  // Set from the identification record's link mode; when false, recebe_pdv audits only the request
  // header.
  bool audit_completo = false;
  // recebe_pdv refuses to read until this is set, which happens last in inicia_comunicacao_pdv.
  bool iniciado = false;
};

// A function-local static is built on first use, so the tags are in place before any caller
// reaches the descriptors, whatever the order of static initialisation.
EstadoLink& Link() {
  static EstadoLink estado;
  return estado;
}

// Little-endian 16-bit store, used for the header's version and body length and for field lengths:
// 0x1234 is written as 34 12.
void PoeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// The shift happens in int, so the high byte keeps its bits before the cast.
uint16_t PegaU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Accepts both cases of A-F, so a lower-case PIN block is blanked too.
bool EhHex(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The request body is a row of NUL-terminated strings. Besides the tracks and card numbers that the audit's
// own masking finds, a string of exactly 16 or 18 hexadecimal characters is taken for a PIN block and
// blanked whole. An amount (at most 12 digits) or a document (9) never has that shape; a longer digit run
// that happens to be 16 long is a card number anyway.
void MascaraCorpoPedido(uint8_t* corpo, std::size_t n) {
  AuditMascaraTrilhas(corpo, n);
  std::size_t inicio = 0;
  // Walks the body string by string: fim stops at a NUL or at the end, so a last string without a
  // NUL is still checked. Example: "12\0" followed by 16 hex characters and "\0" gives lengths 2
  // and 16, and only the second string is overwritten.
  while (inicio < n) {
    std::size_t fim = inicio;
    while (fim < n && corpo[fim] != 0)
      ++fim;
    const std::size_t len = fim - inicio;
    // A whole NUL-bounded string must match, not a substring: a 17-character hex string is left
    // alone.
    if ((len == 16 || len == 18) && std::all_of(corpo + inicio, corpo + fim, EhHex)) {
      std::memset(corpo + inicio, '*', len);
    }
    inicio = fim + 1;
  }
}

// Writes a message to the audit under `tag`, with the body masked (requests also lose their PIN blocks).
void AuditaMensagem(char tag, const uint8_t* msg, std::size_t n, bool pedido, const char* arquivo,
                    int linha) {
  // The audit gets a copy, so the caller's message keeps its real bytes for sending or parsing.
  std::vector<uint8_t> copia(msg, msg + n);
  // Only the body after the fixed header is masked; a message of header size or less is audited
  // unchanged.
  if (n > kPdvTamHeader) {
    if (pedido) {
      MascaraCorpoPedido(copia.data() + kPdvTamHeader, n - kPdvTamHeader);
    } else {
      AuditMascaraTrilhas(copia.data() + kPdvTamHeader, n - kPdvTamHeader);
    }
  }
  KR_TraceWriteAudit(kTag, tag, copia.data(), copia.size(), nullptr, 0, arquivo, linha);
}

// com_rc must match fmt: with it, fmt takes the name and then the rc.
void Console(const char* fmt, const char* nome, int rc, bool com_rc) {
  if (!TraceConsole()) return;
  if (com_rc) {
    std::printf(fmt, nome, rc);
  } else {
    std::printf(fmt, nome);
  }
  // Flushed at once, so the line appears even while the waiting loops below block.
  std::fflush(stdout);
}

// Opens a writer's queue, waiting for its reader without limit; a stop ends the process.
void AbreEsperando(DescritorFilaPdv& d) {
  // Retries every kPdvIntervaloMs until the open succeeds; a pause cut by a stop (KR_EINTR) ends
  // the process instead of waiting forever.
  for (;;) {
    if (KR_MsgQueueOpen(d.fila, d.nome, d.flags) == KR_SUCCESS) break;
    if (PausaInterrompivel(kPdvIntervaloMs) == KR_EINTR) TerminaPorParada();
  }
  // Marks the queue as open, so EnviaPdvQueue does not reopen it on the next send.
  d.reabrir = false;
}

// Closes whatever the descriptor held from an earlier start and marks it for reopening before
// refilling flags and name; the name's status is returned, KR_ENOSPC when it does not fit.
int PreparaDescritor(DescritorFilaPdv& d, FilaPdv fila, long rede, const char* tipo_build) {
  (void)KR_MsgQueueClose(d.fila);
  d.reabrir = true;
  d.flags = PdvFlagsFila(tipo_build, fila);
  return PdvNomeFila(fila, rede, d.nome, sizeof d.nome);
}

}  // namespace

// ---- Header ---------------------------------------------------------------------------------------------

int PdvHeaderCodifica(const PdvHeader& h, void* out, std::size_t size) {
  // Each field goes to its fixed offset; numbers are little-endian and text fields are copied at
  // full width with no terminator. Bytes past kPdvTamHeader are left untouched.
  if (out == nullptr || size < kPdvTamHeader) return KR_EINVAL;
  auto* p = static_cast<uint8_t*>(out);
  PoeU16(p + kPdvOffVersao, h.versao_cliente);
  p[kPdvOffTipo] = h.tipo;
  p[kPdvOffFuncao] = h.funcao;
  std::memcpy(p + kPdvOffTerminal, h.terminal, kPdvTamTerminal);
  std::memcpy(p + kPdvOffPdv, h.pdv, kPdvTamPdv);
  p[kPdvOffSequencia] = h.sequencia;
  std::memcpy(p + kPdvOffReservado, h.reservado, kPdvTamReservado);
  std::memcpy(p + kPdvOffEmpresa, h.empresa, kPdvTamEmpresa);
  PoeU16(p + kPdvOffTamCorpo, h.tamanho_corpo);
  return KR_SUCCESS;
}

int PdvHeaderDecodifica(const void* in, std::size_t size, PdvHeader* h) {
  // Reads the same offsets PdvHeaderCodifica writes, so decoding its output gives back the same
  // fields; nothing beyond the size is validated.
  if (in == nullptr || h == nullptr || size < kPdvTamHeader) return KR_EINVAL;
  const auto* p = static_cast<const uint8_t*>(in);
  h->versao_cliente = PegaU16(p + kPdvOffVersao);
  h->tipo = p[kPdvOffTipo];
  h->funcao = p[kPdvOffFuncao];
  std::memcpy(h->terminal, p + kPdvOffTerminal, kPdvTamTerminal);
  std::memcpy(h->pdv, p + kPdvOffPdv, kPdvTamPdv);
  h->sequencia = p[kPdvOffSequencia];
  std::memcpy(h->reservado, p + kPdvOffReservado, kPdvTamReservado);
  std::memcpy(h->empresa, p + kPdvOffEmpresa, kPdvTamEmpresa);
  h->tamanho_corpo = PegaU16(p + kPdvOffTamCorpo);
  return KR_SUCCESS;
}

// ---- Fields ---------------------------------------------------------------------------------------------

std::size_t PdvTamanhoCampo(char tag, std::size_t tamanho) noexcept {
  // Encoded size, or 0 when the length cannot be expressed. The long tag itself always has the
  // 4-byte long header; other tags take 2 bytes while short, or else the long header plus the real
  // tag. Example: 5 bytes under a short tag give 7.
  if (tag == kPdvTagLongo) return tamanho <= 0xFFFF ? tamanho + 4 : 0;
  if (tamanho <= kPdvCampoCurtoMax) return tamanho + 2;
  return tamanho + 1 <= 0xFFFF ? tamanho + 5 : 0;
}

int PdvEscreveCampo(uint8_t* dest, std::size_t espaco, char tag, const void* dados, std::size_t tamanho,
                    std::size_t* usados) {
  // *usados stays 0 on every failure, so a caller adding it to its position never moves.
  // KR_EMSGSIZE means too long for any form; KR_ENOSPC means valid but larger than espaco.
  if (dest == nullptr || usados == nullptr || (dados == nullptr && tamanho > 0)) return KR_EINVAL;
  *usados = 0;
  const std::size_t total = PdvTamanhoCampo(tag, tamanho);
  if (total == 0) return KR_EMSGSIZE;
  if (total > espaco) return KR_ENOSPC;
  std::size_t pos = 0;
  if (tag == kPdvTagLongo) {
    dest[pos++] = kPdvMarcaLongo;
    dest[pos++] = static_cast<uint8_t>(kPdvTagLongo);
    PoeU16(dest + pos, static_cast<uint16_t>(tamanho));
    pos += 2;
  } else if (tamanho <= kPdvCampoCurtoMax) {
    // Short form: the length byte counts tag and data, so 3 data bytes are written as 4, tag,
    // data.
    dest[pos++] = static_cast<uint8_t>(tamanho + 1);
    dest[pos++] = static_cast<uint8_t>(tag);
  } else {
    // Long form for another tag: marker, long tag, a u16 counting tag and data, then the real tag.
    dest[pos++] = kPdvMarcaLongo;
    dest[pos++] = static_cast<uint8_t>(kPdvTagLongo);
    PoeU16(dest + pos, static_cast<uint16_t>(tamanho + 1));
    pos += 2;
    dest[pos++] = static_cast<uint8_t>(tag);
  }
  if (tamanho > 0) std::memcpy(dest + pos, dados, tamanho);
  *usados = pos + tamanho;
  return KR_SUCCESS;
}

// *pos advances past the field only on success. KR_FINISHED is returned once *pos reaches tamanho.
// out->dados points into corpo and is valid only as long as that buffer.
int PdvLeCampo(const uint8_t* corpo, std::size_t tamanho, std::size_t* pos, PdvCampo* out) {
  if (corpo == nullptr || pos == nullptr || out == nullptr) return KR_EINVAL;
  const std::size_t p = *pos;
  if (p >= tamanho) return KR_FINISHED;
  const std::size_t resta = tamanho - p;
  const uint8_t l = corpo[p];
  if (l == 0) return KR_EBADMSG;
  // The long form needs the marker followed by the long tag; a marker followed by any other byte
  // is read as a short field whose length byte equals the marker.
  if (l == kPdvMarcaLongo && resta >= 2 && corpo[p + 1] == static_cast<uint8_t>(kPdvTagLongo)) {
    if (resta < 4) return KR_EBADMSG;
    const std::size_t n = PegaU16(corpo + p + 2);  // tag + data
    // n counts the tag byte, so 0 is invalid, and it must fit after the 4-byte header. Example: n
    // = 6 at p = 0 in a 10-byte body gives the tag at 4, 5 data bytes and *pos = 10.
    if (n == 0 || n > resta - 4) return KR_EBADMSG;
    out->tag = static_cast<char>(corpo[p + 4]);
    out->longo = true;
    out->dados = corpo + p + 5;
    out->tamanho = n - 1;
    *pos = p + 4 + n;
    return KR_SUCCESS;
  }
  // l counts tag and data and must fit after the length byte; l = 3 gives 2 data bytes and moves
  // *pos by 4.
  if (resta < 2 || static_cast<std::size_t>(l) > resta - 1) return KR_EBADMSG;
  out->tag = static_cast<char>(corpo[p + 1]);
  out->longo = false;
  out->dados = corpo + p + 2;
  out->tamanho = static_cast<std::size_t>(l) - 1;
  *pos = p + 1 + l;
  return KR_SUCCESS;
}

// ---- Plain answers and announcements --------------------------------------------------------------------

namespace {

// Appends fields after the header, starting at pos = kPdvTamHeader; a failed Campo leaves pos
// unchanged. Fecha writes the body length (pos minus the header) into the header and returns pos
// as the total size.
struct Montador {
  uint8_t* out;
  std::size_t espaco;
  std::size_t pos;
  int Campo(char tag, const void* dados, std::size_t n) {
    std::size_t usados = 0;
    const int rc = PdvEscreveCampo(out + pos, espaco - pos, tag, dados, n, &usados);
    if (rc == KR_SUCCESS) pos += usados;
    return rc;
  }
  int Fecha(std::size_t* tamanho) {
    const std::size_t corpo = pos - kPdvTamHeader;
    // The header holds the body length as a u16, so a longer body is refused rather than
    // truncated.
    if (corpo > 0xFFFF) return KR_EMSGSIZE;
    PoeU16(out + kPdvOffTamCorpo, static_cast<uint16_t>(corpo));
    *tamanho = pos;
    return KR_SUCCESS;
  }
};

// Header of a default PdvHeader with the announcement function; each builder then overwrites
// single fields in it.
int AnuncioVazio(uint8_t* out, std::size_t espaco) {
  if (espaco < kPdvTamHeader) return KR_ENOSPC;
  PdvHeader h;
  h.funcao = kPdvFuncaoAnuncio;
  return PdvHeaderCodifica(h, out, espaco);
}

}  // namespace

// The answer is the request's header with only the type byte replaced, then a text field and a
// code field. On failure *tamanho stays 0 and out may hold a partial answer.
int PdvMontaRespostaSimples(const uint8_t* pedido, std::size_t tam_pedido, uint8_t codigo_resposta,
                            const char* texto, const char* codigo, uint8_t* out, std::size_t espaco,
                            std::size_t* tamanho) {
  if (pedido == nullptr || texto == nullptr || codigo == nullptr || out == nullptr || tamanho == nullptr ||
      tam_pedido < kPdvTamHeader || std::strlen(codigo) != 2) {
    return KR_EINVAL;
  }
  *tamanho = 0;
  if (espaco < kPdvTamHeader) return KR_ENOSPC;
  // memmove: the module builds answers in its answer buffer, and a caller may hand the request's own
  // buffer as both.
  std::memmove(out, pedido, kPdvTamHeader);
  out[kPdvOffTipo] = codigo_resposta;
  Montador m{out, espaco, kPdvTamHeader};
  int rc = m.Campo(kPdvTagTexto, texto, std::strlen(texto));
  if (rc != KR_SUCCESS) return rc;
  // The two code characters start a zero-filled field of fixed width kPdvTamCampoH.
  uint8_t h[kPdvTamCampoH] = {};
  std::memcpy(h, codigo, 2);
  rc = m.Campo(kPdvTagCodigo, h, sizeof h);
  if (rc != KR_SUCCESS) return rc;
  return m.Fecha(tamanho);
}

int PdvMontaAnuncioServicos(uint8_t* out, std::size_t espaco, std::size_t* tamanho) {
  if (out == nullptr || tamanho == nullptr) return KR_EINVAL;
  *tamanho = 0;
  int rc = AnuncioVazio(out, espaco);
  if (rc != KR_SUCCESS) return rc;
  // The whole terminal field is overwritten with the fixed announcement text.
  std::memcpy(out + kPdvOffTerminal, kTerminalAnuncio, kPdvTamTerminal);
  Montador m{out, espaco, kPdvTamHeader};
  rc = m.Campo(kPdvTagServicos, kListaServicos, std::strlen(kListaServicos));
  if (rc != KR_SUCCESS) return rc;
  return m.Fecha(tamanho);
}

int PdvMontaAnuncioBins(const char* empresa, const char* const* creditos, std::size_t n_creditos,
                        const char* const* debitos, std::size_t n_debitos, uint8_t* out, std::size_t espaco,
                        std::size_t* tamanho) {
  if (empresa == nullptr || out == nullptr || tamanho == nullptr || (creditos == nullptr && n_creditos > 0) ||
      (debitos == nullptr && n_debitos > 0)) {
    return KR_EINVAL;
  }
  *tamanho = 0;
  int rc = AnuncioVazio(out, espaco);
  if (rc != KR_SUCCESS) return rc;
  // The company name is copied up to the field width with no terminator; a shorter name leaves the
  // rest as AnuncioVazio wrote it.
  std::memcpy(out + kPdvOffEmpresa, empresa, strnlen(empresa, kPdvTamEmpresa));
  Montador m{out, espaco, kPdvTamHeader};
  // Credit BIN fields come first, then debit ones, each in the caller's order. A null entry or a
  // field that does not fit stops with *tamanho still 0.
  for (std::size_t i = 0; i < n_creditos; ++i) {
    if (creditos[i] == nullptr) return KR_EINVAL;
    rc = m.Campo(kPdvTagBinCredito, creditos[i], std::strlen(creditos[i]));
    if (rc != KR_SUCCESS) return rc;
  }
  for (std::size_t i = 0; i < n_debitos; ++i) {
    if (debitos[i] == nullptr) return KR_EINVAL;
    rc = m.Campo(kPdvTagBinDebito, debitos[i], std::strlen(debitos[i]));
    if (rc != KR_SUCCESS) return rc;
  }
  return m.Fecha(tamanho);
}

// ---- Routing and names ----------------------------------------------------------------------------------

int PdvNumeroRoteamento(const void* msg, std::size_t tamanho, uint16_t* numero) {
  if (numero == nullptr) return KR_EINVAL;
  *numero = 0;
  // *numero is already 0 when the message cannot hold the PDV field.
  if (msg == nullptr || tamanho < kPdvOffPdv + kPdvTamPdv) return KR_EINVAL;
  const auto* p = static_cast<const uint8_t*>(msg) + kPdvOffPdv;
  // Read as the core reads a number: leading blanks, then the digits up to the first other character. A
  // field that is not three digits still routes to the PDV its leading digits name (" 07" and "7x" go to
  // 7), but is reported.
  std::size_t i = 0;
  while (i < kPdvTamPdv && p[i] == ' ')
    ++i;
  uint16_t v = 0;
  std::size_t digitos = 0;
  for (; i < kPdvTamPdv && p[i] >= '0' && p[i] <= '9'; ++i, ++digitos)
    v = static_cast<uint16_t>(v * 10 + (p[i] - '0'));
  *numero = v;
  // Example: "123" gives 123 and KR_SUCCESS; "12 " gives 12 and KR_EINVAL.
  return digitos == kPdvTamPdv ? KR_SUCCESS : KR_EINVAL;
}

int PdvSufixoRede(long rede, char* out, std::size_t size) {
  return SufixoRede(rede, out, size);
}

int PdvFlagsFila(const char* tipo_build, FilaPdv fila) noexcept {
  // Any build type other than the legacy one, including a null one, gets the module flags.
  if (tipo_build == nullptr || std::strcmp(tipo_build, kPdvBuildLegado) != 0) return kFlagsModulo;
  return fila == FilaPdv::kRespostas ? kFlagsLegadoEscrita : kFlagsLegadoLeitura;
}

int PdvNomeFila(FilaPdv fila, long rede, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return KR_EINVAL;
  out[0] = '\0';
  int n = 0;
  // The re-entry queue has one fixed name; the others are a base name plus the network's suffix.
  // On any failure out is left empty, so a half-written name is never used.
  if (fila == FilaPdv::kReentrada) {
    n = std::snprintf(out, size, "%s", kPdvFilaReentrada);
  } else {
    char sufixo[8];
    const int rc = PdvSufixoRede(rede, sufixo, sizeof sufixo);
    if (rc != KR_SUCCESS) return rc;
    n = std::snprintf(out, size, "%s%s", fila == FilaPdv::kPedidos ? kPdvFilaPedidos : kPdvFilaRespostas,
                      sufixo);
  }
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return KR_ENOSPC;
  }
  return KR_SUCCESS;
}

DescritorFilaPdv* DescritorPdv(FilaPdv fila) noexcept {
  EstadoLink& e = Link();
  switch (fila) {
    case FilaPdv::kPedidos:
      return &e.pedidos;
    case FilaPdv::kRespostas:
      return &e.respostas;
    case FilaPdv::kReentrada:
      return &e.reentrada;
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

bool FlagAuditCompleto() noexcept {
  return Link().audit_completo;
}

// ---- The link -------------------------------------------------------------------------------------------

int inicia_comunicacao_pdv(const KR_BASICO_META* meta, std::size_t tam_meta, int reentrada) {
  KR_TRACE_ROUTINE(kTag);
  // A size mismatch means the caller and this code disagree on the record's layout, so it is
  // fatal, and it is checked before meta is read.
  if (tam_meta != sizeof(KR_BASICO_META)) AssercaoFatal(kAssercaoTamanho, __FILE__, __LINE__);
  if (meta == nullptr) return KR_EINVAL;
  EstadoLink& e = Link();

  // All three names are built before anything is created or opened, so a name that does not fit
  // returns with no lock and no queue made.
  int rc = PreparaDescritor(e.pedidos, FilaPdv::kPedidos, meta->rede, meta->tipo_build);
  if (rc == KR_SUCCESS) rc = PreparaDescritor(e.respostas, FilaPdv::kRespostas, meta->rede, meta->tipo_build);
  if (rc == KR_SUCCESS) rc = PreparaDescritor(e.reentrada, FilaPdv::kReentrada, meta->rede, meta->tipo_build);
  if (rc != KR_SUCCESS) return rc;
  e.audit_completo = meta->modo_link == kModoAuditCompleto1 || meta->modo_link == kModoAuditCompleto2;

  // The waiting loops below, and the module's housekeeping, rely on SIGTERM and SIGINT only setting the
  // stop flag. A failure leaves the default action, which still ends the process; worth a line, not a stop.
  (void)InstalaSinaisParada();

  // Only the first start creates the lock; a later start keeps it.
  if (!e.lock_envio.live) {
    rc = KR_MutexCreate(&e.lock_envio, KR_MutexKind::kPlain);
    if (rc != KR_SUCCESS) AssercaoFatal(kAssercaoRc, __FILE__, __LINE__);
  }

  // The request queue is created here; the answer and re-entry queues are only opened.
  rc = KR_MsgQueueCreate(e.pedidos.fila, e.pedidos.nome, e.pedidos.flags);
  if (rc != KR_SUCCESS) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgFalhaInicializacao, rc);
    AssercaoFatal(kAssercaoRc, __FILE__, __LINE__);
  }
  e.pedidos.reabrir = false;
  Console(kConsoleCriacao, e.pedidos.nome, rc, true);
  Console(kConsoleLoop, e.respostas.nome, 0, false);

  // Blocks until the answer queue opens, then announces the module on it; the announcement's
  // status is ignored.
  AbreEsperando(e.respostas);
  (void)EnviaPdvComRetentativas(&e.respostas, nullptr, 0, KR_MSGQUEUE_CONTROL_ANNOUNCE);

  if (reentrada != 0) {
    AbreEsperando(e.reentrada);
    Console(kConsoleReentrada, e.reentrada.nome, KR_SUCCESS, true);
  }
  // Set last, so recebe_pdv never reads from a half-started link.
  e.iniciado = true;
  return KR_SUCCESS;
}

int recebe_pdv(void* buffer, std::size_t tamanho, uint16_t* lido) {
  KR_TRACE_ROUTINE(kTag);
  if (lido != nullptr) *lido = 0;
  if (buffer == nullptr || lido == nullptr) return KR_EINVAL;
  EstadoLink& e = Link();
  if (!e.iniciado || !e.pedidos.fila) return KR_EINVAL;
  auto* buf = static_cast<uint8_t*>(buffer);
  // The length goes back as a u16, so no read may deliver more.
  const std::size_t limite = std::min<std::size_t>(tamanho, 0xFFFF);
  for (;;) {
    // Cleared before every read: a skipped message or a control message's data may have left bytes.
    std::memset(buf, 0, tamanho);
    std::size_t n = 0;
    // n is at most limite; the buffer was cleared first, so the bytes after n are 0.
    const int rc = KR_MsgQueueRead(e.pedidos.fila.get(), buf, limite, &n);
    if (rc == KR_SUCCESS) {
      // Only the header unless the full audit was asked for: the body carries tracks and PIN blocks.
      const std::size_t auditar = e.audit_completo ? n : std::min(n, kPdvTamHeader);
      AuditaMensagem(e.pedidos.tag, buf, auditar, true, __FILE__, __LINE__);
      if (n >= kPdvTamHeader) {
        // A declared body length larger than what arrived is lowered to that size, so later
        // parsing stays within n. Example: the header says 300 and 120 bytes came, so it is traced
        // and set to 120. A smaller value is left alone.
        const std::size_t declarado = PegaU16(buf + kPdvOffTamCorpo);
        const std::size_t recebido = n - kPdvTamHeader;
        if (declarado > recebido) {
          KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgCorpoCortado, static_cast<unsigned>(declarado),
                       static_cast<unsigned>(recebido));
          PoeU16(buf + kPdvOffTamCorpo, static_cast<uint16_t>(recebido));
        }
      }
      *lido = static_cast<uint16_t>(n);
      return KR_SUCCESS;
    }
    if (rc == KR_NEGREQUEST) {
      // The core (re)started and announced itself: acknowledge and go on reading.
      (void)EnviaPdvComRetentativas(&e.respostas, nullptr, 0, KR_MSGQUEUE_CONTROL_ACK);
      continue;
    }
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgErroLeitura, rc);
    // An oversized or malformed message is skipped, and the loop reads the next one.
    if (rc == KR_EMSGSIZE || rc == KR_EBADMSG) continue;
    // A read cut short on the way out is no fault of the queue.
    if (FlagParada()) TerminaPorParada();
    // Any other read error ends the process.
    AssercaoFatal(kAssercaoLeitura, __FILE__, __LINE__);
  }
}

int EnviaMensagemPdv(const void* msg, std::size_t tamanho) {
  KR_TRACE_ROUTINE(kTag);
  // A null message of size 0 is allowed and goes out as the routing prefix alone.
  if (msg == nullptr && tamanho > 0) return KR_EINVAL;
  EstadoLink& e = Link();
  const auto* m = static_cast<const uint8_t*>(msg);
  uint16_t rota = 0;
  // An invalid PDV field is only traced; the message is still sent, routed to the number its
  // leading digits gave (0 when there are none).
  if (PdvNumeroRoteamento(msg, tamanho, &rota) != KR_SUCCESS) {
    // Each byte takes at most four characters (\xHH), hence the size; printable bytes are kept as
    // they are.
    char pdv[kPdvTamPdv * 4 + 1] = "";
    if (tamanho >= kPdvOffPdv + kPdvTamPdv) {
      std::size_t k = 0;
      for (std::size_t i = 0; i < kPdvTamPdv; ++i) {
        const uint8_t c = m[kPdvOffPdv + i];
        const int w = (c >= 0x20 && c < 0x7F) ? std::snprintf(pdv + k, sizeof pdv - k, "%c", c)
                                              : std::snprintf(pdv + k, sizeof pdv - k, "\\x%02X", c);
        if (w > 0) k += static_cast<std::size_t>(w);
      }
    }
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgPdvInvalido, pdv, static_cast<unsigned>(rota));
  }

  std::vector<uint8_t> fila;
  try {
    // The queued message is two little-endian bytes of routing number followed by the message.
    fila.resize(tamanho + 2);
  } catch (const std::bad_alloc&) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "%s", kMsgSemMemoria);
    AssercaoFatal(kAssercaoFalse, __FILE__, __LINE__);
  }
  if (tamanho > 0) AuditaMensagem(e.respostas.tag, m, tamanho, false, __FILE__, __LINE__);
  PoeU16(fila.data(), rota);
  if (tamanho > 0) std::memcpy(fila.data() + 2, m, tamanho);
  return EnviaPdvComRetentativas(&e.respostas, fila.data(), fila.size(), 0);
}

int EnviaPdvQueue(DescritorFilaPdv* d, const void* dados, std::size_t tamanho, int controle) {
  KR_TRACE_ROUTINE(kTag);
  if (d == nullptr || (dados == nullptr && tamanho > 0)) return KR_EINVAL;
  // After a failed write, or before any open, the queue is opened here; an open failure is
  // returned without retrying.
  if (d->reabrir || !d->fila) {
    const int rc = KR_MsgQueueOpen(d->fila, d->nome, d->flags);
    if (rc != KR_SUCCESS) return rc;
    d->reabrir = false;
  }
  int rc;
  if (controle != 0) {
    rc = KR_MsgQueueControl(d->fila.get(), controle, dados, tamanho);
    // A queue without control messages (a legacy build's flags): there is nobody to announce to.
    if (rc == KR_ENOSYS) rc = KR_SUCCESS;
  } else {
    rc = KR_MsgQueueWrite(d->fila.get(), dados, tamanho);
  }
  if (rc != KR_SUCCESS) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgErroEscrita, rc);
    (void)KR_MsgQueueClose(d->fila);
    d->reabrir = true;
  }
  return rc;
}

int EnviaPdvComRetentativas(DescritorFilaPdv* d, const void* dados, std::size_t tamanho, int controle) {
  KR_TRACE_ROUTINE(kTag);
  EstadoLink& e = Link();
  // The lock covers every attempt and pause, so sends from different threads never interleave.
  KR_MutexLockGuard guarda(e.lock_envio);
  if (!guarda.owns()) return guarda.status();
  int rc = KR_SUCCESS;
  // Makes up to kPdvTentativas attempts, kPdvIntervaloMs apart, and returns the last attempt's
  // status.
  for (int tentativa = 0; tentativa < kPdvTentativas; ++tentativa) {
    rc = EnviaPdvQueue(d, dados, tamanho, controle);
    if (rc == KR_SUCCESS) break;
    // On a stop the answer is given up as after the last attempt; the caller's loop ends the process.
    if (PausaInterrompivel(kPdvIntervaloMs) == KR_EINTR) break;
  }
  return rc;
}

int FinalizaComunicacaoPdv() {
  EstadoLink& e = Link();
  int rc = KR_SUCCESS;
  // Each queue is closed and its descriptor reset; the first close error is kept, but the
  // remaining closes still run.
  for (DescritorFilaPdv* d : {&e.pedidos, &e.respostas, &e.reentrada}) {
    const int r = KR_MsgQueueClose(d->fila);
    if (rc == KR_SUCCESS) rc = r;
    d->reabrir = true;
    d->flags = 0;
    d->nome[0] = '\0';
  }
  // live keeps a second call from destroying the lock twice.
  if (e.lock_envio.live) {
    const int r = KR_MutexDestroy(&e.lock_envio);
    if (rc == KR_SUCCESS) rc = r;
  }
  e.audit_completo = false;
  // recebe_pdv refuses to read again until the next inicia_comunicacao_pdv.
  e.iniciado = false;
  return rc;
}
