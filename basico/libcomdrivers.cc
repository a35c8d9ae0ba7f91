#include "libcomdrivers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "rot_aux.h"

#include "kr_status.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "msgqueue.h"

namespace {

constexpr char kTag[] = "LIBCOMDRIVERS";

// What is left of a wait of espera_ms begun at inicio_ms (KR_INFINITE stays KR_INFINITE); 0 when over.
long Restante(long espera_ms, int64_t inicio_ms) {
  if (espera_ms < 0) return KR_INFINITE;
  const int64_t passou = KR_MonotonicMs() - inicio_ms;
  return passou >= espera_ms ? 0 : static_cast<long>(espera_ms - passou);
}

}  // namespace

int NomeFilaDriver(const char* prefixo, int rede, char* out, std::size_t size) {
  if (prefixo == nullptr || out == nullptr || size == 0) return KR_EINVAL;
  out[0] = '\0';
  char sufixo[5];
  const int rc = SufixoRede(rede, sufixo, sizeof sufixo);
  if (rc != KR_SUCCESS) return rc == KR_ERANGE ? KR_EINVAL : rc;
  const int len = std::snprintf(out, size, "%s%s", prefixo, sufixo);
  if (len < 0 || static_cast<std::size_t>(len) >= size) {
    out[0] = '\0';
    return KR_ENAMETOOLONG;
  }
  return KR_SUCCESS;
}

// ---- AnelCanal ------------------------------------------------------------------------------------------

AnelCanal::AnelCanal() : dados_(std::make_unique<uint8_t[]>(kCanalTamDados)) {}

bool AnelCanal::Enfileira(const void* dados, std::size_t n, int64_t hora_us) noexcept {
  if (!Cabe(n) || (dados == nullptr && n > 0)) return false;
  const std::size_t ate_o_fim = std::min(n, kCanalTamDados - escrita_);
  if (ate_o_fim > 0) std::memcpy(dados_.get() + escrita_, dados, ate_o_fim);
  if (n > ate_o_fim) std::memcpy(dados_.get(), static_cast<const uint8_t*>(dados) + ate_o_fim, n - ate_o_fim);
  Slot& s = slots_[(cabeca_ + contagem_) % kCanalSlots];
  s.inicio = escrita_;
  s.tamanho = n;
  s.hora_us = hora_us;
  ++contagem_;
  escrita_ = (escrita_ + n) % kCanalTamDados;
  livres_ -= n;
  return true;
}

int AnelCanal::PedeControle(int codigo) noexcept {
  if (codigo == kControleAnuncio) {
    ++pendentes_4096_;
  } else if (codigo == kControleConfirmacao) {
    ++pendentes_8192_;
  } else {
    return KR_EINVAL;
  }
  return KR_SUCCESS;
}

unsigned AnelCanal::controles(int codigo) const noexcept {
  if (codigo == kControleAnuncio) return pendentes_4096_;
  if (codigo == kControleConfirmacao) return pendentes_8192_;
  return 0;
}

bool AnelCanal::Retira(void* out, std::size_t cap, Retirada* r) noexcept {
  *r = Retirada{};
  if (pendentes_8192_ > 0) {
    --pendentes_8192_;
    r->controle = kControleConfirmacao;
    return true;
  }
  if (pendentes_4096_ > 0) {
    --pendentes_4096_;
    r->controle = kControleAnuncio;
    return true;
  }
  if (contagem_ == 0) return false;
  const Slot& s = slots_[cabeca_];
  r->tamanho = s.tamanho;
  r->hora_us = s.hora_us;
  if (s.tamanho > cap || (out == nullptr && s.tamanho > 0)) {
    r->descartada = true;
  } else {
    const std::size_t ate_o_fim = std::min(s.tamanho, kCanalTamDados - s.inicio);
    if (ate_o_fim > 0) std::memcpy(out, dados_.get() + s.inicio, ate_o_fim);
    if (s.tamanho > ate_o_fim) {
      std::memcpy(static_cast<uint8_t*>(out) + ate_o_fim, dados_.get(), s.tamanho - ate_o_fim);
    }
  }
  livres_ += s.tamanho;
  cabeca_ = (cabeca_ + 1) % kCanalSlots;
  --contagem_;
  return true;
}

// ---- CanalDriver ----------------------------------------------------------------------------------------

CanalDriver::CanalDriver(uint16_t rede, int flags) : rede_(rede), flags_(flags) {}

