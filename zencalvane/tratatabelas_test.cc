/*
 * Drives the table-load code end to end against a temporary root. Streams of tables are built here
 * and fed through InicioCarga, MontaTabelaCarga, FinalizaCarga and EfetivaCarga, and the results
 * are read back from the staging and committed INI files and from a ControleTabelas. Helpers build
 * stream headers and AID, CA key and TAG records character by character. HashControle recomputes
 * the control hash from the file layout, so the reader and the writer are each checked against the
 * format rather than against each other. The fixture fixes the clock and time zone, captures
 * message lines through a trace sink and prepares the controller for company 00000001 before each
 * test, while syscall overrides force rename and pwrite failures.
 */
#include "tratatabelas.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config_calvane.h"
#include "kr_crypto.h"
#include "kr_inifile.h"
#include "kr_sys.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "testsupport/kr_testroot.h"

namespace {

// 2024-03-15 09:30:15 UTC.
constexpr int64_t kAgoraUs = 1710495015LL * 1000000;
constexpr char kEmpresa[] = "00000001";
// Relative to the test root: the staging file, the committed file and its backups for kEmpresa all
// live here, while the EMV file goes under config/empresas.
constexpr char kDir[] = "config/calvane/00000001/";

// Keeps only message-line events, those with items whose kind is TRACE_ESCREVEMENSAGEM, so Logou
// can look for an exact line; other events are ignored and the sink reports success for all of
// them.
int CapturaLinhas(const KR_TraceEvent* e, void* user) {
  if (e->items != nullptr && std::strcmp(e->items->kind, TRACE_ESCREVEMENSAGEM) == 0) {
    static_cast<std::vector<std::string>*>(user)->push_back(e->message);
  }
  return KR_SUCCESS;
}

std::string Tab(int id, const std::string& dados) {
  char cab[48];
  // The stream header is the table id in three digits followed by the data length in three digits,
  // so Tab(1, "123") gives "001003123"; a length of 1000 or more would print four digits, so no
  // case here goes above 999.
  std::snprintf(cab, sizeof cab, "%03d%03zu", id, dados.size());
  return cab + dados;
}

// A host AID record: table index at 6-7, the AID's digits at 10 on, the rest filled with a letter that
// tells the records apart.
std::string Aid(const std::string& indice, const std::string& aid, char enchimento = 'A') {
  std::string r(TAM_REG_AID, enchimento);
  r.replace(0, 4, "2841");
  r.replace(6, 2, indice);
  r.replace(10, aid.size(), aid);
  return r;
}

// A CA key record of TAM_REG_CAKEY characters (611, by the log lines below) with a fixed
// four-character start; the filler letter fills all the rest.
std::string CaKey(char enchimento = 'K') {
  std::string r(TAM_REG_CAKEY, enchimento);
  r.replace(0, 4, "6112");
  return r;
}

// A TAG record of AID index `indice` with four lists given as hex digits.
std::string Tag(const std::string& indice, const std::vector<std::string>& listas) {
  std::string r = "TAG0" + indice;
  for (const std::string& l : listas) {
    char n[24];
    // Each list is preceded by its length in bytes, three digits: Tag("02", {"9F02", ""}) gives
    // "TAG002" + "002" + "9F02" + "000".
    std::snprintf(n, sizeof n, "%03zu", l.size() / 2);
    r += n + l;
  }
  return r;
}

// The control hash as the table file's layout defines it, computed here from scratch: the oracle that
// pins the writer and the reader to the format, not to each other.
std::string HashControle(const std::vector<std::pair<std::string, std::string>>& membros) {
  uint8_t acc[32];
  // The accumulator starts as all 0xFF and each member's digest is XORed into it, so the order of
  // the members does not change the result, and a member given twice cancels itself out.
  std::memset(acc, 0xFF, sizeof acc);
  for (const auto& [nome, valor] : membros) {
    // nome is "section/key".
    std::string texto;
    for (char c : nome) {
      if (c == '/') continue;
      // Only ASCII A-Z is lowered and the slash is dropped: "Geral/NumeroAid" with value "1" is
      // hashed as "geralnumeroaid1".
      texto.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    texto += valor;
    uint8_t d[32];
    EXPECT_EQ(KR_SUCCESS, KR_Sha256(texto.data(), texto.size(), d));
    for (int i = 0; i < 32; ++i)
      acc[i] ^= d[i];
  }
  uint8_t d[32];
  EXPECT_EQ(KR_SUCCESS, KR_Sha256(acc, sizeof acc, d));
  char b64[64];
  // A 32-byte digest encodes to 44 Base64 characters, which with the terminator fits the 64-byte
  // buffer.
  EXPECT_EQ(KR_SUCCESS, KR_Base64Encode(d, sizeof d, b64, sizeof b64, nullptr));
  return b64;
}

class TabelasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed clock is given in UTC; forcing TZ to UTC makes the local date and time the code
    // writes the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(KR_SUCCESS,
              KR_TraceSinkRegister(KR_TRACE_SINK_ADD_OR_REPLACE, CapturaLinhas, &linhas_, nullptr));
    // Returns 0 here because the fresh root holds no table file yet; with a committed file present
    // it returns 1, as the second controller in the whole-load test shows.
    ASSERT_EQ(0, PreparaControleTabelas(ctl_, kEmpresa));
  }
  void TearDown() override {
    (void)KR_TraceSinkRegister(KR_TRACE_SINK_REMOVE, CapturaLinhas, &linhas_, nullptr);
  }

  // Matches a whole captured line exactly; lines captured since the last clear of linhas_ count
  // too.
  bool Logou(const std::string& linha) const {
    for (const std::string& l : linhas_) {
      if (l == linha) return true;
    }
    return false;
  }
  int Monta(const std::string& s) { return MontaTabelaCarga(ctl_, s.data(), s.size()); }
  std::string Ini(const char* secao, const char* chave, const std::string& arquivo) {
    char buf[1100];
    const std::string caminho = root_.Path(kDir + arquivo);
    KR_InifileGetString(secao, chave, "<none>", buf, sizeof buf, caminho.c_str());
    return buf;
  }

  // A complete load: two answers (3 AIDs, then 2 AIDs, a CA key and a TAG record), finished and
  // committed.
  void CargaCompleta(const std::string& versao = "007") {
    // CARGA_INICIAR is the state PedeCargaForcada sets when it accepts a load; the load is started
    // from that state.
    ctl_.estado_carga = CARGA_INICIAR;
    InicioCarga(ctl_);
    // The first answer also carries a continuation value; the filler letters '1' to '5' let the
    // checks find each AID by its position after the commit, across both answers.
    ASSERT_EQ(1,
              Monta(Tab(1, versao) + Tab(2, "000123") + Tab(101, Aid("01", "A0000000031010", '1')) +
                    Tab(101, Aid("02", "A0000000041010", '2')) + Tab(101, Aid("03", "A0000000032010", '3'))));
    ASSERT_EQ(1,
              Monta(Tab(1, versao) + Tab(101, Aid("04", "A0000001", '4')) + Tab(101, Aid("05", "B000", '5')) +
                    Tab(103, CaKey()) + Tab(102, Tag("02", {"9F02", "", "DF01", "DF02"}))));
    // FinalizaCarga must accept the staged load before EfetivaCarga commits it; both must succeed
    // for the reads the tests make afterwards.
    ASSERT_EQ(1, FinalizaCarga(ctl_));
    ASSERT_EQ(KR_SUCCESS, EfetivaCarga(kEmpresa));
  }

  KR_TestRoot root_;
  KR_TimeClockOverride relogio_{KR_TimeClockMode::kFixed, kAgoraUs};
  std::vector<std::string> linhas_;
  ControleTabelas ctl_;
};

