// The core's side: answer queue reader, request queue writer, the script.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interpdv.h"
#include "kr_time.h"
#include "msgqueue.h"
#include "pdvsim.h"

namespace {

// The time limit for the whole core session when --limit is not given (limite_s < 0).
constexpr double kLimitePadraoS = 10;
constexpr long kIntervaloAberturaMs = 100;
// Room for the largest message a queue may carry is not needed: the module's answers fit 1502 bytes, and a
// longer one is reported (error read=KR_EMSGSIZE) rather than silently cut.
constexpr std::size_t kTamLeitura = 65536 + 2;

// On EINTR nanosleep writes the time still left into `ts`, so the loop sleeps only the remainder;
// e.g. 1500 ms starts as 1 s plus 500000000 ns.
void Dorme(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Interrupts the reader when the time limit is reached; the read then returns KR_EINTR.
class Vigia {
 public:
  // The deadline is fixed here, so the limit covers the whole script and the final waits together,
  // not each read; e.g. 2.5 s gives 2500 ms.
  Vigia(KR_MSGQUEUE* leitor, double segundos) : leitor_(leitor) {
    fim_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(segundos * 1000));
    thread_ = std::thread([this] { Executa(); });
  }
  // parar_ is set under the mutex before the notify, so the thread cannot miss it between its
  // predicate check and its wait; the join means the watcher never touches the reader after
  // destruction.
  ~Vigia() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      parar_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;
  bool Expirou() const { return expirou_.load(); }

 private:
  // wait_until with a predicate returns true only when parar_ was set before fim_, and then
  // nothing is interrupted. expirou_ is stored before the interrupt, so a reader woken with
  // KR_EINTR already sees Expirou() true.
  void Executa() {
    std::unique_lock<std::mutex> g(mutex_);
    if (cv_.wait_until(g, fim_, [this] { return parar_; })) return;
    expirou_.store(true);
    (void)KR_MsgQueueInterrupt(leitor_);
  }
  KR_MSGQUEUE* leitor_;
  std::chrono::steady_clock::time_point fim_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool parar_ = false;
  std::atomic<bool> expirou_{false};
  std::thread thread_;
};

// Everything the core's single thread keeps: both queue handles, and the names and flags that
// Escreve reuses when it reopens the writer.
struct Sessao {
  KR_MsgQueuePtr leitor;
  KR_MsgQueuePtr escritor;
  char nome_leitor[kPdvTamNomeFila] = {};
  char nome_escritor[kPdvTamNomeFila] = {};
  int flags_leitor = KR_MSGQUEUE_FLAGS_MODULE;
  int flags_escritor = KR_MSGQUEUE_FLAGS_MODULE;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kTamLeitura);
  std::string referencia;  // log date and NSU of the latest 'Z' item, for confirmations that name none
};

// One write; when the module re-created its queue since the last one, the old connection is dead: open
// again and try once more.
int Escreve(Sessao& s, const void* dados, std::size_t n, int controle) {
  // Two tries: a failed write closes the handle, so the second try opens it again; a failed open
  // skips to the next try. rc ends as the last error.
  int rc = KR_ERROR_GENERIC;
  for (int tentativa = 0; tentativa < 2; ++tentativa) {
    if (!s.escritor) {
      rc = KR_MsgQueueOpen(s.escritor, s.nome_escritor, s.flags_escritor);
      if (rc != KR_SUCCESS) continue;
    }
    rc = controle != 0 ? KR_MsgQueueControl(s.escritor.get(), controle, nullptr, 0)
                       : KR_MsgQueueWrite(s.escritor.get(), dados, n);
    if (controle != 0 && rc == KR_ENOSYS) rc = KR_SUCCESS;  // legacy flags carry no control messages
    if (rc == KR_SUCCESS) return rc;
    (void)KR_MsgQueueClose(s.escritor);
  }
  return rc;
}

