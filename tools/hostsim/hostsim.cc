// hostsim: plays the communication driver of one network against the module's host link, for tests and
// the demo. It owns the driver's ends of the two driver queues: it creates the module's send queue and
// reads it, and writes to the module's receive queue.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_calvane.h"
#include "intercom.h"
#include "kr_process.h"
#include "kr_status.h"
#include "kr_time.h"
#include "libcomdrivers.h"
#include "msgqueue.h"
#include "respondedor.h"
#include "rot_arqs.h"

namespace {

constexpr char kUso[] = R"(usage: hostsim [OPTIONS]

Plays the communication driver of a network: reads the host messages that the module queues on
"Zentu/Drivers/TX-<N>", prints each one, hands it to a responder and writes the responder's answers to
"Zentu/Drivers/RX-<N>" (N: the network number in base 36, 69 -> "1x"). Every message travels in a driver
envelope: class byte (bit 7: payload scrambled), 8-byte routing key, host message.

Options:
  --network N       network number, 0..65535 (default 69)
  --responder NAME  log: print the messages only (default); echo: send each host message back with the
                    same routing key and class; calvane: answer as the Calvane host (below)
  --scramble        once the module's queue is open, send an envelope of class 127 (key "00000000",
                    empty message), which makes the module scramble its payloads; hostsim's own payloads
                    are scrambled from then on, with bit 7 of the class set
  --count K         stop after K envelopes from the module (default 0: no limit)
  --time-limit S    stop after S seconds in all (default 0: no limit)
  --timeout S       how long to wait for the module's receive queue to exist, at start and after a failed
                    write (default 10)
  --root DIR        product root, as ZENTU_ROOT (default: ZENTU_ROOT, else /zentu)
  --delay MS        send the answers to each "0200" and "0400" MS milliseconds after the message came
                    (default 0: at once); the other messages are answered at once meanwhile. Answers
                    still waiting when hostsim stops are not sent.
  --quiet           no RX and TX lines (nor their field lines): for load runs, where printing every
                    message would cost more than the host's work
  --help            this text