// ---- Streams ----------------------------------------------------------------------------------------------

TEST_F(TabelasTest, StreamsAcceptedOrRefusedWithTheirLogLine) {
  struct Caso {
    const char* nome;
    std::string stream;
    int esperado;
    int n_aid, n_cakey, n_tags;
    std::string linha;  // a log line the stream must raise ("" none asked for)
  };
  // In "TAM_TAB past the end" the header announces 284 characters with only 100 left, so the
  // stream is refused and the log names table 1 as the last valid one; when the header cannot be
  // parsed, the log shows -1 for each field it could not read.
  const Caso casos[] = {
      {"version only", Tab(1, "123"), 1, 0, 0, 0, ""},
      {"AID of 283 dropped, the next one stored",
       Tab(101, Aid("01", "A0").substr(0, 283)) + Tab(101, Aid("01", "A0")), 1, 1, 0, 0,
       "ID_TAB:AID(101) veio=283 deveria=284 --> Tamanho inconsistente."},
      {"CA key of 610 dropped", Tab(103, CaKey().substr(1)) + Tab(1, "001"), 1, 0, 0, 0,
       "ID_TAB:CAKEY(103) veio=610 deveria=611 --> Tamanho inconsistente."},
      {"TAG of 999, the most a stream can announce", Tab(1, "001") + Tab(102, std::string(999, '0')), 1, 0, 0,
       1, ""},
      {"TAM_TAB 000", Tab(1, "001") + "101000", 0, 0, 0, 0,
       "Tam tabela invalido [ID_TAB:101, TAM_TAB:0, TAM_ATUAL:0, (UltTabValida:1)]"},
      {"TAM_TAB past the end", Tab(1, "001") + "101284" + std::string(100, 'x'), 0, 0, 0, 0,
       "Tam tabela invalido [ID_TAB:101, TAM_TAB:284, TAM_ATUAL:100, (UltTabValida:1)]"},
      {"shorter than 5", "0010", 0, 0, 0, 0, "Tam tabela invalido"},
      {"header cut by the end", Tab(1, "001") + "102", 0, 0, 0, 0,
       "Tam tabela invalido [ID_TAB:-1, TAM_TAB:-1, TAM_ATUAL:-3, (UltTabValida:1)]"},
      {"header not digits", "1x1003abc", 0, 0, 0, 0,
       "Tam tabela invalido [ID_TAB:-1, TAM_TAB:3, TAM_ATUAL:3, (UltTabValida:-1)]"},
      {"unknown identifier skipped", Tab(1, "001") + Tab(555, "zz") + Tab(103, CaKey()), 1, 0, 1, 0,
       "Ident tabela invalido [ID_TAB:555, (UltTabValida:1)]"},
      {"records before a broken header stay", Tab(102, Tag("01", {"9F02"})) + "103611", 0, 0, 0, 1, ""},
      {"record the staging file cannot hold", Tab(101, Aid("01", "A0\nB")), 0, 0, 0, 0,
       "ID_TAB:AID(101) nao gravado em calvane.tmp"},
  };
  // InicioCarga resets the counters and the staging file, so each case counts only its own
  // records.
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    linhas_.clear();
    InicioCarga(ctl_);
    EXPECT_EQ(c.esperado, Monta(c.stream));
    EXPECT_EQ(c.n_aid, ctl_.n_aid);
    EXPECT_EQ(c.n_cakey, ctl_.n_cakey);
    EXPECT_EQ(c.n_tags, ctl_.n_tags);
    if (!c.linha.empty()) {
      // On failure the last captured line is printed, to show what was logged instead.
      EXPECT_TRUE(Logou(c.linha)) << (linhas_.empty() ? "" : linhas_.back());
    }
  }
}

