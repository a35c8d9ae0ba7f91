/*
 * Tests for reading company configuration records, computing the terminal opening date, reading
 * private files, and looking up and using per-network key files. Each test that touches files
 * writes them below a KR_TestRoot and reads them back through "/zentu/..." paths or company codes.
 * The opening tests pin the clock with KR_TimeSetClock, and TearDown resets it so later tests see
 * the normal clock. The key tests build enciphered PIN fields with Cifra, using KR_DesEcb, so
 * deciphering can be checked against known PINs. The last key test installs a trace sink to prove
 * that no key material reaches the trace.
 */
#include "cfgzentu.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "kr_crypto.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "testsupport/kr_testroot.h"

namespace {

// ---- Company configuration record ------------------------------------------------------------------------

std::string RegistroExemplo() {
  // Builds one full record of CFG_TAM_REGISTRO bytes, zero apart from the fields set below, for
  // the tests to read back at fixed offsets. The first four bytes hold 0x01020304 least
  // significant byte first, so r[0] is 0x04.
  std::string r(CFG_TAM_REGISTRO, '\0');
  const uint32_t versao = 0x01020304;
  for (int i = 0; i < 4; ++i)
    r[i] = static_cast<char>(versao >> (8 * i));
  r[16] = 0x2C;  // 300 s, little-endian
  r[17] = 0x01;
  // Eight hexadecimal characters that CfgPalavraConfiguracao must read as the word 0x0001FE00.
  r.replace(18, 8, "0001FE00");
  // Bytes 28..99 get a distinct letter each, cycling from 'C' because 28 % 26 is 2, so the
  // opening-field test can see that they are copied in order.
  for (std::size_t i = 28; i < 100; ++i)
    r[i] = static_cast<char>('A' + i % 26);
  // A count of two header lines; the count spans two bytes, and byte 261 stays 0.
  r[260] = 2;
  // The first header line lies in a 50-byte slot at 262 and ends at its NUL; the second slot
  // starts at 262 + 50 = 312.
  r.replace(262, 8, std::string("LOJA UM\0", 8));
  r.replace(312, 50, std::string(50, 'X'));  // a line that fills its 50 bytes has no NUL
  // Bytes 512..518 hold the digits '0'..'6': these are the seven bytes that end the opening field.
  for (std::size_t i = 512; i < 519; ++i)
    r[i] = static_cast<char>('0' + (i - 512));
  return r;
}

TEST(CfgEmpresa, ReadsTheFieldsAtTheirOffsets) {
  KR_TestRoot root;
  root.Write("config/00000001.cnf", RegistroExemplo());
  CfgEmpresa c;
  std::size_t lidos = 0;
  // The last argument receives the number of bytes actually read from the file.
  ASSERT_EQ(KR_SUCCESS, CfgLeEmpresa("00000001", c, &lidos));
  EXPECT_EQ(CFG_TAM_REGISTRO, lidos);
  EXPECT_EQ(0x01020304u, CfgPrimeiroCampo(c));
  EXPECT_EQ(300, CfgTimeoutHost(c));
  uint32_t palavra = 0;
  ASSERT_EQ(KR_SUCCESS, CfgPalavraConfiguracao(c, &palavra));
  EXPECT_EQ(0x0001FE00u, palavra);
  unsigned largura = 0;
  ASSERT_EQ(KR_SUCCESS, CfgLarguraCupom(c, &largura));
  // Worked: 0x0001FE00 >> 9 is 0xFF, since 0x1FE00 / 512 = 255.
  EXPECT_EQ(0xFFu, largura);  // bits 9..16 of 0x0001FE00
  ASSERT_EQ(2u, CfgNumLinhasCabecalho(c));
  EXPECT_EQ("LOJA UM", CfgLinhaCabecalho(c, 0));
  EXPECT_EQ(std::string(50, 'X'), CfgLinhaCabecalho(c, 1));
  // An index at or past the count yields an empty string, not the bytes of the slot.
  EXPECT_EQ("", CfgLinhaCabecalho(c, 2));
}

TEST(CfgEmpresa, LetterCaseOfTheFileNameIsIgnoredAndALongerFileGivesItsRecord) {
  KR_TestRoot root;
  // Both the folder and the name are upper case here, and the extra bytes after the record must
  // not be counted in lidos.
  root.Write("Config/ABCDEFGH.CNF", RegistroExemplo() + "resto que nao e do registro");
  CfgEmpresa c;
  std::size_t lidos = 0;
  ASSERT_EQ(KR_SUCCESS, CfgLeEmpresa("abcdefgh", c, &lidos));
  EXPECT_EQ(CFG_TAM_REGISTRO, lidos);
  EXPECT_EQ(300, CfgTimeoutHost(c));
}

TEST(CfgEmpresa, AShortFileIsNeverReadPastWhatItHolds) {
  KR_TestRoot root;
  const std::string cheio = RegistroExemplo();
  root.Write("config/00000002.cnf", cheio.substr(0, 17));  // cut inside the time-out
  CfgEmpresa c;
  // The record is filled with 0xAA first, so the zeros checked below prove that the read itself
  // cleared every byte the file did not supply.
  std::memset(c.bytes, 0xAA, sizeof c.bytes);
  std::size_t lidos = 0;
  // A short file still yields the bytes it held, with KR_ENODATA and lidos giving their count.
  ASSERT_EQ(KR_ENODATA, CfgLeEmpresa("00000002", c, &lidos));
  EXPECT_EQ(17u, lidos);
  EXPECT_EQ(0x01020304u, CfgPrimeiroCampo(c));
  // Byte 16 (0x2C) was read and byte 17 was not, so the little-endian time-out is 0x002C = 44, not
  // 300.
  EXPECT_EQ(0x002C, CfgTimeoutHost(c));  // the byte the file did not hold reads as 0
  for (std::size_t i = 17; i < CFG_TAM_REGISTRO; ++i)
    ASSERT_EQ(0, c.bytes[i]) << i;
  // An empty file is reported the same way, with zero bytes read.
  root.Write("config/00000003.cnf", "");
  EXPECT_EQ(KR_ENODATA, CfgLeEmpresa("00000003", c, &lidos));
  EXPECT_EQ(0u, lidos);
}

// segredo.cnf sits one level above config/, which is the file a "../" code would reach.
TEST(CfgEmpresa, CodesThatWouldLeaveTheFolderOrDoNotExistAreRefused) {
  KR_TestRoot root;
  root.Write("segredo.cnf", RegistroExemplo());
  root.Write("config/12345678.cnf", RegistroExemplo());
  struct Caso {
    std::string codigo;
    int status;
  };
  const Caso casos[] = {
      {"", KR_EINVAL},
      {"../segre", KR_EINVAL},
      {"..\\segre", KR_EINVAL},
      {std::string("00\0", 3), KR_EINVAL},
      {"0000\n001", KR_EINVAL},
      {"99999999", KR_ENOENT},
      // Only the first 8 characters name the file, as "%.8s" does: a separator beyond them is harmless.
      {"12345678/../x", KR_SUCCESS},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.codigo);
    CfgEmpresa c;
    // The byte is set before the call, so a refused code must still clear the record to pass the
    // check below.
    c.bytes[0] = 1;
    EXPECT_EQ(caso.status, CfgLeEmpresa(caso.codigo, c, nullptr));
    if (caso.status != KR_SUCCESS) {
      EXPECT_EQ(0, c.bytes[0]);
    }
  }
}

