/*
 * Tests the MIG3DES service only through its public calls, and each test begins and ends with
 * limpa_servico_3des so that no table or company entry carries over to the next test. The table
 * tests write the key file under a test root with chosen permissions, then check both
 * le_tabela_chaves and inicia_servico_3des. The company and scheme tests first load the generated
 * table, store entries with grava_chaves_empresa, and read them back through define_cripto,
 * chave_pdv_3des and pega_cripto_echo. A trace sink collects every message, so tests can check
 * message text and check that no key value appears in it. The last test stores and reads one entry
 * from two threads at once.
 */
#include "migracao3des.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kr_trace.h"
#include "testsupport/kr_testroot.h"

namespace {

// Test keys: DES entries have equal halves, 3DES entries do not. Entry i is easy to recognise.
std::string LinhaChave(std::size_t i) {
  // Each half is 16 characters and carries the digit i, so a returned key shows which line it came
  // from. For example, i = 4 gives "0123456789ABCD4F0123456789ABCD4F" (equal halves, DES). From i
  // = 5 on, the second half is replaced by "FEDCBA987654321" plus the digit, so the halves differ
  // (3DES).
  const std::string metade = "0123456789ABCD" + std::string(1, "0123456789"[i]) + "F";
  if (i < 5) return metade + metade;
  return metade + "FEDCBA987654321" + std::string(1, "0123456789"[i]);
}

// Each line is 32 characters plus the ending, so with "\n" line i starts at offset 33 × i. The
// replace and index offsets in the format test rely on this.
std::string ArquivoTabela(const char* fim_linha = "\n") {
  std::string t;
  for (std::size_t i = 0; i < kNumChavesTabela; ++i)
    t += LinhaChave(i) + fim_linha;
  return t;
}

// Every trace event, formatted, for the tests that look at messages or at what must never be in them.
struct Captura {
  // Every formatted line received since construction, one per line, searched by the tests with
  // find.
  std::string texto;
  // Sink callback: formats the event into a fixed 1200-byte buffer and appends it to the Captura
  // passed as user data.
  static int Sink(const KR_TraceEvent* e, void* user) {
    char linha[1200];
    KR_TraceFormatLine(e, linha, sizeof linha);
    static_cast<Captura*>(user)->texto += std::string(linha) + "\n";
    return KR_SUCCESS;
  }
  // Drops any sinks already registered, so the captured text holds only this object's events.
  Captura() {
    KR_TraceSinkClear();
    EXPECT_EQ(KR_SUCCESS, KR_TraceSinkRegister(KR_TRACE_SINK_ADD, &Sink, this, nullptr));
  }
  // Resets the trace sinks when the capture goes out of scope, so captures made inside a loop do
  // not pile up.
  ~Captura() { KR_TraceSinkReset(); }
};

// Fixture: clears the service around each test and owns the test root that holds
// config/calvane.keys.
class Mig3des : public ::testing::Test {
 protected:
  void SetUp() override { limpa_servico_3des(); }
  void TearDown() override { limpa_servico_3des(); }