The Calvane host (--responder calvane; each option below implies it):
  "0800" -> "0810": field 39 "00", fields 7 11 12 13 42 copied, field 61 the working keys, field 48 table 1
      (version) and the records, field 62 more records when 48 is full. A "0800" whose field 70 is "001"
      and whose version (table 1 of its field 48) is that of the table set gets no records ("001"
      back); any other starts a load. While records remain, an "0810" carries field 70 "100" and table 2
      with the number of records sent so far (six digits), which the module sends back in its next
      "0800" for the answer to go on from there; the last "0810" of a load carries --final-code.
  "0200"/"0400" -> "0210"/"0410": fields 3 4 7 11 12 13 41 42 (and 67 of a "0200") copied; approved:
      field 39 "00", field 62 "F" + the receipt text, field 127 the document number (six digits, one up
      per approval); refused: field 39 the code, field 62 "D" + --refuse-text when given. A "0200" with
      chip data (field 55) gets field 55 "8A02" + the code in hexadecimal.
  "0420" -> "0430" (field 39 "00" or the refusal code, field 127 "000000"). Nothing else is answered.
  --tables FILE       the table set (format: tools/hostsim/fixtures/tabelas_3aid.txt); default none:
                      version "000", no records, no keys
  --per-answer N      at most N records per "0810" (default 0: as many as fit fields 48 and 62 and the
                      module's 2048-byte message)
  --keys VALUE        field 61 of every "0810" (tag, length, value entries), instead of the file's KEYS;
                      "" sends no field 61
  --final-code CODE   field 70 of the last "0810" of a load (default 001)
  --always-load       send the records even when the module already has the table set's version
  --refuse CODE[:SEL] answer with response code CODE (two characters) instead of approving; SEL is all
                      (default), nsu=NNNNNN (field 11) or nth=N (the Nth message hostsim answers, "0800",
                      "0200", "0400" and "0420" counted from 1); repeatable, the first that matches wins
  --no-answer SEL     leave those messages unanswered; repeatable
  --refuse-text TEXT  field 62 "D" + TEXT in refused "0210"/"0410" (the module shows it on the display)
  --receipt TEXT      the receipt text after "F" ('@' starts a new line; default
                      "REDE CALVANE@COMPROVANTE DE TESTE")
  --doc N             the first document number (default 1)
  --probe NSU,MMDD,MERCHANT
                      send a "0600" probe with fields 11, 13 and 42 (merchant: 15 characters, blank-padded
                      by the field) once the module's queue is open
  SIGUSR1             send a "0600" probe for the latest "0200"/"0400" answered

Standard output, one line per event, flushed at once:
  READY network=69 tx=Zentu/Drivers/TX-1x rx=Zentu/Drivers/RX-1x
  ANNOUNCE 4096                        the module announced itself (control message on TX)
  RX class=0 scrambled=1 key=00000123 len=42 msg=0200...
                                       an envelope from the module; msg is the payload unscrambled
  TX class=0 scrambled=1 key=00000123 len=42 msg=0210...
                                       an envelope sent to the module; msg as before scrambling
  SHORT len=5                          an envelope shorter than 9 bytes, ignored
    MTI=0200                           under each RX and TX line with a message: its fields, one a line,
    F011=000123                        as they stand without the length prefix (card numbers and tracks
    error TAMANHO ERRADO               masked as in msg, field 52 all '*'), or why it does not parse
  LOAD records=1-3 of 8 more           what an "0810" carries (calvane); "LOAD none version=007" when
                                       the module has the tables
  NOANSWER nsu=000123 reason=held      a message left unanswered on purpose, or one that cannot be
                                       answered (reason=unparsed, reason=<builder error>)
  PROBE-ANSWER nsu=000123 code=77      the module's "0610" to a probe
  PROBE none: ...                      a probe that could not be sent
  END handled=K
len is the host message's length. In key and msg a backslash is written \\ and every byte outside
0x20..0x7e \xNN; card numbers and tracks are masked as in the audit file. Failures go to standard error.

Exit status: 0 done (--count reached, the time limit reached without --count, SIGTERM or SIGINT);
1 a queue could not be created or opened; 2 bad usage; 3 the time limit came before --count envelopes.
)";

// 0 done, 1 queue failure, 2 bad usage, 3 time limit reached before --count envelopes, as the
// usage text states.
constexpr int kSaidaOk = 0;
constexpr int kSaidaErro = 1;
constexpr int kSaidaUso = 2;
constexpr int kSaidaLimite = 3;

struct Opcoes {
  long rede = kRedeHost;
  std::string respondedor = "log";
  // Set by any Calvane option; main then switches the default responder to calvane or refuses
  // another name.
  bool calvane = false;  // an option of the Calvane host was given
  std::string tabelas;
  std::string chaves;
  // Tells --keys "" (send no field 61) apart from no --keys (keep the file's KEYS).
  bool com_chaves = false;
  std::string sonda;
  ConfigHost host;
  bool embaralha = false;
  long contagem = 0;
  long limite_s = 0;
  long espera_s = 10;
  long atraso_ms = 0;
  bool quieto = false;
};

// Set by the watchdog when a signal came or the time limit passed; the main thread then winds down.
std::atomic<bool> g_parar{false};
// True when the watchdog stopped the run for the deadline, not a signal; Serve uses it to choose
// exit 3.
std::atomic<bool> g_por_limite{false};
// Probes asked for by SIGUSR1 and not sent yet.
std::atomic<int> g_sondas{0};

