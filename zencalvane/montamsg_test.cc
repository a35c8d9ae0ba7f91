/*
 * Unit tests of request building. Each case fills an EstadoTrn through define_texto and the record
 * setters, builds into a fixed area with montamsg or monta_confirmacao, and compares the exact
 * message text, read up to m_.tam. It also checks the placeholder offsets, the sensitive regions
 * and what the field routines stored in the record. Offsets are worked from the layout: 4 MTI
 * characters, then 16 or 32 bitmap digits, then the fields in order. Failures are checked through
 * both the return code and the log lines caught by a trace sink that SetUp installs and TearDown
 * removes.
 */
#include "montamsg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "kr_time.h"
#include "kr_trace.h"
#include "testsupport/kr_testroot.h"

namespace {

// 2024-03-15 10:15:30 UTC.
constexpr int64_t kAgoraUs = 1710497730LL * 1000000;

// Module log lines raised during a test.
int CapturaLinhas(const KR_TraceEvent* e, void* user) {
  // Keeps only module log lines, those whose first item kind is TRACE_ESCREVEMENSAGEM; other trace
  // events are skipped so the expected line lists stay exact.
  if (e->items != nullptr && std::strcmp(e->items->kind, TRACE_ESCREVEMENSAGEM) == 0) {
    static_cast<std::vector<std::string>*>(user)->push_back(e->message);
  }
  return KR_SUCCESS;
}

class MontaMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed clock instant is given in UTC; with TZ set to UTC the local hour and minute the
    // code reads are 10 and 15, which the advice seed and the advice's field 7 rely on.
    setenv("TZ", "UTC", 1);
    tzset();
    // ADD_OR_REPLACE with the same callback and user pointer keeps a single registration, so a
    // sink left by another test is replaced, not doubled.
    ASSERT_EQ(KR_SUCCESS,
              KR_TraceSinkRegister(KR_TRACE_SINK_ADD_OR_REPLACE, CapturaLinhas, &linhas_, nullptr));
    Novo();
  }
  void TearDown() override {
    (void)KR_TraceSinkRegister(KR_TRACE_SINK_REMOVE, CapturaLinhas, &linhas_, nullptr);
  }

  // A fresh transaction of the company "1234567890" at terminal TERM0001.
  void Novo() {
    // limpa resets the whole state, so a case that starts from Novo sees no track, amount or chip
    // data left by the case before it.
    trn_.limpa();
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.codigo_estabelecimento, "1234567890"));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.terminal, "TERM0001"));
  }

  // A credit sale of 15.00 in 3 installments, card read, PIN under the DES scheme of table "00" entry 03.
  void VendaCredito() {
    // Card entry makes the routines send field 22 and track 2; typed entry leaves both out, as
    // TypedCardLeavesOutTrackAndEntryMode shows.
    trn_.modo_entrada = MODO_ENTRADA_CARTAO;
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.trilha2, "4000123412341234=2512"));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.valor, "1500"));
    trn_.parcelas = 3;
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.cod_processamento, "003661"));
    // With a key scheme in force (DES here) this block goes into field 52 as given, and no PIN
    // reservation is made.
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.bloco_senha, "0123456789ABCDEF"));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.dados_cartao, "2512"));
    trn_.modo_cripto = MODO_CRIPTO_DES;
    // Table "00" with index "03" gives field 59 "0020040003"; the index ends the value, as the
    // 3DES row with "07" shows.
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.tabela_chaves, "00"));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.indice_chave, "03"));
  }

  // The sale a cancellation refers to / the transaction an advice reports.
  void Original(uint8_t tipo, const char* cod_processamento) {
    // Cancellations and advices read the referenced transaction from registro_original: its NSU,
    // date and time feed field 90, and its document feeds field 125.
    RegistroTrn& o = trn_.registro_original;
    o.set_tipo_trn(tipo);
    o.set_cod_processamento(cod_processamento);
    o.set_valor("000000001500");
    o.set_nsu("000123");
    o.set_documento("000004567");
    o.set_data_log("0314");
    o.set_hora_log("235959");
    o.set_terminal("TERM0001");
    o.set_estabelecimento("1234567890");
  }

  // Builds on the fixture's own state and area rather than the module's, so cases never share a
  // build state.
  int Monta(bool por_mti, const char* chave) { return montamsg(trn_, m_, por_mti, chave, out_, sizeof out_); }
  // The message has no terminator; m_.tam marks its end, and after a failure it is 0, so this
  // gives an empty string.
  std::string Msg() const { return std::string(out_, m_.tam); }

  KR_TestRoot root_;
  EstadoTrn trn_;
  MontagemMsg m_;
  char out_[TAM_MAX_MSG_HOST] = {};
  std::vector<std::string> linhas_;
};