  // The default mode 0600 leaves group and others without access, which le_tabela_chaves requires.
  // A failed chmod ends only this helper, not the test.
  void EscreveTabela(const std::string& texto, mode_t modo = 0600) {
    root_.Write("config/calvane.keys", texto);
    ASSERT_EQ(0, ::chmod(root_.Path("config/calvane.keys").c_str(), modo));
  }
  // Loads the standard ten-line table under "00"; most tests below depend on entries 0–4 being DES
  // and 5–9 being 3DES.
  void CarregaTabela() {
    EscreveTabela(ArquivoTabela());
    ASSERT_EQ(KR_SUCCESS, inicia_servico_3des());
  }
  KR_TestRoot root_;
};

// ---- Key table -------------------------------------------------------------------------------------------

TEST_F(Mig3des, TableFileIsReadWholeAndTyped) {
  // CRLF endings are used here to show that they read like "\n".
  EscreveTabela(ArquivoTabela("\r\n"));
  char nome[3] = "xx";
  nome_tabela_3des(nome);
  EXPECT_STREQ("", nome);  // nothing installed yet
  ASSERT_EQ(KR_SUCCESS, inicia_servico_3des());
  nome_tabela_3des(nome);
  EXPECT_STREQ("00", nome);
  // Entries 0-4 serve as DES, 5-9 as 3DES: what each index gives shows both the values and the types.
  char chave[TAM_CHAVE_3DES_HEX + 1];
  char tag[TAM_TAG_CRIPTO + 1];
  // Index 04 is the last DES line and 09 the last 3DES line, so each lookup reads a different type
  // of table entry.
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("00000001", true, "", "", "04", "09"));
  ASSERT_EQ(KR_SUCCESS, chave_pdv_3des("00000001", 1, chave, tag));
  // Scheme 1 gets only the first 16 characters (one half) of a DES line.
  EXPECT_EQ(LinhaChave(4).substr(0, 16), chave);
  EXPECT_STREQ("MIG3DTD0004", tag);
  ASSERT_EQ(KR_SUCCESS, chave_pdv_3des("00000001", 2, chave, tag));
  EXPECT_EQ(LinhaChave(9), chave);
  EXPECT_STREQ("MIG3DT30009", tag);
}

TEST_F(Mig3des, ATableFileOutOfFormatIsNoTable) {
  std::string sem_fim = ArquivoTabela();
  sem_fim.pop_back();
  std::string metades_des = ArquivoTabela();
  metades_des.replace(0, 32, LinhaChave(5));  // a DES line with unequal halves
  std::string metades_3des = ArquivoTabela();
  // Offset 33 × 5 = 165 is the start of the sixth line (index 5), the first 3DES position.
  metades_3des.replace(33 * 5, 32, LinhaChave(0));  // a 3DES line with equal halves
  std::string nao_hex = ArquivoTabela();
  // Offset 40 lies inside the second line, 7 characters in.
  nao_hex[40] = 'G';
  std::string minusculas = ArquivoTabela();
  for (char& c : minusculas)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Caso {
    const char* nome;
    std::string texto;
    mode_t modo;
    int status;
  };
  // Lower case and a missing last ending are the only deviations accepted. Line count, line
  // length, stray characters, key type per position, and any group or other permission bit all
  // cause refusal.
  const Caso casos[] = {
      {"last line without ending", sem_fim, 0600, KR_SUCCESS},
      {"lower case", minusculas, 0600, KR_SUCCESS},
      {"nine lines", ArquivoTabela().substr(33), 0600, KR_EBADMSG},
      {"eleven lines", ArquivoTabela() + LinhaChave(9) + "\n", 0600, KR_EBADMSG},
      {"empty line at the end", ArquivoTabela() + "\n", 0600, KR_EBADMSG},
      {"31 characters", ArquivoTabela().substr(1), 0600, KR_EBADMSG},
      {"leading blank", " " + ArquivoTabela(), 0600, KR_EBADMSG},
      {"not hexadecimal", nao_hex, 0600, KR_EBADMSG},
      {"DES entry not DES", metades_des, 0600, KR_EBADMSG},
      {"3DES entry not 3DES", metades_3des, 0600, KR_EBADMSG},
      {"empty", "", 0600, KR_EBADMSG},
      {"group may read", ArquivoTabela(), 0640, KR_EACCES},
      {"others may read", ArquivoTabela(), 0604, KR_EACCES},
      {"far too long", std::string(4096, 'A'), 0600, KR_EBADMSG},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    limpa_servico_3des();
    EscreveTabela(c.texto, c.modo);
    // A fresh table for each case, so the zero check below reads only what this failed read left.
    TabelaChaves3des t;
    EXPECT_EQ(c.status, le_tabela_chaves(t));
    // inicia_servico_3des reports the same status as the read it is built on.
    EXPECT_EQ(c.status, inicia_servico_3des());
    char nome[3];
    nome_tabela_3des(nome);
    // A failed start leaves no table, so the name reads empty.
    EXPECT_STREQ(c.status == KR_SUCCESS ? "00" : "", nome);
    if (c.status != KR_SUCCESS) {
      // On failure the output must be all zero, not partly filled from the lines read before the
      // fault.
      const uint8_t zeros[sizeof t.chaves] = {};
      EXPECT_EQ(0, std::memcmp(zeros, t.chaves, sizeof zeros));
    }
  }
  // Removing the file turns the same start-up into KR_ENOENT.
  ASSERT_EQ(0, std::remove(root_.Path("config/calvane.keys").c_str()));
  EXPECT_EQ(KR_ENOENT, inicia_servico_3des());
}

