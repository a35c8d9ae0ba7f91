// Day files of the transaction log: where they lie, their 120-byte headers and what a damaged header
// turns into.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "kr_crypto.h"
#include "nbibllog.h"
#include "nbibllog_arquivo.h"
#include "nbibllog_teste.h"

namespace {

using namespace nbibllog_teste;

constexpr char kLog[] = "log/LOG_0306.dat";

uint32_t U32(const std::string& s, std::size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(s[off + i]);
  return v;
}
void PoeU32(std::string& s, std::size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[off + i] = static_cast<char>(v >> (8 * i));
}
// Recomputes the digest, as a peer that writes the header on purpose would.
void Assina(std::string& s) {
  uint8_t d[KR_SHA512_SIZE];
  ASSERT_EQ(KR_SUCCESS, KR_Sha512(s.data(), 100, d));
  s.replace(100, 20, reinterpret_cast<const char*>(d), 20);
}
bool Integro(const std::string& s) {
  return s.size() >= 120 && LogCabecalhoIntegro(reinterpret_cast<const uint8_t*>(s.data()));
}

class CabecalhoTest : public LogFixture {
 protected:
  // Replaces the first bytes of a file (the header) and forgets every cached handle and file definition.
  void Danifica(const char* rel, const std::function<void(std::string&)>& muda) {
    std::string conteudo = Arquivo(rel);
    muda(conteudo);
    (void)KR_FileCacheFlushAll();
    root_.Write(rel, conteudo);
    ASSERT_EQ(KR_SUCCESS, DefineModulo());
  }
  LogFileDefinition Resolve(const char* empresa = "EMPRESA1", bool leitura = true) {
    LogKey k;
    EXPECT_EQ(KR_SUCCESS, LogMontaChave(def_.get(), &k, empresa, "", nullptr, nullptr, leitura));
    LogFileDefinition a;
    EXPECT_EQ(KR_SUCCESS, LogResolveArquivos(def_.get(), &k, &a));
    return a;
  }
};

TEST_F(CabecalhoTest, NewDailyFileHeaderBytes) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  const std::string cab = Arquivo(kLog).substr(0, 214);
  EXPECT_EQ(std::string("06/03/24\0"
                        "0200\0",
                        14),
            cab.substr(0, 14));
  EXPECT_EQ(std::string(13, '\0'), cab.substr(14, 13)) << "no markers in a daily file";
  EXPECT_EQ(1u, U32(cab, 27));
  EXPECT_EQ(0u, U32(cab, 31));
  EXPECT_EQ(0u, U32(cab, 35));
  EXPECT_EQ(214u, U32(cab, 39));
  EXPECT_EQ(std::string(57, '\0'), cab.substr(43, 57));
  EXPECT_TRUE(Integro(cab));
  EXPECT_EQ(std::string(94, '\0'), cab.substr(120)) << "only 120 bytes of slot 0 are the header";
}

