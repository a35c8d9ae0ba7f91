/*
 * Exercises the PDV request checks with googletest. Requests are built byte for byte as the core
 * sends them and passed to consiste_trn_pdv or consiste_trn_chip. The tests then compare the
 * resulting EstadoTrn, the refusal text and the host message built from the state. ConsisteTest
 * fixes the clock and time zone, defines the transaction log and supplies hooks that record their
 * calls. CancelamentoTest adds helpers that insert approved purchases into a day's log so the
 * cancellation lookup can be checked. Most refusal cases also check that the transaction state was
 * wiped.
 */
#include "consiste.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bandeiras.h"
#include "interpdv.h"
#include "kr_inifile.h"
#include "kr_status.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "testsupport/kr_testroot.h"

namespace {

constexpr char kEmpresa[] = "EMPRESA1";
// The checks keep what lies between the ';' and '?' sentinels.
constexpr char kTrilha[] = ";4000123412341234=2512101?";
// 16 characters; the debit check accepts 16 and 18 and refuses 15 and 17.
constexpr char kSenha[] = "0123456789ABCDEF";

// A request as the core sends it: the 30-byte header, then the fields, each ended by a NUL. The message is
// a heap block of exactly its size, so a read past it stops the sanitizer build.
std::vector<uint8_t> Pedido(uint8_t codigo, const std::vector<std::string>& campos, uint16_t versao = 768,
                            const char* empresa = kEmpresa) {
  // Each field is NUL-ended, so an empty field still takes one byte.
  std::string corpo;
  for (const std::string& c : campos) {
    corpo += c;
    corpo.push_back('\0');
  }
  PdvHeader h;
  h.versao_cliente = versao;
  h.tipo = 1;
  h.funcao = codigo;
  std::memcpy(h.terminal, "TERM0001", 8);
  std::memcpy(h.pdv, "001", 3);
  h.sequencia = 7;
  // At most 8 bytes of the company are copied; an empty code writes nothing.
  std::memcpy(h.empresa, empresa, strnlen(empresa, 8));
  h.tamanho_corpo = static_cast<uint16_t>(corpo.size());
  std::vector<uint8_t> msg(kPdvTamHeader + corpo.size());
  EXPECT_EQ(KR_SUCCESS, PdvHeaderCodifica(h, msg.data(), msg.size()));
  std::memcpy(msg.data() + kPdvTamHeader, corpo.data(), corpo.size());
  return msg;
}

// The stand-ins of the chip field check and the 3DES migration: they record their calls and do what the
// test sets.
struct Ganchos {
  // chip_ok and texto_chip set what the chip hook answers, and rc_eco what the echo hook returns.
  // chamadas records the call order, and eco, tem_eco and empresa keep the last echo arguments.
  bool chip_ok = true;
  std::string texto_chip;
  int rc_eco = KR_SUCCESS;
  std::vector<std::string> chamadas;
  std::string eco;
  bool tem_eco = false;
  std::string empresa;