// Each refusal leaves no table, as the empty name afterwards shows.
TEST_F(Mig3des, InstallingATableRefusesMisuse) {
  const uint8_t chaves[kNumChavesTabela][kTamChaveTabela] = {};
  EXPECT_EQ(KR_EINVAL, inicializa_tabela_chaves(nullptr, 10, "00"));
  EXPECT_EQ(KR_EINVAL, inicializa_tabela_chaves(chaves, 0, "00"));
  EXPECT_EQ(KR_EINVAL, inicializa_tabela_chaves(chaves, 11, "00"));
  EXPECT_EQ(KR_EINVAL, inicializa_tabela_chaves(chaves, 10, nullptr));
  EXPECT_EQ(KR_EINVAL, inicializa_tabela_chaves(chaves, 10, "0"));
  EXPECT_EQ(KR_EINVAL, inicializa_tabela_chaves(chaves, 10, "000"));
  char nome[3];
  nome_tabela_3des(nome);
  EXPECT_STREQ("", nome);
  // Any count from 1 to kNumChavesTabela and any two-character name are accepted; nome_tabela_3des
  // then reports that name.
  EXPECT_EQ(KR_SUCCESS, inicializa_tabela_chaves(chaves, 3, "07"));
  nome_tabela_3des(nome);
  EXPECT_STREQ("07", nome);
}

// ---- Company entries -------------------------------------------------------------------------------------

TEST_F(Mig3des, ReceivedIndexesAreCheckedAgainstTheTable) {
  CarregaTabela();
  struct Caso {
    const char* indice;
    int tipo;
    int status;
    int valor;
    const char* mensagem;  // null: none
  };
  // "07" asked as DES names a 3DES entry, "02" asked as 3DES names a DES entry, and "10" lies past
  // entries 0–9. Each is logged, with the highest index (9) after the slash, and still returned.
  // Non-digits, a sign, a leading blank and a number past int are refused with -1.
  const Caso casos[] = {
      {"", TIPO_CHAVE_DES, KR_SUCCESS, -1, nullptr},
      {"03", TIPO_CHAVE_DES, KR_SUCCESS, 3, nullptr},
      {"7", TIPO_CHAVE_3DES, KR_SUCCESS, 7, nullptr},
      {"07", TIPO_CHAVE_DES, KR_SUCCESS, 7, "[00000001] Indice DES da tabela invalido - 7/9 (00)"},
      {"02", TIPO_CHAVE_3DES, KR_SUCCESS, 2, "[00000001] Indice 3DES da tabela invalido - 2/9 (00)"},
      {"10", TIPO_CHAVE_DES, KR_SUCCESS, 10, "[00000001] Indice DES da tabela invalido - 10/9 (00)"},
      {"x1", TIPO_CHAVE_DES, KR_EINVAL, -1, nullptr},
      {"-1", TIPO_CHAVE_DES, KR_EINVAL, -1, nullptr},
      {" 1", TIPO_CHAVE_DES, KR_EINVAL, -1, nullptr},
      {"99999999999", TIPO_CHAVE_DES, KR_EINVAL, -1, nullptr},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.indice);
    Captura cap;
    // The sentinel 55 shows that the output is written on every path, including refusals.
    int valor = 55;
    EXPECT_EQ(c.status, ValidaIndiceRecebido("00000001", c.indice, c.tipo, &valor));
    EXPECT_EQ(c.valor, valor);
    if (c.mensagem != nullptr) {
      EXPECT_NE(std::string::npos, cap.texto.find(c.mensagem)) << cap.texto;
      EXPECT_NE(std::string::npos, cap.texto.find("ctx:MIG3DES")) << cap.texto;
    } else {
      EXPECT_EQ("", cap.texto);
    }
  }
  // Without a table every index is beyond it, and is still accepted.
  limpa_servico_3des();
  Captura cap;
  int valor = 0;
  EXPECT_EQ(KR_SUCCESS, ValidaIndiceRecebido("00000002", "01", TIPO_CHAVE_DES, &valor));
  EXPECT_EQ(1, valor);
  // With no table, the message shows -1 as the highest index and an empty table name.
  EXPECT_NE(std::string::npos, cap.texto.find("[00000002] Indice DES da tabela invalido - 1/-1 ()"));
}

