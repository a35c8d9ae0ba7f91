// The load mode (--load): many terminals, each running purchase -> answer -> confirmation in a loop over
// the one pair of PDV queues, then a summary of the rate, the answer latency and every outcome that was
// not an approval.
//
// Threads: one reader of the answer queue, which routes each answer to its terminal by the header's
// terminal code; one thread per terminal. The request queue has one writer handle, shared under a mutex
// (a queue handle serves one thread at a time).
//
// A terminal matches an answer to its purchase by the PDV sequence: an answer that comes after its
// terminal gave up on it (--answer-timeout) carries an older sequence, is counted as late and dropped.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "interpdv.h"
#include "kr_trace.h"
#include "msgqueue.h"
#include "pdvsim.h"

namespace {

using Relogio = std::chrono::steady_clock;

constexpr long kIntervaloAberturaMs = 100;
constexpr std::size_t kTamLeitura = 65536 + 2;
// Answers a terminal keeps while it is not waiting (late ones pile up only when the module lags badly).
constexpr std::size_t kMaxFilaTerminal = 16;
constexpr char kCartao[] = ";4111111111111111=3012201?";
constexpr char kSenha[] = "0123456789ABCDEF";
constexpr char kServicoEco[] = "ECHO:MIG3DH00000";
constexpr std::size_t kTamReferencia = 10;

// One answer of the module as a terminal needs it.
struct Resposta {
  uint8_t sequencia = 0;
  uint8_t codigo = 0;      // the answer code (header kind byte)
  std::string texto;       // item 'D'
  std::string referencia;  // item 'Z': log date and NSU
  Relogio::time_point chegada;
};

struct Terminal {
  std::string codigo;
  Padroes padroes;  // its header values and PDV sequence, carried from the warm-up into the run
  std::condition_variable cv;
  std::deque<Resposta> recebidas;  // guarded by Carga::mu_
};

// What one terminal saw; merged at the end.
struct Contas {
  long ciclos = 0;
  long aprovadas = 0;
  long sem_resposta = 0;
  long atrasadas = 0;
  long confirmacoes = 0;
  std::vector<double> latencias_ms;
  std::map<std::pair<int, std::string>, long> desfechos;  // (answer code, display text) -> count
};

bool Decodifica(const uint8_t* msg, std::size_t n, PdvHeader* h, Resposta* r) {
  if (PdvHeaderDecodifica(msg, n, h) != KR_SUCCESS) return false;
  r->sequencia = h->sequencia;
  r->codigo = h->tipo;
  const uint8_t* corpo = msg + kPdvTamHeader;
  const std::size_t tamanho = std::min<std::size_t>(h->tamanho_corpo, n - kPdvTamHeader);
  std::size_t pos = 0;
  PdvCampo c;
  while (PdvLeCampo(corpo, tamanho, &pos, &c) == KR_SUCCESS) {
    if (c.tag == kPdvTagTexto) {
      r->texto.assign(reinterpret_cast<const char*>(c.dados), c.tamanho);
      // The module pads its texts with blanks for the display; the summary shows them without.
      while (!r->texto.empty() && (r->texto.back() == ' ' || r->texto.back() == '\0'))
        r->texto.pop_back();
    } else if (c.tag == 'Z' && c.tamanho >= kTamReferencia) {
      r->referencia.assign(reinterpret_cast<const char*>(c.dados), kTamReferencia);
    }
  }
  return true;
}

class Carga {
 public:
  explicit Carga(const Opcoes& op) : op_(op) {}
  ~Carga() {
    if (desfechos_ != nullptr) std::fclose(desfechos_);
  }
  Carga(const Carga&) = delete;
  Carga& operator=(const Carga&) = delete;
  int Executa();
  // Opens the --outcomes file; false when it cannot be created.
  bool AbreDesfechos() {
    if (op_.desfechos.empty()) return true;
    desfechos_ = std::fopen(op_.desfechos.c_str(), "w");
    return desfechos_ != nullptr;
  }

