/*
 * Tests EMV table generation and chip-field handling against a temporary root, with the clock
 * fixed and the time zone set to UTC. The EmvTest fixture writes a company's calvane.ini and calls
 * GeraArquivosEmv or VerificaArquivoEmv. It then reads tab_0069.emv and geral.emv back through the
 * ini reader. Failures come from overriding pwrite and rename for the length of one scope. Aid,
 * CaKey and TabelaIni build the source records. Corpo holds request bodies in exact-size heap
 * blocks, which the "DPCHIP:" parser, ConsisteCampoChip, exige_chip and the block builders read.
 */
#include "emv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kr_crypto.h"
#include "kr_inifile.h"
#include "kr_sys.h"
#include "kr_time.h"
#include "testsupport/kr_testroot.h"

namespace {

// 2024-03-15 10:15:30 UTC.
constexpr int64_t kDia15Us = 1710497730LL * 1000000;
// Exactly one day after kDia15Us, so a load at this time starts the next day's stamp.
constexpr int64_t kDia16Us = kDia15Us + 86400LL * 1000000;
constexpr char kEmpresa[] = "00000001";
// The source table that generation reads; the two .emv paths below are its outputs, all relative
// to the test root.
constexpr char kTabela[] = "config/calvane/00000001/calvane.ini";
constexpr char kTabEmv[] = "config/empresas/00000001/tab_0069.emv";
constexpr char kGeralEmv[] = "config/empresas/00000001/geral.emv";

// An AID record of TAM_REG_AID filler characters with "2841" at 0-3, the index's last two digits
// at 6-7 and "A000000003" at 10-19; n=102 gives "02", since n % 100 keeps the index to two digits.
std::string Aid(int n, char enchimento) {
  std::string r(TAM_REG_AID, enchimento);
  char ind[8];
  std::snprintf(ind, sizeof ind, "%02d", n % 100);
  r.replace(0, 4, "2841").replace(6, 2, ind).replace(10, 10, "A000000003");
  return r;
}

// A CA key record made only of filler; generation writes its header (see
// ConvertedRecordsStampAndHash).
std::string CaKey(char enchimento) {
  return std::string(TAM_REG_CAKEY, enchimento);
}

// A table file with n AID and m CA key records; `enchimento` tells one table set from another.
std::string TabelaIni(int n, int m, char enchimento = 'x') {
  // Keys are numbered from 1 with three digits (AID_001, CAKEY_001), and the counts in [Geral]
  // match the records written.
  std::string s = "[Geral]\nNumeroAid=" + std::to_string(n) + "\nNumeroCaKey=" + std::to_string(m) +
                  "\n[DadosDoEstabelecimento]\n";
  for (int i = 1; i <= n; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "AID_%03d", i);
    s += std::string(k) + "=" + Aid(i, enchimento) + "\n";
  }
  for (int i = 1; i <= m; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "CAKEY_%03d", i);
    s += std::string(k) + "=" + CaKey(enchimento) + "\n";
  }
  return s;
}

class EmvTest : public ::testing::Test {
 protected:
  // With TZ forced to UTC, the day in the table stamp does not depend on the host's zone.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::string Ini(const char* arquivo, const char* secao, const char* chave) {
    char buf[1100];
    KR_InifileGetString(secao, chave, "<none>", buf, sizeof buf, root_.Path(arquivo).c_str());
    return buf;
  }

  KR_TestRoot root_;
  // Every test starts at kDia15Us; it is held by pointer so a test can replace the override.
  std::unique_ptr<KR_TimeClockOverride> relogio_ =
      std::make_unique<KR_TimeClockOverride>(KR_TimeClockMode::kFixed, kDia15Us);
};

// ---- Generation -------------------------------------------------------------------------------------------

