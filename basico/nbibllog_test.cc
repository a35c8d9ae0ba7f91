// The transaction log's operations: definition, insert, read, rewrite, output items, scrambling, mirror.
#include "nbibllog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kr_sys.h"
#include "nbibllog_arquivo.h"
#include "nbibllog_teste.h"
#include "sonda.h"

namespace {

using namespace nbibllog_teste;

class NbibllogTest : public LogFixture {};

constexpr char kLog0306[] = "log/LOG_0306.dat";

bool PredicadoSempre(const void*) {
  return true;
}

// ---- Definition -----------------------------------------------------------------------------------------

TEST_F(NbibllogTest, DefineRefusesBadArguments) {
  struct Caso {
    const char* nome;
    const char* ext;
    int tam;
    const char* marcador;
    int tam_ext;
    int ponteiro;
    LogPredicadoExtensao pred;
    int rede;
  };
  const Caso casos[] = {
      {"extension of 2 characters", "da", 214, nullptr, 0, 0, nullptr, 69},
      {"extension of 4 characters", "data", 214, nullptr, 0, 0, nullptr, 69},
      {"null extension", nullptr, 214, nullptr, 0, 0, nullptr, 69},
      {"main length 0", "dat", 0, nullptr, 0, 0, nullptr, 69},
      {"network 1000", "dat", 214, nullptr, 0, 0, nullptr, 1000},
      {"negative network", "dat", 214, nullptr, 0, 0, nullptr, -1},
      {"marker of 2 characters", "dat", 214, "ex", 100, 0, PredicadoSempre, 69},
      {"extension length 0 with a marker", "dat", 214, "ext", 0, 0, PredicadoSempre, 69},
      {"extension length without a marker", "dat", 214, nullptr, 100, 0, PredicadoSempre, 69},
      {"negative pointer offset", "dat", 214, "ext", 100, -1, PredicadoSempre, 69},
      {"pointer past main length - 4", "dat", 214, "ext", 100, 211, PredicadoSempre, 69},
      {"missing predicate", "dat", 214, "ext", 100, 0, nullptr, 69},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(KR_EINVAL, KR_LogDefineEm(def_.get(), c.ext, c.tam, c.marcador, c.tam_ext, c.ponteiro, c.pred,
                                        c.rede, 57, 20, 0, 0))
        << c.nome;
  }
  EXPECT_EQ(KR_SUCCESS,
            KR_LogDefineEm(def_.get(), "dat", 214, "ext", 100, 210, PredicadoSempre, 999, 57, 20, 0, 0));
  EXPECT_EQ(KR_SUCCESS, DefineModulo());
}

TEST_F(NbibllogTest, DefineReadsConflog) {
  Conflog(
      "[Log]\r\nPathLogsZentu=/zentu/./outro\r\nHabilitaOffsetNsu=1\r\nOffsetNsu=200\r\nTipoLog=3\r\n"
      "DataVigenciaOffsetNsu=20240306\r\n"
      "[LogFlex]\r\nHabilitaDumpIndicesUsados=1\r\n"
      "[LogFlex_069]\r\nOffsetNsu500K=-5\r\n"
      "[LogRede_069]\r\nTipoLog=2\r\n");
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  EXPECT_STREQ("/zentu/./outro", def_->diretorio);
  EXPECT_TRUE(def_->dump_indices);
  EXPECT_TRUE(def_->offset_vigente);
  EXPECT_EQ(200, def_->offset_nsu);
  EXPECT_EQ(0, def_->offset_nsu_500k);  // -5 in the network's section falls back to [Log], default 0
  EXPECT_STREQ("20240306", def_->data_offset);
  EXPECT_EQ(0x002u, def_->flags_layout);  // the network's TipoLog wins over [Log]
  EXPECT_FALSE(def_->padrao_500k);
  EXPECT_EQ(57, def_->protegido_principal.offset);
  EXPECT_EQ(20, def_->protegido_principal.tamanho);
  EXPECT_TRUE(def_->protegido_extensao.vazio());

  // TipoLog mapping, and offsets that are off without HabilitaOffsetNsu.
  const struct {
    int tipo;
    uint32_t flags;
  } tipos[] = {{1, 0}, {2, 0x002}, {3, 0x001}, {4, 0x003}, {5, 0x005}, {6, 0}, {0, 0}};
  for (const auto& t : tipos) {
    Conflog("[Log]\r\nTipoLog=" + std::to_string(t.tipo) + "\r\nOffsetNsu=200\r\n");
    ASSERT_EQ(KR_SUCCESS, DefineModulo());
    EXPECT_EQ(t.flags, def_->flags_layout) << t.tipo;
    EXPECT_FALSE(def_->offset_vigente);
    EXPECT_EQ(0, def_->offset_nsu);
    EXPECT_STREQ("/zentu/./log", def_->diretorio);
  }
  ASSERT_EQ(KR_SUCCESS, DefineModulo(315));
  EXPECT_FALSE(def_->padrao_500k) << "fixed the first time the definition was filled";
}

TEST_F(NbibllogTest, FieldDescriptorsFollowTheirLimits) {
  const struct {
    int off, tam, min, max, tp, te;
    LogCampo esperado;
  } casos[] = {
      {-1, 5, 1, 20, 214, 0, {0, 0, true}},      // negative offset: empty
      {10, 0, 1, 20, 214, 0, {0, 0, true}},      // no length: empty
      {57, 30, 1, 20, 214, 0, {57, 20, true}},   // cut to the maximum
      {57, 3, 8, 9, 214, 0, {57, 8, true}},      // raised to the minimum
      {210, 9, 8, 9, 214, 0, {210, 4, true}},    // ends within the main record
      {220, 9, 8, 9, 214, 100, {6, 9, false}},   // addresses the extension record
      {310, 9, 8, 9, 214, 100, {96, 4, false}},  // cut at the extension's end
      {314, 9, 8, 9, 214, 100, {0, 0, true}},    // past both records
  };
  for (const auto& c : casos) {
    const LogCampo r = LogMontaCampo(c.off, c.tam, c.min, c.max, c.tp, c.te);
    EXPECT_EQ(c.esperado.tamanho, r.tamanho) << c.off << "/" << c.tam;
    if (!r.vazio()) {
      EXPECT_EQ(c.esperado.offset, r.offset) << c.off;
      EXPECT_EQ(c.esperado.principal, r.principal) << c.off;
    }
  }
}

// ---- Keys -----------------------------------------------------------------------------------------------

TEST_F(NbibllogTest, KeyYearRules) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  const struct {
    int64_t agora;
    const char* mmdd;
    int rc;
    const char* data;
  } casos[] = {
      {Instante(2024, 3, 6), nullptr, KR_SUCCESS, "20240306"},
      {Instante(2024, 3, 6), "0306", KR_SUCCESS, "20240306"},
      {Instante(2024, 3, 6), "0228", KR_SUCCESS, "20240228"},
      {Instante(2024, 3, 6), "0401", KR_SUCCESS, "20230401"},  // month later than now: last year
      {Instante(2024, 1, 2), "1231", KR_SUCCESS, "20231231"},
      {Instante(2024, 12, 31), "0101", KR_SUCCESS, "20250101"},  // January asked in December: next year
      {Instante(2024, 12, 31), "1130", KR_SUCCESS, "20241130"},
      {Instante(2024, 3, 6), "0006", KR_EINVAL, ""},
      {Instante(2024, 3, 6), "1306", KR_EINVAL, ""},
      {Instante(2024, 3, 6), "0300", KR_EINVAL, ""},
      {Instante(2024, 3, 6), "0332", KR_EINVAL, ""},
      {Instante(2024, 3, 6), "03x6", KR_EINVAL, ""},
      {Instante(2024, 3, 6), "03", KR_EINVAL, ""},
  };
  for (const auto& c : casos) {
    Relogio(c.agora);
    LogKey k;
    ASSERT_EQ(c.rc, LogMontaChave(def_.get(), &k, "EMPRESA1", "", c.mmdd, nullptr, false))
        << (c.mmdd ? c.mmdd : "null");
    if (c.rc == KR_SUCCESS) {
      EXPECT_STREQ(c.data, k.data) << c.mmdd;
      EXPECT_EQ(10, k.local.tm_hour) << "the time of day is now's";
    }
  }
  LogKey k;
  ASSERT_EQ(KR_SUCCESS,
            LogMontaChave(def_.get(), &k, "EMPRESA_LONGA", "ESTABELECIMENTO", nullptr, "1234567", true));
  EXPECT_STREQ("EMPRESA_", k.empresa);
  EXPECT_STREQ("ESTABELE", k.estab);
  EXPECT_STREQ("123456", k.nsu);
}

