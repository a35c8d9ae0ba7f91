// The cached ini lookup beside the stat() that its change check costs. The lookup of an unchanged file
// is meant to stay within 3 times a bare stat of the same file: compare BM_StatBare with
// BM_GetStringCached in one run.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kr_inifile.h"

namespace {

// A file of the size of the module's larger ini files: 40 sections of 25 keys, in a folder of its own.
class BenchFile {
 public:
  BenchFile() {
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/zentu-inibench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/Calvane.ini";
    std::ofstream f(path_, std::ios::binary);
    for (int s = 0; s < 40; ++s) {
      f << "[Empresa" << s << "]\r\n";
      for (int k = 0; k < 25; ++k)
        f << "Chave" << k << " = valor " << s << "." << k << "\r\n";
    }
  }
  ~BenchFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string dir_, path_;
};

const BenchFile& File() {
  static BenchFile file;
  return file;
}

void BM_StatBare(benchmark::State& state) {
  const char* path = File().path();
  struct stat st;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stat(path, &st));
  }
}
BENCHMARK(BM_StatBare);

void BM_GetStringCached(benchmark::State& state) {
  const char* path = File().path();
  char buf[64];
  if (KR_InifileGetString("empresa39", "chave24", "", buf, sizeof buf, path) == 0) {
    state.SkipWithError("lookup failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(KR_InifileGetString("EMPRESA39", "CHAVE24", "", buf, sizeof buf, path));
  }
}
BENCHMARK(BM_GetStringCached);

// Without the change check: the lookup alone (table lock, two hash lookups, the tree walk, the copy).
void BM_GetStringCheckOff(benchmark::State& state) {
  const char* path = File().path();
  if (KR_InifileCacheConfigure(path, KR_INIFILE_CFG_CHECK, KR_INIFILE_CHECK_OFF) != KR_SUCCESS) {
    state.SkipWithError("configure failed");
    return;
  }
  char buf[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(KR_InifileGetString("EMPRESA39", "CHAVE24", "", buf, sizeof buf, path));
  }
  if (KR_InifileCacheConfigure(path, KR_INIFILE_CFG_CHECK, KR_INIFILE_CFG_DEFAULT) != KR_SUCCESS) {
    state.SkipWithError("configure failed");
  }
}
BENCHMARK(BM_GetStringCheckOff);

// A read after the file changed: the whole file read and parsed again.
void BM_GetStringReload(benchmark::State& state) {
  const char* path = File().path();
  char buf[64];
  for (auto _ : state) {
    KR_InifileCacheClear_internal();
    benchmark::DoNotOptimize(KR_InifileGetString("EMPRESA39", "CHAVE24", "", buf, sizeof buf, path));
  }
}
BENCHMARK(BM_GetStringReload);

}  // namespace

BENCHMARK_MAIN();
