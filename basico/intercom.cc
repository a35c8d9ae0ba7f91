#include "intercom.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "kr_process.h"
#include "kr_status.h"
#include "kr_time.h"
#include "libcomdrivers.h"

namespace {

constexpr char kTag[] = "INTERCOM";

constexpr char kMsgErroEnvio[] = "Erro %d envio Host";
constexpr char kMsgErroRecepcao[] = "Erro Recepcao Host";

constexpr long kPausaRecepcaoMs = 500;

std::atomic<bool> g_embaralhamento{false};

struct RegioesSensiveis {
  std::mutex mu;
  KR_AuditMask regioes[kRegioesSensiveisMax];  // guarded by mu
  std::size_t n = 0;                           // guarded by mu
};

RegioesSensiveis& Regioes() {
  static RegioesSensiveis r;
  return r;
}

// The chain step of the scrambling, and its inverse.
void EncadeiaCarga(uint8_t* p, std::size_t n) {
  uint8_t a = 0;
  for (std::size_t i = 0; i < n; ++i) {
    a = static_cast<uint8_t>(a ^ static_cast<uint8_t>((p[i] ^ 0x35) + 41));
    p[i] = a;
  }
}

void DesencadeiaCarga(uint8_t* p, std::size_t n) {
  uint8_t anterior = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t s = p[i];
    p[i] = static_cast<uint8_t>(static_cast<uint8_t>((anterior ^ s) - 41) ^ 0x35);
    anterior = s;
  }
}

// Swaps the pairs (i, m + 1 - i) for the i that the middle byte's value picks. The middle byte never moves
// and the pairs are disjoint, so the shuffle is its own inverse.
void MisturaCarga(uint8_t* p, std::size_t n) {
  if (n == 0) return;
  const std::size_t m = n - 1;
  const std::size_t meio = m / 2;
  const std::size_t passo = p[meio] % 5 + 1;
  std::size_t i = 1;
  std::size_t j = m;
  while (i < meio) {
    if (j != meio) std::swap(p[i], p[j]);
    i += passo;
    j -= passo;
  }
}

long Restante(long espera_ms, int64_t inicio_ms) {
  if (espera_ms < 0) return KR_INFINITE;
  const int64_t passou = KR_MonotonicMs() - inicio_ms;
  return passou >= espera_ms ? 0 : static_cast<long>(espera_ms - passou);
}

void Dorme(long ms) {
  const int64_t inicio = KR_MonotonicMs();
  for (long resta = ms; resta > 0; resta = Restante(ms, inicio)) {
    struct timespec ts {
      resta / 1000, (resta % 1000) * 1000000
    };
    // An interrupted sleep simply goes round again with what is left.
    (void)nanosleep(&ts, nullptr);
  }
}

}  // namespace

// ---- Envelope -------------------------------------------------------------------------------------------

int MontaEnvelope(uint8_t classe, const char* rota, const void* carga, std::size_t n, uint8_t* out,
                  std::size_t cap, std::size_t* tam) {
  if (rota == nullptr || out == nullptr || tam == nullptr || (carga == nullptr && n > 0)) return KR_EINVAL;
  if (n > cap || cap - n < kEnvCabecalho) return KR_EMSGSIZE;
  out[kEnvOffClasse] = classe;
  // Callers pass the key as text; one shorter than 8 characters must not drag in whatever follows it.
  std::memset(out + kEnvOffRota, 0, kEnvTamRota);
  std::memcpy(out + kEnvOffRota, rota, strnlen(rota, kEnvTamRota));
  if (n > 0) std::memcpy(out + kEnvOffCarga, carga, n);
  *tam = kEnvCabecalho + n;
  return KR_SUCCESS;
}

// ---- Scrambling -----------------------------------------------------------------------------------------

void EmbaralhaCarga(uint8_t* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  EncadeiaCarga(p, n);
  MisturaCarga(p, n);
}

void DesembaralhaCarga(uint8_t* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  MisturaCarga(p, n);
  DesencadeiaCarga(p, n);
}

void AtualizaEmbaralhamento(uint8_t classe) noexcept {
  const bool liga = (classe & kEnvBitEmbaralhado) != 0 || classe == kClasseLigaEmbaralhamento;
  g_embaralhamento.store(liga, std::memory_order_release);
}

bool EmbaralhamentoLigado() noexcept {
  return g_embaralhamento.load(std::memory_order_acquire);
}

// ---- Sensitive regions ----------------------------------------------------------------------------------

void LimpaRegioesSensiveis() noexcept {
  RegioesSensiveis& r = Regioes();
  std::lock_guard<std::mutex> lock(r.mu);
  r.n = 0;
}