// The whole text must be a decimal number within [minimo, maximo]: "12x", "" and out-of-range
// values fail. errno is cleared first so an overflow from strtol is noticed.
bool LeNumero(const char* texto, long minimo, long maximo, long* out) {
  if (texto == nullptr || *texto == '\0') return false;
  char* fim = nullptr;
  errno = 0;
  const long v = std::strtol(texto, &fim, 10);
  if (errno != 0 || *fim != '\0' || v < minimo || v > maximo) return false;
  *out = v;
  return true;
}

// fmt takes at most one %s; callers with no %s pass "" and it goes unused.
int ErroUso(const char* fmt, const char* arg) {
  std::fprintf(stderr, "hostsim: ");
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, " (try hostsim --help)\n");
  return kSaidaUso;
}

// Parses argv; returns -1 to go on, else the exit status.
int LeOpcoes(int argc, char** argv, Opcoes* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The following argument, or null at the end; an option consumes it only by advancing i.
    const char* valor = i + 1 < argc ? argv[i + 1] : nullptr;
    // Advances i only when the value parses, so a bad value is reported against the option that
    // needed it.
    auto numero = [&](long minimo, long maximo, long* out) {
      if (!LeNumero(valor, minimo, maximo, out)) return false;
      ++i;
      return true;
    };
    // --help prints and exits 0 at once, even with bad options later on the line.
    if (a == "--help" || a == "-h") {
      std::fputs(kUso, stdout);
      return kSaidaOk;
    } else if (a == "--network") {
      if (!numero(0, UINT16_MAX, &o->rede)) return ErroUso("--network needs a number 0..65535", "");
    } else if (a == "--count") {
      if (!numero(0, 1000000000, &o->contagem)) return ErroUso("--count needs a number >= 0", "");
    } else if (a == "--time-limit") {
      if (!numero(0, 86400 * 365, &o->limite_s)) return ErroUso("--time-limit needs seconds >= 0", "");
    } else if (a == "--delay") {
      if (!numero(0, 3600 * 1000, &o->atraso_ms)) return ErroUso("--delay needs milliseconds 0..3600000", "");
    } else if (a == "--quiet") {
      o->quieto = true;
    } else if (a == "--timeout") {
      if (!numero(0, 86400, &o->espera_s)) return ErroUso("--timeout needs seconds >= 0", "");
    } else if (a == "--responder") {
      if (valor == nullptr) return ErroUso("--responder needs a name", "");
      o->respondedor = valor;
      ++i;
    } else if (a == "--tables" || a == "--keys" || a == "--final-code" || a == "--refuse" ||
               a == "--no-answer" || a == "--refuse-text" || a == "--receipt" || a == "--probe" ||
               a == "--per-answer" || a == "--doc") {
      if (valor == nullptr) return ErroUso("%s needs a value", a.c_str());
      o->calvane = true;
      ++i;
      const std::string v = valor;
      if (a == "--tables") {
        o->tabelas = v;
      } else if (a == "--keys") {
        o->chaves = v;
        o->com_chaves = true;
      } else if (a == "--final-code") {
        if (v.size() != 3) return ErroUso("--final-code needs 3 digits", "");
        o->host.codigo_final = v;
      } else if (a == "--refuse") {
        const std::size_t dp = v.find(':');
        Seletor s;
        // The code is whatever precedes ':', or the whole value without one, and must be two
        // characters; "05:nth=2" refuses the second answered message, "05" alone refuses all.
        if (v.substr(0, dp).size() != 2 || (dp != std::string::npos && !LeSeletor(v.substr(dp + 1), &s)))
          return ErroUso("--refuse needs CODE[:all|nsu=NNNNNN|nth=N]: %s", valor);
        // Without ':' s keeps its default, the all selector.
        o->host.recusas.emplace_back(s, v.substr(0, 2));
      } else if (a == "--no-answer") {
        Seletor s;
        if (!LeSeletor(v, &s)) return ErroUso("--no-answer needs all, nsu=NNNNNN or nth=N: %s", valor);
        o->host.sem_resposta.push_back(s);
      } else if (a == "--refuse-text") {
        o->host.texto_recusa = v;
      } else if (a == "--receipt") {
        o->host.cupom = v;
      } else if (a == "--probe") {
        // Exactly two commas, matching what Sonda splits on.
        if (std::count(v.begin(), v.end(), ',') != 2) return ErroUso("--probe needs NSU,MMDD,MERCHANT", "");
        o->sonda = v;
      } else {
        long n = 0;
        if (!LeNumero(valor, 0, 999999999, &n)) return ErroUso("%s needs a number >= 0", a.c_str());
        if (a == "--per-answer") o->host.por_resposta = n;
        if (a == "--doc") o->host.documento = static_cast<unsigned long>(n);
      }
    } else if (a == "--always-load") {
      o->calvane = true;
      o->host.sempre_carrega = true;
    } else if (a == "--scramble") {
      o->embaralha = true;
    } else if (a == "--root") {
      // The root is placed in the environment immediately, during parsing, so later options and
      // the queue names see it.
      if (valor == nullptr || valor[0] != '/') return ErroUso("--root needs an absolute folder", "");
      if (KR_EnvSet("ZENTU_ROOT", valor) != KR_SUCCESS) return ErroUso("cannot set ZENTU_ROOT to %s", valor);
      ++i;
    } else {
      return ErroUso("unknown option '%s'", argv[i]);
    }
  }
  return -1;
}