  GanchosConsiste g() {
    GanchosConsiste out;
    out.ctx = this;
    // Sets dados_chip and pos_entry_chip before deciding, so refusal tests can check they are
    // wiped. It then copies texto_chip into the refusal text.
    out.verifica_chip = [](void* ctx, const uint8_t*, std::size_t, EstadoTrn& trn, TextoConsiste& texto) {
      auto* self = static_cast<Ganchos*>(ctx);
      self->chamadas.push_back("chip");
      // As the real check does, it leaves chip data behind before it decides.
      EXPECT_EQ(KR_SUCCESS, define_texto(trn.dados_chip, "9F0607A0000000031010"));
      EXPECT_EQ(KR_SUCCESS, define_texto(trn.pos_entry_chip, "051"));
      std::snprintf(texto, sizeof texto, "%s", self->texto_chip.c_str());
      return self->chip_ok;
    };
    // Sets DES mode with table and index only when an echo is present. It returns rc_eco whatever
    // it did.
    out.pega_eco = [](void* ctx, std::string_view eco, bool tem, std::string_view empresa, EstadoTrn& trn) {
      auto* self = static_cast<Ganchos*>(ctx);
      self->chamadas.push_back("eco");
      self->eco = std::string(eco);
      self->tem_eco = tem;
      self->empresa = std::string(empresa);
      if (tem) {
        trn.modo_cripto = MODO_CRIPTO_DES;
        EXPECT_EQ(KR_SUCCESS, define_texto(trn.tabela_chaves, "00"));
        EXPECT_EQ(KR_SUCCESS, define_texto(trn.indice_chave, "03"));
      }
      return self->rc_eco;
    };
    return out;
  }
};

class ConsisteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed UTC zone and a cleared INI cache and brand table give each test the same settings.
    // The log is defined with the transaction record size before any test inserts or reads it.
    setenv("TZ", "UTC", 1);
    tzset();
    KR_InifileCacheClear_internal();
    BandeirasDescarrega();
    ASSERT_EQ(KR_SUCCESS, KR_LogDefine("dat", TAM_REGISTRO_TRN, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0));
  }
  void TearDown() override {
    BandeirasDescarrega();
    KR_InifileCacheClear_internal();
  }

  int Consiste(const std::vector<uint8_t>& msg) {
    // A fresh hook set is taken on each call; r_ keeps the result for Texto().
    return consiste_trn_pdv(PedidoPdv{msg.data(), msg.size()}, ganchos_.g(), opcoes_, trn(), r_);
  }
  std::string Texto() const { return r_.texto; }
  EstadoTrn& trn() { return *trn_; }

  // The fields of the state a refusal must leave empty.
  void EsperaLimpo() {
    EstadoTrn& t = trn();
    EXPECT_EQ(0, t.modo_entrada);
    EXPECT_STREQ("", t.trilha2);
    EXPECT_STREQ("", t.valor);
    EXPECT_EQ(0, t.parcelas);
    EXPECT_STREQ("", t.bloco_senha);
    EXPECT_STREQ("", t.dados_chip);
    EXPECT_STREQ("", t.pos_entry_chip);
    EXPECT_STREQ("", t.terminal);
    EXPECT_STREQ("", t.cod_processamento);
    EXPECT_STREQ("", t.dados_cartao);
    EXPECT_EQ(MODO_CRIPTO_NENHUM, t.modo_cripto);
    EXPECT_STREQ("", t.tabela_chaves);
    EXPECT_EQ(0, t.cod_bandeira);
    EXPECT_EQ(RegistroTrn{}.dados()[0], t.registro_original.dados()[0]);
    EXPECT_EQ(0, std::memcmp(RegistroTrn{}.dados(), t.registro_original.dados(), TAM_REGISTRO_TRN));
  }

  // Builds the host request from the state as trata_trn_pdv would, to show the values are where the
  // request builder reads them.
  std::string Monta(const char* chave) {
    // A fixed establishment code, which the module otherwise copies from the company.
    EXPECT_EQ(KR_SUCCESS, define_texto(trn().codigo_estabelecimento, "1234567890"));
    MontagemMsg m;
    char out[TAM_MAX_MSG_HOST];
    const int ret = montamsg(trn(), m, false, chave, out, sizeof out);
    EXPECT_EQ(RET_OK, ret);
    // montamsg reports the length in m.tam. A failure yields an empty string, so the searches that
    // follow simply fail.
    return ret == RET_OK ? std::string(out, m.tam) : std::string();
  }

  KR_TestRoot root_;
  // 2024-03-06 10:00:00 UTC.
  KR_TimeClockOverride relogio_{KR_TimeClockMode::kFixed, int64_t{1709719200} * 1000000};
  std::unique_ptr<EstadoTrn> trn_ = std::make_unique<EstadoTrn>();
  Ganchos ganchos_;
  OpcoesConsiste opcoes_;
  ResultadoConsiste r_;
};

// ---- Track 2 ---------------------------------------------------------------------------------------------

TEST(Trilha2, CampoDoCartao) {
  // 40 characters is the longest track accepted; 41 is refused.
  const std::string t40(40, '1');
  struct Caso {
    std::string campo;
    bool ok;
    const char* trilha;
  } casos[] = {
      {";4000123412341234=2512?", true, "4000123412341234=2512"},
      {"4000123412341234=2512", true, "4000123412341234=2512"},
      {"\x04;4000=25?\x04%B4000^NOME^25", true, "4000=25"},  // leading 0x04 skipped, second part ignored
      {"4000=25?7", true, "4000=25"},                        // what follows the '?' is dropped
      {t40, true, t40.c_str()},
      {t40 + "1", false, ""},                // 41 characters
      {"4000A23412341234=2512", false, ""},  // 'A' is not a track character
      {";4000 1234=2512?", false, ""},
      {"", false, ""},
      {"\x04", false, ""},
      {";?", false, ""},
      {"?4000=25", false, ""},
      {std::string("40\0"
                   "00",
                   5),
       false, ""},
  };
  for (const Caso& c : casos) {
    char out[TAM_TRILHA2 + 1];
    // out is filled with 'X' first, so a refusal must still leave an empty string.
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(c.ok, extrai_trilha2(c.campo, out)) << c.campo;
    EXPECT_STREQ(c.trilha, out) << c.campo;
  }
  // Keeps what precedes '=', or the whole text when there is none.
  EXPECT_EQ("4000123412341234", cartao_da_trilha("4000123412341234=2512"));
  EXPECT_EQ("4000123412341234", cartao_da_trilha("4000123412341234"));
}

// ---- Debit purchase ------------------------------------------------------------------------------------

