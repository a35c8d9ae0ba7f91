/*
 * Keeps a process-wide stop flag that the SIGTERM and SIGINT handlers or direct calls set, paired
 * with an eventfd created once, so that PausaInterrompivel can block in poll() and wake at once.
 * Without the eventfd, or after poll() fails, the pause sleeps in 20 ms slices and checks the flag
 * between them. InstalaSinais creates the event before it installs the handlers, so a handler that
 * runs later has a descriptor to poke. The file also caches the ZENTRACE console switch, maps
 * fatal codes 1..9 to messages that env_lin_status paints before _exit, aborts on failed
 * assertions and formats base-36 network suffixes.
 */
#include "rot_aux.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kr_process.h"
#include "kr_time.h"
#include "kr_trace.h"

namespace {

constexpr char kTag[] = "ROT_AUX";
constexpr char kVarTrace[] = "ZENTRACE";
constexpr char kTraceDesligado[] = "OFF";
constexpr char kTraceLinhaStatus[] = "ON";
// Cursor-position escape, filled with kLinhaStatus and a column of 0 or 1 in PintaLinhaStatus.
constexpr char kFormatoCursor[] = "\033[%u;%uH";
constexpr char kFormatoErro[] = ">> ERRO: %s. Digite Enter.";

// Indexed by code minus kErroFatalMin, so code 1 is the first entry and code 9 the last; the
// static_assert below keeps the count equal to the code range.
constexpr const char* kMensagensFatais[] = {
    "ERRO: Open do arquivo de log de transacoes",
    "ERRO: Criacao do arquivo de log de transacoes",
    "ERRO: Leitura do arquivo de log de transacoes",
    "ERRO: Gravacao do arquivo de log de transacoes",
    "ERRO: Alteracao do arquivo de log de transacoes",
    "ERRO: Close do arquivo de log de transacoes",
    "ERRO: Open do arquivo de erros",
    "ERRO: Gravacao do arquivo de erros",
    "ERRO: Criacao do Semaforo",
};
static_assert(std::size(kMensagensFatais) == kErroFatalMax - kErroFatalMin + 1);

// Both are read inside the signal handler, so they must be lock-free atomics.
std::atomic<bool> g_parada{false};
// -1 while there is no eventfd, either not created yet or eventfd failed; SinalizaParada and
// ZeraFlagParada then skip the write and the read.
std::atomic<int> g_evento{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

KR_Once g_once_evento;
KR_Once g_once_sinais;
// Result of the one run of InstalaSinais, kept so that every later call of InstalaSinaisParada
// reports the same status.
int g_status_sinais = KR_SUCCESS;

// -1 not read yet, 0 off, 1 on.
std::atomic<int> g_trace_console{-1};

void CriaEvento(void*) {
  KR_TRACE_ROUTINE(kTag);
  // Non-blocking, so the write in a signal handler and the drain in ZeraFlagParada never block;
  // close-on-exec keeps it out of exec'd programs.
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    // The pause falls back to short sleeps that look at the flag; slower to notice a stop, still correct.
    (void)KR_TRACE_LIBC(kTag, "eventfd", errno, "evento de parada");
    return;
  }
  g_evento.store(fd);
}

int EventoParada() {
  (void)KR_OnceInit(&g_once_evento, CriaEvento, nullptr);
  return g_evento.load();
}

extern "C" void TrataSinalParada(int) {
  SinalizaParada();
}

void InstalaSinais(void*) {
  KR_TRACE_ROUTINE(kTag);
  (void)EventoParada();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = TrataSinalParada;
  // SA_RESTART lets interrupted blocking calls elsewhere resume; the pause does not rely on EINTR,
  // because the handler also writes to the eventfd.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (const int sinal : {SIGTERM, SIGINT}) {
    if (sigaction(sinal, &sa, nullptr) != 0) {
      // Stops at the first failure; the status is stored for InstalaSinaisParada to return.
      g_status_sinais = KR_TRACE_LIBC(kTag, "sigaction", errno, sinal == SIGTERM ? "SIGTERM" : "SIGINT");
      return;
    }
  }
}

