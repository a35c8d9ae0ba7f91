// NSU numbering of the transaction log: slot <-> NSU in every scheme, offsets, 500K and 1M days, the
// chronological skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "nbibllog.h"
#include "nbibllog_arquivo.h"
#include "nbibllog_teste.h"

namespace {

using namespace nbibllog_teste;

// Adds a restart of the day and a shorthand for the next NSU of EMPRESA1.
class NumeracaoTest : public LogFixture {
 protected:
  // Starts a day afresh: no files, the definition made again from `conflog`.
  void Recomeca(const std::string& conflog) {
    (void)KR_FileCacheFlushAll();
    // Flushing the cached handles before deleting the folder keeps the next insert from using a
    // handle to a removed file.
    std::filesystem::remove_all(root_.Path("log"));
    Conflog(conflog);
    ASSERT_EQ(KR_SUCCESS, DefineModulo());
  }
  std::string Proximo(const char* mmdd = nullptr) {
    std::string nsu;
    const int rc = Insere("EMPRESA1", &nsu, mmdd);
    // On failure the status name is returned instead, so a failed EXPECT_EQ shows why.
    return rc == KR_SUCCESS ? nsu : std::string("rc=") + KR_StatusName(rc);
  }
};

constexpr uint32_t k500K = kLogFlag500K;
constexpr uint32_t k1M = kLogFlag1M;

TEST_F(NumeracaoTest, SlotToNsu) {
  const struct {
    uint32_t flags, base;
    int dia;
    uint32_t slot;
    const char* nsu;  // null: KR_ENOBUFS
    uint32_t slot_usado;
  } casos[] = {
      {0, 0, 6, 1, "060001", 1},
      {0, 0, 6, 9999, "069999", 9999},
      {0, 0, 6, 10000, "370000", 10000},
      {0, 0, 6, 19999, "379999", 19999},
      {0, 0, 6, 20000, "680000", 20000},
      {0, 0, 6, 29999, "689999", 29999},
      {0, 0, 6, 30000, "940000", 30000},
      {0, 0, 6, 89999, "999999", 89999},
      {0, 0, 6, 90000, nullptr, 0},
      {0, 0, 31, 1, "310001", 1},
      {0, 0, 31, 10000, "620000", 10000},
      {0, 0, 31, 20000, "930000", 20000},
      {0, 0, 31, 30000, "940000", 30000},
      {k500K, 0, 6, 1, "000001", 1},
      {k500K, 0, 6, 499999, "499999", 499999},
      {k500K, 0, 6, 500000, nullptr, 0},
      {k500K, 500000, 7, 1, "500001", 1},
      {k500K, 500000, 7, 499999, "999999", 499999},
      // 500K with the chronological skip: past 999999 the NSU wraps below the base, never "000000".
      {k500K, 700000, 6, 299999, "999999", 299999},
      {k500K, 700000, 6, 300000, "000001", 300001},
      {k500K, 700000, 6, 499999, "199999", 499999},
      {k1M, 0, 6, 1, "000001", 1},
      {k1M, 0, 6, 999999, "999999", 999999},
      {k1M, 0, 6, 1000000, nullptr, 0},
      {k1M, 999998, 6, 1, "999999", 1},
      {k1M, 999998, 6, 2, "000001", 3},  // "000000" is skipped: slot 2 stays empty
      {k1M, 500, 6, 999499, "999999", 999499},
      {k1M, 500, 6, 999500, "000001", 999501},
      {k1M, 500, 6, 999999, "000499", 999999},
      {k1M, 1, 6, 999999, nullptr, 0},  // would move to slot 1000000
  };
  // In daily files slots 1..9999 give day*10000+slot, 10000..19999 add 31 to the day (06 → 37),
  // 20000..29999 add 62, and 30000..89999 run from 940000 to 999999 for any day. In 500K and 1M
  // the NSU is (base + slot) mod 1000000, and a slot that would give 000000 is moved one forward:
  // base 700000, slot 300000 → slot 300001, NSU 000001.
  for (const auto& c : casos) {
    LogFileDefinition a;
    a.flags = c.flags;
    a.base_nsu = c.base;
    // The record length only matters for NsuParaSlot's size check, but is set the same way.
    a.tam_principal = 214;
    LogKey k;
    k.local.tm_mday = c.dia;
    uint32_t slot = c.slot;
    // Prefilled so a call that writes nothing fails the comparison.
    char nsu[7] = "xxxxxx";
    const int rc = LogSlotParaNsu(a, k, &slot, nsu);
    if (c.nsu == nullptr) {
      EXPECT_EQ(KR_ENOBUFS, rc) << c.flags << "/" << c.base << "/" << c.slot;
      continue;
    }
    ASSERT_EQ(KR_SUCCESS, rc) << c.flags << "/" << c.base << "/" << c.slot;
    EXPECT_STREQ(c.nsu, nsu) << c.flags << "/" << c.base << "/" << c.slot;
    EXPECT_EQ(c.slot_usado, slot) << c.nsu;
  }
}

TEST_F(NumeracaoTest, NsuToSlot) {
  // 1000001 records keep the file-size check out of the way in most cases.
  constexpr int64_t kCheio = 1000001LL * 214;  // slot count 1000001: only the first slot and the day limit
  const struct {
    uint32_t flags, base, primeiro;
    int dia;
    int64_t tam;
    const char* nsu;
    int rc;
    uint32_t slot;
  } casos[] = {
      {0, 0, 0, 6, 100 * 214, "060001", KR_SUCCESS, 1},
      {0, 0, 0, 6, 100 * 214, "060099", KR_SUCCESS, 99},
      {0, 0, 0, 6, 100 * 214, "060100", KR_EACCES, 0},        // at the end of the file
      {0, 0, 0, 6, 100 * 214 - 1, "060099", KR_SUCCESS, 99},  // a last record cut short still counts
      {0, 0, 0, 6, 0, "060001", KR_EACCES, 0},                // empty file
      {0, 0, 0, 6, 100 * 214, "060000", KR_EACCES, 0},        // slot 0 is the header
      {0, 0, 0, 6, 100 * 214, "070001", KR_EACCES, 0},        // another day of the month
      {0, 0, 0, 6, kCheio, "370005", KR_SUCCESS, 10005},
      {0, 0, 0, 6, kCheio, "380005", KR_EACCES, 0},
      {0, 0, 0, 6, kCheio, "680001", KR_SUCCESS, 20001},
      {0, 0, 0, 6, kCheio, "690001", KR_EACCES, 0},
      {0, 0, 0, 6, kCheio, "940000", KR_SUCCESS, 30000},
      {0, 0, 0, 6, kCheio, "999999", KR_SUCCESS, 89999},
      {0, 0, 0, 31, kCheio, "310001", KR_SUCCESS, 1},
      {0, 0, 0, 31, kCheio, "930001", KR_SUCCESS, 20001},
      {0, 0, 15000, 6, kCheio, "065000", KR_EACCES, 0},  // at or below the first slot
      {0, 0, 15000, 6, kCheio, "375000", KR_EACCES, 0},
      {0, 0, 15000, 6, kCheio, "375001", KR_SUCCESS, 15001},
      {0, 0, 0, 6, kCheio, "06x001", KR_EINVAL, 0},
      {k500K, 500000, 0, 7, kCheio, "500001", KR_SUCCESS, 1},
      {k500K, 500000, 0, 7, kCheio, "500000", KR_EACCES, 0},  // must exceed the base
      {k500K, 500000, 0, 7, kCheio, "000001", KR_EACCES, 0},
      {k500K, 0, 0, 6, kCheio, "000001", KR_SUCCESS, 1},
      {k500K, 700000, 0, 6, kCheio, "000001", KR_SUCCESS, 300001},  // wrapped past 999999
      {k500K, 700000, 0, 6, kCheio, "199999", KR_SUCCESS, 499999},
      {k500K, 700000, 0, 6, kCheio, "200000", KR_EACCES, 0},
      {k500K, 700000, 0, 6, kCheio, "650000", KR_EACCES, 0},
      {k1M, 999998, 0, 6, kCheio, "999999", KR_SUCCESS, 1},
      {k1M, 999998, 0, 6, kCheio, "000001", KR_SUCCESS, 3},
      {k1M, 999998, 0, 6, kCheio, "999998", KR_EACCES, 0},
      {k1M, 4, 0, 6, 10 * 214, "000009", KR_SUCCESS, 5},
      {k1M, 4, 0, 6, 10 * 214, "000014", KR_EACCES, 0},
  };
  for (const auto& c : casos) {
    LogFileDefinition a;
    a.flags = c.flags;
    a.base_nsu = c.base;
    a.primeiro_slot = c.primeiro;
    a.tam_principal = 214;
    LogKey k;
    k.local.tm_mday = c.dia;
    // The sentinel shows that every refused NSU resets the slot to 0.
    uint32_t slot = 12345;
    // The NSU is turned back into a slot, which must lie above primeiro_slot and below the record
    // count; a partial last record counts, so 100*214-1 bytes still allow slot 99.
    EXPECT_EQ(c.rc, LogNsuParaSlot(a, k, c.nsu, c.tam, &slot)) << c.nsu << " base " << c.base;
    EXPECT_EQ(c.slot, slot) << c.nsu;
  }
}

TEST_F(NumeracaoTest, OffsetsAndTheirDate) {
  const struct {
    const char* conflog;
    const char* nsu;
  } casos[] = {
      {"[Log]\nHabilitaOffsetNsu=1\n", "375001"},  // 15000 by default: slot 15001, block 1
      {"[Log]\nHabilitaOffsetNsu=1\nDataVigenciaOffsetNsu=20240306\n", "375001"},
      {"[Log]\nHabilitaOffsetNsu=1\nDataVigenciaOffsetNsu=20240307\n", "060001"},  // not today: no offset
      {"[Log]\nHabilitaOffsetNsu=1\nDataVigenciaOffsetNsu=20240307\n[LogFlex_069]\nDataVigenciaOffsetNsu="
       "20240306\n",
       "375001"},
      {"[Log]\nHabilitaOffsetNsu=1\n[LogFlex_069]\nOffsetNsu=200\n", "060201"},
      {"[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=0\n", "060001"},
      {"[Log]\nHabilitaOffsetNsu=0\nOffsetNsu=200\n", "060001"},
      {"[Log]\nHabilitaOffsetNsu=1\nOffsetNsu500K=1000\n[LogFlex]\nHabilitaModo500K=1\nHabilitaModoTronco="
       "0\n",
       "001001"},
      {"[Log]\nHabilitaOffsetNsu=1\n[LogFlex]\nHabilitaModo500K=1\nHabilitaModoTronco=0\n", "015001"},
      {"[Log]\nHabilitaOffsetNsu=1\nOffsetNsu500K=1000\nOffsetNsu=200\n",
       "060201"},  // daily files: OffsetNsu
  };
  // Each case starts a new day and checks only the first NSU: OffsetNsu=200 makes the first slot
  // 201 (060201), and in 500K mode OffsetNsu500K is used instead, 1000 giving 001001 and the
  // default 15000 giving 015001.
  for (const auto& c : casos) {
    Recomeca(c.conflog);
    EXPECT_EQ(c.nsu, Proximo()) << c.conflog;
  }
}

TEST_F(NumeracaoTest, Mode500KAlternatesByDay) {
  // 2024-03-06 is day 19788 since the epoch (even), 2024-03-07 odd.
  const struct {
    int modo;
    int dia;
    const char* nsu;
  } casos[] = {{1, 6, "000001"}, {1, 7, "500001"}, {2, 6, "500001"}, {2, 7, "000001"}};
  for (const auto& c : casos) {
    // The late hour shows that the date alone picks the half.
    Relogio(Instante(2024, 3, c.dia, 23, 59, 59));
    Recomeca("[LogFlex]\nHabilitaModo500K=" + std::to_string(c.modo) + "\nHabilitaModoTronco=0\n");
    EXPECT_EQ(c.nsu, Proximo()) << c.modo << "/" << c.dia;
    std::vector<uint8_t> lido(kTam);
    EXPECT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, c.nsu, nullptr));
    char nome[64];
    // In this mode the day file lives under the company's folder.
    std::snprintf(nome, sizeof nome, "log/empresas/EMPRESA1/LOG_030%d.069", c.dia);
    const std::string cab = Arquivo(nome).substr(0, 120);
    ASSERT_EQ(120u, cab.size()) << nome;
    // Header bytes 14..26 hold the base between ### markers, followed by a NUL.
    EXPECT_EQ(std::string("###") + (c.nsu[0] == '5' ? "500000" : "000000") + std::string(1, '\0') + "###",
              cab.substr(14, 13));
    EXPECT_EQ(0x13, static_cast<uint8_t>(cab[31]));
    EXPECT_EQ(c.modo == 1 ? 0 : 0x04, static_cast<uint8_t>(cab[32]));
  }
}

