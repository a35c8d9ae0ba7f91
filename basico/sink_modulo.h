// The module's trace sink: turns trace events into console lines, audit records and message files.
//
// Module log messages (first item TRACE_ESCREVEMENSAGEM) go to the message files and audit records (first
// item TRACE_GRAVAAUDIT) to the audit file, and nothing else is done with them. Every other event is
// formatted as one line (at most 200 characters) and routed by its level against three thresholds:
// console (standard error), audit (a record of type '0' carrying the source chain) and message files.
//
// The module registers it once at start-up, before its threads run; the settings are not changed
// afterwards, so the sink reads them without a lock.
#pragma once

#include "kr_trace.h"

// Returns false to drop the event (events of the two special kinds never reach it).
using SinkModuloFiltro = bool (*)(const KR_TraceEvent* event, void* user);

inline constexpr int kSinkLimiarPadrao = 10;

struct SinkModuloConfig {
  int limiar_console = kSinkLimiarPadrao;
  int limiar_audit = kSinkLimiarPadrao;
  int limiar_mensagem = kSinkLimiarPadrao;
  SinkModuloFiltro filtro = nullptr;
  void* filtro_user = nullptr;
};

// The sink itself, a KR_TraceSinkFn: `user` points to a SinkModuloConfig (null: the defaults). Returns
// KR_SUCCESS, so sinks registered after it see the event too.
int SinkModulo(const KR_TraceEvent* event, void* user);

// Registers SinkModulo with a process-wide copy of `config` (null: the defaults), replacing an earlier
// registration made by this call.
[[nodiscard]] int RegistraSinkModulo(const SinkModuloConfig* config);

// Tests: forgets when the last audit failure was reported, so the next one is reported again.
void SinkModuloReiniciaAvisos() noexcept;