// ---- Insert, read, rewrite ------------------------------------------------------------------------------

TEST_F(NbibllogTest, FirstInsertOfTheDayAndRoundTrip) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  std::vector<std::string> nsus;
  std::vector<std::vector<uint8_t>> regs;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> r = Registro("EMPRESA1", i == 1 ? "5500000000000004" : "4111111111111111");
    r[29] = static_cast<uint8_t>('1' + i);
    std::string nsu;
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu, nullptr, &r));
    nsus.push_back(nsu);
    regs.push_back(r);
  }
  EXPECT_EQ((std::vector<std::string>{"060001", "060002", "060003"}), nsus);

  const std::string raw = Arquivo(kLog0306);
  ASSERT_EQ(4 * kTam, raw.size());
  for (int i = 0; i < 3; ++i) {
    const std::string no_disco = raw.substr((i + 1) * kTam, kTam);
    const std::string clara(reinterpret_cast<const char*>(regs[i].data()), kTam);
    EXPECT_NE(clara.substr(57, 20), no_disco.substr(57, 20)) << "card region stored in clear";
    EXPECT_TRUE(no_disco[57] >= 'a' && no_disco[57] <= 'j');
    EXPECT_EQ(clara.substr(0, 57), no_disco.substr(0, 57));
    EXPECT_EQ(clara.substr(77), no_disco.substr(77));
    EXPECT_EQ(std::string::npos, raw.find("4111111111111111"));

    std::vector<uint8_t> lido(kTam, 0xEE);
    ASSERT_EQ(KR_SUCCESS,
              KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, nsus[i].c_str(), "0306"));
    EXPECT_EQ(regs[i], lido);
  }

  // Rewrite the second record with a new state and read it back; the neighbours are untouched.
  std::vector<uint8_t> r = regs[1];
  r[29] = '4';
  ASSERT_EQ(KR_SUCCESS, KR_LogGravaCache(def_.get(), "EMPRESA1", "", r.data(), nullptr, "060002", "0306", 0));
  std::vector<uint8_t> lido(kTam);
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "060002", nullptr));
  EXPECT_EQ(r, lido);
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "060003", nullptr));
  EXPECT_EQ(regs[2], lido);
  EXPECT_EQ(4 * kTam, Arquivo(kLog0306).size());
}