// The request and confirmation tables, row by row as the host format gives them.
TEST(MontaMsgTabelas, RowsOfTheRequestAndConfirmationTables) {
  struct Linha {
    uint8_t codigo;
    const char* mti;
    const char* cod_processamento;
    std::vector<int> campos;
  };
  const Linha trn[] = {
      {0, "0800", "", {1, 7, 11, 12, 13, 42, 48, 61, 70}},
      {12, "0800", "", {1, 7, 11, 12, 13, 42, 48, 70}},
      {'0', "0200", "", {1, 3, 4, 7, 11, 12, 13, 22, 23, 35, 41, 42, 52, 55, 59, 67}},
      {'6', "0400", "", {1, 3, 4, 7, 11, 12, 13, 22, 35, 41, 42, 61, 90, 125}},
      {' ', "0200", "002660", {3, 4, 7, 11, 12, 13, 22, 23, 35, 41, 42, 52, 55, 59}},
      {'#', "0400", "202660", {1, 3, 4, 7, 11, 12, 13, 22, 35, 41, 42, 61, 90, 125}},
      {0, "0420", "", {1, 3, 4, 7, 11, 12, 13, 41, 42, 61, 90}},
      {0, "0610", "", {1, 3, 4, 7, 11, 12, 13, 39, 42, 127}},
  };
  // The counts are asserted first so that a table grown without this list fails here instead of
  // indexing past trn.
  ASSERT_EQ(std::size(trn), NUM_TRN_HOST);
  for (std::size_t i = 0; i < NUM_TRN_HOST; ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    const TrnHost& t = tab_trn_host[i];
    EXPECT_EQ(trn[i].codigo, t.codigo);
    EXPECT_STREQ(trn[i].mti, t.mti);
    EXPECT_STREQ(trn[i].cod_processamento, t.cod_processamento);
    // ASSERT, not EXPECT: the inner loop indexes the expected list by the table's count.
    ASSERT_EQ(trn[i].campos.size(), t.n_campos);
    for (std::size_t k = 0; k < t.n_campos; ++k) {
      EXPECT_EQ(trn[i].campos[k], t.campos[k].campo);
      // Every entry must have com_argumento false, since routines take their values only from the
      // state.
      EXPECT_FALSE(t.campos[k].com_argumento);
      EXPECT_NE(nullptr, t.campos[k].rotina);
    }
  }
  const struct {
    const char* mti;
    std::vector<int> campos;
  } conf[] = {
      {"0202", {1, 3, 4, 7, 11, 12, 13, 39, 41, 42, 55, 67, 127}},
      {"0402", {1, 3, 4, 7, 11, 12, 13, 39, 41, 42, 127}},
  };
  ASSERT_EQ(std::size(conf), NUM_CONFIRMACAO);
  for (std::size_t i = 0; i < NUM_CONFIRMACAO; ++i) {
    SCOPED_TRACE(conf[i].mti);
    const ConfirmacaoHost& c = tab_confirmacao[i];
    EXPECT_STREQ(conf[i].mti, c.mti);
    ASSERT_EQ(conf[i].campos.size(), c.n_campos);
    for (std::size_t k = 0; k < c.n_campos; ++k) {
      EXPECT_EQ(conf[i].campos[k], c.campos[k].campo);
      EXPECT_FALSE(c.campos[k].com_argumento);
      EXPECT_NE(nullptr, c.campos[k].rotina);
    }
  }
}

TEST_F(MontaMsgTest, CreditSaleWithInstallments) {
  VendaCredito();
  // Code '0' picks row 3 by its code byte. Field 1 is in the row, so the bitmap has 32 digits, and
  // field 67 is the only bit in the second half.
  ASSERT_EQ(RET_OK, Monta(false, "0"));
  const std::string esperado = std::string("0200") + "B238040020C01020" + "2000000000000000" +
                               "003661" +                      // 3
                               "000000001500" +                // 4
                               "0000000000" +                  // 7 placeholder
                               "000000" + "000000" + "0000" +  // 11, 12, 13 placeholders
                               "080" +                         // 22: no chip value
                               "21"
                               "4000123412341234=2512" +  // 35
                               "TERM0001" +               // 41
                               "1234567890     " +        // 42
                               "0123456789ABCDEF" +       // 52 as received (scheme in force)
                               "010"
                               "0020040003" +  // 59
                               "03";           // 67
  EXPECT_EQ(esperado, Msg());

  // Worked: 4 MTI + 32 bitmap + 6 (field 3) + 12 (field 4) = 54. Field 7 takes 10, so field 11
  // starts at 64, 12 at 70 and 13 at 76.
  EXPECT_EQ(54, m_.pos_campo7);
  EXPECT_EQ(64, m_.pos_campo11);
  EXPECT_EQ(70, m_.pos_campo12);
  EXPECT_EQ(76, m_.pos_campo13);
  EXPECT_EQ(0, m_.pos_senha);
  // Track from its fifth character to its second-last, and the PIN block.
  ASSERT_EQ(2u, m_.n_regioes);
  // Field 22 sits at 80, and field 35's 2-digit length at 83, so the track starts at 85 and the
  // mask 4 later at 89. The 21-character track masked from index 4 to index 19 gives 16.
  EXPECT_EQ(89, m_.regioes[0].offset);
  EXPECT_EQ(16, m_.regioes[0].length);
  // Fields 41 (8) and 42 (15) run from 106 to 128, so the PIN block of field 52 starts at 129.
  EXPECT_EQ(129, m_.regioes[1].offset);
  EXPECT_EQ(16, m_.regioes[1].length);

  const RegistroTrn& r = trn_.registro;
  EXPECT_EQ("003661", r.cod_processamento());
  EXPECT_EQ("000000001500", r.valor());
  EXPECT_EQ("080", r.pos_entry());
  // The record keeps the card number masked: first six and last four digits with six asterisks
  // between.
  EXPECT_EQ("400012******1234", r.cartao());
  EXPECT_EQ("2512", r.dados_cartao());
  EXPECT_EQ("TERM0001", r.terminal());
  EXPECT_EQ("1234567890     ", r.estabelecimento());
  // Installments 3 are stored, as they are sent, in two digits.
  EXPECT_EQ("03", r.parcelas());
  // A successful build writes no log line.
  EXPECT_TRUE(linhas_.empty());
}