// No file is read here: the fields are written straight into the record to test how damaged values
// are handled.
TEST(CfgEmpresa, DamagedFieldsAreReportedOrBounded) {
  CfgEmpresa c;
  std::memcpy(c.bytes + CFG_OFS_PALAVRA, "0001FE0G", 8);
  // Both outputs start at 7, so the zeros expected afterwards show that a failed parse resets
  // them.
  uint32_t palavra = 7;
  EXPECT_EQ(KR_EINVAL, CfgPalavraConfiguracao(c, &palavra));
  EXPECT_EQ(0u, palavra);
  unsigned largura = 7;
  EXPECT_EQ(KR_EINVAL, CfgLarguraCupom(c, &largura));
  EXPECT_EQ(0u, largura);
  // A count larger than the record has room for stops at the last line before byte 512.
  c.bytes[CFG_OFS_N_CABECALHO] = 0xFF;
  c.bytes[CFG_OFS_N_CABECALHO + 1] = 0xFF;
  EXPECT_EQ(CFG_MAX_LINHAS_CABECALHO, CfgNumLinhasCabecalho(c));
  std::memset(c.bytes + CFG_OFS_CABECALHO, 'L', CFG_OFS_ABERTURA_2 - CFG_OFS_CABECALHO);
  // The last slot filled with 'L' up to the end of the header area gives all 50 bytes and reads
  // nothing beyond that boundary.
  EXPECT_EQ(std::string(50, 'L'), CfgLinhaCabecalho(c, CFG_MAX_LINHAS_CABECALHO - 1));
  EXPECT_EQ("", CfgLinhaCabecalho(c, CFG_MAX_LINHAS_CABECALHO));
}

