/*
 * Checks each route of SinkModulo: module messages go only to the message files, audit items go
 * only to the audit file, and every other event becomes one formatted line sent to standard error,
 * an audit record and a message file, each gated by its own threshold. SetUp fixes the clock and
 * starts the audit of network 69, so each test finds its records in kArquivoAuditTeste and its
 * message files under tmp. Most tests call the sink directly. The last one registers it and goes
 * through the trace macros.
 */
#include "sink_modulo.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kr_time.h"
#include "kr_trace.h"
#include "rot_arqs.h"
#include "testsupport/audit_teste.h"
#include "testsupport/kr_testroot.h"

namespace {

namespace fs = std::filesystem;

const KR_TraceFrame kQuadros[] = {
    {"MOD", "trata_trn_pdv", "zencalvane.cc", 100},
    {"krpr/file", "KR_FileOpen", "kr_file.cc", 42},
};
// Two frames. The audit copy of a routed event carries the source chain built from this stack.
const KR_TraceStack kPilha{kQuadros, 2};

class SinkModuloTest : public ::testing::Test {
 protected:
  // The fixed clock and network 69 give every test the same audit file name.
  void SetUp() override { IniciaAuditTeste(root_); }
  void TearDown() override {
    // Drops the registration made by RegistraSinkModulo, so it cannot reach the tests that run
    // after this one.
    KR_TraceSinkReset();
    EncerraAuditTeste();
  }

  std::vector<RegistroAuditLido> Audit() const { return LeAuditTeste(root_.Read(kArquivoAuditTeste)); }
  // Reads every message file in name order, so the newest file comes last in the result.
  std::vector<std::string> Mensagens() const {
    std::vector<std::string> linhas;
    std::vector<std::string> nomes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.Path("tmp"), ec))
      nomes.push_back(e.path().string());
    std::sort(nomes.begin(), nomes.end());
    for (const auto& n : nomes) {
      const std::string r = KR_TestRoot::ReadFile(n);
      // Each message file holds exactly one fixed-size record.
      EXPECT_EQ(r.size(), kMsgRegistro);
      // The min keeps a short file from being read past its end. Such a file yields an empty line,
      // while the size check above still fails.
      linhas.emplace_back(r.c_str() + std::min(r.size(), kMsgOffLinha));
    }
    return linhas;
  }

  // Runs the sink on `ev` and returns what it wrote to standard error.
  static std::string Entrega(const KR_TraceEvent& ev, const SinkModuloConfig* cfg) {
    testing::internal::CaptureStderr();
    // The sink's user argument is a non-const void*. The sink only reads the config; null selects
    // the defaults.
    EXPECT_EQ(KR_SUCCESS, SinkModulo(&ev, const_cast<SinkModuloConfig*>(cfg)));
    return testing::internal::GetCapturedStderr();
  }

  KR_TestRoot root_;
};

TEST_F(SinkModuloTest, ModuleMessageGoesToTheMessageFilesOnly) {
  KR_TraceItemMessage item{{TRACE_ESCREVEMENSAGEM, nullptr}, "Erro na gravacao da Log [1]"};
  const KR_TraceEvent ev{KR_TRACEMSG, "MOD", 20, "Erro na gravacao da Log [1]", "x.cc", 7, &item.hdr, kPilha};
  EXPECT_EQ(Entrega(ev, nullptr), "");
  EXPECT_EQ(Mensagens(), std::vector<std::string>{"Erro na gravacao da Log [1]"});
  // The event is neither formatted nor audited, so the audit file is never created.
  EXPECT_FALSE(fs::exists(root_.Path("audit/03171430.069")));
}

TEST_F(SinkModuloTest, AuditRecordGoesToTheAuditFileOnlyWhateverItsLevel) {
  const char dados[] = "abcdef";
  const KR_AuditMask mascara{0, 2};
  KR_TraceItemAudit item{{TRACE_GRAVAAUDIT, nullptr}, '2', dados, 6, &mascara, 1};
  const KR_TraceEvent ev{KR_TRACEMSG, "MOD", 0, "", nullptr, 0, &item.hdr, kPilha};
  EXPECT_EQ(Entrega(ev, nullptr), "");
  const auto regs = Audit();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].tipo, '2');
  // The mask {0, 2} covers the first two data bytes, and the record shows them as '*'.
  EXPECT_EQ(regs[0].dados, "**cdef");
  EXPECT_TRUE(Mensagens().empty());
}