// Prints messages of the module until `quantas` have come; with `so_respostas` announcements are printed
// but not counted.
int LeMensagens(Sessao& s, const Vigia& vigia, long quantas, bool so_respostas = false) {
  // With `quantas` zero or negative it returns at once. A KR_NEGREQUEST is answered with an
  // acknowledgement and never counted.
  long recebidas = 0;
  while (recebidas < quantas) {
    std::size_t n = 0;
    const int rc = KR_MsgQueueRead(s.leitor.get(), s.buf.data(), s.buf.size(), &n);
    if (rc == KR_SUCCESS) {
      ResumoMensagem resumo;
      ImprimeMensagem(stdout, "msg", s.buf.data(), n, true, true, &resumo);
      // Messages without a 'Z' item leave the kept reference as it was.
      if (!resumo.referencia.empty()) s.referencia = resumo.referencia;
      if (!so_respostas || resumo.resposta) ++recebidas;
    } else if (rc == KR_NEGREQUEST) {
      std::printf("control 4096\n");
      const int w = Escreve(s, nullptr, 0, KR_MSGQUEUE_CONTROL_ACK);
      if (w != KR_SUCCESS) std::fprintf(stderr, "pdvsim: control 8192: %s\n", KR_StatusName(w));
    } else if (rc == KR_EINTR && vigia.Expirou()) {
      std::fprintf(stderr, "pdvsim: time limit reached after %ld of %ld %s\n", recebidas, quantas,
                   so_respostas ? "answers" : "messages");
      return kSaidaTempoEsgotado;
    } else if (rc == KR_EMSGSIZE || rc == KR_EBADMSG || rc == KR_EINTR) {
      std::printf("error read=%s\n", KR_StatusName(rc));
    } else {
      std::fprintf(stderr, "pdvsim: read %s: %s\n", s.nome_leitor, KR_StatusName(rc));
      return kSaidaFila;
    }
  }
  return kSaidaOk;
}

// All lines are parsed before any queue is touched, so a bad line ends with kSaidaUso. The local
// copy of the defaults lets the sequence advance across lines in their order. `numero` counts over
// arguments and standard input together; e.g. arguments "open" and "-" with two input lines make
// the second input line number 3.
bool JuntaLinhas(const Opcoes& op, std::vector<LinhaScript>* script) {
  std::size_t numero = 0;
  Padroes padroes = op.padroes;
  const auto uma = [&](const std::string& linha) {
    ++numero;
    LinhaScript l;
    std::string erro;
    if (!InterpretaLinha(linha, &padroes, &l, &erro)) {
      std::fprintf(stderr, "pdvsim: script line %zu: %s\n", numero, erro.c_str());
      return false;
    }
    // Empty lines are dropped, so the script holds only lines that act.
    if (l.tipo != LinhaScript::Tipo::kVazia) script->push_back(std::move(l));
    return true;
  };
  for (const std::string& a : op.linhas) {
    if (a != "-") {
      if (!uma(a)) return false;
      continue;
    }
    for (std::string linha; std::getline(std::cin, linha);) {
      if (!uma(linha)) return false;
    }
  }
  return true;
}

}  // namespace