// Key and message as one printable token each; card data masked first, as the audit file does.
std::string Visivel(const std::string& bytes, bool mascara) {
  // Works on a copy so the envelope's own bytes stay as received for the field lines.
  std::string copia = bytes;
  if (mascara) AuditMascaraTrilhas(reinterpret_cast<uint8_t*>(copia.data()), copia.size());
  return EscapaTexto(copia);
}

// Set once in main before any thread starts; read by Linha only.
bool g_quieto = false;

// --quiet drops the RX/TX line and its field lines only; notes from Nota are still printed.
// Callers hold mu_envio_ so a message's lines stay together.
void Linha(const char* direcao, const EnvelopeHost& e, bool embaralhado) {
  if (g_quieto) return;
  std::printf("%s class=%u scrambled=%d key=%s len=%zu msg=%s\n", direcao, static_cast<unsigned>(e.classe),
              embaralhado ? 1 : 0, Visivel(e.rota, false).c_str(), e.mensagem.size(),
              Visivel(e.mensagem, true).c_str());
  if (!e.mensagem.empty()) {
    for (const std::string& l : LinhasCampos(e.mensagem))
      std::printf("%s\n", l.c_str());
  }
  std::fflush(stdout);
}

void Nota(const std::string& nota) {
  if (nota.empty()) return;
  std::printf("%s\n", nota.c_str());
  std::fflush(stdout);
}

// A deadline of 0 means no time limit and is never late.
bool Tarde(int64_t prazo_ms) {
  return prazo_ms > 0 && KR_MonotonicMs() >= prazo_ms;
}

// Opens the module's receive queue, retrying every 100 ms for up to espera_s seconds.
int AbreRx(KR_MsgQueuePtr& rx, const char* nome, long espera_s) {
  // With espera_s 0 the open is tried once; a stop request also ends the wait early, returning the
  // last failure code.
  const int64_t fim = KR_MonotonicMs() + espera_s * 1000;
  for (;;) {
    const int rc = KR_MsgQueueOpen(rx, nome, kFilaFlagsModo0);
    if (rc == KR_SUCCESS || g_parar.load() || KR_MonotonicMs() >= fim) return rc;
    struct timespec ts {
      0, 100 * 1000000
    };
    (void)nanosleep(&ts, nullptr);
  }
}

class Simulador {
 public:
  // o_ is held by reference, so the Opcoes must outlive the Simulador; main keeps both on its
  // stack.
  Simulador(const Opcoes& o, RespondedorHost* r, const sigset_t* sinais)
      : o_(o), respondedor_(r), sinais_(sinais) {}

