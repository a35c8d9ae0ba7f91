// zentuctl iso: take host messages apart and put them together with the module's own field table.
//
//   iso decode [--hex HEX]
//       parses one message (standard input, one trailing newline ignored; or the bytes given in HEX) and
//       prints "MTI=...." and then "Fnnn=value" for every field present, ascending, the value as it stands
//       in the message without its length prefix. Field 1 shows the secondary bitmap's text. On a parse
//       failure prints "error TEXT" (e.g. "error TAMANHO ERRADO") and exits 1.
//   iso encode
//       reads "MTI=...." and "Fnnn=value" lines (nnn 1 to 128, any order, blank lines skipped) from
//       standard input, builds the message with the field builders and prints it followed by a newline.
//       The secondary bitmap is sent when F001 or a field above 64 is given; F001's value is not used (the
//       bitmap is computed). A binary field's value is hexadecimal text of its bytes, as decode prints it.
//       On a builder failure prints "error N TEXT" (e.g. "error 5 DADOS INCONSISTENTES") and exits 1.
//
// In both directions a byte outside printable ASCII is written \xNN and a backslash \\, so a value with
// control characters stays on its line and decode's output reads back through encode unchanged.
// The "error" lines go to standard output, where a script reads the result; standard error gets the
// tool's usual one line as well.

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comum.h"
#include "erro_consist.h"
#include "tab_campos.h"
#include "zentuctl.h"

