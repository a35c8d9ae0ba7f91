/*
 * Exercises the receipt module through its public calls and reads every result back in the form a
 * terminal would get it. Company records are built byte by byte by Cnf. The print buffer is
 * decoded item by item by Itens, so expectations compare whole printed lines. Overflow reports are
 * counted through a trace sink held by CapturaMensagens, which must exist before the call that
 * overflows. The fixture pins the timezone to UTC and the clock to a fixed instant, so date and
 * year fields do not depend on when the test runs. It also loads a two-line header with width 38
 * and holds a masked sale record.
 */
#include "comprovantes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "interpdv.h"
#include "kr_status.h"
#include "kr_time.h"
#include "kr_trace.h"

namespace {

// Compared whole against each captured line, so any change to the reported text makes every
// overflow count read 0.
constexpr char kOverflow[] = "Erro Consistencia: Overflow Buffer de Impressao";

// Collects the module log lines (erro_consist) raised while it lives.
class CapturaMensagens {
 public:
  // The sink is registered for the capture's whole life. If registration fails, no message is
  // counted, and the overflow tests fail on their counts rather than here.
  CapturaMensagens() {
    KR_TraceSinkClear();
    EXPECT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, &CapturaMensagens::Sink, this, nullptr), KR_SUCCESS);
  }
  ~CapturaMensagens() { KR_TraceSinkReset(); }
  // Counts exact matches only: a line with any extra text is not counted.
  int contando(const std::string& l) const {
    int n = 0;
    for (const auto& x : linhas_)
      n += x == l;
    return n;
  }

 private:
  // Only events whose first item is a message item are kept. The cast depends on that kind check,
  // so other trace events are skipped untouched.
  static int Sink(const KR_TraceEvent* ev, void* user) {
    if (ev->items != nullptr && ev->items->kind == TRACE_ESCREVEMENSAGEM) {
      const auto* m = reinterpret_cast<const KR_TraceItemMessage*>(ev->items);
      static_cast<CapturaMensagens*>(user)->linhas_.emplace_back(m->line);
    }
    return KR_SUCCESS;
  }
  std::vector<std::string> linhas_;
};

// The print buffer read back item by item: "I:<text>" for a line, "/" for a cut mark. Any item of another
// form fails the test.
std::vector<std::string> Itens(const BufImpressao& b) {
  // Print items are always short items, so a long item or a tag other than 'I' or '/' fails the
  // test.
  std::vector<std::string> out;
  std::size_t pos = 0;
  PdvCampo c;
  int rc;
  while ((rc = PdvLeCampo(b.dados(), b.tam(), &pos, &c)) == KR_SUCCESS) {
    EXPECT_FALSE(c.longo);
    if (c.tag == TAG_CORTE_IMPRESSAO) {
      EXPECT_EQ(0u, c.tamanho);
      out.emplace_back("/");
    } else {
      EXPECT_EQ(TAG_LINHA_IMPRESSAO, c.tag);
      out.push_back("I:" + std::string(reinterpret_cast<const char*>(c.dados), c.tamanho));
    }
  }
  // PdvLeCampo must stop with KR_FINISHED exactly at the buffer's end. Any other status means the
  // buffer holds bytes that do not parse as items.
  EXPECT_EQ(KR_FINISHED, rc);
  return out;
}

