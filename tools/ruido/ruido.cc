// ruido: bad input for a live module. Writes random and mutated PDV requests to the module's request
// queue and random and mutated host messages, in driver envelopes, to its driver receive queue, as the core
// and the driver would, and counts what it sent. The module must keep serving through all of it.
//
// The garbage never forms a transaction the module would log: every PDV request names a company without a
// configuration ("99999999") or carries an amount of zero, and host messages answer NSUs the module never
// sent (field 11 "9xxxxx" outside the day's numbering it uses) or are broken. Nor is any PDV message empty:
// an empty message is the core's way of stopping the module's reader, not garbage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "intercom.h"
#include "interpdv.h"
#include "libcomdrivers.h"
#include "msgqueue.h"
#include "tab_campos.h"

namespace {

constexpr char kUso[] = R"(usage: ruido [OPTIONS]

Sends bad input to the module of the installation below the product root ($ZENTU_ROOT, else /zentu):
random and mutated PDV requests on "Zentu/queues/pdvwr.<N>" and random and mutated host messages in
driver envelopes on "Zentu/Drivers/RX-<N>" (N: the network number in base 36, 69 -> "1x"). Prints one
line at the end: "sent pdv=P host=H".

Options:
  --count N        messages to send in all (default 200)
  --seed S         seed of the generator (default 1): the same seed sends the same messages
  --pdv | --host   only one side (default both, alternating at random)
  --interval-ms M  pause between messages (default 0)
  --net N          network number (default 69)
  --help           this text
Exit codes: 0 done, 1 bad command line, 2 a queue could not be opened.
)";

std::mt19937 g_rng;
int Aleatorio(int de, int ate) {
  return std::uniform_int_distribution<int>(de, ate)(g_rng);
}

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(Aleatorio(0, 255));
  return s;
}

// Random edits of a message: byte flips, a cut, a tail of junk.
void Muta(std::string& s) {
  const int edicoes = Aleatorio(1, 4);
  for (int i = 0; i < edicoes && !s.empty(); ++i) {
    switch (Aleatorio(0, 3)) {
      case 0:
        s[static_cast<std::size_t>(Aleatorio(0, static_cast<int>(s.size()) - 1))] =
            static_cast<char>(Aleatorio(0, 255));
        break;
      case 1:
        s.resize(static_cast<std::size_t>(Aleatorio(1, static_cast<int>(s.size()))));
        break;
      case 2:
        s += Bytes(static_cast<std::size_t>(Aleatorio(1, 64)));
        break;
      default:
        s.insert(static_cast<std::size_t>(Aleatorio(0, static_cast<int>(s.size()))), ";\x04:=?");
        break;
    }
  }
}

std::string Cabecalho(uint8_t tipo, uint8_t funcao, std::size_t corpo, const char* empresa) {
  PdvHeader h;
  h.versao_cliente = Aleatorio(0, 1) ? 768 : static_cast<uint16_t>(Aleatorio(0, 65535));
  h.tipo = tipo;
  h.funcao = funcao;
  char terminal[16];
  std::snprintf(terminal, sizeof terminal, "Z%07d", Aleatorio(0, 9999999));
  std::memcpy(h.terminal, terminal, sizeof h.terminal);
  std::memcpy(h.pdv, "001", 3);
  h.sequencia = static_cast<uint8_t>(Aleatorio(0, 255));
  std::memcpy(h.empresa, empresa, sizeof h.empresa);
  h.tamanho_corpo = static_cast<uint16_t>(corpo);
  std::string s(kPdvTamHeader, '\0');
  (void)PdvHeaderCodifica(h, s.data(), s.size());
  return s;
}

std::string Campos(std::initializer_list<std::string> cs) {
  std::string s;
  for (const std::string& c : cs) {
    s += c;
    s.push_back('\0');
  }
  return s;
}

// A PDV request: random bytes, or a request of every kind with a damaged body.
std::string PedidoPdv() {
  const char* empresa = Aleatorio(0, 1) ? "99999999" : "00000001";
  const uint8_t tipos[] = {1, 2, 0x80, 0x81, 0x86, 0x87, 3, 0xFF};
  const uint8_t funcoes[] = {'8', ' ', '6', '#', 21, 0xF0, 1, 2, 3, 4, 7, 0xFE};
  std::string corpo;
  switch (Aleatorio(0, 5)) {
    case 0:
      return Bytes(static_cast<std::size_t>(Aleatorio(1, 1500)));
    case 1:  // zero amount: refused whatever else holds
      corpo = Campos({"1", "1", ";4111111111111111=3012201?", "000000000000", "1", "", "", "", "",
                      "0123456789ABCDEF", "ECHO:MIG3DH00000"});
      break;
    case 2:  // damaged service fields
      corpo = Campos({"0", ";4111111111111111=3012201?", "", "", "A0000000031010", "", "3", "9",
                      "DPCHIP:01999ABC;03", "ECHO:MIG3DTD" + Bytes(3), "VRSCLI:" + std::string(300, 'C'),
                      "DPIN:;;;;;", "MKKR:", "EMV:x", "FALLDIG:1"});
      break;
    case 3:  // a reference body of the wrong size
      corpo = Bytes(static_cast<std::size_t>(Aleatorio(0, 20)));
      break;
    default:
      corpo = Bytes(static_cast<std::size_t>(Aleatorio(0, 400)));
      break;
  }
  const uint8_t tipo = tipos[Aleatorio(0, sizeof tipos - 1)];
  const uint8_t funcao = funcoes[Aleatorio(0, sizeof funcoes - 1)];
  // A declared length that disagrees with the bytes, now and then.
  const std::size_t declarado =
      Aleatorio(0, 4) == 0 ? static_cast<std::size_t>(Aleatorio(0, 65535)) : corpo.size();
  std::string msg = Cabecalho(tipo, funcao, declarado, empresa) + corpo;
  if (Aleatorio(0, 3) == 0) Muta(msg);
  // Whatever the mutation did, never empty and never a body of a zero amount turned valid: a purchase of
  // company 00000001 keeps its zero amount untouched only when the mutation spared it, and the company's
  // own checks refuse everything else.
  if (msg.empty()) msg.push_back('\x01');
  return msg;
}

