// The module's audit file and its message files.
//
// Audit: a chronological record of what the module exchanged and did, one file per network per day and
// start time ("<dir>/MMDDhhmm.NNN"), appended record by record. Records arrive through the module's trace
// sink (TRACE_GRAVAAUDIT events and trace lines of type '0'); failures are reported with the tag "AUDIT".
//
// Message files: each log message of the module becomes one small file "/zentu/./tmp/arq_%04d.msg" that the
// middleware's message collector picks up and removes.
//
// Concurrency: audit records are serialised by the process-wide audit mutex that AuditInicializa creates;
// the open file, its day and the counters below are touched only with it held. Message files need no lock:
// each message has its own temporary file and the final name is taken by a rename that never replaces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kr_trace.h"

// ---- Audit record ---------------------------------------------------------------------------------------
//
// FORMAT (one record; records follow each other with nothing in between)
//
//   offset  size  content
//   0       2     u16 little-endian: record length - 2
//   2       8     local time of the write, "HH:MM:SS"
//   10      1     record type (the caller's character; trace lines use '0')
//   11      n     data: the caller's bytes with each masked range written as '*' and, for types '3'
//                 and '4' (host messages sent and received), card tracks masked (AuditMascaraTrilhas)
//   11+n    0|1+c for types '0' and 0: a blank and the source chain of the routine stack (c <= 255
//                 characters); nothing when the chain is empty
//
// The body from offset 10 on is written in clear: the file's protection is the folder's permissions (0770)
// and the masking of card data before the bytes are written.
inline constexpr std::size_t kAuditOffTamanho = 0;
inline constexpr std::size_t kAuditOffHora = 2;
inline constexpr std::size_t kAuditOffTipo = 10;
inline constexpr std::size_t kAuditOffDados = 11;
inline constexpr std::size_t kAuditTamHora = 8;
inline constexpr std::size_t kAuditCabecalho = kAuditOffDados;
inline constexpr std::size_t kAuditCadeiaMax = 255;
// Records up to this size are built on the stack; larger ones in a heap buffer.
inline constexpr std::size_t kAuditRegistroPilha = 4096;
// The length field is 16 bits: the longest record the format can carry.
inline constexpr std::size_t kAuditRegistroMax = 0xFFFFu + 2;
static_assert(kAuditOffHora + kAuditTamHora == kAuditOffTipo);
static_assert(kAuditOffTipo + 1 == kAuditOffDados);

// One record as the caller hands it over.
struct AuditRegistro {
  char tipo;
  const void* dados;
  std::size_t tamanho;
  const KR_AuditMask* mascaras;  // may be null when n_mascaras is 0
  std::size_t n_mascaras;
  const char* cadeia;  // source chain (NUL-terminated, may be null); used for types '0' and 0 only
};

// Bytes the record takes, or 0 when it would not fit the 16-bit length field.
[[nodiscard]] std::size_t AuditTamanhoRegistro(const AuditRegistro& reg) noexcept;

// Writes the record into out (AuditTamanhoRegistro(reg) bytes): header, data, masks, track masking,
// source chain. `hora` is the 8 characters "HH:MM:SS".
void AuditCodificaRegistro(const AuditRegistro& reg, const char* hora, uint8_t* out) noexcept;

// Masks card data in place so that no complete card number or track can be read back. The rules (each
// applies to what the previous ones left as digits):
//   1. Track 2 and its chip equivalent: a separator '=' or 'D' ('d' too: chip data written as lower-case
//      hexadecimal) directly after a run of at least 12 digits or '*' (the card number, possibly masked
//      already), and followed by a digit: the run keeps its first 6 and last 4 characters, the rest of its
//      digits become '*'; the digits after the separator (expiry, service code, discretionary data) become
//      'n', up to the first character that is not a digit.
//   2. Track 1 ("%B" number "^" name "^" data): a '^' after a run of at least 12 digits or '*' is masked
//      like rule 1's number; when a second '^' follows within 27 characters, the name between them becomes
//      '*' and the digits after the second '^' become 'n'.
//   3. Chip card number (tag 5A written as hexadecimal text): "5A" and a length "06".."0A" followed by at
//      least 12 digits: those digits keep their first 6 and last 4.
//   4. A bare run of 13 to 19 digits with no digit on either side keeps its first 6 and last 4 digits.
// Longer runs are left alone: the host messages put fixed numeric fields side by side, and masking every
// long digit run would blank amounts, dates and NSUs, which is what the audit is read for. The known
// gap: a card number written inside such a run without any separator; the message builders register
// those regions as masked ranges themselves.
void AuditMascaraTrilhas(uint8_t* dados, std::size_t n) noexcept;

// ---- Audit file -----------------------------------------------------------------------------------------

// Start-up of the audit for `rede` (0..999): creates the audit mutex ("Nao conseguiu criar semaforo de
// audit." under "AUDIT"/"kr_startup_module" when that fails), reads the audit folder from audit.ini and
// creates it. Records written before this call are refused with KR_EINVAL. Call it before threads start.
[[nodiscard]] int AuditInicializa(int rede);

// Appends one record to the day's audit file (`GravacaoRegistro`): opens the file when needed (not more
// than once per 300 s after a failed attempt: KR_ETIMEDOUT meanwhile), re-reads the on/off setting every
// 1000th record (off: KR_EACCES), starts a new file at the first record of a new day, and flushes to disk
// when the last flush is 10 s old or the clock went back. A write that does not complete gives KR_EFAULT
// and is cut off the file again, so the file stays readable record by record. `pilha` gives the source
// chain of records of type '0' and 0. A call made while the same thread is already inside the audit
// writer (an event raised by the writer's own failure) gives KR_EDEADLK and writes nothing.
[[nodiscard]] int GravacaoRegistro(char tipo, const void* dados, std::size_t tamanho,
                                   const KR_AuditMask* mascaras, std::size_t n_mascaras,
                                   const KR_TraceStack& pilha);

// Closes the audit file and forgets the attempt time and counters (the mutex and the network stay). For
// tests, and for a process about to end.
void AuditFinaliza();

// ---- Message files --------------------------------------------------------------------------------------
//
// FORMAT of a message file (264 bytes)
//
//   offset  size  content
//   0       8     the module's short name, zero-padded ("Desconhe" when unknown)
//   8       256   the message line, zero-padded, cut to 256 (no NUL when it fills the field)
inline constexpr std::size_t kMsgOffNome = 0;
inline constexpr std::size_t kMsgTamNome = 8;
inline constexpr std::size_t kMsgOffLinha = 8;
inline constexpr std::size_t kMsgTamLinha = 256;
inline constexpr std::size_t kMsgRegistro = 264;
static_assert(kMsgOffLinha == kMsgOffNome + kMsgTamNome);
static_assert(kMsgRegistro == kMsgOffLinha + kMsgTamLinha);

// Highest number of waiting message files ("arq_0000.msg" .. "arq_0249.msg").
inline constexpr int kMsgArquivosMax = 250;

// Fills out with the record of `linha` under the short name `nome` (null: unknown).
void MontaRegistroMensagem(const char* nome, const char* linha, uint8_t* out) noexcept;

// The module's short name for its message files (cut to 8 characters). Null or empty: unknown. The module
// sets it once at start, before its threads run.
void DefineNomeCurtoModulo(const char* nome);

// Writes one message file (`linha`, cut to 256 characters). When all 250 names are taken (KR_ENOSPC) or the
// write fails, the temporary file is deleted and the message is lost.
[[nodiscard]] int EscreveArquivoMensagem(const char* linha);