// Counts the events of level 30 and above (failed system calls) of every context, with what they say.
class Falhas {
 public:
  Falhas() { EXPECT_EQ(KR_SUCCESS, KR_TraceSinkRegister(KR_TRACE_SINK_ADD, &Falhas::Sink, this, nullptr)); }
  ~Falhas() { (void)KR_TraceSinkRegister(KR_TRACE_SINK_REMOVE, &Falhas::Sink, this, nullptr); }
  std::vector<std::string> Todas() {
    std::lock_guard<std::mutex> g(mu_);
    return linhas_;
  }

 private:
  static int Sink(const KR_TraceEvent* ev, void* user) {
    if (ev->level < 30) return KR_SUCCESS;
    auto* self = static_cast<Falhas*>(user);
    std::string linha = std::string(ev->context) + " " + ev->message;
    for (const KR_TraceItem* it = ev->items; it != nullptr; it = it->next) {
      if (std::strcmp(it->kind, KR_TRACEMSG_LIBC) != 0) continue;
      const auto* c = reinterpret_cast<const KR_TraceItemCall*>(it);
      linha += std::string(" libc:") + c->function + ":" + std::to_string(c->error);
    }
    std::lock_guard<std::mutex> g(self->mu_);
    self->linhas_.push_back(linha);
    return KR_SUCCESS;
  }
  std::mutex mu_;
  std::vector<std::string> linhas_;
};

// The first insert of a day creates the day's files and their folder: a file or folder that is not there
// yet is the expected answer on that way, not a failure for the module's sink to file. The module's daily
// file, the 1M numbering (which reads the day before), a log with an extension file, and a day whose
// folder went away while the process still knew its file pair.
TEST_F(NbibllogTest, FirstInsertOfTheDayRaisesNoFailureEvent) {
  const struct {
    const char* nome;
    const char* conflog;
    bool extensao;
    bool pasta_removida;
  } casos[] = {
      {"daily file", "", false, false},
      {"1M numbering", "[LogFlex]\r\nHabilitaModo1M=1\r\nHabilitaModoTronco=0\r\n", false, false},
      {"extension file", "", true, false},
      {"folder removed while the pair is known", "", false, true},
  };
  for (const auto& c : casos) {
    (void)KR_FileCacheFlushAll();
    std::filesystem::remove_all(root_.Path("log"));
    Conflog(c.conflog);
    if (c.extensao) {
      ASSERT_EQ(KR_SUCCESS, KR_LogDefineEm(def_.get(), "dat", static_cast<int>(kTam), "ext", 100, 200,
                                           PredicadoSempre, kRede, 57, 20, 0, 0));
    } else {
      ASSERT_EQ(KR_SUCCESS, DefineModulo());
    }
    std::vector<uint8_t> r = Registro("EMPRESA1");
    std::vector<uint8_t> e(100, 'x');
    char nsu[7] = {};
    auto insere = [&](const char* mmdd) {
      return KR_LogInsereCacheV(def_.get(), "EMPRESA1", "", r.data(), e.data(), mmdd, 0, KR_LOG_SAIDA_NSU_Z,
                                nsu, 0);
    };
    Falhas falhas;
    ASSERT_EQ(KR_SUCCESS, insere("0305")) << c.nome;
    if (c.pasta_removida) {
      ASSERT_EQ(KR_SUCCESS, insere(nullptr)) << c.nome;
      (void)KR_FileCacheFlushAll();
      std::filesystem::remove_all(root_.Path("log"));
    }
    ASSERT_EQ(KR_SUCCESS, insere(nullptr)) << c.nome;
    ASSERT_EQ(KR_SUCCESS, insere(nullptr)) << c.nome;
    EXPECT_EQ(std::vector<std::string>{}, falhas.Todas()) << c.nome;
  }
}

