// Driver channels: the module's side of the queues it shares with the communication drivers.
//
// Per network number there is one pair of buffered channels. The send channel keeps what the module hands
// it in a ring and a sender thread writes it to the driver's queue "Zentu/Drivers/TX-" + N (N the network
// number in base 36), re-opening the queue whenever the driver went away; the receive channel's thread
// creates "Zentu/Drivers/RX-" + N, reads whatever the driver writes and keeps it in the channel's ring until
// the module takes it. Sending therefore never waits for the driver, only (bounded) for room in the ring.
//
// A message older than 20 seconds (measured on the settable wall clock, KR_TimeNowUs) never leaves the send
// ring: the host transaction it belongs to has been given up by then.
//
// Concurrency: each channel's lock guards its rings, counters and closing flag; waiting releases it. The
// channel table has its own lock, taken only to find or add a pair and never while a channel's lock is
// held. Callers may hold the module lock; nothing here takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kr_process.h"

// ---- Constants ------------------------------------------------------------------------------------------

inline constexpr std::size_t kCanalTamDados = 60000;  // bytes of a channel's data ring
inline constexpr std::size_t kCanalSlots = 100;       // messages a channel holds at most

// Control messages of the queues: a process announces itself (4096) and acknowledges an announcement
// (8192). A channel counts requests for them instead of queueing bytes.
inline constexpr int kControleAnuncio = 4096;
inline constexpr int kControleConfirmacao = 8192;

// Registration flags.
inline constexpr int kCanalFlagDirecao = 0x01;  // part of the table key together with the network number
inline constexpr int kCanalFlagLocal = 0x04;    // no queue and no threads: the rings alone
inline constexpr int kCanalFlagThread = 0x10;   // accepted and ignored (a thread option of old callers)
inline constexpr int kCanalFlagsModulo = 3;     // what the module registers with

// Queue flags of the driver queues: mailslot transport with control messages for registration mode 0 (the
// module's), the legacy split mailslot otherwise.
inline constexpr int kFilaFlagsModo0 = 65;
inline constexpr int kFilaFlagsOutrosModos = 7;

inline constexpr char kPrefixoFilaTx[] = "Zentu/Drivers/TX-";
inline constexpr char kPrefixoFilaRx[] = "Zentu/Drivers/RX-";

// How long a send waits for room in a full ring, and how old a message may get before it is dropped.
inline constexpr long kCanalEsperaEnvioMs = 2000;
inline constexpr int64_t kCanalIdadeMaxUs = 20 * int64_t{1000000};
// Pauses of the channel threads after a failed send (re-open) and a failed create or read.
inline constexpr long kCanalPausaEnvioMs = 250;
inline constexpr long kCanalPausaRecepcaoMs = 100;

// Writes prefixo + the network number in base 36 with lower-case digits (69 -> "1x") into out.
// KR_EINVAL for a negative number or null arguments, KR_ENAMETOOLONG when it does not fit.
[[nodiscard]] int NomeFilaDriver(const char* prefixo, int rede, char* out, std::size_t size);

// ---- Rings ----------------------------------------------------------------------------------------------

// The two rings of a channel and its control counters, without any locking: a 60000-byte data ring written
// circularly and a 100-slot ring of messages (offset, length, time queued), oldest first.
class AnelCanal {
 public:
  // What Retira took: a control message (controle 4096 or 8192, nothing copied) or a data message.
  struct Retirada {
    int controle = 0;
    std::size_t tamanho = 0;  // the message's length, also when it was dropped
    int64_t hora_us = 0;      // settable-clock time it was queued; 0 for a control message
    bool descartada = false;  // longer than the caller's buffer: dropped, nothing copied
  };

  AnelCanal();  // may throw std::bad_alloc

  // A message of n bytes fits when the data ring has n free bytes and fewer than 100 messages are queued.
  [[nodiscard]] bool Cabe(std::size_t n) const noexcept { return n <= livres_ && contagem_ < kCanalSlots; }
  // Copies the message in (false, nothing changed, when it does not fit).
  [[nodiscard]] bool Enfileira(const void* dados, std::size_t n, int64_t hora_us) noexcept;
  // Counts a request for control message 4096 or 8192; KR_EINVAL for any other code.
  [[nodiscard]] int PedeControle(int codigo) noexcept;
  // Takes the next item: a pending control request first (8192 before 4096), else the oldest message,
  // copied to out when it fits `cap` and dropped otherwise. False when there is nothing to take.
  [[nodiscard]] bool Retira(void* out, std::size_t cap, Retirada* r) noexcept;

  [[nodiscard]] std::size_t livres() const noexcept { return livres_; }
  [[nodiscard]] std::size_t mensagens() const noexcept { return contagem_; }
  [[nodiscard]] unsigned controles(int codigo) const noexcept;
  [[nodiscard]] bool vazio() const noexcept {
    return contagem_ == 0 && pendentes_4096_ == 0 && pendentes_8192_ == 0;
  }