// A file made with the offset in force (first slot 15000, records 375001 and 375002); the damage cases
// then run with a configuration whose fresh values differ (no offset), so the outcome shows whether the
// header was believed.
TEST_F(CabecalhoTest, DamagedHeaders) {
  const struct {
    const char* nome;
    std::function<void(std::string&)> muda;
    bool corrompido;    // "com cabecalho corrompido" reported
    uint32_t primeiro;  // first slot afterwards (15000: the header was believed)
    int tam;            // main record length afterwards
  } casos[] = {
      {"intact", [](std::string&) {}, false, 15000, 214},
      {"digest byte", [](std::string& s) { s[110] ^= 0x01; }, true, 0, 214},
      {"flags byte", [](std::string& s) { s[31] ^= 0x10; }, true, 0, 214},
      {"first slot byte", [](std::string& s) { s[35] ^= 0x01; }, true, 0, 214},
      {"length byte", [](std::string& s) { s[39] ^= 0x01; }, true, 0, 214},
      {"date not a date", [](std::string& s) { s.replace(0, 2, "xx"); }, false, 0, 214},
      {"unknown format", [](std::string& s) { s.replace(9, 4, "0300"); }, false, 0, 214},
      {"first slot changed on purpose",
       [](std::string& s) {
         PoeU32(s, 35, 15001);
         Assina(s);
       },
       false, 15001, 214},
      {"length 0 with a good digest",
       [](std::string& s) {
         PoeU32(s, 39, 0);
         Assina(s);
       },
       false, 15000, 214},
  };
  for (const auto& c : casos) {
    (void)KR_FileCacheFlushAll();
    std::filesystem::remove_all(root_.Path("log"));
    Conflog("[Log]\nHabilitaOffsetNsu=1\n");
    ASSERT_EQ(KR_SUCCESS, DefineModulo());
    std::string nsu;
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
    ASSERT_EQ("375001", nsu);
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
    Conflog("[Log]\nHabilitaOffsetNsu=0\n");
    Danifica(kLog, c.muda);
    Mensagens msgs;
    const LogFileDefinition a = Resolve();
    EXPECT_EQ(c.primeiro, a.primeiro_slot) << c.nome;
    EXPECT_EQ(c.tam, a.tam_principal) << c.nome;
    EXPECT_EQ(c.corrompido ? 1 : 0,
              msgs.Contendo("Arquivo '/zentu/./log/LOG_0306.dat' com cabecalho corrompido"))
        << c.nome;
    if (c.corrompido) {
      EXPECT_EQ(1, msgs.Contendo("<CallbackDefinicaoLog")) << c.nome;
    }
    const std::string cab = Arquivo(kLog);
    EXPECT_TRUE(Integro(cab)) << c.nome << ": header not rewritten";
    EXPECT_EQ(c.primeiro, U32(cab, 35)) << c.nome;
    // The records stay where they were: the next one follows them.
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu)) << c.nome;
    EXPECT_EQ("375003", nsu) << c.nome;
  }

  // A file too short for a header holds no record: a write uses it with fresh values and a new header.
  (void)KR_FileCacheFlushAll();
  std::filesystem::remove_all(root_.Path("log"));
  root_.Write(kLog, std::string(100, 'x'));
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  std::string nsu;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("060001", nsu);
  EXPECT_TRUE(Integro(Arquivo(kLog)));
  EXPECT_EQ(2 * kTam, Arquivo(kLog).size());
}

// A header written on purpose with the first slot at the top of its range: the next slot must not wrap
// round to one just past the records, whose NSU a read would then refuse as below the first slot. The
// numbering is exhausted instead, and the file stays as it was.
TEST_F(CabecalhoTest, FirstSlotAtTheTopOfItsRangeExhaustsTheNumbering) {
  const struct {
    uint32_t flags;
    uint32_t primeiro;
  } casos[] = {{0, 0xFFFFFFFFu},
               {0, 0xFFFFFFFEu},
               {kLogFlag500K, 0xFFFFFFFFu},
               {kLogFlag1M, 0xFFFFFFFFu},
               {0, 999999}};
  for (const auto& c : casos) {
    (void)KR_FileCacheFlushAll();
    std::filesystem::remove_all(root_.Path("log"));
    ASSERT_EQ(KR_SUCCESS, DefineModulo());
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
    Danifica(kLog, [&](std::string& s) {
      PoeU32(s, 31, c.flags);
      PoeU32(s, 35, c.primeiro);
      Assina(s);
    });
    const std::string antes = Arquivo(kLog);
    std::string nsu;
    EXPECT_EQ(KR_ENOBUFS, Insere("EMPRESA1", &nsu)) << c.flags << " " << c.primeiro << ": NSU " << nsu;
    EXPECT_EQ(antes, Arquivo(kLog)) << c.flags << " " << c.primeiro;
  }
}