void DormeFatia(int64_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  // For example, 1500 ms gives 1 s and 500000000 ns.
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  // An early wake-up by a signal only shortens one slice; the caller's loop measures the time itself.
  (void)nanosleep(&ts, nullptr);
}

bool LeVariavelTrace() noexcept {
  char valor[64];
  const int rc = KR_EnvGet(kVarTrace, valor, sizeof valor);
  if (rc == KR_NOTFOUND) return false;
  // A value cut by KR_ERANGE is longer than "OFF", so it is on.
  return std::strcmp(valor, kTraceDesligado) != 0;
}

}  // namespace

bool FlagParada() noexcept {
  return g_parada.load();
}

void SinalizaParada() noexcept {
  // Saved and restored because this runs inside signal handlers, where write() could overwrite the
  // errno of the interrupted code.
  const int salvo = errno;
  // The flag is set before the event is poked: a pause woken by poll() checks FlagParada at the
  // top of its loop and must see it true.
  g_parada.store(true);
  const int fd = g_evento.load();
  if (fd >= 0) {
    const uint64_t um = 1;
    // EAGAIN only when the counter is already at its ceiling: it is readable then anyway.
    (void)!write(fd, &um, sizeof um);
  }
  errno = salvo;
}

void ZeraFlagParada() noexcept {
  g_parada.store(false);
  const int fd = g_evento.load();
  if (fd >= 0) {
    uint64_t valor;
    (void)!read(fd, &valor, sizeof valor);
  }
}

int InstalaSinaisParada() {
  const int rc = KR_OnceInit(&g_once_sinais, InstalaSinais, nullptr);
  // KR_FINISHED counts as already done; the stored status of the first run is returned.
  if (rc != KR_SUCCESS && rc != KR_FINISHED) return rc;
  return g_status_sinais;
}

int PausaInterrompivel(long ms) {
  KR_TRACE_ROUTINE(kTag);
  const int fd = EventoParada();
  const bool sem_limite = ms < 0;
  // For example, ms = 50 with the clock at 1000 gives fim = 1050; with no limit, fim is never
  // used.
  const int64_t fim = KR_MonotonicMs() + (sem_limite ? 0 : ms);
  bool poll_falhou = false;
  for (;;) {
    if (FlagParada()) return KR_EINTR;
    // With no limit, each wait asks for INT_MAX ms and the loop starts over.
    int64_t resta = sem_limite ? INT_MAX : fim - KR_MonotonicMs();
    if (resta <= 0) return KR_SUCCESS;
    // For example, with 50 ms left the slices are 20, 20, then 10.
    if (fd < 0 || poll_falhou) {
      DormeFatia(std::min<int64_t>(resta, 20));
      continue;
    }
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    // A timeout or an EINTR from another signal only loops: the remaining time is measured again,
    // so such a signal neither shortens nor stretches the pause. The event is never drained here,
    // so after a stop it stays readable and every later pause returns at once.
    const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(resta, INT_MAX)));
    if (r < 0 && errno != EINTR) {
      (void)KR_TRACE_LIBC(kTag, "poll", errno, "evento de parada");
      // From now on this pause sleeps in slices instead of polling.
      poll_falhou = true;
    }
  }
}

void TerminaPorParada() noexcept {
  // Flushes every output stream, because _exit skips stdio cleanup and static destructors.
  std::fflush(nullptr);
  _exit(0);
}

bool TraceConsole() noexcept {
  int v = g_trace_console.load();
  // -1 means the environment has not been read yet; the first call reads it and caches 0 or 1.
  if (v < 0) {
    v = LeVariavelTrace() ? 1 : 0;
    g_trace_console.store(v);
  }
  return v == 1;
}

