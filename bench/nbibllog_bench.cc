// Inserts and reads of 214-byte records in one day file of the transaction log, beside the bare file work
// that an insert cannot avoid: lock byte 0, pwrite the record, unlock, on one descriptor kept open. The
// log is meant to reach at least half the bare rate: compare BM_LogInsere with BM_BareInsere (and the
// reads) at the same argument in one run.
//
// Argument 1: every record is synced before the operation returns (fsync), the library's policy; the
// bare loop syncs the same way. Argument 0: no sync on either side, to show what the rest of the work
// costs.
#include <benchmark/benchmark.h>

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

void BM_LogInsere(benchmark::State& state) {
  LogDefinition* def = Definicao();
  const bool antes = LogDefineSincronia(state.range(0) != 0);
  NovoDia();
  std::vector<uint8_t> r = Registro();
  char nsu[7];
  for (auto _ : state) {
    int rc =
        KR_LogInsereCacheV(def, "EMPRESA1", "", r.data(), nullptr, nullptr, 0, KR_LOG_SAIDA_NSU_Z, nsu, 0);
    if (rc == KR_ENOBUFS) {
      NovoDia();
      rc = KR_LogInsereCacheV(def, "EMPRESA1", "", r.data(), nullptr, nullptr, 0, KR_LOG_SAIDA_NSU_Z, nsu, 0);
    }
    if (rc != KR_SUCCESS) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)LogDefineSincronia(antes);
}
BENCHMARK(BM_LogInsere)->Arg(1)->Arg(0)->UseRealTime();

void BM_LogLe(benchmark::State& state) {
  LogDefinition* def = Definicao();
  NovoDia();
  const bool antes = LogDefineSincronia(false);
  constexpr int kRegistros = 2000;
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
  std::vector<uint8_t> lido(kTam);
  uint32_t i = 0;
  for (auto _ : state) {
    i = i * 1103515245u + 12345u;
    const std::string& nsu = nsus[(i >> 8) % kRegistros];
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

void BM_BareInsere(benchmark::State& state) {
  const bool sincroniza = state.range(0) != 0;
  KR_FilePtr f = ArquivoNu(true);
  std::vector<uint8_t> r = Registro();
  int64_t pos = kTam;
  for (auto _ : state) {
    int rc = KR_FileLock(f.get(), 0, 1, false);
    if (rc == KR_SUCCESS) rc = KR_FileWrite(f.get(), pos, r.data(), kTam, nullptr);
    if (rc == KR_SUCCESS && sincroniza) rc = KR_FileFlush(f.get());
    if (KR_FileUnlock(f.get(), 0, 1) != KR_SUCCESS || rc != KR_SUCCESS) {
      state.SkipWithError("bare write failed");
      break;
    }
    pos += kTam;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsere)->Arg(1)->Arg(0)->UseRealTime();

void BM_BareLe(benchmark::State& state) {
  KR_FilePtr f = ArquivoNu(true);
  constexpr int kRegistros = 2000;
  std::vector<uint8_t> r = Registro();
  for (int i = 1; i <= kRegistros; ++i) {
    if (KR_FileWrite(f.get(), int64_t{i} * kTam, r.data(), kTam, nullptr) != KR_SUCCESS) std::abort();
  }
  std::vector<uint8_t> lido(kTam);
  uint32_t i = 0;
  for (auto _ : state) {
    i = i * 1103515245u + 12345u;
    const int64_t slot = 1 + (i >> 8) % kRegistros;
    int rc = KR_FileLock(f.get(), 0, 1, false);
    if (rc == KR_SUCCESS) rc = KR_FileRead(f.get(), slot * kTam, lido.data(), kTam, nullptr);
    if (KR_FileUnlock(f.get(), 0, 1) != KR_SUCCESS || rc != KR_SUCCESS) {
      state.SkipWithError("bare read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLe)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