// An intact header naming records shorter than the module's (a file pair that another definition owns):
// its lengths apply. An insert or a rewrite stores the record cut to the file's length, at the file's own
// slot positions, without touching the records already there; a read gives what the file holds, the rest
// zeros.
TEST_F(CabecalhoTest, ShorterRecordsOfTheFileApply) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  Danifica(kLog, [](std::string& s) {
    PoeU32(s, 39, 100);
    Assina(s);
  });
  const std::string antes = Arquivo(kLog);  // 428 bytes: slots 0..4 of 100 bytes
  std::string nsu;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("060005", nsu);
  const std::string depois = Arquivo(kLog);
  ASSERT_EQ(600u, depois.size());
  EXPECT_EQ(antes, depois.substr(0, antes.size()));
  std::vector<uint8_t> r = Registro("EMPRESA1");
  std::vector<uint8_t> lido(kTam, 0xEE);
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "060005", nullptr));
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 57),
            std::vector<uint8_t>(lido.begin(), lido.begin() + 57));
  EXPECT_EQ(std::vector<uint8_t>(kTam - 100, 0), std::vector<uint8_t>(lido.begin() + 100, lido.end()));
  r[10] = 'Z';
  ASSERT_EQ(KR_SUCCESS,
            KR_LogGravaCache(def_.get(), "EMPRESA1", "", r.data(), nullptr, "060005", nullptr, 0));
  EXPECT_EQ(600u, Arquivo(kLog).size());
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "060005", nullptr));
  EXPECT_EQ('Z', lido[10]);
}

TEST_F(CabecalhoTest, OlderFormatWithMarkers) {
  const struct {
    const char* base;
    bool modo500k;
  } casos[] = {{"500000", true}, {"000000", true}, {"123456", false}};
  for (const auto& c : casos) {
    (void)KR_FileCacheFlushAll();
    std::filesystem::remove_all(root_.Path("log"));
    // A file of the older format: date, "0100", the markers around the base, no numeric part, no digest.
    std::string antigo(214, '\0');
    antigo.replace(0, 14,
                   std::string("06/03/24\0"
                               "0100\0",
                               14));
    antigo.replace(14, 13, std::string("###") + c.base + std::string(1, '\0') + "###");
    std::string reg = std::string(reinterpret_cast<const char*>(Registro("EMPRESA1").data()), kTam);
    root_.Write(kLog, antigo + reg);
    ASSERT_EQ(KR_SUCCESS, DefineModulo());
    Mensagens msgs;
    const LogFileDefinition a = Resolve();
    EXPECT_EQ(c.modo500k ? uint32_t{kLogFlag500K} : 0u, a.flags & kLogFlag500K) << c.base;
    EXPECT_EQ(c.modo500k ? std::strtoul(c.base, nullptr, 10) : 0u, a.base_nsu) << c.base;
    EXPECT_EQ(0, msgs.Contendo("corrompido"));
    const std::string cab = Arquivo(kLog).substr(0, 120);
    EXPECT_TRUE(Integro(cab)) << "rewritten in the current format";
    EXPECT_EQ("0200", cab.substr(9, 4));
    EXPECT_EQ(1u, U32(cab, 27));
    EXPECT_EQ(a.flags, U32(cab, 31));
    std::vector<uint8_t> lido(kTam);
    if (std::strcmp(c.base, "500000") == 0) {
      EXPECT_EQ(KR_SUCCESS,
                KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "500001", nullptr));
      EXPECT_EQ(Registro("EMPRESA1"), lido);
    }
  }
}

