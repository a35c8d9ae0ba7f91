// The stand-in module: the module's own link code (interpdv) with a reader thread that answers every
// request with a plain answer, and a main thread that waits for a stop as the module's housekeeping does.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "interpdv.h"
#include "kr_process.h"
#include "kr_time.h"
#include "pdvsim.h"
#include "rot_arqs.h"
#include "rot_aux.h"
#include "sink_modulo.h"

namespace {

// The main thread sleeps in steps of this many milliseconds, so a stop request or the time limit
// is noticed within about 200 ms.
constexpr long kPassoMs = 200;
constexpr int kFimLeitura = 401;  // as the module's reader thread when the core sends an empty message

// Runs on the reader thread that ExecutaModuloEco starts; `arg` is that function's Opcoes, whose
// frame stays alive while its wait loop runs.
int LacoLeitura(void* arg) {
  const Opcoes& op = *static_cast<const Opcoes*>(arg);
  long respondidos = 0;
  for (;;) {
    uint8_t pedido[kPdvTamBuffer];
    uint16_t n = 0;
    // Any failure to receive ends the whole process with kSaidaFila through _exit, which skips
    // destructors and stdio flushing; hence the explicit fflush(nullptr) first, so the printed
    // lines are not lost.
    const int rc = recebe_pdv(pedido, sizeof pedido, &n);
    if (rc != KR_SUCCESS) {
      std::fprintf(stderr, "pdvsim: recebe_pdv: %s\n", KR_StatusName(rc));
      std::fflush(nullptr);
      _exit(kSaidaFila);
    }
    // An empty message from the core ends only this thread; the main thread keeps waiting for a
    // stop or the time limit.
    if (n == 0) {
      std::printf("recv len=0\n");
      return kFimLeitura;
    }
    // Printed without routing number and without fields, so the request body, which may carry card
    // data, never reaches the output.
    ImprimeMensagem(stdout, "recv", pedido, n, false, false);
    uint8_t resposta[kPdvTamBuffer];
    std::size_t t = 0;
    // The answer takes its kind, display text and code from the --echo options; when it cannot be
    // built, the request goes unanswered and does not count toward --count.
    int r = PdvMontaRespostaSimples(pedido, n, static_cast<uint8_t>(op.tipo_eco), op.texto_eco.c_str(),
                                    op.codigo_eco.c_str(), resposta, sizeof resposta, &t);
    if (r != KR_SUCCESS) {
      std::printf("unanswered reason=%s\n", KR_StatusName(r));
      continue;
    }
    r = EnviaMensagemPdv(resposta, t);
    std::printf("answered len=%zu rc=%d\n", t, r);
    // With --count N the process exits 0 right after the N-th answer it tried to send, whatever
    // EnviaMensagemPdv returned; e.g. count=3 ends after the third.
    if (op.contagem > 0 && ++respondidos >= op.contagem) {
      std::fflush(nullptr);
      _exit(kSaidaOk);
    }
  }
}

}  // namespace

int ExecutaModuloEco(const Opcoes& op) {
  // Trace lines of the link go to standard error; with --audit also to the audit and message files.
  SinkModuloConfig cfg;
  // The audit is set up for the network number modulo 1000, e.g. network 1069 uses 69.
  if (op.audit) {
    const int rc = AuditInicializa(static_cast<int>(op.rede % 1000));
    if (rc != KR_SUCCESS) {
      std::fprintf(stderr, "pdvsim: audit: %s\n", KR_StatusName(rc));
      return kSaidaFila;
    }
  } else {
    cfg.limiar_audit = 1000;
    cfg.limiar_mensagem = 1000;
  }
  if (RegistraSinkModulo(&cfg) != KR_SUCCESS) return kSaidaFila;

  KR_BASICO_META meta{};
  meta.versao = "pdvsim";
  meta.descricao = "Modulo de eco do pdvsim";
  meta.tipo_build = op.legado ? kPdvBuildLegado : "teste";
  meta.revisao = "";
  meta.data_build = "";
  meta.processador = "";
  meta.sistema = "linux";
  meta.compilador = "";
  meta.fabricante = "";
  meta.aviso_legal = "";
  meta.fabricante2 = "";
  meta.modo_link = op.audit_completo ? 3 : 1;
  meta.rede = static_cast<int32_t>(op.rede);
  int rc = inicia_comunicacao_pdv(&meta, sizeof meta, 0);
  if (rc != KR_SUCCESS) {
    std::fprintf(stderr, "pdvsim: inicia_comunicacao_pdv: %s\n", KR_StatusName(rc));
    return kSaidaFila;
  }
  std::fprintf(stderr, "pdvsim: module link up on network %ld\n", op.rede);
  // The service announcement goes out before the reader thread starts, so it precedes every
  // answer.
  if (op.servicos) {
    uint8_t anuncio[kPdvTamBuffer];
    std::size_t t = 0;
    rc = PdvMontaAnuncioServicos(anuncio, sizeof anuncio, &t);
    if (rc == KR_SUCCESS) rc = EnviaMensagemPdv(anuncio, t);
    std::printf("announced len=%zu rc=%d\n", t, rc);
  }

  KR_Thread leitor;
  rc = KR_ThreadInit(&leitor, LacoLeitura, &op, 0, nullptr);
  if (rc != KR_SUCCESS) {
    std::fprintf(stderr, "pdvsim: KR_ThreadInit: %s\n", KR_StatusName(rc));
    return kSaidaFila;
  }
  // A negative --limit means no limit; `fim` is computed anyway but only checked when `com_limite`
  // is set.
  const bool com_limite = op.limite_s >= 0;
  const int64_t fim = KR_MonotonicMs() + static_cast<int64_t>(op.limite_s * 1000);
  for (;;) {
    // An interrupted pause means a stop was requested.
    if (PausaInterrompivel(kPassoMs) == KR_EINTR) TerminaPorParada();
    if (com_limite && KR_MonotonicMs() >= fim) {
      std::fprintf(stderr, "pdvsim: time limit reached\n");
      std::fflush(nullptr);
      _exit(kSaidaTempoEsgotado);
    }
  }
}