TEST_F(ConsisteTest, CompraDebitoRecusas) {
  // The amount is the first field checked, so a request with no fields fails on it.
  struct Caso {
    std::vector<std::string> campos;
    const char* texto;
  } casos[] = {
      {{"000000000000", kTrilha, kSenha}, "Valor invalido"},
      {{"", kTrilha, kSenha}, "Valor invalido"},
      {{"1234567890123", kTrilha, kSenha}, "Valor invalido"},
      {{"12,50", kTrilha, kSenha}, "Valor invalido"},
      {{"1", std::string(41, '1'), kSenha}, "Trilha2 invalida"},
      {{"1", "4000A23412341234=2512", kSenha}, "Trilha2 invalida"},
      {{"1", "", kSenha}, "Trilha2 invalida"},
      {{"1", kTrilha, "0123456789ABCDE"}, "Senha invalida"},
      {{"1", kTrilha, "0123456789ABCDEF0"}, "Senha invalida"},
      {{"1", kTrilha}, "Senha invalida"},  // no PIN field at all
      {{}, "Valor invalido"},
  };
  for (const Caso& c : casos) {
    // Function ' ' is the debit purchase.
    EXPECT_EQ(CONSISTE_RECUSA, Consiste(Pedido(' ', c.campos))) << c.texto;
    EXPECT_EQ(c.texto, Texto());
    EsperaLimpo();
  }
}

TEST_F(ConsisteTest, CompraDebitoAceitaEMontaOPedido) {
  // PINs of 16 and 18 characters are both accepted and kept as sent.
  for (const char* senha : {"0123456789ABCDEF", "0123456789ABCDEF01"}) {
    ASSERT_EQ(CONSISTE_OK, Consiste(Pedido(' ', {"1", kTrilha, senha}))) << Texto();
    EXPECT_EQ(' ', r_.tipo);
    EXPECT_FALSE(r_.carga_tabelas);
    EXPECT_EQ(MODO_ENTRADA_CARTAO, trn().modo_entrada);
    EXPECT_STREQ("4000123412341234=2512101", trn().trilha2);
    EXPECT_STREQ("1", trn().valor);
    EXPECT_EQ(1, trn().parcelas);
    EXPECT_STREQ(senha, trn().bloco_senha);
    EXPECT_STREQ("TERM0001", trn().terminal);
    EXPECT_EQ(' ', trn().registro.tipo_trn());
  }
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido(' ', {"1500", kTrilha, kSenha})));
  const std::string msg = Monta(" ");
  // The amount 1500 follows the processing code 002660, padded to 12 digits. Track 2 follows its
  // two-digit length, 24.
  EXPECT_NE(std::string::npos, msg.find("002660000000001500")) << msg;
  EXPECT_NE(std::string::npos, msg.find("244000123412341234=2512101")) << msg;
  EXPECT_EQ("000000001500", trn().registro.valor());
}

// ---- Credit purchase -----------------------------------------------------------------------------------

// Fields: entry mode, plan, card, amount, installments, -, expiry, -, -, password.
std::vector<std::string> Credito(const char* modo, const char* plano, const char* parcelas,
                                 const char* vencimento = "2512", const char* senha = kSenha) {
  // Only entry mode, plan, installments, expiry and password vary; the card and the amount 2500
  // are fixed.
  return {modo, plano, kTrilha, "2500", parcelas, "", vencimento, "", "", senha};
}

TEST_F(ConsisteTest, CompraCredito) {
  // Plan 1 with 3 installments is refused. Plans 2 and 4 take code 003661, while one installment
  // or empty plan and installments take 003660. Over 99 or non-numeric installments, a
  // five-character expiry, entry modes other than 1 and a three-character password are refused.
  struct Caso {
    std::vector<std::string> campos;
    const char* texto;  // null: accepted
    int parcelas;
    const char* cod_processamento;
  } casos[] = {
      {Credito("1", "1", "3"), "Transacao invalida", 0, ""},
      {Credito("1", "2", "3"), nullptr, 3, "003661"},
      {Credito("1", "4", "99"), nullptr, 99, "003661"},
      {Credito("1", "1", "1"), nullptr, 1, "003660"},
      {Credito("1", "", ""), nullptr, 1, "003660"},  // empty installments count as one
      {Credito("1", "2", "100"), "Num parcelas inval.", 0, ""},
      {Credito("1", "2", "3x"), "Num parcelas inval.", 0, ""},
      {Credito("1", "2", "3", "25121"), "Data venc. invalida", 0, ""},
      {Credito("2", "2", "3"), "Modo entrada inval.", 0, ""},
      {Credito("", "2", "3"), "Modo entrada inval.", 0, ""},
      {Credito("1", "2", "3", "2512", "123"), "Senha invalida", 0, ""},
      {{"1", "2", "4000=25=A", "2500"}, "Trilha2 invalida", 0, ""},
      {{"1", "2", kTrilha, "0"}, "Valor invalido", 0, ""},
  };
  for (const Caso& c : casos) {
    // '8' is the credit purchase; accepted requests get type '0'.
    const int rc = Consiste(Pedido('8', c.campos));
    if (c.texto != nullptr) {
      EXPECT_EQ(CONSISTE_RECUSA, rc) << c.texto;
      EXPECT_EQ(c.texto, Texto());
      EsperaLimpo();
      continue;
    }
    ASSERT_EQ(CONSISTE_OK, rc) << Texto();
    EXPECT_EQ('0', r_.tipo);
    EXPECT_EQ(c.parcelas, trn().parcelas);
    EXPECT_STREQ(c.cod_processamento, trn().cod_processamento);
    EXPECT_STREQ("2512", trn().dados_cartao);
  }
}