int CanalDriver::Inicializa() {
  KR_TRACE_ROUTINE(kTag);
  int rc = KR_MutexCreate(&lock_, KR_MutexKind::kErrorCheck);
  if (rc == KR_SUCCESS) rc = KR_CondCreate(&msg_enfileirada_);
  if (rc == KR_SUCCESS) rc = KR_CondCreate(&espaco_liberado_);
  return rc;
}

int CanalDriver::Enfileira(const void* dados, std::size_t n, long espera_ms) {
  KR_TRACE_ROUTINE(kTag);
  if (dados == nullptr && n > 0) return KR_EINVAL;
  // Waiting for room that can never come would only delay the same failure.
  if (n > kCanalTamDados) return KR_EMSGSIZE;
  const int64_t inicio = KR_MonotonicMs();
  KR_MutexLockGuard lock(lock_);
  if (!lock.owns()) return lock.status();
  int rc = KR_SUCCESS;
  int espera = KR_SUCCESS;  // the last wait's own status
  while (!encerrando_ && !anel_.Cabe(n)) {
    const long resta = Restante(espera_ms, inicio);
    if (resta == 0) {
      rc = KR_ETIMEDOUT;
      break;
    }
    ++esperando_espaco_;
    espera = KR_CondWait(&espaco_liberado_, &lock_, resta);
    --esperando_espaco_;
    if (espera != KR_SUCCESS && espera != KR_ETIMEDOUT) {
      rc = espera;
      break;
    }
  }
  if (rc == KR_SUCCESS && encerrando_) rc = KR_ESHUTDOWN;
  if (rc != KR_SUCCESS) {
    // The operators' console shows why a host message was refused even when no trace sink is set up.
    std::fprintf(stderr, "\n%s %s\n", KR_StatusName(rc), KR_StatusName(espera));
    return rc;
  }
  (void)anel_.Enfileira(dados, n, KR_TimeNowUs());
  if (esperando_msg_ > 0) (void)KR_CondBroadcast(&msg_enfileirada_);
  return KR_SUCCESS;
}

int CanalDriver::PedeControle(int codigo) {
  KR_MutexLockGuard lock(lock_);
  if (!lock.owns()) return lock.status();
  const int rc = anel_.PedeControle(codigo);
  if (rc == KR_SUCCESS && esperando_msg_ > 0) (void)KR_CondBroadcast(&msg_enfileirada_);
  return rc;
}

int CanalDriver::Retira(void* out, std::size_t cap, long espera_ms, AnelCanal::Retirada* r) {
  if (r == nullptr) return KR_EINVAL;
  const int64_t inicio = KR_MonotonicMs();
  KR_MutexLockGuard lock(lock_);
  if (!lock.owns()) return lock.status();
  for (;;) {
    if (encerrando_) return KR_ESHUTDOWN;
    if (anel_.Retira(out, cap, r)) break;
    const long resta = Restante(espera_ms, inicio);
    if (resta == 0) return KR_ETIMEDOUT;
    ++esperando_msg_;
    const int w = KR_CondWait(&msg_enfileirada_, &lock_, resta);
    --esperando_msg_;
    if (w != KR_SUCCESS && w != KR_ETIMEDOUT) return w;
  }
  if (r->controle == 0 && esperando_espaco_ > 0) (void)KR_CondBroadcast(&espaco_liberado_);
  return KR_SUCCESS;
}

bool CanalDriver::Pausa(long ms) {
  const int64_t inicio = KR_MonotonicMs();
  KR_MutexLockGuard lock(lock_);
  if (!lock.owns()) return false;
  // Any condition will do: the channel's waiters are woken by Encerra whichever they wait on, and a wake-up
  // for another reason only goes round the loop.
  while (!encerrando_) {
    const long resta = Restante(ms, inicio);
    if (resta == 0) break;
    const int w = KR_CondWait(&espaco_liberado_, &lock_, resta);
    if (w != KR_SUCCESS && w != KR_ETIMEDOUT) break;
  }
  return encerrando_;
}

void CanalDriver::Encerra() {
  KR_MutexLockGuard lock(lock_);
  if (!lock.owns()) return;
  encerrando_ = true;
  (void)KR_CondBroadcast(&msg_enfileirada_);
  (void)KR_CondBroadcast(&espaco_liberado_);
}

bool CanalDriver::encerrando() {
  KR_MutexLockGuard lock(lock_);
  return encerrando_;
}

int CanalDriver::esperando_espaco() {
  KR_MutexLockGuard lock(lock_);
  return esperando_espaco_;
}

int CanalDriver::esperando_mensagem() {
  KR_MutexLockGuard lock(lock_);
  return esperando_msg_;
}

