#include "cod_resp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "registro_trn.h"
#include "tab_campos.h"

namespace {

TEST(CodResp, HostCodeTexts) {
  // Codes "00" to "41" in order, each text exactly 16 characters led by its host reason.
  for (std::size_t i = 0; i < NUM_COD_RESP; ++i) {
    char codigo[3];
    std::snprintf(codigo, sizeof codigo, "%02zu", i);
    SCOPED_TRACE(codigo);
    EXPECT_STREQ(tab_cod_resp[i].codigo, codigo);
    EXPECT_EQ(std::strlen(tab_cod_resp[i].texto), TAM_TEXTO_RESP);
    EXPECT_EQ(texto_cod_resp(codigo), tab_cod_resp[i].texto);
  }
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
    std::memset(texto, '#', sizeof texto);
    EXPECT_EQ(texto_erro_consist(c.numero, &texto, &codigo), c.achou);
    EXPECT_STREQ(texto, c.texto);
    EXPECT_STREQ(codigo, c.codigo);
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
    char out[3] = "??";
    cod_resp_0610(&r, c.estab, out);
    EXPECT_STREQ(out, c.esperado);
    EXPECT_EQ(cod_resp_0610_pendente(&r, c.estab), c.pendente);
  }
  char out[3] = "??";
  cod_resp_0610(nullptr, loja, out);
  EXPECT_STREQ(out, "80");
  EXPECT_FALSE(cod_resp_0610_pendente(nullptr, loja));
}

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
