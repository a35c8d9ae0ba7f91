/*
 * Runs the module process. It first takes an exclusive lock on an installation file, then sets up
 * messages, the audit, the transaction log and the configuration, marks transactions still in the
 * sent state as undone, and starts terminal and network communication. Two threads then receive
 * from the terminals (RxPdv) and from the host (RxHost), while the main thread runs housekeeping
 * once a second. All three share the one Modulo from modulo() and work on it only while holding a
 * TravaModulo; each handled message ends with limpa_areas, so the next one starts from cleared
 * buffers. inicializa must finish before the threads start.
 */
#include "zencalvane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bandeiras.h"
#include "despacho.h"
#include "intercom.h"
#include "kr_path.h"
#include "kr_process.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "leresp.h"
#include "libcomdrivers.h"
#include "mensagens.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "nbibllog_busca.h"
#include "rot_arqs.h"
#include "rot_aux.h"
#include "sink_modulo.h"

namespace {

constexpr char kArquivoTrava[] = "/zentu/run/zencalvane.lock";
constexpr char kNomeCurto[] = "zencalva";
// The cut time is compared as text against HHMMSS; with fixed six-digit width, text order is time
// order.
constexpr char kHoraCorte[] = "080000";
constexpr long kPassoManutencaoMs = 1000;

constexpr char kMsgSemMemoria[] = "Nao conseguiu alocar memoria";
constexpr char kMsgErroDefinicaoLog[] = "Erro na definicao da Log";
constexpr char kMsgErroThreadPdv[] = "ERRO no KR_ThreadInit (RxPdv)";
constexpr char kMsgErroThreadHost[] = "ERRO no KR_ThreadInit (RxHost)";
constexpr char kMsgInicioPdv[] = "inicializa_comunicacao_pdv\n";
constexpr char kMsgAtivado[] = "Versao %s ativado corretamente...";
constexpr char kMsgAtivadoMkKR[] = "Versao %s/MkKR ativado corretamente...";

// The descriptor that holds the installation lock; never closed while the process lives.
int g_fd_trava = -1;

}  // namespace

Modulo& modulo() {
  // A function-local static, built on the first call; C++ makes that first construction
  // thread-safe.
  static Modulo m;
  return m;
}

bool trava_modulo_tomada(const Modulo& m) {
  // True only when dono holds the calling thread's id, that is, when this thread owns the module
  // lock.
  return m.dono.load() == std::this_thread::get_id();
}

// ---- Installation lock ----------------------------------------------------------------------------------

int trava_instalacao(long* pid_dono) {
  // Zeroed first, so the caller never sees a stale id when the holder's id cannot be read.
  if (pid_dono != nullptr) *pid_dono = 0;
  char caminho[KR_PATH_MAX];
  int rc = KR_PathResolve(kArquivoTrava, caminho, sizeof caminho);
  if (rc != KR_SUCCESS) return rc;
  char pasta[KR_PATH_MAX];
  std::snprintf(pasta, sizeof pasta, "%s", caminho);
  // Cuts off the file name to get its folder, which is created if missing before the open.
  if (char* barra = std::strrchr(pasta, '/'); barra != nullptr) *barra = '\0';
  rc = KR_PathCreateDirectory(pasta);
  if (rc != KR_SUCCESS) return rc;
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of any program this process
  // executes.
  const int fd = ::open(caminho, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return KR_StatusFromErrno(errno);
  // A zero start and a zero length lock the whole file. An open-file-description lock belongs to
  // this open, so closing some other descriptor of the same file does not drop it, and another
  // process trying to take it gets EAGAIN or EACCES.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      // The holder wrote its process id after taking the lock; it may be writing it right now.
      char buf[32] = {};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      // Best effort: an id that is empty or only partly written reads as 0 or as part of the
      // number.
      if (n > 0 && pid_dono != nullptr) *pid_dono = std::strtol(buf, nullptr, 10);
      ::close(fd);
      return KR_EBUSY;
    }
    ::close(fd);
    return KR_StatusFromErrno(err);
  }
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%ld\n", static_cast<long>(::getpid()));
  // The old content is cleared first, so a shorter id leaves no trailing digits from a longer one.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, buf, static_cast<std::size_t>(n), 0) != n) {
    // The id is for the operators' tools only; the lock itself is what keeps a second module out.
    TRACE_MODULO("nao gravou o pid em %s: errno %d", caminho, errno);
  }
  // Kept open for the life of the process; closing it would release the lock.
  g_fd_trava = fd;
  return KR_SUCCESS;
}