TEST_F(TabelasTest, VersionAndContinuationKeepTheirFirstBytes) {
  InicioCarga(ctl_);
  // The version keeps its first three characters and the continuation its first six: "12345"
  // becomes "123" and "0012345678" becomes "001234".
  ASSERT_EQ(1, Monta(Tab(1, "12345") + Tab(2, "0012345678")));
  EXPECT_STREQ("123", ctl_.versao_recebida);
  EXPECT_STREQ("001234", ctl_.continuacao);
  // The next load starts without the continuation value; the request then carries the loaded version.
  InicioCarga(ctl_);
  EXPECT_STREQ("", ctl_.continuacao);
  EstadoTrn trn;
  std::memcpy(ctl_.codigo_carga, kCodigoCargaTabela, 4);
  PreparaRequisicaoCarga(ctl_, trn);
  // No table is loaded in this fixture, so the request carries the unloaded version "000" and not
  // the received "123".
  EXPECT_STREQ("000", trn.versao_tabela);
  EXPECT_STREQ("", trn.continuacao_carga);
  EXPECT_STREQ("100", trn.codigo_carga);
}

TEST_F(TabelasTest, TagRecordsAreCutTo998CharactersInTheStagingFile) {
  InicioCarga(ctl_);
  const std::string tag = Tag("01", {std::string(990, 'A')});  // 999 characters
  ASSERT_EQ(1, Monta(Tab(102, tag)));
  // The record is 999 characters long; the staging file stores only its first TAM_GRAVA_TAG
  // characters.
  EXPECT_EQ(tag.substr(0, TAM_GRAVA_TAG), Ini("DadosDoEstabelecimento", "TAG_001", "calvane.tmp"));
  // Only a direct call can bring more than the stream's 999; above 1042 the record is dropped.
  const std::string grande(TAM_MAX_REG_TAG + 1, '0');
  // 1043 is one above TAM_MAX_REG_TAG, which the log line gives as 1042, so the record is refused
  // and n_tags stays at the one stored above.
  EXPECT_EQ(0, MontaTabelaTags(ctl_, ID_TAB_TAG, grande.data(), grande.size()));
  EXPECT_TRUE(Logou("ID_TAB:TAG(102) veio=1043 deveria=1042 --> Tamanho inconsistente."));
  EXPECT_EQ(1, ctl_.n_tags);
}

