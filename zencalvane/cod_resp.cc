/*
 * Holds the host's field 39 texts and the module's consistency-error texts, and chooses the field
 * 39 codes the module sends. texto_cod_resp and texto_erro_consist scan their tables linearly and
 * fall back to a default when nothing matches. cod_resp_0610 and cod_resp_confirmacao choose a
 * code from a RegistroTrn's merchant, state and stored code. Both write it through copia_codigo,
 * which bounds every output to 2 characters.
 */
#include "cod_resp.h"

#include <cstdio>
#include <cstring>

#include "registro_trn.h"

// Row i has code i in two digits, "00" to "41", and a 16-character text.
const CodResp tab_cod_resp[NUM_COD_RESP] = {
    {"00", "Transacao OK    "}, {"01", "C0 AFIND INEXIST"}, {"02", "C1 AGENC INVALID"},
    {"03", "C2 CL NAO CADAST"}, {"04", "C3 CL  INCORRETO"}, {"05", "C4 CARTAO BLOQU."},
    {"06", "C5 CARTAO BLOQU."}, {"07", "C6 CARTAO BLOQU."}, {"08", "C7 CARTAO BLOQU."},
    {"09", "C8 CARTAO BLOQU."}, {"10", "C9 CARTAO BLOQU."}, {"11", "D0 CARTAO BLOQU."},
    {"12", "D1 CARTAO BLOQU."}, {"13", "D2 CARTAO BLOQU."}, {"14", "D3 CLIENTE BLOQU"},
    {"15", "D4 CLIENTE INATV"}, {"16", "D5 VENCIMT INVAL"}, {"17", "D6 ERRO  SISTEMA"},
    {"18", "D7 LOJA NAO CAD."}, {"19", "D8 LOJA INCORRET"}, {"20", "D9 LIMITE EXCEDD"},
    {"21", "E0 MODALID INVAL"}, {"22", "E1 NSU INEXISTEN"}, {"23", "E2 NSU  INVALIDA"},
    {"24", "E3 N PREST INVAL"}, {"25", "E4 N PREST INVAL"}, {"26", "E5 DBASE INACESS"},
    {"27", "E6 SERVER INATIV"}, {"28", "E7 SERVER INATIV"}, {"29", "E8 SERVER INATIV"},
    {"30", "E9 SERVER INATIV"}, {"31", "F0 TERM INVALIDO"}, {"32", "F1 TERM INEXIST."},
    {"33", "F2 TRAN JA ESTOR"}, {"34", "F3 TRAN NAO CONF"}, {"35", "F4 VIA  INVALIDA"},
    {"36", "F5 VAL  INFERIOR"}, {"37", "S1 CL NAO CADAST"}, {"38", "S8 NAO CONCLUIDA"},
    {"39", "S0 INATIVIDADE.."}, {"40", "S2 CL NAO CADAST"}, {"41", "S4 DADO INVALIDO"},
};

// Keyed by number, with gaps; numbers without a row get "ERRO" and "FF", and several numbers share
// a code.
const ErroConsist tab_erro_consist[NUM_ERRO_CONSIST] = {
    {2, "Trn. indefinida ", "S2"},  {3, "Campo indefinido", "V1"},  {5, "Dados inconsist.", "S7"},
    {6, "Tamanho invalido", "S6"},  {9, "DOC nao existe  ", "S3"},  {10, "Dados invalidos ", "S4"},
    {11, "Senha invalida  ", "S8"}, {12, "Estabel. indef. ", "V2"}, {13, "CPF/CGC invalido", "V3"},
    {14, "Aprovado        ", "00"}, {16, "Cartao vencido  ", "V6"}, {17, "Excede parcelas ", "V8"},
    {19, "CVC/CVV invalido", "S4"}, {21, "Produto invalido", "S4"}, {22, "Erro Criptograf.", "A1"},
    {30, "Excede taxa     ", "V8"}, {31, "Trn ja' efetuada", "V9"}, {32, "Trans. invalida ", "S2"},
    {33, "Cartao invalido ", "S4"}, {34, "Excede prazo    ", "FF"}, {35, "Data invalida   ", "S4"},
    {36, "Garantia inval. ", "FF"}, {37, "Er.leitura tarja", "FF"}, {38, "Er.param.trilhas", "FF"},
};