// ---- Start-up -------------------------------------------------------------------------------------------

namespace {

void guarda_data(Modulo& m) {
  // On failure the date is left empty rather than stale.
  if (KR_DateFormat(KR_DATEFMT_MM_DD_YY, m.data_hoje, sizeof m.data_hoje) != KR_SUCCESS) {
    m.data_hoje[0] = '\0';
  }
}

// Log-scan visitor. Only records of this network still in the sent state are changed: they are
// marked undone with response code "00" and copied back into the scanned buffer. Every other
// record returns 0 and is left as it was.
short visita_pendente_anterior(void* principal, void*, const char*) {
  RegistroTrn reg;
  reg.carrega(static_cast<const uint8_t*>(principal));
  if (reg.rede() != REDE_CALVANE || reg.estado() != ESTADO_ENVIADA) return 0;
  reg.set_estado(ESTADO_DESFEITA);
  reg.set_cod_resposta("00");
  reg.copia_para(static_cast<uint8_t*>(principal));
  return -2;  // rewrite it, and go on with the day
}

// _exit skips atexit handlers and static destructors, so the stdio buffers are flushed by hand
// first; the installation lock goes away with the process.
void sai_fatal(int codigo, const char* texto) {
  TRACE_MODULO("%s", texto);
  (void)env_lin_status(codigo);
  std::fflush(nullptr);
  _exit(codigo);
}

}  // namespace

int fecha_pendentes_anteriores() {
  // Walks every log record through visita_pendente_anterior.
  return KR_LogVarreTudo(nullptr, 1, visita_pendente_anterior, nullptr, false, 0);
}