// Counts the calls of one entry of the system-call table made by the test's thread (the handle cache's
// background thread may look at its files meanwhile).
template <auto Membro>
class Chamadas {
 public:
  using Fn = typename KR_SysOverride<Membro>::Fn;
  Chamadas() : troca_(Contando(Fn{})) {
    real_ = troca_.original();
    thread_ = std::this_thread::get_id();
    n_ = 0;
  }
  int n() const { return n_.load(); }

 private:
  template <typename R, typename... A>
  static Fn Contando(R (*)(A...)) {
    return +[](A... a) -> R {
      if (std::this_thread::get_id() == thread_) ++n_;
      return real_(a...);
    };
  }
  KR_SysOverride<Membro> troca_;
  static inline Fn real_ = nullptr;
  static inline std::thread::id thread_;
  static inline std::atomic<int> n_{0};
};

// What an insert or a read asks of the file system once the day's file is open in the handle cache: the
// byte-0 lock, one question to the file's name under the lock (still the same file? its size?), the
// record, the unlock; the sync when syncing is on. Nothing else: no stat before the lock, no query of the
// timestamps (it would make every later write of the file update them finely), no identity query by the
// handle, no second size query, no whole-file unlock when the handle goes back.
TEST_F(NbibllogTest, OperationsMakeOnlyTheSystemCallsTheyNeed) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  struct Sincronia {
    bool antes = LogDefineSincronia(false);
    ~Sincronia() { (void)LogDefineSincronia(antes); }
  } sincronia;
  std::string nsu;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  struct Contagem {
    int stat, fstat, statx, lock, seek, pread, pwrite, fsync;
    bool operator==(const Contagem&) const = default;
  };
  auto conta = [](auto&& operacao) {
    Chamadas<&KR_SysCalls::stat> stat;
    Chamadas<&KR_SysCalls::fstat> fstat;
    Chamadas<&KR_SysCalls::statx> statx;
    Chamadas<&KR_SysCalls::fcntl_lock> lock;
    Chamadas<&KR_SysCalls::lseek> seek;
    Chamadas<&KR_SysCalls::pread> pread;
    Chamadas<&KR_SysCalls::pwrite> pwrite;
    Chamadas<&KR_SysCalls::fsync> fsync;
    EXPECT_EQ(KR_SUCCESS, operacao());
    return Contagem{stat.n(), fstat.n(), statx.n(), lock.n(), seek.n(), pread.n(), pwrite.n(), fsync.n()};
  };
  auto texto = [](const Contagem& c) {
    return testing::PrintToString(
        std::vector<int>{c.stat, c.fstat, c.statx, c.lock, c.seek, c.pread, c.pwrite, c.fsync});
  };
  std::vector<uint8_t> lido(kTam);
  const Contagem leitura = conta(
      [&] { return KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, nsu.c_str(), nullptr); });
  EXPECT_TRUE((leitura == Contagem{0, 0, 1, 2, 0, 1, 0, 0})) << texto(leitura);
  const Contagem insercao = conta([&] { return Insere("EMPRESA1", nullptr); });
  EXPECT_TRUE((insercao == Contagem{0, 0, 1, 2, 0, 0, 1, 0})) << texto(insercao);
  (void)LogDefineSincronia(true);
  const Contagem sincronizada = conta([&] { return Insere("EMPRESA1", nullptr); });
  EXPECT_TRUE((sincronizada == Contagem{0, 0, 1, 2, 0, 0, 1, 1})) << texto(sincronizada);
}

TEST_F(NbibllogTest, FailedReadsZeroTheBuffersAndNameTheCause) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  const struct {
    const char* nome;
    const char* empresa;
    const char* nsu;
    const char* mmdd;
    int rc;
  } casos[] = {
      {"another day of the month", "EMPRESA1", "070001", "0306", KR_EACCES},
      {"at the first slot", "EMPRESA1", "060000", "0306", KR_EACCES},
      {"beyond the end of the file", "EMPRESA1", "060003", "0306", KR_EACCES},
      {"not six digits", "EMPRESA1", "06x001", "0306", KR_EINVAL},
      {"no file for the day", "EMPRESA1", "050001", "0305", KR_ENOENT},
      {"missing company", nullptr, "060001", "0306", KR_EINVAL},
      {"missing NSU", "EMPRESA1", nullptr, "0306", KR_EINVAL},
      {"a date that does not exist", "EMPRESA1", "060001", "0631", KR_ENOENT},  // July 1 of last year
  };
  for (const auto& c : casos) {
    std::vector<uint8_t> lido(kTam, 0xEE);
    EXPECT_EQ(c.rc, KR_LogLeCache(def_.get(), c.empresa, "", lido.data(), nullptr, c.nsu, c.mmdd)) << c.nome;
    EXPECT_EQ(std::vector<uint8_t>(kTam, 0), lido) << c.nome;
  }
  std::vector<uint8_t> r = Registro("EMPRESA1");
  EXPECT_EQ(KR_EACCES, KR_LogGravaCache(def_.get(), "EMPRESA1", "", r.data(), nullptr, "060003", "0306", 0));
  EXPECT_EQ(KR_ENOENT, KR_LogGravaCache(def_.get(), "EMPRESA1", "", r.data(), nullptr, "050001", "0305", 0));
  EXPECT_FALSE(std::filesystem::exists(root_.Path("log/LOG_0305.dat"))) << "a rewrite created a day file";
  EXPECT_EQ(KR_EINVAL, KR_LogInsereCacheV(def_.get(), nullptr, "", r.data(), nullptr, nullptr, 0, 0));
  EXPECT_EQ(KR_EINVAL, KR_LogInsereCacheV(def_.get(), "EMPRESA1", "", nullptr, nullptr, nullptr, 0, 0));
}