// The audit writer's own failure messages are dropped inside the sink; the sink reports the failure on
// standard error instead, once, and stays quiet while the writer waits before trying to open again.
TEST_F(SinkModuloTest, AnAuditThatCannotBeWrittenIsReportedOnStandardError) {
  // A plain file stands where the audit directory's parent should be, so the audit writer's open
  // fails with KR_ENOTDIR.
  root_.Write("bloqueado", "x");
  root_.Write("config/audit.ini", "[Geral]\r\nDiretorioAudit=/zentu/bloqueado/aud\r\n");
  // Restarts the audit under the changed configuration. Its result is ignored because it may fail
  // for the same reason.
  AuditFinaliza();
  (void)AuditInicializa(69);
  // Clears any earlier report, so the first failure here is reported.
  SinkModuloReiniciaAvisos();
  const char dados[] = "abc";
  KR_TraceItemAudit item{{TRACE_GRAVAAUDIT, nullptr}, '2', dados, 3, nullptr, 0};
  const KR_TraceEvent ev{KR_TRACEMSG, "MOD", 0, "", nullptr, 0, &item.hdr, kPilha};
  const std::string primeira = Entrega(ev, nullptr);
  // (The runtime's own events about the failed calls reach the default sink too.)
  EXPECT_NE(primeira.find("ctx:AUDIT,lvl:30,msg:\"Erro KR_ENOTDIR na gravacao do audit\"\n"),
            std::string::npos)
      << primeira;
  const std::string segunda = Entrega(ev, nullptr);  // within the wait before the next attempt to open
  EXPECT_EQ(segunda.find("ctx:AUDIT"), std::string::npos) << segunda;
}

// An event reaches a destination when its level is at least that destination's threshold. For
// example, {30, 10, 50} at level 20 reaches only the audit, and {50, 50, 20} at level 20 reaches
// the message files because the comparison includes equality.
TEST_F(SinkModuloTest, OtherEventsRoutedByLevelAgainstEachThreshold) {
  KR_TraceItemCall libc{{KR_TRACEMSG_LIBC, nullptr}, "open", 2};
  const std::string linha = "ctx:krpr/file,lvl:20,msg:\"x\",file:f.cc,line:12,libc:open:2";
  char cadeia[256];
  // The audit record is the line, a blank, then this chain.
  KR_TraceSourceChain(kPilha, cadeia, sizeof cadeia);
  struct Caso {
    int console, audit, mensagem;
    int nivel;
    bool em_console, em_audit, em_mensagem;
  } casos[] = {
      {10, 10, 10, 20, true, true, true},   {10, 10, 10, 5, false, false, false},
      {30, 10, 50, 20, false, true, false}, {10, 50, 50, 20, true, false, false},
      {50, 50, 20, 20, false, false, true},
  };
  std::size_t audit = 0, mensagens = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(testing::Message() << c.console << "/" << c.audit << "/" << c.mensagem << " level "
                                    << c.nivel);
    SinkModuloConfig cfg;
    cfg.limiar_console = c.console;
    cfg.limiar_audit = c.audit;
    cfg.limiar_mensagem = c.mensagem;
    const KR_TraceEvent ev{KR_TRACEMSG, "krpr/file", 20, "x", "f.cc", 12, &libc.hdr, kPilha};
    KR_TraceEvent ev_nivel = ev;
    ev_nivel.level = c.nivel;
    std::string esperada = linha;
    // Case levels other than 20 change only the level field. Level 5, for instance, gives lvl:5.
    if (c.nivel != 20) esperada.replace(esperada.find("lvl:20"), 6, "lvl:" + std::to_string(c.nivel));

    EXPECT_EQ(Entrega(ev_nivel, &cfg), c.em_console ? esperada + "\n" : "");
    const auto regs = Audit();
    // The audit file and the message files keep growing across cases, so counts are compared
    // against the running totals.
    ASSERT_EQ(regs.size(), audit + (c.em_audit ? 1 : 0));
    if (c.em_audit) {
      EXPECT_EQ(regs.back().tipo, '0');
      EXPECT_EQ(regs.back().dados, esperada + " " + cadeia);
    }
    audit = regs.size();
    const auto msgs = Mensagens();
    ASSERT_EQ(msgs.size(), mensagens + (c.em_mensagem ? 1 : 0));
    if (c.em_mensagem) {
      EXPECT_EQ(msgs.back(), esperada);
    }
    mensagens = msgs.size();
  }
}