  int Executa();

 private:
  int Serve();
  int Envia(const EnvelopeHost& e);
  void Sonda(const std::string& pedido);
  void Trata(const uint8_t* buf, std::size_t n);
  void Vigia(int64_t prazo_ms);
  void Adia(std::vector<EnvelopeHost> respostas);
  void Temporizador();

  // Answers held back by --delay, in the order they fall due (the delay is one for all, so arrival order
  // is due order and a FIFO is the timer queue).
  struct Adiada {
    int64_t quando_ms;
    std::vector<EnvelopeHost> respostas;
  };
  std::mutex mu_adiadas_;
  std::condition_variable cv_adiadas_;
  std::deque<Adiada> adiadas_;  // guarded by mu_adiadas_
  bool fim_adiadas_ = false;    // guarded by mu_adiadas_

  const Opcoes& o_;
  RespondedorHost* respondedor_;
  const sigset_t* sinais_;
  // Set by Executa after Serve returns, telling Vigia to stop polling.
  std::atomic<bool> fim_{false};
  char nome_tx_[64] = "";
  char nome_rx_[64] = "";
  KR_MsgQueuePtr tx_;
  KR_MsgQueuePtr rx_;
  // Set only after the switch envelope went out, so that envelope itself is sent in clear.
  bool embaralhando_ = false;
  long tratados_ = 0;
  // Taken by Envia and by the printing of a received message: with --delay two threads send, and the
  // lines of one message stay together.
  std::mutex mu_envio_;
};

// Sends one envelope to the module. A failed write means the module's queue went away (a restart): the
// queue is opened afresh, waiting for it as at start, and the envelope written once more.
int Simulador::Envia(const EnvelopeHost& e) {
  // The lock is held through any reopen wait, so another sender may wait up to --timeout seconds
  // behind it.
  std::lock_guard<std::mutex> g(mu_envio_);
  std::string carga = e.mensagem;
  // Only the class bits are kept from the caller; bit 7 is set here alone, from embaralhando_.
  uint8_t classe = e.classe & kEnvMascaraClasse;
  if (embaralhando_) {
    classe |= kEnvBitEmbaralhado;
    EmbaralhaCarga(reinterpret_cast<uint8_t*>(carga.data()), carga.size());
  }
  std::string rota = e.rota;
  // Pads or cuts the key to the envelope's key size with NULs.
  rota.resize(kEnvTamRota, '\0');
  std::vector<uint8_t> env(kEnvCabecalho + carga.size());
  std::size_t tam = 0;
  int rc = MontaEnvelope(classe, rota.c_str(), carga.data(), carga.size(), env.data(), env.size(), &tam);
  if (rc != KR_SUCCESS) return rc;
  // The key may hold NULs, which MontaEnvelope's text copy stops at: put the 8 bytes in as they are.
  std::memcpy(env.data() + kEnvOffRota, rota.data(), kEnvTamRota);
  // The first try uses the open queue; if the write fails the queue is closed and the second try
  // reopens it, waiting as at start.
  for (int tentativa = 0; tentativa < 2; ++tentativa) {
    if (!rx_) {
      rc = AbreRx(rx_, nome_rx_, o_.espera_s);
      // A queue that cannot be reopened ends the tries and is reported below.
      if (rc != KR_SUCCESS) break;
    }
    rc = KR_MsgQueueWrite(rx_.get(), env.data(), tam);
    if (rc == KR_SUCCESS) {
      // The TX line shows the message as given, before scrambling, and the class with bit 7
      // cleared.
      Linha("TX", EnvelopeHost{static_cast<uint8_t>(classe & kEnvMascaraClasse), rota, e.mensagem},
            embaralhando_);
      return KR_SUCCESS;
    }
    (void)KR_MsgQueueClose(rx_);
  }
  std::fprintf(stderr, "hostsim: envelope to %s not sent: %s\n", nome_rx_, KR_StatusName(rc));
  return rc;
}