TEST_F(NumeracaoTest, Mode1MContinuesFromThePreviousDay) {
  Recomeca("[LogFlex]\nHabilitaModo1M=1\nHabilitaModoTronco=0\n");
  Relogio(Instante(2024, 3, 5));
  // Three inserts on the 5th leave 000004 as that day's next NSU.
  EXPECT_EQ("000001", Proximo());
  EXPECT_EQ("000002", Proximo());
  EXPECT_EQ("000003", Proximo());
  // The 5th would give 000004 next: the 6th numbers from there.
  Relogio(Instante(2024, 3, 6));
  // The 6th takes 000004 from the 5th's file as its base, so slot 1 gives 000005.
  EXPECT_EQ("000005", Proximo());
  EXPECT_EQ("000006", Proximo());
  const std::string cab = Arquivo("log/empresas/EMPRESA1/LOG_0306.069").substr(0, 31);
  EXPECT_EQ(std::string("###000004\0###", 13), cab.substr(14, 13));

  // A previous day whose next NSU is 999998: the NSU after 999999 is 000001.
  std::filesystem::resize_file(root_.Path("log/empresas/EMPRESA1/LOG_0306.069"),
                               999993LL * 214 + 1);  // next slot 999994: NSU 999998
  Relogio(Instante(2024, 3, 7));
  // Base 999998: slot 1 gives 999999, slot 2 would give 000000 and is skipped, and slot 3 gives
  // 000001.
  EXPECT_EQ("999999", Proximo());
  EXPECT_EQ("000001", Proximo());
  std::vector<uint8_t> lido(kTam);
  EXPECT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "000001", "0307"));
  EXPECT_EQ(Registro("EMPRESA1"), lido);
  // Header, slot 1, empty slot 2, slot 3.
  EXPECT_EQ(4u * 214, Arquivo("log/empresas/EMPRESA1/LOG_0307.069").size()) << "slot 2 left empty";
}