TEST_F(EmvTest, ConvertedRecordsStampAndHash) {
  root_.Write(kTabela, TabelaIni(2, 1));
  ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));

  // The expected converted AID: the source record with "03" at 60-61, zeros at 100-107 and
  // 156-163, 'R' at 164 and zeros over 165-195; the other bytes pass through.
  std::string aid = Aid(2, 'x');
  aid.replace(0, 4, "2841").replace(6, 2, "02").replace(60, 2, "03");
  aid.replace(100, 8, std::string(8, '0')).replace(156, 8, std::string(8, '0'));
  aid.replace(164, 1, "R").replace(165, 31, std::string(31, '0'));
  EXPECT_EQ(aid, Ini(kTabEmv, "Aid", "02"));
  std::string ck = CaKey('x');
  // A CA key gets header "6112", its index at 6-7 and "00" at 20-21, the rest as given.
  ck.replace(0, 4, "6112").replace(6, 2, "01").replace(20, 2, "00");
  EXPECT_EQ(ck, Ini(kTabEmv, "CaKey", "01"));
  EXPECT_EQ("2", Ini(kTabEmv, "Geral", "NumeroAid"));
  EXPECT_EQ("1", Ini(kTabEmv, "Geral", "NumeroCaKey"));
  // The first load of the day: the clock's day digits followed by sequence 01, the same in both
  // files.
  EXPECT_EQ("1503202401", Ini(kTabEmv, "Geral", "VersaoTabela"));
  EXPECT_EQ("1503202401", Ini(kGeralEmv, "Geral", "VersaoTabela"));

  // The content hash from its definition: MD5 of every record into bytes 0-15, and of each AID record
  // with its sequence, 62-125 and 156-163 zeroed into bytes 16-31.
  uint8_t ctx[32] = {};
  // XORs one MD5 digest into the 16 bytes from `ini`, so the order in which records are hashed
  // does not change the result.
  auto xor_md5 = [&](const std::string& t, int ini) {
    uint8_t d[16];
    ASSERT_EQ(KR_SUCCESS, KR_Md5(t.data(), t.size(), d));
    for (int i = 0; i < 16; ++i)
      ctx[ini + i] ^= d[i];
  };
  for (const char* k : {"01", "02"}) {
    const std::string r = Ini(kTabEmv, "Aid", k);
    xor_md5(r, 0);
    std::string copia = r;
    // The second half ignores the sequence and the zeroed ranges, so records differing only there
    // hash alike.
    copia.replace(6, 2, "00").replace(62, 64, std::string(64, '0')).replace(156, 8, std::string(8, '0'));
    xor_md5(copia, 16);
  }
  // CA keys feed only bytes 0-15.
  xor_md5(Ini(kTabEmv, "CaKey", "01"), 0);
  char hex[65];
  // 32 bytes give 64 hex characters plus the NUL in `hex`.
  ASSERT_EQ(KR_SUCCESS, KR_HexEncode(ctx, sizeof ctx, hex, sizeof hex, true));
  EXPECT_EQ(hex, Ini(kTabEmv, "Hash", "0069"));
  EXPECT_EQ(hex, Ini(kGeralEmv, "Hash", "0069"));
  // The temporary file used while writing must be gone once publishing succeeds.
  EXPECT_FALSE(std::filesystem::exists(root_.Path("config/empresas/00000001/tab_0069.tmp")));
}

// A second run on the same source must leave the bytes and the write time of the output unchanged,
// showing that nothing is rewritten.
TEST_F(EmvTest, UnchangedTablesLeaveBothFilesAlone) {
  root_.Write(kTabela, TabelaIni(2, 1));
  ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));
  const std::string tab = root_.Read(kTabEmv), geral = root_.Read(kGeralEmv);
  const auto mtime = std::filesystem::last_write_time(root_.Path(kTabEmv));
  ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));
  EXPECT_EQ(tab, root_.Read(kTabEmv));
  EXPECT_EQ(geral, root_.Read(kGeralEmv));
  EXPECT_EQ(mtime, std::filesystem::last_write_time(root_.Path(kTabEmv)));
  EXPECT_FALSE(std::filesystem::exists(root_.Path("config/empresas/00000001/tab_0069.tmp")));
}