 private:
  struct Slot {
    std::size_t inicio = 0;
    std::size_t tamanho = 0;
    int64_t hora_us = 0;
  };
  std::unique_ptr<uint8_t[]> dados_;
  Slot slots_[kCanalSlots];
  std::size_t cabeca_ = 0;  // slot of the oldest message
  std::size_t contagem_ = 0;
  std::size_t escrita_ = 0;  // data offset where the next message goes
  std::size_t livres_ = kCanalTamDados;
  unsigned pendentes_4096_ = 0;
  unsigned pendentes_8192_ = 0;
};

// ---- Channel --------------------------------------------------------------------------------------------

// A ring with its lock and the two waits: message-queued (takers wait on it) and space-freed (producers
// wait on it). The queue and thread of a registered channel live in libcomdrivers.cc.
class CanalDriver {
 public:
  CanalDriver(uint16_t rede, int flags);  // may throw std::bad_alloc
  virtual ~CanalDriver() = default;
  CanalDriver(const CanalDriver&) = delete;
  CanalDriver& operator=(const CanalDriver&) = delete;

  // Creates the lock and the conditions; call once before anything else.
  [[nodiscard]] int Inicializa();

  // Queues n bytes, waiting up to espera_ms (KR_INFINITE: no limit) for room. KR_ETIMEDOUT when the room
  // did not come in time (the status names are printed on standard error), KR_EMSGSIZE for a message that
  // could never fit, KR_ESHUTDOWN once the channel is closing.
  [[nodiscard]] int Enfileira(const void* dados, std::size_t n, long espera_ms);
  // Counts a request for a control message and wakes a taker.
  [[nodiscard]] int PedeControle(int codigo);
  // Takes the next item (see AnelCanal::Retira), waiting up to espera_ms for one. KR_ETIMEDOUT when none
  // came, KR_ESHUTDOWN once the channel is closing.
  [[nodiscard]] int Retira(void* out, std::size_t cap, long espera_ms, AnelCanal::Retirada* r);
  // Waits up to ms or until the channel closes; true when it is closing.
  bool Pausa(long ms);

  // Sets the closing flag and wakes every waiter. Irreversible.
  void Encerra();
  [[nodiscard]] bool encerrando();

  // Snapshots for diagnostics and tests.
  [[nodiscard]] int esperando_espaco();
  [[nodiscard]] int esperando_mensagem();
  [[nodiscard]] std::size_t mensagens();
  [[nodiscard]] unsigned controles(int codigo);

  [[nodiscard]] uint16_t rede() const noexcept { return rede_; }
  [[nodiscard]] int flags() const noexcept { return flags_; }

 protected:
  KR_Mutex lock_;
  bool encerrando_ = false;  // guarded by lock_

 private:
  const uint16_t rede_;
  const int flags_;
  KR_Cond msg_enfileirada_;
  KR_Cond espaco_liberado_;
  int esperando_msg_ = 0;     // guarded by lock_
  int esperando_espaco_ = 0;  // guarded by lock_
  AnelCanal anel_;            // guarded by lock_
};

// ---- Channel table --------------------------------------------------------------------------------------

// Registers the pair of `rede` (0..65535): returns the index of an existing pair with that number and the
// same direction bit, or creates one (rings, queue names, and the sender and receiver threads unless
// kCanalFlagLocal is set). -1 when memory or a thread could not be had, or for a number out of range.
[[nodiscard]] int RegistraCanalDriver(int rede, int flags, int modo);

// Queues `tamanho` bytes on the send channel of `rede`, waiting up to 2000 ms for room. Returns tamanho on
// success, 0 on failure, -1 when no pair has that number.
[[nodiscard]] int EnviaCanalDriver(int rede, const void* dados, int tamanho);

// Takes the oldest message of the receive channel of `rede`, waiting up to espera_ms (KR_INFINITE: no
// limit). Returns its length; 0 when it was longer than `tamanho` (it is dropped), when none came in time
// or the channel is closing; -1 when no pair has that number.
[[nodiscard]] int RecebeCanalDriver(int rede, void* buf, int tamanho, long espera_ms);

// The send (envio true) or receive channel of the first pair of `rede`; null when there is none. Keeps the
// channel alive while the caller holds it, also across EncerraCanaisDriver.
[[nodiscard]] std::shared_ptr<CanalDriver> CanalDriverDaRede(int rede, bool envio);

// Stops every channel: closing flags, waiters woken, blocked queue reads interrupted, threads joined,
// queues closed, table emptied. Messages still queued are lost. Runs by itself at process exit; tests call
// it between cases. Registration may start afresh afterwards.
void EncerraCanaisDriver();