void Simulador::Sonda(const std::string& pedido) {
  std::string nota;
  const std::vector<EnvelopeHost> sondas = respondedor_->Sonda(pedido, &nota);
  Nota(nota);
  for (const EnvelopeHost& e : sondas)
    (void)Envia(e);
}

void Simulador::Trata(const uint8_t* buf, std::size_t n) {
  // Shorter than the envelope header: no class, key or payload to read.
  if (n < kEnvCabecalho) {
    std::printf("SHORT len=%zu\n", n);
    std::fflush(stdout);
    return;
  }
  const uint8_t classe = buf[kEnvOffClasse];
  EnvelopeHost e;
  e.classe = classe & kEnvMascaraClasse;
  // The key is taken as raw bytes, NULs included, so it can be echoed back unchanged.
  e.rota.assign(reinterpret_cast<const char*>(buf + kEnvOffRota), kEnvTamRota);
  e.mensagem.assign(reinterpret_cast<const char*>(buf + kEnvOffCarga), n - kEnvCabecalho);
  const bool embaralhado = (classe & kEnvBitEmbaralhado) != 0;
  if (embaralhado) DesembaralhaCarga(reinterpret_cast<uint8_t*>(e.mensagem.data()), e.mensagem.size());
  std::string nota;
  // The responder runs before printing, so its note is printed right under the RX line and field
  // lines, inside one lock.
  std::vector<EnvelopeHost> respostas = respondedor_->Responde(e, &nota);
  {
    std::lock_guard<std::mutex> g(mu_envio_);
    Linha("RX", e, embaralhado);
    Nota(nota);
  }
  // Only answers to "0200" and "0400" are delayed; a message shorter than four bytes matches
  // neither.
  const bool financeira = e.mensagem.compare(0, 4, "0200") == 0 || e.mensagem.compare(0, 4, "0400") == 0;
  if (o_.atraso_ms > 0 && financeira && !respostas.empty()) {
    Adia(std::move(respostas));
    return;
  }
  for (const EnvelopeHost& resposta : respostas)
    (void)Envia(resposta);
}

void Simulador::Adia(std::vector<EnvelopeHost> respostas) {
  {
    std::lock_guard<std::mutex> g(mu_adiadas_);
    // The delay is one for all, so due times rise in arrival order and appending keeps the FIFO
    // sorted.
    adiadas_.push_back(Adiada{KR_MonotonicMs() + o_.atraso_ms, std::move(respostas)});
  }
  cv_adiadas_.notify_one();
}

// Sends each held answer when it falls due, until Executa ends the run.
void Simulador::Temporizador() {
  std::unique_lock<std::mutex> g(mu_adiadas_);
  for (;;) {
    // Checked first, so answers still queued at the end are dropped, as the usage text says.
    if (fim_adiadas_) return;
    if (adiadas_.empty()) {
      // Woken by Adia or by Executa's end notice.
      cv_adiadas_.wait(g);
      continue;
    }
    const int64_t falta = adiadas_.front().quando_ms - KR_MonotonicMs();
    if (falta > 0) {
      // Woken early by a new entry or the end; the loop recomputes what is left.
      cv_adiadas_.wait_for(g, std::chrono::milliseconds(falta));
      continue;
    }
    Adiada a = std::move(adiadas_.front());
    adiadas_.pop_front();
    // Unlocked while sending, since Envia may wait for a queue reopen and Adia must not block on
    // that.
    g.unlock();
    for (const EnvelopeHost& resposta : a.respostas)
      (void)Envia(resposta);
    g.lock();
  }
}

