/*
 * Exercises the tables and two pieces of the module around them: compaction that keeps company
 * addresses, the pending lookups and removal, the size limit of each table and list, the daily
 * clock states, and how often housekeeping re-reads the load block setting. codigo builds the
 * eight-digit codes used as companies and terminals.
 */
#include "tabempresa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "testsupport/kr_testroot.h"
#include "zencalvane.h"

namespace {

// Zero-padded to the eight characters of a company code: codigo(1234) gives "00001234".
std::string codigo(std::size_t i) {
  char c[16];
  std::snprintf(c, sizeof c, "%08zu", i);
  return c;
}

TEST(TabEmpresas, CompactacaoSoRemoveEmpresasSemPendentes) {
  TabEmpresas t;
  ASSERT_TRUE(t.reserva());
  TabPendentes p;
  ASSERT_TRUE(p.reserva());
  for (std::size_t i = 0; i < MAX_EMPRESAS; ++i)
    ASSERT_NE(nullptr, t.insere(codigo(i)));
  EXPECT_TRUE(t.cheia());
  EXPECT_EQ(nullptr, t.insere("99999999"));

  Empresa* guardada = t.busca(codigo(1234));
  // Only the empresa field matters here: tem_empresa compares nothing else.
  Pendente pend;
  copia_codigo(pend.empresa, codigo(1234));
  ASSERT_TRUE(p.insere(pend));
  copia_codigo(pend.empresa, codigo(7));
  ASSERT_TRUE(p.insere(pend));

  // Only 00001234 and 00000007 have pending entries, so 1998 of the 2000 companies go.
  EXPECT_EQ(MAX_EMPRESAS - 2,
            t.compacta([&](const Empresa& e) { return p.tem_empresa(texto_codigo(e.codigo)); }));
  EXPECT_EQ(2u, t.tamanho());
  // The entries that stay keep their address: a handler's pointer to them survives compaction.
  EXPECT_EQ(guardada, t.busca(codigo(1234)));
  EXPECT_NE(nullptr, t.busca(codigo(7)));
  EXPECT_EQ(nullptr, t.busca(codigo(8)));
  // Erasing keeps the reserved capacity, so after compaction an insert succeeds again.
  EXPECT_NE(nullptr, t.insere("99999999"));
}

TEST(TabPendentes, OcupadoIgnoraAberturasEBuscaPorNsuAceitaEstabelecimentoSemBrancos) {
  TabPendentes t;
  ASSERT_TRUE(t.reserva());
  Pendente abertura;
  copia_codigo(abertura.terminal, "TERM0001");
  copia_codigo(abertura.empresa, "00000001");
  copia_codigo(abertura.nsu, "000010");
  copia_codigo(abertura.estabelecimento, "1234           ");
  abertura.tipo = PENDENTE_ABERTURA;
  ASSERT_TRUE(t.insere(abertura));
  // An opening alone leaves the terminal free, yet busca_terminal still finds it.
  EXPECT_EQ(nullptr, t.busca_ocupado("TERM0001", "00000001"));
  EXPECT_NE(nullptr, t.busca_terminal("TERM0001", "00000001"));

  Pendente compra = abertura;
  // Any type other than PENDENTE_ABERTURA makes the terminal busy, for its own company only.
  compra.tipo = '0';
  copia_codigo(compra.nsu, "000011");
  ASSERT_TRUE(t.insere(compra));
  EXPECT_NE(nullptr, t.busca_ocupado("TERM0001", "00000001"));
  EXPECT_EQ(nullptr, t.busca_ocupado("TERM0001", "00000002"));

  // The stored establishment is blank-padded; both the trimmed and the padded forms find it, while
  // "12345" and an unknown NSU do not.
  EXPECT_EQ(compra.tipo, t.busca_nsu("000011", "1234")->tipo);
  EXPECT_EQ(compra.tipo, t.busca_nsu("000011", "1234           ")->tipo);
  EXPECT_EQ(nullptr, t.busca_nsu("000011", "12345"));
  EXPECT_EQ(nullptr, t.busca_nsu("000012", "1234"));

  // Removing an entry moves the later ones down, in order.
  t.remove(t.busca_nsu("000010", "1234"));
  ASSERT_EQ(1u, t.tamanho());
  EXPECT_STREQ("000011", t[0].nsu);
}

TEST(TabPendentes, CheiaRecusa) {
  TabPendentes t;
  ASSERT_TRUE(t.reserva());
  Pendente p;
  // Default entries are identical; insere does not check for duplicates, so all 1999 go in.
  for (std::size_t i = 0; i < MAX_PENDENTES; ++i)
    ASSERT_TRUE(t.insere(p));
  EXPECT_FALSE(t.insere(p));
}

TEST(ListaDiferidos, UmPorTerminalE199NoMaximo) {
  ListaDiferidos l;
  ASSERT_TRUE(l.reserva());
  const uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
  EXPECT_EQ(ListaDiferidos::Resultado::kGuardado, l.guarda("00000001", "T1", a, sizeof a));
  EXPECT_EQ(ListaDiferidos::Resultado::kSubstituido, l.guarda("00000001", "T1", b, sizeof b));
  EXPECT_EQ(1u, l.tamanho());
  // The same terminal code under another company is another terminal.
  EXPECT_EQ(ListaDiferidos::Resultado::kGuardado, l.guarda("00000002", "T1", a, sizeof a));
  // Two slots are taken already, so i from 2 to 198 adds 197 more and reaches 199.
  for (std::size_t i = 2; i < MAX_DIFERIDOS; ++i) {
    ASSERT_EQ(ListaDiferidos::Resultado::kGuardado, l.guarda("00000003", codigo(i), a, sizeof a));
  }
  EXPECT_EQ(MAX_DIFERIDOS, l.tamanho());
  EXPECT_EQ(ListaDiferidos::Resultado::kCheia, l.guarda("00000003", "NOVO", a, sizeof a));
  // A terminal that has its slot still replaces its request when the list is full.
  EXPECT_EQ(ListaDiferidos::Resultado::kSubstituido, l.guarda("00000001", "T1", a, sizeof a));

  std::vector<uint8_t> pedido;
  ASSERT_TRUE(l.retira("00000001", &pedido));
  // The request taken out is the last one stored for T1, where a replaced b.
  EXPECT_EQ(std::vector<uint8_t>(a, a + 3), pedido);
  // Company 00000001 had one slot only, and it is gone now.
  EXPECT_FALSE(l.retira("00000001", &pedido));
  ASSERT_TRUE(l.retira("00000002", &pedido));
  // Taking out company 00000002's slot freed room, so a new terminal is stored again.
  EXPECT_EQ(ListaDiferidos::Resultado::kGuardado, l.guarda("00000004", "T9", b, sizeof b));
}

TEST(CorteDiario, EstadosDoRelogio) {
  // In the expected table only leaving RELOGIO_ANTES at 080000 asks for a reopening;
  // RELOGIO_INICIO reaches RELOGIO_DEPOIS at that hour without one, and midnight takes
  // RELOGIO_DEPOIS back to RELOGIO_ANTES.
  struct Caso {
    int estado;
    const char* hora;
    int esperado;
    bool reabrir;
  } casos[] = {
      {RELOGIO_INICIO, "075959", RELOGIO_ANTES, false},  {RELOGIO_INICIO, "090000", RELOGIO_DEPOIS, false},
      {RELOGIO_INICIO, "080000", RELOGIO_DEPOIS, false}, {RELOGIO_ANTES, "075959", RELOGIO_ANTES, false},
      {RELOGIO_ANTES, "080000", RELOGIO_DEPOIS, true},   {RELOGIO_DEPOIS, "235959", RELOGIO_DEPOIS, false},
      {RELOGIO_DEPOIS, "000000", RELOGIO_ANTES, false},
  };
  for (const Caso& c : casos) {
    // Starts at the opposite of the expected value, so the check fails if the function leaves the
    // flag unwritten.
    bool reabrir = !c.reabrir;
    EXPECT_EQ(c.esperado, proximo_estado_relogio(c.estado, c.hora, &reabrir)) << c.estado << " " << c.hora;
    EXPECT_EQ(c.reabrir, reabrir) << c.estado << " " << c.hora;
  }
}

}  // namespace

namespace {

// The housekeeping pass re-reads the table-load block setting every 61 passes, not sooner: an operator's
// change takes effect within a minute without a file read every second.
TEST(Manutencao, BloqueioDaCargaRelidoACada61Passes) {
  KR_TestRoot raiz;
  raiz.Write("config/zentucfg.ini", "[Calvane]\r\nBloqueioDaCargaTabela=0\r\n");
  auto m = std::make_unique<Modulo>();
  ASSERT_TRUE(m->pendentes.reserva());
  ASSERT_TRUE(m->empresas.reserva());
  ASSERT_TRUE(m->diferidos.reserva());
  // The setting changes after the module exists; the first PASSES_BLOQUEIO passes must still
  // report the old value.
  raiz.Write("config/zentucfg.ini", "[Calvane]\r\nBloqueioDaCargaTabela=1\r\n");
  for (int i = 0; i < PASSES_BLOQUEIO; ++i)
    passo_manutencao(*m);
  EXPECT_EQ(0, m->bloqueio_carga);
  passo_manutencao(*m);
  EXPECT_EQ(1, m->bloqueio_carga);
  // The pass that re-reads the setting also sets the pass counter back to zero.
  EXPECT_EQ(0, m->passes);
}

}  // namespace