// A 688-byte company record: the configuration word at 18, the header lines at 260/262.
std::vector<uint8_t> Cnf(const char* palavra, const std::vector<std::string>& linhas, int contagem = -1) {
  // Zero-filled, so a header line shorter than 50 bytes ends at a NUL, while a 50-byte line has
  // none inside its slot.
  std::vector<uint8_t> r(TAM_CONFIG_EMPRESA, 0);
  // The word is copied without its terminator; a text shorter than 8 leaves zeros after it.
  std::memcpy(r.data() + CNF_OFS_PALAVRA_CONFIG, palavra, std::strlen(palavra));
  // A non-negative contagem lets the stored count differ from the lines actually written.
  const auto n = static_cast<uint16_t>(contagem < 0 ? linhas.size() : static_cast<std::size_t>(contagem));
  // The count is stored little-endian: low byte first.
  r[CNF_OFS_NUM_LINHAS] = static_cast<uint8_t>(n & 0xFF);
  r[CNF_OFS_NUM_LINHAS + 1] = static_cast<uint8_t>(n >> 8);
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    std::memcpy(r.data() + CNF_OFS_LINHAS + i * CNF_TAM_LINHA, linhas[i].data(),
                std::min(linhas[i].size(), CNF_TAM_LINHA));
  }
  return r;
}

// A sale record as the answer handling holds it when the receipt is composed.
RegistroTrn Venda(uint8_t tipo = '0') {
  // The card is masked right after it is set, as every written record is, so receipts show only
  // the masked form.
  RegistroTrn r;
  r.set_tipo_trn(tipo);
  r.set_data_log("1225");
  r.set_hora_log("143005");
  r.set_documento("000004567");
  r.set_cod_autorizacao("A1B2C3");
  r.set_estabelecimento("001234567890");
  r.set_cartao("4000123412341234");
  r.mascara_cartao();
  r.set_valor("000000123456");
  r.set_parcelas("03");
  r.set_nsu("000123");
  return r;
}

class ComprovantesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The timezone is pinned so the fixed clock below renders as 14:30:05 on 25 December, with
    // year "24".
    setenv("TZ", "UTC", 1);
    tzset();
    // "00002600" gives width 0x26 = 38, which is why the second header line prints cut to 38
    // characters in the receipt tests.
    ASSERT_EQ(KR_SUCCESS,
              le_config_comprovante(
                  Cnf("00002600", {"LOJA DO ZE", "RUA DAS FLORES 1234 - CENTRO - SAO PAULO SP"}).data(),
                  TAM_CONFIG_EMPRESA, cfg_));
    dados_.config = &cfg_;
    dados_.registro = &reg_;
    dados_.terminal = "TERM0001";
    dados_.cod_resposta = "00";
  }

  // 2024-12-25 14:30:05 UTC.
  KR_TimeClockOverride relogio_{KR_TimeClockMode::kFixed, int64_t{1735137005} * 1000000};
  ConfigComprovante cfg_;
  RegistroTrn reg_ = Venda();
  DadosComprovante dados_;
  BufImpressao buf_;
};

// ---- Company settings ------------------------------------------------------------------------------------

TEST_F(ComprovantesTest, LarguraSaoOsBits9a16DaPalavraBigEndian) {
  struct Caso {
    const char* palavra;
    unsigned largura;
  } casos[] = {
      {"00001E00", 30},                     // the second byte from the bottom
      {"00002600", 38},  {"FFFF00FF", 0},   // the other bytes do not count
      {"0001FF00", 255}, {"00001e00", 30},  // lower-case hexadecimal
      {"00001G00", 0},                      // not hexadecimal: no word at all
  };
  // "FFFF00FF" reads 0 because only the second byte from the bottom counts. "00001G00" fails the
  // hexadecimal check, so the whole word is 0.
  for (const Caso& c : casos) {
    ConfigComprovante cfg;
    ASSERT_EQ(KR_SUCCESS, le_config_comprovante(Cnf(c.palavra, {}).data(), TAM_CONFIG_EMPRESA, cfg));
    EXPECT_EQ(c.largura, largura_config(cfg.palavra_config)) << c.palavra;
  }
}

