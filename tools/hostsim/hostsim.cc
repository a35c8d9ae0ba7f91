// hostsim: plays the communication driver of one network against the module's host link, for tests and
// the demo. It owns the driver's ends of the two driver queues: it creates the module's send queue and
// reads it, and writes to the module's receive queue.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
                    same routing key and class
  --scramble        once the module's queue is open, send an envelope of class 127 (key "00000000",
                    empty message), which makes the module scramble its payloads; hostsim's own payloads
                    are scrambled from then on, with bit 7 of the class set
  --count K         stop after K envelopes from the module (default 0: no limit)
  --time-limit S    stop after S seconds in all (default 0: no limit)
  --timeout S       how long to wait for the module's receive queue to exist, at start and after a failed
                    write (default 10)
  --root DIR        product root, as ZENTU_ROOT (default: ZENTU_ROOT, else /zentu)
  --help            this text

Standard output, one line per event, flushed at once:
  READY network=69 tx=Zentu/Drivers/TX-1x rx=Zentu/Drivers/RX-1x
  ANNOUNCE 4096                        the module announced itself (control message on TX)
  RX class=0 scrambled=1 key=00000123 len=42 msg=0200...
                                       an envelope from the module; msg is the payload unscrambled
  TX class=0 scrambled=1 key=00000123 len=42 msg=0210...
                                       an envelope sent to the module; msg as before scrambling
  SHORT len=5                          an envelope shorter than 9 bytes, ignored
  END handled=K
len is the host message's length. In key and msg a backslash is written \\ and every byte outside
0x20..0x7e \xNN; card numbers and tracks are masked as in the audit file. Failures go to standard error.

Exit status: 0 done (--count reached, the time limit reached without --count, SIGTERM or SIGINT);
1 a queue could not be created or opened; 2 bad usage; 3 the time limit came before --count envelopes.
)";

constexpr int kSaidaOk = 0;
constexpr int kSaidaErro = 1;
constexpr int kSaidaUso = 2;
constexpr int kSaidaLimite = 3;

struct Opcoes {
  long rede = kRedeHost;
  std::string respondedor = "log";
  bool embaralha = false;
  long contagem = 0;
  long limite_s = 0;
  long espera_s = 10;
};

// Set by the watchdog when a signal came or the time limit passed; the main thread then winds down.
std::atomic<bool> g_parar{false};
std::atomic<bool> g_por_limite{false};