 private:
  int Escreve(const void* dados, std::size_t n, int controle);
  void Le();
  void Roda(std::size_t indice, Contas* contas);
  std::vector<Contas> Fase(double duracao_s, long ciclos);
  bool ProximoCiclo(long* bilhete);
  void Imprime(const std::vector<Contas>& todas, double segundos) const;

  const Opcoes& op_;
  char nome_leitor_[kPdvTamNomeFila] = {};
  char nome_escritor_[kPdvTamNomeFila] = {};
  int flags_leitor_ = KR_MSGQUEUE_FLAGS_MODULE;
  int flags_escritor_ = KR_MSGQUEUE_FLAGS_MODULE;
  KR_MsgQueuePtr leitor_;
  // Approvals and confirmations for a crash campaign (--outcomes); null when not asked for.
  void Desfecho(const char* tipo, const std::string& referencia, const std::string& terminal);
  std::mutex mu_desfechos_;
  std::FILE* desfechos_ = nullptr;  // guarded by mu_desfechos_
  std::mutex mu_escrita_;
  KR_MsgQueuePtr escritor_;  // guarded by mu_escrita_
  std::atomic<bool> parar_leitura_{false};
  std::atomic<bool> falhou_{false};

  std::mutex mu_;  // guards every Terminal::recebidas
  std::vector<std::unique_ptr<Terminal>> terminais_;
  std::unordered_map<std::string, std::size_t> por_codigo_;  // read-only once the threads run
  std::atomic<long> sem_dono_{0};