std::size_t CanalDriver::mensagens() {
  KR_MutexLockGuard lock(lock_);
  return anel_.mensagens();
}

unsigned CanalDriver::controles(int codigo) {
  KR_MutexLockGuard lock(lock_);
  return anel_.controles(codigo);
}

// ---- Channel table and threads --------------------------------------------------------------------------

namespace {

// A registered channel: the ring, and the queue its thread serves.
struct CanalComFila : CanalDriver {
  CanalComFila(uint16_t rede, int flags) : CanalDriver(rede, flags) {}

  char nome[64] = "";  // logical queue name; empty for a local channel
  int flags_fila = 0;
  CanalComFila* parceiro = nullptr;
  // Touched only by the channel's thread.
  bool reabrir = true;
  // Replaced only by the channel's thread, always under lock_, so that EncerraCanaisDriver can interrupt a
  // blocked read without racing a close; the thread itself uses it without the lock.
  KR_MsgQueuePtr fila;
  KR_Thread thread;

  // Keeps a freshly created queue unless the channel is closing (then closes it and returns false).
  bool InstalaFila(KR_MsgQueuePtr& nova) {
    {
      KR_MutexLockGuard lock(lock_);
      if (lock.owns() && !encerrando_) {
        fila = std::move(nova);
        return true;
      }
    }
    (void)KR_MsgQueueClose(nova);
    return false;
  }
  void FechaFila() {
    KR_MsgQueuePtr velha;
    {
      KR_MutexLockGuard lock(lock_);
      velha = std::move(fila);
    }
    (void)KR_MsgQueueClose(velha);
  }
  void InterrompeLeitura() {
    KR_MutexLockGuard lock(lock_);
    if (lock.owns() && fila) (void)KR_MsgQueueInterrupt(fila.get());
  }
};

class TabelaCanais {
 public:
  ~TabelaCanais() { Encerra(); }

  int Registra(int rede, int flags, int modo);
  std::shared_ptr<CanalComFila> Procura(int rede, bool envio);
  void Encerra();

 private:
  std::mutex mu_;
  // Entry i of both arrays is one pair. Guarded by mu_.
  std::vector<std::shared_ptr<CanalComFila>> envio_;
  std::vector<std::shared_ptr<CanalComFila>> recepcao_;
};

// Destroyed at process exit, after main returns or exit() is called: the channel threads are stopped and
// joined then, so none of them runs on while the statics they use go away.
TabelaCanais& Tabela() {
  static TabelaCanais tabela;
  return tabela;
}

bool Velha(int64_t hora_us) {
  return KR_TimeNowUs() - hora_us > kCanalIdadeMaxUs;
}

// One attempt to hand the item to the driver. Re-opens the queue when needed and then asks for the
// announcement, so a driver that came (back) learns that the module is there.
int TransmiteUmaVez(CanalComFila* c, const uint8_t* buf, const AnelCanal::Retirada& item) {
  if (c->reabrir && !c->fila) {
    KR_MsgQueuePtr nova;
    const int rc = KR_MsgQueueOpen(nova, c->nome, c->flags_fila);
    if (rc != KR_SUCCESS) return rc;
    if (!c->InstalaFila(nova)) return KR_ESHUTDOWN;
    // One announcement pending is enough, however often the driver came and went meanwhile.
    if (item.controle != kControleAnuncio && c->controles(kControleAnuncio) == 0) {
      (void)c->PedeControle(kControleAnuncio);
    }
  }
  if (item.controle != 0) {
    const int rc = KR_MsgQueueControl(c->fila.get(), item.controle, nullptr, 0);
    // A queue without control messages (the legacy flags) simply has no announcements to make.
    return rc == KR_ENOSYS ? KR_SUCCESS : rc;
  }
  return KR_MsgQueueWrite(c->fila.get(), buf, item.tamanho);
}

// Sends one item, re-opening and retrying every 250 ms until it goes or grows older than 20 s.
void Transmite(CanalComFila* c, const uint8_t* buf, const AnelCanal::Retirada& item) {
  bool avisou = false;
  for (;;) {
    if (Velha(item.hora_us)) {
      KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Mensagem de %zu bytes descartada: 20 s sem envio para %s",
                   item.tamanho, c->nome);
      return;
    }
    const int rc = TransmiteUmaVez(c, buf, item);
    if (rc == KR_SUCCESS) {
      c->reabrir = false;
      return;
    }
    if (rc == KR_ESHUTDOWN) return;
    if (!avisou) {
      // Once per message: a driver that stays away would otherwise fill the trace four times a second.
      KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Envio para %s falhou (%s); reabrindo a fila", c->nome,
                   KR_StatusName(rc));
      avisou = true;
    }
    c->FechaFila();
    c->reabrir = true;
    if (c->Pausa(kCanalPausaEnvioMs)) return;
  }
}

