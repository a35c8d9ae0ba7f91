// Script lines in, decoded messages out.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "interpdv.h"
#include "pdvsim.h"

namespace {

// Maps one hex digit of either case to 0..15 and anything else to -1, so callers only test for a
// negative result.
int ValorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text field of the header: escapes decoded, at most `tamanho` bytes, padded with NUL bytes.
bool CampoTexto(const std::string& valor, char* dest, std::size_t tamanho) {
  std::string bytes;
  // The decoded value may fill the field exactly, leaving no NUL terminator; one byte more fails
  // the whole line.
  if (!Desescapa(valor, &bytes) || bytes.size() > tamanho) return false;
  // Clearing the whole field first pads short values: with tamanho 3, "7" becomes '7',0,0.
  std::memset(dest, 0, tamanho);
  std::memcpy(dest, bytes.data(), bytes.size());
  return true;
}

// ---- Request verbs --------------------------------------------------------------------------------------

// Header kind and function codes of the requests the core sends.
constexpr uint8_t kTipoTransacao = 1;
constexpr uint8_t kTipoDesfazUltima = 2;
constexpr uint8_t kTipoConfirmacao = 0x80;
constexpr uint8_t kTipoNaoConfirmacao = 0x81;
constexpr uint8_t kTipoReconfirmacao = 0x86;
constexpr uint8_t kTipoDesfazimento = 0x87;
constexpr uint8_t kFuncaoAbertura = 1;
constexpr uint8_t kFuncaoAberturaSilenciosa = 3;
constexpr uint8_t kFuncaoFechamento = 2;
constexpr uint8_t kFuncaoFechamentoSilencioso = 4;
constexpr uint8_t kFuncaoChip = 21;
constexpr uint8_t kFuncaoCarga = 0xF0;
constexpr char kCampoSolicitaCarga[] = "SolicitaCarga";
constexpr char kCampoCarga[] = "31";
constexpr std::size_t kTamReferencia = 10;  // "MMDD" + six-digit NSU

// One verb's parameters: name=value words and NAME:VALUE service fields, each value with escapes decoded.
struct Parametros {
  // Kept in the order written; a repeated name is accepted, but Busca always returns the first
  // value.
  std::vector<std::pair<std::string, std::string>> nomeados;
  std::vector<std::string> servicos;
  std::vector<std::string> palavras;  // plain words ("load", "silent")
  // Every name ever looked up, repeats included; MontaVerbo rejects any named parameter whose name
  // never landed here.
  std::vector<std::string> usados;