TEST_F(MontaMsgTest, DebitSalePlaceholdersAndPinReservation) {
  trn_.modo_entrada = MODO_ENTRADA_CARTAO;
  // The track is given with a leading ';' and a trailing '?', and neither appears in field 35 of
  // the message.
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.trilha2, ";5000111122223333=2701?"));
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.valor, "250"));
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.bloco_senha, "1111222233334444"));
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.pos_entry_chip, "051"));
  // No key scheme, so field 52 goes out as 16 zeros, its offset is recorded for
  // preenche_bloco_senha, and field 59 is left out.
  trn_.modo_cripto = MODO_CRIPTO_NENHUM;
  ASSERT_EQ(RET_OK, Monta(false, " "));
  // No field 1: a 16-digit bitmap; no field 59 without a key scheme; the PIN block is reserved.
  const std::string esperado = std::string("0200") + "3238040020C01000" + "002660" + "000000000250" +
                               "0000000000" + "000000" + "000000" + "0000" + "051" +
                               "21"
                               "5000111122223333=2701" +
                               "TERM0001" + "1234567890     " + "0000000000000000";
  ASSERT_EQ(esperado, Msg());
  EXPECT_EQ("002660", trn_.registro.cod_processamento());
  EXPECT_EQ("500011******3333", trn_.registro.cartao());
  ASSERT_EQ(2u, m_.n_regioes);
  // 16-digit bitmap: field 3 at 20, 4 at 26, 7 at 38, 11 at 48, 12 at 54, 13 at 60, 22 at 64, 35's
  // length at 67 and the track at 69 (mask at 73). Fields 41 and 42 end at 112, so 52 is at 113.
  EXPECT_EQ(73, m_.regioes[0].offset);
  EXPECT_EQ(16, m_.regioes[0].length);
  EXPECT_EQ(113, m_.regioes[1].offset);
  EXPECT_EQ(113, m_.pos_senha);

  // A bad item or block is refused whole, leaving the message as it was.
  EXPECT_EQ(KR_EINVAL, preenche_itens_log(m_, out_, m_.tam, "12345", "0315", "101530", "0315101530"));
  EXPECT_EQ(KR_EINVAL, preenche_itens_log(m_, out_, m_.tam, "123456", "03a5", "101530", "0315101530"));
  // With tam 50, the placeholders of field 12 (at 54) and field 13 (at 60) lie past the end, so
  // the whole fill is refused.
  EXPECT_EQ(KR_ERANGE, preenche_itens_log(m_, out_, 50, "123456", "0315", "101530", "0315101530"));
  // 15 characters, then 16 characters with a non-hexadecimal 'G': both are refused before anything
  // is written.
  EXPECT_EQ(KR_EINVAL, preenche_bloco_senha(m_, out_, m_.tam, "89ABCDEF0123456"));
  EXPECT_EQ(KR_EINVAL, preenche_bloco_senha(m_, out_, m_.tam, "89ABCDEF0123456G"));
  // None of the refused calls changed the message.
  EXPECT_EQ(esperado, Msg());

  // The NSU lands at 48, MMDDHHMMSS at 38, HHMMSS at 54 and MMDD at 60; the order of the arguments
  // is not the order in the message.
  ASSERT_EQ(KR_SUCCESS, preenche_itens_log(m_, out_, m_.tam, "123456", "0315", "101530", "0315101530"));
  ASSERT_EQ(KR_SUCCESS, preenche_bloco_senha(m_, out_, m_.tam, "89ABCDEF01234567"));
  EXPECT_EQ(std::string("0200") + "3238040020C01000" + "002660" + "000000000250" + "0315101530" + "123456" +
                "101530" + "0315" + "051" +
                "21"
                "5000111122223333=2701" +
                "TERM0001" + "1234567890     " + "89ABCDEF01234567",
            Msg());
}

TEST_F(MontaMsgTest, Cancellations) {
  struct Caso {
    const char* chave;
    uint8_t tipo_original;
    const char* cod_original;
    const char* mti;
    const char* campo3;
  };
  const Caso casos[] = {
      {"6", '0', "003661", "0400", "003661"},  // credit: the sale's own processing code
      {"#", ' ', "002660", "0400", "202660"},  // debit: the row's
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.chave);
    // The record is cleared per case so the second case cannot pass on values the first one
    // stored.
    trn_.registro.limpa();
    trn_.modo_entrada = MODO_ENTRADA_CARTAO;
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.trilha2, "4000123412341234=2512"));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.valor, "1500"));
    Original(c.tipo_original, c.cod_original);
    // The second bitmap 0000004000000008 marks fields 90 and 125. Field 90 is 0200 (the referenced
    // sale), then the original NSU, MMDD and HHMMSS, then 22 zeros; field 125 is the document
    // behind a 3-digit length.
    ASSERT_EQ(RET_OK, Monta(false, c.chave));
    EXPECT_EQ(std::string(c.mti) + "B238040020C00008" + "0000004000000008" + c.campo3 + "000000001500" +
                  "0000000000" + "000000" + "000000" + "0000" + "080" +
                  "21"
                  "4000123412341234=2512" +
                  "TERM0001" + "1234567890     " + "006000000" +  // 61
                  "0200"
                  "000123"
                  "0314"
                  "235959"
                  "0000000000000000000000" +  // 90
                  "009"
                  "000004567",  // 125
              Msg());
    const RegistroTrn& r = trn_.registro;
    // Credit keeps the sale's processing code while debit sends its row's "202660"; the record
    // holds whichever was sent.
    EXPECT_EQ(c.campo3, r.cod_processamento());
    // The routines of fields 90 and 125 store what they sent in the record.
    EXPECT_EQ("000123", r.nsu_original());
    EXPECT_EQ("000004567", r.doc_original());
    EXPECT_EQ("0314", r.data_original());
    EXPECT_EQ("235959", r.hora_original());
  }
}

TEST_F(MontaMsgTest, CancellationOfARecordWithoutDateIsRefused) {
  trn_.modo_entrada = MODO_ENTRADA_CARTAO;
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.trilha2, "4000123412341234=2512"));
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.valor, "1500"));
  Original('0', "003661");
  // With an empty original date, field 90 cannot be formed, so the build fails as inconsistent
  // data and leaves tam 0.
  trn_.registro_original.set_data_log("");
  EXPECT_EQ(RET_DADOS_INCONSISTENTES, Monta(false, "6"));
  EXPECT_EQ(0, m_.tam);
}

