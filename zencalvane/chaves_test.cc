/*
 * Tests how a field 61 is parsed into a ChavesRecebidas area, the key record MontaServico3 builds
 * for a PDV, and the PIN block of forma_bloco_senha. A Captura registers a trace sink while it
 * lives. It keeps every audit with the routine and file it came from, plus all trace text, so
 * tests can check both which audits appear and that no key value appears. The Servico3 fixture
 * first clears the service, loads a key table made by LinhaTabela and writes a keys file. Abre
 * then parses a field 61 and stores its keys under a company name, and only after that does
 * MontaServico3 query that company.
 */
#include "chaves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "kr_trace.h"
#include "testsupport/kr_testroot.h"

namespace {

// Every trace event: audit records as text with the routine and source of the innermost frame, the other
// events formatted. Kept whole, so a test can also assert what never appears anywhere.
struct Captura {
  // One audit record holds its payload text and the routine and file of the innermost stack frame;
  // the routine and file stay empty when the event carries no frames.
  struct Audit {
    std::string texto, rotina, fonte;
  };
  // Audits are kept in the order the sink received them; tudo holds every formatted line followed
  // by each audit payload, for whole-text searches.
  std::vector<Audit> audits;
  std::string tudo;

  // Called for each trace event, with this Captura as the user pointer. Only the first item of an
  // event is checked for the audit kind, and the sink always reports success.
  static int Sink(const KR_TraceEvent* e, void* user) {
    auto* self = static_cast<Captura*>(user);
    char linha[1200];
    KR_TraceFormatLine(e, linha, sizeof linha);
    self->tudo += std::string(linha) + "\n";
    if (e->items != nullptr && std::strcmp(e->items->kind, TRACE_GRAVAAUDIT) == 0) {
      const auto* a = reinterpret_cast<const KR_TraceItemAudit*>(e->items);
      // Built from data and length, so a payload without a terminator, or with NUL bytes inside
      // it, is kept whole.
      Audit r{std::string(static_cast<const char*>(a->data), a->length), "", ""};
      if (e->stack.depth > 0) {
        r.rotina = e->stack.frames[e->stack.depth - 1].routine;
        r.fonte = e->stack.frames[e->stack.depth - 1].file;
      }
      // The payload is appended after the formatted line, so a search of tudo covers audit texts
      // whatever the formatter prints.
      self->tudo += r.texto + "\n";
      self->audits.push_back(r);
    }
    return KR_SUCCESS;
  }
  // Clears every sink before adding this one, so at most one Captura receives events. The sink
  // holds this object's address, so the object must stay in place while registered.
  Captura() {
    KR_TraceSinkClear();
    EXPECT_EQ(KR_SUCCESS, KR_TraceSinkRegister(KR_TRACE_SINK_ADD, &Sink, this, nullptr));
  }
  // Each test, and each loop case, builds its own Captura, so its events are not mixed with
  // another's.
  ~Captura() { KR_TraceSinkReset(); }
  // Only the payload texts, in order, for comparison with a case's expected audit list.
  std::vector<std::string> Textos() const {
    std::vector<std::string> t;
    for (const Audit& a : audits)
      t.push_back(a.texto);
    return t;
  }
};

// 16 characters, the length a tag 002 entry of 016 carries; k3des has 32 characters, for a tag 003
// entry of 032.
const std::string kDes = "0011223344556677";
const std::string k3des = "8899AABBCCDDEEFF0011223344556677";

// ---- Field 61
// ----------------------------------------------------------------------------------------------

class Campo61 : public ::testing::Test {
 protected:
  // The area as an earlier "0810" left it: keys, indexes and the mark all set.
  void SetUp() override {
    // Every case starts from these values, so the expected columns show what a parse changes. Both
    // keys end empty unless an entry sets them, while the indexes and the mark keep these values
    // unless an entry replaces them.
    std::memcpy(area_.chave_des, "FFFFFFFFFFFFFFFF", 16);
    std::memcpy(area_.chave_3des, "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE", 32);
    std::memcpy(area_.indice_des, "01", 2);
    std::memcpy(area_.indice_3des, "06", 2);
    area_.marca_3des = true;
  }
  ChavesRecebidas area_;
};

TEST_F(Campo61, EntriesAreTakenAndRefusedOneByOne) {
  // One parse: the raw field, the expected status, the key, index and mark values left in the
  // area, and the audit texts in order.
  struct Caso {
    const char* nome;
    std::string campo;
    int status;
    std::string des, tdes, ind_des, ind_3des;
    bool marca;
    std::vector<std::string> audit;
  };
  // Each entry is a 3-digit tag and a 3-digit length, followed by that many bytes, so
  // "001011v1.00KR3DES" is tag 001 with 11 bytes. As the cases show, 001 sets the mark only for
  // that exact value, 002 and 003 carry the keys, and 005 and 006 carry the 2-byte indexes. A
  // refused entry is audited, gives KR_EINVAL, and the walk goes on. A length past the end, a
  // header under 6 bytes or a header of non-digits stops the walk with KR_EMSGSIZE.
  const Caso casos[] = {
      {"empty field clears the keys only", "", KR_SUCCESS, "", "", "01", "06", true, {}},
      {"mark and DES index", "001011v1.00KR3DES00500203", KR_SUCCESS, "", "", "03", "06", true, {}},
      {"other version clears the mark", "001011v1.00KR3DEX", KR_SUCCESS, "", "", "01", "06", false, {}},
      {"short version clears the mark", "001003v1.", KR_SUCCESS, "", "", "01", "06", false, {}},
      {"DES key of 8 refused, walk goes on",
       "002008ABCDEF0100500207",
       KR_EINVAL,
       "",
       "",
       "07",
       "06",
       true,
       {kMsgTagDesInvalida}},
      {"keys",
       "002016" + kDes + "003032" + k3des + "006002" + "08",
       KR_SUCCESS,
       kDes,
       k3des,
       "01",
       "08",
       true,
       {}},
      {"longer keys give their start",
       "002020" + kDes + "XXXX003033" + k3des + "Y",
       KR_SUCCESS,
       kDes,
       k3des,
       "01",
       "06",
       true,
       {}},
      // A NUL byte cuts a key as it cut the original's C strings; the store then refuses it for its length.
      {"NUL inside a key",
       std::string("002016"
                   "0011\0"
                   "22334455667",
                   22),
       KR_SUCCESS,
       "0011",
       "",
       "01",
       "06",
       true,
       {}},
      {"3DES key of 31",
       "003031" + k3des.substr(1),
       KR_EINVAL,
       "",
       "",
       "01",
       "06",
       true,
       {kMsgTag3desInvalida}},
      {"index lengths",
       "005003123006001700500209",
       KR_EINVAL,
       "",
       "",
       "09",
       "06",
       true,
       {kMsgTag005Invalida, kMsgTag006Invalida}},
      {"unknown tags",
       "004002AB000000"
       "005002"
       "04",
       KR_EINVAL,
       "",
       "",
       "04",
       "06",
       true,
       {kMsgTagInvalida, kMsgTagInvalida}},
      {"length past the field",
       "005002"
       "03"
       "002099ABCD",
       KR_EMSGSIZE,
       "",
       "",
       "03",
       "06",
       true,
       {kMsgTagCortada}},
      {"header cut",
       "005002"
       "04"
       "00501",
       KR_EMSGSIZE,
       "",
       "",
       "04",
       "06",
       true,
       {kMsgTagCortada}},
      {"header not digits",
       "0x5002"
       "04"
       "005002"
       "05",
       KR_EMSGSIZE,
       "",
       "",
       "01",
       "06",
       true,
       {kMsgTagInvalida}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // TEST_F runs SetUp once per test; calling it again resets the area, so each case starts from
    // the same values.
    SetUp();
    Captura cap;
    // A heap block of exactly the field's size: a read past it stops the sanitizer build.
    std::vector<char> campo(c.campo.begin(), c.campo.end());
    // For the empty case, the vector's data() may be null with size 0, which the parse takes as an
    // empty field.
    EXPECT_EQ(c.status, PegaWorkingKeyNova(&area_, campo.data(), campo.size()));
    // The area's fields are compared as C strings, so the parse must leave each one terminated.
    EXPECT_EQ(c.des, area_.chave_des);
    EXPECT_EQ(c.tdes, area_.chave_3des);
    EXPECT_EQ(c.ind_des, area_.indice_des);
    EXPECT_EQ(c.ind_3des, area_.indice_3des);
    EXPECT_EQ(c.marca, area_.marca_3des);
    EXPECT_EQ(c.audit, cap.Textos());
    // Every audit from the parse must carry this routine and file in its innermost frame.
    for (const Captura::Audit& a : cap.audits) {
      EXPECT_EQ("PegaWorkingKeyNova", a.rotina);
      EXPECT_EQ("leresp", a.fonte);
    }
  }
}

TEST_F(Campo61, NoCompanyMeansNothingHappens) {
  Captura cap;
  // A null area gives KR_ENOENT before any entry is read, so nothing is audited.
  EXPECT_EQ(KR_ENOENT, PegaWorkingKeyNova(nullptr, "001011v1.00KR3DES", 17));
  EXPECT_TRUE(cap.audits.empty());
  EXPECT_EQ(KR_SUCCESS, PegaWorkingKeyNova(&area_, nullptr, 5));  // no value: an empty field
  EXPECT_STREQ("", area_.chave_des);
}

// ---- Key answer to the PDV
// ---------------------------------------------------------------------------------

std::string LinhaTabela(std::size_t i) {
  // Builds a 32-character hex line for table entry i. For i = 3 the half is "0123456789ABCD3F" and
  // the line is that half twice; from i = 5 on, the second half differs. i must stay below 10 for
  // the digit lookup.
  const std::string metade = "0123456789ABCD" + std::string(1, "0123456789"[i]) + "F";
  if (i < 5) return metade + metade;
  return metade + "FEDCBA987654321" + std::string(1, "0123456789"[i]);
}

// Joins fields, each followed by a NUL byte: {"0", "x"} gives the 4 bytes '0', 0, 'x', 0, and no
// fields give an empty body.
std::vector<uint8_t> Corpo(const std::vector<std::string>& campos) {
  std::vector<uint8_t> c;
  for (const std::string& f : campos) {
    c.insert(c.end(), f.begin(), f.end());
    c.push_back(0);
  }
  return c;
}

class Servico3 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any service state left by an earlier test before loading the table and writing the
    // keys file.
    limpa_servico_3des();
    uint8_t tabela[kNumChavesTabela][kTamChaveTabela];
    // Converts each line's hex pairs into kTamChaveTabela bytes, so that size may not exceed 16,
    // half the line's length.
    for (std::size_t i = 0; i < kNumChavesTabela; ++i) {
      const std::string l = LinhaTabela(i);
      for (std::size_t b = 0; b < kTamChaveTabela; ++b)
        tabela[i][b] = static_cast<uint8_t>(std::stoi(l.substr(2 * b, 2), nullptr, 16));
    }
    ASSERT_EQ(KR_SUCCESS, inicializa_tabela_chaves(tabela, kNumChavesTabela, kNomeTabelaChaves));
    // The PDV line names company "00000009" and terminal "TERM0001"; the scheme 0 case expects
    // that line's last field as the record.
    root_.Write(
        "config/mkkr/rede_069.keys",
        "PIN ******** 0123456789ABCDEFFEDCBA9876543210\nPDV 00000009 TERM0001 50C0FFEE00C0FFEE0000\n");
    // The keys file is left readable and writable by its owner only.
    ASSERT_EQ(0, ::chmod(root_.Path("config/mkkr/rede_069.keys").c_str(), 0600));
  }
  // Clears again so that no stored company keys reach the next test.
  void TearDown() override { limpa_servico_3des(); }