int RegistraRegiaoSensivel(std::size_t offset, std::size_t tamanho) noexcept {
  if (offset > UINT16_MAX || tamanho > UINT16_MAX) return KR_EINVAL;
  RegioesSensiveis& r = Regioes();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.n >= kRegioesSensiveisMax) return KR_ENOSPC;
  r.regioes[r.n++] = KR_AuditMask{static_cast<uint16_t>(offset), static_cast<uint16_t>(tamanho)};
  return KR_SUCCESS;
}

// ---- Sending and receiving ------------------------------------------------------------------------------

int envia_msg_host(int classe, const char* rota, const void* carga, int tamanho) {
  KR_TRACE_ROUTINE(kTag);
  // The ring holds no envelope larger than its data ring; refusing here also keeps length + 9 from
  // overflowing and a bogus length from asking for gigabytes.
  if (rota == nullptr || tamanho < 0 || (carga == nullptr && tamanho > 0) ||
      static_cast<std::size_t>(tamanho) > kCanalTamDados - kEnvCabecalho) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgErroEnvio, 0);
    return KR_EINVAL;
  }
  const std::size_t n = static_cast<std::size_t>(tamanho);
  std::vector<uint8_t> env;
  try {
    env.resize(kEnvCabecalho + n);
  } catch (const std::bad_alloc&) {
    return KR_ENOMEM;
  }
  const bool embaralha = EmbaralhamentoLigado();
  // Bit 7 belongs to the link: it must say whether this payload is scrambled, whatever the caller passed.
  uint8_t byte_classe = static_cast<uint8_t>(classe) & kEnvMascaraClasse;
  if (embaralha) byte_classe |= kEnvBitEmbaralhado;
  std::size_t total = 0;
  int rc = MontaEnvelope(byte_classe, rota, carga, n, env.data(), env.size(), &total);
  if (rc != KR_SUCCESS) return rc;

  {
    RegioesSensiveis& r = Regioes();
    std::lock_guard<std::mutex> lock(r.mu);
    KR_TraceWriteAudit(kTag, '3', env.data() + kEnvOffCarga, n, r.regioes, r.n, __FILE__, __LINE__);
  }
  if (embaralha) EmbaralhaCarga(env.data() + kEnvOffCarga, n);

  const int enviados = EnviaCanalDriver(kRedeHost, env.data(), static_cast<int>(total));
  if (enviados <= 0) {
    KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, kMsgErroEnvio, enviados);
    return KR_EAGAIN;
  }
  return KR_SUCCESS;
}

int RecebeMsgHostCfg(void* buf, int tamanho, int opcoes) {
  return RecebeMsgHostCfgEspera(buf, tamanho, opcoes, KR_INFINITE);
}

int RecebeMsgHostCfgEspera(void* buf, int tamanho, int opcoes, long espera_ms) {
  KR_TRACE_ROUTINE(kTag);
  if (buf == nullptr || tamanho < 0) return 0;
  const bool envelope_inteiro = (opcoes & kRecebeEnvelope) != 0;
  // The whole envelope is copied only when it fits the caller's buffer; the payload alone may take it all.
  const std::size_t limite = static_cast<std::size_t>(tamanho) + (envelope_inteiro ? 0 : kEnvCabecalho);
  std::vector<uint8_t> env;
  try {
    env.resize(std::max<std::size_t>(limite, 1));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const int cap = static_cast<int>(std::min<std::size_t>(limite, INT32_MAX));
  const int64_t inicio = KR_MonotonicMs();
  for (;;) {
    const long resta = Restante(espera_ms, inicio);
    const int n = RecebeCanalDriver(kRedeHost, env.data(), cap, resta);
    if (n < 0) KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "%s", kMsgErroRecepcao);
    if (n <= 0) {
      const long pausa =
          espera_ms < 0 ? kPausaRecepcaoMs : std::min(kPausaRecepcaoMs, Restante(espera_ms, inicio));
      if (pausa <= 0) return 0;
      Dorme(pausa);
      continue;
    }
    const std::size_t total = static_cast<std::size_t>(n);
    if (total < kEnvCabecalho) {
      // Nothing to take a class or a key from; reading on would run past what the driver sent.
      KR_TRACE_MSG(kTag, KR_TRACE_LEVEL_MODULE, "Envelope do driver com %d bytes descartado", n);
      continue;
    }
    const uint8_t classe = env[kEnvOffClasse];
    AtualizaEmbaralhamento(classe);
    if ((classe & kEnvBitEmbaralhado) != 0)
      DesembaralhaCarga(env.data() + kEnvOffCarga, total - kEnvCabecalho);
    if ((opcoes & kRecebeAudit) != 0) {
      KR_TraceWriteAudit(kTag, '4', env.data(), total, nullptr, 0, __FILE__, __LINE__);
    }
    const std::size_t inicio_copia = envelope_inteiro ? 0 : kEnvCabecalho;
    const std::size_t copia = total - inicio_copia;
    if (copia > 0) std::memcpy(buf, env.data() + inicio_copia, copia);
    return static_cast<int>(copia);
  }
}