TEST_F(ConsisteTest, CompraCreditoMontaOPedido) {
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido('8', Credito("1", "2", "3"))));
  const std::string msg = Monta("0");
  EXPECT_EQ("0200", msg.substr(0, 4));
  EXPECT_NE(std::string::npos, msg.find("003661000000002500")) << msg;
  EXPECT_EQ("03", trn().registro.parcelas());
  EXPECT_EQ("2512", trn().registro.dados_cartao());
  // The card is masked between its first six and its last four digits.
  EXPECT_EQ("400012******1234", trn().registro.cartao());
}

// ---- Hooks ---------------------------------------------------------------------------------------------

TEST_F(ConsisteTest, GanchosNaOrdemEComSuasRecusas) {
  // The ECHO: and DPCHIP: fields after the PIN reach the hooks. The chip hook runs first, then the
  // echo hook gets the value without its prefix, together with the header's company.
  std::vector<std::string> campos = {"1", kTrilha, kSenha, "ECHO:MIG3DTD0003", "DPCHIP:05006123456"};
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido(' ', campos)));
  EXPECT_EQ((std::vector<std::string>{"chip", "eco"}), ganchos_.chamadas);
  EXPECT_TRUE(ganchos_.tem_eco);
  EXPECT_EQ("MIG3DTD0003", ganchos_.eco);
  EXPECT_EQ(kEmpresa, ganchos_.empresa);
  EXPECT_EQ(MODO_CRIPTO_DES, trn().modo_cripto);
  EXPECT_STREQ("051", trn().pos_entry_chip);

  // The chip check's refusal is carried whole, also past 20 characters.
  ganchos_ = Ganchos{};
  ganchos_.chip_ok = false;
  ganchos_.texto_chip = "MSGT_DPCHIP_INCOMPLETO";
  EXPECT_EQ(CONSISTE_RECUSA, Consiste(Pedido(' ', campos)));
  EXPECT_EQ("MSGT_DPCHIP_INCOMPLETO", Texto());
  // A chip refusal stops the check before the echo hook runs.
  EXPECT_EQ((std::vector<std::string>{"chip"}), ganchos_.chamadas);
  EsperaLimpo();

  // The migration's failure refuses without a text; what the hooks left is wiped.
  ganchos_ = Ganchos{};
  ganchos_.rc_eco = KR_EINVAL;
  EXPECT_EQ(CONSISTE_RECUSA, Consiste(Pedido(' ', campos)));
  EXPECT_EQ("", Texto());
  EsperaLimpo();

  // A refusal of the code's own check after both hooks ran wipes their fields too.
  ganchos_ = Ganchos{};
  campos[0] = "0";
  EXPECT_EQ(CONSISTE_RECUSA, Consiste(Pedido(' ', campos)));
  EXPECT_EQ("Valor invalido", Texto());
  EsperaLimpo();

  // No "ECHO:" field: the migration is told so.
  ganchos_ = Ganchos{};
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido(' ', {"1", kTrilha, kSenha})));
  EXPECT_FALSE(ganchos_.tem_eco);
  // Without an echo the hook sets no mode, so the state keeps MODO_CRIPTO_NENHUM.
  EXPECT_EQ(MODO_CRIPTO_NENHUM, trn().modo_cripto);
}

// ---- Other codes -----------------------------------------------------------------------------------------

TEST_F(ConsisteTest, ParametrosDeCargaECodigosDesconhecidos) {
  // Function 0xF0 with parameter "31" is a table-load request of type TIPO_CARGA_TABELA.
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido(0xF0, {"31"})));
  EXPECT_TRUE(r_.carga_tabelas);
  EXPECT_EQ(TIPO_CARGA_TABELA, r_.tipo);

  // Every other parameter is refused without the load flag: "30", empty, extra characters, a
  // single digit.
  for (const char* p : {"30", "", "031x", "3"}) {
    EXPECT_EQ(CONSISTE_RECUSA, Consiste(Pedido(0xF0, {p}))) << p;
    EXPECT_EQ("Transacao invalida", Texto());
    EXPECT_FALSE(r_.carga_tabelas);
  }
  // Unknown functions are refused, among them the chip function 21, which consiste_trn_pdv does
  // not take.
  for (uint8_t codigo : {uint8_t{'0'}, uint8_t{'7'}, uint8_t{21}, uint8_t{0}}) {
    EXPECT_EQ(CONSISTE_RECUSA, Consiste(Pedido(codigo, {"1", kTrilha, kSenha}))) << int{codigo};
    EXPECT_EQ("Transacao invalida", Texto());
    EsperaLimpo();
  }
  // Shorter than a header.
  std::vector<uint8_t> curto(29, 0);
  // 29 bytes, one fewer than the 30-byte header.
  EXPECT_EQ(CONSISTE_RECUSA, Consiste(curto));
  EXPECT_EQ("Transacao invalida", Texto());
}