// ---- Terminal opening ------------------------------------------------------------------------------------

KR_TimeParts Dia(int ano, int mes, int dia) {
  KR_TimeParts p{};
  p.year = ano;
  p.month = mes;
  p.day = dia;
  return p;
}

// Worked: 0317 + 30 runs through March's 31 days to 0416. 2023-12-01 + 90 reaches Jan 31 after 61
// days and Feb 29 after 90 days, because the following year, 2024, is a leap year; 2024-12-01 + 90
// lands on 0301 instead.
TEST(CfgAbertura, DateAfterDaysFollowsTheRecordsCalendar) {
  struct Caso {
    KR_TimeParts hoje;
    int dias;
    const char* esperado;
  };
  const Caso casos[] = {
      {Dia(2024, 3, 17), 0, "0317"},  {Dia(2024, 3, 17), 30, "0416"}, {Dia(2024, 2, 28), 1, "0229"},
      {Dia(2023, 2, 28), 1, "0301"},  {Dia(2024, 12, 31), 1, "0101"}, {Dia(2024, 12, 1), 90, "0301"},
      {Dia(2023, 12, 1), 90, "0229"}, {Dia(2024, 12, 1), 90, "0301"}, {Dia(2024, 1, 1), 999, "0926"},
      {Dia(2100, 2, 28), 1, "0229"},  // two-digit year 00 counts as leap
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.hoje.year) + "-" + std::to_string(c.hoje.month) + "-" +
                 std::to_string(c.hoje.day) + " + " + std::to_string(c.dias));
    // The buffer is prefilled, so a success has to overwrite all four characters.
    char mmdd[5] = "xxxx";
    ASSERT_EQ(KR_SUCCESS, CfgDataAposDias(c.dias, c.hoje, mmdd));
    EXPECT_STREQ(c.esperado, mmdd);
  }
  char mmdd[5];
  // A negative day count, month 13 and Feb 29 in a non-leap year are each refused.
  EXPECT_EQ(KR_EINVAL, CfgDataAposDias(-1, Dia(2024, 3, 1), mmdd));
  EXPECT_EQ(KR_EINVAL, CfgDataAposDias(1, Dia(2024, 13, 1), mmdd));
  EXPECT_EQ(KR_EINVAL, CfgDataAposDias(1, Dia(2023, 2, 29), mmdd));
}

class CfgAberturaRelogio : public ::testing::Test {
 protected:
  void SetUp() override {
    // With TZ set to UTC, timegm and any local-time conversion agree, so the fixed clock reads
    // 14:30 on day 0317.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm t {};
    t.tm_year = 124;  // 2024-03-17 14:30 UTC
    t.tm_mon = 2;
    t.tm_mday = 17;
    t.tm_hour = 14;
    t.tm_min = 30;
    ASSERT_EQ(KR_SUCCESS,
              KR_TimeSetClock(KR_TimeClockMode::kFixed, static_cast<int64_t>(timegm(&t)) * 1000000));
  }
  void TearDown() override { KR_TimeResetClock(); }
};

// The 4-byte field at CFG_OFS_DIAS holds a day count parsed from its leading digits while its
// fourth byte is zero; a nonzero fourth byte means it already holds an MMDD date, which is left as
// it is with KR_FINISHED.
TEST_F(CfgAberturaRelogio, DaysAreRewrittenOnlyWhenByte91IsZero) {
  struct Caso {
    const char* bytes88;  // 4 bytes
    int status;
    const char* depois;
  };
  const Caso casos[] = {
      {"30\0\0", KR_SUCCESS, "0416"},   {"030\0", KR_SUCCESS, "0416"},
      {"\0\0\0\0", KR_SUCCESS, "0317"}, {"x9\0\0", KR_SUCCESS, "0317"},  // no leading digit: zero days
      {"0412", KR_FINISHED, "0412"},                                     // already a date
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.depois);
    CfgEmpresa c;
    std::memcpy(c.bytes + CFG_OFS_DIAS, caso.bytes88, 4);
    EXPECT_EQ(caso.status, CfgReescreveDataAbertura(c));
    EXPECT_EQ(0, std::memcmp(c.bytes + CFG_OFS_DIAS, caso.depois, 4));
  }
}