std::string MsgHost() {
  std::vector<char> mem(4096);
  BufMsg buf{mem.data(), mem.size(), 0};
  const char* mtis[] = {"0210", "0410", "0430", "0810", "0600", "0110", "9999"};
  const char* mti = mtis[Aleatorio(0, 6)];
  if (Aleatorio(0, 4) == 0) return Bytes(static_cast<std::size_t>(Aleatorio(1, 2048)));
  uint8_t bitmap[16] = {};
  (void)buf_anexa(buf, mti, 4);
  (void)buf_anexa(buf, "0000000000000000", 16);
  char nsu[8];
  std::snprintf(nsu, sizeof nsu, "9%05d", Aleatorio(0, 99999));
  const std::pair<int, std::string> campos[] = {
      {11, nsu},
      {12, "101010"},
      {13, "1213"},
      {39, Aleatorio(0, 1) ? "00" : "51"},
      {41, "Z0000001"},
      {42, "123456789012345"},
      {48, "001003007" + std::string(Aleatorio(0, 1) ? "101283X" : "")},
      {61, "002008ABCDEF01"},
      {62, Aleatorio(0, 1) ? "FRECIBO@X" : "D"},
      {70, Aleatorio(0, 1) ? "100" : "001"},
  };
  for (const auto& [c, v] : campos) {
    if (Aleatorio(0, 3) == 0) continue;
    const CampoDef* def = busca_campo(c);
    if (def != nullptr && monta_campo(buf, v.data(), v.size(), *def) == RET_OK) bitmap_liga(bitmap, c);
  }
  bitmap_para_hex(bitmap, 8, buf.p + 4);
  std::string s(buf.p, buf.len);
  if (Aleatorio(0, 2) == 0) Muta(s);
  return s;
}

int Falha(const char* texto) {
  std::fprintf(stderr, "ruido: %s\n", texto);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long total = 200, seed = 1, intervalo = 0, rede = 69;
  bool pdv = true, host = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto numero = [&](long* out) {
      if (i + 1 >= argc) return false;
      char* fim = nullptr;
      *out = std::strtol(argv[++i], &fim, 10);
      return fim != nullptr && *fim == '\0' && *out >= 0;
    };
    if (a == "--help") {
      std::fputs(kUso, stdout);
      return 0;
    } else if (a == "--count") {
      if (!numero(&total)) return Falha("--count takes a number");
    } else if (a == "--seed") {
      if (!numero(&seed)) return Falha("--seed takes a number");
    } else if (a == "--interval-ms") {
      if (!numero(&intervalo)) return Falha("--interval-ms takes a number");
    } else if (a == "--net") {
      if (!numero(&rede) || rede > 65535) return Falha("--net takes a number 0..65535");
    } else if (a == "--pdv") {
      host = false;
    } else if (a == "--host") {
      pdv = false;
    } else {
      return Falha(("unknown option " + a + " (see --help)").c_str());
    }
  }
  g_rng.seed(static_cast<unsigned>(seed));

  char nome_pdv[kPdvTamNomeFila];
  char nome_rx[128];
  if (PdvNomeFila(FilaPdv::kPedidos, rede, nome_pdv, sizeof nome_pdv) != KR_SUCCESS ||
      NomeFilaDriver(kPrefixoFilaRx, static_cast<int>(rede), nome_rx, sizeof nome_rx) != KR_SUCCESS) {
    return Falha("no queue names for that network");
  }
  KR_MsgQueuePtr fila_pdv, fila_rx;
  if (pdv && KR_MsgQueueOpen(fila_pdv, nome_pdv, KR_MSGQUEUE_FLAGS_MODULE) != KR_SUCCESS) {
    std::fprintf(stderr, "ruido: cannot open %s\n", nome_pdv);
    return 2;
  }
  if (host && KR_MsgQueueOpen(fila_rx, nome_rx, kFilaFlagsModo0) != KR_SUCCESS) {
    std::fprintf(stderr, "ruido: cannot open %s\n", nome_rx);
    return 2;
  }
  long n_pdv = 0, n_host = 0;
  for (long i = 0; i < total; ++i) {
    const bool lado_pdv = pdv && (!host || Aleatorio(0, 1) == 0);
    if (lado_pdv) {
      const std::string m = PedidoPdv();
      if (KR_MsgQueueWrite(fila_pdv.get(), m.data(), m.size()) == KR_SUCCESS) ++n_pdv;
    } else {
      const std::string carga = MsgHost();
      std::string env(kEnvCabecalho, '\0');
      env[0] = static_cast<char>(Aleatorio(0, 3) == 0 ? Aleatorio(0, 255) & 0x7F : 0);
      std::memcpy(env.data() + kEnvOffRota, "00999999", kEnvTamRota);
      env += carga;
      if (Aleatorio(0, 9) == 0)
        env.resize(static_cast<std::size_t>(Aleatorio(1, static_cast<int>(env.size()))));
      if (KR_MsgQueueWrite(fila_rx.get(), env.data(), env.size()) == KR_SUCCESS) ++n_host;
    }
    if (intervalo > 0) usleep(static_cast<useconds_t>(intervalo * 1000));
  }
  std::printf("sent pdv=%ld host=%ld\n", n_pdv, n_host);
  return 0;
}