  const std::string* Busca(const std::string& nome) {
    for (const auto& [n, v] : nomeados) {
      if (n == nome) {
        usados.push_back(nome);
        return &v;
      }
    }
    return nullptr;
  }
  std::string Valor(const std::string& nome, const std::string& padrao) {
    const std::string* v = Busca(nome);
    return v != nullptr ? *v : padrao;
  }
};

// Word 0 is the verb and is skipped. A colon before any '=' makes a service field, decoded whole
// with its name. So "ECHO:a=b" is a service field, while "x=a:b" is named x. A word starting with
// '=' or ':' falls through as a plain word and is later rejected as unknown.
bool LeParametros(const std::vector<std::string>& palavras, Parametros* out, std::string* erro) {
  for (std::size_t i = 1; i < palavras.size(); ++i) {
    const std::string& w = palavras[i];
    const std::size_t igual = w.find('=');
    const std::size_t dois = w.find(':');
    std::string valor;
    if (dois != std::string::npos && dois > 0 && (igual == std::string::npos || dois < igual)) {
      if (!Desescapa(w, &valor)) {
        *erro = "bad escape: " + w;
        return false;
      }
      out->servicos.push_back(valor);
    } else if (igual != std::string::npos && igual > 0) {
      if (!Desescapa(w.substr(igual + 1), &valor)) {
        *erro = "bad escape: " + w;
        return false;
      }
      out->nomeados.emplace_back(w.substr(0, igual), valor);
    } else {
      out->palavras.push_back(w);
    }
  }
  return true;
}

// Builds a verb's request: header from the defaults and the verb's overrides, body = the positional
// fields, then the service fields, each NUL-terminated.
bool MontaVerbo(const std::vector<std::string>& palavras, Padroes* padroes, LinhaScript* out,
                std::string* erro) {
  const std::string& verbo = palavras[0];
  Parametros prm;
  if (!LeParametros(palavras, &prm, erro)) return false;
  PdvHeader h;
  // Transaction kind unless the verb's branch below replaces it.
  h.tipo = kTipoTransacao;
  std::vector<std::string> campos;
  bool referencia = false;
  bool falta = false;
  // On a missing name it records the error but still returns an empty field, so the whole field
  // list is built. Braced lists evaluate left to right, so when several are missing the message
  // names the last one; "falta" is checked only after the branches.
  const auto exige = [&](const char* nome) {
    const std::string* v = prm.Busca(nome);
    if (v == nullptr) {
      *erro = verbo + " needs " + nome + "=";
      falta = true;
      return std::string();
    }
    return *v;
  };
  // Removes the word it finds, so any plain word still left after the branches is unknown.
  const auto palavra = [&](const char* w) {
    const auto it = std::find(prm.palavras.begin(), prm.palavras.end(), w);
    if (it == prm.palavras.end()) return false;
    prm.palavras.erase(it);
    return true;
  };
  if (verbo == "open") {
    const bool carga = palavra("load");
    // The default is handed to Valor as a decimal string so one parse covers both the default and
    // a func= override.
    long f = carga ? kFuncaoAberturaSilenciosa : kFuncaoAbertura;
    if (!NumeroDecimalOuHexa(prm.Valor("func", std::to_string(f)).c_str(), 0, 255, &f)) {
      *erro = "open: bad func=";
      return false;
    }
    h.funcao = static_cast<uint8_t>(f);
    // Only "open load" gets a body; plain "open" sends a header alone.
    if (carga) campos.push_back(kCampoSolicitaCarga);
  } else if (verbo == "close") {
    h.funcao = palavra("silent") ? kFuncaoFechamentoSilencioso : kFuncaoFechamento;
  } else if (verbo == "credit") {
    h.funcao = '8';
    // Ten positional fields, with the sixth, eighth and ninth always empty; track and amount are
    // required.
    campos = {prm.Valor("mode", "1"),
              prm.Valor("plan", "1"),
              exige("track"),
              exige("amount"),
              prm.Valor("inst", "1"),
              "",
              prm.Valor("expiry", ""),
              "",
              "",
              prm.Valor("pin", "")};
  } else if (verbo == "debit") {
    h.funcao = ' ';
    // Debit puts amount before track, the reverse of credit.
    campos = {exige("amount"), exige("track"), exige("pin")};
  } else if (verbo == "cancel-credit" || verbo == "cancel-debit") {
    h.funcao = verbo == "cancel-credit" ? '6' : '#';
    campos = {exige("track"), exige("amount"), exige("doc"), prm.Valor("date", "")};
  } else if (verbo == "chip") {
    h.funcao = kFuncaoChip;
    const std::string tipo = prm.Valor("type", "credit");
    if (tipo != "credit" && tipo != "debit") {
      *erro = "chip: type=credit or type=debit";
      return false;
    }
    // The first field carries the card type as "0" for credit and "1" for debit.
    campos = {tipo == "credit" ? "0" : "1", exige("track"),        prm.Valor("f3", ""),
              prm.Valor("f4", ""),          prm.Valor("aid", ""),  prm.Valor("f6", ""),
              prm.Valor("ind7", "0"),       prm.Valor("ind8", "0")};
  } else if (verbo == "load") {
    h.funcao = kFuncaoCarga;
    campos = {kCampoCarga};
  } else if (verbo == "undo-last") {
    // Only the kind changes; no body fields and no verb-specific names are read.
    h.tipo = kTipoDesfazUltima;
  } else {
    // EVerbo let only these four verbs reach this branch, so anything not matched here is "undo".
    h.tipo = verbo == "confirm"     ? kTipoConfirmacao
             : verbo == "unconfirm" ? kTipoNaoConfirmacao
             : verbo == "reconfirm" ? kTipoReconfirmacao
                                    : kTipoDesfazimento;
    const std::string* data = prm.Busca("date");
    const std::string* nsu = prm.Busca("nsu");
    if ((data == nullptr) != (nsu == nullptr)) {
      *erro = verbo + ": date= and nsu= go together (neither: the latest 'Z' item's)";
      return false;
    }
    // Only the lengths are checked, not that the characters are digits.
    if (data != nullptr && (data->size() != 4 || nsu->size() != 6)) {
      *erro = verbo + ": date=MMDD nsu=NNNNNN";
      return false;
    }
    referencia = data == nullptr;
    // With no date/nsu the body is ten '?' bytes whose offset is recorded at the end.
    // ImprimeOperador saves exactly ten bytes of each 'Z' item, the same size.
    campos = {referencia ? std::string(kTamReferencia, '?') : *data + *nsu};
  }
  if (falta) return false;
  for (const std::string& w : prm.palavras) {
    *erro = verbo + ": unknown word " + w;
    return false;
  }
  // The header, after the verb's own words so that they are counted as used.
  const std::string emp = prm.Valor("emp", padroes->empresa);
  const std::string term = prm.Valor("term", padroes->terminal);
  const std::string pdv = prm.Valor("pdv", padroes->pdv);
  long seq = padroes->sequencia;
  long ver = padroes->versao;
  const std::string* v = prm.Busca("seq");
  if (v != nullptr && !NumeroDecimalOuHexa(v->c_str(), 0, 255, &seq)) {
    *erro = "bad seq=" + *v;
    return false;
  }
  v = prm.Busca("ver");
  if (v != nullptr && !NumeroDecimalOuHexa(v->c_str(), 0, 0xFFFF, &ver)) {
    *erro = "bad ver=" + *v;
    return false;
  }
  // Catches names the verb never asked for. For example, "close func=3" fails with "close takes no
  // func=" because the close branch never looks up func.
  for (const auto& [nome, valor] : prm.nomeados) {
    if (std::find(prm.usados.begin(), prm.usados.end(), nome) == prm.usados.end()) {
      *erro = verbo + " takes no " + nome + "=";
      return false;
    }
  }
  if (emp.size() > kPdvTamEmpresa || term.size() > kPdvTamTerminal || pdv.size() > kPdvTamPdv) {
    *erro = "emp= (8), term= (8) or pdv= (3) too long";
    return false;
  }
  std::memcpy(h.empresa, emp.data(), emp.size());
  std::memcpy(h.terminal, term.data(), term.size());
  std::memcpy(h.pdv, pdv.data(), pdv.size());
  h.sequencia = static_cast<uint8_t>(seq);
  h.versao_cliente = static_cast<uint16_t>(ver);
  // The next default follows the seq actually used, so seq=255 makes the next one 0. This runs
  // before the body checks, so a later failure still advances it.
  padroes->sequencia = (seq + 1) % 256;

  std::string corpo;
  // Positional fields, then service fields, each NUL-terminated. For example, "debit amount=100
  // track=T pin=P" gives "100\0T\0P\0", 8 bytes.
  for (const std::string& c : campos) {
    corpo += c;
    corpo.push_back('\0');
  }
  for (const std::string& c : prm.servicos) {
    corpo += c;
    corpo.push_back('\0');
  }
  // tamanho_corpo is 16 bits, so a larger body cannot be declared.
  if (corpo.size() > 0xFFFF) {
    *erro = "body longer than 65535 bytes";
    return false;
  }
  h.tamanho_corpo = static_cast<uint16_t>(corpo.size());
  out->tipo = LinhaScript::Tipo::kPedido;
  out->mensagem.resize(kPdvTamHeader + corpo.size());
  if (PdvHeaderCodifica(h, out->mensagem.data(), kPdvTamHeader) != KR_SUCCESS) {
    *erro = "header";
    return false;
  }
  std::memcpy(out->mensagem.data() + kPdvTamHeader, corpo.data(), corpo.size());
  // The placeholder is the first body field, so it starts right after the header.
  if (referencia) out->pos_referencia = static_cast<long>(kPdvTamHeader);
  return true;
}

bool EVerbo(const std::string& w) {
  // Every name here must have a branch in MontaVerbo; a name without one would fall into that
  // function's final else and be sent as an undo.
  static const char* const kVerbos[] = {"open",         "close",     "credit", "debit",     "cancel-credit",
                                        "cancel-debit", "chip",      "load",   "undo-last", "confirm",
                                        "unconfirm",    "reconfirm", "undo"};
  return std::any_of(std::begin(kVerbos), std::end(kVerbos), [&](const char* v) { return w == v; });
}

}  // namespace