TEST_F(MontaMsgTest, OpeningAndTableLoads) {
  struct Caso {
    const char* nome;
    bool por_mti;
    const char* chave;
    const char* indice_3des;
    const char* versao;
    const char* continuacao;
    const char* codigo_carga;
    std::string esperado;
  };
  // Fields 7, 11, 12 and 13 as placeholders and field 42 padded to 15 characters: the part shared
  // by every row-1 and row-2 case.
  const std::string cab =
      "0000000000"
      "000000"
      "000000"
      "0000"
      "1234567890     ";
  const Caso casos[] = {
      {"opening, no 3DES index", true, "0800", "", "", "", "001",
       "0800"
       "8238000000410008"
       "0400000000000000" +
           cab +
           "009"
           "001003000" +
           "023"
           "001011KR3DESv1.00004000" +
           "001"},
      {"opening, index 00", true, "0800", "00", "012", "", "001",
       "0800"
       "8238000000410008"
       "0400000000000000" +
           cab +
           "009"
           "001003012" +
           "025"
           "001011KR3DESv1.00004002"
           "00" +
           "001"},
      {"load asked by a PDV", false, "\x0c", "00", "000", "", "100",
       "0800"
       "8238000000410000"
       "0400000000000000" +
           cab +
           "009"
           "001003000" +
           "100"},
      {"continuation", false, "\x0c", "00", "012", "000345", "100",
       "0800"
       "8238000000410000"
       "0400000000000000" +
           cab +
           "021"
           "001003012"
           "002006000345" +
           "100"},
  };
  // Rows 1 and 2 both have MTI "0800". A lookup by MTI takes the first, row 1, whose bitmap ends
  // in 08 for field 61; code 12 ("\x0c") reaches row 2, which has no field 61.
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // An empty table version is sent as "000" in field 48. A continuation value adds a second item
    // and raises the length from 9 to 21. A 3DES index is appended to field 61, raising it from 23
    // to 25, and codigo_carga becomes field 70.
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.indice_3des, c.indice_3des));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.versao_tabela, c.versao));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.continuacao_carga, c.continuacao));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.codigo_carga, c.codigo_carga));
    ASSERT_EQ(RET_OK, Monta(c.por_mti, c.chave));
    EXPECT_EQ(c.esperado, Msg());
    // 36 = 4 MTI + 32 bitmap digits; none of these rows has fields 3 or 4 before field 7.
    EXPECT_EQ(36, m_.pos_campo7);
    EXPECT_EQ(46, m_.pos_campo11);
    EXPECT_EQ(52, m_.pos_campo12);
    EXPECT_EQ(58, m_.pos_campo13);
    EXPECT_EQ("1234567890     ", trn_.registro.estabelecimento());
  }
}

TEST_F(MontaMsgTest, Advices) {
  // An advice's field 7 is the clock's MMDDHHMMSS, here 0315101530, not a placeholder; so are its
  // fields 11 to 13.
  KR_TimeClockOverride relogio(KR_TimeClockMode::kFixed, kAgoraUs);
  struct Caso {
    uint8_t tipo;
    const char* cod;
    const char* mti_original;
  };
  const Caso casos[] = {{'0', "003661", "0200"}, {'#', "202660", "0400"}, {'6', "003661", "0400"}};
  // Each advice sends the counter as field 11 and then advances it by one.
  m_.seq_advice = 980615;
  unsigned long seq = 980615;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.tipo);
    Original(c.tipo, c.cod);
    ASSERT_EQ(RET_OK, Monta(true, "0420"));
    // Field 3 is the original's processing code, and fields 12 and 13 are its time and date. Field
    // 90 opens with 0200 for the sale and 0400 for either cancellation.
    EXPECT_EQ(std::string("0420") + "B238000000C00008" + "0000004000000000" + c.cod + "000000001500" +
                  "0315101530" + std::to_string(seq) + "235959" + "0314" + "TERM0001" + "1234567890     " +
                  "006000000" + c.mti_original +
                  "000123"
                  "0314"
                  "235959"
                  "0000000000000000000000",
              Msg());
    ++seq;
    // Real values, nothing to fill later.
    EXPECT_EQ(0, m_.pos_campo7);
    EXPECT_EQ(0, m_.pos_campo11);
  }
}

TEST_F(MontaMsgTest, AdviceSequenceSeedAndWrap) {
  KR_TimeClockOverride relogio(KR_TimeClockMode::kFixed, kAgoraUs);
  ASSERT_EQ(KR_SUCCESS, inicia_seq_advice(m_));
  // At 10:15 under TZ=UTC the seed is 980000 + 600 + 15 = 980615.
  EXPECT_EQ(980000u + 60u * 10u + 15u, m_.seq_advice);

  Original('0', "003661");
  // From 999999 the next advice wraps back to SEQ_ADVICE_INICIO instead of reaching 1000000.
  m_.seq_advice = SEQ_ADVICE_FIM;
  const char* esperados[] = {"999999", "980000", "980001"};
  for (const char* e : esperados) {
    ASSERT_EQ(RET_OK, Monta(true, "0420"));
    // 64 = 36 (MTI and 32-digit bitmap) + 6 + 12 + 10: the start of field 11.
    EXPECT_EQ(e, Msg().substr(36 + 6 + 12 + 10, 6));
  }
}

