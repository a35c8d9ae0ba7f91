// pdvsim: the middleware core's side of the PDV link, for tests and demonstrations; and, with
// --module-echo, a stand-in module that answers every request with a plain answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Exit codes of the program.
inline constexpr int kSaidaOk = 0;
inline constexpr int kSaidaUso = 1;
inline constexpr int kSaidaFila = 2;
inline constexpr int kSaidaTempoEsgotado = 3;
inline constexpr int kSaidaSemModulo = 4;

// Header values of the request verbs (open, credit, ...), from the command line; a verb's own term=, pdv=,
// seq=, emp= and ver= override them for that request. The sequence goes one up after every verb request,
// as a terminal's counter does.
struct Padroes {
  std::string empresa = "00000001";
  std::string terminal = "T0000001";
  std::string pdv = "001";
  long sequencia = 1;
  long versao = 768;
};

struct Opcoes {
  long rede = 69;
  long contagem = 0;
  long respostas = 0;  // after the script, wait for this many answers (announcements not counted)
  Padroes padroes;
  double limite_s = -1;  // < 0: the mode's default
  double espera_s = 10;
  bool anuncia = true;
  bool legado = false;
  bool modulo_eco = false;
  std::string texto_eco = "Recebido";
  long tipo_eco = 0;
  std::string codigo_eco = "00";
  bool servicos = false;
  bool audit = false;
  bool audit_completo = false;
  // --load
  bool carga = false;
  long terminais = 8;
  long ciclos = 0;        // cycles in all; 0: until --duration
  double duracao_s = -1;  // < 0: until --cycles
  double espera_resposta_s = 10;
  double taxa = 0;                  // cycles a second over all terminals; 0: as fast as the answers come
  double aquecimento_s = 0;         // a first phase of this many seconds, left out of the summary
  long valor = 1500;                // purchase amount in cents
  std::string desfechos;            // --outcomes: one line per approval and confirmation ("" none)
  std::vector<std::string> linhas;  // script lines given as arguments ("-": standard input)
};

// One line of the script, taken apart.
struct LinhaScript {
  enum class Tipo { kVazia, kPedido, kEspera, kEsperaResposta, kAnuncio, kPausa };
  Tipo tipo = Tipo::kVazia;
  std::vector<uint8_t> mensagem;  // kPedido: header and body as they go on the queue
  long numero = 0;                // kEspera, kEsperaResposta: messages; kPausa: milliseconds
  // kPedido: the body holds, at this offset, 10 characters to be replaced at send time by the log date
  // and NSU of the latest 'Z' item received (confirmations without date= and nsu=); -1: none.
  long pos_referencia = -1;
};

// Parses one script line; request verbs take their header defaults from *p and advance its sequence.
// false with a reason in *erro for a line that does not parse.
bool InterpretaLinha(const std::string& linha, Padroes* p, LinhaScript* out, std::string* erro);

// What a reader of the module's messages keeps from one: whether it was an answer (not an announcement)
// and the reference of its 'Z' item, when it had one.
struct ResumoMensagem {
  bool resposta = false;
  std::string referencia;  // log date (4) and NSU (6)
};

// A number in decimal or, after "0x", hexadecimal digits, nothing else (no sign, blank or octal), within
// minimo..maximo. false otherwise.
bool NumeroDecimalOuHexa(const char* texto, long minimo, long maximo, long* out);

// Decodes a text with \xNN and \\ escapes into bytes. false on a bad escape.
bool Desescapa(const std::string& texto, std::string* out);

// Bytes as text: printable ASCII as is, everything else (and '\', and blanks when `brancos` is set) as
// \xNN, so that a line splits on blanks and reads back with Desescapa.
std::string Escapa(const uint8_t* p, std::size_t n, bool brancos);

// The header line of a message and, with `campos`, one line per body field (see the help text);
// `com_rota`: the message starts with the u16 routing number (messages of the module). Request bodies are
// never printed: they carry card data.
// With `campos` the lines an operator reads follow the item lines (see the help text): the answer code,
// the display text, the receipt lines, the 'H' and 'Z' items taken apart, the announcements.
void ImprimeMensagem(std::FILE* out, const char* rotulo, const uint8_t* p, std::size_t n, bool com_rota,
                     bool campos, ResumoMensagem* resumo = nullptr);

int ExecutaNucleo(const Opcoes& op);
int ExecutaModuloEco(const Opcoes& op);
int ExecutaCarga(const Opcoes& op);
