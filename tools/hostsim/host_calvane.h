// The Calvane host as hostsim plays it: answers the module's host messages the way the authorizer does,
// close enough for the module's answer handling to run every path a test wants.
//
//   received  answered with
//   "0800"    "0810": the table set of a fixture file (fields 48 and 62), working keys (61), field 70
//   "0200"    "0210": approved with an "F" receipt text (62) and a document number (127), or refused
//   "0400"    "0410": as "0210"
//   "0420"    "0430"
//   "0202", "0402", "0610" and anything else: no answer ("0610" is noted as the answer to a probe)
//
// Table loads are stateless on this side: each "0810" that leaves records for later carries table 2 with
// the number of records sent so far, the module hands it back in the next "0800", and the next answer
// starts there. So a module restarted in the middle of a load, or two companies loading at once, get
// consistent streams without hostsim keeping a session per company.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "respondedor.h"
#include "tab_campos.h"

// ---- Table set ------------------------------------------------------------------------------------------

// One table of the stream: ID_TAB and its data (TAM_TAB is the data's length).
struct TabelaHost {
  int id = 0;
  std::string dados;
};

struct ConjuntoTabelas {
  std::string versao = "000";         // table 1
  std::string chaves;                 // field 61 of every "0810"; empty: no field 61
  std::vector<TabelaHost> registros;  // AID, CA key, TAG and RAW records in file order
};

// Reads a fixture file (format in tools/hostsim/fixtures/tabelas_3aid.txt): VERSION, KEYS, AID, CAKEY,
// TAG and RAW lines. false with a reason naming the line for a file that cannot be read, an unknown
// keyword, a record of the wrong size or one too long to travel in one field.
bool LeConjuntoTabelas(const std::string& caminho, ConjuntoTabelas* out, std::string* erro);

// ---- Host messages --------------------------------------------------------------------------------------

// Builds a host message with the module's own field table: MTI, both bitmaps (every message hostsim
// builds has field 1, as the host's do), then each (field, value) ascending. Values are given as they
// stand on the wire without the length prefix. false with the builder's text on failure.
struct CampoHost {
  int campo;
  std::string valor;
};
bool MontaMsgHost(const std::string& mti, std::vector<CampoHost> campos, std::string* out, std::string* erro);

// The lines hostsim prints under a message: "  MTI=...." then "  Fnnn=value" per field, or "  error TEXT"
// when it does not parse. Card data is masked as in the audit file and a PIN block (field 52) shown as
// '*'; bytes outside printable ASCII are written \xNN.
std::vector<std::string> LinhasCampos(const std::string& mensagem);

// ---- The responder --------------------------------------------------------------------------------------

// Which messages a rule applies to: all, the one whose field 11 is a given NSU, or the Nth message that
// hostsim answers ("0200", "0400", "0420" and "0800" count, from 1).
struct Seletor {
  enum class Tipo { kTodas, kNsu, kEnesima } tipo = Tipo::kTodas;
  std::string nsu;
  long enesima = 0;
};
// Parses "all", "nsu=NNNNNN" or "nth=N". false when it is neither.
bool LeSeletor(const std::string& texto, Seletor* out);

struct ConfigHost {
  ConjuntoTabelas tabelas;
  long por_resposta = 0;             // records per "0810" at most; 0: as many as fit
  std::string codigo_final = "001";  // field 70 of the last "0810" of a load
  bool sempre_carrega = false;       // send the tables even when the module has their version
  std::vector<std::pair<Seletor, std::string>> recusas;  // response code per selector; first match wins
  std::vector<Seletor> sem_resposta;
  std::string texto_recusa;  // field 62 "D" text of refused answers; empty: no field 62
  std::string cupom = "REDE CALVANE@COMPROVANTE DE TESTE";  // "F" text of approved answers, '@' = new line
  unsigned long documento = 1;  // field 127 of the first approval, then one up per approval
};

// Bytes as one printable token: printable ASCII as it is, the backslash doubled, anything else "\xNN".
std::string EscapaTexto(const std::string& s);

class RespondedorCalvane : public RespondedorHost {
 public:
  explicit RespondedorCalvane(ConfigHost config) : c_(std::move(config)) {}
  std::vector<EnvelopeHost> Responde(const EnvelopeHost& recebido, std::string* nota) override;
  // A "0600" probe. pedido: "NSU,MMDD,MERCHANT", or empty for the latest "0200"/"0400" answered (its fields
  // 3, 4, 11, 13, 41, 42 and the document number given to it). Nothing (and a note) when there is none.
  std::vector<EnvelopeHost> Sonda(const std::string& pedido, std::string* nota) override;

 private:
  std::string Recusa(const std::string& nsu) const;
  bool Segura(const std::string& nsu) const;
  bool Casa(const Seletor& s, const std::string& nsu) const;
  std::vector<EnvelopeHost> Resposta800(const EnvelopeHost& e, const MsgParseada& m, std::string* nota);
  std::vector<EnvelopeHost> RespostaFinanceira(const EnvelopeHost& e, const MsgParseada& m,
                                               std::string* nota);

  ConfigHost c_;
  long respondidas_ = 0;  // messages counted by nth= selectors, this one included
  // The latest financial request answered, for a probe that names none.
  std::vector<CampoHost> ultima_;
  std::string ultima_rota_;
};