TEST_F(NbibllogTest, NetworkAndCompanyFieldsAreCheckedOnRead) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, KR_LogDefineCampo(def_.get(), LogCampoId::kEmpresa, 185, 8));
  ASSERT_EQ(KR_SUCCESS, KR_LogDefineCampo(def_.get(), LogCampoId::kRede, 140, 1));
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  std::vector<uint8_t> outra = Registro("EMPRESA1", nullptr, 70);
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr, nullptr, &outra));
  std::vector<uint8_t> lido(kTam);
  EXPECT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "060001", nullptr));
  EXPECT_EQ(KR_ENOENT, KR_LogLeCache(def_.get(), "EMPRESA2", "", lido.data(), nullptr, "060001", nullptr));
  EXPECT_EQ(KR_ENOENT, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "060002", nullptr));
  EXPECT_EQ(std::vector<uint8_t>(kTam, 0), lido);
}

TEST_F(NbibllogTest, AllOutputItems) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  Relogio(Instante(2024, 3, 6, 14, 5, 9));
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));  // NSU 060001 taken; ours is 060002
  char o[22][16];
  std::memset(o, '#', sizeof o);
  std::vector<uint8_t> r = Registro("EMPRESA1");
  ASSERT_EQ(KR_SUCCESS,
            KR_LogInsereCacheV(def_.get(), "EMPRESA1", "", r.data(), nullptr, nullptr, 0, 1, o[1], 2, o[2], 3,
                               o[3], 4, o[4], 5, o[5], 6, o[6], 7, o[7], 8, o[8], 9, o[9], 10, o[10], 11,
                               o[11], 12, o[12], 13, o[13], 14, o[14], 15, o[15], 16, o[16], 17, o[17], 18,
                               o[18], 19, o[19], 20, o[20], 77, o[0], 21, o[21], 0));
  const struct {
    int item;
    std::string bytes;
  } esperado[] = {
      {1, "060002#"},
      {2, std::string("060002\0#", 8)},
      {3, "0306#"},
      {4, std::string("0306\0#", 6)},
      {5, "240306#"},
      {6, std::string("240306\0#", 8)},
      {7, "20240306#"},
      {8, std::string("20240306\0#", 10)},
      {9, "140509#"},
      {10, std::string("140509\0#", 8)},
      {11, "0306140509#"},
      {12, "2024#"},
      {13, "140509#"},
      {14, std::string("140509\0#", 8)},
      {15, "0306140509#"},
      {16, std::string("\x06\x00\x02#", 4)},
      {17, "\x03\x06#"},
      {18, "\x14\x05\x09#"},
      {19, "\x03\x06\x14\x05\x09#"},
      {20, "1AAQ#"},
      {21, std::string("1AAQ\0#", 6)},
  };
  for (const auto& e : esperado) {
    EXPECT_EQ(e.bytes, std::string(o[e.item], e.bytes.size())) << "item " << e.item;
  }
  EXPECT_EQ(std::string(16, '#'), std::string(o[0], 16)) << "unknown code 77 wrote something";
}

TEST_F(NbibllogTest, ProtectedRegionScrambling) {
  // Round trip for every first digit and a spread of contents; a field that does not start with a digit
  // stays as it is both ways.
  uint32_t semente = 12345;
  for (int i = 0; i < 2000; ++i) {
    uint8_t campo[20];
    for (uint8_t& b : campo) {
      semente = semente * 1103515245u + 12345u;
      b = static_cast<uint8_t>(semente >> 16);
    }
    campo[0] = static_cast<uint8_t>('0' + i % 10);
    uint8_t copia[20];
    std::memcpy(copia, campo, sizeof campo);
    LogEmbaralha(campo, sizeof campo);
    EXPECT_EQ('a' + i % 10, campo[0]);
    LogDesembaralha(campo, sizeof campo);
    ASSERT_EQ(0, std::memcmp(copia, campo, sizeof campo)) << i;
  }
  const char textos[][20] = {"*111111******1111", "k1234567890123456", ""};
  for (const char* texto : textos) {
    uint8_t campo[20] = {};
    std::memcpy(campo, texto, 20);
    uint8_t copia[20];
    std::memcpy(copia, campo, sizeof campo);
    LogEmbaralha(campo, sizeof campo);
    EXPECT_EQ(0, std::memcmp(copia, campo, sizeof campo));
    if (campo[0] < 'a' || campo[0] > 'j') {
      LogDesembaralha(campo, sizeof campo);
      EXPECT_EQ(0, std::memcmp(copia, campo, sizeof campo));
    }
  }

  // A record whose card region does not start with a digit is stored as given.
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  std::vector<uint8_t> r = Registro("EMPRESA1", "*111111******1111");
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr, nullptr, &r));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()), kTam), Arquivo(kLog0306).substr(kTam, kTam));
}