TEST_F(CabecalhoTest, RecordLengthsFromHeaderOrOverride) {
  // An intact header of another length: slots follow it.
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  Danifica(kLog, [](std::string& s) {
    PoeU32(s, 39, 300);
    Assina(s);
    s.resize(300);
  });
  // (Resolved for writing: a read looks for the company's records at 214-byte slots, where they are not.)
  EXPECT_EQ(300, Resolve("EMPRESA1", false).tam_principal);
  std::string nsu;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("060001", nsu);
  EXPECT_EQ(600u, Arquivo(kLog).size());
  std::vector<uint8_t> lido(kTam);
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "060001", nullptr));
  EXPECT_EQ(Registro("EMPRESA1"), lido);

  // The decision for networks with overrides: a damaged LOG header takes the network's lengths.
  const struct {
    int rede;
    int principal, extensao;
  } casos[] = {{194, 335, 111}, {265, 565, 41}, {307, 282, 150},
               {306, 214, 0},   {4, 214, 2314}, {69, 214, 50}};
  for (const auto& c : casos) {
    ASSERT_EQ(KR_SUCCESS, KR_LogDefineEm(
                              def_.get(), "dat", 214, "ext", 50, 0, [](const void*) { return true; }, c.rede,
                              0, 0, 0, 0));
    LogKey k;
    ASSERT_EQ(KR_SUCCESS, LogMontaChave(def_.get(), &k, "EMPRESA1", "", nullptr, nullptr, true));
    LogFileDefinition bom;
    bom.tam_principal = 999;
    uint8_t cab[kCabTamanho], ext[kCabTamanho];
    ASSERT_EQ(KR_SUCCESS, LogMontaCabecalho(cab, k, bom, 999));
    ASSERT_EQ(KR_SUCCESS, LogMontaCabecalho(ext, k, bom, 777));
    cab[100] ^= 1;
    ext[100] ^= 1;
    LogFileDefinition a;
    LogDecisaoCabecalho d;
    ASSERT_EQ(KR_SUCCESS, LogDecideCabecalhos(def_.get(), k, cab, ext, 0, &a, &d));
    EXPECT_EQ(c.principal, a.tam_principal) << c.rede;
    EXPECT_EQ(c.extensao, a.tam_extensao) << c.rede;
    EXPECT_TRUE(d.grava_log && d.grava_ext);
    // An intact EXT header gives its own length.
    ASSERT_EQ(KR_SUCCESS, LogMontaCabecalho(ext, k, bom, 777));
    ASSERT_EQ(KR_SUCCESS, LogDecideCabecalhos(def_.get(), k, cab, ext, 0, &a, &d));
    EXPECT_EQ(777, a.tam_extensao) << c.rede;
  }
}