TEST_F(MontaMsgTest, AnswerTo0600EchoesItsFields) {
  const std::string sonda = std::string("0600") + "B238000000C00000" + "0000000000000002" + "003661" +
                            "000000001500" + "0315101530" + "000123" + "235959" + "0314" + "TERM0001" +
                            "1234567890     " + "009000004567";
  {
    // The receive area is reused before the answer is built: the state keeps its own copy.
    std::string recebida = sonda;
    MsgParseada p;
    ASSERT_EQ(RET_OK, parse_msg_host(recebida.data(), recebida.size(), &p));
    // guarda_msg_0600 stores the parsed probe in the state; the answer row echoes its fields from
    // there.
    ASSERT_EQ(KR_SUCCESS, guarda_msg_0600(trn_, p));
    recebida.assign(recebida.size(), 'x');
  }
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.cod_resp_0610, "77"));
  // The answer adds field 39 from cod_resp_0610 and drops field 41: bitmap B238000002400000
  // against the probe's B238000000C00000. Field 127 is echoed as received.
  ASSERT_EQ(RET_OK, Monta(true, "0610"));
  EXPECT_EQ(std::string("0610") + "B238000002400000" + "0000000000000002" + "003661" + "000000001500" +
                "0315101530" + "000123" + "235959" + "0314" + "77" + "1234567890     " + "009000004567",
            Msg());

  // A field the probe did not carry is not invented.
  const std::string sem4 = std::string("0600") + "A238000000C00000" + "0000000000000002" + "003661" +
                           "0315101530" + "000123" + "235959" + "0314" + "TERM0001" + "1234567890     " +
                           "009000004567";
  MsgParseada p;
  ASSERT_EQ(RET_OK, parse_msg_host(sem4.data(), sem4.size(), &p));
  ASSERT_EQ(KR_SUCCESS, guarda_msg_0600(trn_, p));
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.cod_resp_0610, "80"));
  ASSERT_EQ(RET_OK, Monta(true, "0610"));
  // Field 4, absent from the probe (A2 instead of B2), is absent from the answer too; no value is
  // made up for it.
  EXPECT_EQ(std::string("0610") + "A238000002400000" + "0000000000000002" + "003661" + "0315101530" +
                "000123" + "235959" + "0314" + "80" + "1234567890     " + "009000004567",
            Msg());
}

TEST_F(MontaMsgTest, Confirmations) {
  KR_TimeClockOverride relogio(KR_TimeClockMode::kFixed, kAgoraUs);
  struct Caso {
    uint8_t tipo;
    uint8_t estado;
    const char* cod_resposta;
    const char* esperado39;
  };
  // In these cases, states 2 and 4 send the record's response code in field 39, while states 5, 6
  // and 0x86 send "86" even when the record holds "00".
  const Caso casos[] = {
      {'0', 2, "00", "00"}, {'0', 5, "00", "86"}, {'9', 6, "00", "86"},    {' ', 0x86, "00", "86"},
      {'2', 4, "51", "51"}, {'6', 2, "00", "00"}, {'#', 0x86, "00", "86"}, {'7', 5, "00", "86"},
  };
  // The state's chip data goes into field 55, which only the "0202" row carries.
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.dados_chip, "9F270180"));
  for (const Caso& c : casos) {
    SCOPED_TRACE(testing::Message() << c.tipo << "/" << int{c.estado});
    RegistroTrn& r = trn_.registro;
    r.set_tipo_trn(c.tipo);
    r.set_estado(c.estado);
    r.set_cod_resposta(c.cod_resposta);
    r.set_cod_processamento("003661");
    r.set_valor("000000001500");
    r.set_nsu("000123");
    r.set_hora_log("101530");
    r.set_data_log("0315");
    r.set_terminal("TERM0001");
    r.set_estabelecimento("1234567890");
    r.set_parcelas("03");
    r.set_documento("000004567");
    // Codes ' ', '0', '2' and '9' give "0202" with fields 55 and 67; '6', '#' and '7' give "0402"
    // without them.
    ASSERT_EQ(RET_OK, monta_confirmacao(trn_, m_, c.tipo, out_, sizeof out_));
    const bool venda = c.tipo == ' ' || c.tipo == '0' || c.tipo == '2' || c.tipo == '9';
    // Field 11 is the record's NSU and field 42 its company code padded to 15, the same as in the
    // requests.
    const std::string comum = std::string("003661") + "000000001500" + "0315101530" + "000123" + "101530" +
                              "0315" + c.esperado39 + "TERM0001" + "1234567890     ";
    if (venda) {
      EXPECT_EQ(
          "0202"
          "B238000002C00200"
          "2000000000000002" +
              comum +
              "008"
              "9F270180" +
              "03" + "009000004567",
          Msg());
    } else {
      EXPECT_EQ(
          "0402"
          "B238000002C00000"
          "0000000000000002" +
              comum + "009000004567",
          Msg());
    }
  }
}

TEST_F(MontaMsgTest, ConfirmationKeepsTheRequestsPlaceholders) {
  VendaCredito();
  ASSERT_EQ(RET_OK, Monta(false, "0"));
  trn_.registro.set_nsu("000123");
  char conf[TAM_MAX_MSG_HOST];
  ASSERT_EQ(RET_OK, monta_confirmacao(trn_, m_, '0', conf, sizeof conf));
  // The confirmation leaves the request's placeholder offsets for a later preenche_itens_log; its
  // regions are reset, and with no field 35 or 52 they stay empty.
  EXPECT_EQ(54, m_.pos_campo7);
  EXPECT_EQ(64, m_.pos_campo11);
  EXPECT_EQ(0u, m_.n_regioes);
}