void inicializa() {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  Modulo& m = modulo();

  // Before anything that could touch the installation: a second module must change nothing.
  long dono = 0;
  const int rc_trava = trava_instalacao(&dono);
  // Another process holds the lock: the exit code is SAIDA_INSTALACAO_OCUPADA, and the message
  // carries that process's id if it could be read.
  if (rc_trava == KR_EBUSY) {
    char raiz[KR_PATH_MAX] = {};
    (void)KR_PathRoot(raiz, sizeof raiz);
    std::fprintf(stderr, "zencalvane: another zencalvane (pid %ld) already runs on %s; nothing was done\n",
                 dono, raiz);
    std::fflush(nullptr);
    _exit(SAIDA_INSTALACAO_OCUPADA);
  }
  if (rc_trava != KR_SUCCESS) {
    std::fprintf(stderr, "zencalvane: cannot take the installation lock %s: %s\n", kArquivoTrava,
                 KR_StatusName(rc_trava));
    std::fflush(nullptr);
    _exit(SAIDA_SEM_INSTALACAO);
  }

  guarda_data(m);
  m.trace_console = LeTraceConsole();

  // Messages go to the day's message files and the audit from here on; console lines to standard error.
  DefineNomeCurtoModulo(kNomeCurto);
  if (RegistraSinkModulo(nullptr) != KR_SUCCESS) std::fprintf(stderr, "zencalvane: trace sink not set\n");

  // The deferred list is cleared, then the three containers reserve their space up front; a failed
  // reservation ends the process with code 1.
  m.diferidos.limpa();
  if (!m.diferidos.reserva() || !m.pendentes.reserva() || !m.empresas.reserva()) {
    sai_fatal(1, kMsgSemMemoria);
  }
  // The module lock is a std::mutex, which cannot fail to exist; the fatal exit 9 of a lock that cannot be
  // created has no counterpart here.

  const int rc_audit = AuditInicializa(REDE_CALVANE);
  if (rc_audit != KR_SUCCESS) TRACE_MODULO("audit nao iniciado: %s", KR_StatusName(rc_audit));

  // Defines the log with the transaction record size and the offset and length of the card region;
  // the scan of old pending records below uses this log, and failure here ends the process.
  if (KR_LogDefine("dat", static_cast<int>(TAM_REGISTRO_TRN), nullptr, 0, 0, nullptr, REDE_CALVANE,
                   static_cast<int>(REG_OFS_REGIAO_CARTAO), static_cast<int>(REG_TAM_REGIAO_CARTAO), 0,
                   0) != KR_SUCCESS) {
    sai_fatal(1, kMsgErroDefinicaoLog);
  }

  inicializa_configuracao(m);

  // Failing to close old pending records is logged, but the start goes on.
  const int rc_rec = fecha_pendentes_anteriores();
  if (rc_rec != KR_SUCCESS) TRACE_MODULO("fechamento das pendentes anteriores: %s", KR_StatusName(rc_rec));

  console_modulo(kMsgInicioPdv);
  // Static, so the object passed by address outlives this call.
  static KR_BASICO_META meta{};
  meta.versao = VERSAO_MODULO;
  meta.descricao = "Modulo Zentu - Calvane";
  meta.tipo_build = "producao";
  meta.revisao = "e80e2ddbcfb8";
  meta.data_build = "20200317";
  meta.processador = "x86-32";
  meta.sistema = "windows";
  meta.compilador = "msvc9";
  meta.fabricante = "Zentu";
  meta.aviso_legal = "Uso restrito a instalacoes licenciadas";
  meta.fabricante2 = "Zentu";
  meta.modo_link = 1;
  meta.rede = REDE_CALVANE;
  const int rc_pdv = inicia_comunicacao_pdv(&meta, sizeof meta, 0);
  if (rc_pdv != KR_SUCCESS) TRACE_MODULO("inicia_comunicacao_pdv: %s", KR_StatusName(rc_pdv));

  if (RegistraCanalDriver(REDE_CALVANE, kCanalFlagsModulo, 0) < 0) {
    TRACE_MODULO("canal do driver da rede %d nao registrado", REDE_CALVANE);
  }

  (void)inicia_seq_advice(montagem_msg());

  m.bandeiras = BandeirasHabilitadas();
  // The transaction state keeps its own copy of the flag; limpa_areas puts it back after each
  // clear.
  estado_trn().bandeiras_ligadas = m.bandeiras;
  if (m.bandeiras) {
    const int rc_b = BandeirasCarrega();
    if (rc_b != KR_SUCCESS) TRACE_MODULO("tabela de bandeiras: %d", rc_b);
  }

  envia_anuncio_servicos();

  inicializa_configuracao_final(m);
}

// ---- Threads --------------------------------------------------------------------------------------------

void limpa_areas(Modulo& m) {
  // Called with the module lock held, after every message, so no handler sees data left by the
  // previous one.
  std::memset(m.pedido, 0, sizeof m.pedido);
  m.tam_pedido = 0;
  std::memset(m.resposta, 0, sizeof m.resposta);
  std::memset(m.rx_host, 0, sizeof m.rx_host);
  m.registro_consulta.limpa();
  m.registro_resposta.limpa();
  // limpa() clears the whole transaction state, so the flag copy is restored right after it.
  estado_trn().limpa();
  estado_trn().bandeiras_ligadas = m.bandeiras;
  m.empresa_atual = nullptr;
}

int RxPdv(void*) {
  Modulo& m = modulo();
  for (;;) {
    uint8_t recebido[kPdvTamBuffer];
    uint16_t n = 0;
    // Receives without the lock, so a terminal that is slow to send does not hold up the host
    // thread or housekeeping; a receive error or an empty message ends the thread with
    // SAIDA_THREAD.
    const int rc = recebe_pdv(recebido, sizeof recebido, &n);
    if (rc != KR_SUCCESS || n == 0) return SAIDA_THREAD;
    TravaModulo trava(m);
    std::memset(m.pedido, 0, sizeof m.pedido);
    std::memcpy(m.pedido, recebido, n);
    m.tam_pedido = n;
    // The date is refreshed for each message, so one that arrives after midnight uses the new day.
    guarda_data(m);
    despacha_pdv(m);
    limpa_areas(m);
  }
}