TEST_F(NbibllogTest, ExtensionRecordsRoundTrip) {
  ASSERT_EQ(KR_SUCCESS, KR_LogDefineEm(def_.get(), "dat", 214, "ext", 100, 200, PredicadoSempre, 69, 57, 20,
                                       214 + 10, 12));
  ASSERT_EQ(KR_SUCCESS, KR_LogDefineCampo(def_.get(), LogCampoId::kContadorRegravacao, 205, 1));
  std::vector<std::vector<uint8_t>> exts;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> r = Registro("EMPRESA1");
    std::vector<uint8_t> e(100, static_cast<uint8_t>('A' + i));
    std::memcpy(e.data() + 10, "123456789012", 12);
    std::string nsu;
    ASSERT_EQ(KR_SUCCESS, KR_LogInsereCacheV(def_.get(), "EMPRESA1", "", r.data(), e.data(), nullptr, 0, 0));
    EXPECT_EQ(static_cast<uint32_t>(i + 1), r[200] | r[201] << 8) << "extension slot in the caller's record";
    EXPECT_EQ(1, r[205]) << "rewrite counter set on insert";
    exts.push_back(e);
  }
  const std::string raw_ext = Arquivo("log/EXT_0306.069");
  ASSERT_EQ(4 * 100u, raw_ext.size());
  EXPECT_EQ(std::string::npos, raw_ext.find("123456789012")) << "extension's protected region in clear";

  std::vector<uint8_t> p(kTam), e(100);
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", p.data(), e.data(), "060002", nullptr));
  EXPECT_EQ(exts[1], e);
  ASSERT_EQ(KR_SUCCESS,
            KR_LogGravaCache(def_.get(), "EMPRESA1", "", p.data(), e.data(), "060002", nullptr, 0));
  EXPECT_EQ(2, p[205]) << "rewrite counter + 1";
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", p.data(), nullptr, "060002", nullptr));
  EXPECT_EQ(2, p[205]);
}

TEST_F(NbibllogTest, FailedInsertLeavesTheFilesUnchanged) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  const std::string antes = Arquivo(kLog0306);
  {
    // Disk full in the middle of the record: half of it reaches the file on every attempt.
    KR_SysOverride<&KR_SysCalls::pwrite> cheio(+[](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
      if (n > 10) return ::pwrite(fd, buf, n / 2, off);
      errno = ENOSPC;
      return -1;
    });
    std::string nsu = "x";
    EXPECT_EQ(KR_ENOSPC, Insere("EMPRESA1", &nsu));
  }
  EXPECT_EQ(antes, Arquivo(kLog0306));
  {
    KR_SysOverride<&KR_SysCalls::fsync> falha(+[](int) -> int {
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(KR_EIO, Insere("EMPRESA1", nullptr));
  }
  EXPECT_EQ(antes, Arquivo(kLog0306));
  std::string nsu;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("060002", nsu) << "the slot of the failed inserts is free again";
}

TEST_F(NbibllogTest, ReadViaEstablishment) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  ASSERT_EQ(KR_SUCCESS, KR_SondaInsereEmpresaEstab(def_.get(), "EMPRESA1", "123456789012345"));
  std::vector<uint8_t> lido(kTam, 0xEE);
  EXPECT_EQ(KR_SUCCESS,
            KR_LogLeCacheViaEstab(def_.get(), "123456789012345", lido.data(), nullptr, "060001", "0306"));
  EXPECT_EQ(Registro("EMPRESA1"), lido);
  EXPECT_EQ(KR_ENOENT, KR_LogLeCacheViaEstab(def_.get(), "999", lido.data(), nullptr, "060001", "0306"));
  EXPECT_EQ(std::vector<uint8_t>(kTam, 0), lido);
  // Defining the log empties the table.
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  EXPECT_EQ(KR_ENOENT,
            KR_LogLeCacheViaEstab(def_.get(), "123456789012345", lido.data(), nullptr, "060001", "0306"));
}

