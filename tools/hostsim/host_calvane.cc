/*
 * Plays the Calvane authorizer for hostsim. Responde parses each host message from the module and
 * counts it for nth= selectors. It sends "0800" to Resposta800 and "0200", "0400" and "0420" to
 * RespostaFinanceira; both build their answer with MontaMsgHost and return it with the request's
 * class and routing key. Refusals and held messages are picked by matching each rule's Seletor
 * against field 11 and that count. Table loads cut the records of a set read by LeConjuntoTabelas
 * into fields 48 and 62, and pass the resume point to the module in table 2. The latest answered
 * "0200"/"0400" is kept for Sonda's "0600" probes.
 */
#include "host_calvane.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "rot_arqs.h"

namespace {

// Tables of the stream and the room they travel in.
constexpr int kIdVersao = 1;
constexpr int kIdContinuacao = 2;
constexpr int kIdAid = 101;
constexpr int kIdTag = 102;
constexpr int kIdCaKey = 103;
constexpr std::size_t kTamAid = 284;
constexpr std::size_t kTamCaKey = 611;
constexpr std::size_t kTamTagMax = 1042;
// Every table costs six bytes beyond its data, so a record of D characters takes D + 6 in a stream
// field.
constexpr std::size_t kCabecalhoTabela = 6;   // ID_TAB and TAM_TAB, three digits each
constexpr std::size_t kMaxCampoStream = 999;  // fields 48 and 62 are LLLVAR of at most 999
// The module reads at most this much of a host message; an "0810" longer than that would be dropped.
constexpr std::size_t kMaxMsg = TAM_MAX_MSG_HOST;

// Prefixes the data with a three-digit id and a three-digit length, e.g. Tabela(1, "007") gives
// "001003007".
std::string Tabela(int id, const std::string& dados) {
  char cab[16];
  std::snprintf(cab, sizeof cab, "%03d%03zu", id, dados.size());
  return cab + dados;
}

std::string Campo(const MsgParseada& m, int campo) {
  return std::string(campo_msg(m, campo));
}

// Fields copied from a request into its answer when the request has them.
void Copia(const MsgParseada& m, std::initializer_list<int> campos, std::vector<CampoHost>* out) {
  for (const int c : campos) {
    if (campo_presente(m, c)) out->push_back({c, Campo(m, c)});
  }
}

// Two uppercase hex digits per byte: "00" gives "3030".
std::string Hexa(const std::string& s) {
  std::string out;
  char h[4];
  for (const char ch : s) {
    std::snprintf(h, sizeof h, "%02X", static_cast<unsigned char>(ch));
    out += h;
  }
  return out;
}

// Reads the stream of a request's field 48: the module sends its table version (table 1) and, in a
// continuation, the continuation value we gave it (table 2). A broken stream yields what was read.
void LeStreamPedido(std::string_view s, std::string* versao, std::string* continuacao) {
  // Walks the tables while a whole header remains; an id or length that is not digits reads as 0
  // through atoi. A length running past the end stops the walk. A later table of the same id
  // overwrites the earlier one.
  while (s.size() >= kCabecalhoTabela) {
    const int id = std::atoi(std::string(s.substr(0, 3)).c_str());
    const std::size_t tam = static_cast<std::size_t>(std::atoi(std::string(s.substr(3, 3)).c_str()));
    // s.size() is at least six here, so the subtraction cannot wrap.
    if (tam > s.size() - kCabecalhoTabela) return;
    const std::string dados(s.substr(kCabecalhoTabela, tam));
    if (id == kIdVersao) *versao = dados;
    if (id == kIdContinuacao) *continuacao = dados;
    s.remove_prefix(kCabecalhoTabela + tam);
  }
}

// Fills MMDDhhmmss from the process clock in local time, e.g. "0306100000"; Sonda takes hhmmss
// from offset 4 for field 12.
void AgoraLocal(char (&mmddhhmmss)[64]) {
  const time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::snprintf(mmddhhmmss, sizeof mmddhhmmss, "%02d%02d%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
}

bool SoDigitos(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The backslash is doubled so a literal "\x41" in the data cannot be confused with an escaped
// byte; e.g. byte 0x1b becomes "\x1b".
std::string EscapaTexto(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// On failure *out keeps the records read before the failing line, and *erro names the file and the
// line number.
bool LeConjuntoTabelas(const std::string& caminho, ConjuntoTabelas* out, std::string* erro) {
  std::ifstream in(caminho);
  if (!in) {
    *erro = "cannot read " + caminho;
    return false;
  }
  *out = ConjuntoTabelas{};
  std::size_t n = 0;
  for (std::string linha; std::getline(in, linha);) {
    ++n;
    // Strips a trailing CR so files with CRLF line ends read the same.
    if (!linha.empty() && linha.back() == '\r') linha.pop_back();
    if (linha.empty() || linha[0] == '#') continue;
    // The keyword runs up to the first blank; the value is everything after it, blanks included,
    // and empty when there is no blank.
    const std::size_t branco = linha.find(' ');
    const std::string chave = linha.substr(0, branco);
    const std::string valor = branco == std::string::npos ? "" : linha.substr(branco + 1);
    const auto falha = [&](const std::string& motivo) {
      *erro = caminho + ":" + std::to_string(n) + ": " + motivo;
      return false;
    };
    if (chave == "VERSION") {
      if (valor.size() != 3) return falha("VERSION needs 3 characters");
      out->versao = valor;
    } else if (chave == "KEYS") {
      out->chaves = valor;
    } else if (chave == "AID") {
      if (valor.size() != kTamAid)
        return falha("AID record of " + std::to_string(valor.size()) + ", not 284");
      out->registros.push_back({kIdAid, valor});
    } else if (chave == "CAKEY") {
      if (valor.size() != kTamCaKey)
        return falha("CAKEY record of " + std::to_string(valor.size()) + ", not 611");
      out->registros.push_back({kIdCaKey, valor});
    } else if (chave == "TAG") {
      if (valor.empty() || valor.size() > kTamTagMax) return falha("TAG record of 1 to 1042 characters");
      out->registros.push_back({kIdTag, valor});
    } else if (chave == "RAW") {
      // Any table, any data: what a broken or future host would send.
      if (valor.size() < 4 || valor[3] != ' ' || !SoDigitos(valor.substr(0, 3)))
        return falha("RAW needs a 3-digit table id, a blank and the data");
      out->registros.push_back({std::atoi(valor.substr(0, 3).c_str()), valor.substr(4)});
    } else {
      return falha("unknown keyword '" + chave + "'");
    }
    // After VERSION or KEYS this rechecks the last record pushed, which passed already, so only
    // new records can fail here.
    const std::string& ultimo = out->registros.empty() ? std::string() : out->registros.back().dados;
    // Keeps each record at 993 characters or fewer, so the record with its six-byte header fits
    // one 999-byte LLLVAR field alone.
    if (ultimo.size() > kMaxCampoStream - kCabecalhoTabela)
      return falha("record of " + std::to_string(ultimo.size()) +
                   " characters: more than field 48 or 62 holds");
  }
  return true;
}

bool MontaMsgHost(const std::string& mti, std::vector<CampoHost> campos, std::string* out,
                  std::string* erro) {
  // Sorts by field number because fields must go on the wire in ascending order; the caller's
  // vector is a copy, so its order is untouched.
  std::sort(campos.begin(), campos.end(),
            [](const CampoHost& a, const CampoHost& b) { return a.campo < b.campo; });
  // The buffer starts with room for the MTI and hex bitmap, and buf writes fields from that
  // offset; each field gets a fixed allowance.
  std::vector<char> area(TAM_CABECALHO_SECUNDARIO + NUM_CAMPOS * 1002);
  BufMsg buf{area.data(), area.size(), TAM_CABECALHO_SECUNDARIO};
  uint8_t bitmap[16] = {};
  // Field 1 is always set, so both bitmaps are written; a field 1 passed in is skipped below
  // rather than built.
  bitmap_liga(bitmap, 1);
  for (const CampoHost& c : campos) {
    if (c.campo == 1) continue;
    const CampoDef* def = busca_campo(c.campo);
    if (def == nullptr) {
      *erro = "field " + std::to_string(c.campo) + ": " + texto_ret_montagem(RET_CAMPO_INDEFINIDO);
      return false;
    }
    const int rc = monta_campo(buf, c.valor.data(), c.valor.size(), *def);
    if (rc != RET_OK) {
      *erro = "field " + std::to_string(c.campo) + ": " + texto_ret_montagem(rc);
      return false;
    }
    bitmap_liga(bitmap, c.campo);
  }
  // The MTI is checked only after the fields, so a field error is reported first when both are
  // wrong.
  if (mti.size() != TAM_MTI) {
    *erro = "MTI of 4 digits";
    return false;
  }
  std::memcpy(area.data(), mti.data(), TAM_MTI);
  bitmap_para_hex(bitmap, 16, area.data() + TAM_MTI);
  // buf.len began at the header size, so the copy holds MTI, bitmap and every field.
  out->assign(area.data(), buf.len);
  return true;
}

std::vector<std::string> LinhasCampos(const std::string& mensagem) {
  MsgParseada m{};
  const int rc = parse_msg_host(mensagem.data(), mensagem.size(), &m);
  // A message that does not parse yields a single line with the parser's text.
  if (rc != RET_OK) return {std::string("  error ") + texto_ret_montagem(rc)};
  std::vector<std::string> linhas{std::string("  MTI=") + m.mti};
  for (int c = 1; c <= NUM_CAMPOS; ++c) {
    if (!campo_presente(m, c)) continue;
    std::string v = Campo(m, c);
    // Only the fields that carry a card number or a PIN are masked: the audit's digit-run rule would
    // also blank bitmaps and merchant codes, which are what a reader of these lines looks for.
    if (c == 52) {
      // The PIN block keeps its length but every byte becomes '*'.
      v.assign(v.size(), '*');
    } else if (c == 2 || c == 35 || c == 36 || c == 45) {
      AuditMascaraTrilhas(reinterpret_cast<uint8_t*>(v.data()), v.size());
    }
    char nome[16];
    std::snprintf(nome, sizeof nome, "  F%03d=", c);
    linhas.push_back(nome + EscapaTexto(v));
  }
  return linhas;
}

bool LeSeletor(const std::string& texto, Seletor* out) {
  if (texto == "all") {
    *out = Seletor{};
    return true;
  }
  // nsu= takes exactly six digits: "nsu=000123" is ten characters.
  if (texto.rfind("nsu=", 0) == 0 && texto.size() == 10 && SoDigitos(texto.substr(4))) {
    *out = Seletor{Seletor::Tipo::kNsu, texto.substr(4), 0};
    return true;
  }
  // nth= takes one to nine digits and rejects 0, so "nth=0" fails while "nth=3" selects the third
  // answered message.
  if (texto.rfind("nth=", 0) == 0 && texto.size() > 4 && texto.size() <= 13 && SoDigitos(texto.substr(4))) {
    const long n = std::atol(texto.c_str() + 4);
    if (n < 1) return false;
    *out = Seletor{Seletor::Tipo::kEnesima, "", n};
    return true;
  }
  return false;
}

bool RespondedorCalvane::Casa(const Seletor& s, const std::string& nsu) const {
  switch (s.tipo) {
    case Seletor::Tipo::kTodas:
      return true;
    case Seletor::Tipo::kNsu:
      return s.nsu == nsu;
    case Seletor::Tipo::kEnesima:
      // Responde raises respondidas_ before any rule is checked, so the message being answered
      // counts: nth=1 matches the first one.
      return s.enesima == respondidas_;
  }
  return false;
}

std::string RespondedorCalvane::Recusa(const std::string& nsu) const {
  // The first matching rule wins; an empty result means approve.
  for (const auto& [s, codigo] : c_.recusas) {
    if (Casa(s, nsu)) return codigo;
  }
  return "";
}

bool RespondedorCalvane::Segura(const std::string& nsu) const {
  return std::any_of(c_.sem_resposta.begin(), c_.sem_resposta.end(),
                     [&](const Seletor& s) { return Casa(s, nsu); });
}

std::vector<EnvelopeHost> RespondedorCalvane::Responde(const EnvelopeHost& e, std::string* nota) {
  MsgParseada m{};
  // An empty message gets neither an answer nor a note, and is not counted.
  if (e.mensagem.empty()) return {};
  if (parse_msg_host(e.mensagem.data(), e.mensagem.size(), &m) != RET_OK) {
    *nota = "NOANSWER reason=unparsed";
    return {};
  }
  const std::string mti = m.mti;
  // A "0610" only produces a note; it is not counted for nth= selectors.
  if (mti == "0610") {
    *nota = "PROBE-ANSWER nsu=" + Campo(m, 11) + " code=" + Campo(m, 39);
    return {};
  }
  // Any other MTI is dropped silently and not counted.
  if (mti != "0800" && mti != "0200" && mti != "0400" && mti != "0420") return {};
  // Counted before the hold check, so a held message still uses up its nth= position.
  ++respondidas_;
  const std::string nsu = Campo(m, 11);
  if (Segura(nsu)) {
    *nota = "NOANSWER nsu=" + nsu + " reason=held";
    return {};
  }
  if (mti == "0800") return Resposta800(e, m, nota);
  return RespostaFinanceira(e, m, nota);
}

std::vector<EnvelopeHost> RespondedorCalvane::Resposta800(const EnvelopeHost& e, const MsgParseada& m,
                                                          std::string* nota) {
  std::vector<CampoHost> campos;
  Copia(m, {7, 11, 12, 13, 42}, &campos);
  const std::string recusa = Recusa(Campo(m, 11));
  // A refused "0800" carries the code in field 39, field 70 "001" and no tables.
  if (!recusa.empty()) {
    campos.push_back({39, recusa});
    campos.push_back({70, "001"});
  } else {
    campos.push_back({39, "00"});
    std::string versao, continuacao;
    LeStreamPedido(campo_msg(m, 48), &versao, &continuacao);
    const std::string codigo = Campo(m, 70);
    const auto& regs = c_.tabelas.registros;
    std::size_t inicio = 0;
    bool carrega = true;
    // For "100" the resume point comes from table 2, e.g. "000003" starts at the fourth record;
    // any other code starts at 0, and loads only when forced or when the module's version differs.
    if (codigo == "100") {
      // A continuation hands back table 2 as we sent it; a load the PDV asked for has none and starts over.
      inicio = continuacao.empty() ? 0 : static_cast<std::size_t>(std::atol(continuacao.c_str()));
    } else {
      carrega = c_.sempre_carrega || versao != c_.tabelas.versao;
    }
    // Table 1 always leads field 48, e.g. version "007" gives "001003007".
    std::string f48 = Tabela(kIdVersao, c_.tabelas.versao);
    std::string f62;
    std::size_t fim = inicio;
    if (carrega) {
      // Room left for the streams once the other fields are in: a fixed allowance for the header and the
      // short fields, and the keys.
      std::size_t livre = kMaxMsg - 120 - c_.tabelas.chaves.size();
      // Twelve bytes: the six-byte header plus six digits, kept free so table 2 can be appended if
      // records remain.
      const std::size_t cont = Tabela(kIdContinuacao, "000000").size();
      // If table 1 and table 2 alone exceed the room, livre is 0 and no record fits.
      livre = livre > f48.size() + cont ? livre - f48.size() - cont : 0;
      bool em62 = false;
      // With por_resposta 3 and inicio 0 the loop takes at most records 0, 1 and 2.
      while (fim < regs.size() &&
             (c_.por_resposta <= 0 || fim - inicio < static_cast<std::size_t>(c_.por_resposta))) {
        const std::string t = Tabela(regs[fim].id, regs[fim].dados);
        if (t.size() > livre) break;
        // Field 48 fills first (it keeps room for table 2), then 62; the module reads them in that order,
        // so the records keep their order.
        if (!em62 && f48.size() + cont + t.size() <= kMaxCampoStream) {
          f48 += t;
        } else if (f62.size() + t.size() <= kMaxCampoStream) {
          em62 = true;
          f62 += t;
        } else {
          break;
        }
        livre -= t.size();
        ++fim;
      }
      // A record that fits no field would give an answer with no records and "100", so the module
      // would ask for the same point again; nothing is sent instead.
      if (fim == inicio && inicio < regs.size()) {
        *nota = "NOANSWER reason=record " + std::to_string(inicio + 1) + " does not fit an 0810";
        return {};
      }
    }
    // An empty record list with carrega set also counts as the last answer, since fim is 0 and
    // equals the size.
    const bool ultima = !carrega || fim >= regs.size();
    if (!ultima) {
      char prox[24];
      // e.g. fim 3 gives table "002006000003", which the module returns in its next "0800".
      std::snprintf(prox, sizeof prox, "%06zu", fim);
      f48 += Tabela(kIdContinuacao, prox);
    }
    campos.push_back({48, f48});
    if (!f62.empty()) campos.push_back({62, f62});
    campos.push_back({70, ultima ? c_.codigo_final : "100"});
    *nota = "LOAD records=" + std::to_string(inicio + (fim > inicio ? 1 : 0)) + "-" + std::to_string(fim) +
            " of " + std::to_string(regs.size()) + (ultima ? " last" : " more");
    // Replaces the load note when the module's version matched.
    if (!carrega) *nota = "LOAD none version=" + c_.tabelas.versao;
  }
  // Field 61 goes in both the refused and the approved "0810".
  if (!c_.tabelas.chaves.empty()) campos.push_back({61, c_.tabelas.chaves});
  std::string msg, erro;
  if (!MontaMsgHost("0810", campos, &msg, &erro)) {
    *nota = "NOANSWER reason=" + erro;
    return {};
  }
  // The answer travels under the request's class and routing key.
  return {EnvelopeHost{static_cast<uint8_t>(e.classe), e.rota, msg}};
}

std::vector<EnvelopeHost> RespondedorCalvane::RespostaFinanceira(const EnvelopeHost& e, const MsgParseada& m,
                                                                 std::string* nota) {
  const std::string mti = m.mti;
  const std::string recusa = Recusa(Campo(m, 11));
  // A matching --refuse rule gives its code; otherwise "00".
  const std::string codigo = recusa.empty() ? "00" : recusa;
  std::vector<CampoHost> campos;
  Copia(m, {3, 4, 7, 11, 12, 13, 41, 42}, &campos);
  campos.push_back({39, codigo});
  std::string documento;
  // A "0430" gets only the copied fields, field 39 and field 127 "000000": no receipt, refusal
  // text or chip data.
  if (mti == "0420") {
    campos.push_back({127, "000000"});
  } else {
    if (mti == "0200") Copia(m, {67}, &campos);
    // The issuer's answer to the card, when the request carried chip data: tag 8A with the response code.
    if (mti == "0200" && campo_presente(m, 55)) campos.push_back({55, "8A02" + Hexa(codigo)});
    if (codigo == "00") {
      char doc[16];
      // The document number goes up only on approvals; documento 1 gives "000001", the next
      // approval "000002".
      std::snprintf(doc, sizeof doc, "%06lu", c_.documento++ % 1000000000UL);
      documento = doc;
      campos.push_back({62, "F" + c_.cupom});
      campos.push_back({127, documento});
    } else if (!c_.texto_recusa.empty()) {
      campos.push_back({62, "D" + c_.texto_recusa});
    }
  }
  // Only "0200", "0400" and "0420" reach here, so the last choice means "0420".
  const std::string resposta = mti == "0200" ? "0210" : mti == "0400" ? "0410" : "0430";
  std::string msg, erro;
  if (!MontaMsgHost(resposta, campos, &msg, &erro)) {
    *nota = "NOANSWER nsu=" + Campo(m, 11) + " reason=" + erro;
    return {};
  }
  // Only answers that were built are remembered, and "0430" never, so a probe names the latest
  // "0200"/"0400"; a refusal records document "000000".
  if (mti != "0420") {
    ultima_.clear();
    Copia(m, {3, 4, 11, 13, 41, 42}, &ultima_);
    ultima_.push_back({127, documento.empty() ? "000000" : documento});
    ultima_rota_ = e.rota;
  }
  return {EnvelopeHost{static_cast<uint8_t>(e.classe), e.rota, msg}};
}

std::vector<EnvelopeHost> RespondedorCalvane::Sonda(const std::string& pedido, std::string* nota) {
  std::vector<CampoHost> campos;
  std::string rota;
  if (pedido.empty()) {
    if (ultima_.empty()) {
      *nota = "PROBE none: no 0200 or 0400 answered yet";
      return {};
    }
    campos = ultima_;
    rota = ultima_rota_;
  } else {
    // Needs at least two commas; anything after the second, commas included, is the merchant.
    const std::size_t a = pedido.find(',');
    const std::size_t b = a == std::string::npos ? a : pedido.find(',', a + 1);
    if (b == std::string::npos) {
      *nota = "PROBE none: a probe is NSU,MMDD,MERCHANT";
      return {};
    }
    const std::string nsu = pedido.substr(0, a);
    campos = {
        {3, "000000"},    {4, "000000000000"},        {11, nsu},      {13, pedido.substr(a + 1, b - a - 1)},
        {41, "00000000"}, {42, pedido.substr(b + 1)}, {127, "000000"}};
    // The key is "00" plus the last six NSU characters: "000123" gives "00000123", while a shorter
    // NSU such as "123" is padded on the right to "00123000".
    rota = "00" + nsu.substr(nsu.size() > 6 ? nsu.size() - 6 : 0);
  }
  char agora[64];
  AgoraLocal(agora);
  // Field 7 takes all ten digits, field 12 the hhmmss part starting at offset 4.
  campos.push_back({7, agora});
  campos.push_back({12, std::string(agora + 4, 6)});
  std::string msg, erro;
  if (!MontaMsgHost("0600", campos, &msg, &erro)) {
    *nota = "PROBE none: " + erro;
    return {};
  }
  // Forces the routing key to eight characters, padding with '0' on the right.
  rota.resize(8, '0');
  return {EnvelopeHost{0, rota, msg}};
}
