// The module process: its state, start-up, the two receive threads and the housekeeping loop.
//
// One process per installation. `inicializa` takes the installation, reads the configuration, defines the
// transaction log, closes what a previous run left unanswered and sets up both links; then `RxPdv` (PDV
// requests) and `RxHost` (host answers) run beside the housekeeping loop of `main`. Each of the three does
// its work whole under the module lock, so at most one request, one host answer or one housekeeping pass
// is being handled at any moment, and the work areas below are never shared between two of them.
//
// Lock order: the module lock first; the PDV send lock, the driver channels' locks, the log's table locks
// and the ini cache's lock are taken inside it, never the other way round.
//
// The installation lock: an open-file-description lock on "<root>/run/zencalvane.lock", taken before
// anything else and held for the life of the process (the kernel drops it when the process ends, however
// it ends). A second module started on the same root finds it taken and leaves without touching the log,
// the queues or any file: its start-up would otherwise close the running module's transactions in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "estado_trn.h"
#include "interpdv.h"
#include "registro_trn.h"
#include "tabempresa.h"

inline constexpr int REDE_CALVANE = 69;

inline constexpr char VERSAO_MODULO[] = "6.1.0.12";

// Exit codes of the process besides the fatal ones of env_lin_status (1 to 9).
inline constexpr int SAIDA_THREAD = 401;             // a receive thread could not be created
inline constexpr int SAIDA_INSTALACAO_OCUPADA = 10;  // another module holds the installation
inline constexpr int SAIDA_SEM_INSTALACAO = 11;      // the installation lock cannot be taken at all

inline constexpr std::size_t TAM_RX_HOST = 2048;       // read from the driver
inline constexpr std::size_t TAM_AREA_RX_HOST = 4096;  // cleared after each answer

// States of the daily 08:00 cut-over.
inline constexpr int RELOGIO_INICIO = 0;
inline constexpr int RELOGIO_ANTES = 1;
inline constexpr int RELOGIO_DEPOIS = 2;

inline constexpr int PASSES_BLOQUEIO = 60;  // the block flag is re-read when the counter passes this

// The module's state: one object for the process (modulo()). Everything but the lock itself is touched
// only with the module lock held once the threads run.
struct Modulo {
  std::mutex trava;
  std::atomic<std::thread::id> dono{};  // the thread holding `trava`, for the assertions

  char data_hoje[9] = {};  // "MM/DD/YY"
  bool trace_console = false;
  int bloqueio_carga = 0;
  bool bandeiras = false;
  int estado_relogio = RELOGIO_INICIO;
  int passes = 0;

  // Work areas, cleared after every message.
  uint8_t pedido[kPdvTamBuffer] = {};
  std::size_t tam_pedido = 0;
  uint8_t resposta[kPdvTamBuffer] = {};
  uint8_t rx_host[TAM_AREA_RX_HOST] = {};
  RegistroTrn registro_consulta;  // spare record area for look-ups
  RegistroTrn registro_resposta;  // the record a host answer is about

  TabEmpresas empresas;
  TabPendentes pendentes;
  ListaDiferidos diferidos;
  Empresa* empresa_atual = nullptr;  // valid for the message being handled only
};

Modulo& modulo();

// Holds the module lock for its lifetime.
class TravaModulo {
 public:
  explicit TravaModulo(Modulo& m) : m_(m), g_(m.trava) { m_.dono.store(std::this_thread::get_id()); }
  ~TravaModulo() { m_.dono.store(std::thread::id{}); }
  TravaModulo(const TravaModulo&) = delete;
  TravaModulo& operator=(const TravaModulo&) = delete;

 private:
  Modulo& m_;
  std::lock_guard<std::mutex> g_;
};

// Debug check of the lock rule: the calling thread holds the module lock.
bool trava_modulo_tomada(const Modulo& m);

// ---- The process ----------------------------------------------------------------------------------------

// Takes the installation lock (see above). KR_SUCCESS, KR_EBUSY when another process holds it (*pid_dono
// then its process id, 0 when unknown), or the failure of creating or opening the file.
[[nodiscard]] int trava_instalacao(long* pid_dono);

void inicializa();
// The whole process: inicializa, the start line, the threads, the housekeeping loop. Returns only with
// SAIDA_THREAD; a stop ends the process from the loop with code 0.
int executa_modulo();

int RxPdv(void*);
int RxHost(void*);

// One housekeeping pass (the loop calls it once a second with the module lock held).
void passo_manutencao(Modulo& m);

// The cut-over's next state for the local time "HHMMSS"; *reabrir is set when every open company must be
// opened again (the 08:00 passage seen from before 08:00).
int proximo_estado_relogio(int estado, const char* hhmmss, bool* reabrir);

// Start-up recovery: rewrites every record of network 69 left in state 1 by a previous run to state 6 with
// response "00", in today's and the previous day's log. Returns the scan's status.
[[nodiscard]] int fecha_pendentes_anteriores();

// Clears the work areas after a message.
void limpa_areas(Modulo& m);