int ExecutaNucleo(const Opcoes& op) {
  std::vector<LinhaScript> script;
  if (!JuntaLinhas(op, &script)) return kSaidaUso;

  Sessao s;
  if (PdvNomeFila(FilaPdv::kRespostas, op.rede, s.nome_leitor, sizeof s.nome_leitor) != KR_SUCCESS ||
      PdvNomeFila(FilaPdv::kPedidos, op.rede, s.nome_escritor, sizeof s.nome_escritor) != KR_SUCCESS) {
    std::fprintf(stderr, "pdvsim: no queue names for network %ld\n", op.rede);
    return kSaidaUso;
  }
  if (op.legado) {
    // The core's ends of a legacy link: its reader joins pieces, its writer may split.
    s.flags_leitor = 3;
    s.flags_escritor = 5;
  }

  // The core creates its answer queue first, then polls every 100 ms for the module's request
  // queue until --wait seconds pass; e.g. 10 s is about 100 tries before kSaidaSemModulo.
  int rc = KR_MsgQueueCreate(s.leitor, s.nome_leitor, s.flags_leitor);
  if (rc != KR_SUCCESS) {
    std::fprintf(stderr, "pdvsim: create %s: %s\n", s.nome_leitor, KR_StatusName(rc));
    return kSaidaFila;
  }
  const int64_t desiste = KR_MonotonicMs() + static_cast<int64_t>(op.espera_s * 1000);
  while ((rc = KR_MsgQueueOpen(s.escritor, s.nome_escritor, s.flags_escritor)) != KR_SUCCESS) {
    if (KR_MonotonicMs() >= desiste) {
      std::fprintf(stderr, "pdvsim: %s not there after %g s: %s\n", s.nome_escritor, op.espera_s,
                   KR_StatusName(rc));
      return kSaidaSemModulo;
    }
    Dorme(kIntervaloAberturaMs);
  }
  std::fprintf(stderr, "pdvsim: reading %s, writing %s\n", s.nome_leitor, s.nome_escritor);

  // Declared after `s`, so it is destroyed first and stops interrupting before the reader handle
  // is closed.
  Vigia vigia(s.leitor.get(), op.limite_s >= 0 ? op.limite_s : kLimitePadraoS);
  if (op.anuncia) {
    rc = Escreve(s, nullptr, 0, KR_MSGQUEUE_CONTROL_ANNOUNCE);
    if (rc != KR_SUCCESS) {
      std::fprintf(stderr, "pdvsim: control 4096: %s\n", KR_StatusName(rc));
      return kSaidaFila;
    }
  }
  for (const LinhaScript& l : script) {
    switch (l.tipo) {
      case LinhaScript::Tipo::kPedido: {
        // A copy, so the reference can be filled in without changing the parsed script line.
        std::vector<uint8_t> msg = l.mensagem;
        // The 10 characters at pos_referencia become the log date and NSU of the latest 'Z' item
        // received; with none received yet the script stops with kSaidaUso.
        if (l.pos_referencia >= 0) {
          if (s.referencia.size() != 10) {
            std::fprintf(stderr, "pdvsim: no 'Z' item received yet to take the date and NSU from\n");
            return kSaidaUso;
          }
          std::memcpy(msg.data() + l.pos_referencia, s.referencia.data(), s.referencia.size());
        }
        rc = Escreve(s, msg.data(), msg.size(), 0);
        if (rc != KR_SUCCESS) {
          std::fprintf(stderr, "pdvsim: write %s: %s\n", s.nome_escritor, KR_StatusName(rc));
          return kSaidaFila;
        }
        // Printed without fields, so the request body is not shown.
        ImprimeMensagem(stdout, "sent", msg.data(), msg.size(), false, false);
        break;
      }
      case LinhaScript::Tipo::kEspera:
        rc = LeMensagens(s, vigia, l.numero);
        if (rc != kSaidaOk) return rc;
        break;
      case LinhaScript::Tipo::kEsperaResposta:
        rc = LeMensagens(s, vigia, l.numero, true);
        if (rc != kSaidaOk) return rc;
        break;
      case LinhaScript::Tipo::kAnuncio:
        rc = Escreve(s, nullptr, 0, KR_MSGQUEUE_CONTROL_ANNOUNCE);
        if (rc != KR_SUCCESS) {
          std::fprintf(stderr, "pdvsim: control 4096: %s\n", KR_StatusName(rc));
          return kSaidaFila;
        }
        break;
      case LinhaScript::Tipo::kPausa:
        Dorme(l.numero);
        break;
      case LinhaScript::Tipo::kVazia:
        break;
    }
  }
  // After the script: first --answers answers, with announcements printed but not counted, then
  // --count messages of any kind; a zero count returns at once.
  rc = LeMensagens(s, vigia, op.respostas, true);
  if (rc != kSaidaOk) return rc;
  return LeMensagens(s, vigia, op.contagem);
}