// The count asks for 40 lines, but only (688 - 262 + 49) / 50 = 9 lines start inside the record.
// The ninth starts at 662 and is cut at 688.
TEST_F(ComprovantesTest, LinhasDoCabecalhoNuncaPassamDosBytesDados) {
  const std::string cheia(CNF_TAM_LINHA, 'X');                      // no terminator inside its 50 bytes
  std::vector<uint8_t> r = Cnf("00002600", {"A", cheia, "C"}, 40);  // the count asks for far more than fit
  ConfigComprovante cfg;
  cfg.ticket_reduzido = true;
  ASSERT_EQ(KR_SUCCESS, le_config_comprovante(r.data(), r.size(), cfg));
  EXPECT_EQ(MAX_LINHAS_CABECALHO, cfg.n_linhas);
  EXPECT_STREQ("A", cfg.linhas[0]);
  EXPECT_EQ(cheia, cfg.linhas[1]);
  EXPECT_TRUE(cfg.ticket_reduzido);  // set by the company's opening, not by the record

  // A record cut in the middle of the third line: that line ends with the bytes given. The record is in
  // a block of exactly that size, so a read past it stops the sanitizer build.
  const std::size_t tam = CNF_OFS_LINHAS + 2 * CNF_TAM_LINHA + 10;
  // The record is 262 + 2*50 + 10 = 372 bytes. The third line's 10 bytes carry no NUL, so the read
  // must stop at the end of the given bytes.
  std::vector<uint8_t> curto(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(tam));
  std::memcpy(curto.data() + tam - 10, "CCCCCCCCCZ", 10);
  ASSERT_EQ(KR_SUCCESS, le_config_comprovante(curto.data(), curto.size(), cfg));
  EXPECT_EQ(3u, cfg.n_linhas);
  EXPECT_STREQ("CCCCCCCCCZ", cfg.linhas[2]);

  // 261 bytes end before the second byte of the count at 260, so the count cannot be read.
  EXPECT_EQ(KR_EMSGSIZE, le_config_comprovante(r.data(), CNF_OFS_LINHAS - 1, cfg));
  EXPECT_EQ(0u, cfg.n_linhas);
  EXPECT_EQ(KR_EINVAL, le_config_comprovante(nullptr, 688, cfg));
}

// ---- Amount ------------------------------------------------------------------------------------------

TEST(FormataValor, Casos) {
  struct Caso {
    const char* valor;
    int rc;
    const char* texto;
  } casos[] = {
      {"000000123456", KR_SUCCESS, "1.234,56"},
      {"000000000005", KR_SUCCESS, "0,05"},
      {"000000000000", KR_SUCCESS, "0,00"},
      {"1", KR_SUCCESS, "0,01"},
      {"100", KR_SUCCESS, "1,00"},
      {"99999999", KR_SUCCESS, "999.999,99"},
      {"999999999999", KR_SUCCESS, "9.999.999.999,99"},
      {"12345", KR_SUCCESS, "123,45"},
      {"", KR_EINVAL, ""},
      {"1234567890123", KR_EINVAL, ""},
      {"12a4", KR_EINVAL, ""},
  };
  // The 12-digit maximum "999999999999" fills all 16 characters of out. A failing value must also
  // leave out as an empty string.
  for (const Caso& c : casos) {
    char out[TAM_VALOR_FORMATADO + 1];
    EXPECT_EQ(c.rc, formata_valor(c.valor, out)) << c.valor;
    EXPECT_STREQ(c.texto, out) << c.valor;
  }
}

// ---- Print buffer ------------------------------------------------------------------------------------

