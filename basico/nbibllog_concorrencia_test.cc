// The transaction log shared between processes and threads: byte-0 locks, distinct NSUs, crashes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kr_file.h"
#include "kr_sys.h"
#include "nbibllog.h"
#include "nbibllog_arquivo.h"
#include "nbibllog_teste.h"

namespace {

using namespace nbibllog_teste;

// Day file the inserts of these tests land in, relative to the fixture's root; its size is checked
// in whole records of kTam bytes.
constexpr char kLog[] = "log/LOG_0306.dat";

// Passed to KR_LogDefineEm so that every insert also writes an extension record.
bool PredicadoSempre(const void*) {
  return true;
}

// Waits for a child with a generous bound; returns its exit status, or -1 (killed) when it hangs.
int EsperaFilho(pid_t pid) {
  // 1200 polls 50 ms apart give a child about a minute before it is killed.
  for (int i = 0; i < 1200; ++i) {
    int st = 0;
    // WNOHANG keeps the loop polling; a child ended by a signal yields -1, the same as one that
    // hung.
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Killing and then reaping keeps a hung child from outliving the test as a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

class ConcorrenciaTest : public LogFixture {};

// Two forked children, each with its own copy of def_ and its own handle cache, share only the day
// file on disk, so only the file's lock keeps their slots apart.
TEST_F(ConcorrenciaTest, TwoProcessesGetDistinctConsecutiveNsus) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  constexpr int kPorProcesso = 60;
  // Start gate: each child blocks in read until the parent closes both ends, so the two begin
  // inserting at nearly the same moment and contend for the lock.
  int largada[2];
  ASSERT_EQ(0, pipe(largada));
  std::vector<pid_t> filhos;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must drop its inherited write end, or read would never see end of file.
      close(largada[1]);
      char c;
      (void)!read(largada[0], &c, 1);  // both start when the parent closes the pipe
      // Results go to a file per child because the child's memory is gone after _exit.
      FILE* saida = std::fopen(root_.Path("nsus_" + std::to_string(p)).c_str(), "w");
      // Exit codes 2 and 3 name the failed step; EsperaFilho passes only 0 as success.
      if (saida == nullptr) _exit(2);
      for (int i = 0; i < kPorProcesso; ++i) {
        std::vector<uint8_t> r = Registro("EMPRESA1");
        // Byte 146 carries the process and bytes 112..123 the loop index as 12 digits, so the
        // parent can tell whose record each NSU returns; size 13 puts snprintf's NUL at byte 124.
        r[146] = static_cast<uint8_t>(p);
        std::snprintf(reinterpret_cast<char*>(r.data()) + 112, 13, "%012d", i);
        char nsu[7] = {};
        // Output item 2 writes the NSU with its terminator into the 7-byte nsu; the trailing 0
        // ends the list.
        if (KR_LogInsereCacheV(def_.get(), "EMPRESA1", "", r.data(), nullptr, nullptr, 0, 2, nsu, 0) !=
            KR_SUCCESS)
          _exit(3);
        std::fprintf(saida, "%s %d %d\n", nsu, p, i);
      }
      std::fclose(saida);
      // _exit skips gtest's and the fixture's teardown, which belong to the parent.
      _exit(0);
    }
    filhos.push_back(pid);
  }
  // Closing both ends of the gate releases the children together.
  close(largada[0]);
  close(largada[1]);
  for (pid_t pid : filhos)
    ASSERT_EQ(0, EsperaFilho(pid));