TEST_F(CfgAberturaRelogio, OpeningFieldTakesItsBytesInOrderAndLeavesTheRecordAlone) {
  CfgEmpresa c;
  const std::string r = RegistroExemplo();
  std::memcpy(c.bytes, r.data(), CFG_TAM_REGISTRO);
  // Five days from day 0317 gives 0322 in the field that is produced.
  std::memcpy(c.bytes + CFG_OFS_DIAS, "5\0\0\0", 4);
  uint8_t campo[CFG_TAM_CAMPO_ABERTURA];
  ASSERT_EQ(KR_SUCCESS, CfgCampoAbertura(c, campo));
  // Expected layout: the 72 bytes from 28 with the days replaced by the date, then the two
  // time-out bytes at 16, then the seven bytes at 512, which makes 81 bytes.
  std::string esperado = r.substr(28, 72);
  esperado.replace(88 - 28, 4, "0322");
  esperado += r.substr(16, 2);
  esperado += r.substr(512, 7);
  EXPECT_EQ(esperado, std::string(reinterpret_cast<char*>(campo), sizeof campo));
  // The stored record keeps its number of days, so tomorrow's opening counts from tomorrow.
  EXPECT_EQ(0, std::memcmp(c.bytes + CFG_OFS_DIAS, "5\0\0\0", 4));
  // 1710685800 is the fixture's instant in seconds; adding 86400 moves the clock one day later, so
  // the same five days give 0323.
  ASSERT_EQ(KR_SUCCESS, KR_TimeSetClock(KR_TimeClockMode::kFixed, (int64_t{1710685800} + 86400) * 1000000));
  ASSERT_EQ(KR_SUCCESS, CfgCampoAbertura(c, campo));
  EXPECT_EQ(0, std::memcmp(campo + (88 - 28), "0323", 4));
}

// ---- Private files and the key file ----------------------------------------------------------------------

// Sets the mode of a file below the root.
void Modo(const KR_TestRoot& root, const std::string& rel, mode_t modo) {
  // chmod is applied to the file below the test root, which is where the /zentu/ paths are read
  // from.
  ASSERT_EQ(0, ::chmod(root.Path(rel).c_str(), modo));
}

TEST(CfgArquivoPrivado, OnlyARegularFileKeptToTheUserIsRead) {
  KR_TestRoot root;
  root.Write("config/k", "segredo");
  struct Caso {
    mode_t modo;
    int status;
  };
  // Only 0600 and 0400 are accepted; any group or other bit gives KR_EACCES.
  const Caso casos[] = {{0600, KR_SUCCESS}, {0400, KR_SUCCESS}, {0640, KR_EACCES}, {0604, KR_EACCES},
                        {0620, KR_EACCES},  {0610, KR_EACCES},  {0602, KR_EACCES}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.modo);
    Modo(root, "config/k", c.modo);
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    std::size_t len = 99;
    // The upper-case K still finds config/k, so letter case in the path is ignored here as well.
    EXPECT_EQ(c.status, CfgLeArquivoPrivado("/zentu/config/K", buf, sizeof buf, &len));
    if (c.status == KR_SUCCESS) {
      EXPECT_EQ("segredo", std::string(buf, len));
    } else {
      // A refusal sets len to 0, replacing its starting value of 99.
      EXPECT_EQ(0u, len);
    }
  }
  std::size_t len = 0;
  char buf[16];
  EXPECT_EQ(KR_ENOENT, CfgLeArquivoPrivado("/zentu/config/nada", buf, sizeof buf, &len));
  // A symbolic link to an accepted file is refused, and so is the folder itself.
  ASSERT_EQ(0, ::symlink(root.Path("config/k").c_str(), root.Path("config/elo").c_str()));
  EXPECT_EQ(KR_EACCES, CfgLeArquivoPrivado("/zentu/config/elo", buf, sizeof buf, &len));
  EXPECT_EQ(KR_EACCES, CfgLeArquivoPrivado("/zentu/config", buf, sizeof buf, &len));
}