TEST_F(Mig3des, KeysOfAnotherFormLeaveTheEntryAsItWas) {
  CarregaTabela();
  const std::string des = "0011223344556677";
  const std::string tdes = "00112233445566778899AABBCCDDEEFF";
  // The reference entry: 3DES mark set, both working keys, DES index 01, 3DES index 05.
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("00000001", true, des, tdes, "01", "05"));
  struct Caso {
    const char* nome;
    std::string empresa, des, tdes, ind_des, ind_3des;
  };
  const Caso casos[] = {
      {"DES of 15", "00000001", des.substr(1), "", "", ""},
      {"DES of 17", "00000001", des + "0", "", "", ""},
      {"DES not hex", "00000001", "001122334455667G", "", "", ""},
      {"3DES of 31", "00000001", "", tdes.substr(1), "", ""},
      {"3DES not hex", "00000001", "", "00112233445566778899AABBCCDDEEFZ", "", ""},
      {"DES index not a number", "00000001", "", "", "0A", ""},
      {"3DES index not a number", "00000001", "", "", "", "?5"},
      {"no company", "", des, tdes, "", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Every refused call passes the mark as false. If any of them replaced the entry,
    // define_cripto would drop to 0, so the check below shows the entry is unchanged.
    EXPECT_EQ(KR_EINVAL, grava_chaves_empresa(c.empresa, false, c.des, c.tdes, c.ind_des, c.ind_3des));
    char chave[TAM_CHAVE_3DES_HEX + 1];
    char tag[TAM_TAG_CRIPTO + 1];
    ASSERT_EQ(KR_SUCCESS, chave_pdv_3des("00000001", 2, chave, tag));
    EXPECT_EQ(tdes, chave);
    int modo = 0;
    ASSERT_EQ(KR_SUCCESS, define_cripto("00000001", {}, &modo));
    EXPECT_EQ(1, modo);  // the 3DES mark is still set
  }
  // Lower case is hexadecimal too; an entry is replaced whole at the next opening.
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("00000001", false, "aabbccddeeff0011", "", "", ""));
  char chave[TAM_CHAVE_3DES_HEX + 1];
  char tag[TAM_TAG_CRIPTO + 1];
  // The replacement has no 3DES key and no index, so scheme 2 has nothing to hand out even though
  // a table is loaded.
  EXPECT_EQ(KR_ENOENT, chave_pdv_3des("00000001", 2, chave, tag));
  ASSERT_EQ(KR_SUCCESS, chave_pdv_3des("00000001", 1, chave, tag));
  // The key comes back exactly as stored, still in lower case.
  EXPECT_STREQ("aabbccddeeff0011", chave);
}

// ---- Scheme of a terminal --------------------------------------------------------------------------------