  std::set<std::string> nsus;
  for (int p = 0; p < 2; ++p) {
    FILE* f = std::fopen(root_.Path("nsus_" + std::to_string(p)).c_str(), "r");
    ASSERT_NE(nullptr, f);
    char nsu[8];
    int pp, i;
    int n = 0;
    // %7s keeps each NSU within nsu's 8 bytes.
    while (std::fscanf(f, "%7s %d %d", nsu, &pp, &i) == 3) {
      ++n;
      // insert returns false for an NSU already handed to either process.
      EXPECT_TRUE(nsus.insert(nsu).second) << "NSU " << nsu << " handed out twice";
      std::vector<uint8_t> lido(kTam);
      ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, nsu, nullptr));
      EXPECT_EQ(p, lido[146]) << nsu;
      char esperado[13];
      std::snprintf(esperado, sizeof esperado, "%012d", i);
      EXPECT_EQ(0, std::memcmp(esperado, lido.data() + 112, 12)) << nsu;
      EXPECT_EQ(0, std::memcmp("4111111111111111", lido.data() + 57, 16)) << nsu;
    }
    std::fclose(f);
    EXPECT_EQ(kPorProcesso, n);
  }
  // 120 distinct NSUs from 060001 to 060120 mean slots 1..120 were each taken once; the file holds
  // them plus header slot 0, hence 121 records.
  ASSERT_EQ(2u * kPorProcesso, nsus.size());
  EXPECT_EQ("060001", *nsus.begin());
  EXPECT_EQ("060120", *nsus.rbegin()) << "a slot was skipped or written twice";
  EXPECT_EQ((2 * kPorProcesso + 1) * kTam, Arquivo(kLog).size());
}

TEST_F(ConcorrenciaTest, ThreadsOfOneProcess) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  constexpr int kThreads = 4, kPorThread = 25;
  // One vector per thread, so collecting needs no lock; only the log itself is shared.
  std::vector<std::vector<std::string>> obtidos(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPorThread; ++i) {
        std::string nsu;
        // A failed insert is left out, so the count below catches it.
        if (Insere("EMPRESA1", &nsu) == KR_SUCCESS) obtidos[t].push_back(nsu);
      }
    });
  }
  for (auto& t : ts)
    t.join();
  std::set<std::string> nsus;
  for (const auto& v : obtidos)
    nsus.insert(v.begin(), v.end());
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kPorThread), nsus.size());
  // 100 distinct NSUs ending at 060100 mean slots 1..100 with none repeated.
  EXPECT_EQ("060100", *nsus.rbegin());
}

TEST_F(ConcorrenciaTest, WriterKilledBetweenExtensionAndMainWrite) {
  // 214-byte main records and 100-byte extension records; the extension slot is stored at byte 200
  // of the main record, read back below as p[200].
  ASSERT_EQ(KR_SUCCESS,
            KR_LogDefineEm(def_.get(), "dat", 214, "ext", 100, 200, PredicadoSempre, 69, 57, 20, 0, 0));
  std::vector<uint8_t> r1 = Registro("EMPRESA1");
  std::vector<uint8_t> e1(100, 'A');
  ASSERT_EQ(KR_SUCCESS, KR_LogInsereCacheV(def_.get(), "EMPRESA1", "", r1.data(), e1.data(), nullptr, 0, 0));

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Dies at the main record's write, after its extension record reached the disk.
    KR_SysOverride<&KR_SysCalls::pwrite> morre(+[](int fd, const void* b, size_t n, off_t off) -> ssize_t {
      // Main slot 2 starts at 2 * 214; the 100-byte extension write never matches, and exiting
      // with 0 here tells this path apart from the 9 below.
      if (n == 214 && off == 2 * 214) _exit(0);
      return ::pwrite(fd, b, n, off);
    });
    std::vector<uint8_t> r = Registro("EMPRESA1");
    std::vector<uint8_t> e(100, 'X');
    (void)KR_LogInsereCacheV(def_.get(), "EMPRESA1", "", r.data(), e.data(), nullptr, 0, 0);
    _exit(9);
  }
  ASSERT_EQ(0, EsperaFilho(pid));
  // Extension file: header, slot 1, and the orphan in slot 2.
  EXPECT_EQ(3 * 100u, Arquivo("log/EXT_0306.069").size()) << "the orphan extension record is there";
  EXPECT_EQ(2 * kTam, Arquivo(kLog).size());

  // The log reads as if the dead insert never happened; the next insert takes its slot and NSU.
  std::vector<uint8_t> p(kTam), e(100);
  // 060002 lies past the main file's end, so it reads as absent.
  EXPECT_EQ(KR_EACCES, KR_LogLeCache(def_.get(), "EMPRESA1", "", p.data(), e.data(), "060002", nullptr));
  std::vector<uint8_t> r2 = Registro("EMPRESA1", "5500000000000004");
  std::vector<uint8_t> e2(100, 'B');
  char nsu[7] = {};
  ASSERT_EQ(KR_SUCCESS,
            KR_LogInsereCacheV(def_.get(), "EMPRESA1", "", r2.data(), e2.data(), nullptr, 0, 2, nsu, 0));
  EXPECT_STREQ("060002", nsu);
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", p.data(), e.data(), "060001", nullptr));
  EXPECT_EQ(r1, p);
  EXPECT_EQ(e1, e);
  ASSERT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", p.data(), e.data(), "060002", nullptr));
  EXPECT_EQ(r2, p);
  EXPECT_EQ(e2, e) << "the new record points past the orphan";
  // The low byte of the extension slot is 3, since slot 2 still holds the dead insert's record.
  EXPECT_EQ(3u, static_cast<unsigned>(p[200]));
}