TEST(BufImpressaoTest, LinhaQuePassariaDe8998EDescartadaEAsSeguintesContinuam) {
  // Arithmetic: each 98-character line takes 1 length byte + 'I' + 98 = 100 bytes, so 89 lines use
  // 8900 of the 8998 allowed, leaving 98.
  CapturaMensagens cap;
  BufImpressao b;
  const std::string linha(98, 'x');  // 100 bytes an item
  for (int i = 0; i < 89; ++i)
    ASSERT_TRUE(b.linha(linha));
  ASSERT_EQ(8900u, b.tam());
  // 98 bytes left: a 97-character line (99 bytes) does not fit, a 96-character one (98) does, exactly.
  EXPECT_FALSE(b.linha(std::string(97, 'y')));
  EXPECT_EQ(8900u, b.tam());
  EXPECT_EQ(1, cap.contando(kOverflow));
  EXPECT_TRUE(b.linha(std::string(96, 'z')));
  EXPECT_EQ(MAX_IMPRESSAO, b.tam());
  // The buffer is now at exactly 8998, so even the 2-byte cut mark and the 2-byte empty line are
  // refused. That adds two more reports, for three in all.
  EXPECT_FALSE(b.corte());
  EXPECT_FALSE(b.linha_vazia());
  EXPECT_EQ(3, cap.contando(kOverflow));
  EXPECT_EQ(MAX_IMPRESSAO, b.tam());
  const auto itens = Itens(b);
  ASSERT_EQ(90u, itens.size());
  EXPECT_EQ("I:" + std::string(96, 'z'), itens.back());

  // limpa resets both the fill and the host-text flag, as at a new host message.
  b.limpa();
  EXPECT_EQ(0u, b.tam());
  EXPECT_FALSE(b.cupom_host_impresso());
}

TEST(BufImpressaoTest, LinhaLongaECortadaNoMaximoDeUmItemCurto) {
  BufImpressao b;
  // 300 characters are cut to 254, so the item is 256 bytes: length byte 255, 'I', then the text.
  // The cut mark therefore starts at offset 256.
  ASSERT_TRUE(b.linha(std::string(300, 'a')));
  ASSERT_TRUE(b.corte());
  EXPECT_EQ((std::vector<std::string>{"I:" + std::string(MAX_TEXTO_LINHA, 'a'), "/"}), Itens(b));
  EXPECT_EQ(1u, b.dados()[MAX_TEXTO_LINHA + 2]);  // the cut mark: byte 1, then '/'
  EXPECT_EQ('/', b.dados()[MAX_TEXTO_LINHA + 3]);
}

// ---- Standard receipts -------------------------------------------------------------------------------

TEST_F(ComprovantesTest, ComprovanteDeVenda) {
  // With the fixture's record, the log date "1225" prints as day 25, month 12 and the clock's year
  // 24 ("25/1224"). The amount "000000123456" prints as 1.234,56.
  ASSERT_TRUE(comprovante_venda(buf_, dados_));
  const std::vector<std::string> esperado = {
      "I:LOJA DO ZE",
      "I:RUA DAS FLORES 1234 - CENTRO - SAO PAU",  // header lines cut to 38
      "I:",
      "I:",
      "I:              REDE CALVANE",
      "I:         COMPROVANTE DE VENDA",
      "I:DATA:25/1224    LOJA: 1234567890   ",
      "I:HORA:14:30:05    TERMINAL: TERM0001",
      "I:DOCUMENTO: 004567 AUTORIZACAO: A1B2C3",
      "I:",
      "I:Cartao      : 4000 12** **** 1234",
      "I:",
      "I:VALOR DA VENDA: R$         1.234,56",
      "I:",
      "I:    RECONHECO E PAGAREI A DIVIDA       ",
      "I:         AQUI REPRESENTADA             ",
      "I:",
      "I:",
      "I:_______________________________________",
      "I:                               (Zentu)",
  };
  EXPECT_EQ(esperado, Itens(buf_));
}