TEST_F(NbibllogTest, SharedReadOnlyReadsWithoutLocksAndRefusesWrites) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  // Another handle holds byte 0: a shared reader does not wait for it.
  KR_FilePtr dono;
  ASSERT_EQ(KR_SUCCESS, KR_FileOpen(dono, ("/zentu/" + std::string(kLog0306)).c_str(),
                                    KR_FILE_RDWR | KR_FILE_OPEN_EXISTING, nullptr));
  ASSERT_EQ(KR_SUCCESS, KR_FileLock(dono.get(), 0, 1, false));
  ASSERT_EQ(KR_SUCCESS, KR_LogDefineCompartilhado(def_.get(), true));
  std::vector<uint8_t> lido(kTam);
  EXPECT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "060001", nullptr));
  EXPECT_EQ(Registro("EMPRESA1"), lido);
  std::vector<uint8_t> r = Registro("EMPRESA1");
  EXPECT_EQ(KR_EACCES, Insere("EMPRESA1", nullptr));
  EXPECT_EQ(KR_EACCES, KR_LogGravaCache(def_.get(), "EMPRESA1", "", r.data(), nullptr, "060001", nullptr, 0));
  ASSERT_EQ(KR_SUCCESS, KR_LogDefineCompartilhado(def_.get(), false));
  // A writer waits out its 300 attempts and gives the lock's status.
  EXPECT_EQ(KR_EAGAIN, Insere("EMPRESA1", nullptr));
  ASSERT_EQ(KR_SUCCESS, KR_FileUnlock(dono.get(), 0, 1));
  std::string nsu;
  EXPECT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("060002", nsu);
}

TEST_F(NbibllogTest, MirrorRecordAfterInsertAndRewrite) {
  root_.Write("config/zentu.ini", "[EspelhoLog]\r\nGeraEspelhoLog=1\r\n");
  EspelhoReiniciaConfiguracao();
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  std::vector<uint8_t> r = Registro("EMPRESA1");
  char nsu[7] = {};
  ASSERT_EQ(KR_SUCCESS,
            KR_LogInsereCacheV(def_.get(), "EMPRESA1", "", r.data(), nullptr, nullptr, 0, 2, nsu, 0));
  r[29] = '2';
  ASSERT_EQ(KR_SUCCESS, KR_LogGravaCache(def_.get(), "EMPRESA1", "", r.data(), nullptr, nsu, nullptr,
                                         KR_LOG_FLAG_REGRAVACAO));
  const std::string espelho = Arquivo("espelho.log/20240306.log");
  ASSERT_EQ(2 * 282u, espelho.size());
  const std::string disco = Arquivo(kLog0306).substr(kTam, kTam);
  for (int i = 0; i < 2; ++i) {
    const std::string reg = espelho.substr(i * 282, 282);
    EXPECT_EQ(std::string("\x18\x01\x00\x10", 4), reg.substr(0, 4));  // 280, 4096
    EXPECT_EQ(i, reg[4]) << "operation: the caller's rewrite flag";
    EXPECT_EQ(69, reg[8]);
    EXPECT_EQ("20240306EMPRESA1060001", reg.substr(46, 22));
    EXPECT_EQ(std::string::npos, reg.find("4111111111111111")) << "card number in clear in the mirror";
    if (i == 1) {
      EXPECT_EQ(disco, reg.substr(68)) << "the record as stored";
    }
  }
  // A mirror that cannot be written never fails the log operation.
  std::filesystem::remove_all(root_.Path("espelho.log"));
  root_.Write("espelho.log", "not a folder");
  (void)EspelhoDefinePausa(0);
  EXPECT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  (void)EspelhoDefinePausa(50);
}

TEST_F(NbibllogTest, DumpOfUsedIndexesEveryFiftySlots) {
  Conflog("[LogFlex]\r\nHabilitaDumpIndicesUsados=1\r\n");
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  EXPECT_EQ("", Arquivo("log/indexes.log"));
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));  // slot 51
  EXPECT_EQ(51, KR_InifileGetInt("LogFlex_069", "OffsetNsu", 0, kLogArquivoIndices));
  char data[16];
  KR_InifileGetString("LogFlex_069", "DataVigenciaOffsetNsu", "", data, sizeof data, kLogArquivoIndices);
  EXPECT_STREQ("20240306", data);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  EXPECT_EQ(51, KR_InifileGetInt("LogFlex_069", "OffsetNsu", 0, kLogArquivoIndices));
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));  // slot 102 > 51 + 50
  EXPECT_EQ(102, KR_InifileGetInt("LogFlex_069", "OffsetNsu", 0, kLogArquivoIndices));
}

TEST_F(NbibllogTest, ExhaustionWarningOncePerPeriod) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  // Grow the day's file so that the next slot is 30000, the first one that warns in daily files.
  std::filesystem::resize_file(root_.Path(kLog0306), 30000 * kTam);
  Mensagens msgs;
  std::string nsu;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("940000", nsu);
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("940001", nsu);
  ASSERT_EQ(1,
            msgs.Contendo("ALERTA: Restam 60000/90000 (66.7%) NSUs no arquivo '/zentu/./log/LOG_0306.dat'"));
  EXPECT_EQ(1, msgs.Contendo("@nbibllog:"));
  EXPECT_EQ(1, msgs.Contendo("<MensagemEsgotamento"));
  // The last slot of the day, then exhaustion: nothing is written.
  std::filesystem::resize_file(root_.Path(kLog0306), 89999 * kTam);
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("999999", nsu);
  const auto tam = std::filesystem::file_size(root_.Path(kLog0306));
  EXPECT_EQ(KR_ENOBUFS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ(tam, std::filesystem::file_size(root_.Path(kLog0306)));
}

