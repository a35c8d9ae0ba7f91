// Mirror (export) records of the transaction log.
//
// After every insert or rewrite of a transaction-log record the log layer hands a copy here; it is
// appended to a daily export file "/zentu/./espelho.log/YYYYMMDD.<ext>", from which another process of the
// middleware transfers the log. Switched on by zentu.ini [EspelhoLog] GeraEspelhoLog (read once per
// process). Failures are reported with the tag "ESPELHO".
//
// Concurrency: several processes append to one day's file; each record is written with the file's byte 0
// locked exclusively (open-file-description lock), from finding the end to the last byte, so records
// never interleave. Within a process two threads get two handles, whose locks conflict as well.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kr_time.h"

// FORMAT of a mirror record (integers little-endian)
//
//   offset  size  content
//   0       2     u16: record length - 2
//   2       2     u16: format, 4096 (main record only) or 4097 (with the rewrite counter)
//   4       2     u16: operation, 0 insert, 1 rewrite
//   6       2     u16: 0
//   8       2     u16: network number
//   10      36    nine u32: seconds, minutes, hours, day of month, month (0..11), years since 1900, weekday,
//                 day of year, daylight flag, of the local time of the write
//   46      8     record date "YYYYMMDD", right-aligned, padded with '0'
//   54      8     company code (or group code), right-aligned, padded with '*'
//   62      6     NSU, right-aligned, padded with '0'
//   68      <=4096 format 4096: the main record, then the export ranges of the extension record;
//                 format 4097: u16 1, the rewrite counter (1 byte), then the same data
// Data beyond the 4096 bytes of the last field are cut off.
inline constexpr std::size_t kEspOffTamanho = 0;
inline constexpr std::size_t kEspOffFormato = 2;
inline constexpr std::size_t kEspOffOperacao = 4;
inline constexpr std::size_t kEspOffZero = 6;
inline constexpr std::size_t kEspOffRede = 8;
inline constexpr std::size_t kEspOffHora = 10;
inline constexpr std::size_t kEspCamposHora = 9;
inline constexpr std::size_t kEspOffData = 46;
inline constexpr std::size_t kEspTamData = 8;
inline constexpr std::size_t kEspOffEmpresa = 54;
inline constexpr std::size_t kEspTamEmpresa = 8;
inline constexpr std::size_t kEspOffNsu = 62;
inline constexpr std::size_t kEspTamNsu = 6;
inline constexpr std::size_t kEspOffDados = 68;
inline constexpr std::size_t kEspDadosMax = 4096;
inline constexpr std::size_t kEspRegistroMax = kEspOffDados + kEspDadosMax;
inline constexpr uint16_t kEspFormatoPrincipal = 4096;
inline constexpr uint16_t kEspFormatoEstendido = 4097;
inline constexpr std::size_t kEspPrefixoEstendido = 3;  // u16 1 and the counter byte
static_assert(kEspOffHora + 4 * kEspCamposHora == kEspOffData);
static_assert(kEspOffData + kEspTamData == kEspOffEmpresa);
static_assert(kEspOffEmpresa + kEspTamEmpresa == kEspOffNsu);
static_assert(kEspOffNsu + kEspTamNsu == kEspOffDados);
static_assert(kEspRegistroMax - 2 <= 0xFFFF);

inline constexpr int kEspOperacaoInsere = 0;
inline constexpr int kEspOperacaoRegrava = 1;

// An export range of the extension record: `length` bytes from `offset`.
struct EspelhoFaixa {
  uint16_t offset;
  uint16_t length;
};

// What the log layer hands over for one record.
struct EspelhoDados {
  int operacao;           // kEspOperacaoInsere or kEspOperacaoRegrava
  int rede;               // network number
  const char* extensao;   // extension the log operation names for the export file; null or empty: none
  const char* data;       // record date "YYYYMMDD"
  const char* empresa;    // company code (or group code), up to 8 characters
  const char* nsu;        // NSU, up to 6 characters
  const void* principal;  // main record
  std::size_t tam_principal;
  const void* extensao_reg;  // extension record, or null
  std::size_t tam_extensao;
  const EspelhoFaixa* faixas;  // export ranges of the extension record (ignored without one)
  std::size_t n_faixas;
  int contador;  // the record's rewrite counter (0..255), or -1 when the record carries none
};

// Encodes one record into out (kEspRegistroMax bytes) with the local time `agora`; `estendido` asks for
// format 4097, which is used only when the record carries a rewrite counter. Returns the record's length.
// Text fields longer than their field are cut to the field's width (their first characters).
std::size_t EspelhoCodificaRegistro(const EspelhoDados& dados, const KR_TimeParts& agora, bool estendido,
                                    uint8_t* out) noexcept;

// The export file's name "/zentu/./espelho.log/YYYYMMDD.ext" for a write at `agora`: the extension the
// operation names, else "%03d" of the network for networks 112, 125 and 901, else "log".
[[nodiscard]] int EspelhoNomeArquivo(const EspelhoDados& dados, const KR_TimeParts& agora, char* out,
                                     std::size_t size);

// Appends the mirror record of one log operation (`InsereLogTransferencia`) when GeraEspelhoLog is on;
// KR_SUCCESS and nothing written when it is off. The day's file is opened through the file-handle cache
// (10 attempts), byte 0 locked (300 attempts) and the record written at the end (100 attempts), 50 ms
// apart; a write that does not complete is cut off again before the next attempt, so a reader never
// meets half a record. Failures are reported ("Erro %s ... log exportacao") and returned, but the log
// layer ignores the status: a transaction is never failed because its export copy could not be written.
[[nodiscard]] int InsereLogTransferencia(const EspelhoDados& dados);

// Forgets the GeraEspelhoLog value read once per process, so the next record reads it again (tests).
void EspelhoReiniciaConfiguracao();

// Pause between attempts, 50 ms unless a test shortens it; returns the previous value.
unsigned EspelhoDefinePausa(unsigned ms);