TEST_F(CabecalhoTest, LayoutsChosenByTipoLog) {
  const struct {
    const char* conflog;
    const char* ext;
    const char* empresa;
    const char* estab;
    int rc;
    const char* arquivo;
  } casos[] = {
      {"[Log]\nTipoLog=1\n[LogFlex]\nHabilitaModoTronco=0\n", "dat", "EMPRESA1", "", KR_SUCCESS,
       "log/LOG_0306.dat"},
      {"[Log]\nTipoLog=3\n[LogFlex]\nHabilitaModoTronco=0\n", "dat", "EMPRESA1", "", KR_SUCCESS,
       "log/empresas/EMPRESA1/LOG_0306.dat"},
      // No company has a group code here, so the default HabilitaModoTronco=1 changes nothing.
      {"[Log]\nTipoLog=3\n", "dat", "EMPRESA1", "", KR_SUCCESS, "log/empresas/EMPRESA1/LOG_0306.dat"},
      {"[Log]\nTipoLog=3\n", "dat", "", "", KR_SUCCESS, "log/LOG_0306.dat"},
      {"[Log]\nTipoLog=2\n", "dat", "EMPRESA1", "", KR_SUCCESS, "log/LOG_0306.069"},
      {"[Log]\nTipoLog=4\n", "dat", "EMPRESA1", "", KR_SUCCESS, "log/empresas/EMPRESA1/LOG_0306.069"},
      {"[Log]\nTipoLog=5\n", "dat", "EMPRESA1", "LOJA0001", KR_SUCCESS,
       "log/empresas/EMPRESA1/LOJA0001/LOG_0306.dat"},
      {"[Log]\nTipoLog=5\n", "dat", "EMPRESA1", "", KR_ENOENT, nullptr},
      {"[Log]\nTipoLog=3\n", "abc", "EMPRESA1", "", KR_SUCCESS, "log/empresas/EMPRESA1/LOG_0306.abc"},
      {"[Log]\nTipoLog=2\n", "abc", "EMPRESA1", "", KR_SUCCESS, "log/LOG_0306.abc"},
      {"[Log]\nPathLogsZentu=/zentu/./outro/dir\n", "dat", "EMPRESA1", "", KR_SUCCESS,
       "outro/dir/LOG_0306.dat"},
      // A company code is a folder name in this layout: one that climbs out of the log folder is refused.
      {"[Log]\nTipoLog=3\n", "dat", "../../x", "", KR_EINVAL, nullptr},
      {"[Log]\nTipoLog=5\n", "dat", "EMPRESA1", "a/b", KR_EINVAL, nullptr},
  };
  for (const auto& c : casos) {
    (void)KR_FileCacheFlushAll();
    std::filesystem::remove_all(root_.Path("log"));
    std::filesystem::remove_all(root_.Path("outro"));
    Conflog(c.conflog);
    ASSERT_EQ(KR_SUCCESS, KR_LogDefineEm(def_.get(), c.ext, 214, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0));
    std::vector<uint8_t> r = Registro(c.empresa);
    EXPECT_EQ(c.rc, KR_LogInsereCacheV(def_.get(), c.empresa, c.estab, r.data(), nullptr, nullptr, 0, 0))
        << c.conflog << c.empresa;
    if (c.arquivo != nullptr) {
      EXPECT_EQ(2 * kTam, Arquivo(c.arquivo).size()) << c.conflog << " " << c.arquivo;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root_.Path("x")));
}

TEST_F(CabecalhoTest, SearchOrderForExistingFiles) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  // A plain file holding only EMPRESA2's records, and a network-named one holding EMPRESA1's (found by
  // the alternative network number at 210 when byte 140 is 0).
  std::vector<uint8_t> de1 = Registro("EMPRESA1", nullptr, 0);
  de1[210] = 69;
  const std::string cab(214, '\0');
  root_.Write("log/LOG_0306.dat",
              cab + std::string(reinterpret_cast<const char*>(Registro("EMPRESA2").data()), kTam));
  root_.Write("log/LOG_0306.069", cab + std::string(reinterpret_cast<const char*>(de1.data()), kTam));
  EXPECT_STREQ("/zentu/./log/LOG_0306.069", Resolve("EMPRESA1").caminho_log);
  EXPECT_STREQ("/zentu/./log/LOG_0306.dat", Resolve("EMPRESA2").caminho_log);
  // A company with records nowhere: reads find nothing, a write creates by the layout flags.
  LogKey k;
  ASSERT_EQ(KR_SUCCESS, LogMontaChave(def_.get(), &k, "EMPRESA3", "", nullptr, nullptr, true));
  LogFileDefinition a;
  EXPECT_EQ(KR_ENOENT, LogResolveArquivos(def_.get(), &k, &a));
  std::vector<uint8_t> lido(kTam);
  EXPECT_EQ(KR_ENOENT, KR_LogLeCache(def_.get(), "EMPRESA3", "", lido.data(), nullptr, "060001", nullptr));
  // A record of another network in the company's folder does not make it the company's file.
  std::vector<uint8_t> outra = Registro("EMPRESA3", nullptr, 70);
  root_.Write("log/empresas/EMPRESA3/LOG_0306.dat",
              cab + std::string(reinterpret_cast<const char*>(outra.data()), kTam));
  std::string nsu;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA3", &nsu));
  EXPECT_EQ(3 * kTam, Arquivo("log/LOG_0306.dat").size()) << "created plain, as TipoLog=1 asks";
  // The header-less files found by the search got a header of their own.
  EXPECT_TRUE(Integro(Arquivo("log/LOG_0306.069")));
}

}  // namespace
