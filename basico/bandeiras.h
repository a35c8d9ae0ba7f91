// The card brand table: which brand ("bandeira") a card belongs to, by the leading digits of its number,
// for credit and for debit, as configured in "/zentu/./config/bandeiras.ini":
//
//   [Geral]         HabilitaBandeira=1        "1" switches the table on; anything else leaves it off
//   [Credito]       LOW-HIGH=CCCCC            a BIN range and its 5-digit brand code
//   [Debito]        LOW-HIGH=CCCCC            the same for debit cards
//   [NomeBandeira]  CCCCC=name                the brand's name (up to 31 characters)
//
// A range bound has up to 9 characters, digits or the wildcard '?'. The low bound is completed on the
// right with '0' and its wildcards read as '0'; the high bound is completed with '9' and its wildcards
// read as '9'. So "4???-4???" covers 400000000..499999999, and "5" (no '-': both bounds the same text)
// 500000000..599999999. An empty side takes the other side's text. A line that does not parse (code not
// exactly 5 digits, a bound too long or not a number, high below low, range key over 21 characters) is
// dropped.
//
// When ranges overlap the narrowest wins: each table is sorted by width (high - low), equal widths by low
// bound, and a lookup takes the first range that holds the card.
//
// The tables are loaded once per process, at the first lookup or by BandeirasCarrega. A change of the
// file takes effect at the next start, as for the module's other start-up settings.
//
// Any thread may look up at any time; the load happens once, under the table's own mutex.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char kBandeirasArquivo[] = "/zentu/./config/bandeiras.ini";

// Lookup flags: which tables to search (credit first when both are given).
inline constexpr int kBandeiraCredito = 0x1;
inline constexpr int kBandeiraDebito = 0x2;

// Load statuses, as the lookups return them (negated).
inline constexpr int kBandeiraDesligada = 1;      // HabilitaBandeira is not exactly "1"
inline constexpr int kBandeiraNaoEncontrada = 2;  // no file, empty file, or no range holds the card

// Digits of a card prefix that count; longer prefixes are cut.
inline constexpr std::size_t kBandeiraDigitos = 9;
inline constexpr std::size_t kBandeiraTamNome = 32;  // 31 characters and a NUL

// One range of a table: 44 bytes in a contiguous array per table.
struct FaixaBandeira {
  uint32_t codigo;
  uint32_t baixo;
  uint32_t alto;
  char nome[kBandeiraTamNome];
};
static_assert(sizeof(FaixaBandeira) == 44);

// True when HabilitaBandeira of [Geral] is exactly "1" (read now, not cached): the module's brand table
// flag.
[[nodiscard]] bool BandeirasHabilitadas();

// Loads both tables if that has not been tried yet, and returns the load's status: KR_SUCCESS,
// kBandeiraDesligada, kBandeiraNaoEncontrada (KR_ENOENT: missing or empty file) or KR_ENOMEM. A failed
// load is not tried again: every lookup then returns its status negated.
[[nodiscard]] int BandeirasCarrega();

// The brand code of the card whose number starts with `prefixo`, searching the tables named by `flags`
// (kBandeiraCredito, kBandeiraDebito, both). The prefix is cut to 9 characters, completed on the right
// with '0' and read as a decimal number. Returns the code (>= 0) or a negative status:
//   -kBandeiraDesligada       the table is switched off;
//   -kBandeiraNaoEncontrada   no file, or no range of the searched tables holds the card;
//   -KR_EINVAL                prefix null;
//   -KR_EILSEQ                prefix with a character that is not a digit;
//   -KR_ENOMEM                the load ran out of memory.
// `faixa`, when not null, receives the range that matched.
[[nodiscard]] int ObtemBandeira(int flags, const char* prefixo, FaixaBandeira* faixa = nullptr);

// Forgets the loaded tables, so that the next lookup loads the file again. For tests and tools only: no
// lookup may be running on another thread.
void BandeirasDescarrega();

// ---- The parts of the load, for tests and tools ---------------------------------------------------------

// Parses one entry "range=code" of a table. False when the line is to be dropped. The name is left empty.
[[nodiscard]] bool InterpretaFaixaBandeira(const char* faixa, const char* codigo, FaixaBandeira* out);

// Sorts a table in lookup order: width ascending, then low bound ascending.
void OrdenaFaixasBandeira(FaixaBandeira* faixas, std::size_t n);
