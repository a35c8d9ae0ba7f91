// Auxiliary routines of the module: the process-wide stop flag and the pause that it cuts short, the console
// trace switch, the status line of fatal errors (`env_lin_status`) and the assertion that always fires.
//
// Stop flag. On the original platform a one-byte command on the module's control pipe (3 or 4) set it.
// Here SIGTERM and SIGINT set it: their handlers only store the flag and poke an eventfd, so a pause blocked
// in poll() wakes at once, whichever thread is pausing. The flag never goes back to clear in service; the
// waiting loops of the PDV link see it and end the process with code 0, and the housekeeping loop does the
// same at its next pass, with the module lock held.
//
// Trace context of this file: "ROT_AUX".
#pragma once

#include <cstddef>
#include <cstdio>

#include "kr_status.h"

// ---- Stop flag and stoppable pause ----------------------------------------------------------------------

// True once SIGTERM, SIGINT or SinalizaParada() has set the flag. Async-signal-safe.
[[nodiscard]] bool FlagParada() noexcept;

// Sets the flag and wakes every pause under way. Async-signal-safe (an atomic store and a write(2)).
void SinalizaParada() noexcept;

// Clears the flag and drains the wake-up event. For tests only: in service the flag is never cleared.
void ZeraFlagParada() noexcept;

// Installs the SIGTERM and SIGINT handlers (idempotent; SA_RESTART, so other blocking calls of the process
// are not disturbed) after creating the wake-up event. Call it before starting threads.
[[nodiscard]] int InstalaSinaisParada();

// Sleeps `ms` milliseconds on the monotonic clock (KR_INFINITE or any negative value: until the stop flag
// is set). Returns KR_SUCCESS when the time ran out and KR_EINTR as soon as the stop flag is set (also when
// it was set before the call). Signals that do not set the flag do not shorten the pause.
[[nodiscard]] int PausaInterrompivel(long ms);

// Ends the process with exit code 0 after a stop: flushes standard output and error and leaves through
// _exit, so the static destructors do not run under the feet of the module's other threads (everything the
// module writes to its files is already in the kernel's hands).
[[noreturn]] void TerminaPorParada() noexcept;

// ---- Console trace switch -------------------------------------------------------------------------------

// The console trace flag: on when ZENTRACE is set and is not exactly "OFF". Read from the environment the
// first time it is asked for, or again by LeTraceConsole().
[[nodiscard]] bool TraceConsole() noexcept;
// Reads ZENTRACE again and returns the new setting (start-up step of the module).
bool LeTraceConsole() noexcept;
// Fixes the flag (tests, or a host that decides itself).
void DefineTraceConsole(bool ligado) noexcept;

// ---- Status line of fatal errors ------------------------------------------------------------------------

inline constexpr unsigned kLinhaStatus = 22;
inline constexpr unsigned kLarguraStatus = 80;
inline constexpr int kErroFatalMin = 1;
inline constexpr int kErroFatalMax = 9;

// The fatal message of code 1..9 ("ERRO: Criacao do Semaforo" for 9), nullptr for any other code.
[[nodiscard]] const char* MensagemErroFatal(int codigo) noexcept;

// Paints the status line on `out`, flushing after each step: cursor to line 22 column 0, 80 blanks, cursor
// to line 22 column 1, ">> ERRO: <mensagem>. Digite Enter.", cursor to line 22 column 0, 80 blanks.
// KR_EINVAL for null arguments, KR_EIO when the stream reports an error.
[[nodiscard]] int PintaLinhaStatus(std::FILE* out, const char* mensagem);

// Fatal exit with code 1..9: paints the status line on standard output when ZENTRACE is exactly "ON",
// writes the message to the trace and ends the process with exit code `codigo` (flushing standard output
// and error, then _exit, for the reason given at TerminaPorParada). Any other code does
// nothing and gives KR_EINVAL.
[[nodiscard]] int env_lin_status(int codigo);

// ---- Assertion ------------------------------------------------------------------------------------------

// A violated invariant of the module: the text goes to the trace and to standard error as
// "Assertion failed: <texto>, file <arquivo>, line <linha>", then the process aborts. Unlike assert(), it
// fires in every build kind, because the module's fatal paths depend on it.
[[noreturn]] void AssercaoFatal(const char* texto, const char* arquivo, int linha) noexcept;

// Checks an expression and stops through AssercaoFatal with the expression's text.
#define ROT_ASSERT(expr) ((expr) ? (void)0 : AssercaoFatal(#expr, __FILE__, __LINE__))

// The suffix of a network number in the middleware's queue names: base 36 with the digits
// "0123456789abcdefghijklmnopqrstuvwxyz", at most four characters (69 -> "1x", 0 -> "0", 1679615 ->
// "zzzz"). Numbers that need a fifth digit and negative numbers are KR_ERANGE: the queue names have room
// for four. KR_EINVAL for a null out; KR_ENOSPC when out has fewer than 5 bytes.
inline constexpr long kRedeSufixoMax = 36L * 36 * 36 * 36 - 1;
[[nodiscard]] int SufixoRede(long rede, char* out, std::size_t size);