// Ends the run on SIGTERM, SIGINT or the time limit: sets the stop flag and interrupts the blocked read.
// tx_ stays as it is until this thread has been joined.
void Simulador::Vigia(int64_t prazo_ms) {
  while (!fim_.load()) {
    struct timespec espera {
      0, 100 * 1000000
    };
    // Waits at most 100 ms so fim_ and the deadline are checked about ten times a second.
    const int s = sigtimedwait(sinais_, nullptr, &espera);
    if (s == SIGUSR1) {
      // The probe is sent by the main thread: the count is raised and the blocked read
      // interrupted, and Serve drains the count on EINTR.
      ++g_sondas;
      (void)KR_MsgQueueInterrupt(tx_.get());
      continue;
    }
    const bool sinal = s == SIGTERM || s == SIGINT;
    if (sinal || Tarde(prazo_ms)) {
      // A signal gives exit 0; only the deadline can make Serve return 3.
      g_por_limite = !sinal;
      g_parar = true;
      (void)KR_MsgQueueInterrupt(tx_.get());
      return;
    }
  }
}

int Simulador::Executa() {
  // A deadline of 0 means no time limit.
  const int64_t prazo = o_.limite_s > 0 ? KR_MonotonicMs() + o_.limite_s * 1000 : 0;
  const int rede = static_cast<int>(o_.rede);
  if (NomeFilaDriver(kPrefixoFilaTx, rede, nome_tx_, sizeof nome_tx_) != KR_SUCCESS ||
      NomeFilaDriver(kPrefixoFilaRx, rede, nome_rx_, sizeof nome_rx_) != KR_SUCCESS) {
    return kSaidaErro;
  }
  // hostsim creates the module's send queue; the receive queue is the module's and is only opened.
  const int rc = KR_MsgQueueCreate(tx_, nome_tx_, kFilaFlagsModo0);
  if (rc != KR_SUCCESS) {
    std::fprintf(stderr, "hostsim: cannot create %s: %s\n", nome_tx_, KR_StatusName(rc));
    return kSaidaErro;
  }
  // Threads start after tx_ exists, since Vigia interrupts reads on it.
  std::thread vigia(&Simulador::Vigia, this, prazo);
  std::thread temporizador(&Simulador::Temporizador, this);
  const int status = Serve();
  fim_ = true;
  // Vigia is joined before tx_ is closed, because it may still call KR_MsgQueueInterrupt on it.
  vigia.join();
  {
    std::lock_guard<std::mutex> g(mu_adiadas_);
    // The flag is set under the lock and then notified so Temporizador cannot miss it between its
    // check and its wait.
    fim_adiadas_ = true;
  }
  cv_adiadas_.notify_one();
  temporizador.join();
  (void)KR_MsgQueueClose(rx_);
  (void)KR_MsgQueueClose(tx_);
  return status;
}