// ---- A whole load -----------------------------------------------------------------------------------------

TEST_F(TabelasTest, TwoAnswersMakeOneCommittedFileThatLoads) {
  CargaCompleta();
  // A successful commit leaves no staging file behind.
  EXPECT_FALSE(std::filesystem::exists(root_.Path(std::string(kDir) + "calvane.tmp")));
  EXPECT_EQ("5", Ini("Geral", "NumeroAid", "calvane.ini"));
  for (int i = 1; i <= 5; ++i) {
    char chave[16];
    std::snprintf(chave, sizeof chave, "AID_%03d", i);
    // Position 100 lies in each AID record's filler, whose letter is the record's number, so this
    // checks both the keys and the order the records were stored in.
    EXPECT_EQ(static_cast<char>('0' + i), Ini("DadosDoEstabelecimento", chave, "calvane.ini").at(100))
        << chave;
  }
  EXPECT_EQ("<none>", Ini("DadosDoEstabelecimento", "AID_006", "calvane.ini"));
  EXPECT_EQ("1", Ini("Geral", "NumeroCaKey", "calvane.ini"));
  EXPECT_EQ("1", Ini("Geral", "NumeroTags", "calvane.ini"));
  EXPECT_EQ("20240315", Ini("Geral", "DataUltimaInicializacao", "calvane.ini"));
  // The time is stored as a number, so the leading zero of 09:30:15 is lost; the hash still uses
  // six digits, as the hand-written file test shows.
  EXPECT_EQ("93015", Ini("Geral", "HorarioUltimaInicializacao", "calvane.ini"));
  EXPECT_EQ("007", Ini("Geral", "VersaoTabela", "calvane.ini"));
  EXPECT_TRUE(Logou("O arquivos EMV foi criado com sucesso (tab)."));
  EXPECT_TRUE(std::filesystem::exists(root_.Path("config/empresas/00000001/tab_0069.emv")));

  ASSERT_EQ(1, CarregaTabelaControle(ctl_));
  EXPECT_TRUE(TemTabelasCarregadas(ctl_));
  EXPECT_EQ(5u, ctl_.aids.size());
  EXPECT_EQ(1u, ctl_.cakeys.size());
  EXPECT_EQ(1u, ctl_.tags.size());
  EXPECT_STREQ("007", ctl_.versao_carregada);
  EXPECT_EQ(20240315, ctl_.data_ultima_carga);
  EXPECT_EQ(93015, ctl_.hora_ultima_carga);

  // A second company process start reads the same file.
  ControleTabelas outro;
  // With a committed file present, PreparaControleTabelas loads it and returns 1.
  EXPECT_EQ(1, PreparaControleTabelas(outro, kEmpresa));
  EXPECT_EQ(5u, outro.aids.size());
  ControleTabelas rascunho;
  std::memcpy(rascunho.empresa, kEmpresa, sizeof rascunho.empresa);
  // VerificaTabelaControle needs only the company code to find and check the file, and it fills
  // the last-load fields.
  EXPECT_EQ(1, VerificaTabelaControle(rascunho));
  EXPECT_EQ(20240315, rascunho.data_ultima_carga);
}