TEST_F(ComprovantesTest, ComprovanteDeCancelamento) {
  // Type '6' with the original's fields set. Original date "1224" prints as "24/12" and time
  // "091500" as "09:15:00", with the original document in full.
  reg_.set_tipo_trn('6');
  reg_.set_doc_original("000001111");
  reg_.set_data_original("1224");
  reg_.set_hora_original("091500");
  ASSERT_TRUE(comprovante_cancelamento(buf_, dados_));
  const std::vector<std::string> esperado = {
      "I:LOJA DO ZE",
      "I:RUA DAS FLORES 1234 - CENTRO - SAO PAU",
      "I:",
      "I:",
      "I:",
      "I:              REDE CALVANE",
      "I:     COMPROVANTE DE CANCELAMENTO",
      "I:",
      "I:DATA:25/1224    LOJA: 1234567890   ",
      "I:HORA:14:30:05    TERMINAL: TERM0001",
      "I:DOCUMENTO: 004567 AUTORIZACAO: A1B2C3",
      "I:",
      "I:",
      "I:     DADOS DA TRANSACAO CANCELADA",
      "I:VALOR DA VENDA:1.234,56",
      "I:Cartao      : 4000 12** **** 1234",
      "I:DOCUMENTO: 000001111  AUTORIZACAO: A1B2C3",
      "I:DATA: 24/12",
      "I:HORA: 09:15:00",
      "I:",
      "I:",
      "I:",
      "I:                               (Zentu)",
  };
  EXPECT_EQ(esperado, Itens(buf_));
}

TEST_F(ComprovantesTest, SemComprovanteQuandoRecusadaOuJaImpressoPeloHost) {
  // A refused answer (field 39 not "00") prints neither standard receipt nor host text, so the
  // buffer stays empty.
  dados_.cod_resposta = "51";
  EXPECT_FALSE(comprovante_venda(buf_, dados_));
  EXPECT_FALSE(comprovante_cancelamento(buf_, dados_));
  EXPECT_FALSE(imprime_cupom_host(buf_, dados_, "FLINHA"));
  EXPECT_EQ(0u, buf_.tam());

  dados_.cod_resposta = "00";
  // With the host flag set, the approved answer still prints nothing.
  buf_.marca_cupom_host();
  EXPECT_FALSE(comprovante_venda(buf_, dados_));
  EXPECT_FALSE(comprovante_cancelamento(buf_, dados_));
  EXPECT_EQ(0u, buf_.tam());

  dados_.registro = nullptr;
  // limpa clears the host flag, so the false result here comes only from the null record.
  buf_.limpa();
  EXPECT_FALSE(comprovante_venda(buf_, dados_));
}

TEST_F(ComprovantesTest, RegistroComCamposCurtosImprimeBrancosNuncaNul) {
  // With a null config there are no header lines, so the item positions below start at the title
  // lines.
  RegistroTrn r;  // everything empty, as a damaged record would be
  dados_.registro = &r;
  dados_.config = nullptr;
  ASSERT_TRUE(comprovante_venda(buf_, dados_));
  // Empty fields must print as blanks; a NUL inside a line would reach the printer.
  for (const std::string& l : Itens(buf_))
    EXPECT_EQ(std::string::npos, l.find('\0')) << l;
  const auto itens = Itens(buf_);
  // Only the year comes from the clock; the empty day and month print as blanks.
  EXPECT_EQ("I:DATA:  /  24    LOJA: ", itens[4]);
  EXPECT_EQ("I:Cartao      :                    ", itens[8]);
  EXPECT_EQ("I:VALOR DA VENDA: R$                 ", itens[10]);
}

// ---- Host receipt text -------------------------------------------------------------------------------

TEST_F(ComprovantesTest, TextoDoHostEmDuasLinhasComCabecalhoEstreito) {
  // Host text lines go between the header and the closing line. The expectation fixes where this
  // long header line is cut.
  std::vector<uint8_t> r = Cnf("00001E00", {"CABECALHO COM MAIS DE VINTE COLUNAS"});
  ASSERT_EQ(KR_SUCCESS, le_config_comprovante(r.data(), r.size(), cfg_));
  // '@' splits the text into two lines, each within the width of 30.
  ASSERT_TRUE(imprime_cupom_host(buf_, dados_, "FPRIMEIRA LINHA@SEGUNDA LINHA"));
  EXPECT_TRUE(buf_.cupom_host_impresso());
  EXPECT_EQ((std::vector<std::string>{"I:CABECALHO COM MAIS D", "I:", "I:PRIMEIRA LINHA", "I:SEGUNDA LINHA",
                                      "I:                               (Zentu)"}),
            Itens(buf_));
  // The standard receipt does not follow a host text.
  EXPECT_FALSE(comprovante_venda(buf_, dados_));
}