int Simulador::Serve() {
  int rc = AbreRx(rx_, nome_rx_, o_.espera_s);
  if (rc != KR_SUCCESS) {
    // Stopped while waiting for the module: 3 only when the deadline came and --count was given,
    // otherwise 0.
    if (g_parar.load()) return g_por_limite.load() && o_.contagem > 0 ? kSaidaLimite : kSaidaOk;
    std::fprintf(stderr, "hostsim: %s not there after %ld s: %s\n", nome_rx_, o_.espera_s, KR_StatusName(rc));
    return kSaidaErro;
  }
  rc = KR_MsgQueueControl(rx_.get(), kControleAnuncio, nullptr, 0);
  // An announcement the queue does not support (KR_ENOSYS) is not reported; other failures are,
  // but the run goes on.
  if (rc != KR_SUCCESS && rc != KR_ENOSYS) {
    std::fprintf(stderr, "hostsim: announcement on %s failed: %s\n", nome_rx_, KR_StatusName(rc));
  }
  if (o_.embaralha) {
    // The switch itself goes out in clear; everything after it is scrambled.
    if (Envia(EnvelopeHost{kClasseLigaEmbaralhamento, std::string(kEnvTamRota, '0'), ""}) == KR_SUCCESS) {
      embaralhando_ = true;
    }
  }
  // READY is printed once the receive queue is open and the switch is sent, so a test can start
  // the module's traffic after it.
  std::printf("READY network=%ld tx=%s rx=%s\n", o_.rede, nome_tx_, nome_rx_);
  std::fflush(stdout);
  if (!o_.sonda.empty()) Sonda(o_.sonda);

  std::vector<uint8_t> buf(kCanalTamDados);
  // --count 0 means no limit; every envelope read counts, including short ones.
  while (!g_parar.load() && (o_.contagem == 0 || tratados_ < o_.contagem)) {
    std::size_t n = 0;
    rc = KR_MsgQueueRead(tx_.get(), buf.data(), buf.size(), &n);
    if (rc == KR_SUCCESS) {
      ++tratados_;
      Trata(buf.data(), n);
    } else if (rc == KR_NEGREQUEST) {
      // Prints the announcement constant, not anything read from the queue.
      std::printf("ANNOUNCE %d\n", kControleAnuncio);
      std::fflush(stdout);
    } else if (rc == KR_EINTR) {
      // Each SIGUSR1 seen by Vigia gives one probe for the latest answered message.
      for (; g_sondas.load() > 0; --g_sondas)
        Sonda("");
    } else {
      std::fprintf(stderr, "hostsim: read of %s: %s\n", nome_tx_, KR_StatusName(rc));
      // Oversized or malformed messages are per-message errors and the read goes on at once.
      if (rc != KR_EMSGSIZE && rc != KR_EBADMSG) {
        // Not a bad message but a broken queue: pause rather than spin on it.
        struct timespec ts {
          0, 100 * 1000000
        };
        (void)nanosleep(&ts, nullptr);
      }
    }
  }
  std::printf("END handled=%ld\n", tratados_);
  std::fflush(stdout);
  // 3 needs all three: --count given, not reached, and the deadline as the reason to stop.
  if (o_.contagem > 0 && tratados_ < o_.contagem && g_por_limite.load()) return kSaidaLimite;
  return kSaidaOk;
}

}  // namespace

int main(int argc, char** argv) {
  Opcoes o;
  const int uso = LeOpcoes(argc, argv, &o);
  // -1 means go on; 0 (--help) or 2 (bad usage) is the exit status.
  if (uso >= 0) return uso;
  // The default "log" cannot be told apart from an explicit --responder log, so both become
  // calvane when a Calvane option is given.
  if (o.calvane && o.respondedor == "log") o.respondedor = "calvane";
  g_quieto = o.quieto;
  std::unique_ptr<RespondedorHost> respondedor;
  if (o.respondedor == "calvane") {
    if (!o.tabelas.empty()) {
      std::string erro;
      // A bad table file exits with status 2, its message naming the file and line.
      if (!LeConjuntoTabelas(o.tabelas, &o.host.tabelas, &erro)) return ErroUso("%s", erro.c_str());
    }
    // --keys replaces the file's KEYS, and --keys "" removes field 61.
    if (o.com_chaves) o.host.tabelas.chaves = o.chaves;
    respondedor = std::make_unique<RespondedorCalvane>(o.host);
  } else if (o.calvane) {
    return ErroUso("the Calvane host's options need --responder calvane, not %s", o.respondedor.c_str());
  } else {
    // Any other name goes to CriaRespondedor; a null result is reported as an unknown responder
    // below.
    respondedor = CriaRespondedor(o.respondedor);
  }
  if (!respondedor) return ErroUso("unknown responder '%s'", o.respondedor.c_str());

  // The signals are taken by the watchdog alone (sigtimedwait), so a blocked read is ended through the
  // queue's own interrupt and the queues are closed, their socket files removed, on the way out.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGUSR1);
  // Blocked before any thread starts, so every thread inherits the mask and only Vigia's
  // sigtimedwait takes these signals.
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  Simulador sim(o, respondedor.get(), &sinais);
  return sim.Executa();
}
