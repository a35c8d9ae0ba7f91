// How the module reports: trace lines (routed by the module's sink to standard error, the audit and the
// message files), audit texts (an audit record of type 0 with the routine chain) and console progress lines
// (standard output, only with the console trace switch on).
//
// None of these may carry a card number, a track, a PIN block or key material.
#pragma once

#include <cstdarg>

#include "erro_consist.h"

// A trace line of the module (level 20), printf-style, cut to the trace's line size.
void trace_modulo(const char* arquivo, int linha, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define TRACE_MODULO(...) trace_modulo(__FILE__, __LINE__, __VA_ARGS__)

// An audit text, printf-style.
void audit_modulo(const char* arquivo, int linha, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define AUDIT_MODULO(...) audit_modulo(__FILE__, __LINE__, __VA_ARGS__)

// A console progress line ("inicializa_comunicacao_pdv\n"), when the console trace switch is on.
void console_modulo(const char* texto);
