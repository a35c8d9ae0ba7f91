// The establishment table of the transaction log: which company of the middleware an establishment code
// (the merchant code at the network's host, host field 42) belongs to.
//
// One table per log definition, in memory only. The module fills it at start-up from the module
// configuration and as it learns further pairs; the log reads through it when a request names the
// merchant by its establishment alone (KR_LogLeCacheViaEstab). Defining the log empties it.
//
// Keys and values are kept in one canonical form so that "123", "000123" and the blank-padded
// "123            " of the configuration and of host field 42 all name the same establishment:
//   - blanks around the code are dropped (the module pads establishment codes with blanks to 15);
//   - the code is cut to its first 15 characters (company: 8);
//   - it is right-aligned and padded on the left with '0' to 15 characters (company: 8).
// Letters are compared as written: establishment codes are the host's, and the host tells them apart.
//
// Concurrency: every table has its own mutex, taken by each lookup and insertion; the registry of tables
// has one more, taken before a table's and never while a table's is held. Both are inside the module lock
// in the lock order.
#pragma once

#include <cstddef>

#include "kr_status.h"

struct LogDefinition;

inline constexpr std::size_t kSondaTamEstab = 15;
inline constexpr std::size_t kSondaTamEmpresa = 8;

// Registers `estab` as belonging to `empresa` in the table of `def` (null: the module's own log).
//   KR_SUCCESS  the establishment was new, or already mapped to the same company;
//   KR_EEXIST   it was mapped to another company; the new mapping replaces the old one;
//   KR_EINVAL   either code is null or empty (blanks only counts as empty);
//   KR_ENOMEM   no memory for the entry.
[[nodiscard]] int KR_SondaInsereEmpresaEstab(LogDefinition* def, const char* empresa, const char* estab);

// The company of `estab` in the table of `def` (null: the module's own log), canonical form (8 characters)
// and a NUL, into empresa[tamanho].
//   KR_SUCCESS  found;
//   KR_ENOENT   `estab` is null, empty or unknown; empresa is then "";
//   KR_EINVAL   empresa is null or tamanho < kSondaTamEmpresa + 1 (nothing is written past the buffer;
//               a company code cut short would name another company).
[[nodiscard]] int KR_SondaObtemEmpresaViaEstab(LogDefinition* def, char* empresa, std::size_t tamanho,
                                               const char* estab);

// Empties the table of `def` (null: the module's own log). The log calls it when the log is defined.
void KR_SondaLimpa(LogDefinition* def) noexcept;

// Forgets the table of `def` altogether. The log calls it when it frees the definition, so that a later
// definition allocated at the same address starts with an empty table.
void KR_SondaDescarta(LogDefinition* def) noexcept;

// Canonical forms, for callers that compare codes themselves. `out` receives the code and a NUL
// (kSondaTamEstab + 1 or kSondaTamEmpresa + 1 bytes). False, with out = "", for a null or empty code.
[[nodiscard]] bool KR_SondaNormalizaEstab(const char* estab, char (&out)[kSondaTamEstab + 1]) noexcept;
[[nodiscard]] bool KR_SondaNormalizaEmpresa(const char* empresa, char (&out)[kSondaTamEmpresa + 1]) noexcept;
