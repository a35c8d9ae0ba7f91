// The process's last word on a fatal fault.
//
// A fault the program did not expect (SIGSEGV, SIGBUS, SIGILL, SIGFPE) is named as the structured-exception
// code the system has always reported ("EXCEPTION_ACCESS_VIOLATION", ...), one line goes to standard error,
// the registered handlers are told, and the signal is then delivered again with its default action so the
// process still dies with the right signal and leaves its core.
//
// SIGABRT is deliberately not handled: it comes from assert() and std::terminate(), which have already
// written their own message, and there is no exception code that would name it truthfully.
//
// Everything here that runs inside the signal handler is async-signal-safe (write(2), sigaction, raise,
// plain loads); see KR_ExceptionRegisterHandler for what that means for the handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kr_status.h"

// Context and level of the report. A fault ends the process, so it ranks above every level the system raises.
inline constexpr const char KR_EXCEPTION_CONTEXT[] = "krpr/win32exception";
inline constexpr int KR_EXCEPTION_TRACE_LEVEL = 90;

inline constexpr int KR_EXCEPTION_HANDLER_MAX = 8;

// Called from the signal handler with the exception code and the faulting address (si_addr). Handlers
// run in order until one returns KR_FINISHED.
//
// A handler runs in signal context, on the alternate signal stack, with the process in an unknown state:
// the fault may have struck inside malloc, stdio or while this very thread held a lock. Only
// async-signal-safe work is truly safe. Raising a trace event (KR_TraceDispatch and the sinks behind it)
// takes locks and formats with snprintf; the module accepts that risk to get the fault into its audit, and
// the line on standard error has already been written before any handler runs.
using KR_ExceptionHandlerFn = int (*)(uint32_t code, const void* address);

// Installs the fault handlers for the process (idempotent) and the calling thread's alternate signal
// stack. Call once at start-up, before starting threads.
[[nodiscard]] int KR_ExceptionInstall() noexcept;

// Sets up the calling thread's alternate signal stack, so that a stack overflow can still be reported.
// Every thread started by KR_ThreadInit calls it. A stack already in place (installed by a sanitizer or
// by a host program) is kept. Also records the thread's stack bounds to tell a stack overflow from
// another access violation.
[[nodiscard]] int KR_ExceptionThreadInit() noexcept;

// Adds a handler (up to KR_EXCEPTION_HANDLER_MAX). KR_EEXIST when already registered, KR_ENOMEM when the
// list is full, KR_EINVAL for a null function.
[[nodiscard]] int KR_ExceptionRegisterHandler(KR_ExceptionHandlerFn fn) noexcept;

// The exception code for a signal and its si_code (0 when the signal is not one of the faults handled).
// Async-signal-safe.
uint32_t KR_ExceptionCodeFromSignal(int signo, int si_code) noexcept;

// The report line "ctx:krpr/win32exception,lvl:90,win32exc:NAME:ADDR" (ADDR as printf's %p writes it),
// cut to size - 1 characters. Returns the length written. Async-signal-safe: no stdio, no allocation.
std::size_t KR_ExceptionFormatLine(uint32_t code, const void* address, char* out, std::size_t size) noexcept;
