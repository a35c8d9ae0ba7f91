// Script lines in, decoded messages out.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "interpdv.h"
#include "pdvsim.h"

namespace {

int ValorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text field of the header: escapes decoded, at most `tamanho` bytes, padded with NUL bytes.
bool CampoTexto(const std::string& valor, char* dest, std::size_t tamanho) {
  std::string bytes;
  if (!Desescapa(valor, &bytes) || bytes.size() > tamanho) return false;
  std::memset(dest, 0, tamanho);
  std::memcpy(dest, bytes.data(), bytes.size());
  return true;
}

}  // namespace

bool NumeroDecimalOuHexa(const char* texto, long minimo, long maximo, long* out) {
  if (texto == nullptr) return false;
  // strtol's base 0 would read "010" as octal 8 and let blanks and signs through: only plain digits here.
  const bool hexa = texto[0] == '0' && (texto[1] == 'x' || texto[1] == 'X');
  const char* digitos = hexa ? texto + 2 : texto;
  if (digitos[0] == '\0') return false;
  for (const char* p = digitos; *p != '\0'; ++p) {
    if (hexa ? ValorHex(*p) < 0 : (*p < '0' || *p > '9')) return false;
  }
  errno = 0;
  const long v = std::strtol(digitos, nullptr, hexa ? 16 : 10);
  if (errno != 0 || v < minimo || v > maximo) return false;
  *out = v;
  return true;
}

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
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

bool InterpretaLinha(const std::string& linha, LinhaScript* out, std::string* erro) {
  *out = LinhaScript{};
  std::istringstream in(linha);
  std::vector<std::string> palavras;
  for (std::string p; in >> p;)
    palavras.push_back(p);
  if (palavras.empty() || palavras[0][0] == '#') return true;

  const std::string& verbo = palavras[0];
  if (verbo == "wait" || verbo == "sleep") {
    long n = 0;
    if (palavras.size() != 2 || !NumeroDecimalOuHexa(palavras[1].c_str(), 0, 1000000, &n)) {
      *erro = verbo + " needs one number";
      return false;
    }
    out->tipo = verbo == "wait" ? LinhaScript::Tipo::kEspera : LinhaScript::Tipo::kPausa;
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
  std::memcpy(h.pdv, "000", kPdvTamPdv);
  long tamanho_forcado = -1;
  std::size_t i = 0;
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

void ImprimeMensagem(std::FILE* out, const char* rotulo, const uint8_t* p, std::size_t n, bool com_rota,
                     bool campos) {
  std::string linha = rotulo;
  std::size_t pos = 0;
  if (com_rota) {
    if (n < 2) {
      std::fprintf(out, "%s short len=%zu data=%s\n", rotulo, n, Escapa(p, n, false).c_str());
      return;
    }
    linha += " route=" + std::to_string(p[0] | (p[1] << 8));
    pos = 2;
  }
  PdvHeader h;
  if (PdvHeaderDecodifica(p + pos, n - pos, &h) != KR_SUCCESS) {
    std::fprintf(out, "%s short len=%zu data=%s\n", linha.c_str(), n - pos,
                 Escapa(p + pos, n - pos, false).c_str());
    return;
  }
  char reservado[16];
  std::snprintf(reservado, sizeof reservado, "%02X%02X%02X%02X", h.reservado[0], h.reservado[1],
                h.reservado[2], h.reservado[3]);
  const auto texto = [](const char* c, std::size_t t) {
    return Escapa(reinterpret_cast<const uint8_t*>(c), t, true);
  };
  std::fprintf(out, "%s ver=%u kind=%u func=%u term=%s pdv=%s seq=%u res=%s emp=%s bodylen=%u len=%zu\n",
               linha.c_str(), h.versao_cliente, h.tipo, h.funcao, texto(h.terminal, kPdvTamTerminal).c_str(),
               texto(h.pdv, kPdvTamPdv).c_str(), h.sequencia, reservado,
               texto(h.empresa, kPdvTamEmpresa).c_str(), h.tamanho_corpo, n - pos);
  if (!campos) return;

  const uint8_t* corpo = p + pos + kPdvTamHeader;
  const std::size_t recebido = n - pos - kPdvTamHeader;
  std::size_t tamanho = h.tamanho_corpo;
  if (tamanho > recebido) {
    std::fprintf(out, "error bodylen=%zu received=%zu\n", tamanho, recebido);
    tamanho = recebido;
  }
  std::size_t at = 0;
  for (;;) {
    PdvCampo c;
    const std::size_t antes = at;
    const int rc = PdvLeCampo(corpo, tamanho, &at, &c);
    if (rc == KR_FINISHED) break;
    if (rc != KR_SUCCESS) {
      std::fprintf(out, "error field at=%zu rest=%s\n", antes,
                   Escapa(corpo + antes, tamanho - antes, false).c_str());
      break;
    }
    const char tag[2] = {c.tag, '\0'};
    std::fprintf(out, "item tag=%s form=%s len=%zu data=%s\n",
                 Escapa(reinterpret_cast<const uint8_t*>(tag), 1, true).c_str(), c.longo ? "long" : "short",
                 c.tamanho, Escapa(c.dados, c.tamanho, false).c_str());
  }
  if (recebido > tamanho) std::fprintf(out, "extra len=%zu\n", recebido - tamanho);
}