TEST_F(ComprovantesTest, QuebraDoTextoDoHost) {
  struct Caso {
    const char* palavra;
    const char* texto;
    std::vector<std::string> linhas;  // the text's lines, between header and closing line
  } casos[] = {
      // longer than the width: continues on the next line
      {"00000500", "F12345@1234567890AB", {"12345", "12345", "67890", "AB"}},
      // a line of exactly the width right before its '@' is one line, not two
      {"00000500", "FABCDE@FGH", {"ABCDE", "FGH"}},
      // "@@" is an empty line; a final '@' adds nothing
      {"00000500", "FA@@B@", {"A", "", "B"}},
      // an empty first line fits any width
      {"00000500", "F@X", {"", "X"}},
      // a width above what an item carries cuts at the item's limit
      {"0000FF00", nullptr, {std::string(MAX_TEXTO_LINHA, 'k'), "k"}},
  };
  for (const Caso& c : casos) {
    std::vector<uint8_t> r = Cnf(c.palavra, {});
    ASSERT_EQ(KR_SUCCESS, le_config_comprovante(r.data(), r.size(), cfg_));
    buf_.limpa();
    // The null text case builds 255 'k's after the 'F'. With width 255 the first line is cut at
    // the item limit of 254, and one 'k' moves to the next line.
    const std::string texto = c.texto != nullptr ? c.texto : "F" + std::string(MAX_TEXTO_LINHA + 1, 'k');
    // Each case starts with the empty line that ends the header. The config has no header lines,
    // so nothing comes before it.
    ASSERT_TRUE(imprime_cupom_host(buf_, dados_, texto)) << texto;
    std::vector<std::string> esperado = {"I:"};
    for (const auto& l : c.linhas)
      esperado.push_back("I:" + l);
    esperado.push_back("I:                               (Zentu)");
    EXPECT_EQ(esperado, Itens(buf_)) << texto;
  }
}

TEST_F(ComprovantesTest, TextoDoHostRecusadoDeixaOComprovantePadrao) {
  struct Caso {
    const char* palavra;
    const char* campo62;
  } casos[] = {
      {"00000500", "F123456@A"},                          // first line longer than the width
      {"00000000", "F@A"},                                // width 0: no character could ever be placed
      {"00000000", "F"},         {"00002600", "DTEXTO"},  // not a receipt text
      {"00002600", ""},
  };
  for (const Caso& c : casos) {
    // Every refused case must leave the buffer empty and the flag clear, so the standard receipt
    // that follows still prints.
    std::vector<uint8_t> r = Cnf(c.palavra, {"CAB"});
    ASSERT_EQ(KR_SUCCESS, le_config_comprovante(r.data(), r.size(), cfg_));
    buf_.limpa();
    EXPECT_FALSE(imprime_cupom_host(buf_, dados_, c.campo62)) << c.campo62;
    EXPECT_EQ(0u, buf_.tam());
    EXPECT_FALSE(buf_.cupom_host_impresso());
    EXPECT_TRUE(comprovante_venda(buf_, dados_));
  }
}

