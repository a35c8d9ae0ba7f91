// ciclo_nu: the bare cost of a purchase cycle, for ciclo_bench. It stands where the module stands, between
// pdvsim --load and hostsim, on the same queues, and does only the work that no module can leave out:
//
//   purchase in (PDV hop)      -> synced 214-byte insert -> "0200" out (driver hop)
//   "0210" in (driver hop)     -> synced 214-byte rewrite -> answer with 'D' and 'Z' out (PDV hop)
//   confirmation in (PDV hop)  -> synced 214-byte rewrite -> "0202" out (driver hop)
//
// The same three syncs a cycle as the module's log (insert, rewrite to state 2, rewrite to state 4, each
// with fsync as the log does), under one lock as the module's handlers are, from two reader threads (PDV
// requests and driver answers). No checks, no receipts, no audit or trace files.
//
// Usage: ciclo_nu (product root from ZENTU_ROOT; network 69). SIGTERM or SIGINT ends it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_calvane.h"
#include "intercom.h"
#include "interpdv.h"
#include "kr_path.h"
#include "kr_process.h"
#include "kr_trace.h"
#include "libcomdrivers.h"
#include "msgqueue.h"
#include "rot_arqs.h"
#include "rot_aux.h"

namespace {

constexpr int kRede = 69;
constexpr std::size_t kTamRegistro = 214;
// Records the file holds, written once at start: the log's day file is laid out beforehand too, so a
// sync commits the record's bytes, not a larger file.
constexpr std::size_t kMaxNsu = 50000;
constexpr char kTrilha[] = "4111111111111111=3012201";

std::mutex g_mu;  // the module lock's stand-in: one handler at a time
int g_log = -1;
KR_MsgQueuePtr g_tx;                                       // to the driver; guarded by g_mu
std::vector<std::vector<uint8_t>> g_pedidos(kMaxNsu + 1);  // the request of each NSU, for its answer
long g_nsu = 0;
std::string g_data;  // MMDD

bool Grava(long nsu) {
  uint8_t reg[kTamRegistro];
  std::memset(reg, 'r', sizeof reg);
  const off_t pos = static_cast<off_t>(nsu) * static_cast<off_t>(kTamRegistro);
  return ::pwrite(g_log, reg, sizeof reg, pos) == static_cast<ssize_t>(sizeof reg) && ::fsync(g_log) == 0;
}

std::string Nsu6(long nsu) {
  char b[16];
  std::snprintf(b, sizeof b, "%06ld", nsu % 1000000);
  return b;
}

bool EnviaHost(int classe, long nsu, const std::string& mti, const std::vector<CampoHost>& campos) {
  std::string msg, erro;
  if (!MontaMsgHost(mti, campos, &msg, &erro)) {
    std::fprintf(stderr, "ciclo_nu: %s: %s\n", mti.c_str(), erro.c_str());
    return false;
  }
  const std::string rota = "00" + Nsu6(nsu);
  std::vector<uint8_t> env(kEnvCabecalho + msg.size());
  std::size_t n = 0;
  return MontaEnvelope(static_cast<uint8_t>(classe), rota.c_str(), msg.data(), msg.size(), env.data(),
                       env.size(), &n) == KR_SUCCESS &&
         KR_MsgQueueWrite(g_tx.get(), env.data(), n) == KR_SUCCESS;
}

std::vector<CampoHost> Campos(long nsu) {
  return {{3, "003660"}, {4, "000000001500"}, {7, g_data + "120000"},  {11, Nsu6(nsu)}, {12, "120000"},
          {13, g_data},  {41, "T0000001"},    {42, "123456789012345"}, {67, "01"}};
}

void LePdv() {
  KR_TraceThreadInit();
  std::vector<uint8_t> buf(kPdvTamBuffer);
  for (;;) {
    uint16_t n = 0;
    if (recebe_pdv(buf.data(), buf.size(), &n) != KR_SUCCESS || n == 0) _exit(2);
    PdvHeader h;
    if (PdvHeaderDecodifica(buf.data(), n, &h) != KR_SUCCESS) continue;
    std::lock_guard<std::mutex> g(g_mu);
    if (h.tipo == 1) {
      const long nsu = ++g_nsu % static_cast<long>(kMaxNsu - 1) + 1;
      g_pedidos[nsu].assign(buf.begin(), buf.begin() + n);
      std::vector<CampoHost> c = Campos(nsu);
      c.push_back({22, "080"});
      c.push_back({35, kTrilha});
      c.push_back({52, "0123456789ABCDEF"});
      if (!Grava(nsu) || !EnviaHost(0, nsu, "0200", c)) _exit(3);
    } else if (h.tipo == 0x80 && n >= kPdvTamHeader + 10) {
      const long nsu =
          std::atol(std::string(reinterpret_cast<const char*>(buf.data()) + kPdvTamHeader + 4, 6).c_str());
      std::vector<CampoHost> c = Campos(nsu);
      c.push_back({39, "00"});
      c.push_back({127, "000001"});
      if (!Grava(nsu) || !EnviaHost(1, nsu, "0202", c)) _exit(3);
    }
  }
}

void LeHost(KR_MSGQUEUE* rx) {
  KR_TraceThreadInit();
  std::vector<uint8_t> buf(kCanalTamDados);
  for (;;) {
    std::size_t n = 0;
    const int rc = KR_MsgQueueRead(rx, buf.data(), buf.size(), &n);
    if (rc == KR_NEGREQUEST) continue;
    if (rc != KR_SUCCESS) _exit(4);
    if (n < kEnvCabecalho + 4) continue;
    const long nsu =
        std::atol(std::string(reinterpret_cast<const char*>(buf.data()) + kEnvOffRota + 2, 6).c_str());
    std::lock_guard<std::mutex> g(g_mu);
    const std::vector<uint8_t>& pedido = g_pedidos[nsu % static_cast<long>(kMaxNsu + 1)];
    if (pedido.size() < kPdvTamHeader || !Grava(nsu)) _exit(5);
    // About the size of the module's approved answer: 'D', 'H', a receipt line and 'Z'.
    uint8_t resp[kPdvTamBuffer];
    std::size_t t = 0;
    if (PdvMontaRespostaSimples(pedido.data(), pedido.size(), 0, "Transacao OK", "00", resp, sizeof resp,
                                &t) != KR_SUCCESS)
      _exit(6);
    const std::string linha(120, 'c');
    const std::string z = g_data + Nsu6(nsu) + "69";
    std::size_t u = 0;
    if (PdvEscreveCampo(resp + t, sizeof resp - t, 'I', linha.data(), linha.size(), &u) != KR_SUCCESS)
      _exit(6);
    t += u;
    if (PdvEscreveCampo(resp + t, sizeof resp - t, 'Z', z.data(), z.size(), &u) != KR_SUCCESS) _exit(6);
    t += u;
    PdvHeader h;
    if (PdvHeaderDecodifica(resp, t, &h) != KR_SUCCESS) _exit(6);
    h.tamanho_corpo = static_cast<uint16_t>(t - kPdvTamHeader);
    if (PdvHeaderCodifica(h, resp, kPdvTamHeader) != KR_SUCCESS || EnviaMensagemPdv(resp, t) != KR_SUCCESS)
      _exit(7);
  }
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  KR_TraceThreadInit();
  const std::time_t agora = std::time(nullptr);
  std::tm tm{};
  localtime_r(&agora, &tm);
  char data[16];
  std::snprintf(data, sizeof data, "%02d%02d", tm.tm_mon + 1, tm.tm_mday);
  g_data = data;

  const char* raiz = getenv("ZENTU_ROOT");
  if (raiz == nullptr || raiz[0] != '/') return 1;
  const std::string arquivo = std::string(raiz) + "/log/ciclo_nu.dat";
  g_log = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (g_log < 0) return 1;
  {
    const std::vector<uint8_t> zeros(kTamRegistro * 1000, 0);
    for (std::size_t i = 0; i < kMaxNsu / 1000; ++i) {
      if (::write(g_log, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) return 1;
    }
    if (::fsync(g_log) != 0) return 1;
  }

  char tx[64], rx[64];
  if (NomeFilaDriver(kPrefixoFilaTx, kRede, tx, sizeof tx) != KR_SUCCESS ||
      NomeFilaDriver(kPrefixoFilaRx, kRede, rx, sizeof rx) != KR_SUCCESS)
    return 1;
  KR_MsgQueuePtr fila_rx;
  if (KR_MsgQueueCreate(fila_rx, rx, kFilaFlagsModo0) != KR_SUCCESS) return 1;
  for (int i = 0; KR_MsgQueueOpen(g_tx, tx, kFilaFlagsModo0) != KR_SUCCESS; ++i) {
    if (i == 300) return 1;
    usleep(100000);
  }

  KR_BASICO_META meta{};
  meta.versao = "ciclo_nu";
  meta.descricao = "ciclo_nu";
  meta.tipo_build = "teste";
  meta.revisao = meta.data_build = meta.processador = meta.sistema = meta.compilador = "";
  meta.fabricante = meta.aviso_legal = meta.fabricante2 = "";
  meta.modo_link = 1;
  meta.rede = kRede;
  if (inicia_comunicacao_pdv(&meta, sizeof meta, 0) != KR_SUCCESS) return 1;
  std::printf("READY\n");
  std::fflush(stdout);

  // The link code turns SIGTERM and SIGINT into the stop flag; the readers run until the process ends.
  std::thread host(LeHost, fila_rx.get());
  host.detach();
  std::thread pdv(LePdv);
  pdv.detach();
  for (;;) {
    if (PausaInterrompivel(200) == KR_EINTR) TerminaPorParada();
  }
}