  std::atomic<long> bilhetes_{0};
  long ciclos_ = 0;        // of the phase under way; 0: no count
  double duracao_s_ = -1;  // of the phase under way; < 0: no time limit
  Relogio::time_point inicio_;
  Relogio::time_point fim_;  // --duration: no cycle starts after it
};

// One write under the writer's mutex; a connection that died (the module re-created its queue) is opened
// again once.
int Carga::Escreve(const void* dados, std::size_t n, int controle) {
  std::lock_guard<std::mutex> g(mu_escrita_);
  int rc = KR_ERROR_GENERIC;
  for (int tentativa = 0; tentativa < 2; ++tentativa) {
    if (!escritor_) {
      rc = KR_MsgQueueOpen(escritor_, nome_escritor_, flags_escritor_);
      if (rc != KR_SUCCESS) continue;
    }
    rc = controle != 0 ? KR_MsgQueueControl(escritor_.get(), controle, nullptr, 0)
                       : KR_MsgQueueWrite(escritor_.get(), dados, n);
    if (controle != 0 && rc == KR_ENOSYS) rc = KR_SUCCESS;
    if (rc == KR_SUCCESS) return rc;
    (void)KR_MsgQueueClose(escritor_);
  }
  return rc;
}

void Carga::Le() {
  KR_TraceThreadInit();
  std::vector<uint8_t> buf(kTamLeitura);
  while (!parar_leitura_.load()) {
    std::size_t n = 0;
    const int rc = KR_MsgQueueRead(leitor_.get(), buf.data(), buf.size(), &n);
    const Relogio::time_point agora = Relogio::now();
    if (rc == KR_NEGREQUEST) {
      const int w = Escreve(nullptr, 0, KR_MSGQUEUE_CONTROL_ACK);
      if (w != KR_SUCCESS) std::fprintf(stderr, "pdvsim: control 8192: %s\n", KR_StatusName(w));
      continue;
    }
    if (rc == KR_EINTR) continue;  // the end, or a spurious wake: the loop condition decides
    if (rc == KR_EMSGSIZE || rc == KR_EBADMSG) {
      std::fprintf(stderr, "pdvsim: read %s: %s\n", nome_leitor_, KR_StatusName(rc));
      continue;
    }
    if (rc != KR_SUCCESS) {
      std::fprintf(stderr, "pdvsim: read %s: %s\n", nome_leitor_, KR_StatusName(rc));
      falhou_ = true;
      std::lock_guard<std::mutex> g(mu_);
      for (auto& t : terminais_)
        t->cv.notify_all();
      return;
    }
    // The module's messages start with the u16 routing number.
    PdvHeader h;
    Resposta r;
    if (n < 2 || !Decodifica(buf.data() + 2, n - 2, &h, &r)) {
      ++sem_dono_;
      continue;
    }
    if (h.funcao == kPdvFuncaoAnuncio) continue;
    r.chegada = agora;
    const auto it = por_codigo_.find(std::string(h.terminal, kPdvTamTerminal));
    if (it == por_codigo_.end()) {
      ++sem_dono_;
      continue;
    }
    Terminal& t = *terminais_[it->second];
    {
      std::lock_guard<std::mutex> g(mu_);
      t.recebidas.push_back(std::move(r));
      if (t.recebidas.size() > kMaxFilaTerminal) t.recebidas.pop_front();
    }
    t.cv.notify_one();
  }
}

// Takes the next cycle's ticket; false when the run is over (count reached, time up, a queue failed).
// With --rate the cycle waits for its turn: ticket i starts at i / rate seconds from the start.
bool Carga::ProximoCiclo(long* bilhete) {
  if (falhou_.load()) return false;
  if (duracao_s_ >= 0 && Relogio::now() >= fim_) return false;
  const long b = bilhetes_.fetch_add(1);
  if (ciclos_ > 0 && b >= ciclos_) return false;
  if (op_.taxa > 0) {
    const auto quando = inicio_ + std::chrono::duration_cast<Relogio::duration>(
                                      std::chrono::duration<double>(static_cast<double>(b) / op_.taxa));
    if (duracao_s_ >= 0 && quando >= fim_) return false;
    std::this_thread::sleep_until(quando);
  }
  *bilhete = b;
  return true;
}

void Carga::Roda(std::size_t indice, Contas* contas) {
  KR_TraceThreadInit();
  Terminal& t = *terminais_[indice];
  Padroes& padroes = t.padroes;
  // The purchase is the credit verb's request, so the load sends what a scripted terminal sends.
  const std::string compra = std::string("credit track=") + kCartao + " amount=" + std::to_string(op_.valor) +
                             " pin=" + kSenha + " " + kServicoEco;
  const auto espera =
      std::chrono::duration_cast<Relogio::duration>(std::chrono::duration<double>(op_.espera_resposta_s));
  long bilhete = 0;
  while (ProximoCiclo(&bilhete)) {
    LinhaScript l;
    std::string erro;
    if (!InterpretaLinha(compra, &padroes, &l, &erro)) {
      std::fprintf(stderr, "pdvsim: purchase: %s\n", erro.c_str());
      falhou_ = true;
      return;
    }
    const uint8_t seq = l.mensagem[kPdvOffSequencia];
    const Relogio::time_point envio = Relogio::now();
    int rc = Escreve(l.mensagem.data(), l.mensagem.size(), 0);
    if (rc != KR_SUCCESS && desfechos_ != nullptr) {
      // The module is away (a crash campaign restarts it): this purchase never left.
      ++contas->ciclos;
      ++contas->sem_resposta;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (rc != KR_SUCCESS) {
      std::fprintf(stderr, "pdvsim: write %s: %s\n", nome_escritor_, KR_StatusName(rc));
      falhou_ = true;
      return;
    }
    ++contas->ciclos;
    Resposta r;
    bool veio = false;
    {
      std::unique_lock<std::mutex> g(mu_);
      const Relogio::time_point prazo = envio + espera;
      for (;;) {
        while (!t.recebidas.empty() && !veio) {
          Resposta& frente = t.recebidas.front();
          if (frente.sequencia == seq) {
            r = std::move(frente);
            veio = true;
          } else {
            ++contas->atrasadas;
          }
          t.recebidas.pop_front();
        }
        if (veio || falhou_.load()) break;
        if (t.cv.wait_until(g, prazo) == std::cv_status::timeout && t.recebidas.empty()) break;
      }
    }
    if (!veio) {
      if (!falhou_.load()) ++contas->sem_resposta;
      continue;
    }
    contas->latencias_ms.push_back(std::chrono::duration<double, std::milli>(r.chegada - envio).count());
    if (r.codigo == 0 && !r.referencia.empty()) {
      ++contas->aprovadas;
      Desfecho("approved", r.referencia, t.codigo);
    } else {
      ++contas->desfechos[{r.codigo, r.texto}];
    }
    // A host answer (approved or refused) leaves its record waiting for the terminal's confirmation.
    if (r.referencia.empty()) continue;
    const std::string confirma =
        "confirm date=" + r.referencia.substr(0, 4) + " nsu=" + r.referencia.substr(4, 6);
    if (!InterpretaLinha(confirma, &padroes, &l, &erro)) {
      std::fprintf(stderr, "pdvsim: confirmation: %s\n", erro.c_str());
      falhou_ = true;
      return;
    }
    rc = Escreve(l.mensagem.data(), l.mensagem.size(), 0);
    if (rc != KR_SUCCESS && desfechos_ != nullptr) continue;  // the module went away: not confirmed
    if (rc != KR_SUCCESS) {
      std::fprintf(stderr, "pdvsim: write %s: %s\n", nome_escritor_, KR_StatusName(rc));
      falhou_ = true;
      return;
    }
    ++contas->confirmacoes;
    if (r.codigo == 0) Desfecho("confirmed", r.referencia, t.codigo);
  }
}

void Carga::Desfecho(const char* tipo, const std::string& referencia, const std::string& terminal) {
  std::lock_guard<std::mutex> g(mu_desfechos_);
  if (desfechos_ == nullptr || referencia.size() < kTamReferencia) return;
  std::fprintf(desfechos_, "%s %.4s %.6s %s\n", tipo, referencia.c_str(), referencia.c_str() + 4, terminal.c_str());
  std::fflush(desfechos_);
}

// Nearest rank: the smallest latency with at least p of them at or below it.
double Percentil(const std::vector<double>& ordenadas, double p) {
  if (ordenadas.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(ordenadas.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, ordenadas.size());
  return ordenadas[rank - 1];
}

void Carga::Imprime(const std::vector<Contas>& todas, double segundos) const {
  Contas soma;
  for (const Contas& c : todas) {
    soma.ciclos += c.ciclos;
    soma.aprovadas += c.aprovadas;
    soma.sem_resposta += c.sem_resposta;
    soma.atrasadas += c.atrasadas;
    soma.confirmacoes += c.confirmacoes;
    soma.latencias_ms.insert(soma.latencias_ms.end(), c.latencias_ms.begin(), c.latencias_ms.end());
    for (const auto& [k, v] : c.desfechos)
      soma.desfechos[k] += v;
  }
  std::sort(soma.latencias_ms.begin(), soma.latencias_ms.end());
  std::printf("load terminals=%ld cycles=%ld seconds=%.3f cycles_per_s=%.1f confirmations=%ld\n",
              op_.terminais, soma.ciclos, segundos,
              segundos > 0 ? static_cast<double>(soma.ciclos) / segundos : 0, soma.confirmacoes);
  const auto& l = soma.latencias_ms;
  std::printf("latency_ms answers=%zu p50=%.3f p95=%.3f p99=%.3f max=%.3f\n", l.size(), Percentil(l, 0.50),
              Percentil(l, 0.95), Percentil(l, 0.99), l.empty() ? 0.0 : l.back());
  std::printf("approved count=%ld\n", soma.aprovadas);
  for (const auto& [k, v] : soma.desfechos) {
    std::printf("outcome count=%ld code=%d display=%s\n", v, k.first,
                Escapa(reinterpret_cast<const uint8_t*>(k.second.data()), k.second.size(), true).c_str());
  }
  if (soma.sem_resposta > 0) std::printf("outcome count=%ld no-answer\n", soma.sem_resposta);
  if (soma.atrasadas > 0) std::printf("late count=%ld\n", soma.atrasadas);
  if (sem_dono_.load() > 0) std::printf("unrouted count=%ld\n", sem_dono_.load());
}

// Runs every terminal until the phase ends (`ciclos` cycles, or `duracao_s` seconds) and the cycles under
// way have ended; what each terminal saw.
std::vector<Contas> Carga::Fase(double duracao_s, long ciclos) {
  ciclos_ = ciclos;
  duracao_s_ = duracao_s;
  bilhetes_ = 0;
  inicio_ = Relogio::now();
  fim_ = inicio_ + std::chrono::duration_cast<Relogio::duration>(
                       std::chrono::duration<double>(std::max(duracao_s, 0.0)));
  std::vector<Contas> contas(terminais_.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < terminais_.size() && !falhou_.load(); ++i)
    threads.emplace_back([this, i, &contas] { Roda(i, &contas[i]); });
  for (std::thread& th : threads)
    th.join();
  return contas;
}

int Carga::Executa() {
  if (PdvNomeFila(FilaPdv::kRespostas, op_.rede, nome_leitor_, sizeof nome_leitor_) != KR_SUCCESS ||
      PdvNomeFila(FilaPdv::kPedidos, op_.rede, nome_escritor_, sizeof nome_escritor_) != KR_SUCCESS) {
    std::fprintf(stderr, "pdvsim: no queue names for network %ld\n", op_.rede);
    return kSaidaUso;
  }
  if (op_.legado) {
    flags_leitor_ = 3;
    flags_escritor_ = 5;
  }
  for (long i = 1; i <= op_.terminais; ++i) {
    char codigo[32];
    std::snprintf(codigo, sizeof codigo, "T%07ld", i);
    auto t = std::make_unique<Terminal>();
    t->codigo = codigo;
    t->padroes = op_.padroes;
    t->padroes.terminal = codigo;
    por_codigo_.emplace(std::string(codigo, kPdvTamTerminal), terminais_.size());
    terminais_.push_back(std::move(t));
  }

  int rc = KR_MsgQueueCreate(leitor_, nome_leitor_, flags_leitor_);
  if (rc != KR_SUCCESS) {
    std::fprintf(stderr, "pdvsim: create %s: %s\n", nome_leitor_, KR_StatusName(rc));
    return kSaidaFila;
  }
  const Relogio::time_point desiste =
      Relogio::now() + std::chrono::milliseconds(static_cast<long long>(op_.espera_s * 1000));
  while ((rc = KR_MsgQueueOpen(escritor_, nome_escritor_, flags_escritor_)) != KR_SUCCESS) {
    if (Relogio::now() >= desiste) {
      std::fprintf(stderr, "pdvsim: %s not there after %g s: %s\n", nome_escritor_, op_.espera_s,
                   KR_StatusName(rc));
      return kSaidaSemModulo;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervaloAberturaMs));
  }
  std::fprintf(stderr, "pdvsim: load of %ld terminals on %s\n", op_.terminais, nome_escritor_);

  std::thread leitura([this] { Le(); });
  if (op_.anuncia) {
    rc = Escreve(nullptr, 0, KR_MSGQUEUE_CONTROL_ANNOUNCE);
    if (rc != KR_SUCCESS) {
      std::fprintf(stderr, "pdvsim: control 4096: %s\n", KR_StatusName(rc));
      falhou_ = true;
    }
  }
  if (op_.aquecimento_s > 0) (void)Fase(op_.aquecimento_s, 0);
  const std::vector<Contas> contas = Fase(op_.duracao_s, op_.ciclos);
  const double segundos = std::chrono::duration<double>(Relogio::now() - inicio_).count();
  parar_leitura_ = true;
  (void)KR_MsgQueueInterrupt(leitor_.get());
  leitura.join();
  if (falhou_.load()) return kSaidaFila;
  Imprime(contas, segundos);
  return kSaidaOk;
}

}  // namespace

int ExecutaCarga(const Opcoes& op) {
  Carga c(op);
  if (!c.AbreDesfechos()) {
    std::fprintf(stderr, "pdvsim: cannot create %s\n", op.desfechos.c_str());
    return kSaidaUso;
  }
  return c.Executa();
}