TEST_F(EmvTest, StampCountsChangedLoadsOfTheDay) {
  struct Passo {
    const char* nome;
    int64_t agora;
    char enchimento;
    const char* esperado;
  };
  // A changed load on the same day raises the sequence (01 to 02); a load on the next day restarts
  // it at 01.
  const Passo passos[] = {
      {"first of the day", kDia15Us, 'a', "1503202401"},
      {"second change", kDia15Us, 'b', "1503202402"},
      {"next day", kDia16Us, 'c', "1603202401"},
  };
  for (const Passo& p : passos) {
    SCOPED_TRACE(p.nome);
    relogio_.reset();  // its destructor puts the real clock back: first, not after the new one is set
    relogio_ = std::make_unique<KR_TimeClockOverride>(KR_TimeClockMode::kFixed, p.agora);
    root_.Write(kTabela, TabelaIni(1, 1, p.enchimento));
    ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));
    EXPECT_EQ(p.esperado, Ini(kGeralEmv, "Geral", "VersaoTabela"));
    EXPECT_EQ(p.esperado, Ini(kTabEmv, "Geral", "VersaoTabela"));
  }
  // After 99 the sequence wraps to 00; other networks' keys in geral.emv stay.
  root_.Write(kGeralEmv, "[Geral]\nVersaoTabela=1603202499\n[Hash]\n0069=old\n0042=ABCD\n");
  // New filler makes the content differ from the hash "old", so this load counts as a change and
  // raises the sequence from 99.
  root_.Write(kTabela, TabelaIni(1, 1, 'd'));
  ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));
  EXPECT_EQ("1603202400", Ini(kGeralEmv, "Geral", "VersaoTabela"));
  EXPECT_EQ("ABCD", Ini(kGeralEmv, "Hash", "0042"));
}

// 120 AID records are given, but record indices have two digits, so only 01 to 99 are written.
TEST_F(EmvTest, AtMost99RecordsOfEachKind) {
  root_.Write(kTabela, TabelaIni(120, 1));
  ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));
  EXPECT_EQ("99", Ini(kTabEmv, "Geral", "NumeroAid"));
  EXPECT_NE("<none>", Ini(kTabEmv, "Aid", "99"));
  EXPECT_EQ("<none>", Ini(kTabEmv, "Aid", "100"));
}

// Each refusal leaves the published files as they were.
TEST_F(EmvTest, GenerationErrorsLeaveThePublishedFiles) {
  root_.Write(kTabela, TabelaIni(1, 1, 'p'));
  ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));
  const std::string tab = root_.Read(kTabEmv), geral = root_.Read(kGeralEmv);
  std::string sem_ck2 = TabelaIni(1, 2, 'q');
  // Cuts the text from CAKEY_002 to the end, so the count says 2 while only CAKEY_001 remains.
  sem_ck2.erase(sem_ck2.rfind("CAKEY_002"));
  // Renaming AID_001 to AID_009 leaves the first declared record missing; TabelaIni(1, 0) declares
  // zero CA keys.
  const struct {
    const char* nome;
    std::string tabela;
    int esperado;
  } casos[] = {
      {"no file", "", EMV_SEM_AID},
      {"no AID count", "[Geral]\nNumeroCaKey=1\n", EMV_SEM_AID},
      {"AID count not a number", "[Geral]\nNumeroAid=x\nNumeroCaKey=1\n", EMV_SEM_AID},
      {"empty AID record", TabelaIni(1, 1, 'q').replace(TabelaIni(1, 1, 'q').find("AID_001"), 7, "AID_009"),
       EMV_SEM_AID},
      {"no CA key count", TabelaIni(1, 0, 'q'), EMV_SEM_CAKEY},
      {"empty CA key record", sem_ck2, EMV_CAKEY_VAZIA},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Each case starts from no source file, so the empty "no file" case runs with nothing written.
    std::filesystem::remove(root_.Path(kTabela));
    if (!c.tabela.empty()) root_.Write(kTabela, c.tabela);
    EXPECT_EQ(c.esperado, GeraArquivosEmv(kEmpresa, false));
    EXPECT_EQ(tab, root_.Read(kTabEmv));
    EXPECT_EQ(geral, root_.Read(kGeralEmv));
  }
}