// Counts its calls through `user` and keeps only events whose context is MOD.
bool SoModulo(const KR_TraceEvent* ev, void* user) {
  ++*static_cast<int*>(user);
  return std::strcmp(ev->context, "MOD") == 0;
}

// Audit and message thresholds of 100 leave standard error as the only output.
TEST_F(SinkModuloTest, FilterMayDropAndLongLinesAreCut) {
  int chamadas = 0;
  SinkModuloConfig cfg;
  cfg.limiar_audit = cfg.limiar_mensagem = 100;
  cfg.filtro = SoModulo;
  cfg.filtro_user = &chamadas;
  const KR_TraceEvent descartado{KR_TRACEMSG, "krpr/file", 20, "x", nullptr, 0, nullptr, kPilha};
  // Level 20 passes the console threshold of 10, so the filter is asked. It refuses the context
  // krpr/file, which makes this the one counted call.
  EXPECT_EQ(Entrega(descartado, &cfg), "");
  // Below every threshold: dropped before the filter is asked.
  const KR_TraceEvent baixo{KR_TRACEMSG, "MOD", 1, "x", nullptr, 0, nullptr, kPilha};
  EXPECT_EQ(Entrega(baixo, &cfg), "");
  EXPECT_EQ(chamadas, 1);

  const std::string longa(500, 'L');
  const KR_TraceEvent ev{KR_TRACEMSG, "MOD", 20, longa.c_str(), nullptr, 0, nullptr, kPilha};
  const std::string saida = Entrega(ev, &cfg);
  // The prefix ctx:MOD,lvl:20,msg:" is 20 characters, so 180 of the 500 'L's remain with no
  // closing quote. The newline comes after the cut.
  EXPECT_EQ(saida, ("ctx:MOD,lvl:20,msg:\"" + longa).substr(0, 200) + "\n");
}

TEST_F(SinkModuloTest, RegisteredSinkReceivesTheModulesTraceCalls) {
  // Starts from an empty sink list before registering.
  KR_TraceSinkClear();
  SinkModuloConfig cfg;
  // A console threshold of 100 keeps standard error quiet. The audit and message thresholds stay
  // at the default 10, and KR_TRACE_LEVEL_MODULE shows as lvl:20.
  cfg.limiar_console = 100;
  ASSERT_EQ(KR_SUCCESS, RegistraSinkModulo(&cfg));
  ASSERT_EQ(KR_SUCCESS, RegistraSinkModulo(&cfg));  // replaces, does not add a second copy

  KR_TraceWriteMessage("MOD", "mensagem do modulo", "m.cc", 1);
  const char dados[] = "audit do modulo";
  KR_TraceWriteAudit("MOD", '1', dados, std::strlen(dados), nullptr, 0, "m.cc", 2);
  {
    KR_TRACE_ROUTINE("MOD");
    KR_TRACE_MSG("MOD", KR_TRACE_LEVEL_MODULE, "falhou");
  }

  const auto regs = Audit();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].tipo, '1');
  EXPECT_EQ(regs[0].dados, "audit do modulo");
  EXPECT_EQ(regs[1].tipo, '0');
  EXPECT_EQ(regs[1].dados.rfind("ctx:MOD,lvl:20,msg:\"falhou\"", 0), 0u) << regs[1].dados;
  // The chain names the frame that KR_TRACE_ROUTINE opened inside the test body.
  EXPECT_NE(regs[1].dados.find(" @c:MOD,s:TestBody"), std::string::npos) << regs[1].dados;
  const auto msgs = Mensagens();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "mensagem do modulo");
  EXPECT_EQ(msgs[1].rfind("ctx:MOD,lvl:20,msg:\"falhou\"", 0), 0u);
}

}  // namespace
