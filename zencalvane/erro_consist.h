// The module's consistency-error log.
//
// erro_consist writes "Erro Consistencia: <texto>" as a module log message (trace level 20, first item
// TRACE_ESCREVEMENSAGEM, context "zencalvane"), carrying the caller's source position. The module's trace
// sink (basico/sink_modulo.h) puts it in the day's message file; with no sink registered it goes nowhere,
// which is what tools and tests want. It never fails and never blocks on anything but the trace.
//
// The text must not hold a card number, a track or a PIN block: message lines are written in clear.
#pragma once

#include <cstddef>

inline constexpr char kContextoZencalvane[] = "zencalvane";

// The defaults name the caller's file and line (std::source_location is not usable with clang 14 and
// libstdc++ 12, which the fuzz build uses; these builtins are, in both compilers).
void erro_consist(const char* texto, const char* arquivo = __builtin_FILE(), int linha = __builtin_LINE());

// As erro_consist, followed by a second line with the length of `dados` and a hexadecimal dump of at most
// its first `visiveis` bytes (at most 30, the PDV header, which carries no card data). The rest of a
// refused message may hold a track, so it is never dumped.
void erro_consist_dump(const char* texto, const void* dados, std::size_t tam, std::size_t visiveis,
                       const char* arquivo = __builtin_FILE(), int linha = __builtin_LINE());
