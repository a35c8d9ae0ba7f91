#include "kr_filecache.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kr_path.h"
#include "kr_sys.h"
#include "testsupport/kr_testroot.h"

namespace {

constexpr int kWriteAlways = KR_FILE_RDWR | KR_FILE_OPEN_ALWAYS;  // 0x96, as the log writes
constexpr KR_FileOptions kRandom{0, KR_FILE_HINT_RANDOM, false};

std::atomic<int> g_opens{0};
int (*g_real_open)(const char*, int, mode_t) = nullptr;
int CountingOpen(const char* path, int flags, mode_t mode) {
  ++g_opens;
  return g_real_open(path, flags, mode);
}

// Counts the real opens for its lifetime.
class OpenCounter {
 public:
  OpenCounter() : override_(CountingOpen) {
    g_real_open = override_.original();
    g_opens = 0;
  }
  int count() const { return g_opens.load(); }

 private:
  KR_SysOverride<&KR_SysCalls::open> override_;
};

std::string ReadAll(KR_FILE* f) {
  int64_t size = 0;
  EXPECT_EQ(KR_FileSeek(f, 0, 2, &size), KR_SUCCESS);
  std::string s(static_cast<size_t>(size), '\0');
  size_t moved = 0;
  EXPECT_EQ(KR_FileRead(f, 0, s.data(), s.size(), &moved), KR_SUCCESS);
  s.resize(moved);
  return s;
}

template <typename Pred>
bool PollFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr)
      ++n;
    closedir(d);
  }
  return n;
}

// Each test leaves the process-wide cache empty for the next one in the same process.
class KrFileCache : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(KR_FileCacheFlushAll(), KR_SUCCESS);
    EXPECT_EQ(KR_FileCacheOpenCount(), 0u);
  }
  KR_TestRoot root_;
};

}  // namespace