TEST_F(MontaMsgTest, BuilderFailures) {
  struct Caso {
    const char* nome;
    bool por_mti;
    const char* chave;
    void (*estraga)(EstadoTrn&);
    int esperado;
    std::vector<std::string> linhas;
  };
  const Caso casos[] = {
      {"amount with a letter",
       false,
       "0",
       [](EstadoTrn& t) { (void)define_texto(t.valor, "15A0"); },
       RET_DADOS_INCONSISTENTES,
       {"Erro Consistencia: DADOS INCONSISTENTES"}},
      {"signed amount",
       false,
       "0",
       [](EstadoTrn& t) { (void)define_texto(t.valor, "+1500"); },
       RET_DADOS_INCONSISTENTES,
       {"Erro Consistencia: DADOS INCONSISTENTES"}},
      {"letter in the card number",
       false,
       "0",
       [](EstadoTrn& t) { (void)define_texto(t.trilha2, "40001234X2341234=2512"); },
       RET_DADOS_INCONSISTENTES,
       {"Caracteres nao permitidos na trilha2", "Erro Consistencia: DADOS INCONSISTENTES"}},
      {"track without separator",
       false,
       "0",
       [](EstadoTrn& t) { (void)define_texto(t.trilha2, "4000123412341234"); },
       RET_DADOS_INCONSISTENTES,
       {"Caracteres nao permitidos na trilha2", "Erro Consistencia: DADOS INCONSISTENTES"}},
      {"card number of 20 digits",
       false,
       "0",
       [](EstadoTrn& t) { (void)define_texto(t.trilha2, "40001234123412341234=2512"); },
       RET_DADOS_INCONSISTENTES,
       {"Erro Consistencia: DADOS INCONSISTENTES"}},
      {"track too long",
       false,
       "0",
       [](EstadoTrn& t) { (void)define_texto(t.trilha2, "4000123412341234=25121010000000000000000"); },
       RET_TAMANHO_ERRADO,
       {"Erro Consistencia: TAMANHO ERRADO"}},
      {"key index of one digit",
       false,
       "0",
       [](EstadoTrn& t) { (void)define_texto(t.indice_chave, "3"); },
       RET_DADOS_INCONSISTENTES,
       {"Erro Consistencia: DADOS INCONSISTENTES"}},
      // "%02d" of 100 is three characters: too long for field 67.
      {"installments over 99",
       false,
       "0",
       [](EstadoTrn& t) { t.parcelas = 100; },
       RET_TAMANHO_ERRADO,
       {"Erro Consistencia: TAMANHO ERRADO"}},
      {"negative installments",
       false,
       "0",
       [](EstadoTrn& t) { t.parcelas = -1; },
       RET_DADOS_INCONSISTENTES,
       {"Erro Consistencia: DADOS INCONSISTENTES"}},
      {"unknown code",
       false,
       "Z",
       [](EstadoTrn&) {},
       RET_TRN_INDEFINIDA,
       {"Erro Consistencia: TRN INDEFINIDA"}},
      {"unknown MTI",
       true,
       "0100",
       [](EstadoTrn&) {},
       RET_TRN_INDEFINIDA,
       {"Erro Consistencia: TRN INDEFINIDA"}},
      {"short MTI", true, "08", [](EstadoTrn&) {}, RET_TRN_INDEFINIDA, {"Erro Consistencia: TRN INDEFINIDA"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Novo then VendaCredito rebuild a valid sale, and estraga spoils exactly one value of it.
    Novo();
    VendaCredito();
    c.estraga(trn_);
    linhas_.clear();
    // Filling the area with 'x' first lets the final check see whether any part of the message
    // reached it.
    std::memset(out_, 'x', sizeof out_);
    EXPECT_EQ(c.esperado, Monta(c.por_mti, c.chave));
    // Track errors log a specific line before the generic one; the other failures log only the
    // "Erro Consistencia" line.
    EXPECT_EQ(c.linhas, linhas_);
    // Nothing usable is left: no length, no placeholders, no regions, no piece of the track.
    EXPECT_EQ(0, m_.tam);
    EXPECT_EQ(0, m_.pos_campo7);
    EXPECT_EQ(0u, m_.n_regioes);
    // "1234" occurs in both the card number and the company code, so neither may remain in the
    // area after any failure.
    EXPECT_EQ(std::string::npos, std::string(out_, sizeof out_).find("1234"));
  }
  linhas_.clear();
  // "0302" matches no row of tab_confirmacao.
  EXPECT_EQ(RET_CONFIRMACAO_INDEFINIDA, monta_confirmacao_mti(trn_, m_, "0302", out_, sizeof out_));
  EXPECT_EQ(std::vector<std::string>{"Erro Consistencia: CONFIRMACAO INDEFINIDA"}, linhas_);
  // An output area too small for the message is a size error, not an overrun.
  char pequeno[40];
  // 40 characters hold the MTI, the 32 bitmap digits and little else; the builder stops with a
  // size error rather than write past cap.
  EXPECT_EQ(RET_TAMANHO_ERRADO, montamsg(trn_, m_, false, "0", pequeno, sizeof pequeno));
}

TEST_F(MontaMsgTest, TypedCardLeavesOutTrackAndEntryMode) {
  trn_.modo_entrada = MODO_ENTRADA_DIGITADO;
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.trilha2, "4000123412341234=2512"));
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.valor, "1500"));
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.cod_processamento, "003660"));
  trn_.parcelas = 1;
  // Typed entry: bitmap B238000000C00000 has no field 22 or 35, hence no regions. Field 52 is
  // absent because bloco_senha is empty after Novo, and field 67 is the single installment as
  // "01".
  ASSERT_EQ(RET_OK, Monta(false, "0"));
  EXPECT_EQ(std::string("0200") + "B238000000C00000" + "2000000000000000" + "003660" + "000000001500" +
                "0000000000" + "000000" + "000000" + "0000" + "TERM0001" + "1234567890     " + "01",
            Msg());
  EXPECT_EQ(0u, m_.n_regioes);
}