int ThreadEnvio(void* arg) {
  auto* c = static_cast<CanalComFila*>(arg);
  KR_TRACE_ROUTINE(kTag);
  std::vector<uint8_t> buf(kCanalTamDados);
  for (;;) {
    AnelCanal::Retirada item;
    const int rc = c->Retira(buf.data(), buf.size(), KR_INFINITE, &item);
    if (rc == KR_ESHUTDOWN) break;
    if (rc != KR_SUCCESS) {
      if (c->Pausa(kCanalPausaEnvioMs)) break;
      continue;
    }
    // A control message has no time of its own: it ages from the moment it is taken.
    if (item.controle != 0) item.hora_us = KR_TimeNowUs();
    Transmite(c, buf.data(), item);
  }
  c->FechaFila();
  return 0;
}

int ThreadRecepcao(void* arg) {
  auto* c = static_cast<CanalComFila*>(arg);
  KR_TRACE_ROUTINE(kTag);
  std::vector<uint8_t> buf(kCanalTamDados);
  bool avisou_criacao = false;
  while (!c->encerrando()) {
    if (c->reabrir) {
      KR_MsgQueuePtr nova;
      const int rc = KR_MsgQueueCreate(nova, c->nome, c->flags_fila);
      if (rc != KR_SUCCESS) {
        if (!avisou_criacao) {
          KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Criacao de %s falhou (%s)", c->nome, KR_StatusName(rc));
          avisou_criacao = true;
        }
        if (c->Pausa(kCanalPausaRecepcaoMs)) break;
        continue;
      }
      if (!c->InstalaFila(nova)) break;
      c->reabrir = false;
      avisou_criacao = false;
    }
    std::size_t n = 0;
    const int rc = KR_MsgQueueRead(c->fila.get(), buf.data(), buf.size(), &n);
    if (rc == KR_SUCCESS) {
      if (c->Enfileira(buf.data(), n, KR_INFINITE) == KR_ESHUTDOWN) break;
      continue;
    }
    // The driver's announcement needs no answer here; an interrupt means the channel is closing (the loop
    // condition decides).
    if (rc == KR_NEGREQUEST || rc == KR_EINTR) continue;
    if (rc == KR_EMSGSIZE) {
      // The queue layer has discarded the one message already. Re-creating the queue for it, as for a
      // broken queue, would also throw away whatever the driver queued behind it.
      KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Mensagem maior que %zu bytes descartada em %s", buf.size(),
                   c->nome);
      continue;
    }
    if (rc == KR_EBADMSG) {
      // The same for a malformed piece sequence or frame: the queue layer dropped the bad unit and the
      // queue itself is sound. Re-creating it would lose the host answers queued behind the bad one and
      // cut off the driver's open handle.
      KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Mensagem malformada descartada em %s", c->nome);
      continue;
    }
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Leitura de %s falhou (%s); recriando a fila", c->nome,
                 KR_StatusName(rc));
    c->FechaFila();
    c->reabrir = true;
    if (c->Pausa(kCanalPausaRecepcaoMs)) break;
  }
  c->FechaFila();
  return 0;
}

void EncerraPar(const std::shared_ptr<CanalComFila>& envio, const std::shared_ptr<CanalComFila>& recepcao) {
  for (CanalComFila* c : {envio.get(), recepcao.get()}) {
    if (c == nullptr) continue;
    c->Encerra();
    c->InterrompeLeitura();
  }
  for (CanalComFila* c : {envio.get(), recepcao.get()}) {
    if (c == nullptr) continue;
    if (c->thread.joinable()) (void)KR_ThreadJoin(&c->thread, nullptr);
    c->FechaFila();
  }
}