namespace {

constexpr char kUsage[] = "usage: zentuctl iso decode [--hex HEX] | iso encode";

// Room for every field at its largest: 128 fields of at most 999 characters and a 3-digit prefix.
constexpr std::size_t kMaxMensagem = TAM_CABECALHO_SECUNDARIO + NUM_CAMPOS * 1002;

using zentuctl::DeHexa;
using zentuctl::DigitoHexa;

// Decode's escapes have always had upper-case digits (\x1B), like the hexadecimal of its binary fields.
void EscreveEscapado(std::string_view v) {
  zentuctl::EscreveEscapado(v, zentuctl::Caixa::kMaiusculas);
}

bool DesEscapa(std::string_view v, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out->push_back(v[i]);
      continue;
    }
    if (i + 1 < v.size() && v[i + 1] == '\\') {
      out->push_back('\\');
      i += 1;
    } else if (i + 3 < v.size() && v[i + 1] == 'x' && DigitoHexa(v[i + 2]) >= 0 &&
               DigitoHexa(v[i + 3]) >= 0) {
      out->push_back(static_cast<char>(DigitoHexa(v[i + 2]) << 4 | DigitoHexa(v[i + 3])));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

int Decode(int argc, char** argv) {
  std::string msg;
  if (argc == 2 && std::strcmp(argv[0], "--hex") == 0) {
    if (!DeHexa(argv[1], &msg)) return zentuctl_fail("iso decode: --hex wants pairs of hexadecimal digits");
  } else if (argc == 0) {
    if (!zentuctl::LeFluxo(stdin, &msg))
      return zentuctl_fail("iso decode: cannot read standard input: %s", std::strerror(errno));
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  } else {
    return zentuctl_fail("%s", kUsage);
  }
  // A heap block of exactly the message's size, so nothing can be read beyond it unnoticed.
  std::vector<char> copia(msg.begin(), msg.end());
  MsgParseada m;
  const int ret = parse_msg_host(copia.data(), copia.size(), &m);
  if (ret != RET_OK) {
    std::printf("error %s\n", texto_ret_montagem(ret));
    return zentuctl_fail("iso decode: %s", texto_ret_montagem(ret));
  }
  std::fputs("MTI=", stdout);
  EscreveEscapado(std::string_view(m.mti, std::min<std::size_t>(copia.size(), TAM_MTI)));
  std::putchar('\n');
  for (int c = 1; c <= NUM_CAMPOS; ++c) {
    if (!campo_presente(m, c)) continue;
    std::printf("F%03d=", c);
    EscreveEscapado(campo_msg(m, c));
    std::putchar('\n');
  }
  return 0;
}

struct CampoEntrada {
  int campo;
  std::string valor;
};

int Encode(int argc, char**) {
  if (argc != 0) return zentuctl_fail("%s", kUsage);
  std::string entrada;
  if (!zentuctl::LeFluxo(stdin, &entrada))
    return zentuctl_fail("iso encode: cannot read standard input: %s", std::strerror(errno));

  std::string mti;
  bool tem_mti = false;
  std::vector<CampoEntrada> campos;
  std::size_t ini = 0;
  for (int linha_n = 1; ini < entrada.size(); ++linha_n) {
    std::size_t fim = entrada.find('\n', ini);
    if (fim == std::string::npos) fim = entrada.size();
    std::string_view linha(entrada.data() + ini, fim - ini);
    ini = fim + 1;
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    if (linha.empty()) continue;
    const std::size_t igual = linha.find('=');
    if (igual == std::string_view::npos) return zentuctl_fail("iso encode: line %d: no '='", linha_n);
    const std::string_view nome = linha.substr(0, igual);
    std::string valor;
    if (!DesEscapa(linha.substr(igual + 1), &valor)) {
      return zentuctl_fail("iso encode: line %d: bad escape (use \\\\ or \\xNN)", linha_n);
    }
    if (nome == "MTI") {
      if (tem_mti) return zentuctl_fail("iso encode: line %d: second MTI", linha_n);
      if (valor.size() != TAM_MTI)
        return zentuctl_fail("iso encode: line %d: the MTI has 4 characters", linha_n);
      mti = valor;
      tem_mti = true;
      continue;
    }
    int campo = 0;
    bool ok = nome.size() >= 2 && nome.size() <= 4 && nome[0] == 'F';
    for (std::size_t i = 1; ok && i < nome.size(); ++i) {
      ok = nome[i] >= '0' && nome[i] <= '9';
      campo = campo * 10 + (nome[i] - '0');
    }
    if (!ok || campo < 1 || campo > NUM_CAMPOS) {
      return zentuctl_fail("iso encode: line %d: expected MTI=.... or Fnnn=value, nnn 1 to 128", linha_n);
    }
    for (const CampoEntrada& e : campos) {
      if (e.campo == campo) return zentuctl_fail("iso encode: line %d: field %d given twice", linha_n, campo);
    }
    campos.push_back({campo, std::move(valor)});
  }
  if (!tem_mti) return zentuctl_fail("iso encode: no MTI= line");
  std::sort(campos.begin(), campos.end(),
            [](const CampoEntrada& a, const CampoEntrada& b) { return a.campo < b.campo; });

  bool secundario = false;
  for (const CampoEntrada& e : campos)
    secundario |= e.campo == 1 || e.campo > 64;
  std::vector<char> area(kMaxMensagem);
  BufMsg buf{area.data(), area.size(), 0};
  uint8_t bitmap[16] = {};
  const std::size_t cabecalho = secundario ? TAM_CABECALHO_SECUNDARIO : TAM_CABECALHO_PRIMARIO;
  // The bitmap digits are written over this room once every field has been built.
  if (!buf_anexa(buf, mti.data(), TAM_MTI) ||
      !buf_anexa(buf, "00000000000000000000000000000000", cabecalho - TAM_MTI)) {
    return zentuctl_fail("iso encode: no room for the header");
  }
  if (secundario) bitmap_liga(bitmap, 1);
  std::string bytes;
  for (const CampoEntrada& e : campos) {
    if (e.campo == 1) continue;
    const CampoDef* def = busca_campo(e.campo);
    int ret;
    if (def == nullptr) {
      ret = RET_CAMPO_INDEFINIDO;
    } else if (def->tipo_dado == DADO_BINARIO && !DeHexa(e.valor, &bytes)) {
      ret = RET_DADOS_INCONSISTENTES;
    } else if (def->tipo_dado == DADO_BINARIO) {
      ret = monta_campo(buf, bytes.data(), bytes.size(), *def);
    } else {
      ret = monta_campo(buf, e.valor.data(), e.valor.size(), *def);
    }
    if (ret != RET_OK) {
      std::printf("error %d %s\n", ret, texto_ret_montagem(ret));
      return zentuctl_fail("iso encode: field %d: %s", e.campo, texto_ret_montagem(ret));
    }
    bitmap_liga(bitmap, e.campo);
  }
  bitmap_para_hex(bitmap, secundario ? 16 : 8, buf.p + TAM_MTI);
  std::fwrite(buf.p, 1, buf.len, stdout);
  std::putchar('\n');
  return 0;
}

}  // namespace

int zentuctl_iso(int argc, char** argv) {
  if (argc < 1) return zentuctl_fail("%s", kUsage);
  if (std::strcmp(argv[0], "decode") == 0) return Decode(argc - 1, argv + 1);
  if (std::strcmp(argv[0], "encode") == 0) return Encode(argc - 1, argv + 1);
  return zentuctl_fail("iso: unknown command '%s'; %s", argv[0], kUsage);
}