TEST_F(ComprovantesTest, TicketReduzidoPorCodigoDeTransacao) {
  struct Caso {
    uint8_t tipo;
    const char* parcelas;
    const char* resumo;  // null: no summary block
  } casos[] = {
      {' ', "01", "COMPRA DEBITO A VISTA"},
      {'0', "01", "COMPRA CREDITO A VISTA"},
      {'2', "", "COMPRA CREDITO A VISTA"},
      {'0', "03", "COMPRA CREDITO EM 03 PARCELAS"},
      {'9', "01", "COMPRA CREDITO EM 01 PARCELAS"},
      {'8', "12", "COMPRA CREDITO EM 12 PARCELAS"},
      {'6', "01", nullptr},
      {'#', "01", nullptr},
  };
  std::vector<uint8_t> r = Cnf("00002600", {});
  ASSERT_EQ(KR_SUCCESS, le_config_comprovante(r.data(), r.size(), cfg_));
  // Set by hand because le_config_comprovante leaves ticket_reduzido as the caller held it.
  cfg_.ticket_reduzido = true;
  for (const Caso& c : casos) {
    // In these cases ' ' prints debit wording. '0' or '2' with "01" or empty instalments print "A
    // VISTA". '0' with more instalments, and '9' and '8' with any, print the instalment count. '6'
    // and '#' print no summary.
    reg_.set_tipo_trn(c.tipo);
    reg_.set_parcelas(c.parcelas);
    buf_.limpa();
    ASSERT_TRUE(imprime_cupom_host(buf_, dados_, "FTEXTO"));
    std::vector<std::string> esperado = {"I:"};
    if (c.resumo != nullptr) {
      // The summary is its own block: title, amount, document and unspaced masked card, closing
      // line, cut mark, then an empty line before the host text.
      esperado.insert(esperado.end(), {std::string("I:") + c.resumo, "I:VALOR DA VENDA: R$ 1.234,56",
                                       "I:AUT:000004567 400012******1234",
                                       "I:                               (Zentu)", "/", "I:"});
    }
    esperado.insert(esperado.end(), {"I:TEXTO", "I:                               (Zentu)"});
    EXPECT_EQ(esperado, Itens(buf_)) << static_cast<int>(c.tipo);
  }
}

TEST_F(ComprovantesTest, TextoDoHostMaiorQueOBufferPerdeSoAsLinhasQueNaoCabem) {
  CapturaMensagens cap;
  // Width 0x0A = 10, so each 10-digit line is a 12-byte item.
  std::vector<uint8_t> r = Cnf("00000A00", {});
  ASSERT_EQ(KR_SUCCESS, le_config_comprovante(r.data(), r.size(), cfg_));
  std::string texto = "F";
  for (int i = 0; i < 1000; ++i)
    texto += "0123456789@";  // 1000 lines of 12 bytes: 12000 bytes
  ASSERT_TRUE(imprime_cupom_host(buf_, dados_, texto));
  EXPECT_LE(buf_.tam(), MAX_IMPRESSAO);
  const auto itens = Itens(buf_);
  // The empty header line, then as many 12-byte lines as fit; the closing line (40 bytes) does not.
  EXPECT_EQ(1u + (MAX_IMPRESSAO - 2) / 12, itens.size());
  // Reports are one for each of the 251 dropped lines plus one for the closing line: 252.
  EXPECT_EQ(1000 - static_cast<int>(itens.size() - 1) + 1, cap.contando(kOverflow));
}

// ---- Answer items ------------------------------------------------------------------------------------

TEST_F(ComprovantesTest, ItemH) {
  // An authorization code of 3 characters is right-aligned over '0' to "000123".
  reg_.set_cod_autorizacao("123");
  // The answer fields fill 2 + 4 + 6 + 9 + 15 = 36 characters. With the 6-character authorization
  // code, the original's block starts at 42.
  DadosItemH d{"00", "1225", "143005", "4567", "001234567890   "};
  char h[TAM_ITEM_H + 1];
  monta_item_h(d, reg_, h);
  EXPECT_EQ(std::string("00") + "1225" + "143005" + "000004567" + "001234567890   " + "000123" +
                std::string(19, '0') + "REDE CALVANE    " + "000123" + "69",
            h);

  // Cancellations carry the original's document, date and time.
  for (uint8_t tipo : {uint8_t{'#'}, uint8_t{'6'}, uint8_t{0x86}}) {
    reg_.set_tipo_trn(tipo);
    reg_.set_doc_original("000001111");
    reg_.set_data_original("1224");
    reg_.set_hora_original("091500");
    monta_item_h(d, reg_, h);
    EXPECT_EQ(TAM_ITEM_H, std::strlen(h));
    EXPECT_EQ(
        "000001111"
        "1224"
        "091500",
        std::string(h + 42, 19))
        << static_cast<int>(tipo);
  }
}