int RxHost(void*) {
  Modulo& m = modulo();
  for (;;) {
    char recebido[TAM_RX_HOST + 1];
    // Zeroed and one byte longer than the maximum, so even a full-length message ends in a NUL.
    std::memset(recebido, 0, sizeof recebido);
    const int n = RecebeMsgHostCfg(recebido, static_cast<int>(TAM_RX_HOST), kRecebeAudit);
    // Errors and empty reads are retried at once, without taking the lock.
    if (n <= 0) continue;
    TravaModulo trava(m);
    std::memcpy(m.rx_host, recebido, static_cast<std::size_t>(n));
    trata_msg_host(reinterpret_cast<const char*>(m.rx_host), n);
    limpa_areas(m);
  }
}

// ---- Housekeeping ---------------------------------------------------------------------------------------

int proximo_estado_relogio(int estado, const char* hhmmss, bool* reabrir) {
  *reabrir = false;
  // Reopening happens only on a move from before the cut to after it: at "075959" ANTES stays
  // ANTES, and at "080000" it becomes DEPOIS with reabrir set. RELOGIO_INICIO only picks the side,
  // so a start after 08:00 reopens nothing. From DEPOIS a time such as "000001" goes back to
  // ANTES, which arms the next day's crossing.
  const bool depois = std::strncmp(hhmmss, kHoraCorte, 6) >= 0;
  switch (estado) {
    case RELOGIO_INICIO:
      return depois ? RELOGIO_DEPOIS : RELOGIO_ANTES;
    case RELOGIO_ANTES:
      if (!depois) return RELOGIO_ANTES;
      *reabrir = true;
      return RELOGIO_DEPOIS;
    default:
      return depois ? RELOGIO_DEPOIS : RELOGIO_ANTES;
  }
}

void passo_manutencao(Modulo& m) {
  // Runs under the module lock, once per main-loop pass.
  expira_pendentes(m);

  char hhmmss[16];
  if (KR_DateFormat(KR_DATEFMT_HHMMSS, hhmmss, sizeof hhmmss) == KR_SUCCESS) {
    bool reabrir = false;
    m.estado_relogio = proximo_estado_relogio(m.estado_relogio, hhmmss, &reabrir);
    if (reabrir) reabre_empresas_abertas(m);
  }

  // passes is raised before the test, so the block setting is read on every (PASSES_BLOQUEIO +
  // 1)th call, after which the count starts over.
  if (++m.passes > PASSES_BLOQUEIO) {
    le_bloqueio_carga(m);
    m.passes = 0;
  }
}

int executa_modulo() {
  KR_TRACE_ROUTINE(kContextoZencalvane);
  Modulo& m = modulo();
  // Must come first: it takes the installation lock and exits the process when another module
  // holds it.
  inicializa();

  char linha[128];
  // The MkKR form of the line is used when the internal keys are present.
  std::snprintf(linha, sizeof linha, chaves_internas_presentes() ? kMsgAtivadoMkKR : kMsgAtivado,
                VERSAO_MODULO);
  TRACE_MODULO("%s", linha);
  AUDIT_MODULO("%s", linha);

  // A thread that cannot start ends the module with SAIDA_THREAD; the PDV thread may already be
  // running when the host thread fails.
  if (KR_ThreadInit(nullptr, RxPdv, nullptr, 0, nullptr) != KR_SUCCESS) {
    TRACE_MODULO("%s", kMsgErroThreadPdv);
    return SAIDA_THREAD;
  }
  if (KR_ThreadInit(nullptr, RxHost, nullptr, 0, nullptr) != KR_SUCCESS) {
    TRACE_MODULO("%s", kMsgErroThreadHost);
    return SAIDA_THREAD;
  }

  for (;;) {
    // The stop test is made before the lock is taken; either an interrupted pause or the stop flag
    // leads to TerminaPorParada once the lock is held.
    const bool parar = PausaInterrompivel(kPassoManutencaoMs) == KR_EINTR || FlagParada();
    TravaModulo trava(m);
    // With the lock held no handler is half-way: everything answered is in the log and the queues.
    if (parar) TerminaPorParada();
    passo_manutencao(m);
  }
}
