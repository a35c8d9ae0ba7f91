// Scans of the transaction log.
#include "nbibllog_busca.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "kr_path.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "nbibllog_arquivo.h"

struct LogBusca {
  LogDefinition* def = nullptr;     // the definition the scan works on (null resolved)
  std::set<std::string> empresas;   // companies still to be scanned, taken in code order
  bool todas = false;               // started without a company: the company check is skipped
  std::set<std::string> visitados;  // LOG paths already scanned
  std::string estab;
  char mmdd[5] = {};  // the day, fixed when the scan starts
  int direcao = KR_LOG_BUSCA_FRENTE;
  std::string empresa;              // company whose key opened the current file
  std::unique_ptr<LogOperacao> op;  // the current file pair, read-only and unlocked; null when closed
  uint32_t slots = 0;               // slot count of the current LOG file when it was opened
  uint32_t primeiro = 0;            // its first slot
  uint32_t slot = 0;                // current slot
  bool leu = false;                 // `slot` holds the record last read
  bool encerrada = false;           // the last file has been read to its end
};

namespace {

constexpr const char kPadraoCnf[] = "/zentu/./config/????????.cnf";
constexpr std::size_t kTamEmpresa = 8;

int FechaArquivo(LogBusca* b) {
  b->leu = false;
  if (!b->op) return KR_SUCCESS;
  int st = LogFechaOperacao(b->op.get());
  b->op.reset();
  return st;
}

int MontaEmpresas(LogBusca* b, const char* empresa) {
  try {
    if (empresa != nullptr && *empresa != '\0') {
      b->empresas.insert(std::string(empresa, strnlen(empresa, kTamEmpresa)));
      return KR_SUCCESS;
    }
    b->todas = true;
    KR_PathFind find;
    int st = find.First(kPadraoCnf);
    if (st == KR_ENOENT) return KR_SUCCESS;  // no configuration folder: no company
    if (st != KR_SUCCESS) return st;
    char nome[256];
    while ((st = find.Next(nome, sizeof nome)) != KR_FINISHED) {
      if (st == KR_SUCCESS) b->empresas.insert(std::string(nome, kTamEmpresa));
    }
    return KR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

// Steps to the next company's file and positions the scan on it (`nsu` only for the first file).
// KR_FINISHED when no company is left; KR_ENODATA when none was left but files without records were seen.
int Posiciona(LogBusca* b, const char* nsu, bool apos) {
  bool viu_vazio = false;
  while (!b->empresas.empty()) {
    std::string empresa = *b->empresas.begin();
    b->empresas.erase(b->empresas.begin());

    std::unique_ptr<LogOperacao> op;
    try {
      op = std::make_unique<LogOperacao>();
    } catch (const std::bad_alloc&) {
      return KR_ENOMEM;
    }
    int st = LogMontaChave(b->def, &op->chave, empresa.c_str(), b->estab.c_str(), b->mmdd, nullptr, true);
    if (st == KR_ENOMEM) return st;
    if (st != KR_SUCCESS) continue;
    op->chave.compartilhado = true;
    op->chave.varredura = b->todas;
    st = LogResolveArquivos(b->def, &op->chave, &op->arq);
    if (st == KR_ENOMEM) return st;
    if (st != KR_SUCCESS) continue;
    try {
      if (b->visitados.count(op->arq.caminho_log) != 0) continue;
      b->visitados.insert(op->arq.caminho_log);
    } catch (const std::bad_alloc&) {
      return KR_ENOMEM;
    }

    op->def = b->def;
    st = LogAbreArquivos(op.get());
    if (st != KR_SUCCESS) return st;
    uint32_t slots = LogContaSlots(op->chave.tam_log, op->arq.tam_principal);
    uint32_t primeiro = op->arq.primeiro_slot;
    if (primeiro + 1 >= slots) {
      // A day file without records (a header left by an insert that never completed) must not hide the
      // companies after it: the scan passes on to the next one.
      (void)LogFechaOperacao(op.get());
      viu_vazio = true;
      continue;
    }

    uint32_t slot;
    bool tras = b->direcao == KR_LOG_BUSCA_TRAS;
    if (nsu != nullptr) {
      uint32_t k = 0;
      st = LogNsuParaSlot(op->arq, op->chave, nsu, op->chave.tam_log, &k);
      if (st != KR_SUCCESS) {
        (void)LogFechaOperacao(op.get());
        return st;
      }
      // The first read steps once before reading: without `apos` it must land on the NSU itself.
      if (tras) {
        slot = apos ? k : k + 1;
      } else {
        slot = apos ? k : k - 1;
        if (slot < primeiro) slot = primeiro;
      }
    } else {
      slot = tras ? slots : primeiro;
    }

    b->empresa = empresa;
    b->op = std::move(op);
    b->slots = slots;
    b->primeiro = primeiro;
    b->slot = slot;
    b->leu = false;
    return KR_SUCCESS;
  }
  return viu_vazio ? KR_ENODATA : KR_FINISHED;
}

int Definicao(LogDefinition* def, LogDefinition** out) {
  return KR_LogObtemDefinicao(def, out);
}

}  // namespace

void LogBuscaDeleter::operator()(LogBusca* busca) const noexcept {
  if (busca == nullptr) return;
  (void)FechaArquivo(busca);
  std::default_delete<LogBusca>()(busca);
}

int KR_LogIniciaBusca(LogDefinition* def, LogBuscaPtr& out, const char* empresa, const char* estab,
                      const char* mmdd, const char* nsu, int direcao, bool apos) {
  KR_TRACE_ROUTINE(kLogTag);
  out.reset();
  if (direcao != KR_LOG_BUSCA_FRENTE && direcao != KR_LOG_BUSCA_TRAS) return KR_EINVAL;
  LogDefinition* d = nullptr;
  int st = Definicao(def, &d);
  if (st != KR_SUCCESS) return st;

  LogBuscaPtr b;
  try {
    b.reset(std::make_unique<LogBusca>().release());
    b->estab.assign(estab ? estab : "", estab ? strnlen(estab, kTamEmpresa) : 0);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  b->def = d;
  b->direcao = direcao;
  // The day is fixed once: the companies' keys must all name the same day, even past midnight.
  LogKey chave;
  st = LogMontaChave(d, &chave, "00000000", nullptr, mmdd, nullptr, true);
  if (st != KR_SUCCESS) return st;
  std::memcpy(b->mmdd, chave.data + 4, 4);

  st = MontaEmpresas(b.get(), empresa);
  if (st != KR_SUCCESS) return st;
  st = Posiciona(b.get(), nsu, apos);
  if (st != KR_SUCCESS) return st;
  out = std::move(b);
  return KR_SUCCESS;
}

int KR_LogLeBusca(LogDefinition* def, LogBusca* busca, void* principal, void* extensao) {
  KR_TRACE_ROUTINE(kLogTag);
  (void)def;  // the scan keeps the definition it was started with
  if (busca == nullptr || principal == nullptr) return KR_EINVAL;
  LogBusca* b = busca;
  if (b->encerrada) return KR_FINISHED;
  for (;;) {
    if (!b->op) {
      int st = Posiciona(b, nullptr, false);
      if (st == KR_FINISHED || st == KR_ENODATA) {
        b->encerrada = true;
        return KR_FINISHED;
      }
      if (st != KR_SUCCESS) return st;
    }
    bool valido;
    if (b->direcao == KR_LOG_BUSCA_TRAS) {
      valido = b->slot > b->primeiro + 1;
      if (valido) --b->slot;
    } else {
      valido = b->slot + 1 < b->slots;
      if (valido) ++b->slot;
    }
    if (!valido) {
      int st = FechaArquivo(b);
      if (st != KR_SUCCESS) return st;
      continue;
    }
    b->leu = false;
    int st = LogLeRegistro(b->op.get(), b->slot, principal, extensao);
    if (st == KR_ENOENT) continue;  // another network's or company's record
    b->leu = st == KR_SUCCESS;
    return st;
  }
}

int KR_LogBuscaPosicao(const LogBusca* busca, char nsu[7], char mmdd[5]) {
  if (busca == nullptr || !busca->leu || !busca->op) return KR_EINVAL;
  uint32_t k = busca->slot;
  int st = LogSlotParaNsu(busca->op->arq, busca->op->chave, &k, nsu);
  if (st != KR_SUCCESS) return st;
  std::memcpy(mmdd, busca->mmdd, sizeof busca->mmdd);
  return KR_SUCCESS;
}

int KR_LogGravaBusca(LogDefinition* def, LogBusca* busca, void* principal, const void* extensao, int flags) {
  KR_TRACE_ROUTINE(kLogTag);
  (void)def;
  if (busca == nullptr || principal == nullptr) return KR_EINVAL;
  char nsu[7];
  char mmdd[5];
  int st = KR_LogBuscaPosicao(busca, nsu, mmdd);
  if (st != KR_SUCCESS) return st;
  return KR_LogGravaCache(busca->def, busca->empresa.c_str(), busca->estab.c_str(), principal, extensao, nsu,
                          mmdd, flags);
}

int KR_LogFinalizaBusca(LogDefinition* def, LogBuscaPtr& busca) {
  (void)def;
  if (!busca) return KR_SUCCESS;
  int st = FechaArquivo(busca.get());
  busca.reset();
  return st;
}

// ---- Scan of recent days --------------------------------------------------------------------------------

namespace {

struct ContextoVarredura {
  LogDefinition* def = nullptr;
  int dias = 0;
  LogVisitanteDia visitante_dia = nullptr;
  LogVisitanteBuffer visitante_buffer = nullptr;
  int64_t agora_us = 0;
  std::vector<unsigned char> principal, extensao, buffer;
  std::shared_ptr<std::atomic<bool>> terminou;  // set by a scan thread as it ends
};

// "MMDD" of the local day `dias` days before `agora_us`. Noon keeps a day of 23 or 25 hours from moving
// the result.
int DiaAnterior(int64_t agora_us, int dias, char mmdd[5]) {
  KR_TimeParts p{};
  int st = KR_TimeLocalAt(agora_us, &p);
  if (st != KR_SUCCESS) return st;
  p.day -= dias;
  p.hour = 12;
  p.minute = p.second = p.millisecond = 0;
  p.isdst = -1;
  int64_t us = 0;
  st = KR_TimeFromLocal(&p, &us);
  if (st == KR_SUCCESS) st = KR_TimeLocalAt(us, &p);
  if (st != KR_SUCCESS) return st;
  std::snprintf(mmdd, 5, "%02u%02u", static_cast<unsigned>(p.month) % 100u,
                static_cast<unsigned>(p.day) % 100u);
  return KR_SUCCESS;
}

void VarreDia(ContextoVarredura& c, const char* mmdd) {
  LogBuscaPtr b;
  int st = KR_LogIniciaBusca(c.def, b, nullptr, nullptr, mmdd, nullptr, KR_LOG_BUSCA_TRAS, false);
  if (st != KR_SUCCESS) {
    if (st != KR_FINISHED && st != KR_ENODATA) {
      LogMensagem("KR_LogVarreTudo", __LINE__, "Varredura do dia %s nao iniciada: %s", mmdd,
                  KR_StatusName(st));
    }
    return;
  }
  void* principal = c.principal.data();
  void* extensao = c.extensao.empty() ? nullptr : c.extensao.data();
  for (;;) {
    st = KR_LogLeBusca(c.def, b.get(), principal, extensao);
    if (st == KR_FINISHED) break;
    if (st != KR_SUCCESS) {
      // One unreadable record must not keep the records after it from being visited.
      LogMensagem("KR_LogVarreTudo", __LINE__, "Registro ilegivel na varredura do dia %s: %s", mmdd,
                  KR_StatusName(st));
      continue;
    }
    if (c.visitante_dia != nullptr) {
      short r = c.visitante_dia(principal, extensao, mmdd);
      if (r < 0) {
        st = KR_LogGravaBusca(c.def, b.get(), principal, extensao, KR_LOG_FLAG_REGRAVACAO);
        if (st != KR_SUCCESS) {
          LogMensagem("KR_LogVarreTudo", __LINE__, "Regravacao na varredura do dia %s falhou: %s", mmdd,
                      KR_StatusName(st));
        }
      }
      if (r & 1) break;
    } else if (c.visitante_buffer(principal, extensao, c.buffer.data()) != 0) {
      break;
    }
  }
  (void)KR_LogFinalizaBusca(c.def, b);
}

int Executa(ContextoVarredura& c) {
  KR_TRACE_ROUTINE(kLogTag);
  for (int d = 0; d <= c.dias; ++d) {
    char mmdd[5];
    if (DiaAnterior(c.agora_us, d, mmdd) != KR_SUCCESS) continue;
    VarreDia(c, mmdd);
  }
  return KR_SUCCESS;
}

int RotinaVarredura(void* arg) {
  std::unique_ptr<ContextoVarredura> c(static_cast<ContextoVarredura*>(arg));
  std::shared_ptr<std::atomic<bool>> terminou = c->terminou;
  int st = Executa(*c);
  c.reset();
  if (terminou) terminou->store(true);
  return st;
}

// Scan threads that nobody else joins. The destructor (at exit) joins those still running, so a rewrite
// under way is never cut off by the end of the process.
struct ThreadsVarredura {
  struct Entrada {
    KR_Thread thread;
    std::shared_ptr<std::atomic<bool>> terminou;
  };
  std::mutex mutex;  // hold it to touch `lista`
  std::list<Entrada> lista;

  // Joins the threads that have ended, so the list does not grow with every scan of a long-lived process.
  void ColheTerminadas() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = lista.begin(); it != lista.end();) {
      if (it->terminou->load()) {
        (void)KR_ThreadJoin(&it->thread, nullptr);
        it = lista.erase(it);
      } else {
        ++it;
      }
    }
  }
};

ThreadsVarredura& Threads() {
  static ThreadsVarredura t;
  return t;
}

}  // namespace

int KR_LogVarreTudo(LogDefinition* def, int dias_anteriores, LogVisitanteDia visitante_dia,
                    LogVisitanteBuffer visitante_buffer, bool em_thread, std::size_t tam_buffer,
                    KR_Thread* thread) {
  KR_TRACE_ROUTINE(kLogTag);
  if (dias_anteriores < 0 || (visitante_dia == nullptr && visitante_buffer == nullptr)) return KR_EINVAL;
  if (thread != nullptr && (!em_thread || thread->joinable())) return KR_EINVAL;
  LogDefinition* d = nullptr;
  int st = Definicao(def, &d);
  if (st != KR_SUCCESS) return st;

  std::unique_ptr<ContextoVarredura> c;
  try {
    c = std::make_unique<ContextoVarredura>();
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  c->def = d;
  c->dias = dias_anteriores;
  c->visitante_dia = visitante_dia;
  c->visitante_buffer = visitante_dia ? nullptr : visitante_buffer;
  c->agora_us = KR_TimeNowUs();
  try {
    c->principal.assign(static_cast<std::size_t>(d->tam_principal > 0 ? d->tam_principal : 1), 0);
    if (d->tam_extensao > 0) c->extensao.assign(static_cast<std::size_t>(d->tam_extensao), 0);
    c->buffer.assign(tam_buffer + 1, 0);
    if (em_thread) c->terminou = std::make_shared<std::atomic<bool>>(false);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  if (!em_thread) return Executa(*c);

  KR_ThreadAttr attr;
  attr.name = "VarreTudo";
  if (thread != nullptr) {
    ContextoVarredura* arg = c.release();
    st = KR_ThreadInit(thread, RotinaVarredura, arg, 0, &attr);
    if (st != KR_SUCCESS) c.reset(arg);
    return st;
  }
  ThreadsVarredura& threads = Threads();
  threads.ColheTerminadas();
  try {
    std::lock_guard<std::mutex> lock(threads.mutex);
    threads.lista.emplace_back();
    ThreadsVarredura::Entrada& e = threads.lista.back();
    e.terminou = c->terminou;
    ContextoVarredura* arg = c.release();
    st = KR_ThreadInit(&e.thread, RotinaVarredura, arg, 0, &attr);
    if (st != KR_SUCCESS) {
      c.reset(arg);
      threads.lista.pop_back();
    }
    return st;
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
}

int KR_LogAguardaVarreduras() {
  ThreadsVarredura& threads = Threads();
  std::list<ThreadsVarredura::Entrada> lista;
  {
    std::lock_guard<std::mutex> lock(threads.mutex);
    lista.swap(threads.lista);
  }
  int primeiro = KR_SUCCESS;
  for (ThreadsVarredura::Entrada& e : lista) {
    int r = KR_SUCCESS;
    int st = KR_ThreadJoin(&e.thread, &r);
    if (st == KR_SUCCESS) st = r;
    if (primeiro == KR_SUCCESS) primeiro = st;
  }
  return primeiro;
}
