/*
 * Checks both response tables row by row against texts written out in full, the fallbacks of the
 * two lookups, and the codes chosen for the 0610 and for confirmations. Registro builds the
 * records these cases need from a state and a stored code, always with merchant "LOJA01".
 */
#include "cod_resp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "registro_trn.h"
#include "tab_campos.h"

namespace {

TEST(CodResp, HostCodeTexts) {
  // Codes "00" to "41" in order, each text exactly 16 characters led by its host reason.
  for (std::size_t i = 0; i < NUM_COD_RESP; ++i) {
    char codigo[3];
    // "%02zu" turns row index i into its expected code, so the table must list its codes in order
    // with no gap.
    std::snprintf(codigo, sizeof codigo, "%02zu", i);
    SCOPED_TRACE(codigo);
    EXPECT_STREQ(tab_cod_resp[i].codigo, codigo);
    EXPECT_EQ(std::strlen(tab_cod_resp[i].texto), TAM_TEXTO_RESP);
    EXPECT_EQ(texto_cod_resp(codigo), tab_cod_resp[i].texto);
  }
  // A code with no row comes back as itself, including the empty, short and long forms.
  const struct {
    std::string codigo, texto;
  } casos[] = {
      {"00", "Transacao OK    "},
      {"04", "C3 CL  INCORRETO"},
      {"20", "D9 LIMITE EXCEDD"},
      {"39", "S0 INATIVIDADE.."},
      {"41", "S4 DADO INVALIDO"},
      {"51", "51"},  // no row: the code itself
      {"0", "0"},
      {"000", "000"},
      {"", ""},
  };
  for (const auto& c : casos)
    EXPECT_EQ(texto_cod_resp(c.codigo), c.texto) << c.codigo;
}

// Every row of both tables, written out as the host and the PDV see them (16 characters each).
TEST(CodResp, EveryTextToTheCharacter) {
  const struct {
    const char* codigo;
    const char* texto;
  } host[] = {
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
  // Checked first so that the loop below cannot read past the expected list.
  ASSERT_EQ(std::size(host), NUM_COD_RESP);
  for (std::size_t i = 0; i < NUM_COD_RESP; ++i) {
    SCOPED_TRACE(host[i].codigo);
    EXPECT_STREQ(tab_cod_resp[i].codigo, host[i].codigo);
    EXPECT_STREQ(tab_cod_resp[i].texto, host[i].texto);
    EXPECT_EQ(texto_cod_resp(host[i].codigo), host[i].texto);
  }

  const struct {
    int numero;
    const char* texto;
    const char* codigo;
  } consist[] = {
      {2, "Trn. indefinida ", "S2"},  {3, "Campo indefinido", "V1"},  {5, "Dados inconsist.", "S7"},
      {6, "Tamanho invalido", "S6"},  {9, "DOC nao existe  ", "S3"},  {10, "Dados invalidos ", "S4"},
      {11, "Senha invalida  ", "S8"}, {12, "Estabel. indef. ", "V2"}, {13, "CPF/CGC invalido", "V3"},
      {14, "Aprovado        ", "00"}, {16, "Cartao vencido  ", "V6"}, {17, "Excede parcelas ", "V8"},
      {19, "CVC/CVV invalido", "S4"}, {21, "Produto invalido", "S4"}, {22, "Erro Criptograf.", "A1"},
      {30, "Excede taxa     ", "V8"}, {31, "Trn ja' efetuada", "V9"}, {32, "Trans. invalida ", "S2"},
      {33, "Cartao invalido ", "S4"}, {34, "Excede prazo    ", "FF"}, {35, "Data invalida   ", "S4"},
      {36, "Garantia inval. ", "FF"}, {37, "Er.leitura tarja", "FF"}, {38, "Er.param.trilhas", "FF"},
  };
  ASSERT_EQ(std::size(consist), NUM_ERRO_CONSIST);
  for (const auto& c : consist) {
    SCOPED_TRACE(c.numero);
    char texto[TAM_TEXTO_RESP + 1];
    char codigo[3];
    EXPECT_EQ(texto_erro_consist(c.numero, &texto, &codigo), 1);
    EXPECT_STREQ(texto, c.texto);
    EXPECT_STREQ(codigo, c.codigo);
  }
  // The numbers in between have no row.
  for (int n : {1, 4, 7, 8, 15, 18, 20, 23, 29, 39}) {
    char texto[TAM_TEXTO_RESP + 1];
    char codigo[3];
    EXPECT_EQ(texto_erro_consist(n, &texto, &codigo), 0) << n;
    EXPECT_STREQ(texto, "ERRO") << n;
    EXPECT_STREQ(codigo, "FF") << n;
  }
}

TEST(CodResp, ConsistencyErrorTexts) {
  const struct {
    int numero;
    const char* texto;
    const char* codigo;
    int achou;
  } casos[] = {
      {RET_TRN_INDEFINIDA, "Trn. indefinida ", "S2", 1},
      {RET_CAMPO_INDEFINIDO, "Campo indefinido", "V1", 1},
      {RET_DADOS_INCONSISTENTES, "Dados inconsist.", "S7", 1},
      {RET_TAMANHO_ERRADO, "Tamanho invalido", "S6", 1},
      {RET_CONFIRMACAO_INDEFINIDA, "DOC nao existe  ", "S3", 1},
      {14, "Aprovado        ", "00", 1},
      {31, "Trn ja' efetuada", "V9", 1},
      {38, "Er.param.trilhas", "FF", 1},
      {4, "ERRO", "FF", 0},
      {0, "ERRO", "FF", 0},
      {-1, "ERRO", "FF", 0},
      {65536 + 2, "ERRO", "FF", 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.numero);
    char texto[TAM_TEXTO_RESP + 1];
    char codigo[3];
    // Fills the buffer without a terminator, so the check below proves that the function writes
    // one, defaults included.
    std::memset(texto, '#', sizeof texto);
    EXPECT_EQ(texto_erro_consist(c.numero, &texto, &codigo), c.achou);
    EXPECT_STREQ(texto, c.texto);
    EXPECT_STREQ(codigo, c.codigo);
    // A null output is skipped and does not change the return value.
    EXPECT_EQ(texto_erro_consist(c.numero, nullptr, &codigo), c.achou);
    EXPECT_EQ(texto_erro_consist(c.numero, &texto, nullptr), c.achou);
  }
  for (const ErroConsist& e : tab_erro_consist) {
    EXPECT_EQ(std::strlen(e.texto), TAM_TEXTO_RESP) << e.numero;
    EXPECT_EQ(std::strlen(e.codigo), 2u) << e.numero;
  }
}

RegistroTrn Registro(uint8_t estado, const char* cod_resposta) {
  RegistroTrn r;
  r.set_estado(estado);
  r.set_cod_resposta(cod_resposta);
  r.set_estabelecimento("LOJA01");
  return r;
}

TEST(CodResp, CodesOfThe0610) {
  // 15 characters: "LOJA01" padded with blanks. Since the match is exact, the record set with
  // "LOJA01" must give back this padded form.
  const std::string loja = "LOJA01         ";
  const struct {
    const char* nome;
    uint8_t estado;
    const char* armazenado;
    std::string estab;
    const char* esperado;
    bool pendente;
  } casos[] = {
      {"merchant differs", 4, "00", "LOJA02         ", "80", false},
      {"stored 80 wins over the state", 2, "80", loja, "80", false},
      {"awaiting confirmation", 2, "00", loja, "77", true},
      {"state 6", 6, "00", loja, "78", false},
      {"state 0x86", 0x86, "00", loja, "78", false},
      {"state 0x87", 0x87, "00", loja, "78", false},
      {"state 0x84", 0x84, "05", loja, "00", false},
      {"finished", 4, "05", loja, "05", false},
      {"timed out", 5, "51", loja, "51", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const RegistroTrn r = Registro(c.estado, c.armazenado);
    // Prefilled so each case shows that the code was written.
    char out[3] = "??";
    cod_resp_0610(&r, c.estab, out);
    EXPECT_STREQ(out, c.esperado);
    EXPECT_EQ(cod_resp_0610_pendente(&r, c.estab), c.pendente);
  }
  char out[3] = "??";
  // A missing record gives "80" and is never pending.
  cod_resp_0610(nullptr, loja, out);
  EXPECT_STREQ(out, "80");
  EXPECT_FALSE(cod_resp_0610_pendente(nullptr, loja));
}

// Unlike the 0610, state 0x87 gives the stored code, and an empty stored code gives an empty one.
TEST(CodResp, CodesOfTheConfirmations) {
  const struct {
    uint8_t estado;
    const char* armazenado;
    const char* esperado;
  } casos[] = {
      {5, "00", "86"}, {6, "00", "86"},    {0x86, "00", "86"}, {2, "00", "00"},
      {4, "51", "51"}, {0x87, "00", "00"}, {2, "", ""},
  };
  for (const auto& c : casos) {
    char out[3] = "??";
    cod_resp_confirmacao(Registro(c.estado, c.armazenado), out);
    EXPECT_STREQ(out, c.esperado) << int(c.estado);
  }
}

}  // namespace
