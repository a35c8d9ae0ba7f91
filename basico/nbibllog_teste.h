// Test support of the transaction log: a root of the test's own, a fixed clock, the module's 214-byte
// record, and the messages the log writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "espelho.h"
#include "kr_filecache.h"
#include "kr_inifile.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "nbibllog.h"
#include "nbibllog_arquivo.h"
#include "testsupport/kr_testroot.h"

namespace nbibllog_teste {

constexpr int kRede = 69;
constexpr std::size_t kTam = 214;

// Microseconds of a UTC date and time (the tests run with TZ=UTC).
inline int64_t Instante(int ano, int mes, int dia, int h = 10, int m = 0, int s = 0) {
  struct tm t {};
  t.tm_year = ano - 1900;
  t.tm_mon = mes - 1;
  t.tm_mday = dia;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t)) * 1000000;
}

// A record of the module's layout: terminal, company at 185, network at 140, card number at 57.
inline std::vector<uint8_t> Registro(const char* empresa, const char* cartao = "4111111111111111",
                                     uint8_t rede = kRede) {
  std::vector<uint8_t> r(kTam, 0);
  std::memcpy(r.data(), "TERM0001", 8);
  std::memcpy(r.data() + 185, empresa, strnlen(empresa, 8));
  r[140] = rede;
  if (cartao != nullptr) std::memcpy(r.data() + 57, cartao, strnlen(cartao, 19));
  return r;
}

// Collects the messages of context "NBIBLLOG".
class Mensagens {
 public:
  Mensagens() {
    (void)KR_TraceSinkRegister(KR_TRACE_SINK_ADD_OR_REPLACE, &Mensagens::Sink, this, "NBIBLLOG");
  }
  ~Mensagens() { (void)KR_TraceSinkRegister(KR_TRACE_SINK_REMOVE, &Mensagens::Sink, this, nullptr); }
  // A copy is returned under the lock, so callers can iterate while Sink keeps appending from
  // other threads.
  std::vector<std::string> Todas() {
    std::lock_guard<std::mutex> g(mu_);
    return linhas_;
  }
  int Contendo(const std::string& trecho) {
    int n = 0;
    // Each line counts at most once, however often it contains `trecho`.
    for (const std::string& l : Todas())
      n += l.find(trecho) != std::string::npos;
    return n;
  }

 private:
  static int Sink(const KR_TraceEvent* ev, void* user) {
    auto* self = static_cast<Mensagens*>(user);
    std::string linha = ev->message;
    // Lines look like "message @file:line <routine1 <routine2", with the location only when the
    // event has a file.
    if (ev->file != nullptr) linha += std::string(" @") + ev->file + ":" + std::to_string(ev->line);
    for (std::size_t i = 0; i < ev->stack.depth; ++i)
      linha += std::string(" <") + ev->stack.frames[i].routine;
    std::lock_guard<std::mutex> g(self->mu_);
    self->linhas_.push_back(linha);
    return KR_SUCCESS;
  }
  std::mutex mu_;
  std::vector<std::string> linhas_;
};

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ must be UTC before any local-time conversion, so times the log derives from the clock
    // match the UTC values built by Instante.
    setenv("TZ", "UTC", 1);
    tzset();
    // The value returned here is put back in TearDown.
    pausa_anterior_ = LogDefinePausas(1, 1);
    // The ini cache and the mirror settings are cleared so a previous test's configuration cannot
    // carry over into this one.
    KR_InifileCacheClear_internal();
    EspelhoReiniciaConfiguracao();
    ASSERT_EQ(KR_SUCCESS, KR_LogInicializa(def_));
    // Every test starts on a fixed clock at Instante's default hour of 10:00:00; tests move it
    // with Relogio.
    Relogio(Instante(2024, 3, 6));
  }
  void TearDown() override {
    // The log is finalized before the file cache is flushed and the ini cache cleared.
    EXPECT_EQ(KR_SUCCESS, KR_LogFinaliza(def_));
    (void)KR_FileCacheFlushAll();
    KR_InifileCacheClear_internal();
    EspelhoReiniciaConfiguracao();
    relogio_.reset();
    (void)LogDefinePausas(pausa_anterior_, 100);
  }

  void Relogio(int64_t us) {
    // The old override is destroyed before the new one is built, so the two never exist at the
    // same time.
    relogio_.reset();
    relogio_ = std::make_unique<KR_TimeClockOverride>(KR_TimeClockMode::kFixed, us);
  }
  void Conflog(const std::string& texto) {
    root_.Write("config/conflog.ini", texto);
    // Without clearing the cache, the log could keep reading the conflog.ini text cached before
    // this write.
    KR_InifileCacheClear_internal();
  }
  int DefineModulo(int rede = kRede) {
    // The offset 57 matches where Registro writes the card number; the record length is kTam.
    return KR_LogDefineEm(def_.get(), "dat", static_cast<int>(kTam), nullptr, 0, 0, nullptr, rede, 57, 20, 0,
                          0);
  }
  // Inserts a record of `empresa`; returns the status and the NSU.
  int Insere(const char* empresa, std::string* nsu, const char* mmdd = nullptr,
             std::vector<uint8_t>* reg = nullptr) {
    // A caller-supplied record is used as given; otherwise a default record for `empresa` is
    // built.
    std::vector<uint8_t> r = reg != nullptr ? *reg : Registro(empresa);
    // Zeroed, so `nsu` comes back empty if the call writes no NSU.
    char n[7] = {};
    const int rc =
        KR_LogInsereCacheV(def_.get(), empresa, "", r.data(), nullptr, mmdd, 0, KR_LOG_SAIDA_NSU_Z, n, 0);
    if (nsu != nullptr) *nsu = n;
    if (reg != nullptr) *reg = r;
    return rc;
  }
  std::string Arquivo(const std::string& rel) { return root_.Read(rel); }

  KR_TestRoot root_;
  std::unique_ptr<KR_TimeClockOverride> relogio_;
  LogDefinitionPtr def_;
  // Only a placeholder until SetUp stores the real previous value.
  unsigned pausa_anterior_ = 50;
};

}  // namespace nbibllog_teste
