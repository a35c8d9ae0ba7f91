// Inserts and reads of 214-byte records in one day file of the transaction log, beside the bare file work
// that an insert cannot avoid: lock byte 0, pwrite the record, unlock, on one descriptor kept open. The
// log is meant to reach at least half the bare rate.
//
// BM_ParInsere and BM_ParLe give the answer: they run the log and the bare work in alternating batches
// within one loop, so that both meet the same load of a shared machine, and report the mean time of each
// (log_ns, bare_ns) and their ratio (razao = bare_ns / log_ns, at least 0.5). The separate BM_Log* and
// BM_Bare* runs show each side alone.
//
// Argument 1: every record is synced before the operation returns (fsync), the library's policy; the
// bare loop syncs the same way. Argument 0: no sync on either side, to show what the rest of the work
// costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kr_file.h"
#include "kr_filecache.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "nbibllog.h"
#include "nbibllog_arquivo.h"
#include "testsupport/kr_testroot.h"

namespace {

constexpr int kTam = 214;
constexpr int64_t kDiaUs = 86400LL * 1000000;

// One root for the whole run, made before the benchmark starts any thread. The thread gets its own trace
// state, as the module's threads (started by KR_ThreadInit) have.
KR_TestRoot& Raiz() {
  static KR_TestRoot raiz;
  static const bool estado = (KR_TraceThreadInit(), true);
  (void)estado;
  return raiz;
}

// The module's definition in 1M mode (a day holds a million records, more than any run inserts).
LogDefinition* Definicao() {
  static LogDefinitionPtr def = [] {
    Raiz().Write("config/conflog.ini", "[LogFlex]\r\nHabilitaModo1M=1\r\nHabilitaModoTronco=0\r\n");
    LogDefinitionPtr d;
    if (KR_LogInicializa(d) != KR_SUCCESS) std::abort();
    if (KR_LogDefineEm(d.get(), "dat", kTam, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0) != KR_SUCCESS)
      std::abort();
    return d;
  }();
  return def.get();
}

std::vector<uint8_t> Registro() {
  std::vector<uint8_t> r(kTam, 0);
  std::memcpy(r.data(), "TERM0001", 8);
  std::memcpy(r.data() + 57, "4111111111111111", 16);
  std::memcpy(r.data() + 185, "EMPRESA1", 8);
  r[140] = 69;
  return r;
}

// Each run starts on a day of its own, so every run inserts into a fresh file.
int64_t g_dia = 0;
void NovoDia() {
  ++g_dia;
  (void)KR_TimeSetClock(KR_TimeClockMode::kFixed, 1709719200LL * 1000000 + g_dia * kDiaUs);
}

// One insert; a day that is full moves on to the next. False on failure.
bool InsereUm(LogDefinition* def, std::vector<uint8_t>& r) {
  char nsu[7];
  int rc = KR_LogInsereCacheV(def, "EMPRESA1", "", r.data(), nullptr, nullptr, 0, KR_LOG_SAIDA_NSU_Z, nsu, 0);
  if (rc == KR_ENOBUFS) {
    NovoDia();
    rc = KR_LogInsereCacheV(def, "EMPRESA1", "", r.data(), nullptr, nullptr, 0, KR_LOG_SAIDA_NSU_Z, nsu, 0);
  }
  return rc == KR_SUCCESS;
}

void BM_LogInsere(benchmark::State& state) {
  LogDefinition* def = Definicao();
  const bool antes = LogDefineSincronia(state.range(0) != 0);
  NovoDia();
  std::vector<uint8_t> r = Registro();
  for (auto _ : state) {
    if (!InsereUm(def, r)) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)LogDefineSincronia(antes);
}
BENCHMARK(BM_LogInsere)->Arg(1)->Arg(0)->UseRealTime();

constexpr int kRegistros = 2000;

// A day file of kRegistros records; their NSUs.
std::vector<std::string> DiaParaLeitura(LogDefinition* def) {
  NovoDia();
  const bool antes = LogDefineSincronia(false);
  std::vector<std::string> nsus;
  std::vector<uint8_t> r = Registro();
  for (int i = 0; i < kRegistros; ++i) {
    char nsu[7];
    if (KR_LogInsereCacheV(def, "EMPRESA1", "", r.data(), nullptr, nullptr, 0, KR_LOG_SAIDA_NSU_Z, nsu, 0) !=
        KR_SUCCESS)
      std::abort();
    nsus.emplace_back(nsu);
  }
  (void)LogDefineSincronia(antes);
  return nsus;
}

// The reads take records in a scattered order.
uint32_t Proximo(uint32_t& i) {
  i = i * 1103515245u + 12345u;
  return (i >> 8) % kRegistros;
}

void BM_LogLe(benchmark::State& state) {
  LogDefinition* def = Definicao();
  const std::vector<std::string> nsus = DiaParaLeitura(def);
  std::vector<uint8_t> lido(kTam);
  uint32_t i = 0;
  for (auto _ : state) {
    const std::string& nsu = nsus[Proximo(i)];
    if (KR_LogLeCache(def, "EMPRESA1", "", lido.data(), nullptr, nsu.c_str(), nullptr) != KR_SUCCESS) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLe)->UseRealTime();

// The bare work on one descriptor of a file of the same root.
KR_FilePtr ArquivoNu(bool trunca) {
  KR_FilePtr f;
  const std::string nome = Raiz().Path("bare.dat");
  const int flags = KR_FILE_RDWR | (trunca ? KR_FILE_CREATE_ALWAYS : KR_FILE_OPEN_ALWAYS);
  if (KR_FileOpen(f, nome.c_str(), flags, nullptr) != KR_SUCCESS) std::abort();
  return f;
}

// The bare work of one insert and of one read.
bool InsereNu(KR_FILE* f, const std::vector<uint8_t>& r, int64_t& pos, bool sincroniza) {
  int rc = KR_FileLock(f, 0, 1, false);
  if (rc == KR_SUCCESS) rc = KR_FileWrite(f, pos, r.data(), kTam, nullptr);
  if (rc == KR_SUCCESS && sincroniza) rc = KR_FileFlush(f);
  if (KR_FileUnlock(f, 0, 1) != KR_SUCCESS || rc != KR_SUCCESS) return false;
  pos += kTam;
  return true;
}

bool LeNu(KR_FILE* f, std::vector<uint8_t>& lido, int64_t slot) {
  int rc = KR_FileLock(f, 0, 1, false);
  if (rc == KR_SUCCESS) rc = KR_FileRead(f, slot * kTam, lido.data(), kTam, nullptr);
  return KR_FileUnlock(f, 0, 1) == KR_SUCCESS && rc == KR_SUCCESS;
}

KR_FilePtr ArquivoNuParaLeitura() {
  KR_FilePtr f = ArquivoNu(true);
  std::vector<uint8_t> r = Registro();
  for (int i = 1; i <= kRegistros; ++i) {
    if (KR_FileWrite(f.get(), int64_t{i} * kTam, r.data(), kTam, nullptr) != KR_SUCCESS) std::abort();
  }
  return f;
}

void BM_BareInsere(benchmark::State& state) {
  const bool sincroniza = state.range(0) != 0;
  KR_FilePtr f = ArquivoNu(true);
  std::vector<uint8_t> r = Registro();
  int64_t pos = kTam;
  for (auto _ : state) {
    if (!InsereNu(f.get(), r, pos, sincroniza)) {
      state.SkipWithError("bare write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsere)->Arg(1)->Arg(0)->UseRealTime();

void BM_BareLe(benchmark::State& state) {
  KR_FilePtr f = ArquivoNuParaLeitura();
  std::vector<uint8_t> lido(kTam);
  uint32_t i = 0;
  for (auto _ : state) {
    if (!LeNu(f.get(), lido, 1 + Proximo(i))) {
      state.SkipWithError("bare read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLe)->UseRealTime();

// Runs `log` and `nu` (each one operation, false on failure) in alternating batches and reports the mean
// time of each and their ratio.
template <typename Log, typename Nu>
void Par(benchmark::State& state, int lote, Log&& log, Nu&& nu) {
  using Relogio = std::chrono::steady_clock;
  Relogio::duration t_log{}, t_nu{};
  int64_t n = 0;
  for (auto _ : state) {
    const Relogio::time_point t0 = Relogio::now();
    for (int k = 0; k < lote; ++k) {
      if (!log()) {
        state.SkipWithError("log operation failed");
        return;
      }
    }
    const Relogio::time_point t1 = Relogio::now();
    for (int k = 0; k < lote; ++k) {
      if (!nu()) {
        state.SkipWithError("bare operation failed");
        return;
      }
    }
    t_log += t1 - t0;
    t_nu += Relogio::now() - t1;
    n += lote;
  }
  const double log_ns = std::chrono::duration<double, std::nano>(t_log).count() / static_cast<double>(n);
  const double nu_ns = std::chrono::duration<double, std::nano>(t_nu).count() / static_cast<double>(n);
  state.counters["log_ns"] = log_ns;
  state.counters["bare_ns"] = nu_ns;
  state.counters["razao"] = log_ns > 0 ? nu_ns / log_ns : 0;
}

void BM_ParInsere(benchmark::State& state) {
  const bool sincroniza = state.range(0) != 0;
  LogDefinition* def = Definicao();
  const bool antes = LogDefineSincronia(sincroniza);
  NovoDia();
  std::vector<uint8_t> r = Registro();
  KR_FilePtr f = ArquivoNu(true);
  int64_t pos = kTam;
  Par(
      state, sincroniza ? 4 : 64, [&] { return InsereUm(def, r); },
      [&] { return InsereNu(f.get(), r, pos, sincroniza); });
  (void)LogDefineSincronia(antes);
}
BENCHMARK(BM_ParInsere)->Arg(1)->Arg(0);

void BM_ParLe(benchmark::State& state) {
  LogDefinition* def = Definicao();
  const std::vector<std::string> nsus = DiaParaLeitura(def);
  KR_FilePtr f = ArquivoNuParaLeitura();
  std::vector<uint8_t> lido(kTam);
  uint32_t i = 0, j = 0;
  Par(
      state, 64,
      [&] {
        return KR_LogLeCache(def, "EMPRESA1", "", lido.data(), nullptr, nsus[Proximo(i)].c_str(), nullptr) ==
               KR_SUCCESS;
      },
      [&] { return LeNu(f.get(), lido, 1 + Proximo(j)); });
}
BENCHMARK(BM_ParLe);

}  // namespace

BENCHMARK_MAIN();