TEST_F(Mig3des, SchemeFollowsTheEntryAndTheTerminalsVersions) {
  CarregaTabela();
  const std::string tdes = "00112233445566778899AABBCCDDEEFF";
  // A 3DES working key and nothing else.
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("COM3DES0", true, "", tdes, "", ""));
  // Only a 3DES table index (06, a 3DES entry).
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("INDICE30", true, "", "", "", "06"));
  // The mark alone, with no key or index of either type.
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("SOMARCA0", true, "", "", "", ""));
  // Every key and index, but no mark.
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("SEMMARCA", false, "0011223344556677", tdes, "01", "06"));
  // The sixth ';'-separated field is the PIN pad version. The "old PIN pad" and "five separators"
  // cases show that 1.99, or a version not followed by another separator, gives scheme 1.
  const std::string dpin_200 = "a;b;c;d;e;2.00;f";
  struct Caso {
    const char* nome;
    const char* empresa;
    CamposServico3des campos;
    int modo;
  };
  const Caso casos[] = {
      {"no entry", "NINGUEM0", {"Cc106", dpin_200, ""}, 0},
      {"no 3DES mark", "SEMMARCA", {"Cc106", dpin_200, ""}, 0},
      {"everything", "COM3DES0", {"Cc106", dpin_200, ""}, 2},
      {"3DES by table index", "INDICE30", {"Cc106", dpin_200, ""}, 2},
      {"mark without any 3DES key", "SOMARCA0", {"Cc106", dpin_200, ""}, 1},
      {"old C client", "COM3DES0", {"Cc105", dpin_200, ""}, 1},
      {"newer C client", "COM3DES0", {"Cd000", dpin_200, ""}, 2},
      {"short C version", "COM3DES0", {"Cc1", dpin_200, ""}, 1},
      {"M client", "COM3DES0", {"M4.0.3.36", dpin_200, ""}, 2},
      {"old M client", "COM3DES0", {"M4.0.3.35", dpin_200, ""}, 1},
      {"unknown client", "COM3DES0", {"X9999", dpin_200, ""}, 1},
      {"old PIN pad", "COM3DES0", {"Cc106", "a;b;c;d;e;1.99;f", ""}, 1},
      {"five separators", "COM3DES0", {"Cc106", "a;b;c;d;e;2.00", ""}, 1},
      {"MKKR switches the PIN pad on", "COM3DES0", {"Cc106", "", "01"}, 2},
      // MKKR:10 switches the 3DES scheme off even when "DPIN:" reports 2.00.
      {"MKKR switches it off", "COM3DES0", {"Cc106", dpin_200, "10"}, 1},
      {"MKKR of one character", "COM3DES0", {"Cc106", dpin_200, "0"}, 2},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    int modo = 99;
    ASSERT_EQ(KR_SUCCESS, define_cripto(c.empresa, c.campos, &modo));
    EXPECT_EQ(c.modo, modo);
  }
  int modo = 5;
  // An empty company is refused, and the output is still set to 0.
  EXPECT_EQ(KR_EINVAL, define_cripto("", {}, &modo));
  EXPECT_EQ(0, modo);
  EXPECT_EQ(KR_EINVAL, define_cripto("COM3DES0", {}, nullptr));
}

