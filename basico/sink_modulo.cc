#include "sink_modulo.h"

#include <cstdio>
#include <cstring>

#include "rot_arqs.h"

namespace {

bool EhDoTipo(const KR_TraceItem* item, const char* kind) {
  return item != nullptr && item->kind != nullptr &&
         (item->kind == kind || std::strcmp(item->kind, kind) == 0);
}

// The copy RegistraSinkModulo registers; written only before the threads start.
SinkModuloConfig g_config;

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
    (void)GravacaoRegistro(a->type, a->data, a->length, a->masks, a->mask_count, event->stack);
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
  if (audit) (void)GravacaoRegistro('0', linha, len, nullptr, 0, event->stack);
  if (mensagem) (void)EscreveArquivoMensagem(linha);
  return KR_SUCCESS;
}

int RegistraSinkModulo(const SinkModuloConfig* config) {
  g_config = config != nullptr ? *config : SinkModuloConfig{};
  return KR_TraceSinkRegister(KR_TRACE_SINK_ADD_OR_REPLACE, SinkModulo, &g_config, nullptr);
}