TEST_F(ConsisteTest, CorpoNaoPassaDosBytesRecebidos) {
  // The header claims a longer body than arrived; the last field has no NUL.
  std::vector<uint8_t> msg = Pedido(' ', {"1", kTrilha, kSenha});
  // Dropping the last byte removes the PIN's NUL, and the size bytes then claim 0x0FFF, that is
  // 4095. The PIN is still read up to the end of what arrived.
  msg.pop_back();
  msg[kPdvOffTamCorpo] = 0xFF;
  msg[kPdvOffTamCorpo + 1] = 0x0F;
  ASSERT_EQ(CONSISTE_OK, Consiste(msg)) << Texto();
  EXPECT_STREQ(kSenha, trn().bloco_senha);
  // One more byte gone leaves a 15-character PIN, which is refused.
  msg.pop_back();
  EXPECT_EQ(CONSISTE_RECUSA, Consiste(msg));
  EXPECT_EQ("Senha invalida", Texto());
}

// ---- Cancellations ---------------------------------------------------------------------------------------

class CancelamentoTest : public ConsisteTest {
 protected:
  // A purchase as the module logs it, answered and approved.
  RegistroTrn Compra(uint8_t tipo = '0', const char* empresa = kEmpresa) {
    // An approved, finalised purchase with response "00", document 000004567 and the card masked
    // before logging.
    RegistroTrn r;
    r.set_terminal("TERM0001");
    r.set_pdv("001");
    r.set_rede(69);
    r.set_tipo_trn(tipo);
    r.set_estado(ESTADO_FINALIZADA);
    r.set_cod_resposta("00");
    r.set_cod_processamento("003660");
    r.set_cartao("4000123412341234");
    r.mascara_cartao();
    r.set_valor("000000002500");
    r.set_documento("000004567");
    r.set_empresa(empresa);
    r.set_estabelecimento("1234567890");
    return r;
  }
  // Inserts it in the day `mmdd` of its company's log, the log filling its NSU, date and time as the module
  // asks it to; returns the NSU.
  std::string Grava(RegistroTrn r, const char* mmdd) {
    const std::string empresa(r.empresa());
    uint8_t* p = r.dados();
    // The log writes the NSU, date and time straight into the record's bytes at their offsets, so
    // r.nsu() returns the NSU it assigned.
    EXPECT_EQ(KR_SUCCESS,
              KR_LogInsereCacheV(nullptr, empresa.c_str(), "", p, nullptr, mmdd, 0, KR_LOG_SAIDA_NSU_Z,
                                 p + REG_NSU.ofs, KR_LOG_SAIDA_MMDD_Z, p + REG_DATA_LOG.ofs,
                                 KR_LOG_SAIDA_HHMMSS_Z, p + REG_HORA_LOG.ofs, 0));
    return std::string(r.nsu());
  }
  // Fields: card, amount, document, date of the purchase (DDMM).
  std::vector<std::string> Cancel(const char* doc = "4567", const char* data = "0503",
                                  const char* valor = "2500", const char* trilha = kTrilha) {
    // Order as sent: track, amount, document, date.
    return {trilha, valor, doc, data};
  }
};

TEST_F(CancelamentoTest, EncontraACompraPeloDocumentoNaDataDoPedido) {
  // The request's date is day first (5 March), the log's month first.
  Grava(Compra(), "0503");  // 3 May: another day, same document
  const std::string nsu = Grava(Compra(), "0305");
  // '6' cancels a credit purchase. The lookup must pick the record logged under "0305", not the
  // one under "0503" with the same document.
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido('6', Cancel()))) << Texto();
  EXPECT_EQ('6', r_.tipo);
  EXPECT_EQ(nsu, trn().registro_original.nsu());
  EXPECT_EQ("0305", trn().registro_original.data_log());
  EXPECT_EQ("000004567", trn().registro_original.documento());
  EXPECT_EQ(MODO_ENTRADA_CARTAO, trn().modo_entrada);
  EXPECT_STREQ("2500", trn().valor);

  // The cancellation request builds, with the original's NSU and date in field 90.
  const std::string msg = Monta("6");
  EXPECT_EQ("0400", msg.substr(0, 4));
  // The original's type 0200, then its NSU, then its log date.
  EXPECT_NE(std::string::npos, msg.find("0200" + nsu + "0305")) << msg;
  EXPECT_EQ("000004567", trn().registro.doc_original());
}