TEST_F(Mig3des, KeyForATerminalNamesWhereItCameFrom) {
  CarregaTabela();
  const std::string des = "0011223344556677";
  const std::string tdes = "00112233445566778899AABBCCDDEEFF";
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("TRABALHO", true, des, tdes, "01", "06"));
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("INDICES0", true, "", "", "03", "08"));
  // The indexes are swapped, so each names an entry of the other type. grava_chaves_empresa logs
  // them and keeps them; chave_pdv_3des then refuses them with KR_ERANGE.
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("TROCADOS", true, "", "", "07", "02"));  // logged, kept
  // Both indexes lie past the ten entries.
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("FORA0000", true, "", "", "10", "12"));
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("SEMNADA0", true, "", "", "", ""));
  struct Caso {
    const char* empresa;
    int modo;
    int status;
    std::string chave;
    const char* tag;
  };
  const Caso casos[] = {
      {"TRABALHO", 1, KR_SUCCESS, des, "MIG3DH00000"},
      {"TRABALHO", 2, KR_SUCCESS, tdes, "MIG3DH10000"},
      {"INDICES0", 1, KR_SUCCESS, LinhaChave(3).substr(0, 16), "MIG3DTD0003"},
      {"INDICES0", 2, KR_SUCCESS, LinhaChave(8), "MIG3DT30008"},
      {"TROCADOS", 1, KR_ERANGE, "", ""},
      {"TROCADOS", 2, KR_ERANGE, "", ""},
      {"FORA0000", 1, KR_ERANGE, "", ""},
      {"SEMNADA0", 1, KR_ENOENT, "", ""},
      {"NINGUEM0", 1, KR_ENOENT, "", ""},
      {"TRABALHO", 0, KR_EINVAL, "", ""},
      {"TRABALHO", 3, KR_EINVAL, "", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.empresa) + " " + std::to_string(c.modo));
    // The "lixo" prefill shows that both outputs are emptied whenever the call fails.
    char chave[TAM_CHAVE_3DES_HEX + 1] = "lixo";
    char tag[TAM_TAG_CRIPTO + 1] = "lixo";
    EXPECT_EQ(c.status, chave_pdv_3des(c.empresa, c.modo, chave, tag));
    EXPECT_EQ(c.chave, chave);
    EXPECT_STREQ(c.tag, tag);
  }
  // Without a table, an index leads nowhere.
  limpa_servico_3des();
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("INDICES0", true, "", "", "03", "08"));
  char chave[TAM_CHAVE_3DES_HEX + 1];
  char tag[TAM_TAG_CRIPTO + 1];
  // With no table, a stored index gives KR_ENOENT rather than KR_ERANGE.
  EXPECT_EQ(KR_ENOENT, chave_pdv_3des("INDICES0", 1, chave, tag));
}

TEST_F(Mig3des, EchoedTagsGiveTheSchemeBack) {
  CarregaTabela();
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("TRABALHO", true, "0011223344556677", "", "01", ""));
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("INDICE00", true, "", "", "03", ""));
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("SEMNADA0", true, "", "", "", ""));
  struct Caso {
    const char* echo;
    const char* empresa;
    int status;
    int modo;
    const char* tabela;
    const char* indice;
  };
  // A working-key tag ("H0", "H1") gives its scheme whatever the company. Table tags are read in
  // either case and give table and index. An empty or unrecognised tag falls back on the company's
  // entry. Every refusal leaves 0 and empty outputs.
  const Caso casos[] = {
      {"MIG3DH00000", "NINGUEM0", KR_SUCCESS, 1, "", ""},
      {"MIG3DH10000", "NINGUEM0", KR_SUCCESS, 2, "", ""},
      {"mig3dtd0003", "", KR_SUCCESS, 1, "00", "03"},
      {"MIG3DT30009", "", KR_SUCCESS, 2, "00", "09"},
      {"xMIG3DTD000", "", KR_EINVAL, 0, "", ""},  // the 12th character is never looked at
      {"MIG3DTD000", "", KR_EINVAL, 0, "", ""},
      {"MIG3DX0000", "", KR_EINVAL, 0, "", ""},
      {"MIG3D", "", KR_EINVAL, 0, "", ""},
      {"", "", KR_EINVAL, 0, "", ""},
      {"", "NINGUEM0", KR_SUCCESS, 0, "", ""},
      {"", "TRABALHO", KR_SUCCESS, 1, "", ""},
      {"OUTRO", "INDICE00", KR_SUCCESS, 1, "00", "03"},
      {"", "SEMNADA0", KR_SUCCESS, 0, "", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.echo) + "/" + c.empresa);
    // Sentinels, so each output is seen to be rewritten on every path.
    int modo = 99;
    char tabela[3] = "xx";
    char indice[3] = "xx";
    EXPECT_EQ(c.status, pega_cripto_echo(c.echo, c.empresa, &modo, tabela, indice));
    EXPECT_EQ(c.modo, modo);
    EXPECT_STREQ(c.tabela, tabela);
    EXPECT_STREQ(c.indice, indice);
  }
  // A DES index without a table gives no scheme.
  limpa_servico_3des();
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("INDICE00", true, "", "", "03", ""));
  int modo = 99;
  char tabela[3], indice[3];
  // The fallback to the entry's DES index needs a loaded table; without one the scheme is 0.
  ASSERT_EQ(KR_SUCCESS, pega_cripto_echo("", "INDICE00", &modo, tabela, indice));
  EXPECT_EQ(0, modo);
}