  // Gives a company the keys of an "0810" field 61, through the road of the answer handling.
  void Abre(const char* empresa, const std::string& campo61) {
    ChavesRecebidas area;
    // Only a cut field aborts here; a field with refused entries still stores what it took, which
    // TROCADO0 needs.
    ASSERT_NE(KR_EMSGSIZE, PegaWorkingKeyNova(&area, campo61.data(), campo61.size()));
    ASSERT_EQ(KR_SUCCESS, grava_chaves_recebidas(empresa, area));
  }
  KR_TestRoot root_;
};

// The mark entry: tag 001 with the 11-byte value that sets marca_3des.
const std::string kMarca = "001011v1.00KR3DES";

TEST_F(Servico3, KeyRecordsOfEachScheme) {
  Abre("TRABALHO", kMarca + "002016" + kDes + "003032" + k3des);
  Abre("INDICES0", kMarca + "005002" + "03" + "006002" + "07");
  // A DES index that points at a 3DES entry is logged and kept when it arrives, and fails when used.
  Abre("TROCADO0", kMarca + "005002" + "07");
  Abre("SEMCHAVE", kMarca);
  // The client version and the DPIN field decide the scheme. As the cases show, for a company with
  // stored keys pdv3des gives mode 2, while pdv_des or no body gives mode 1.
  const auto pdv3des = Corpo({"0", "x", "VRSCLI:Cc106", "DPIN:a;b;c;d;e;2.00;f"});
  const auto pdv_des = Corpo({"0", "x", "VRSCLI:Cc105"});
  // tam is the expected record length returned, 0 on failure; modo, registro, tag and erro are the
  // expected outputs.
  struct Caso {
    const char* nome;
    const char* empresa;
    std::vector<uint8_t> corpo;
    std::size_t tam;
    int modo;
    std::string registro;
    const char* tag;
    const char* erro;
  };
  // Record lengths follow their layout: "50", a 16-character DES key and "00" make 20, and 18
  // zeros, "10" and a 32-character 3DES key make 52.
  const Caso casos[] = {
      {"scheme 0 from the library", "00000009", pdv3des, 20, 0, "50C0FFEE00C0FFEE0000", "", ""},
      {"scheme 0 unknown terminal", "00000008", pdv3des, 0, 0, "", "", kTextoErroBlb},
      {"DES working key", "TRABALHO", pdv_des, 20, 1, "50" + kDes + "00", "MIG3DH00000", ""},
      {"3DES working key", "TRABALHO", pdv3des, 52, 2, std::string(18, '0') + "10" + k3des, "MIG3DH10000",
       ""},
      {"DES table entry", "INDICES0", pdv_des, 20, 1, "50" + LinhaTabela(3).substr(0, 16) + "00",
       "MIG3DTD0003", ""},
      {"3DES table entry", "INDICES0", pdv3des, 52, 2, std::string(18, '0') + "10" + LinhaTabela(7),
       "MIG3DT30007", ""},
      {"index of the other kind", "TROCADO0", pdv_des, 0, 1, "", "", kTextoIndiceInvalido},
      {"no key, no index", "SEMCHAVE", pdv_des, 0, 1, "", "", kTextoErroBlb},
      {"no body", "TRABALHO", {}, 20, 1, "50" + kDes + "00", "MIG3DH00000", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Captura cap;
    char registro[TAM_REGISTRO_CHAVE_MAX + 1];
    // Prefilled so the test proves both outputs are overwritten, and left empty when unused.
    char tag[TAM_TAG_CRIPTO + 1] = "lixo";
    char erro[TAM_TEXTO_ERRO_CHAVE + 1] = "lixo";
    // An out-of-range start value proves that the mode is always written.
    int modo = 99;
    EXPECT_EQ(c.tam, MontaServico3(c.empresa, "TERM0001", c.corpo.data(), c.corpo.size(), registro, &modo,
                                   tag, erro));
    EXPECT_EQ(c.modo, modo);
    EXPECT_EQ(c.registro, registro);
    EXPECT_STREQ(c.tag, tag);
    EXPECT_STREQ(c.erro, erro);
    // A failed record audits exactly one message, from MontaServico3 in file "zencalvane"; a built
    // record audits nothing.
    if (c.tam == 0) {
      ASSERT_EQ(1u, cap.audits.size());
      EXPECT_EQ(kMsgErroChavesInternas, cap.audits[0].texto);
      EXPECT_EQ("MontaServico3", cap.audits[0].rotina);
      EXPECT_EQ("zencalvane", cap.audits[0].fonte);
    } else {
      EXPECT_TRUE(cap.audits.empty());
    }
  }
}

TEST_F(Servico3, AFailedSchemeChoiceIsAuditedAndFallsBackToSchemeZero) {
  Captura cap;
  char registro[TAM_REGISTRO_CHAVE_MAX + 1];
  char tag[TAM_TAG_CRIPTO + 1];
  char erro[TAM_TEXTO_ERRO_CHAVE + 1];
  int modo = 99;
  // An empty company name fails the scheme choice: it gives two audits in this order, mode 0 and
  // the library error text.
  EXPECT_EQ(0u, MontaServico3("", "TERM0001", nullptr, 0, registro, &modo, tag, erro));
  EXPECT_EQ(0, modo);
  EXPECT_STREQ(kTextoErroBlb, erro);
  EXPECT_EQ((std::vector<std::string>{kMsgErroDefineCripto, kMsgErroChavesInternas}), cap.Textos());
}

TEST_F(Servico3, NoKeyValueReachesTheTraceOrTheAudit) {
  Captura cap;
  // After the mark and both good keys come a DES key of 8 and a 3DES key of 31, both refused and
  // audited. Then comes an unknown tag 009, and finally a tag 002 claiming 40 bytes with only 16
  // left, which cuts the walk.
  const std::string com_erros = kMarca + "002016" + kDes + "003032" + k3des + "002008" + kDes.substr(0, 8) +
                                "003031" + k3des.substr(0, 31) + "009002XX" + "002040" + kDes;
  {
    ChavesRecebidas area;  // the last entry is cut: what came before it stays taken
    EXPECT_EQ(KR_EMSGSIZE, PegaWorkingKeyNova(&area, com_erros.data(), com_erros.size()));
    ASSERT_EQ(KR_SUCCESS, grava_chaves_recebidas("TRABALHO", area));
  }
  Abre("TROCADO0", kMarca + "005002" + "07" + "006002" + "01");
  const auto pdv3des = Corpo({"VRSCLI:Cc106", "DPIN:a;b;c;d;e;2.00;f"});
  char registro[TAM_REGISTRO_CHAVE_MAX + 1];
  char tag[TAM_TAG_CRIPTO + 1];
  char erro[TAM_TEXTO_ERRO_CHAVE + 1];
  int modo = 0;
  // Each company is asked with and without a body; only the trace content matters, so the results
  // are dropped.
  for (const char* empresa : {"TRABALHO", "TROCADO0", "00000009", "00000008"}) {
    (void)MontaServico3(empresa, "TERM0001", pdv3des.data(), pdv3des.size(), registro, &modo, tag, erro);
    (void)MontaServico3(empresa, "TERM0001", nullptr, 0, registro, &modo, tag, erro);
  }
  // Guards against a search that would pass only because nothing was traced.
  EXPECT_FALSE(cap.audits.empty());
  // Whole keys, their halves, pieces of the keys file and the DES half of every table line; none
  // of them may appear in any formatted line or audit payload.
  std::vector<std::string> segredos = {kDes,
                                       k3des,
                                       kDes.substr(0, 8),
                                       k3des.substr(0, 16),
                                       k3des.substr(16),
                                       "C0FFEE00C0FFEE",
                                       "0123456789ABCDEFFEDCBA9876543210"};
  for (std::size_t i = 0; i < kNumChavesTabela; ++i)
    segredos.push_back(LinhaTabela(i).substr(0, 16));
  for (const std::string& s : segredos)
    EXPECT_EQ(std::string::npos, cap.tudo.find(s)) << s << "\n" << cap.tudo;
}

// ---- PIN block
// ---------------------------------------------------------------------------------------------

TEST(BlocoSenha, FormedFromPinMaskedCardAndNsu) {
  struct Caso {
    const char* senha;
    const char* cartao;
    const char* nsu;
    const char* bloco;
  };
  const Caso casos[] = {
      // PIN 041234FFFFFFFFFF, card 012AAAAAA1230000 ('*' is A), NSU 0123000123000123.
      {"1234", "400012******1234", "000123", "041B9E547DDCFEDC"},
      // Twelve characters or fewer: the whole number, no check digit dropped.
      {"1234", "123456789012", "000000", "162662876FEDFFFF"},
      {"1234", "", "000000", "041234FFFFFFFFFF"},
      // Thirteen: the twelve before the last.
      {"1234", "1234567890123", "000000", "162662876FEDFFFF"},
      {"12345678901234", "", "999999", "8D8BADCFE1098BAD"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.senha) + "/" + c.cartao + "/" + c.nsu);
    char bloco[17];
    // 16 hex characters plus the terminator.
    ASSERT_EQ(KR_SUCCESS, forma_bloco_senha(c.senha, c.cartao, c.nsu, bloco));
    EXPECT_STREQ(c.bloco, bloco);
  }
}

// An empty PIN gives KR_ENODATA. A PIN of 15 digits or with a non-digit, a card of 20 characters,
// or an NSU that is not 6 digits gives KR_EINVAL.
TEST(BlocoSenha, InputsOfAnotherFormAreRefused) {
  struct Caso {
    const char* senha;
    const char* cartao;
    const char* nsu;
    int status;
  };
  const Caso casos[] = {
      {"", "4000123412341234", "000123", KR_ENODATA},
      {"123456789012345", "4000123412341234", "000123", KR_EINVAL},
      {"12a4", "4000123412341234", "000123", KR_EINVAL},
      {"1234", "40001234123412341234", "000123", KR_EINVAL},
      {"1234", "4000123412341234", "00123", KR_EINVAL},
      {"1234", "4000123412341234", "00012x", KR_EINVAL},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.senha) + "/" + c.cartao + "/" + c.nsu);
    // Prefilled so each refusal is shown to leave an empty string.
    char bloco[17] = "lixo";
    EXPECT_EQ(c.status, forma_bloco_senha(c.senha, c.cartao, c.nsu, bloco));
    EXPECT_STREQ("", bloco);
  }
}

}  // namespace