// Field 23 and its effect on field 55, on the debit sale (the credit sale shares the routines).
TEST_F(MontaMsgTest, CardSequenceNumber) {
  struct Caso {
    const char* nome;
    const char* pos_entry;
    const char* chip;
    const char* seq;
    const char* campo23;  // nullptr: absent
    const char* campo55;  // nullptr: absent
  };
  // The 5F34 element's value becomes field 23 in three digits (02 gives "002") and the element is
  // removed from field 55. Without it, seq_cartao "01" gives "001". With seq_cartao empty, no
  // field 23 is sent and 5F34 stays in 55. The malformed "5F3405" is kept whole.
  const Caso casos[] = {
      {"5F34 replaces the known value", "051", "9F2701805F3401029F3602001A", "01", "002",
       "9F2701809F3602001A"},
      {"5F34 in lower case, first", "051", "5f3401039F270180", "01", "003", "9F270180"},
      {"no 5F34", "051", "9F270180", "01", "001", "9F270180"},
      {"no chip data", "051", "", "01", nullptr, nullptr},
      {"no known value", "051", "5F340102", "", nullptr, "5F340102"},
      // Field 23 is left out for these entry values, but 5F34 still leaves the chip data.
      {"entry 801", "801", "5F3401029F270180", "01", nullptr, "9F270180"},
      {"entry 791", "791", "5F3401029F270180", "01", nullptr, "9F270180"},
      {"malformed data kept", "051", "5F3405", "01", "001", "5F3405"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Novo();
    trn_.modo_entrada = MODO_ENTRADA_CARTAO;
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.trilha2, "5000111122223333=2701"));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.valor, "250"));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.pos_entry_chip, c.pos_entry));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.dados_chip, c.chip));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.seq_cartao, c.seq));
    // parse_msg_host reads the fields by bitmap, so presence and values are checked without fixing
    // offsets.
    ASSERT_EQ(RET_OK, Monta(false, " "));
    MsgParseada p;
    ASSERT_EQ(RET_OK, parse_msg_host(out_, m_.tam, &p));
    EXPECT_EQ(c.campo23 != nullptr, campo_presente(p, 23));
    if (c.campo23 != nullptr) {
      EXPECT_EQ(c.campo23, campo_msg(p, 23));
    }
    EXPECT_EQ(c.campo55 != nullptr, campo_presente(p, 55));
    if (c.campo55 != nullptr) {
      EXPECT_EQ(c.campo55, campo_msg(p, 55));
    }
  }
}

// The chip and key fields (23, 55, 59) on both sale rows, credit and debit.
TEST_F(MontaMsgTest, ChipAndKeyFieldsOnBothSaleRows) {
  struct Caso {
    const char* chave;
    std::string esperado;
  };
  // The rows differ only where the tables do: credit has field 1 (32-digit bitmap) and field 67,
  // debit neither. Fields 23, 52, 55 and 59 match.
  const Caso casos[] = {
      {"0", std::string("0200") + "B238060020C01220" + "2000000000000000" + "003661" + "000000001500" +
                "0000000000" + "000000" + "000000" + "0000" + "051" + "002" +
                "21"
                "4000123412341234=2512" +
                "TERM0001" + "1234567890     " + "0123456789ABCDEF" +
                "008"
                "9F270180" +
                "010"
                "0020040003" +
                "03"},
      {" ", std::string("0200") + "3238060020C01220" + "002660" + "000000001500" + "0000000000" + "000000" +
                "000000" + "0000" + "051" + "002" +
                "21"
                "4000123412341234=2512" +
                "TERM0001" + "1234567890     " + "0123456789ABCDEF" +
                "008"
                "9F270180" +
                "010"
                "0020040003"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.chave);
    Novo();
    VendaCredito();
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.pos_entry_chip, "051"));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.dados_chip, "5F3401029F270180"));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.seq_cartao, "01"));
    ASSERT_EQ(RET_OK, Monta(false, c.chave));
    EXPECT_EQ(c.esperado, Msg());
    // The chip entry value "051" is sent and stored in place of the "080" used when there is none.
    EXPECT_EQ("051", trn_.registro.pos_entry());
  }
}

TEST_F(MontaMsgTest, PinKeySchemeFields) {
  struct Caso {
    int modo;
    const char* tabela;
    const char* indice;
    const char* campo52;
    const char* campo59;  // nullptr: absent
    uint16_t pos_senha;
  };
  // 3DES with an empty table and index still sends field 59, empty. With no scheme, field 52 is
  // zeros, 59 is absent, and 52's offset 129 is reserved.
  const Caso casos[] = {
      {MODO_CRIPTO_DES, "00", "03", "0123456789ABCDEF", "0020040003", 0},
      {MODO_CRIPTO_3DES, "00", "07", "0123456789ABCDEF", "0020040007", 0},
      {MODO_CRIPTO_3DES, "", "", "0123456789ABCDEF", "", 0},
      {MODO_CRIPTO_NENHUM, "00", "03", "0000000000000000", nullptr, 129},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.modo);
    VendaCredito();
    trn_.modo_cripto = c.modo;
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.tabela_chaves, c.tabela));
    ASSERT_EQ(KR_SUCCESS, define_texto(trn_.indice_chave, c.indice));
    ASSERT_EQ(RET_OK, Monta(false, "0"));
    MsgParseada p;
    ASSERT_EQ(RET_OK, parse_msg_host(out_, m_.tam, &p));
    EXPECT_EQ(c.campo52, campo_msg(p, 52));
    if (c.campo59 != nullptr) {
      EXPECT_TRUE(bitmap_testa(p.bitmap, 59));
      EXPECT_EQ(c.campo59, campo_msg(p, 59));
    } else {
      EXPECT_FALSE(bitmap_testa(p.bitmap, 59));
    }
    EXPECT_EQ(c.pos_senha, m_.pos_senha);
  }
  // Without a PIN field there is neither a PIN block nor a reservation.
  trn_.bloco_senha[0] = 0;
  trn_.modo_cripto = MODO_CRIPTO_NENHUM;
  // An empty PIN block means no field 52, so nothing is reserved and preenche_bloco_senha returns
  // KR_ENOENT.
  ASSERT_EQ(RET_OK, Monta(false, "0"));
  EXPECT_EQ(0, m_.pos_senha);
  EXPECT_EQ(KR_ENOENT, preenche_bloco_senha(m_, out_, m_.tam, "89ABCDEF01234567"));
}