TEST_F(Mig3des, NoKeyValueReachesTheTrace) {
  Captura cap;
  // Group-readable, so it is refused before any content is read.
  EscreveTabela(ArquivoTabela(), 0640);  // refused
  EXPECT_NE(KR_SUCCESS, inicia_servico_3des());
  std::string damaged = ArquivoTabela();
  // Offset 100 = 33 × 3 + 1 falls in the fourth line, which is then no longer hexadecimal.
  damaged[100] = 'Z';
  EscreveTabela(damaged);  // malformed: reported
  EXPECT_NE(KR_SUCCESS, inicia_servico_3des());
  CarregaTabela();
  const std::string des = "A1B2C3D4E5F60718";
  const std::string tdes = "9F8E7D6C5B4A39281706F5E4D3C2B1A0";
  // Swapped indexes, so that messages are produced and the absence check below has text to search.
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("00000001", true, des, tdes, "07", "02"));  // both logged
  // A 17-character DES key, refused, so the refusal path is also traced.
  EXPECT_EQ(KR_EINVAL, grava_chaves_empresa("00000001", true, des + "0", tdes, "", ""));
  char chave[TAM_CHAVE_3DES_HEX + 1];
  char tag[TAM_TAG_CRIPTO + 1];
  ASSERT_EQ(KR_SUCCESS, chave_pdv_3des("00000001", 1, chave, tag));
  ASSERT_EQ(KR_SUCCESS, chave_pdv_3des("00000001", 2, chave, tag));
  EXPECT_NE(std::string::npos, cap.texto.find("Indice DES da tabela invalido")) << cap.texto;
  // Each key whole, each half of a table line, and parts of the working keys: none of these may
  // appear in any captured line.
  std::vector<std::string> segredos = {des, tdes, des.substr(0, 8), tdes.substr(16)};
  for (std::size_t i = 0; i < kNumChavesTabela; ++i) {
    segredos.push_back(LinhaChave(i));
    segredos.push_back(LinhaChave(i).substr(0, 16));
    segredos.push_back(LinhaChave(i).substr(16));
  }
  for (const std::string& s : segredos)
    EXPECT_EQ(std::string::npos, cap.texto.find(s)) << s << "\n" << cap.texto;
}

// Entries are stored and used from the PDV and host threads at once in service (each under the module lock,
// but the service must hold on its own): no entry is ever seen half-written.
TEST_F(Mig3des, EntriesStayWholeUnderConcurrentUse) {
  CarregaTabela();
  const std::string a = "00112233445566778899AABBCCDDEEFF";
  const std::string b = "FFEEDDCCBBAA99887766554433221100";
  ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("00000001", true, "", a, "", ""));
  // The writer replaces the entry 2000 times, alternating between the two 3DES keys, while this
  // thread keeps reading it.
  std::thread escritor([&] {
    for (int i = 0; i < 2000; ++i)
      ASSERT_EQ(KR_SUCCESS, grava_chaves_empresa("00000001", true, "", i % 2 ? a : b, "", ""));
  });
  for (int i = 0; i < 2000; ++i) {
    char chave[TAM_CHAVE_3DES_HEX + 1];
    char tag[TAM_TAG_CRIPTO + 1];
    ASSERT_EQ(KR_SUCCESS, chave_pdv_3des("00000001", 2, chave, tag));
    // A key mixed from two writes would match neither a nor b.
    ASSERT_TRUE(chave == a || chave == b) << chave;
  }
  escritor.join();
}

}  // namespace
