// Host messages to and from the communication drivers.
//
// Every host message travels inside a driver envelope (class byte, routing key, payload) over the driver
// channel pair of network 69 (libcomdrivers.h). `envia_msg_host` queues one and returns at once: answers are
// matched to requests elsewhere, by NSU. `RecebeMsgHostCfg` blocks until the driver sends something.
//
// Scrambling: a driver asks for scrambled payloads by sending an envelope of class 127 or with bit 7 set;
// from then on every outgoing payload is scrambled and flagged with bit 7, until an envelope without either
// arrives. The flag is process-wide and atomic: `RxHost` writes it while other threads send.
//
// Sensitive regions: the request builder registers where in the host message it put track 2 and the PIN
// block, so that the audit copy of the sent message shows '*' there. The list is process-wide and meant to
// be reset and filled under the module lock by the builder, then read by `envia_msg_host` under the same
// lock; its own mutex only keeps a stray caller from tearing it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kr_trace.h"

// ---- Driver envelope ------------------------------------------------------------------------------------
//
// FORMAT (both directions)
//
//   offset  size  content
//   0       1     class: bits 0-6 the message class (0 requests and advices, 1 confirmations, 127 from the
//                 driver: scramble from now on); bit 7 set when the payload is scrambled
//   1       8     routing key: "00" followed by the transaction's six-digit NSU
//   9       n     payload: the host message
inline constexpr std::size_t kEnvOffClasse = 0;
inline constexpr std::size_t kEnvOffRota = 1;
inline constexpr std::size_t kEnvTamRota = 8;
inline constexpr std::size_t kEnvOffCarga = 9;
inline constexpr std::size_t kEnvCabecalho = kEnvOffCarga;
static_assert(kEnvOffRota == kEnvOffClasse + 1);
static_assert(kEnvOffCarga == kEnvOffRota + kEnvTamRota);

inline constexpr uint8_t kEnvBitEmbaralhado = 0x80;
inline constexpr uint8_t kEnvMascaraClasse = 0x7F;
inline constexpr int kClasseRequisicao = 0;
inline constexpr int kClasseConfirmacao = 1;
inline constexpr int kClasseLigaEmbaralhamento = 127;

// The module's network number: its driver channel pair.
inline constexpr int kRedeHost = 69;

// Writes the envelope of (classe, rota, carga) into out: the class byte as given (all 8 bits), the routing
// key's characters up to its NUL and at most 8 (NUL-padded), then the payload. *tam receives
// 9 + n. KR_EINVAL for null arguments, KR_EMSGSIZE when cap is too small (out untouched).
[[nodiscard]] int MontaEnvelope(uint8_t classe, const char* rota, const void* carga, std::size_t n,
                                uint8_t* out, std::size_t cap, std::size_t* tam);

// ---- Scrambling -----------------------------------------------------------------------------------------

// Scrambles n payload bytes in place: a running XOR chain, then a shuffle of byte pairs driven by the middle
// byte. DesembaralhaCarga undoes it. n 0 leaves the buffer alone.
void EmbaralhaCarga(uint8_t* p, std::size_t n) noexcept;
void DesembaralhaCarga(uint8_t* p, std::size_t n) noexcept;

// Updates the process-wide flag from the class byte of an envelope received from the driver: on with bit 7
// or class 127, off otherwise.
void AtualizaEmbaralhamento(uint8_t classe) noexcept;
[[nodiscard]] bool EmbaralhamentoLigado() noexcept;

// ---- Sensitive regions ----------------------------------------------------------------------------------

inline constexpr std::size_t kRegioesSensiveisMax = 16;

// Forgets the regions of the previous message.
void LimpaRegioesSensiveis() noexcept;
// Adds a region (offset and length in the host message). KR_ENOSPC when 16 are registered already,
// KR_EINVAL when it does not fit the audit's 16-bit ranges.
[[nodiscard]] int RegistraRegiaoSensivel(std::size_t offset, std::size_t tamanho) noexcept;

// ---- Sending and receiving ------------------------------------------------------------------------------

// Sends one host message to the driver of network 69: audits the payload (type '3', the sensitive regions
// masked), scrambles it when the driver asked for it, queues the envelope. Never waits for an answer. The
// outcome is written to the trace ("Erro %d envio Host"); the status (KR_SUCCESS, KR_EINVAL for bad
// arguments, KR_ENOMEM, KR_EAGAIN when the channel refused) is only for tests and diagnostics.
[[nodiscard]] int envia_msg_host(int classe, const char* rota, const void* carga, int tamanho);

// Options of RecebeMsgHostCfg.
inline constexpr int kRecebeAudit = 0x01;     // audit the received envelope (type '4')
inline constexpr int kRecebeEnvelope = 0x02;  // copy the whole envelope, not only the payload

// Waits for the next envelope from the driver of network 69, updates the scrambling flag, unscrambles,
// audits (option bit 0) and copies the payload (or, with option bit 1, the whole envelope) into buf.
// Returns the number of bytes copied. A message that would not fit is dropped and the next one awaited
// (with option bit 1 the whole envelope must fit `tamanho`, otherwise the payload must). Envelopes shorter
// than 9 bytes are dropped with a trace line. Returns 0 at once for a null buf or a negative size.
[[nodiscard]] int RecebeMsgHostCfg(void* buf, int tamanho, int opcoes);
// The same, giving up after espera_ms (KR_INFINITE: never) with 0.
[[nodiscard]] int RecebeMsgHostCfgEspera(void* buf, int tamanho, int opcoes, long espera_ms);