TEST_F(KrFileCache, KeepsHandleOpenUntilItsDeadline) {
  OpenCounter opens;
  KR_FilePtr f;
  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", kWriteAlways, &kRandom, 300), KR_SUCCESS);
  ASSERT_EQ(KR_FileWrite(f.get(), 0, "abc", 3, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
  EXPECT_EQ(KR_FileCacheOpenCount(), 1u);

  // Another spelling of the same file with the same access reuses the handle.
  ASSERT_EQ(KR_FileCacheOpen(f, "\\Zentu\\DAY.LOG", KR_FILE_RDWR | KR_FILE_OPEN_EXISTING, &kRandom, 300),
            KR_SUCCESS);
  EXPECT_EQ(opens.count(), 1);
  EXPECT_EQ(ReadAll(f.get()), "abc");
  f.reset();  // RAII gives it back too
  EXPECT_EQ(KR_FileCacheOpenCount(), 1u);

  EXPECT_TRUE(PollFor([] { return KR_FileCacheOpenCount() == 0; }));
  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS);
  EXPECT_EQ(opens.count(), 2);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
  // A long keep-open time holds the handle over several passes of the background thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(KR_FileCacheOpenCount(), 1u);
}

TEST_F(KrFileCache, FileReplacedByAnotherProcessIsReopened) {
  KR_FilePtr f;
  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS);
  ASSERT_EQ(KR_FileWrite(f.get(), 0, "old", 3, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);

  const std::string path = root_.Path("day.log");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unlink(path.c_str()) != 0) _exit(1);
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr || fwrite("new!", 1, 4, out) != 4 || fclose(out) != 0) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS);
  EXPECT_EQ(ReadAll(f.get()), "new!");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  uint64_t dev, ino;
  ASSERT_EQ(KR_FileIdentity(f.get(), &dev, &ino), KR_SUCCESS);
  EXPECT_EQ(ino, static_cast<uint64_t>(st.st_ino));
  ASSERT_EQ(KR_FileWrite(f.get(), 4, "+", 1, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
  EXPECT_EQ(root_.Read("day.log"), "new!+");
  EXPECT_EQ(KR_FileCacheOpenCount(), 1u);
}

TEST_F(KrFileCache, DeletedFileIsClosedBeforeItsDeadline) {
  // A handle given back more than 6 s after its last check is checked again in the background; a file
  // deleted meanwhile then loses its handle at once instead of holding its space for the keep-open time.
  KR_FilePtr f;
  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", kWriteAlways, &kRandom, 600000), KR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(6100));
  ASSERT_EQ(unlink(root_.Path("day.log").c_str()), 0);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
  EXPECT_TRUE(PollFor([] { return KR_FileCacheOpenCount() == 0; }));
}

TEST_F(KrFileCache, HandleIsLentToOneCallerAtATime) {
  KR_FilePtr a, b;
  ASSERT_EQ(KR_FileCacheOpen(a, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS);
  ASSERT_EQ(KR_FileCacheOpen(b, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS);
  ASSERT_NE(a.get(), b.get());
  // Two callers must exclude each other on the log's byte 0 as two plain opens would.
  ASSERT_EQ(KR_FileLock(a.get(), 0, 1, false), KR_SUCCESS);
  EXPECT_EQ(KR_FileLock(b.get(), 0, 1, false), KR_EAGAIN);
  ASSERT_EQ(KR_FileUnlock(a.get(), 0, 1), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(b), KR_SUCCESS);  // b was the caller's own: closed for real
  ASSERT_EQ(KR_FileClose(a), KR_SUCCESS);
  EXPECT_EQ(KR_FileCacheOpenCount(), 1u);
}

TEST_F(KrFileCache, GivingBackReleasesForgottenLocks) {
  KR_FilePtr cached, plain;
  ASSERT_EQ(KR_FileCacheOpen(cached, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS);
  ASSERT_EQ(KR_FileLock(cached.get(), 0, 1, false), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(cached), KR_SUCCESS);
  EXPECT_EQ(KR_FileCacheOpenCount(), 1u);
  ASSERT_EQ(KR_FileOpen(plain, "/zentu/day.log", kWriteAlways, nullptr), KR_SUCCESS);
  EXPECT_EQ(KR_FileLock(plain.get(), 0, 1, false), KR_SUCCESS);
}

// Whatever a caller leaves locked, by whatever way, no lock outlives the handle's return to the cache. The
// cache skips its unlock only for a handle that provably holds nothing; every other way of leaving a lock
// behind must still end in the whole-file unlock.
TEST_F(KrFileCache, GivenBackHandleKeepsNoLock) {
  struct Case {
    const char* name;
    void (*use)(KR_FILE* f);
  } cases[] = {
      {"forgotten lock", [](KR_FILE* f) { EXPECT_EQ(KR_FileLock(f, 0, 1, false), KR_SUCCESS); }},
      {"middle of a range unlocked",
       [](KR_FILE* f) {
         EXPECT_EQ(KR_FileLock(f, 0, 10, false), KR_SUCCESS);
         EXPECT_EQ(KR_FileUnlock(f, 3, 2), KR_SUCCESS);
       }},
      {"head of a range unlocked",
       [](KR_FILE* f) {
         EXPECT_EQ(KR_FileLock(f, 0, 10, false), KR_SUCCESS);
         EXPECT_EQ(KR_FileUnlock(f, 0, 5), KR_SUCCESS);
       }},
      {"tail of a range unlocked",
       [](KR_FILE* f) {
         EXPECT_EQ(KR_FileLock(f, 0, 10, false), KR_SUCCESS);
         EXPECT_EQ(KR_FileUnlock(f, 5, 5), KR_SUCCESS);
       }},
      {"overlapping ranges, one end unlocked",
       [](KR_FILE* f) {
         EXPECT_EQ(KR_FileLock(f, 0, 6, false), KR_SUCCESS);
         EXPECT_EQ(KR_FileLock(f, 4, 6, false), KR_SUCCESS);
         EXPECT_EQ(KR_FileUnlock(f, 0, 5), KR_SUCCESS);
       }},
      {"one of two ranges unlocked",
       [](KR_FILE* f) {
         EXPECT_EQ(KR_FileLock(f, 0, 1, false), KR_SUCCESS);
         EXPECT_EQ(KR_FileLock(f, 50, 1, false), KR_SUCCESS);
         EXPECT_EQ(KR_FileUnlock(f, 0, 1), KR_SUCCESS);
       }},
      {"more ranges than the handle keeps track of",
       [](KR_FILE* f) {
         for (int64_t i = 0; i < 8; ++i)
           EXPECT_EQ(KR_FileLock(f, i * 10, 1, false), KR_SUCCESS);
         for (int64_t i = 0; i < 7; ++i)
           EXPECT_EQ(KR_FileUnlock(f, i * 10, 1), KR_SUCCESS);
       }},
      {"more pieces than the handle keeps track of",
       [](KR_FILE* f) {
         for (int64_t i = 0; i < 4; ++i)
           EXPECT_EQ(KR_FileLock(f, i * 20, 10, false), KR_SUCCESS);
         for (int64_t i = 0; i < 4; ++i)
           EXPECT_EQ(KR_FileUnlock(f, i * 20 + 5, 1), KR_SUCCESS);
         EXPECT_EQ(KR_FileUnlock(f, 0, 10), KR_SUCCESS);
         EXPECT_EQ(KR_FileUnlock(f, 20, 10), KR_SUCCESS);
       }},
      {"locked through a duplicate",
       [](KR_FILE* f) {
         KR_FilePtr d;
         ASSERT_EQ(KR_FileDuplicate(d, f), KR_SUCCESS);
         EXPECT_EQ(KR_FileLock(d.get(), 30, 1, false), KR_SUCCESS);
         EXPECT_EQ(KR_FileClose(d), KR_SUCCESS);  // the open file, and its lock, live on in `f`
       }},
      {"unlock that failed",
       [](KR_FILE* f) {
         EXPECT_EQ(KR_FileLock(f, 0, 1, false), KR_SUCCESS);
         KR_SysOverride<&KR_SysCalls::fcntl_lock> fails(+[](int, int, struct flock*) -> int {
           errno = EIO;
           return -1;
         });
         EXPECT_EQ(KR_FileUnlock(f, 0, 1), KR_EIO);
       }},
  };
  for (const Case& c : cases) {
    KR_FilePtr cached, plain;
    ASSERT_EQ(KR_FileCacheOpen(cached, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS)
        << c.name;
    c.use(cached.get());
    ASSERT_EQ(KR_FileClose(cached), KR_SUCCESS) << c.name;
    ASSERT_EQ(KR_FileCacheOpenCount(), 1u) << c.name;
    ASSERT_EQ(KR_FileOpen(plain, "/zentu/day.log", kWriteAlways, nullptr), KR_SUCCESS);
    EXPECT_EQ(KR_FileLock(plain.get(), 0, 100, false), KR_SUCCESS) << c.name;
  }
}

// A child shares the open files of its parent, locks included, and may lock through a handle it took
// along where the parent's handle never hears of it: a handle older than a fork is unlocked whole on its
// return, as before.
TEST_F(KrFileCache, HandleOlderThanAForkIsUnlockedWholeOnItsReturn) {
  KR_FilePtr cached;
  ASSERT_EQ(KR_FileCacheOpen(cached, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS);
  int locked[2], done[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    if (KR_FileLock(cached.get(), 0, 1, false) != KR_SUCCESS) _exit(1);
    if (write(locked[1], "x", 1) != 1) _exit(2);
    (void)!read(done[0], &c, 1);  // holds the open file until the parent has looked
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  ASSERT_EQ(KR_FileClose(cached), KR_SUCCESS);
  KR_FilePtr plain;
  ASSERT_EQ(KR_FileOpen(plain, "/zentu/day.log", kWriteAlways, nullptr), KR_SUCCESS);
  EXPECT_EQ(KR_FileLock(plain.get(), 0, 1, false), KR_SUCCESS);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {locked[0], locked[1], done[0], done[1]})
    close(fd);
}

namespace {

// Counts the calls of one entry of the system-call table made by the thread that created the counter (the
// cache's background thread may look at its files meanwhile).
template <auto Member>
class CallCounter {
 public:
  using Fn = typename KR_SysOverride<Member>::Fn;
  CallCounter() : override_(Counting()) {
    real_ = override_.original();
    counted_ = std::this_thread::get_id();
    calls_ = 0;
  }
  int calls() const { return calls_.load(); }

 private:
  template <typename R, typename... A>
  static auto Make(R (*)(A...)) {
    return +[](A... a) -> R {
      if (std::this_thread::get_id() == counted_) ++calls_;
      return real_(a...);
    };
  }
  static Fn Counting() { return Make(Fn{}); }
  KR_SysOverride<Member> override_;
  static inline Fn real_ = nullptr;
  static inline std::thread::id counted_;
  static inline std::atomic<int> calls_{0};
};

}  // namespace

// An open answered from the cache asks the file system one question: the stat of its name, which both
// resolves the name and tells whether the file there is still the one the cached handle has open. Giving
// back a handle that holds no lock costs nothing.
TEST_F(KrFileCache, CachedOpenCostsOneStat) {
  KR_FilePtr f;
  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);

  CallCounter<&KR_SysCalls::stat> stats;
  CallCounter<&KR_SysCalls::fstat> fstats;
  CallCounter<&KR_SysCalls::fcntl_lock> locks;
  CallCounter<&KR_SysCalls::open> opens;
  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", kWriteAlways, &kRandom, 60000), KR_SUCCESS);
  uint64_t dev = 0, ino = 0;
  ASSERT_EQ(KR_FileIdentity(f.get(), &dev, &ino), KR_SUCCESS);
  ASSERT_EQ(KR_FileLock(f.get(), 0, 1, false), KR_SUCCESS);
  ASSERT_EQ(KR_FileUnlock(f.get(), 0, 1), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
  EXPECT_EQ(stats.calls(), 1);
  EXPECT_EQ(fstats.calls(), 0);
  EXPECT_EQ(locks.calls(), 2);  // the caller's lock and unlock; the cache added none
  EXPECT_EQ(opens.calls(), 0);
  struct stat st;
  ASSERT_EQ(stat(root_.Path("day.log").c_str(), &st), 0);
  EXPECT_EQ(ino, static_cast<uint64_t>(st.st_ino));
}

// A file renamed away and created anew keeps its link count, so only its name tells that it was replaced:
// the write must reach the new file, not the renamed one. Through a spelling that the resolution finds
// case-blind as well.
TEST_F(KrFileCache, FileRenamedAwayAndRecreatedIsReopenedForWriting) {
  for (const char* spelling : {"/zentu/day.log", "/zentu/DAY.LOG"}) {
    root_.Write("day.log", "old");
    KR_FilePtr f;
    ASSERT_EQ(KR_FileCacheOpen(f, spelling, kWriteAlways, &kRandom, 60000), KR_SUCCESS);
    ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
    ASSERT_EQ(rename(root_.Path("day.log").c_str(), root_.Path("day.bak").c_str()), 0);
    root_.Write("day.log", "new");

    ASSERT_EQ(KR_FileCacheOpen(f, spelling, kWriteAlways, &kRandom, 60000), KR_SUCCESS);
    ASSERT_EQ(KR_FileWrite(f.get(), 3, "+", 1, nullptr), KR_SUCCESS);
    ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
    EXPECT_EQ(root_.Read("day.log"), "new+") << spelling;
    EXPECT_EQ(root_.Read("day.bak"), "old") << spelling;
    EXPECT_EQ(KR_FileCacheFlushAll(), KR_SUCCESS);
  }
}

// An open whose caller checks the path itself asks the file system nothing while the cache has the handle;
// the caller's check then tells a replaced file (KR_ESTALE) and the next open reaches the file now at the
// path. A file renamed over or deleted is told at once; one moved away, with another put in its place,
// once a tenth of a second has passed since the path was last asked. For lent handles and duplicates.
TEST_F(KrFileCache, CallerCheckedOpenTellsAReplacedFileUnderTheLock) {
  enum class Troca { kRenamedOver, kDeleted, kMovedAway };
  const KR_FileOptions shared{0, KR_FILE_HINT_RANDOM, false};
  for (const int access : {KR_FILE_RDWR | KR_FILE_OPEN_EXISTING, KR_FILE_READ | KR_FILE_OPEN_EXISTING}) {
    for (const Troca troca : {Troca::kRenamedOver, Troca::kDeleted, Troca::kMovedAway}) {
      SCOPED_TRACE(testing::Message() << "access " << access << " case " << static_cast<int>(troca));
      const int flags = access | KR_FILE_CALLER_CHECKS_PATH;
      root_.Write("day.log", "old");
      KR_FilePtr f;
      ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", flags, &shared, 60000), KR_SUCCESS);
      int64_t size = 0;
      ASSERT_EQ(KR_FileCacheCheckPath(f.get(), &size), KR_SUCCESS);
      EXPECT_EQ(size, 3);
      ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
      {
        CallCounter<&KR_SysCalls::stat> stats;
        CallCounter<&KR_SysCalls::statx> statxs;
        CallCounter<&KR_SysCalls::open> opens;
        ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", flags, &shared, 60000), KR_SUCCESS);
        EXPECT_EQ(stats.calls() + statxs.calls() + opens.calls(), 0);
        ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
      }
      switch (troca) {
        case Troca::kRenamedOver:
          root_.Write("day.new", "new!");
          ASSERT_EQ(rename(root_.Path("day.new").c_str(), root_.Path("day.log").c_str()), 0);
          break;
        case Troca::kDeleted:
          ASSERT_EQ(unlink(root_.Path("day.log").c_str()), 0);
          root_.Write("day.log", "new!");
          break;
        case Troca::kMovedAway:
          ASSERT_EQ(rename(root_.Path("day.log").c_str(), root_.Path("day.bak").c_str()), 0);
          root_.Write("day.log", "new!");
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          break;
      }
      ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", flags, &shared, 60000), KR_SUCCESS);
      EXPECT_EQ(KR_FileCacheCheckPath(f.get(), &size), KR_ESTALE);
      ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
      ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", flags, &shared, 60000), KR_SUCCESS);
      ASSERT_EQ(KR_FileCacheCheckPath(f.get(), &size), KR_SUCCESS);
      EXPECT_EQ(size, 4);
      EXPECT_EQ(ReadAll(f.get()), "new!");
      ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
      EXPECT_EQ(KR_FileCacheFlushAll(), KR_SUCCESS);
    }
  }
}

TEST_F(KrFileCache, SharedReadOnlyOpensGetDuplicates) {
  root_.Write("day.log", "0123456789");
  OpenCounter opens;
  const KR_FileOptions shared{0, KR_FILE_HINT_RANDOM, false};
  const int ro = KR_FILE_READ | KR_FILE_OPEN_EXISTING;  // 0x62
  KR_FilePtr a, b;
  ASSERT_EQ(KR_FileCacheOpen(a, "/zentu/day.log", ro, &shared, 60000), KR_SUCCESS);
  ASSERT_EQ(KR_FileCacheOpen(b, "/zentu/day.log", ro, &shared, 60000), KR_SUCCESS);
  EXPECT_EQ(opens.count(), 1);
  int64_t pos;
  ASSERT_EQ(KR_FileSeek(a.get(), 3, 0, &pos), KR_SUCCESS);
  ASSERT_EQ(KR_FileSeek(b.get(), 0, 1, &pos), KR_SUCCESS);
  EXPECT_EQ(pos, 0);
  const int before = OpenDescriptors();
  ASSERT_EQ(KR_FileClose(a), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(b), KR_SUCCESS);
  EXPECT_EQ(OpenDescriptors(), before - 2);  // the duplicates are closed for real
  EXPECT_EQ(KR_FileCacheOpenCount(), 1u);    // the cached handle stays

  ASSERT_EQ(KR_FileCacheOpen(a, "/zentu/day.log", ro, &shared, 60000), KR_SUCCESS);
  EXPECT_EQ(opens.count(), 1);
  EXPECT_EQ(ReadAll(a.get()), "0123456789");
}

TEST_F(KrFileCache, CreationFlagsAndErrorsAreHonoured) {
  root_.Write("day.log", "abc");
  KR_FilePtr f;
  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", kWriteAlways, nullptr, 60000), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
  // Truncating and exclusive creation happen on the disk even when a handle is cached.
  EXPECT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", KR_FILE_RDWR | KR_FILE_CREATE_NEW, nullptr, 60000),
            KR_EEXIST);
  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", KR_FILE_RDWR | KR_FILE_CREATE_ALWAYS, nullptr, 60000),
            KR_SUCCESS);
  EXPECT_EQ(ReadAll(f.get()), "");
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
  EXPECT_EQ(root_.Read("day.log"), "");

  EXPECT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", 0x3 | KR_FILE_OPEN_EXISTING, nullptr, 1000), KR_EINVAL);
  EXPECT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", KR_FILE_READ | 0x40, nullptr, 1000), KR_EINVAL);
  EXPECT_EQ(KR_FileCacheOpen(f, "/zentu/missing", KR_FILE_RDWR | KR_FILE_OPEN_EXISTING, nullptr, 1000),
            KR_ENOENT);
  EXPECT_FALSE(f);
}

TEST_F(KrFileCache, ForkedChildStartsWithAnEmptyCache) {
  KR_FilePtr f;
  ASSERT_EQ(KR_FileCacheOpen(f, "/zentu/day.log", kWriteAlways, nullptr, 60000), KR_SUCCESS);
  ASSERT_EQ(KR_FileLock(f.get(), 0, 1, false), KR_SUCCESS);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reusing the parent's open file would share its lock and let the child in.
    if (KR_FileCacheOpenCount() != 0) _exit(1);
    KR_FilePtr mine;
    if (KR_FileCacheOpen(mine, "/zentu/day.log", kWriteAlways, nullptr, 60000) != KR_SUCCESS) _exit(2);
    if (KR_FileLock(mine.get(), 0, 1, false) != KR_EAGAIN) _exit(3);
    if (KR_FileClose(mine) != KR_SUCCESS) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
}

// Several threads append records to a few log files as the transaction log does: open through the cache,
// lock byte 0, append at the end, unlock, close. Every record must arrive whole and exactly once.
TEST_F(KrFileCache, ConcurrentOpenLockAppendClose) {
  constexpr int kThreads = 6, kEach = 150, kFiles = 3, kRecord = 16;
  for (const char* dir : {"/zentu/log/a", "/zentu/log/b", "/zentu/log/c"})
    ASSERT_EQ(KR_PathCreateDirectory(dir), KR_SUCCESS);
  const int fds_before = OpenDescriptors();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        char path[64];
        snprintf(path, sizeof path, "/zentu/log/%c/Day%d.LOG", 'a' + (i % kFiles), i % kFiles);
        KR_FilePtr f;
        unsigned keep = static_cast<unsigned>((t * 7 + i) % 40);
        if (KR_FileCacheOpen(f, path, kWriteAlways, &kRandom, keep) != KR_SUCCESS ||
            KR_FileLock(f.get(), 0, 1, true) != KR_SUCCESS) {
          ++failures;
          continue;
        }
        int64_t end = 0;
        char rec[kRecord + 1];
        snprintf(rec, sizeof rec, "T%02dI%05d......\n", t, i);
        if (KR_FileSeek(f.get(), 0, 2, &end) != KR_SUCCESS ||
            KR_FileWrite(f.get(), end, rec, kRecord, nullptr) != KR_SUCCESS ||
            KR_FileUnlock(f.get(), 0, 1) != KR_SUCCESS || KR_FileClose(f) != KR_SUCCESS)
          ++failures;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<std::string> seen;
  size_t total = 0;
  for (int k = 0; k < kFiles; ++k) {
    std::string dir(1, static_cast<char>('a' + k));
    std::string data = root_.Read("log/" + dir + "/Day" + std::to_string(k) + ".LOG");
    ASSERT_EQ(data.size() % kRecord, 0u);
    for (size_t off = 0; off < data.size(); off += kRecord) {
      std::string rec = data.substr(off, kRecord);
      EXPECT_EQ(rec.substr(9), "......\n") << rec;
      int t = -1, i = -1;
      EXPECT_EQ(sscanf(rec.c_str(), "T%2dI%5d", &t, &i), 2) << rec;
      EXPECT_EQ(i % kFiles, k) << rec;
      seen.insert(rec.substr(0, 9));
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(seen.size(), total);

  ASSERT_EQ(KR_FileCacheFlushAll(), KR_SUCCESS);
  EXPECT_EQ(OpenDescriptors(), fds_before);
}
