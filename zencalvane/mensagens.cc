/*
 * Formats the module's trace and audit texts into a 512-byte buffer and hands them to the trace
 * library. Console lines go to standard output only when the console switch is on.
 */
#include "mensagens.h"

#include <cstdio>
#include <cstring>

#include "kr_trace.h"
#include "rot_aux.h"

namespace {

constexpr std::size_t kTamTexto = 512;

}  // namespace

void trace_modulo(const char* arquivo, int linha, const char* fmt, ...) {
  char texto[kTamTexto];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(texto, sizeof texto, fmt, ap);
  va_end(ap);
  // Passed through "%s", so any '%' in the formatted text is not read as a format again.
  KR_TraceMessage(kContextoZencalvane, KR_TRACE_LEVEL_MODULE, arquivo, linha, "%s", texto);
}

void audit_modulo(const char* arquivo, int linha, const char* fmt, ...) {
  char texto[kTamTexto];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(texto, sizeof texto, fmt, ap);
  va_end(ap);
  // A negative count is a formatting error; nothing is audited.
  if (n < 0) return;
  // n is the length before any cut: 600 becomes 511, the characters actually held in texto.
  const std::size_t tam =
      static_cast<std::size_t>(n) < sizeof texto ? static_cast<std::size_t>(n) : sizeof texto - 1;
  KR_TraceWriteAudit(kContextoZencalvane, 0, texto, tam, nullptr, 0, arquivo, linha);
}

void console_modulo(const char* texto) {
  if (!TraceConsole()) return;
  std::fputs(texto, stdout);
  std::fflush(stdout);
}