TEST_F(NbibllogTest, ReplacedFileIsReportedOnce) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  (void)KR_FileCacheFlushAll();
  // A copy renamed over it while the original still exists, so the new file cannot reuse its inode.
  root_.Write("log/copia", Arquivo(kLog0306));
  std::filesystem::rename(root_.Path("log/copia"), root_.Path(kLog0306));
  Mensagens msgs;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  EXPECT_EQ(1, msgs.Contendo("foi sobrescrito por um processo externo ao Zentu"));
  EXPECT_EQ(1, msgs.Contendo("<DetectaMudancasFileIndex"));
}

// Renamed away and created anew by another program while the process keeps the old file open in its
// handle cache: the next insert must go to the file that now has the name, and the log says once that the
// file was replaced.
// A day file replaced on disk while the handle cache keeps the old one open: the next inserts go to the file
// now at the path, and the change is reported. A file renamed over the day file (or deleted) is noticed by
// the first operation after it; one merely moved away, with another put in its place, by the first
// operation a tenth of a second after the last look at the path.
class NbibllogSubstituicaoTest : public LogFixture {
 protected:
  void Verifica(bool renomeia_por_cima) {
    ASSERT_EQ(KR_SUCCESS, DefineModulo());
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
    const std::string antes = Arquivo(kLog0306);
    if (renomeia_por_cima) {
      root_.Write("log/LOG_0306.new", antes);
      std::filesystem::rename(root_.Path("log/LOG_0306.new"), root_.Path(kLog0306));
    } else {
      std::filesystem::rename(root_.Path(kLog0306), root_.Path("log/LOG_0306.old"));
      root_.Write(kLog0306, antes);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    Mensagens msgs;
    std::string nsu;
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
    EXPECT_EQ("060002", nsu);
    ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
    EXPECT_EQ("060003", nsu);
    EXPECT_EQ(4 * kTam, Arquivo(kLog0306).size());
    if (!renomeia_por_cima) {
      EXPECT_EQ(2 * kTam, Arquivo("log/LOG_0306.old").size());
    }
    EXPECT_EQ(1, msgs.Contendo("foi sobrescrito por um processo externo ao Zentu"));
  }
};

TEST_F(NbibllogSubstituicaoTest, DayFileRenamedOverIsNoticedAtOnce) {
  Verifica(true);
}

TEST_F(NbibllogSubstituicaoTest, DayFileMovedAwayAndRecreatedIsNoticedByTheNextPathCheck) {
  Verifica(false);
}

TEST_F(NbibllogTest, EveryThousandthInsertDropsIdleFileDefinitions) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  Relogio(Instante(2024, 3, 6, 6, 0, 0));
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  Relogio(Instante(2024, 3, 6, 14, 0, 1));  // 28801 s later
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA2", nullptr));
  ASSERT_EQ(2u, def_->cache.size());
  def_->contador_insercoes = 998;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA2", nullptr));  // the 999th
  EXPECT_EQ(2u, def_->cache.size());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA2", nullptr));  // the 1000th
  ASSERT_EQ(1u, def_->cache.size());
  EXPECT_EQ(0u, def_->cache.begin()->first.find("EMPRESA2"));
  // The dropped pair is resolved again from its files when next used.
  std::string nsu;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("060005", nsu);
}

TEST_F(NbibllogTest, ProcessDefinitionByNull) {
  ASSERT_EQ(KR_SUCCESS, KR_LogDefine("dat", 214, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0));
  EXPECT_EQ(KR_EINVAL, KR_LogDefine("dat", 214, nullptr, 0, 0, nullptr, 1000, 57, 20, 0, 0));
  LogDefinition* processo = nullptr;
  ASSERT_EQ(KR_SUCCESS, KR_LogObtemDefinicao(nullptr, &processo));
  ASSERT_NE(nullptr, processo);
  EXPECT_NE(def_.get(), processo);
  std::vector<uint8_t> r = Registro("EMPRESA1");
  char nsu[7] = {};
  ASSERT_EQ(KR_SUCCESS, KR_LogInsereCacheV(nullptr, "EMPRESA1", "", r.data(), nullptr, "0306", 0, 2, nsu, 0));
  EXPECT_STREQ("060001", nsu);
  ASSERT_EQ(KR_SUCCESS, KR_SondaInsereEmpresaEstab(nullptr, "EMPRESA1", "42"));
  std::vector<uint8_t> lido(kTam);
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCacheViaEstab(nullptr, "42", lido.data(), nullptr, nsu, "0306"));
  EXPECT_EQ(r, lido);
  // Defining the process's log again empties the table that callers reach by null.
  ASSERT_EQ(KR_SUCCESS, KR_LogDefine("dat", 214, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0));
  EXPECT_EQ(KR_ENOENT, KR_LogLeCacheViaEstab(nullptr, "42", lido.data(), nullptr, nsu, "0306"));
}

}  // namespace