// Takes plain decimal digits, or "0x"/"0X" followed by hex digits, within an inclusive range.
// "0x1F" gives 31, "010" gives 10, and "", "0x", "-1", "+5" and " 7" fail. On failure *out is left
// unchanged.
bool NumeroDecimalOuHexa(const char* texto, long minimo, long maximo, long* out) {
  if (texto == nullptr) return false;
  // strtol's base 0 would read "010" as octal 8 and let blanks and signs through: only plain digits here.
  const bool hexa = texto[0] == '0' && (texto[1] == 'x' || texto[1] == 'X');
  const char* digitos = hexa ? texto + 2 : texto;
  if (digitos[0] == '\0') return false;
  for (const char* p = digitos; *p != '\0'; ++p) {
    if (hexa ? ValorHex(*p) < 0 : (*p < '0' || *p > '9')) return false;
  }
  // strtol reports overflow only through errno, so it is cleared first.
  errno = 0;
  const long v = std::strtol(digitos, nullptr, hexa ? 16 : 10);
  if (errno != 0 || v < minimo || v > maximo) return false;
  *out = v;
  return true;
}

// Only two escapes exist: a doubled backslash gives one backslash, and a backslash-x with two hex
// digits gives one byte. "a\x41b" decodes to "aAb". A lone backslash, any other letter or a short
// "\x4" fails, leaving the partial result in *out.
bool Desescapa(const std::string& texto, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] != '\\') {
      out->push_back(texto[i]);
      continue;
    }
    if (i + 1 < texto.size() && texto[i + 1] == '\\') {
      out->push_back('\\');
      ++i;
      continue;
    }
    if (i + 3 >= texto.size() || texto[i + 1] != 'x') return false;
    const int a = ValorHex(texto[i + 2]);
    const int b = ValorHex(texto[i + 3]);
    if (a < 0 || b < 0) return false;
    out->push_back(static_cast<char>(a * 16 + b));
    i += 3;
  }
  return true;
}