TEST_F(CancelamentoTest, DocumentoDoHostComOuSemZerosAEsquerda) {
  // The host's field 127 may come without its leading zeros; it is the same document.
  RegistroTrn curto = Compra();
  curto.set_documento("4567");
  const std::string nsu = Grava(curto, "0305");
  // "000004567" matches the stored "4567"; "14567" does not.
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido('6', Cancel("000004567")))) << Texto();
  EXPECT_EQ(nsu, trn().registro_original.nsu());
  EXPECT_NE(CONSISTE_OK, Consiste(Pedido('6', Cancel("14567"))));
  EXPECT_EQ("Documento invalido", Texto());
}

TEST_F(CancelamentoTest, DataVaziaProcuraNoDiaDeHoje) {
  Grava(Compra(' '), "0306");
  // '#' cancels a debit purchase ' '. With an empty date the lookup uses the fixed clock's day,
  // logged under "0306".
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido('#', Cancel("4567", "")))) << Texto();
  EXPECT_EQ("0306", trn().registro_original.data_log());
}

TEST_F(CancelamentoTest, Recusas) {
  struct Caso {
    const char* nome;
    uint8_t codigo;
    RegistroTrn compra;
    std::vector<std::string> campos;
    const char* texto;
  };
  // Variants of the approved purchase: unanswered, denied, another network, already cancelled.
  RegistroTrn estado1 = Compra();
  estado1.set_estado(ESTADO_ENVIADA);
  RegistroTrn negada = Compra();
  negada.set_cod_resposta("05");
  RegistroTrn outra_rede = Compra();
  outra_rede.set_rede(70);
  RegistroTrn cancelada = Compra();
  cancelada.set_estado(ESTADO_CANCELADA);
  const Caso casos[] = {
      {"documento inexistente", '6', Compra(), Cancel("4568"), "Documento invalido"},
      {"outra rede", '6', outra_rede, Cancel(), "Documento invalido"},
      {"valor diferente", '6', Compra(), Cancel("4567", "0503", "2501"), "Valor invalido"},
      {"cartao diferente", '6', Compra(), Cancel("4567", "0503", "2500", ";4000123412349999=2512?"),
       "Cartao invalido"},
      {"debito de compra a credito", '#', Compra('0'), Cancel(), "Transacao invalida"},
      {"credito de compra a debito", '6', Compra(' '), Cancel(), "Transacao invalida"},
      {"compra nao respondida", '6', estado1, Cancel(), "Cancel. invalido"},
      {"compra negada", '6', negada, Cancel(), "Cancel. invalido"},
      {"documento longo", '6', Compra(), Cancel("1234567890"), "Doc. cancel. inval."},
      {"documento vazio", '6', Compra(), Cancel(""), "Doc. cancel. inval."},
      {"documento so 0x04", '6', Compra(),
       Cancel("\x04"
              "4567"),
       "Doc. cancel. inval."},
      {"data curta", '6', Compra(), Cancel("4567", "053"), "Data cancel. inval."},
      {"data impossivel", '6', Compra(), Cancel("4567", "3213"), "Data cancel. inval."},
      {"data com letra", '6', Compra(), Cancel("4567", "05a3"), "Data cancel. inval."},
      {"trilha", '6', Compra(), Cancel("4567", "0503", "2500", "4000A"), "Trilha2 invalida"},
      {"valor zero", '6', Compra(), Cancel("4567", "0503", "0"), "Valor invalido"},
  };
  // Each case's purchase is alone in a day of its own (day i + 1 of May), which the request names unless
  // the case is about the date.
  for (std::size_t i = 0; i < std::size(casos); ++i) {
    const Caso& c = casos[i];
    char ddmm[5];
    char mmdd[5];
    // Example: i = 2 logs under "0503" and sends "0305".
    std::snprintf(ddmm, sizeof ddmm, "%02zu05", i + 1);
    std::snprintf(mmdd, sizeof mmdd, "05%02zu", i + 1);
    Grava(c.compra, mmdd);
    std::vector<std::string> campos = c.campos;
    // Cases that carry their own date, such as "053" or "3213", keep it.
    if (campos[3] == "0503") campos[3] = ddmm;
    EXPECT_EQ(CONSISTE_RECUSA, Consiste(Pedido(c.codigo, campos))) << c.nome;
    EXPECT_EQ(c.texto, Texto()) << c.nome;
    EsperaLimpo();
  }

  // Accepted: a purchase already cancelled (state 0x87), and a document cut at its 0x04.
  Grava(cancelada, "0520");
  // The document stops at its 0x04, so "4567" is looked up. "2005" names the day the cancelled
  // purchase was logged under, "0520".
  EXPECT_EQ(CONSISTE_OK, Consiste(Pedido('6', Cancel("4567\x04"
                                                     "99",
                                                     "2005"))))
      << Texto();
}