TEST(CfgArquivoPrivado, AFileLargerThanTheBufferIsRefusedAndWiped) {
  KR_TestRoot root;
  root.Write("config/k", "12345678");
  Modo(root, "config/k", 0600);
  char buf[8];
  std::size_t len = 0;
  // A file exactly as large as the buffer (8 bytes) is accepted.
  ASSERT_EQ(KR_SUCCESS, CfgLeArquivoPrivado("/zentu/config/k", buf, sizeof buf, &len));
  EXPECT_EQ(8u, len);
  root.Write("config/k", "123456789");
  EXPECT_EQ(KR_EFBIG, CfgLeArquivoPrivado("/zentu/config/k", buf, sizeof buf, &len));
  EXPECT_EQ(0u, len);
  // After the refusal the whole buffer is zeroed, not just left unread.
  EXPECT_EQ(std::string(8, '\0'), std::string(buf, 8));
}

constexpr char kChavePin[] = "0123456789ABCDEFFEDCBA9876543210";
constexpr char kChavePinGeral[] = "111111111111111122222222222222223333333333333333";

// An enciphered format 0 PIN block for `pin` and the card number of `trilha`, under a hexadecimal key.
std::string Cifra(const std::string& pin, const std::string& pan12, const std::string& chave_hex) {
  // Clear format 0 block: "0", the PIN length as one hex digit, the PIN, then 'F' up to 16 digits.
  // For example "1234" gives 041234FFFFFFFFFF.
  std::string claro = "0" + std::to_string(pin.size()) + pin;
  if (pin.size() >= 10) claro = "0" + std::string(1, static_cast<char>('A' + pin.size() - 10)) + pin;
  claro += std::string(16 - claro.size(), 'F');
  // The card block is four zeros followed by the twelve card digits.
  const std::string pan = "0000" + pan12;
  uint8_t bloco[8];
  for (int i = 0; i < 8; ++i) {
    bloco[i] = static_cast<uint8_t>(std::stoi(claro.substr(2 * i, 2), nullptr, 16) ^
                                    std::stoi(pan.substr(2 * i, 2), nullptr, 16));
  }
  std::vector<uint8_t> chave;
  // The hexadecimal key text is turned into bytes two characters at a time; an odd trailing
  // character is dropped.
  for (std::size_t i = 0; i + 1 < chave_hex.size(); i += 2)
    chave.push_back(static_cast<uint8_t>(std::stoi(chave_hex.substr(i, 2), nullptr, 16)));
  uint8_t out[8];
  // The key's byte count is passed along with it, so keys of different lengths are enciphered the
  // same way.
  EXPECT_EQ(KR_SUCCESS, KR_DesEcb(chave.data(), chave.size(), true, bloco, out));
  char hex[17];
  EXPECT_EQ(KR_SUCCESS, KR_HexEncode(out, sizeof out, hex, sizeof hex, true));
  return hex;
}

class CfgChaves : public ::testing::Test {
 protected:
  void Escreve(const std::string& texto, mode_t modo = 0600) {
    // Every case rewrites the single key file of network 69, whose name is the network number
    // padded to three digits.
    root_.Write("config/mkkr/rede_069.keys", texto);
    Modo(root_, "config/mkkr/rede_069.keys", modo);
  }
  std::string ArquivoBom() const {
    // This file mixes CRLF and LF line ends, a tab as separator, a comment and a blank line, all
    // of which must be accepted. "********" stands for any company or any terminal.
    return std::string("# chaves da rede 69\r\n") + "PIN 00000001 " + kChavePin + "\r\n" + "PIN\t********\t" +
           std::string(kChavePinGeral) + "\n" +
           "\n"
           "PDV 00000001 TERM0001 50112233445566778800\n"
           "PDV 00000001 ******** 50AAAAAAAAAAAAAAAA00\n"
           "PDV ******** ******** 50BBBBBBBBBBBBBBBB00\n"
           "PDV 00000001 TERM0001 50FFFFFFFFFFFFFFFF00\n";  // a later duplicate never wins
  }
  KR_TestRoot root_;
};