TEST_F(EmvTest, WriteFailureIsReportedAndPublishesNothing) {
  root_.Write(kTabela, TabelaIni(1, 1, 'p'));
  ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));
  const std::string tab = root_.Read(kTabEmv), geral = root_.Read(kGeralEmv);
  // Different filler gives the next generation new content to write.
  root_.Write(kTabela, TabelaIni(1, 1, 'q'));
  {
    // While `cheio` lives, every pwrite fails with ENOSPC; leaving the block puts the real call
    // back.
    KR_SysOverride<&KR_SysCalls::pwrite> cheio(+[](int, const void*, size_t, off_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    EXPECT_EQ(EMV_ERRO_ESCRITA, GeraArquivosEmv(kEmpresa, false));
  }
  EXPECT_EQ(tab, root_.Read(kTabEmv));
  EXPECT_EQ(geral, root_.Read(kGeralEmv));
  // Once the disk takes writes again the new tables are published.
  ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));
  // The new content is published once writes succeed.
  EXPECT_NE(tab, root_.Read(kTabEmv));
}

// geral.emv written but tab_0069.emv not replaced: the next generation sees the two disagree.
TEST_F(EmvTest, HalfPublishedFilesAreRedone) {
  root_.Write(kTabela, TabelaIni(1, 1, 'p'));
  {
    // Only the rename onto tab_0069.emv fails; others, such as geral.emv, go through to ::rename,
    // leaving the two files half published.
    KR_SysOverride<&KR_SysCalls::rename> falha(+[](const char* de, const char* para) -> int {
      if (std::strstr(para, "tab_0069.emv") != nullptr) {
        errno = EIO;
        return -1;
      }
      return ::rename(de, para);
    });
    EXPECT_EQ(EMV_ERRO_PUBLICA, GeraArquivosEmv(kEmpresa, false));
  }
  // No earlier generation ran, so the failed rename leaves no table file.
  EXPECT_FALSE(std::filesystem::exists(root_.Path(kTabEmv)));
  ASSERT_EQ(EMV_OK, GeraArquivosEmv(kEmpresa, false));
  // After a clean run the hash and the stamp agree across the two files.
  EXPECT_EQ(Ini(kGeralEmv, "Hash", "0069"), Ini(kTabEmv, "Hash", "0069"));
  EXPECT_EQ(Ini(kGeralEmv, "Geral", "VersaoTabela"), Ini(kTabEmv, "Geral", "VersaoTabela"));
}

TEST_F(EmvTest, PdvOpenCreatesTheFileOnlyWhenMissing) {
  root_.Write(kTabela, TabelaIni(1, 1));
  bool criado = false;
  // The first call generates the missing file and sets `criado`; the second finds it and clears
  // `criado`.
  ASSERT_EQ(EMV_OK, VerificaArquivoEmv(kEmpresa, &criado));
  EXPECT_TRUE(criado);
  ASSERT_EQ(EMV_OK, VerificaArquivoEmv(kEmpresa, &criado));
  EXPECT_FALSE(criado);
  std::filesystem::remove(root_.Path(kTabela));
  std::filesystem::remove(root_.Path(kTabEmv));
  // With both the source and the output gone, generation fails with EMV_SEM_AID and `criado` stays
  // false.
  EXPECT_EQ(EMV_SEM_AID, VerificaArquivoEmv(kEmpresa, &criado));
  EXPECT_FALSE(criado);
}

// ---- "DPCHIP:" --------------------------------------------------------------------------------------------