TEST_F(ComprovantesTest, ItemHComCamposLongosGuardaOsUltimosCaracteresEMantem85) {
  reg_.set_cod_autorizacao("ABCDEF");  // the record's field holds 6; the rule shows with field 127
  DadosItemH d{"05", "1225", "143005", "12345678901234", "ESTABELECIMENTO-MUITO-LONGO"};
  char h[TAM_ITEM_H + 1];
  std::memset(h, 'X', sizeof h);
  monta_item_h(d, reg_, h);
  ASSERT_EQ(TAM_ITEM_H, std::strlen(h));
  // A 14-character field 127 keeps its last 9 characters, so later pieces stay at their offsets.
  EXPECT_EQ("678901234", std::string(h + 12, 9));
  EXPECT_EQ("ESTABELECIMENTO", std::string(h + 21, 15));
  EXPECT_EQ("ABCDEF", std::string(h + 36, 6));
  // Offset 61 is 42 + 19: the fixed text, the NSU and the network follow the original's block.
  EXPECT_EQ("REDE CALVANE    00012369", std::string(h + 61));

  // Missing answer fields leave zeros in their places.
  monta_item_h(DadosItemH{}, RegistroTrn{}, h);
  EXPECT_EQ(std::string(21, '0') + std::string(15, ' ') + std::string(25, '0') + "REDE CALVANE    00000069",
            h);
}

TEST_F(ComprovantesTest, ItemZ) {
  char z[TAM_ITEM_Z + 1];
  // Log date "1225", NSU "000123", then the network.
  monta_item_z(reg_, z);
  EXPECT_STREQ("122500012369", z);
}

TEST(TextoDisplayTest, TextoLongoVaiNaFormaLongaDoItem) {
  struct Caso {
    std::size_t tam;
    bool longo;
    std::size_t bytes;
  } casos[] = {{1, false, 3}, {254, false, 256}, {255, true, 260}, {999, true, 1004}};
  for (const Caso& c : casos) {
    TextoDisplay t;
    ASSERT_EQ(KR_SUCCESS, t.define(std::string(c.tam, 'd')));
    std::vector<uint8_t> area(c.bytes);  // exactly the room the item needs
    std::size_t usados = 0;
    ASSERT_EQ(KR_SUCCESS, t.anexa(area.data(), area.size(), &usados)) << c.tam;
    EXPECT_EQ(c.bytes, usados);
    std::size_t pos = 0;
    PdvCampo campo;
    ASSERT_EQ(KR_SUCCESS, PdvLeCampo(area.data(), usados, &pos, &campo));
    EXPECT_EQ(TAG_ITEM_DISPLAY, campo.tag);
    EXPECT_EQ(c.longo, campo.longo);
    EXPECT_EQ(std::string(c.tam, 'd'),
              std::string(reinterpret_cast<const char*>(campo.dados), campo.tamanho));
    // One byte less than the item needs must fail as a whole, not write a cut item.
    EXPECT_EQ(KR_ENOSPC, t.anexa(area.data(), area.size() - 1, &usados));
  }
  TextoDisplay t;
  ASSERT_EQ(KR_SUCCESS, t.define("curto"));
  // A refused text leaves the previous text in place.
  EXPECT_EQ(KR_EMSGSIZE, t.define(std::string(MAX_TEXTO_DISPLAY + 1, 'x')));
  EXPECT_EQ("curto", t.texto());
  t.limpa();
  // usados starts non-zero to show that an empty text still sets it to 0.
  std::size_t usados = 7;
  uint8_t area[4];
  EXPECT_EQ(KR_SUCCESS, t.anexa(area, sizeof area, &usados));
  EXPECT_EQ(0u, usados);
}

}  // namespace