// The hash is checked against the format itself: a file written by hand with the rule's HT loads, and
// the time 09:30:15 stored as 93015 is hashed as "093015".
TEST_F(TabelasTest, HandWrittenFileWithTheFormatsHashLoads) {
  const std::string aid = Aid("01", "A000000003");
  const std::string ck = CaKey();
  const std::string tag = Tag("01", {"9F1A", "", "", ""});
  const std::string ht = HashControle({{"Geral/VersaoTabela", "042"},
                                       {"Geral/NumeroAid", "1"},
                                       {"Geral/NumeroCaKey", "1"},
                                       {"Geral/NumeroTags", "1"},
                                       {"Geral/DataUltimaInicializacao", "20240102"},
                                       {"Geral/HorarioUltimaInicializacao", "093015"},
                                       {"DadosDoEstabelecimento/AID_001", aid},
                                       {"DadosDoEstabelecimento/CAKEY_001", ck},
                                       {"DadosDoEstabelecimento/TAG_001", tag}});
  // The file's name, its section names and its key names are written in other cases than the code
  // uses, with CRLF line ends, and the file still loads, because names are matched without regard
  // to case and the hash lowers them.
  root_.Write(
      std::string(kDir) + "Calvane.ini",
      "[GERAL]\r\nNumeroAid=1\r\nNumeroCaKey=1\r\nNumeroTags=1\r\nDataUltimaInicializacao=20240102\r\n"
      "HorarioUltimaInicializacao=93015\r\nVersaoTabela=042\r\nHT=" +
          ht + "\r\n[dadosdoestabelecimento]\r\naid_001=" + aid + "\r\ncakey_001=" + ck +
          "\r\ntag_001=" + tag + "\r\n");
  ASSERT_EQ(1, CarregaTabelaControle(ctl_));
  EXPECT_STREQ("042", ctl_.versao_carregada);
  EXPECT_EQ(aid, ctl_.aids[0].data());
}