// Output that Desescapa reads back, since the backslash is always escaped. With brancos true a
// space becomes \x20, so the result stays one whitespace-free word that script parsing does not
// split.
std::string Escapa(const uint8_t* p, std::size_t n, bool brancos) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c > 0x20 && c < 0x7F && c != '\\') {
      s.push_back(static_cast<char>(c));
    } else if (c == ' ' && !brancos) {
      s.push_back(' ');
    } else {
      char hex[8];
      // Eight bytes hold "\xHH" plus its NUL.
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

bool InterpretaLinha(const std::string& linha, Padroes* padroes, LinhaScript* out, std::string* erro) {
  *out = LinhaScript{};
  std::istringstream in(linha);
  std::vector<std::string> palavras;
  // Splitting on whitespace means a script word can never contain a blank unless escaped.
  for (std::string p; in >> p;)
    palavras.push_back(p);
  // Blank and comment lines succeed with the reset LinhaScript and no message.
  if (palavras.empty() || palavras[0][0] == '#') return true;

  const std::string& verbo = palavras[0];
  if (EVerbo(verbo)) return MontaVerbo(palavras, padroes, out, erro);
  if (verbo == "wait" || verbo == "sleep" || verbo == "wait-answer") {
    long n = 0;
    // Exactly one number, 0..1000000; "sleep" maps to kPausa.
    if (palavras.size() != 2 || !NumeroDecimalOuHexa(palavras[1].c_str(), 0, 1000000, &n)) {
      *erro = verbo + " needs one number";
      return false;
    }
    out->tipo = verbo == "wait"          ? LinhaScript::Tipo::kEspera
                : verbo == "wait-answer" ? LinhaScript::Tipo::kEsperaResposta
                                         : LinhaScript::Tipo::kPausa;
    out->numero = n;
    return true;
  }
  if (verbo == "announce") {
    if (palavras.size() != 1) {
      *erro = "announce takes nothing";
      return false;
    }
    out->tipo = LinhaScript::Tipo::kAnuncio;
    return true;
  }

  PdvHeader h;
  // Raw lines start with pdv "000" unless pdv= is given.
  std::memcpy(h.pdv, "000", kPdvTamPdv);
  // -1 means the header declares the real body size; bodylen= makes it declare any 0..65535,
  // letting the header disagree with the bytes sent.
  long tamanho_forcado = -1;
  std::size_t i = 0;
  // Header fields run up to "--". Without a "--" the ++i below steps past the end, so the body is
  // empty.
  for (; i < palavras.size() && palavras[i] != "--"; ++i) {
    const std::string& p = palavras[i];
    const std::size_t igual = p.find('=');
    if (igual == std::string::npos) {
      *erro = "expected name=value: " + p;
      return false;
    }
    const std::string nome = p.substr(0, igual);
    const std::string valor = p.substr(igual + 1);
    long n = 0;
    bool ok = true;
    if (nome == "kind") {
      ok = NumeroDecimalOuHexa(valor.c_str(), 0, 255, &n);
      // n is stored even when parsing failed, but the line is rejected just below.
      h.tipo = static_cast<uint8_t>(n);
    } else if (nome == "func") {
      ok = NumeroDecimalOuHexa(valor.c_str(), 0, 255, &n);
      h.funcao = static_cast<uint8_t>(n);
    } else if (nome == "seq") {
      ok = NumeroDecimalOuHexa(valor.c_str(), 0, 255, &n);
      h.sequencia = static_cast<uint8_t>(n);
    } else if (nome == "ver") {
      ok = NumeroDecimalOuHexa(valor.c_str(), 0, 0xFFFF, &n);
      h.versao_cliente = static_cast<uint16_t>(n);
    } else if (nome == "bodylen") {
      ok = NumeroDecimalOuHexa(valor.c_str(), 0, 0xFFFF, &tamanho_forcado);
    } else if (nome == "term") {
      // Text fields go through CampoTexto, so they accept escapes and are NUL-padded.
      ok = CampoTexto(valor, h.terminal, kPdvTamTerminal);
    } else if (nome == "pdv") {
      ok = CampoTexto(valor, h.pdv, kPdvTamPdv);
    } else if (nome == "emp") {
      ok = CampoTexto(valor, h.empresa, kPdvTamEmpresa);
    } else if (nome == "res") {
      ok = CampoTexto(valor, reinterpret_cast<char*>(h.reservado), kPdvTamReservado);
    } else {
      *erro = "unknown header field: " + nome;
      return false;
    }
    if (!ok) {
      *erro = "bad value: " + p;
      return false;
    }
  }

  std::string corpo;
  for (++i; i < palavras.size(); ++i) {
    std::string campo;
    // Whitespace splitting cannot yield an empty word, so the two-character word "" stands for an
    // empty field. "-- a "" b" gives "a\0\0b\0".
    if (palavras[i] != "\"\"" && !Desescapa(palavras[i], &campo)) {
      *erro = "bad escape: " + palavras[i];
      return false;
    }
    corpo += campo;
    corpo.push_back('\0');
  }
  if (corpo.size() > 0xFFFF) {
    *erro = "body longer than 65535 bytes";
    return false;
  }
  // Only the declared length changes; the bytes appended are always the real body.
  h.tamanho_corpo =
      static_cast<uint16_t>(tamanho_forcado >= 0 ? tamanho_forcado : static_cast<long>(corpo.size()));
  out->tipo = LinhaScript::Tipo::kPedido;
  out->mensagem.resize(kPdvTamHeader + corpo.size());
  if (PdvHeaderCodifica(h, out->mensagem.data(), kPdvTamHeader) != KR_SUCCESS) {
    *erro = "header";
    return false;
  }
  std::memcpy(out->mensagem.data() + kPdvTamHeader, corpo.data(), corpo.size());
  return true;
}

namespace {

// The 'H' item of a host answer, 85 characters: the parts and their sizes in order.
struct ParteH {
  const char* nome;
  std::size_t tamanho;
};
constexpr ParteH kPartesH[] = {{"code", 2},      {"date", 4},     {"time", 6},     {"doc", 9},
                               {"merchant", 15}, {"auth", 6},     {"orig-doc", 9}, {"orig-date", 4},
                               {"orig-time", 6}, {"network", 16}, {"nsu", 6},      {"net", 2}};
// The 'Z' item: log date, NSU, network code.
constexpr ParteH kPartesZ[] = {{"date", 4}, {"nsu", 6}, {"net", 2}};

// "name=value" for each part; a shorter item gives what it has, and the rest as "rest=".
std::string Partes(const uint8_t* d, std::size_t n, const ParteH* partes, std::size_t n_partes) {
  std::string linha;
  std::size_t pos = 0;
  // Stops when the data runs out, so a short item prints only the parts it reaches, the last one
  // cut short. A 7-byte 'Z' item "0412123" prints "date=0412 nsu=123".
  for (std::size_t i = 0; i < n_partes && pos < n; ++i) {
    const std::size_t t = std::min(partes[i].tamanho, n - pos);
    // Values are escaped with blanks as \x20, so each part stays one word.
    linha += std::string(i == 0 ? "" : " ") + partes[i].nome + "=" + Escapa(d + pos, t, true);
    pos += t;
  }
  // Bytes beyond all parts, for example past the 85 bytes of kPartesH, show as rest=.
  if (pos < n) linha += " rest=" + Escapa(d + pos, n - pos, true);
  return linha;
}

// The lines an operator reads, after the item lines of a message of the module.
void ImprimeOperador(std::FILE* out, const PdvHeader& h, const uint8_t* corpo, std::size_t tamanho,
                     ResumoMensagem* resumo) {
  // An announcement gets no "answer" line and is marked as not being a response.
  const bool anuncio = h.funcao == kPdvFuncaoAnuncio;
  if (resumo != nullptr) resumo->resposta = !anuncio;
  if (!anuncio) std::fprintf(out, "answer code=%u func=%u\n", h.tipo, h.funcao);
  std::size_t at = 0;
  PdvCampo c;
  // Stops at the end or at the first unreadable field; ImprimeMensagem has already printed the
  // error for the latter.
  while (PdvLeCampo(corpo, tamanho, &at, &c) == KR_SUCCESS) {
    const std::string texto = Escapa(c.dados, c.tamanho, false);
    switch (c.tag) {
      case kPdvTagTexto:
        std::fprintf(out, "display %s\n", texto.c_str());
        break;
      case 'I':
        // A zero-length print item prints a bare "print"; the unused argument is ignored by
        // printf.
        std::fprintf(out, c.tamanho == 0 ? "print\n" : "print %s\n", texto.c_str());
        break;
      case '/':
        std::fprintf(out, "print-cut\n");
        break;
      case kPdvTagCodigo:
        std::fprintf(out, "host %s\n", Partes(c.dados, c.tamanho, kPartesH, std::size(kPartesH)).c_str());
        break;
      case 'Z':
        std::fprintf(out, "ref %s\n", Partes(c.dados, c.tamanho, kPartesZ, std::size(kPartesZ)).c_str());
        // Keeps date and NSU only (4+6 bytes), dropping the network code. This is the size of the
        // placeholder MontaVerbo leaves for confirm-type verbs.
        if (resumo != nullptr && c.tamanho >= 10)
          resumo->referencia.assign(reinterpret_cast<const char*>(c.dados), 10);
        break;
      case kPdvTagServicos:
        std::fprintf(out, "announce services=%s\n", Escapa(c.dados, c.tamanho, true).c_str());
        break;
      case kPdvTagBinCredito:
      case kPdvTagBinDebito:
        // Each BIN line also carries the company from the header.
        std::fprintf(out, "announce %s-bin=%s emp=%s\n", c.tag == kPdvTagBinCredito ? "credit" : "debit",
                     Escapa(c.dados, c.tamanho, true).c_str(),
                     Escapa(reinterpret_cast<const uint8_t*>(h.empresa), kPdvTamEmpresa, true).c_str());
        break;
      // Other tags appear only in the "item" lines.
      default:
        break;
    }
  }
}

}  // namespace

void ImprimeMensagem(std::FILE* out, const char* rotulo, const uint8_t* p, std::size_t n, bool com_rota,
                     bool campos, ResumoMensagem* resumo) {
  std::string linha = rotulo;
  std::size_t pos = 0;
  if (com_rota) {
    if (n < 2) {
      std::fprintf(out, "%s short len=%zu data=%s\n", rotulo, n, Escapa(p, n, false).c_str());
      return;
    }
    // The two route bytes are little-endian: 0x05,0x01 prints route=261.
    linha += " route=" + std::to_string(p[0] | (p[1] << 8));
    pos = 2;
  }
  PdvHeader h;
  // A header that does not decode is printed as raw escaped bytes, without the route prefix bytes.
  if (PdvHeaderDecodifica(p + pos, n - pos, &h) != KR_SUCCESS) {
    std::fprintf(out, "%s short len=%zu data=%s\n", linha.c_str(), n - pos,
                 Escapa(p + pos, n - pos, false).c_str());
    return;
  }
  // Four bytes as eight hex digits plus NUL fit in 16.
  char reservado[16];
  std::snprintf(reservado, sizeof reservado, "%02X%02X%02X%02X", h.reservado[0], h.reservado[1],
                h.reservado[2], h.reservado[3]);
  const auto texto = [](const char* c, std::size_t t) {
    return Escapa(reinterpret_cast<const uint8_t*>(c), t, true);
  };
  // len= counts the bytes after the route, header included, so it can be checked against bodylen.
  std::fprintf(out, "%s ver=%u kind=%u func=%u term=%s pdv=%s seq=%u res=%s emp=%s bodylen=%u len=%zu\n",
               linha.c_str(), h.versao_cliente, h.tipo, h.funcao, texto(h.terminal, kPdvTamTerminal).c_str(),
               texto(h.pdv, kPdvTamPdv).c_str(), h.sequencia, reservado,
               texto(h.empresa, kPdvTamEmpresa).c_str(), h.tamanho_corpo, n - pos);
  if (!campos) return;

  const uint8_t* corpo = p + pos + kPdvTamHeader;
  const std::size_t recebido = n - pos - kPdvTamHeader;
  std::size_t tamanho = h.tamanho_corpo;
  // A declared length past the received bytes is reported, then clipped so that field parsing
  // never reads beyond the buffer.
  if (tamanho > recebido) {
    std::fprintf(out, "error bodylen=%zu received=%zu\n", tamanho, recebido);
    tamanho = recebido;
  }
  std::size_t at = 0;
  for (;;) {
    PdvCampo c;
    // Saved so an error can show everything from the start of the bad field.
    const std::size_t antes = at;
    const int rc = PdvLeCampo(corpo, tamanho, &at, &c);
    // KR_FINISHED is the normal end of the body; any other non-success code is a malformed field.
    if (rc == KR_FINISHED) break;
    if (rc != KR_SUCCESS) {
      std::fprintf(out, "error field at=%zu rest=%s\n", antes,
                   Escapa(corpo + antes, tamanho - antes, false).c_str());
      break;
    }
    // The tag becomes a one-byte buffer so that Escapa can print a nonprintable tag as \xHH.
    const char tag[2] = {c.tag, '\0'};
    std::fprintf(out, "item tag=%s form=%s len=%zu data=%s\n",
                 Escapa(reinterpret_cast<const uint8_t*>(tag), 1, true).c_str(), c.longo ? "long" : "short",
                 c.tamanho, Escapa(c.dados, c.tamanho, false).c_str());
  }
  // Bytes beyond the declared length are counted but never parsed as fields.
  if (recebido > tamanho) std::fprintf(out, "extra len=%zu\n", recebido - tamanho);
  // The operator lines read the body again from the start, within the same clipped length.
  ImprimeOperador(out, h, corpo, tamanho, resumo);
}