TEST_F(CancelamentoTest, CompraDeOutraEmpresa) {
  // Another company's purchase with the same document and day is not this company's to cancel.
  Grava(Compra('0', "EMPRESA2"), "0305");
  // The document and day match, but the record belongs to another company.
  EXPECT_EQ(CONSISTE_RECUSA, Consiste(Pedido('6', Cancel())));
  EXPECT_EQ("Documento invalido", Texto());
  EsperaLimpo();
  // A request without a company code never scans every company's log.
  Grava(Compra('0', ""), "0305");
  EXPECT_EQ(CONSISTE_RECUSA, Consiste(Pedido('6', Cancel(), 768, "")));
  EXPECT_EQ("Empresa invalida", Texto());
}

// ---- Brand ---------------------------------------------------------------------------------------------

TEST_F(CancelamentoTest, BandeiraGravadaNoRegistroQuandoATabelaEstaLigada) {
  // Prefix 400012 maps to brand 7 in the credit table and to 9 in the debit table.
  root_.Write("config/bandeiras.ini",
              "[Geral]\nHabilitaBandeira=1\n[Credito]\n400012-400012=00007\n[Debito]\n400012-400012=00009\n");
  opcoes_.bandeiras_ligadas = true;
  struct Caso {
    uint8_t codigo;
    std::vector<std::string> campos;
    uint16_t bandeira;
  } casos[] = {
      {'8', Credito("1", "1", "1"), 7},
      {' ', {"1", kTrilha, kSenha}, 9},
      {' ', {"1", ";5000123412341234=2512?", kSenha}, 0},  // no range holds it
  };
  for (const Caso& c : casos) {
    // The PDV is set before each case, so a request with no brand must read it back unchanged.
    trn().limpa();
    trn().registro.set_pdv("001");
    ASSERT_EQ(CONSISTE_OK, Consiste(Pedido(c.codigo, c.campos))) << Texto();
    EXPECT_TRUE(trn().bandeiras_ligadas);
    EXPECT_EQ(c.bandeira, trn().cod_bandeira);
    const uint8_t* b = trn().registro.dados();
    if (c.bandeira != 0) {
      // A found brand is written at bytes 9 to 11 as '#', the code, then 0.
      EXPECT_EQ('#', b[9]);
      EXPECT_EQ(c.bandeira, b[10]);
      EXPECT_EQ(0, b[11]);
    } else {
      EXPECT_EQ("001", trn().registro.pdv());
    }
  }
  // Cancellations use the table of their kind.
  Grava(Compra('0'), "0305");
  trn().limpa();
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido('6', Cancel()))) << Texto();
  // The cancellation of a credit purchase takes brand 7 from the credit table.
  EXPECT_EQ(7, trn().registro.bandeira());

  // Table off: nothing stored.
  opcoes_.bandeiras_ligadas = false;
  trn().limpa();
  ASSERT_EQ(CONSISTE_OK, Consiste(Pedido(' ', {"1", kTrilha, kSenha})));
  EXPECT_FALSE(trn().registro.tem_bandeira());
  EXPECT_FALSE(trn().bandeiras_ligadas);
}

// ---- Chip transaction ---------------------------------------------------------------------------------

// Fields: selector, card, -, -, AID, -, indicator 1, indicator 2, then service fields.
std::vector<std::string> Chip(const char* seletor, const char* cartao, const char* aid, const char* ind1,
                              const char* ind2, std::vector<std::string> servicos = {"EMV:1"}) {
  // Eight fixed fields, then the service fields, by default "EMV:1".
  std::vector<std::string> c = {seletor, cartao, "", "", aid, "", ind1, ind2};
  c.insert(c.end(), servicos.begin(), servicos.end());
  return c;
}