// A request body in a heap block of exactly its size, so AddressSanitizer stops a read past it.
class Corpo {
 public:
  // An empty string gives a zero-length block, and tam() returns 0.
  explicit Corpo(const std::string& s) : tam_(s.size()), buf_(std::make_unique<uint8_t[]>(s.size())) {
    std::memcpy(buf_.get(), s.data(), s.size());
  }
  const uint8_t* dados() const { return buf_.get(); }
  std::size_t tam() const { return tam_; }

 private:
  std::size_t tam_;
  std::unique_ptr<uint8_t[]> buf_;
};

// A sub-field as a two-character id, a three-digit decimal length and the value; Sub("05", "1")
// gives "050011".
std::string Sub(const char* id, const std::string& v) {
  char cab[32];
  std::snprintf(cab, sizeof cab, "%s%03zu", id, v.size());
  return cab + v;
}

std::string ComDpchip(const std::string& valor) {
  // The explicit length keeps the NUL after "1500" in the body.
  return std::string("1500\0", 5) + "DPCHIP:" + valor;
}

TEST(DpchipTest, SubFieldsAreReadWithinTheBody) {
  struct Caso {
    const char* nome;
    std::string corpo;
    int esperado;
    uint8_t presenca;
  };
  // `esperado` is the number of sub-fields read, or -1 when there is no "DPCHIP:" field. The ';'
  // separators are skipped. "03009abc" claims 9 bytes where 3 remain, which ends the walk after
  // 05. A NUL ends the field, so data after it is not read.
  const Caso casos[] = {
      {"no field", std::string("1500\0ECHO:x", 11), -1, 0},
      {"empty field", ComDpchip(""), 0, 0},
      {"all with separators",
       ComDpchip(Sub("01", "9F2701") + ";" + Sub("03", "003") + ";" + Sub("04", "00") + Sub("05", "1") + ";" +
                 Sub("06", "x") + Sub("07", "y")),
       6, DPCHIP_01 | DPCHIP_03 | DPCHIP_04 | DPCHIP_05 | DPCHIP_06 | DPCHIP_07},
      {"02 ignored after 01", ComDpchip(Sub("01", "AA") + Sub("02", "BB")), 1, DPCHIP_01},
      {"02 alone", ComDpchip(Sub("02", "BB")), 1, DPCHIP_02},
      {"length past the end", ComDpchip(Sub("05", "1") + "03009abc"), 1, DPCHIP_05},
      {"length not digits stops the walk", ComDpchip("0300x" + Sub("05", "1")), 0, 0},
      {"field ends at the body's end without NUL", ComDpchip(Sub("04", "12")), 1, DPCHIP_04},
      {"field ends at its NUL", ComDpchip(Sub("04", "12")) + std::string("\0", 1) + Sub("05", "1"), 1,
       DPCHIP_04},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const Corpo corpo(c.corpo);
    DadosDpchip dp;
    EXPECT_EQ(c.esperado, LeCampoDpchip(corpo.dados(), corpo.tam(), dp));
    EXPECT_EQ(c.presenca, dp.presenca);
  }
}

TEST(DpchipTest, ValuesAreCutToTheirBuffers) {
  const Corpo corpo(ComDpchip(Sub("01", std::string(999, 'A')) + Sub("03", std::string(40, '3')) +
                              Sub("04", "123456789") + Sub("05", "1234567") +
                              Sub("07", std::string(999, 'C'))));
  DadosDpchip dp;
  // All five sub-fields are counted even where their values are cut.
  ASSERT_EQ(5, LeCampoDpchip(corpo.dados(), corpo.tam(), dp));
  EXPECT_EQ(std::string(999, 'A'), dp.dados_chip);
  // The expectations here: 03 keeps 37 of 40 characters, 04 keeps 5, 05 keeps 6, and 01 and 07
  // keep all 999.
  EXPECT_EQ(std::string(37, '3'), dp.sub03);
  EXPECT_STREQ("12345", dp.sub04);
  EXPECT_STREQ("123456", dp.sub05);
  EXPECT_EQ(std::string(999, 'C'), dp.sub07);
}

