/*
 * Tests the checks on host answers. Each answer is built with MontaMsg, parsed, and passed to
 * falta_campo_obrigatorio or falta_campo_sonda. The returned audit text is compared with the
 * expected one, where "" means nothing is missing. proximo_estado_carga is tested through a table
 * that sets the current state, the field 70 code, the continuation, the block setting and whether
 * tables are loaded.
 */
#include "leresp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/msg_host_teste.h"

namespace {

using Campos = std::vector<std::pair<int, std::string>>;

// The message and its copy are static, so they outlive the call and can back the returned text.
// Each call overwrites them. Building and parsing are expected to succeed, so a failure shows up
// as a build error and not as a missing field.
const char* Falta(const char* mti, const Campos& campos, bool sonda = false) {
  static std::vector<char> copia;
  static MsgParseada msg;
  const MsgTeste m = MontaMsg(mti, campos);
  EXPECT_EQ(RET_OK, m.ret);
  EXPECT_EQ(RET_OK, Parse(m.texto, &msg, &copia));
  return sonda ? falta_campo_sonda(msg) : falta_campo_obrigatorio(msg);
}

// A null result means every mandatory field is present; this maps it to "" to match the table's
// empty cases.
std::string Texto(const char* t) {
  return t == nullptr ? "" : t;
}

TEST(CamposObrigatorios, CadaFaltaComSeuTexto) {
  const std::string estab = "123456789012345";
  struct Caso {
    const char* mti;
    Campos campos;
    const char* falta;
  } casos[] = {
      {"0210", {{11, "000001"}, {39, "00"}, {42, estab}, {62, "FRECIBO"}, {127, "000000001"}}, ""},
      {"0210", {{39, "00"}, {42, estab}}, "Falta bit 11/42"},
      {"0210", {{11, "000001"}, {39, "00"}}, "Falta bit 11/42"},
      {"0210", {{11, "000001"}, {42, estab}}, "Falta bit 39"},
      {"0210", {{11, "000001"}, {39, "00"}, {42, estab}, {62, "FRECIBO"}}, "Falta bit 127"},
      // A document of 10 characters does not fit the record's 9.
      {"0210",
       {{11, "000001"}, {39, "00"}, {42, estab}, {62, "FRECIBO"}, {127, "0000000001"}},
       "Falta bit 127"},
      {"0210", {{11, "000001"}, {39, "00"}, {42, estab}, {127, "1"}}, "Falta cupom"},
      {"0410", {{11, "000001"}, {39, "00"}, {42, estab}, {62, "DTEXTO"}, {127, "1"}}, "Falta cupom2"},
      // Refusals need neither document nor receipt; the opening answer needs no document.
      {"0210", {{11, "000001"}, {39, "51"}, {42, estab}}, ""},
      {"0810", {{11, "000001"}, {39, "00"}, {42, estab}}, ""},
      {"0430", {{11, "000001"}, {39, "00"}, {42, estab}}, "Falta bit 127"},
  };
  // The case index is the pointer difference from the array's start, so a failure names the row
  // that failed.
  for (const Caso& c : casos) {
    EXPECT_EQ(c.falta, Texto(Falta(c.mti, c.campos))) << c.mti << " case " << (&c - casos);
  }
}

TEST(CamposObrigatorios, Sonda0600) {
  EXPECT_EQ("", Texto(Falta("0600", {{11, "000001"}, {13, "1213"}, {42, "1"}}, true)));
  EXPECT_EQ("Falta bit 11", Texto(Falta("0600", {{13, "1213"}, {42, "1"}}, true)));
  EXPECT_EQ("Falta bit 13", Texto(Falta("0600", {{11, "000001"}, {42, "1"}}, true)));
  EXPECT_EQ("Falta bit 42", Texto(Falta("0600", {{11, "000001"}, {13, "1213"}}, true)));
}

TEST(Campo70, EstadoDaCarga) {
  struct Caso {
    uint8_t atual;
    const char* codigo;
    long continuacao;
    bool bloqueio, tem_tabelas;
    uint8_t esperado;
    bool bloqueada;
  } casos[] = {
      {2, "001", 0, false, false, 0, false},  // nothing more to load
      {2, "001", 6, false, false, 4, false},  // the host says the load is complete
      {2, "002", 0, false, false, 4, false},  {0, "100", 0, false, false, 1, false},  // a load starts
      {2, "100", 0, false, true, 2, false},                                           // and goes on
      {0, "100", 0, true, true, 0, true},      // blocked: the company has its tables
      {0, "100", 0, true, false, 1, false},    // a company without tables is loaded anyway
      {1, "999", 0, false, false, 99, false},  // refused
      {1, "", 0, false, false, 99, false},
  };
  for (const Caso& c : casos) {
    // Starts at the opposite of the expected value, so a function that never writes *bloqueada
    // fails the check.
    bool bloqueada = !c.bloqueada;
    EXPECT_EQ(c.esperado,
              proximo_estado_carga(c.atual, c.codigo, c.continuacao, c.bloqueio, c.tem_tabelas, &bloqueada))
        << "case " << (&c - casos);
    EXPECT_EQ(c.bloqueada, bloqueada) << "case " << (&c - casos);
  }
}

}  // namespace