TEST_F(ConsisteTest, TransacaoChip) {
  // Only selectors 0 and 1 are accepted, and client version 512 is refused. Indicator 2 of 1 or 2
  // refuses. Indicator 1 of 3 needs an AID, and a 33-character AID is refused even with indicator
  // 1 at 0.
  struct Caso {
    const char* nome;
    std::vector<std::string> campos;
    uint16_t versao;
    const char* texto;  // null: accepted
  } casos[] = {
      {"credito com chip", Chip("0", kTrilha, "A0000000031010", "3", "0"), 768, nullptr},
      {"debito", Chip("1", kTrilha, "", "0", "0"), 768, nullptr},
      {"seletor 2", Chip("2", kTrilha, "", "0", "0"), 768, "Transacao invalida"},
      {"seletor vazio", Chip("", kTrilha, "", "0", "0"), 768, "Transacao invalida"},
      {"versao 512", Chip("0", kTrilha, "", "0", "0"), 512, "Versao client inv."},
      {"indicador 2 = 1", Chip("0", kTrilha, "A0000000031010", "0", "1"), 768, "Trn nao permitida"},
      {"indicador 2 = 2", Chip("0", kTrilha, "A0000000031010", "0", "2"), 768, "Trn nao permitida"},
      {"sem AID com indicador 3", Chip("0", kTrilha, "", "3", "0"), 768, "AID Ausente"},
      {"AID longo demais", Chip("0", kTrilha, std::string(33, 'A').c_str(), "0", "0"), 768, "AID Ausente"},
      // without the chip flag the indicators count as 0
      {"sem EMV", Chip("0", kTrilha, "", "3", "1", {}), 768, nullptr},
      {"EMV:0", Chip("0", kTrilha, "", "3", "1", {"EMV:0"}), 768, nullptr},
      // a typed card number: the indicators are not read, "FALLDIG:" is
      {"digitado", Chip("0", "4000123412341234", "", "3", "1"), 768, nullptr},
      {"digitado com FALLDIG:1", Chip("0", "4000123412341234", "", "0", "0", {"EMV:1", "FALLDIG:1"}), 768,
       "Trn nao permitida"},
      {"lido com FALLDIG:1", Chip("0", kTrilha, "", "0", "0", {"FALLDIG:1"}), 768, nullptr},
      {"cartao invalido", Chip("0", "4000X", "", "0", "0"), 768, "Trilha2 invalida"},
  };
  for (const Caso& c : casos) {
    const std::vector<uint8_t> msg = Pedido(PDV_TRN_CHIP, c.campos, c.versao);
    ResultadoChip r;
    // Checked directly with consiste_trn_chip, as transacao_chip does in the module.
    const int rc = consiste_trn_chip(PedidoPdv{msg.data(), msg.size()}, opcoes_, trn(), r);
    if (c.texto != nullptr) {
      EXPECT_EQ(CONSISTE_RECUSA, rc) << c.nome;
      EXPECT_STREQ(c.texto, r.texto) << c.nome;
      EsperaLimpo();
    } else {
      EXPECT_EQ(CONSISTE_OK, rc) << c.nome << ": " << r.texto;
      EXPECT_STREQ("TERM0001", trn().terminal) << c.nome;
    }
  }
}

TEST_F(ConsisteTest, TransacaoChipGuardaAidEIndicadores) {
  const std::vector<uint8_t> msg = Pedido(PDV_TRN_CHIP, Chip("0", kTrilha, "A0000000031010", "3", "0"));
  ResultadoChip r;
  ASSERT_EQ(CONSISTE_OK, consiste_trn_chip(PedidoPdv{msg.data(), msg.size()}, opcoes_, trn(), r));
  EXPECT_TRUE(r.chip);
  EXPECT_EQ(CARTAO_CREDITO, r.tipo_cartao);
  EXPECT_STREQ("A0000000031010", r.aid);
  EXPECT_EQ(3, r.indicador1);
  EXPECT_EQ(0, r.indicador2);
  // The card field is counted as sent, sentinels included: 26 characters for kTrilha.
  EXPECT_EQ(sizeof kTrilha - 1, r.tam_campo_cartao);
  EXPECT_STREQ("4000123412341234=2512101", trn().trilha2);
}

TEST(TextoServicos, OrdemECondicoes) {
  struct Caso {
    int tipo;
    std::size_t tam_cartao;
    bool chip;
    const char* eco;
    const char* texto;
  } casos[] = {
      {CARTAO_CREDITO, 18, true, "MIG3DH00000", "XVENC:1;VIACRT:1;TITULAR:1;DPCHIP:2;ECHO:MIG3DH00000;"},
      {CARTAO_CREDITO, 19, true, "", "XVENC:1;DPCHIP:2;"},
      {CARTAO_DEBITO, 16, false, "MIG3DTD0003", "XVENC:1;ECHO:MIG3DTD0003;"},
      {CARTAO_DEBITO, 37, false, "", "XVENC:1;"},
  };
  for (const Caso& c : casos) {
    ResultadoChip r;
    r.tipo_cartao = c.tipo;
    r.tam_campo_cartao = c.tam_cartao;
    r.chip = c.chip;
    char out[TAM_TEXTO_SERVICOS + 1];
    ASSERT_EQ(KR_SUCCESS, monta_texto_servicos(r, c.eco, out));
    EXPECT_STREQ(c.texto, out);
  }
  ResultadoChip r;
  char out[TAM_TEXTO_SERVICOS + 1];
  // A 60-character echo does not fit: KR_ERANGE, with out left empty.
  EXPECT_EQ(KR_ERANGE, monta_texto_servicos(r, std::string(60, 'E'), out));
  EXPECT_STREQ("", out);
}

}  // namespace