// Lookup order: the exact company and terminal first, then the company with any terminal, then any
// company and any terminal.
TEST_F(CfgChaves, TerminalRecordsFollowTheClosestFit) {
  Escreve(ArquivoBom());
  struct Caso {
    const char* empresa;
    const char* terminal;
    int status;
    const char* registro;
  };
  const Caso casos[] = {
      {"00000001", "TERM0001", KR_SUCCESS, "50112233445566778800"},
      {"00000001", "TERM0002", KR_SUCCESS, "50AAAAAAAAAAAAAAAA00"},
      {"00000002", "TERM0001", KR_SUCCESS, "50BBBBBBBBBBBBBBBB00"},
      {"", "TERM0001", KR_EINVAL, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.empresa) + "/" + c.terminal);
    // Prefilled with "lixo", so the empty string expected on failure shows that the output is
    // cleared.
    char reg[CFG_TAM_REGISTRO_CHAVE_PDV + 1] = "lixo";
    EXPECT_EQ(c.status, CfgRegistroChaveTerminal(69, c.empresa, c.terminal, reg));
    EXPECT_STREQ(c.registro, reg);
  }
  Escreve("PDV 00000001 TERM0001 50112233445566778800\n");
  char reg[CFG_TAM_REGISTRO_CHAVE_PDV + 1];
  // With no wildcard lines, an unknown company gives KR_NOTFOUND, while a network without a file
  // gives KR_ENOENT.
  EXPECT_EQ(KR_NOTFOUND, CfgRegistroChaveTerminal(69, "00000009", "TERM0001", reg));
  EXPECT_EQ(KR_ENOENT, CfgRegistroChaveTerminal(70, "00000001", "TERM0001", reg));
}

// A single bad line anywhere makes the whole file count as having no keys, even for the good lines
// before it.
TEST_F(CfgChaves, ADamagedOrOpenFileCountsAsNoKeys) {
  const std::string bom = ArquivoBom();
  struct Caso {
    const char* nome;
    std::string texto;
    mode_t modo;
    int status;
  };
  const Caso casos[] = {
      {"key too short", bom + "PIN 00000002 0123\n", 0600, KR_EBADMSG},
      {"key not hex", bom + "PIN 00000002 0123456789ABCDEFFEDCBA987654321G\n", 0600, KR_EBADMSG},
      {"record of 19", bom + "PDV 00000002 TERM0001 5011223344556677880\n", 0600, KR_EBADMSG},
      {"extra field", bom + "PDV 00000002 TERM0001 50112233445566778800 x\n", 0600, KR_EBADMSG},
      {"company of 7", bom + "PDV 0000002 TERM0001 50112233445566778800\n", 0600, KR_EBADMSG},
      {"unknown kind", bom + "XYZ 00000002\n", 0600, KR_EBADMSG},
      {"group may read", bom, 0640, KR_EACCES},
      {"too big", bom + std::string(CFG_TAM_ARQUIVO_CHAVES_MAX, '#'), 0600, KR_EFBIG},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Escreve(c.texto, c.modo);
    EXPECT_FALSE(CfgChavesInternasPresentes(69));
    char reg[CFG_TAM_REGISTRO_CHAVE_PDV + 1];
    EXPECT_EQ(c.status, CfgRegistroChaveTerminal(69, "00000001", "TERM0001", reg));
    EXPECT_STREQ("", reg);
    char senha[CFG_TAM_SENHA_MAX + 1];
    // Deciphering returns 0 when the keys cannot be used.
    EXPECT_EQ(0u, CfgDecifraSenha(69, "00000001", Cifra("1234", "012341234123", kChavePin), nullptr, 0,
                                  "4000123412341234=2512", senha));
  }
  Escreve(bom);
  EXPECT_TRUE(CfgChavesInternasPresentes(69));
  EXPECT_FALSE(CfgChavesInternasPresentes(70));  // no file
  Escreve("PDV 00000001 TERM0001 50112233445566778800\n");
  // PDV lines alone are not enough: the presence check needs a PIN key.
  EXPECT_FALSE(CfgChavesInternasPresentes(69));  // no PIN key
}

