// The shared configuration library, as far as the Calvane module uses it: the company configuration record
// of "<root>/config/<company>.cnf", the per-network key file behind the terminals' PIN key records and the
// PIN decipherment, private key files, and the company group code.
//
// The middleware's own library does much more (product database, other networks' settings); none of that
// is asked for here, so none of it is built.
//
// Secrets: key files are read only when their permissions keep them to the installation's user (no bit
// for group or others), the bytes read are wiped before the buffers are released, and no function here
// ever puts a key, a PIN or a track into a trace event. Failures are traced with the context "BIBLZENTU"
// and the path alone.
//
// Concurrency: nothing here keeps state between calls; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kr_status.h"
#include "kr_time.h"

inline constexpr char kContextoBiblzentu[] = "BIBLZENTU";

// ---- Company configuration record -----------------------------------------------------------------------
//
// FORMAT of "<root>/config/<company>.cnf" (688 bytes; only the fields the module reads are named; numbers
// little-endian)
//
//   offset  size  content
//   0       4     u32: first field; the module refuses a record whose value is 271 or less
//   16      2     u16: host time-out in seconds
//   18      8     configuration word, 8 hexadecimal characters read as a big-endian 32-bit number; its bits
//                 9 to 16 (bit 0 the least significant) give the receipt width for host receipt texts
//   28      72    terminal opening data, sent to the PDV in the 'C' field (with 16-17 and 512-518)
//   88      4     inside the above: when byte 91 is 0, a number of days N as text; the opening sends
//                 today + N as "MMDD" in its place
//   260     2     u16: number of receipt header lines
//   262     5x50  receipt header lines, each NUL-terminated unless it fills its 50 bytes (a larger count
//                 reads as 5: byte 512 on belongs to the opening data)
//   512     7     terminal opening data (512-513, 514-515, 516, 517, 518)
inline constexpr std::size_t CFG_TAM_REGISTRO = 688;
inline constexpr std::size_t CFG_OFS_PRIMEIRO_CAMPO = 0;
inline constexpr std::size_t CFG_OFS_TIMEOUT_HOST = 16;
inline constexpr std::size_t CFG_OFS_PALAVRA = 18;
inline constexpr std::size_t CFG_TAM_PALAVRA = 8;
inline constexpr std::size_t CFG_OFS_ABERTURA = 28;
inline constexpr std::size_t CFG_TAM_ABERTURA = 72;
inline constexpr std::size_t CFG_OFS_DIAS = 88;
inline constexpr std::size_t CFG_TAM_DIAS = 4;
inline constexpr std::size_t CFG_OFS_N_CABECALHO = 260;
inline constexpr std::size_t CFG_OFS_CABECALHO = 262;
inline constexpr std::size_t CFG_TAM_LINHA_CABECALHO = 50;
inline constexpr std::size_t CFG_OFS_ABERTURA_2 = 512;
inline constexpr std::size_t CFG_TAM_ABERTURA_2 = 7;
// Header lines that the record has room for: a count above it is read as this many.
inline constexpr std::size_t CFG_MAX_LINHAS_CABECALHO =
    (CFG_OFS_ABERTURA_2 - CFG_OFS_CABECALHO) / CFG_TAM_LINHA_CABECALHO;
// The 'C' field of the terminal opening: bytes 28-99, 16-17, 512-518.
inline constexpr std::size_t CFG_TAM_CAMPO_ABERTURA = CFG_TAM_ABERTURA + 2 + CFG_TAM_ABERTURA_2;
static_assert(CFG_MAX_LINHAS_CABECALHO == 5);
static_assert(CFG_TAM_CAMPO_ABERTURA == 81);
static_assert(CFG_OFS_ABERTURA_2 + CFG_TAM_ABERTURA_2 <= CFG_TAM_REGISTRO);
static_assert(CFG_OFS_DIAS + CFG_TAM_DIAS <= CFG_OFS_ABERTURA + CFG_TAM_ABERTURA);

struct CfgEmpresa {
  uint8_t bytes[CFG_TAM_REGISTRO] = {};
};

// Reads the record of `empresa` (its first 8 characters, as "%.8s" does). A longer file gives its first
// 688 bytes. A shorter one gives what it holds, the rest zeroed, and KR_ENODATA, so the caller can tell
// a cut file from a record whose fields happen to be zero; *lidos (may be null) gets the bytes read.
// KR_EINVAL for an empty code or one holding a path separator or a control character (a code must never
// lead out of the config folder); KR_ENOENT when the file is missing; other file errors as the runtime
// gives them. On any status but KR_SUCCESS and KR_ENODATA `out` is all zero.
[[nodiscard]] int CfgLeEmpresa(std::string_view empresa, CfgEmpresa& out, std::size_t* lidos);

[[nodiscard]] uint32_t CfgPrimeiroCampo(const CfgEmpresa& c) noexcept;
[[nodiscard]] uint16_t CfgTimeoutHost(const CfgEmpresa& c) noexcept;
// The configuration word; KR_EINVAL (0 in *out) when its 8 characters are not all hexadecimal.
[[nodiscard]] int CfgPalavraConfiguracao(const CfgEmpresa& c, uint32_t* out) noexcept;
// Bits 9 to 16 of the configuration word; KR_EINVAL as above.
[[nodiscard]] int CfgLarguraCupom(const CfgEmpresa& c, unsigned* out) noexcept;
// The number of header lines, at most CFG_MAX_LINHAS_CABECALHO.
[[nodiscard]] std::size_t CfgNumLinhasCabecalho(const CfgEmpresa& c) noexcept;
// Header line i (0-based) up to its NUL, at most 50 characters; empty for i beyond the count.
[[nodiscard]] std::string_view CfgLinhaCabecalho(const CfgEmpresa& c, std::size_t i) noexcept;