// ---- Chip field check -------------------------------------------------------------------------------------

ControleTabelas TabelasComTag(const std::string& primeira_lista) {
  // One AID record with AID "A0000000031010" at 10-23, and one TAG record. Its first list's length
  // prefix is the list's byte count ("9F029F03" gives "004"), followed by an empty list and two
  // two-byte entries, DF01 and DF02.
  ControleTabelas t;
  RegistroAid a{};
  std::string ar = Aid(1, 'x');
  ar.replace(10, 14, "A0000000031010");
  std::memcpy(a.data(), ar.data(), ar.size());
  t.aids.push_back(a);
  char n[24];
  std::snprintf(n, sizeof n, "%03zu", primeira_lista.size() / 2);
  const std::string texto = "TAG001" + std::string(n) + primeira_lista +
                            "000"
                            "002DF01"
                            "002DF02";
  RegistroTag r;
  ExpandeTag(texto.data(), texto.size(), r);
  t.tags.push_back(r);
  return t;
}

TEST(ConsisteCampoChipTest, OutcomesOfTheCheck) {
  const ControleTabelas sem_tabelas;
  struct Caso {
    const char* nome;
    std::string corpo;
    int esperado;
    bool chip;
    const char* mensagem;
    const char* pos_entry;
    const char* dados_chip;
  };
  // Return 1 accepts and 0 refuses. An 03 of "003" or "3" sets pos entry "040", while "030" is
  // refused. 01 without 03 is refused even though its chip data is kept, 05 alone is accepted, and
  // 06 alone is incomplete.
  const Caso casos[] = {
      {"no field", "1500", 1, false, "", "", ""},
      {"only 05", ComDpchip(Sub("05", "123456")), 1, true, "", "", ""},
      {"only 06", ComDpchip(Sub("06", "x")), 0, true, "MSGT_DPCHIP_INCOMPLETO", "", ""},
      {"01 with 03 reading 3", ComDpchip(Sub("01", "9F2701") + Sub("03", "003")), 1, true, "", "040",
       "9F2701"},
      {"03 of one digit", ComDpchip(Sub("03", "3")), 1, true, "", "040", ""},
      {"03 reading 30", ComDpchip(Sub("03", "030")), 0, true, "Modo entrada inval.", "", ""},
      {"01 without 03", ComDpchip(Sub("01", "9F2701")), 0, true, "Modo entrada inval.", "", "9F2701"},
      {"04 with 05 still needs 03", ComDpchip(Sub("04", "00") + Sub("05", "1")), 0, true,
       "Modo entrada inval.", "", ""},
      {"02 and 05", ComDpchip(Sub("02", "5F3401") + Sub("05", "1")), 1, true, "", "", "5F3401"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const Corpo corpo(c.corpo);
    EstadoTrn trn;
    DadosDpchip dp;
    ResultadoCampoChip res;
    EXPECT_EQ(c.esperado, ConsisteCampoChip(corpo.dados(), corpo.tam(), sem_tabelas, trn, dp, res));
    EXPECT_EQ(c.chip, res.chip);
    EXPECT_STREQ(c.mensagem, res.mensagem);
    EXPECT_STREQ(c.pos_entry, trn.pos_entry_chip);
    EXPECT_STREQ(c.dados_chip, trn.dados_chip);
  }
}

TEST(ConsisteCampoChipTest, AidFilterDropsTag9F06UnlessTheTagListAsksForIt) {
  // Chip data holding 9F27, then 9F06 carrying the table's 7-byte AID, then 5F34.
  const std::string chip =
      "9F2701809F0607A0000000031010"
      "5F3401";
  // With no TAG record nothing is filtered. "F9F06F" holds 9F06 only at an odd offset, so the list
  // is matched byte by byte and does not ask for it.
  const struct {
    const char* nome;
    ControleTabelas tabelas;
    const char* dados_esperados;
  } casos[] = {
      {"TAG record without 9F06", TabelasComTag("9F029F03"), "9F2701805F3401"},
      {"TAG record with 9F06", TabelasComTag("9F029F06"), "9F2701809F0607A00000000310105F3401"},
      {"9F06 only across a byte boundary", TabelasComTag("F9F06F"), "9F2701805F3401"},
      {"no TAG record", ControleTabelas{}, "9F2701809F0607A00000000310105F3401"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const Corpo corpo(ComDpchip(Sub("01", chip) + Sub("03", "003")));
    EstadoTrn trn;
    DadosDpchip dp;
    ResultadoCampoChip res;
    EXPECT_EQ(1, ConsisteCampoChip(corpo.dados(), corpo.tam(), c.tabelas, trn, dp, res));
    // res.aid is taken from the 9F06 value.
    EXPECT_STREQ("A0000000031010", res.aid);
    EXPECT_STREQ(c.dados_esperados, trn.dados_chip);
  }
  // A 9F06 value that is not hex digits is no AID: nothing copied, nothing filtered.
  const std::string torto = "9F0607A00000m0031010";
  const Corpo corpo(ComDpchip(Sub("01", torto) + Sub("03", "003")));
  EstadoTrn trn;
  DadosDpchip dp;
  ResultadoCampoChip res;
  EXPECT_EQ(1, ConsisteCampoChip(corpo.dados(), corpo.tam(), TabelasComTag("9F02"), trn, dp, res));
  EXPECT_STREQ("", res.aid);
  EXPECT_EQ(torto, trn.dados_chip);
}

// ---- Chip-required test -----------------------------------------------------------------------------------

TEST(ExigeChipTest, ServiceCodesAndTheDayTheRuleChanged) {
  const struct {
    const char* trilha;
    int64_t agora_us;
    bool esperado;
  } casos[] = {
      {"4000123412341234=2512601", kDia15Us, true},
      {"4000123412341234=2512201", 1523275200LL * 1000000, false},  // 2018-04-09
      {"4000123412341234=2512201", 1523361600LL * 1000000, true},   // 2018-04-10
      {"4000123412341234=2512101", kDia15Us, false},
      {"4000123412341234=2512", kDia15Us, false},  // cut before the service code
      {"4000123412341234", kDia15Us, false},
  };
  // This test has no fixture, so it sets TZ itself; the day on which service code 2 starts to
  // require a chip is then counted in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.trilha);
    // Each case gets its own fixed clock, put back at the end of the iteration.
    KR_TimeClockOverride relogio(KR_TimeClockMode::kFixed, c.agora_us);
    // Service codes 6, and 2 from the rule's day on, require a chip; 1 does not, and neither does
    // a track that ends before its service code.
    EXPECT_EQ(c.esperado, exige_chip(c.trilha));
  }
  EXPECT_FALSE(exige_chip(nullptr));
}

// ---- Blocks -----------------------------------------------------------------------------------------------

TEST(BlocosChipTest, AidParameterBlock) {
  const ControleTabelas t = TabelasComTag("9F02");
  uint8_t out[256];
  std::memset(out, 0xEE, sizeof out);
  // Writes from position 3 and returns the end position: 0x01 and 'X', a little-endian two-byte
  // length, then the text. The bytes before 3 and from the end on keep their 0xEE.
  const long fim = MontaBlocoParamAid(out, sizeof out, 3, "9F2701", 6, "00", "A000000003", t);
  const std::string texto =
      "R110000006"
      "9F2701"
      "000"
      "008DF01DF02";
  ASSERT_EQ(static_cast<long>(3 + 4 + texto.size()), fim);
  EXPECT_EQ(0xEE, out[2]);
  EXPECT_EQ(0x01, out[3]);
  EXPECT_EQ('X', out[4]);
  EXPECT_EQ(texto.size(), out[5] | out[6] << 8);
  EXPECT_EQ(texto, std::string(reinterpret_cast<char*>(out) + 7, texto.size()));
  EXPECT_EQ(0xEE, out[fim]);

  // No AID: no lists. An AID without a TAG record: nothing. Too small: nothing and -1.
  EXPECT_EQ(4 + 16, MontaBlocoParamAid(out, sizeof out, 0, nullptr, 0, "05", nullptr, t));
  EXPECT_EQ("R110005000000000", std::string(reinterpret_cast<char*>(out) + 4, 16));
  // An AID with no TAG record writes nothing and returns the position unchanged.
  EXPECT_EQ(9, MontaBlocoParamAid(out, sizeof out, 9, "", 0, "00", "B0", t));
  std::memset(out, 0xEE, sizeof out);
  // 20 bytes cannot hold the 7-byte header and the text from position 3, so -1.
  EXPECT_EQ(-1, MontaBlocoParamAid(out, 20, 3, "9F2701", 6, "00", "A000000003", t));
  EXPECT_EQ(-1, MontaBlocoParamAid(out, 2, 3, "", 0, "00", nullptr, t));
  // A position past the output is refused even when the AID has nothing to write.
  EXPECT_EQ(-1, MontaBlocoParamAid(out, 16, 28, "", 0, "00", "B0", t));
  EXPECT_EQ(0xEE, out[3]);
  const std::string longo(1000, 'A');
  // 1000 bytes of chip data do not fit in 256.
  EXPECT_EQ(-1, MontaBlocoParamAid(out, sizeof out, 0, longo.data(), longo.size(), "00", nullptr, t));
}

TEST(BlocosChipTest, TagListBlock) {
  // 52 distinct characters, so the expected strings show exactly which slice of the card data was
  // copied.
  const std::string cartao = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
  const struct {
    const char* nome;
    std::string primeira_lista;
    int tipo;
    std::string esperado;
  } casos[] = {
      {"kind 2, 9F06 added", "9F02", 2,
       "21000"
       "001110" +
           cartao.substr(20, 32) + std::string(21, '0') +
           "000"
           "0089F029F06"
           "000"},
      {"kind 1, 9F06 kept once", "9F06", 1,
       "21000"
       "001003" +
           cartao.substr(2, 16) + std::string(16 + 21, '0') +
           "000"
           "0049F06"
           "000"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const ControleTabelas t = TabelasComTag(c.primeira_lista);
    char out[512];
    EXPECT_EQ(static_cast<long>(c.esperado.size()),
              MontaBlocoListaTags(out, sizeof out, cartao.c_str(), c.tipo, "A000000003", t));
    // The output is read as a C string, so it ends with a NUL.
    EXPECT_EQ(c.esperado, out);
    // A buffer exactly as long as the text is refused.
    EXPECT_EQ(-1, MontaBlocoListaTags(out, c.esperado.size(), cartao.c_str(), c.tipo, "A000000003", t));
    // An AID without a TAG record, or no AID at all, writes nothing and returns 0.
    EXPECT_EQ(0, MontaBlocoListaTags(out, sizeof out, cartao.c_str(), c.tipo, "B0", t));
    EXPECT_EQ(0, MontaBlocoListaTags(out, sizeof out, cartao.c_str(), c.tipo, nullptr, t));
  }
  // Card data shorter than the area: the rest stays '0'.
  const ControleTabelas t = TabelasComTag("9F06");
  char out[512];
  // Kind 1 starts at card offset 2, so from "xx12" only "12" reaches the area at out + 11.
  ASSERT_GT(MontaBlocoListaTags(out, sizeof out, "xx12", 1, "A000000003", t), 0);
  EXPECT_EQ("12" + std::string(30, '0'), std::string(out + 11, 32));
}

}  // namespace