int TabelaCanais::Registra(int rede, int flags, int modo) {
  KR_TRACE_ROUTINE(kTag);
  if (rede < 0 || rede > UINT16_MAX) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Rede %d fora da faixa dos canais", rede);
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < envio_.size(); ++i) {
    if (envio_[i]->rede() == rede &&
        (envio_[i]->flags() & kCanalFlagDirecao) == (flags & kCanalFlagDirecao)) {
      return static_cast<int>(i);
    }
  }
  std::shared_ptr<CanalComFila> envio;
  std::shared_ptr<CanalComFila> recepcao;
  try {
    envio = std::make_shared<CanalComFila>(static_cast<uint16_t>(rede), flags);
    recepcao = std::make_shared<CanalComFila>(static_cast<uint16_t>(rede), flags);
    envio_.reserve(envio_.size() + 1);
    recepcao_.reserve(recepcao_.size() + 1);
  } catch (const std::bad_alloc&) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Sem memoria para os canais da rede %d", rede);
    return -1;
  }
  if (envio->Inicializa() != KR_SUCCESS || recepcao->Inicializa() != KR_SUCCESS) return -1;
  const bool local = (flags & kCanalFlagLocal) != 0;
  if (!local) {
    if (NomeFilaDriver(kPrefixoFilaTx, rede, envio->nome, sizeof envio->nome) != KR_SUCCESS ||
        NomeFilaDriver(kPrefixoFilaRx, rede, recepcao->nome, sizeof recepcao->nome) != KR_SUCCESS) {
      return -1;
    }
  }
  envio->flags_fila = recepcao->flags_fila = modo == 0 ? kFilaFlagsModo0 : kFilaFlagsOutrosModos;
  envio->parceiro = recepcao.get();
  recepcao->parceiro = envio.get();
  if (!local) {
    KR_ThreadAttr attr_tx;
    attr_tx.name = "comdrivers-tx";
    KR_ThreadAttr attr_rx;
    attr_rx.name = "comdrivers-rx";
    int rc = KR_ThreadInit(&envio->thread, ThreadEnvio, envio.get(), 0, &attr_tx);
    if (rc == KR_SUCCESS) rc = KR_ThreadInit(&recepcao->thread, ThreadRecepcao, recepcao.get(), 0, &attr_rx);
    if (rc != KR_SUCCESS) {
      KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Threads dos canais da rede %d: %s", rede, KR_StatusName(rc));
      EncerraPar(envio, recepcao);
      return -1;
    }
  }
  envio_.push_back(std::move(envio));
  recepcao_.push_back(std::move(recepcao));
  return static_cast<int>(envio_.size() - 1);
}

std::shared_ptr<CanalComFila> TabelaCanais::Procura(int rede, bool envio) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto& lista = envio ? envio_ : recepcao_;
  for (const auto& c : lista) {
    if (c->rede() == rede) return c;
  }
  return nullptr;
}

void TabelaCanais::Encerra() {
  std::vector<std::shared_ptr<CanalComFila>> envio;
  std::vector<std::shared_ptr<CanalComFila>> recepcao;
  {
    std::lock_guard<std::mutex> lock(mu_);
    envio.swap(envio_);
    recepcao.swap(recepcao_);
  }
  for (std::size_t i = 0; i < envio.size(); ++i)
    EncerraPar(envio[i], recepcao[i]);
}

}  // namespace

int RegistraCanalDriver(int rede, int flags, int modo) {
  return Tabela().Registra(rede, flags, modo);
}

int EnviaCanalDriver(int rede, const void* dados, int tamanho) {
  KR_TRACE_ROUTINE(kTag);
  const std::shared_ptr<CanalComFila> c = Tabela().Procura(rede, true);
  if (!c) return -1;
  if (tamanho < 0 || (dados == nullptr && tamanho > 0)) return 0;
  return c->Enfileira(dados, static_cast<std::size_t>(tamanho), kCanalEsperaEnvioMs) == KR_SUCCESS ? tamanho
                                                                                                   : 0;
}

int RecebeCanalDriver(int rede, void* buf, int tamanho, long espera_ms) {
  KR_TRACE_ROUTINE(kTag);
  const std::shared_ptr<CanalComFila> c = Tabela().Procura(rede, false);
  if (!c) return -1;
  if (tamanho < 0 || (buf == nullptr && tamanho > 0)) return 0;
  AnelCanal::Retirada item;
  if (c->Retira(buf, static_cast<std::size_t>(tamanho), espera_ms, &item) != KR_SUCCESS) return 0;
  if (item.controle != 0) return 0;
  if (item.descartada) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Mensagem de %zu bytes maior que o buffer de %d descartada",
                 item.tamanho, tamanho);
    return 0;
  }
  return static_cast<int>(item.tamanho);
}

std::shared_ptr<CanalDriver> CanalDriverDaRede(int rede, bool envio) {
  return Tabela().Procura(rede, envio);
}

void EncerraCanaisDriver() {
  Tabela().Encerra();
}