TEST_F(ConcorrenciaTest, InsertWaitsForTheLockHolder) {
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", nullptr));
  (void)LogDefinePausas(20, 1);  // 300 attempts: six seconds for the holder to let go
  KR_FilePtr outro;
  // A handle outside the log's cache, so its lock on byte 0 contends with the insert's own.
  ASSERT_EQ(KR_SUCCESS,
            KR_FileOpen(outro, "/zentu/./log/LOG_0306.dat", KR_FILE_RDWR | KR_FILE_OPEN_EXISTING, nullptr));
  ASSERT_EQ(KR_SUCCESS, KR_FileLock(outro.get(), 0, 1, false));
  // Released after 200 ms; the insert has to keep retrying until then rather than fail.
  std::thread solta([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)KR_FileUnlock(outro.get(), 0, 1);
  });
  std::string nsu;
  EXPECT_EQ(KR_SUCCESS, Insere("EMPRESA1", &nsu));
  EXPECT_EQ("060002", nsu);
  solta.join();
}

TEST_F(ConcorrenciaTest, ValuesComputedBeforeTheFileExistedGiveWayToItsHeader) {
  // Two definitions stand for two processes; 500K with the chronological skip takes its base from the
  // clock, so the one that resolved first (10:00:00) and the one that created the file (10:00:10) differ.
  Conflog("[LogFlex]\nHabilitaModo500K=1\nHabilitaSkipCronico=1\nHabilitaModoTronco=0\n");
  ASSERT_EQ(KR_SUCCESS, DefineModulo());
  // A second definition with its own resolved files, standing for another process.
  LogDefinitionPtr outro;
  ASSERT_EQ(KR_SUCCESS, KR_LogInicializa(outro));
  ASSERT_EQ(KR_SUCCESS, KR_LogDefineEm(outro.get(), "dat", 214, nullptr, 0, 0, nullptr, 69, 57, 20, 0, 0));

  Relogio(Instante(2024, 3, 6, 10, 0, 0));
  LogKey k;
  ASSERT_EQ(KR_SUCCESS, LogMontaChave(def_.get(), &k, "EMPRESA1", "", nullptr, nullptr, false));
  LogFileDefinition a;
  ASSERT_EQ(KR_SUCCESS, LogResolveArquivos(def_.get(), &k, &a));
  // def_ resolves before the file exists, taking base 208333 from the 10:00:00 clock.
  EXPECT_EQ(208333u, a.base_nsu);

  Relogio(Instante(2024, 3, 6, 10, 0, 10));  // chrono 208391
  std::vector<uint8_t> r = Registro("EMPRESA1");
  char nsu[7] = {};
  ASSERT_EQ(KR_SUCCESS,
            KR_LogInsereCacheV(outro.get(), "EMPRESA1", "", r.data(), nullptr, nullptr, 0, 2, nsu, 0));
  // outro creates the file at 10:00:10 and numbers from chrono 208391.
  EXPECT_STREQ("208392", nsu);
  std::string meu;
  ASSERT_EQ(KR_SUCCESS, Insere("EMPRESA1", &meu));
  // def_ follows the header outro wrote, so it gets 208393, not a number from its own 208333.
  EXPECT_EQ("208393", meu);
  std::vector<uint8_t> lido(kTam);
  EXPECT_EQ(KR_SUCCESS, KR_LogLeCache(def_.get(), "EMPRESA1", "", lido.data(), nullptr, "208392", nullptr));
  EXPECT_EQ(KR_SUCCESS, KR_LogFinaliza(outro));
}

}  // namespace