// A file edited by hand fails its check, goes to backup 000, and the tables in memory stay.
TEST_F(TabelasTest, DamagedTableFileIsRejectedAndTheOldTablesStay) {
  struct Caso {
    const char* nome;
    const char* secao;
    const char* chave;
    const char* valor;  // null: the key is removed
  };
  // Each case changes or removes one value the hash covers; "TAG001000" is a well-formed TAG
  // record with one empty list, so the check catches changed content and not only bad syntax.
  const Caso casos[] = {
      {"record changed", "DadosDoEstabelecimento", "AID_002", "X"},
      {"count lowered", "Geral", "NumeroAid", "4"},
      {"version changed", "Geral", "VersaoTabela", "008"},
      {"time changed", "Geral", "HorarioUltimaInicializacao", "93016"},
      {"hash removed", "Geral", "HT", nullptr},
      {"hash not Base64", "Geral", "HT", "not base64!"},
      {"TAG record changed", "DadosDoEstabelecimento", "TAG_001", "TAG001000"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Each case starts from a fresh committed file, since the previous case's rejection moved
    // calvane.ini away.
    CargaCompleta();
    ASSERT_EQ(1, CarregaTabelaControle(ctl_));
    const std::string arquivo = root_.Path(std::string(kDir) + "calvane.ini");
    const int ok = c.valor != nullptr ? KR_InifileWriteString(c.secao, c.chave, c.valor, arquivo.c_str())
                                      : KR_InifileRemoveKey(c.secao, c.chave, arquivo.c_str());
    ASSERT_NE(0, ok);
    const std::string danificado = root_.Read(std::string(kDir) + "calvane.ini");
    // The read-only check sees the same failure and leaves the file and the backups where they are.
    const std::string backup = root_.Path(std::string(kDir) + "Calvane.000");
    const bool havia_backup = std::filesystem::exists(backup);
    // Later cases find backups left by earlier rejections; the read-only check must leave them
    // exactly as they were.
    const std::string backup_antes = havia_backup ? root_.Read(std::string(kDir) + "Calvane.000") : "";
    linhas_.clear();
    ControleTabelas rascunho;
    std::memcpy(rascunho.empresa, kEmpresa, sizeof rascunho.empresa);
    // -1 means the hash did not match, unlike the 0 returned for a file with no records.
    EXPECT_EQ(-1, VerificaTabelaControle(rascunho));
    EXPECT_TRUE(Logou("Hash da Tabela nao confere!"));
    EXPECT_EQ(danificado, root_.Read(std::string(kDir) + "calvane.ini"));
    ASSERT_EQ(havia_backup, std::filesystem::exists(backup));
    if (havia_backup) {
      EXPECT_EQ(backup_antes, root_.Read(std::string(kDir) + "Calvane.000"));
    }
    linhas_.clear();
    // The load rejects the file: it moves it to Calvane.000 and resets the loaded version to
    // "000", while the five AIDs loaded earlier stay in memory.
    EXPECT_EQ(0, CarregaTabelaControle(ctl_));
    EXPECT_TRUE(Logou("Hash da Tabela nao confere!"));
    EXPECT_STREQ("000", ctl_.versao_carregada);
    EXPECT_EQ(5u, ctl_.aids.size());
    EXPECT_FALSE(std::filesystem::exists(arquivo));
    EXPECT_EQ(danificado, root_.Read(std::string(kDir) + "Calvane.000"));
  }
}

TEST_F(TabelasTest, FileWithoutRecordsIsNotLoadedNorTouched) {
  // With no AID records the file counts as having nothing to load: neither the check nor the load
  // rejects it, it keeps its bytes and no backup is made.
  const std::string texto = "[Geral]\nNumeroAid=0\nNumeroCaKey=1\nVersaoTabela=005\n";
  root_.Write(std::string(kDir) + "calvane.ini", texto);
  ControleTabelas rascunho;
  std::memcpy(rascunho.empresa, kEmpresa, sizeof rascunho.empresa);
  EXPECT_EQ(0, VerificaTabelaControle(rascunho));
  EXPECT_EQ(0, CarregaTabelaControle(ctl_));
  EXPECT_EQ(texto, root_.Read(std::string(kDir) + "calvane.ini"));
  EXPECT_FALSE(std::filesystem::exists(root_.Path(std::string(kDir) + "Calvane.000")));
  EXPECT_STREQ("000", ctl_.versao_carregada);
  EXPECT_FALSE(TemTabelasCarregadas(ctl_));
}

TEST_F(TabelasTest, RejectionRotatesTenBackups) {
  // Ten backups, 000 to 009, each tagged with its own number before the rejection.
  for (int n = 0; n <= 9; ++n) {
    char nome[32];
    std::snprintf(nome, sizeof nome, "Calvane.%03d", n);
    root_.Write(std::string(kDir) + nome, "backup " + std::to_string(n));
  }
  root_.Write(std::string(kDir) + "calvane.ini", "rejected");
  ASSERT_EQ(KR_SUCCESS, RejeitaArquivoTabela(kEmpresa));
  // The rejected file becomes 000, each backup n moves to n+1 and the old 009 is dropped, so ten
  // backups remain.
  EXPECT_EQ("rejected", root_.Read(std::string(kDir) + "Calvane.000"));
  for (int n = 1; n <= 9; ++n) {
    char nome[32];
    std::snprintf(nome, sizeof nome, "Calvane.%03d", n);
    EXPECT_EQ("backup " + std::to_string(n - 1), root_.Read(std::string(kDir) + nome)) << nome;
  }
  EXPECT_FALSE(std::filesystem::exists(root_.Path(std::string(kDir) + "Calvane.010")));
}

TEST_F(TabelasTest, EmvErrorLeavesTheCommittedFileAlone) {
  CargaCompleta("001");
  const std::string antes = root_.Read(std::string(kDir) + "calvane.ini");
  InicioCarga(ctl_);
  ASSERT_EQ(1, Monta(Tab(1, "002") + Tab(101, Aid("01", "A0"))));  // no CA key: generation error -3
  linhas_.clear();
  EXPECT_EQ(0, FinalizaCarga(ctl_));
  // The generation fails before the commit, so calvane.ini keeps the load of version 001.
  EXPECT_TRUE(Logou("Erro -3 geracao EMV na empresa 00000001"));
  EXPECT_EQ(antes, root_.Read(std::string(kDir) + "calvane.ini"));
}

// The commit replaces the file in one rename: when that fails the previous file is still there, whole.
TEST_F(TabelasTest, FailedCommitKeepsThePreviousFile) {
  CargaCompleta("001");
  const std::string antes = root_.Read(std::string(kDir) + "calvane.ini");
  InicioCarga(ctl_);
  ASSERT_EQ(1,
            Monta(Tab(1, "002") + Tab(101, Aid("01", "A0")) + Tab(103, CaKey()) + Tab(102, Tag("01", {}))));
  ASSERT_EQ(1, FinalizaCarga(ctl_));
  {
    // The override lasts to the end of this block, so only the first EfetivaCarga sees rename fail
    // with EIO.
    KR_SysOverride<&KR_SysCalls::rename> falha(+[](const char*, const char*) -> int {
      errno = EIO;
      return -1;
    });
    EXPECT_NE(KR_SUCCESS, EfetivaCarga(kEmpresa));
  }
  EXPECT_EQ(antes, root_.Read(std::string(kDir) + "calvane.ini"));
  // The staged file survived the failed rename, so a second commit succeeds and version 002 loads.
  ASSERT_EQ(KR_SUCCESS, EfetivaCarga(kEmpresa));
  EXPECT_EQ(1, CarregaTabelaControle(ctl_));
  EXPECT_STREQ("002", ctl_.versao_carregada);
}

TEST_F(TabelasTest, FailedStagingWriteRefusesTheStream) {
  InicioCarga(ctl_);
  // Every pwrite fails as on a full disk until the end of the test.
  KR_SysOverride<&KR_SysCalls::pwrite> cheio(+[](int, const void*, size_t, off_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  EXPECT_EQ(0, Monta(Tab(1, "001") + Tab(101, Aid("01", "A0"))));
  EXPECT_TRUE(Logou("Falha ao gravar arquivo calvane.tmp."));
  // A load whose staging write failed cannot be finished.
  EXPECT_EQ(0, FinalizaCarga(ctl_));
}

TEST_F(TabelasTest, LoadStartWipesTheStagingFile) {
  // A staging file left by an earlier load, together with stale counters and a stale continuation.
  root_.Write(std::string(kDir) + "calvane.tmp", std::string(10000, 'x'));
  ctl_.n_aid = 3;
  std::memcpy(ctl_.continuacao, "000001", 7);
  InicioCarga(ctl_);
  EXPECT_FALSE(std::filesystem::exists(root_.Path(std::string(kDir) + "calvane.tmp")));
  EXPECT_EQ(0, ctl_.n_aid);
  EXPECT_STREQ("", ctl_.continuacao);
  // Wiping is silent: no message line is written.
  EXPECT_TRUE(linhas_.empty());
  // Removing a staging file that is not there still returns success.
  EXPECT_EQ(KR_SUCCESS, LimpaArquivoTmpCarga(kEmpresa));  // nothing left to remove
}

// ---- TAG records and the AID lookup -----------------------------------------------------------------------

TEST_F(TabelasTest, LongTagListIsCutButTheNextListIsFound) {
  std::string longa;
  // 200 bytes of list, the first 128 as "AB" and the rest as "CD", so any part kept past 256 hex
  // characters would show "CD".
  for (int i = 0; i < 200; ++i)
    longa += (i < 128 ? "AB" : "CD");
  const std::string texto = Tag("07", {longa, "9F02", "", "DF01"});
  RegistroTag t;
  ExpandeTag(texto.data(), texto.size(), t);
  int bytes = 0;
  // The list is cut to 256 hex characters, yet bytes reports the announced 200, and the next list
  // is still found in its place.
  EXPECT_EQ(longa.substr(0, 256), ListaTag(t.data(), 0, &bytes));
  EXPECT_EQ(200, bytes);
  EXPECT_EQ("9F02", ListaTag(t.data(), 1, &bytes));
  EXPECT_EQ(2, bytes);
  EXPECT_EQ("", ListaTag(t.data(), 2, &bytes));
  EXPECT_EQ("DF01", ListaTag(t.data(), 3, nullptr));
  // Positions 4 and 5 keep the AID index "07" of "TAG007".
  EXPECT_EQ('0', t[4]);
  EXPECT_EQ('7', t[5]);
  // An index past the fourth list gives an empty list.
  EXPECT_EQ("", ListaTag(t.data(), 4, nullptr));
}

TEST_F(TabelasTest, AidLookupFindsTheTagRecordOfTheFirstPrefixMatch) {
  auto aid = [](const std::string& ind, const std::string& digitos) {
    RegistroAid r{};
    const std::string t = Aid(ind, digitos);
    std::memcpy(r.data(), t.data(), t.size());
    return r;
  };
  auto tag = [](const std::string& ind, const std::string& lista) {
    RegistroTag r;
    const std::string t = Tag(ind, {lista, "", "", ""});
    ExpandeTag(t.data(), t.size(), r);
    return r;
  };
  // The TAG records are in another order than the AIDs, so the lookup must go by the index in each
  // record, not by position in the vectors.
  ctl_.aids = {aid("01", "A0000000031010"), aid("02", "A000000003"), aid("03", "A0000000041010")};
  ctl_.tags = {tag("03", "9F03"), tag("01", "9F01"), tag("02", "9F02")};
  // "A000000003" is a prefix of both record 01 and record 02; record 01 comes first, so its TAG
  // wins. The empty AID and one longer than any record's digits match nothing.
  const struct {
    const char* aid;
    const char* lista;  // first list of the TAG record expected, null: none
  } casos[] = {
      {"A0000000031010", "9F01"},      {"A000000003", "9F01"},  // the first record whose digits start so wins
      {"A0000000041010", "9F03"},      {"A00000000410", "9F03"}, {"B0", nullptr}, {"", nullptr},
      {"A0000000031010ZZZZ", nullptr},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.aid);
    const char* t = BuscaTagAid(ctl_, c.aid);
    if (c.lista == nullptr) {
      EXPECT_EQ(nullptr, t);
    } else {
      ASSERT_NE(nullptr, t);
      EXPECT_EQ(c.lista, ListaTag(t, 0, nullptr));
    }
  }
  // Without TAG records, even a matching AID gives null.
  ctl_.tags.clear();
  EXPECT_EQ(nullptr, BuscaTagAid(ctl_, "A000000003"));
}

TEST_F(TabelasTest, ForcedLoadIsRefusedOnlyWhenBlockedWithTablesLoaded) {
  char msg[64];
  // With no tables loaded the request is accepted even when blocked, and the load code is set to
  // "100".
  EXPECT_EQ(1, PedeCargaForcada(ctl_, true, msg, sizeof msg));  // nothing loaded yet
  EXPECT_EQ(CARGA_INICIAR, ctl_.estado_carga);
  EXPECT_STREQ("100", ctl_.codigo_carga);
  CargaCompleta();
  ASSERT_EQ(1, CarregaTabelaControle(ctl_));
  // Blocked with tables loaded: the request is refused, the message names the company, the state
  // becomes CARGA_PARADA and the loaded version is kept.
  EXPECT_EQ(0, PedeCargaForcada(ctl_, true, msg, sizeof msg));
  EXPECT_STREQ("Carga da empresa 00000001 bloqueada", msg);
  EXPECT_EQ(CARGA_PARADA, ctl_.estado_carga);
  EXPECT_STREQ("007", ctl_.versao_carregada);
  // Not blocked: the request is accepted and the loaded version drops to "000".
  EXPECT_EQ(1, PedeCargaForcada(ctl_, false, msg, sizeof msg));
  EXPECT_STREQ("000", ctl_.versao_carregada);
}

TEST_F(TabelasTest, CompanyCodesThatLeaveTheirFolderAreRefused) {
  // Parent references, either path separator, an empty code and a nine-character code are each
  // refused by every entry point.
  for (const char* empresa : {"../../x", "..", "a/b", "a\\b", "", "123456789"}) {
    SCOPED_TRACE(empresa);
    ControleTabelas c;
    EXPECT_EQ(0, PreparaControleTabelas(c, empresa));
    EXPECT_EQ(0, MontaTabelaCarga(c, "001003abc", 9));
    EXPECT_EQ(0, FinalizaCarga(c));
    EXPECT_EQ(KR_EINVAL, EfetivaCarga(empresa));
    EXPECT_EQ(KR_EINVAL, RejeitaArquivoTabela(empresa));
  }
  // None of these calls created anything under the test root.
  EXPECT_TRUE(std::filesystem::is_empty(root_.root()));
}

}  // namespace