TEST_F(NumeracaoTest, ChronologicalSkipAfterAPause) {
  // Ends at the interval key, so each step appends its own hours.
  const std::string conflog =
      "[LogFlex]\nHabilitaModo500K=1\nHabilitaSkipCronico=1\nHabilitaModoTronco="
      "0\nIntervaloHorasSkipCronico=";
  const char* log = "log/empresas/EMPRESA1/LOG_0306.069";
  // 10:00:00 is chrono 208333 (500000 / 86400 per second); an even day keeps the lower half.
  Relogio(Instante(2024, 3, 6, 10, 0, 0));
  Recomeca(conflog + "1\n");
  // Base 208333 plus slot 1.
  EXPECT_EQ("208334", Proximo());
  EXPECT_EQ(0x13, static_cast<uint8_t>(Arquivo(log)[31]));
  EXPECT_EQ(0x02, static_cast<uint8_t>(Arquivo(log)[32]));

  // Sets both file times to a whole second, standing for when the file was last written.
  auto ultima_escrita_as = [&](int64_t us) {
    const struct timespec t[2] = {{us / 1000000, 0}, {us / 1000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, root_.Path(log).c_str(), t, 0));
  };
  // Two hours later, but within a 3-hour interval: no skip.
  ultima_escrita_as(Instante(2024, 3, 6, 10, 0, 0));
  Relogio(Instante(2024, 3, 6, 12, 0, 0));
  Conflog(conflog + "3\n");
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  // Two idle hours are within the 3-hour interval, so numbering just goes on.
  EXPECT_EQ("208335", Proximo());

  // With a 1-hour interval the first slot moves to chrono(12:00) - 208333 = 41667.
  ultima_escrita_as(Instante(2024, 3, 6, 10, 0, 0));
  Conflog(conflog + "1\n");
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  // chrono(12:00) is 250000; 208333 + 41667 + 1 gives 250001.
  EXPECT_EQ("250001", Proximo());
  const std::string cab = Arquivo(log).substr(0, 120);
  // Header bytes 35..37 hold the first slot as a 24-bit little-endian number.
  EXPECT_EQ(41667u, static_cast<uint8_t>(cab[35]) | static_cast<uint8_t>(cab[36]) << 8 |
                        static_cast<uint32_t>(static_cast<uint8_t>(cab[37])) << 16);
  std::vector<uint8_t> lido(kTam);
  EXPECT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "250001", nullptr));
}

}  // namespace