bool LeNumero(const char* texto, long minimo, long maximo, long* out) {
  if (texto == nullptr || *texto == '\0') return false;
  char* fim = nullptr;
  errno = 0;
  const long v = std::strtol(texto, &fim, 10);
  if (errno != 0 || *fim != '\0' || v < minimo || v > maximo) return false;
  *out = v;
  return true;
}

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
    const char* valor = i + 1 < argc ? argv[i + 1] : nullptr;
    auto numero = [&](long minimo, long maximo, long* out) {
      if (!LeNumero(valor, minimo, maximo, out)) return false;
      ++i;
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUso, stdout);
      return kSaidaOk;
    } else if (a == "--network") {
      if (!numero(0, UINT16_MAX, &o->rede)) return ErroUso("--network needs a number 0..65535", "");
    } else if (a == "--count") {
      if (!numero(0, 1000000000, &o->contagem)) return ErroUso("--count needs a number >= 0", "");
    } else if (a == "--time-limit") {
      if (!numero(0, 86400 * 365, &o->limite_s)) return ErroUso("--time-limit needs seconds >= 0", "");
    } else if (a == "--timeout") {
      if (!numero(0, 86400, &o->espera_s)) return ErroUso("--timeout needs seconds >= 0", "");
    } else if (a == "--responder") {
      if (valor == nullptr) return ErroUso("--responder needs a name", "");
      o->respondedor = valor;
      ++i;
    } else if (a == "--scramble") {
      o->embaralha = true;
    } else if (a == "--root") {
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
  std::string copia = bytes;
  if (mascara) AuditMascaraTrilhas(reinterpret_cast<uint8_t*>(copia.data()), copia.size());
  std::string out;
  out.reserve(copia.size());
  for (const char ch : copia) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void Linha(const char* direcao, const EnvelopeHost& e, bool embaralhado) {
  std::printf("%s class=%u scrambled=%d key=%s len=%zu msg=%s\n", direcao, static_cast<unsigned>(e.classe),
              embaralhado ? 1 : 0, Visivel(e.rota, false).c_str(), e.mensagem.size(),
              Visivel(e.mensagem, true).c_str());
  std::fflush(stdout);
}

bool Tarde(int64_t prazo_ms) {
  return prazo_ms > 0 && KR_MonotonicMs() >= prazo_ms;
}

// Opens the module's receive queue, retrying every 100 ms for up to espera_s seconds.
int AbreRx(KR_MsgQueuePtr& rx, const char* nome, long espera_s) {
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
  Simulador(const Opcoes& o, RespondedorHost* r, const sigset_t* sinais)
      : o_(o), respondedor_(r), sinais_(sinais) {}

  int Executa();

 private:
  int Serve();
  int Envia(const EnvelopeHost& e);
  void Trata(const uint8_t* buf, std::size_t n);
  void Vigia(int64_t prazo_ms);

  const Opcoes& o_;
  RespondedorHost* respondedor_;
  const sigset_t* sinais_;
  std::atomic<bool> fim_{false};
  char nome_tx_[64] = "";
  char nome_rx_[64] = "";
  KR_MsgQueuePtr tx_;
  KR_MsgQueuePtr rx_;
  bool embaralhando_ = false;
  long tratados_ = 0;
};

// Sends one envelope to the module. A failed write means the module's queue went away (a restart): the
// queue is opened afresh, waiting for it as at start, and the envelope written once more.
int Simulador::Envia(const EnvelopeHost& e) {
  std::string carga = e.mensagem;
  uint8_t classe = e.classe & kEnvMascaraClasse;
  if (embaralhando_) {
    classe |= kEnvBitEmbaralhado;
    EmbaralhaCarga(reinterpret_cast<uint8_t*>(carga.data()), carga.size());
  }
  std::string rota = e.rota;
  rota.resize(kEnvTamRota, '\0');
  std::vector<uint8_t> env(kEnvCabecalho + carga.size());
  std::size_t tam = 0;
  int rc = MontaEnvelope(classe, rota.c_str(), carga.data(), carga.size(), env.data(), env.size(), &tam);
  if (rc != KR_SUCCESS) return rc;
  // The key may hold NULs, which MontaEnvelope's text copy stops at: put the 8 bytes in as they are.
  std::memcpy(env.data() + kEnvOffRota, rota.data(), kEnvTamRota);
  for (int tentativa = 0; tentativa < 2; ++tentativa) {
    if (!rx_) {
      rc = AbreRx(rx_, nome_rx_, o_.espera_s);
      if (rc != KR_SUCCESS) break;
    }
    rc = KR_MsgQueueWrite(rx_.get(), env.data(), tam);
    if (rc == KR_SUCCESS) {
      Linha("TX", EnvelopeHost{static_cast<uint8_t>(classe & kEnvMascaraClasse), rota, e.mensagem},
            embaralhando_);
      return KR_SUCCESS;
    }
    (void)KR_MsgQueueClose(rx_);
  }
  std::fprintf(stderr, "hostsim: envelope to %s not sent: %s\n", nome_rx_, KR_StatusName(rc));
  return rc;
}

void Simulador::Trata(const uint8_t* buf, std::size_t n) {
  if (n < kEnvCabecalho) {
    std::printf("SHORT len=%zu\n", n);
    std::fflush(stdout);
    return;
  }
  const uint8_t classe = buf[kEnvOffClasse];
  EnvelopeHost e;
  e.classe = classe & kEnvMascaraClasse;
  e.rota.assign(reinterpret_cast<const char*>(buf + kEnvOffRota), kEnvTamRota);
  e.mensagem.assign(reinterpret_cast<const char*>(buf + kEnvOffCarga), n - kEnvCabecalho);
  const bool embaralhado = (classe & kEnvBitEmbaralhado) != 0;
  if (embaralhado) DesembaralhaCarga(reinterpret_cast<uint8_t*>(e.mensagem.data()), e.mensagem.size());
  Linha("RX", e, embaralhado);
  for (const EnvelopeHost& resposta : respondedor_->Responde(e))
    (void)Envia(resposta);
}

// Ends the run on SIGTERM, SIGINT or the time limit: sets the stop flag and interrupts the blocked read.
// tx_ stays as it is until this thread has been joined.
void Simulador::Vigia(int64_t prazo_ms) {
  while (!fim_.load()) {
    struct timespec espera {
      0, 100 * 1000000
    };
    const int s = sigtimedwait(sinais_, nullptr, &espera);
    const bool sinal = s == SIGTERM || s == SIGINT;
    if (sinal || Tarde(prazo_ms)) {
      g_por_limite = !sinal;
      g_parar = true;
      (void)KR_MsgQueueInterrupt(tx_.get());
      return;
    }
  }
}

int Simulador::Executa() {
  const int64_t prazo = o_.limite_s > 0 ? KR_MonotonicMs() + o_.limite_s * 1000 : 0;
  const int rede = static_cast<int>(o_.rede);
  if (NomeFilaDriver(kPrefixoFilaTx, rede, nome_tx_, sizeof nome_tx_) != KR_SUCCESS ||
      NomeFilaDriver(kPrefixoFilaRx, rede, nome_rx_, sizeof nome_rx_) != KR_SUCCESS) {
    return kSaidaErro;
  }
  const int rc = KR_MsgQueueCreate(tx_, nome_tx_, kFilaFlagsModo0);
  if (rc != KR_SUCCESS) {
    std::fprintf(stderr, "hostsim: cannot create %s: %s\n", nome_tx_, KR_StatusName(rc));
    return kSaidaErro;
  }
  std::thread vigia(&Simulador::Vigia, this, prazo);
  const int status = Serve();
  fim_ = true;
  vigia.join();
  (void)KR_MsgQueueClose(rx_);
  (void)KR_MsgQueueClose(tx_);
  return status;
}

int Simulador::Serve() {
  int rc = AbreRx(rx_, nome_rx_, o_.espera_s);
  if (rc != KR_SUCCESS) {
    if (g_parar.load()) return g_por_limite.load() && o_.contagem > 0 ? kSaidaLimite : kSaidaOk;
    std::fprintf(stderr, "hostsim: %s not there after %ld s: %s\n", nome_rx_, o_.espera_s, KR_StatusName(rc));
    return kSaidaErro;
  }
  rc = KR_MsgQueueControl(rx_.get(), kControleAnuncio, nullptr, 0);
  if (rc != KR_SUCCESS && rc != KR_ENOSYS) {
    std::fprintf(stderr, "hostsim: announcement on %s failed: %s\n", nome_rx_, KR_StatusName(rc));
  }
  if (o_.embaralha) {
    // The switch itself goes out in clear; everything after it is scrambled.
    if (Envia(EnvelopeHost{kClasseLigaEmbaralhamento, std::string(kEnvTamRota, '0'), ""}) == KR_SUCCESS) {
      embaralhando_ = true;
    }
  }
  std::printf("READY network=%ld tx=%s rx=%s\n", o_.rede, nome_tx_, nome_rx_);
  std::fflush(stdout);

  std::vector<uint8_t> buf(kCanalTamDados);
  while (!g_parar.load() && (o_.contagem == 0 || tratados_ < o_.contagem)) {
    std::size_t n = 0;
    rc = KR_MsgQueueRead(tx_.get(), buf.data(), buf.size(), &n);
    if (rc == KR_SUCCESS) {
      ++tratados_;
      Trata(buf.data(), n);
    } else if (rc == KR_NEGREQUEST) {
      std::printf("ANNOUNCE %d\n", kControleAnuncio);
      std::fflush(stdout);
    } else if (rc != KR_EINTR) {
      std::fprintf(stderr, "hostsim: read of %s: %s\n", nome_tx_, KR_StatusName(rc));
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
  if (o_.contagem > 0 && tratados_ < o_.contagem && g_por_limite.load()) return kSaidaLimite;
  return kSaidaOk;
}

}  // namespace

int main(int argc, char** argv) {
  Opcoes o;
  const int uso = LeOpcoes(argc, argv, &o);
  if (uso >= 0) return uso;
  std::unique_ptr<RespondedorHost> respondedor = CriaRespondedor(o.respondedor);
  if (!respondedor) return ErroUso("unknown responder '%s'", o.respondedor.c_str());

  // The signals are taken by the watchdog alone (sigtimedwait), so a blocked read is ended through the
  // queue's own interrupt and the queues are closed, their socket files removed, on the way out.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  Simulador sim(o, respondedor.get(), &sinais);
  return sim.Executa();
}