// ---- Terminal opening -----------------------------------------------------------------------------------

// The date `dias` days after `hoje` as "MMDD", with the record's calendar: months of 31, 28, 31, 30, 31,
// 30, 31, 31, 30, 31, 30, 31 days, February 29 when the two-digit year is divisible by 4. KR_EINVAL for
// negative days or a date that is not a day of that calendar.
[[nodiscard]] int CfgDataAposDias(int dias, const KR_TimeParts& hoje, char (&mmdd)[5]) noexcept;

// When byte 91 is 0: reads the text at byte 88 as a number of days (leading decimal digits, none reading
// as 0) and writes today + N as "MMDD" over bytes 88-91, today taken from the runtime's settable clock in
// local time. KR_SUCCESS when rewritten, KR_FINISHED when byte 91 was not 0 (nothing to do), a clock
// error otherwise.
[[nodiscard]] int CfgReescreveDataAbertura(CfgEmpresa& c) noexcept;

// The 81 bytes of the opening's 'C' field: bytes 28-99, 16-17, 512-513, 514-515, 516, 517, 518. The date
// rewrite above is applied to a copy, so the stored record keeps its number of days and every opening
// gets a date counted from its own day, not from the first opening of the process. Statuses as
// CfgReescreveDataAbertura, KR_FINISHED counting as success (KR_SUCCESS is returned).
[[nodiscard]] int CfgCampoAbertura(const CfgEmpresa& c, uint8_t (&out)[CFG_TAM_CAMPO_ABERTURA]) noexcept;

// ---- Private files ---------------------------------------------------------------------------------------

// Reads a whole file that holds secrets (`caminho` is a system path, resolved below the root). It must be
// a regular file (a symbolic link is not followed) with no permission bit for group or others: KR_EACCES
// otherwise, as for a file the process cannot read. KR_ENOENT when missing, KR_EFBIG when it holds more
// than `cap` bytes (nothing is kept). *len gets the bytes read. On failure the buffer is wiped.
[[nodiscard]] int CfgLeArquivoPrivado(const char* caminho, char* buf, std::size_t cap, std::size_t* len);

// ---- Terminal keys and PIN decipherment ------------------------------------------------------------------
//
// FORMAT of the key file of a network, "<root>/config/mkkr/rede_%03d.keys" (text, mode 0600 or stricter,
// at most 64 KiB). One entry a line, fields separated by blanks or tabs, lines ended by "\n" or "\r\n";
// empty lines and lines starting with '#' are comments:
//
//   PIN <company> <key>                 the PIN key of a company: 32 or 48 hexadecimal characters
//                                       (two- or three-key 3DES)
//   PDV <company> <terminal> <record>   the mode-0 key record of a terminal: 20 hexadecimal characters,
//                                       handed to the PDV as they stand
//
// Company and terminal are 8 characters; "********" stands for any company (or any terminal). The closest
// fit wins: the company's own lines before those of "********", then, within them, the terminal's own line
// before "********"; among lines that fit equally, the first. A
// file with one line that does not follow this form is refused whole: reading around a damaged line could
// hand a terminal another terminal's key.
//
// PIN decipherment: the first 16 characters of a PIN field of 9 or more characters are the hexadecimal
// form of an ISO 9564 format 0 PIN block enciphered in 3DES-ECB under the company's PIN key. The block is
// deciphered, its PAN field ("0000" and the twelve digits of the card number from track 2 that precede the
// check digit) taken off, and the PIN field must then read 0, the PIN length (4 to 12), the PIN digits and
// 'F' up to the end; anything else is a wrong key or a damaged field. The characters after the sixteenth
// (an 18-character field has two) are not part of the block. The transaction record is not needed by this
// scheme: the key depends on the company only.

inline constexpr std::size_t CFG_TAM_REGISTRO_CHAVE_PDV = 20;
inline constexpr std::size_t CFG_TAM_SENHA_MAX = 12;
inline constexpr std::size_t CFG_TAM_ARQUIVO_CHAVES_MAX = 64 * 1024;

// True when the key file of `rede` can be read (see CfgLeArquivoPrivado), is well formed and holds at
// least one PIN line: the network's internal key set is present.
[[nodiscard]] bool CfgChavesInternasPresentes(int rede);

// The mode-0 key record of a terminal. KR_SUCCESS; KR_NOTFOUND when no line fits; KR_EBADMSG for a
// malformed file; file errors as CfgLeArquivoPrivado; KR_EINVAL for an empty company or terminal.
[[nodiscard]] int CfgRegistroChaveTerminal(int rede, std::string_view empresa, std::string_view terminal,
                                           char (&out)[CFG_TAM_REGISTRO_CHAVE_PDV + 1]);

// The clear PIN of a PIN field of 9 or more characters (see above); `registro` is the transaction record,
// unused by this scheme. Returns the number of digits in `senha` (NUL-terminated), or 0 with `senha`
// empty when the field, the track, the key or the block does not serve.
[[nodiscard]] std::size_t CfgDecifraSenha(int rede, std::string_view empresa, std::string_view campo_senha,
                                          const void* registro, std::size_t tam_registro,
                                          std::string_view trilha2, char (&senha)[CFG_TAM_SENHA_MAX + 1]);

// ---- Company groups --------------------------------------------------------------------------------------

// The group of a company. This installation has no group layouts: always KR_NOTFOUND, `out` empty.
[[nodiscard]] int CfgCodigoGrupo(std::string_view empresa, char (&out)[9]) noexcept;
