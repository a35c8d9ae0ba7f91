/*
 * Tests TEvtLog and the platform layer by swapping the system-call table for stubs that record
 * each event in a global vector and report a fixed user name, or fail when g_usuario_ok is false.
 * The fixture installs the stubs in SetUp and restores the saved table in TearDown, so each test
 * starts with no recorded events and a known user.
 */
#include "eventlog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "msgclient.h"
#include "plataforma.h"

namespace {

struct EventoVisto {
  std::string origem;
  int tipo;
  uint32_t numero;
  std::string texto;
};

std::vector<EventoVisto> g_eventos;
bool g_usuario_ok = true;

bool UsuarioTeste(std::string* nome) {
  if (!g_usuario_ok) return false;
  *nome = "operador";
  return true;
}

void EventoTeste(const char* origem, int tipo, uint32_t numero, const std::string& texto) {
  g_eventos.push_back({origem, tipo, numero, texto});
}

class TEvtLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_eventos.clear();
    g_usuario_ok = true;
    const TChamadasSistema teste = {UsuarioTeste, EventoTeste};
    // The previous table is returned and kept so TearDown can put it back.
    antigas_ = DefineChamadasSistema(&teste);
  }
  void TearDown() override { DefineChamadasSistema(&antigas_); }
  TChamadasSistema antigas_{};
};

TEST_F(TEvtLogTest, LinhasDoUsuarioFonteEExecutavel) {
  TEvtLog log("TFormEstabelecimento_064069", "/zentu/bin/cfgzentu");
  // The printf-like %s and %n reach the event unchanged, showing the text is not used as a format
  // string.
  log.LogMsg("INCLUSAO empresa 00000001 %s %n", EVT_INFORMACAO, 1);
  ASSERT_EQ(g_eventos.size(), 1u);
  EXPECT_EQ(g_eventos[0].origem, "Zentu");
  EXPECT_EQ(g_eventos[0].tipo, EVT_INFORMACAO);
  EXPECT_EQ(g_eventos[0].numero, 0x80000002u);
  EXPECT_EQ(g_eventos[0].texto,
            "INCLUSAO empresa 00000001 %s %n\n"
            "Usu\xE1rio.....: operador\n"
            "Fonte.......: TFormEstabelecimento_064069\n"
            "Execut\xE1vel..: /zentu/bin/cfgzentu");
}

TEST_F(TEvtLogTest, UsuarioDesconhecidoDeixaALinhaVazia) {
  g_usuario_ok = false;
  TEvtLog log("F", "E");
  log.LogMsg("EXCLUSAO", EVT_INFORMACAO, 1);
  ASSERT_EQ(g_eventos.size(), 1u);
  EXPECT_EQ(g_eventos[0].texto, "EXCLUSAO\nUsu\xE1rio.....:\nFonte.......: F\nExecut\xE1vel..: E");
}

TEST_F(TEvtLogTest, NumeroDoEventoPorModo) {
  struct Caso {
    int modo;
    uint32_t numero;
  };
  // Zero, three and minus one check that every mode other than 1 and 2 falls back to the default
  // number.
  const Caso casos[] = {
      {1, 0x80000002u}, {2, 0xC0000003u}, {0, 0x40000000u}, {3, 0x40000000u}, {-1, 0x40000000u}};
  TEvtLog log("F", "E");
  for (const Caso& c : casos) {
    g_eventos.clear();
    log.LogMsg("x", EVT_AVISO, c.modo);
    ASSERT_EQ(g_eventos.size(), 1u);
    EXPECT_EQ(g_eventos[0].numero, c.numero) << c.modo;
    EXPECT_EQ(g_eventos[0].tipo, EVT_AVISO);
  }
}

// Both audit failure and error map to LOG_ERR, and the unknown type 0 maps to LOG_INFO.
TEST(Plataforma, PrioridadeSyslogPorTipo) {
  struct Caso {
    int tipo, prioridade;
  };
  const Caso casos[] = {{EVT_ERRO, LOG_ERR},
                        {EVT_AVISO, LOG_WARNING},
                        {EVT_INFORMACAO, LOG_INFO},
                        {EVT_AUDITORIA_OK, LOG_NOTICE},
                        {EVT_AUDITORIA_FALHA, LOG_ERR},
                        {0, LOG_INFO}};
  for (const Caso& c : casos)
    EXPECT_EQ(PrioridadeSyslog(c.tipo), c.prioridade) << c.tipo;
}

TEST(Plataforma, ChamadasDoSistemaDeVolta) {
  const TChamadasSistema teste = {UsuarioTeste, EventoTeste};
  DefineChamadasSistema(&teste);
  EXPECT_EQ(ChamadasSistema().nome_usuario, &UsuarioTeste);
  // Passing nullptr restores the built-in user lookup and syslog writer.
  DefineChamadasSistema(nullptr);
  EXPECT_EQ(ChamadasSistema().nome_usuario, &NomeUsuarioSistema);
  EXPECT_EQ(ChamadasSistema().registra_evento, &RegistraEventoSyslog);
}

}  // namespace