namespace {

constexpr char kTextoErroPadrao[] = "ERRO";
constexpr char kCodigoErroPadrao[] = "FF";

// Field 39 codes the module sends itself.
constexpr char kCodNaoEncontrada[] = "80";
constexpr char kCodPendente[] = "77";
constexpr char kCodDesfeita[] = "78";
constexpr char kCodConfirmada[] = "00";
constexpr char kCodNaoConcluida[] = "86";

// Copies at most the first 2 characters and always terminates: "" gives "" and "051" gives "05".
// The bounded %.*s also lets the view lack a terminator.
void copia_codigo(std::string_view v, char (&out)[3]) {
  std::snprintf(out, sizeof out, "%.*s", static_cast<int>(v.size() < 2 ? v.size() : 2), v.data());
}

// A record counts only when it is present, its merchant equals the probe's exactly and its stored
// code is not "80". This is why a stored "80" wins over any state.
bool probe_valida(const RegistroTrn* reg, std::string_view estabelecimento) {
  return reg != nullptr && reg->estabelecimento() == estabelecimento &&
         reg->cod_resposta() != std::string_view(kCodNaoEncontrada);
}

}  // namespace

std::string_view texto_cod_resp(std::string_view codigo) {
  for (const CodResp& r : tab_cod_resp) {
    // The comparison is exact, so "0" and "000" match no row.
    if (codigo == r.codigo) return r.texto;
  }
  return codigo;
}

// The first row with the number wins. The number is compared with the table's 16-bit field after
// promotion to int, so 65538 matches no row rather than wrapping to 2.
int texto_erro_consist(int numero, char (*texto)[TAM_TEXTO_RESP + 1], char (*codigo)[3]) {
  const char* t = kTextoErroPadrao;
  const char* c = kCodigoErroPadrao;
  int achou = 0;
  for (const ErroConsist& e : tab_erro_consist) {
    if (e.numero == numero) {
      t = e.texto;
      c = e.codigo;
      achou = 1;
      break;
    }
  }
  // Each output is written even when nothing matches; snprintf bounds the text to 16 characters
  // and the code to 2.
  if (texto != nullptr) std::snprintf(*texto, sizeof *texto, "%s", t);
  if (codigo != nullptr) std::snprintf(*codigo, sizeof *codigo, "%s", c);
  return achou;
}

void cod_resp_0610(const RegistroTrn* reg, std::string_view estabelecimento, char (&out)[3]) {
  if (!probe_valida(reg, estabelecimento)) {
    copia_codigo(kCodNaoEncontrada, out);
    return;
  }
  switch (reg->estado()) {
    case ESTADO_RESPONDIDA:
      copia_codigo(kCodPendente, out);
      return;
    case ESTADO_DESFEITA:
    case ESTADO_DESFAZ_PEDIDO:
    case ESTADO_CANCELADA:
      copia_codigo(kCodDesfeita, out);
      return;
    case ESTADO_CONF_REPETIDA:
      copia_codigo(kCodConfirmada, out);
      return;
    default:
      // Any other state sends the stored code, cut to 2 characters.
      copia_codigo(reg->cod_resposta(), out);
  }
}

// Repeats the check of cod_resp_0610 so the caller can tell the "77" case apart from a stored
// "77".
bool cod_resp_0610_pendente(const RegistroTrn* reg, std::string_view estabelecimento) {
  return probe_valida(reg, estabelecimento) && reg->estado() == ESTADO_RESPONDIDA;
}

// Unlike the 0610, there is no merchant or null check, and state 0x87 here gives the stored code
// rather than "78".
void cod_resp_confirmacao(const RegistroTrn& reg, char (&out)[3]) {
  switch (reg.estado()) {
    case ESTADO_EXPIRADA:
    case ESTADO_DESFEITA:
    case ESTADO_DESFAZ_PEDIDO:
      copia_codigo(kCodNaoConcluida, out);
      return;
    default:
      copia_codigo(reg.cod_resposta(), out);
  }
}