TEST_F(MontaMsgTest, ModuleStateEntryPoints) {
  // estado_trn() is the module's shared state, not the fixture's, so it is cleared before use and
  // again afterwards for later tests.
  EstadoTrn& t = estado_trn();
  t.limpa();
  t.modo_entrada = MODO_ENTRADA_CARTAO;
  ASSERT_EQ(KR_SUCCESS, define_texto(t.trilha2, "4000123412341234=2512"));
  ASSERT_EQ(KR_SUCCESS, define_texto(t.valor, "1500"));
  ASSERT_EQ(KR_SUCCESS, define_texto(t.terminal, "TERM0001"));
  ASSERT_EQ(KR_SUCCESS, define_texto(t.codigo_estabelecimento, "1234567890"));
  static char area[TAM_MAX_MSG_HOST];
  // This overload builds on montagem_msg(), and tam_msg_host reads that state's tam. Field 52 is
  // absent because bloco_senha was never set.
  ASSERT_EQ(RET_OK, montamsg(false, " ", area));
  EXPECT_EQ(std::string("0200") + "3238040020C00000" + "002660" + "000000001500" + "0000000000" + "000000" +
                "000000" + "0000" + "080" +
                "21"
                "4000123412341234=2512" +
                "TERM0001" + "1234567890     ",
            std::string(area, tam_msg_host()));
  t.limpa();
  EXPECT_EQ(0, t.trilha2[0]);
}

TEST_F(MontaMsgTest, StateTextsRefuseWhatDoesNotFit) {
  // A cut amount would be another amount: the value is refused and the field keeps what it had.
  ASSERT_EQ(KR_SUCCESS, define_texto(trn_.valor, "123456789012"));
  // 13 digits do not fit the 12-digit amount: KR_ERANGE, and the field keeps its old value.
  EXPECT_EQ(KR_ERANGE, define_texto(trn_.valor, "9234567890123"));
  EXPECT_STREQ("123456789012", trn_.valor);
}

TEST_F(MontaMsgTest, CardDataOfTheChipAnswer) {
  const std::string zeros22(22, '0');
  struct Caso {
    const char* nome;
    int tipo;
    bool bandeiras;
    uint16_t bandeira;
    const char* trilha;
    int indicador;
    bool terminal_chip;
    int64_t agora_us;
    std::string esperado;
  };
  const char* kTrilha101 = "4000123412341234=2512101";
  // The brand sits in characters 4 to 8 as five digits and is 00000 whenever bandeiras_ligadas is
  // false. Credit without a brand gives "02" and "99" where debit gives "00" and "00"; character
  // 42 is the chip flag.
  const Caso casos[] = {
      {"credit, no brand", CARTAO_CREDITO, true, 0, kTrilha101, 0, true, kAgoraUs,
       "0069"
       "00000"
       "00000"
       "1"
       "0"
       "02"
       "99" +
           zeros22 + "0"},
      {"debit with brand 7", CARTAO_DEBITO, true, 7, kTrilha101, 0, true, kAgoraUs,
       "0069"
       "00007"
       "00000"
       "1"
       "0"
       "00"
       "00" +
           zeros22 + "0"},
      {"brand table off", CARTAO_CREDITO, false, 7, kTrilha101, 0, true, kAgoraUs,
       "0069"
       "00000"
       "00000"
       "1"
       "0"
       "02"
       "99" +
           zeros22 + "0"},
      {"first indicator 3", CARTAO_CREDITO, true, 65535, kTrilha101, 3, true, kAgoraUs,
       "0069"
       "65535"
       "00000"
       "1"
       "0"
       "02"
       "99" +
           zeros22 + "1"},
      {"indicator 3, terminal without chip", CARTAO_CREDITO, false, 0, kTrilha101, 3, false, kAgoraUs,
       "0069"
       "00000"
       "00000"
       "1"
       "0"
       "02"
       "99" +
           zeros22 + "0"},
      // The service-code rules themselves are exige_chip's (emv_test.cc); this row shows the record uses it.
      {"service code 601", CARTAO_DEBITO, false, 0, "4000123412341234=2512601", 0, true, kAgoraUs,
       "0069"
       "00000"
       "00000"
       "1"
       "0"
       "00"
       "00" +
           zeros22 + "1"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // The clock is pinned per case, since the record is built while the override is in force.
    KR_TimeClockOverride relogio(KR_TimeClockMode::kFixed, c.agora_us);
    trn_.bandeiras_ligadas = c.bandeiras;
    trn_.cod_bandeira = c.bandeira;
    char out[TAM_DADOS_CARTAO_CHIP + 1];
    bool usa_chip = false;
    // Indicator 3 sets the flag only on a chip-capable terminal; service code 601 sets it even
    // with indicator 0.
    ASSERT_EQ(KR_SUCCESS,
              monta_dados_cartao(trn_, c.tipo, c.trilha, c.indicador, c.terminal_chip, out, &usa_chip));
    EXPECT_EQ(c.esperado, out);
    // usa_chip always matches the record's last character.
    EXPECT_EQ(c.esperado[42] == '1', usa_chip);
  }
  char out[TAM_DADOS_CARTAO_CHIP + 1];
  // Kind 2 is neither CARTAO_CREDITO nor CARTAO_DEBITO; a null usa_chip is accepted.
  EXPECT_EQ(KR_EINVAL, monta_dados_cartao(trn_, 2, kTrilha101, 0, true, out, nullptr));
}

}  // namespace