bool LeTraceConsole() noexcept {
  const bool ligado = LeVariavelTrace();
  g_trace_console.store(ligado ? 1 : 0);
  return ligado;
}

void DefineTraceConsole(bool ligado) noexcept {
  g_trace_console.store(ligado ? 1 : 0);
}

const char* MensagemErroFatal(int codigo) noexcept {
  // For example, code 9 gives index 8, the last message.
  if (codigo < kErroFatalMin || codigo > kErroFatalMax) return nullptr;
  return kMensagensFatais[codigo - kErroFatalMin];
}

int PintaLinhaStatus(std::FILE* out, const char* mensagem) {
  if (out == nullptr || mensagem == nullptr) return KR_EINVAL;
  char brancos[kLarguraStatus + 1];
  std::memset(brancos, ' ', kLarguraStatus);
  brancos[kLarguraStatus] = '\0';
  // The terminal may be slow or shared with other writers: each step is flushed so a crash right after
  // still leaves the line painted as far as it got.
  std::fprintf(out, kFormatoCursor, kLinhaStatus, 0u);
  std::fflush(out);
  std::fputs(brancos, out);
  std::fflush(out);
  std::fprintf(out, kFormatoCursor, kLinhaStatus, 1u);
  std::fflush(out);
  std::fprintf(out, kFormatoErro, mensagem);
  std::fflush(out);
  std::fprintf(out, kFormatoCursor, kLinhaStatus, 0u);
  std::fflush(out);
  std::fputs(brancos, out);
  std::fflush(out);
  // A single check suffices because the stream's error indicator stays set after any failed write
  // in the sequence.
  return std::ferror(out) ? KR_EIO : KR_SUCCESS;
}

int env_lin_status(int codigo) {
  KR_TRACE_ROUTINE(kTag);
  const char* mensagem = MensagemErroFatal(codigo);
  if (mensagem == nullptr) return KR_EINVAL;
  char valor[8];
  // Only an exact "ON" paints; the 8-byte buffer holds "ON" and its terminator.
  if (KR_EnvGet(kVarTrace, valor, sizeof valor) == KR_SUCCESS && std::strcmp(valor, kTraceLinhaStatus) == 0) {
    (void)PintaLinhaStatus(stdout, mensagem);
  }
  KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "%s", mensagem);
  std::fflush(nullptr);
  // The exit status is the code itself, 1..9.
  _exit(codigo);
}

void AssercaoFatal(const char* texto, const char* arquivo, int linha) noexcept {
  // Null text or file is replaced so that no %s below receives a null pointer.
  const char* t = texto != nullptr ? texto : "";
  const char* a = arquivo != nullptr ? arquivo : "?";
  KR_TraceMessage(kTag, KR_TRACE_LEVEL_MODULE, a, linha, "Assertion failed: %s", t);
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", t, a, linha);
  std::fflush(stderr);
  std::abort();
}

int SufixoRede(long rede, char* out, std::size_t size) {
  static constexpr char kDigitos36[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (out == nullptr) return KR_EINVAL;
  // kRedeSufixoMax is 1679615, the largest four-digit base-36 number.
  if (rede < 0 || rede > kRedeSufixoMax) return KR_ERANGE;
  // Four digits plus the terminator need 5 bytes.
  if (size < 5) return KR_ENOSPC;
  char tmp[4];
  std::size_t n = 0;
  // Digits come out least significant first; do-while makes 0 give "0". For 69: 69 % 36 = 33 gives
  // 'x', 69 / 36 = 1 gives '1', so tmp holds "x1".
  do {
    tmp[n++] = kDigitos36[rede % 36];
    rede /= 36;
  } while (rede > 0);
  // Reversed into out, so "x1" becomes "1x".
  for (std::size_t i = 0; i < n; ++i)
    out[i] = tmp[n - 1 - i];
  out[n] = '\0';
  return KR_SUCCESS;
}