TEST_F(CfgChaves, PinFieldsDecipherUnderTheCompanysKey) {
  Escreve(ArquivoBom());
  const std::string trilha = ";4000123412341234=2512?";
  // Worked: 4000123412341234 without its check digit is 400012341234123, whose rightmost twelve
  // digits are 012341234123.
  const std::string pan12 = "012341234123";  // the twelve digits before the check digit
  struct Caso {
    const char* nome;
    const char* empresa;
    std::string campo;
    std::string trilha2;
    const char* senha;
  };
  // The track may carry ';' and '?' around it. A field of 18 characters is accepted, while one of
  // 15 characters, a non-hexadecimal field, a 3-digit PIN, the wrong company key or a different
  // card number each give an empty PIN.
  const Caso casos[] = {
      {"own key", "00000001", Cifra("1234", pan12, kChavePin), trilha, "1234"},
      {"18 characters", "00000001", Cifra("987654", pan12, kChavePin) + "01", trilha, "987654"},
      {"twelve digits", "00000001", Cifra("123456789012", pan12, kChavePin), trilha, "123456789012"},
      {"general key", "00000007", Cifra("4321", pan12, std::string(kChavePinGeral)), trilha, "4321"},
      {"other company's key", "00000007", Cifra("4321", pan12, kChavePin), trilha, ""},
      {"other card", "00000001", Cifra("1234", pan12, kChavePin), "4000123412349999=2512", ""},
      {"short card", "00000001", Cifra("1234", pan12, kChavePin), "400012341234=2512", ""},
      {"not hex", "00000001", "0123456789ABCDEZ", trilha, ""},
      {"15 characters", "00000001", Cifra("1234", pan12, kChavePin).substr(0, 15), trilha, ""},
      {"PIN of 3", "00000001", Cifra("123", pan12, kChavePin), trilha, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    char senha[CFG_TAM_SENHA_MAX + 1];
    std::memset(senha, 'x', sizeof senha);
    // The return value is the PIN length, and senha holds the PIN as a string, or an empty string
    // when deciphering fails.
    const std::size_t n = CfgDecifraSenha(69, c.empresa, c.campo, nullptr, 0, c.trilha2, senha);
    EXPECT_STREQ(c.senha, senha);
    EXPECT_EQ(std::strlen(c.senha), n);
  }
}

// Nothing of a key, a PIN or a key file's content reaches a trace event, whatever the outcome.
int Captura(const KR_TraceEvent* e, void* user) {
  auto* texto = static_cast<std::string*>(user);
  char linha[1024];
  // Each event is formatted into one line of at most 1024 bytes and appended to the string passed
  // as user data.
  KR_TraceFormatLine(e, linha, sizeof linha);
  *texto += linha;
  *texto += '\n';
  return KR_SUCCESS;
}

TEST_F(CfgChaves, NoKeyMaterialReachesTheTrace) {
  std::string capturado;
  // Clearing first means that only Captura receives the events of this test.
  KR_TraceSinkClear();
  ASSERT_EQ(KR_SUCCESS, KR_TraceSinkRegister(KR_TRACE_SINK_ADD, Captura, &capturado, nullptr));
  const std::string trilha = "4000123412341234=2512";
  const std::string campo = Cifra("1234", "012341234123", kChavePin);
  char senha[CFG_TAM_SENHA_MAX + 1];
  char reg[CFG_TAM_REGISTRO_CHAVE_PDV + 1];
  // Mode 0644 is refused, so this call exercises the trace of a refusal.
  Escreve(ArquivoBom(), 0644);  // refused: traced with its mode and path
  (void)CfgDecifraSenha(69, "00000001", campo, nullptr, 0, trilha, senha);
  Escreve(ArquivoBom() + "PIN 00000001 zz\n");  // malformed: traced with its path
  (void)CfgRegistroChaveTerminal(69, "00000001", "TERM0001", reg);
  Escreve(ArquivoBom());
  EXPECT_EQ(4u, CfgDecifraSenha(69, "00000001", campo, nullptr, 0, trilha, senha));
  EXPECT_EQ(KR_SUCCESS, CfgRegistroChaveTerminal(69, "00000001", "TERM0001", reg));
  KR_TraceSinkReset();
  // Finding the file name in the trace proves that events were captured, so the absence checks
  // below are not passing on an empty trace.
  EXPECT_NE(std::string::npos, capturado.find("rede_069.keys")) << capturado;
  for (const std::string& segredo :
       {std::string(kChavePin), std::string(kChavePinGeral), std::string("0123456789"),
        std::string("112233445566"), campo, std::string("4000123412341234")}) {
    EXPECT_EQ(std::string::npos, capturado.find(segredo)) << segredo;
  }
}

// The output starts as "xxxxxxxx" and must come back empty along with KR_NOTFOUND.
TEST(CfgGrupo, NoCompanyHasAGroup) {
  char grupo[9] = "xxxxxxxx";
  EXPECT_EQ(KR_NOTFOUND, CfgCodigoGrupo("00000001", grupo));
  EXPECT_STREQ("", grupo);
}

}  // namespace
