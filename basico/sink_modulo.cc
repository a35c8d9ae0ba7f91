#include "sink_modulo.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kr_time.h"
#include "rot_arqs.h"

namespace {

bool EhDoTipo(const KR_TraceItem* item, const char* kind) {
  return item != nullptr && item->kind != nullptr &&
         (item->kind == kind || std::strcmp(item->kind, kind) == 0);
}

// The copy RegistraSinkModulo registers; written only before the threads start.
SinkModuloConfig g_config;

// The audit writer's own failure messages ("Nao conseguiu criar arquivo de audit." and the others) are
// raised inside this sink, where the dispatcher drops them, so an audit file that cannot be written would
// go unnoticed. Its status reaches standard error instead, at most once a minute: a full disk must not turn
// every record into a console line. A switched-off audit (KR_EACCES) and the wait between two attempts to
// open (KR_ETIMEDOUT) are no failures.
constexpr int64_t kIntervaloAvisoAuditMs = 60000;
std::atomic<int64_t> g_ultimo_aviso_audit_ms{INT64_MIN};

void AvisaFalhaAudit(int rc) {
  if (rc == KR_SUCCESS || rc == KR_ETIMEDOUT || rc == KR_EACCES) return;
  const int64_t agora = KR_MonotonicMs();
  int64_t ultimo = g_ultimo_aviso_audit_ms.load(std::memory_order_relaxed);
  if (ultimo != INT64_MIN && agora - ultimo < kIntervaloAvisoAuditMs) return;
  if (!g_ultimo_aviso_audit_ms.compare_exchange_strong(ultimo, agora)) return;
  std::fprintf(stderr, "ctx:AUDIT,lvl:%d,msg:\"Erro %s na gravacao do audit\"\n", KR_TRACE_LEVEL_SYSCALL,
               KR_StatusName(rc));
}

}  // namespace

int SinkModulo(const KR_TraceEvent* event, void* user) {
  if (event == nullptr) return KR_SUCCESS;
  const SinkModuloConfig padrao;
  const SinkModuloConfig& cfg = user != nullptr ? *static_cast<const SinkModuloConfig*>(user) : padrao;

  // Failures of the writers below are not reported here: the dispatcher drops events raised inside a sink,
  // and the callers of the trace have no use for them.
  const KR_TraceItem* primeiro = event->items;
  if (EhDoTipo(primeiro, TRACE_ESCREVEMENSAGEM)) {
    const auto* m = reinterpret_cast<const KR_TraceItemMessage*>(primeiro);
    (void)EscreveArquivoMensagem(m->line);
    return KR_SUCCESS;
  }
  if (EhDoTipo(primeiro, TRACE_GRAVAAUDIT)) {
    const auto* a = reinterpret_cast<const KR_TraceItemAudit*>(primeiro);
    AvisaFalhaAudit(GravacaoRegistro(a->type, a->data, a->length, a->masks, a->mask_count, event->stack));
    return KR_SUCCESS;
  }

  const int nivel = event->level;
  const bool console = nivel >= cfg.limiar_console;
  const bool audit = nivel >= cfg.limiar_audit;
  const bool mensagem = nivel >= cfg.limiar_mensagem;
  if (!console && !audit && !mensagem) return KR_SUCCESS;
  if (cfg.filtro != nullptr && !cfg.filtro(event, cfg.filtro_user)) return KR_SUCCESS;

  char linha[KR_TRACE_LINE_SIZE];
  const std::size_t len = KR_TraceFormatLine(event, linha, sizeof linha);
  // One call per line: stdio's own lock keeps lines of different threads whole.
  if (console) std::fprintf(stderr, "%s\n", linha);
  if (audit) AvisaFalhaAudit(GravacaoRegistro('0', linha, len, nullptr, 0, event->stack));
  if (mensagem) (void)EscreveArquivoMensagem(linha);
  return KR_SUCCESS;
}

int RegistraSinkModulo(const SinkModuloConfig* config) {
  g_config = config != nullptr ? *config : SinkModuloConfig{};
  return KR_TraceSinkRegister(KR_TRACE_SINK_ADD_OR_REPLACE, SinkModulo, &g_config, nullptr);
}

void SinkModuloReiniciaAvisos() noexcept {
  g_ultimo_aviso_audit_ms.store(INT64_MIN);
}
