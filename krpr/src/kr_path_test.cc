/*
 * Exercises the path layer through its public calls, with every "/zentu" path mapped below the
 * folder that KR_TestRoot sets up and that KR_PathRoot then reports. Files are made with
 * root.Write and checked with root.Read, root.Path, std::filesystem or stat, so the results are
 * compared against the real layout on disk. Failures of system calls are faked with
 * KR_SysOverride, which swaps one KR_SysCalls entry while the override object lives; original()
 * gives the previous entry so a fake can pass some calls through. Helpers at the top resolve one
 * name, list a whole search and read the umask.
 */
#include "kr_path.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kr_file.h"
#include "kr_sys.h"
#include "testsupport/kr_testroot.h"

namespace fs = std::filesystem;

namespace {

// Uses EXPECT rather than ASSERT so that one failing row of a table still lets the other rows run,
// and tags the failure with the input path.
std::string Resolve(const char* path) {
  char out[KR_PATH_MAX];
  int rc = KR_PathResolve(path, out, sizeof out);
  EXPECT_EQ(rc, KR_SUCCESS) << path;
  return out;
}

// Drains a search to the end: each Next result is collected until Next stops returning success. A
// name longer than 255 bytes would end the loop with KR_ENAMETOOLONG, and the KR_FINISHED check
// would then fail.
std::vector<std::string> FindAll(const std::string& pattern) {
  std::vector<std::string> names;
  KR_PathFind find;
  EXPECT_EQ(find.First(pattern.c_str()), KR_SUCCESS) << pattern;
  char name[256];
  int rc;
  while ((rc = find.Next(name, sizeof name)) == KR_SUCCESS)
    names.push_back(name);
  EXPECT_EQ(rc, KR_FINISHED);
  return names;
}

// The umask can only be read by setting it, so it is set to 0 and the old value is put straight
// back; the tests compare new modes against requested & ~umask.
mode_t CurrentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

}  // namespace

// ---- Root and resolution --------------------------------------------------------------------------------

TEST(KrPath, RootMapping) {
  KR_TestRoot root;
  const std::string r = root.root();
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"/zentu/x", r + "/x"},
      {"/zentu/./x", r + "/x"},
      {"\\zentu\\x", r + "/x"},
      {"\\Zentu\\x", r + "/x"},
      {"/ZENTU/config//audit.ini", r + "/config/audit.ini"},
      {"/zentu", r},
      {"/zentu/", r},
      {"../config/Calvane/x", r + "/config/Calvane/x"},
      {"..\\config\\Calvane\\x", r + "/config/Calvane/x"},
      // Not the root: similar names, other absolute paths, relative paths.
      {"/zentux/a", "/zentux/a"},
      {"/no-such-top/zentu/a", "/no-such-top/zentu/a"},
      {"config/a.ini", "config/a.ini"},
      {"./a", "a"},
      // Separators and "." alone.
      {"/", "/"},
      {"\\/.", "/"},
      {".", "."},
      {"./", "."},
      {"a/./b//c\\", "a/b/c"},
      {"//zentu//.//x/.", r + "/x"},
  };
  // Nothing below the test root exists under these names, so every result keeps the given spelling
  // and only the mapping rules decide it. "zentu" maps to the root only as the first component,
  // which is why "/zentux/a" and "/no-such-top/zentu/a" stay as they are.
  for (const Case& c : cases)
    EXPECT_EQ(Resolve(c.in), c.want) << c.in;
}

TEST(KrPath, RootComesFromTheEnvironmentOnEveryCall) {
  KR_TestRoot root;
  char out[KR_PATH_MAX];
  ASSERT_EQ(KR_PathRoot(out, sizeof out), KR_SUCCESS);
  EXPECT_EQ(std::string(out), root.root());

  // The two trailing slashes must be stripped, giving back exactly the root the test root object
  // set.
  setenv("ZENTU_ROOT", (root.root() + "//").c_str(), 1);
  ASSERT_EQ(KR_PathRoot(out, sizeof out), KR_SUCCESS);
  EXPECT_EQ(std::string(out), root.root());

  // A relative value and an empty value are both rejected as not absolute and fall back to the
  // default.
  for (const char* not_absolute : {"relative/root", ""}) {
    setenv("ZENTU_ROOT", not_absolute, 1);
    ASSERT_EQ(KR_PathRoot(out, sizeof out), KR_SUCCESS);
    EXPECT_STREQ(out, "/zentu") << not_absolute;
  }
  unsetenv("ZENTU_ROOT");
  ASSERT_EQ(KR_PathRoot(out, sizeof out), KR_SUCCESS);
  EXPECT_STREQ(out, "/zentu");
  // With the default root "/zentu", a root path maps onto itself.
  EXPECT_EQ(Resolve("/zentu/config/x"), "/zentu/config/x");
}

// A resolved name resolves to itself, also when the root sits in a folder named zentu: the file layer
// resolves what the ini and log layers already resolved. Nothing below the made-up root exists, so the
// names keep their spelling and nothing is created.
TEST(KrPath, ResolvedNamesResolveToThemselves) {
  KR_TestRoot tmp;
  // The made-up root carries the process id, so it differs between processes, and the setenv
  // replaces the root that tmp made visible.
  const std::string nested = "/zentu/prod-" + std::to_string(getpid());
  setenv("ZENTU_ROOT", nested.c_str(), 1);
  const std::string once = Resolve("/zentu/./config/audit.ini");
  EXPECT_EQ(once, nested + "/config/audit.ini");
  EXPECT_EQ(Resolve(once.c_str()), once);
  // Both lines below show that a path already below the root is not mapped a second time. With pid
  // 4321, "/zentu/prod-4321x/a" is not below "/zentu/prod-4321", so its first component "zentu"
  // maps as usual to "/zentu/prod-4321/prod-4321x/a".
  EXPECT_EQ(Resolve(nested.c_str()), nested);
  // A name that merely starts with the root's text is not below it, and is mapped as usual.
  EXPECT_EQ(Resolve((nested + "x/a").c_str()), nested + "/prod-" + std::to_string(getpid()) + "x/a");
}

TEST(KrPath, CaseBlindResolution) {
  KR_TestRoot root;
  root.Write("config/calvane.ini", "a");
  root.Write("config/Calvane/00000001/calvane.ini", "b");
  // Two names in one folder that differ only in case. Without an exact match, "A.INI" picks
  // "A.ini", because 'A' (0x41) sorts before 'a' (0x61).
  root.Write("config/Both/A.ini", "upper");
  root.Write("config/Both/a.ini", "lower");
  const std::string r = root.root();

  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"/zentu/config/Calvane.ini", r + "/config/calvane.ini"},
      {"\\ZENTU\\CONFIG\\CALVANE.INI", r + "/config/calvane.ini"},
      {"/zentu/config/calvane/00000001/CALVANE.ini", r + "/config/Calvane/00000001/calvane.ini"},
      // A missing tail keeps its spelling below the existing folders found case-blind.
      {"/zentu/Config/New.ini", r + "/config/New.ini"},
      {"/zentu/CONFIG/NewDir/New.ini", r + "/config/NewDir/New.ini"},
      // The exact name wins over a name that differs in case; without an exact one, byte order decides.
      {"/zentu/config/both/a.ini", r + "/config/Both/a.ini"},
      {"/zentu/config/both/A.ini", r + "/config/Both/A.ini"},
      {"/zentu/config/both/A.INI", r + "/config/Both/A.ini"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Resolve(c.in), c.want) << c.in;

  // Creating through another spelling lands in the existing folder.
  KR_FilePtr f;
  // Create-new through "Config" must find the existing "config" folder. The two checks after it
  // show that the file landed there and that no second folder spelled "Config" appeared.
  ASSERT_EQ(KR_FileOpen(f, "/zentu/Config/New.ini", KR_FILE_WRITE | KR_FILE_CREATE_NEW, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
  EXPECT_TRUE(fs::exists(root.Path("config/New.ini")));
  EXPECT_FALSE(fs::exists(root.Path("Config")));
}

TEST(KrPath, ResolveRefusesWhatDoesNotFit) {
  KR_TestRoot root;
  const std::string want = root.root() + "/abc";
  // Room for the result plus its NUL. Passing want.size() one line later is one byte short, which
  // must fail and leave out as an empty string.
  std::vector<char> out(want.size() + 1);
  EXPECT_EQ(KR_PathResolve("/zentu/abc", out.data(), out.size()), KR_SUCCESS);
  EXPECT_EQ(std::string(out.data()), want);
  EXPECT_EQ(KR_PathResolve("/zentu/abc", out.data(), want.size()), KR_ENAMETOOLONG);
  EXPECT_STREQ(out.data(), "");

  // A single 4096-byte component pushes the result past KR_PATH_MAX. The call must refuse it even
  // though the 8192-byte buffer could hold it.
  std::string huge = "/zentu/" + std::string(KR_PATH_MAX, 'a');
  char big[KR_PATH_MAX * 2];
  EXPECT_EQ(KR_PathResolve(huge.c_str(), big, sizeof big), KR_ENAMETOOLONG);
  EXPECT_EQ(KR_PathResolve("", big, sizeof big), KR_EINVAL);
  EXPECT_EQ(KR_PathResolve(nullptr, big, sizeof big), KR_EINVAL);
}

// ---- Existence, attributes, folders ---------------------------------------------------------------------

TEST(KrPath, ExistsAndAttributes) {
  KR_TestRoot root;
  root.Write("log/day.log", std::string(1234, 'x'));
  EXPECT_EQ(KR_PathExists("/zentu/LOG/Day.log"), KR_SUCCESS);
  EXPECT_EQ(KR_PathExists("/zentu/log"), KR_SUCCESS);
  EXPECT_EQ(KR_PathExists("/zentu/log/missing"), KR_ENOENT);
  // A path that runs through a regular file reports KR_ENOENT, not a not-a-folder code.
  EXPECT_EQ(KR_PathExists("/zentu/log/day.log/below"), KR_ENOENT);

  KR_PathAttributes a;
  ASSERT_EQ(KR_PathGetAttributes("/zentu/log/DAY.LOG", &a), KR_SUCCESS);
  EXPECT_EQ(a.size, 1234u);
  EXPECT_FALSE(a.is_dir);
  struct stat st;
  ASSERT_EQ(stat(root.Path("log/day.log").c_str(), &st), 0);
  // The identity fields must equal stat's values for the same file, reached here through a
  // different spelling of its name.
  EXPECT_EQ(a.ino, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(a.dev, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(a.mtime.tv_sec, st.st_mtim.tv_sec);

  struct tm tm;
  // Starting at -1 proves that KR_PathLocalTime actually wrote the milliseconds.
  int ms = -1;
  ASSERT_EQ(KR_PathLocalTime(a.mtime, &tm, &ms), KR_SUCCESS);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
  // tm_year counts from 1900, so 120 rules out a zeroed struct or the epoch, which would give 70.
  EXPECT_GE(tm.tm_year, 120);

  ASSERT_EQ(KR_PathGetAttributes("/zentu/log", &a), KR_SUCCESS);
  EXPECT_TRUE(a.is_dir);
  EXPECT_EQ(KR_PathGetAttributes("/zentu/log/missing", &a), KR_ENOENT);
}

TEST(KrPath, CreateDirectoryWithParents) {
  KR_TestRoot root;
  root.Write("config/file", "x");
  ASSERT_EQ(KR_PathCreateDirectory("/zentu/Config/Calvane/00000001"), KR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(root.Path("config/Calvane/00000001")));
  struct stat st;
  ASSERT_EQ(stat(root.Path("config/Calvane").c_str(), &st), 0);
  // Mode is 0770 less the umask; with umask 022 that is 0750. The intermediate "Calvane" folder is
  // checked, so created parents get the same mode.
  EXPECT_EQ(st.st_mode & 0777, 0770u & ~CurrentUmask());

  EXPECT_EQ(KR_PathCreateDirectory("/zentu/config/calvane/00000001"), KR_SUCCESS);  // exists: success
  EXPECT_EQ(KR_PathCreateDirectory("/zentu/config/file"), KR_EEXIST);
  // The existing file "file" is a parent here rather than the target, hence KR_ENOTDIR instead of
  // KR_EEXIST.
  EXPECT_EQ(KR_PathCreateDirectory("/zentu/config/file/below"), KR_ENOTDIR);

  KR_SysOverride<&KR_SysCalls::mkdir> denied(+[](const char*, mode_t) -> int {
    errno = EACCES;
    return -1;
  });
  // The errno from the faked mkdir comes back as the matching KR code. The first missing folder
  // "audit" already fails, so nothing appears on disk.
  EXPECT_EQ(KR_PathCreateDirectory("/zentu/audit/new"), KR_EACCES);
  EXPECT_FALSE(fs::exists(root.Path("audit")));
}

// ---- Rename, delete, copy -------------------------------------------------------------------------------

TEST(KrPath, RenameWithoutReplaceNeverReplaces) {
  KR_TestRoot root;
  root.Write("tmp/a", "source");
  root.Write("tmp/b", "target");
  EXPECT_EQ(KR_PathRename("/zentu/tmp/a", "/zentu/tmp/b", 0), KR_EEXIST);
  // Copy permission does not lift the no-replace rule. "TMP/B" resolves case-blind to the existing
  // tmp/b.
  EXPECT_EQ(KR_PathRename("/zentu/tmp/a", "/zentu/TMP/B", KR_RENAME_COPY_ALLOWED), KR_EEXIST);
  EXPECT_EQ(root.Read("tmp/a"), "source");
  EXPECT_EQ(root.Read("tmp/b"), "target");

  // The same holds on file systems without RENAME_NOREPLACE (link + unlink in its place).
  {
    // Answering EINVAL makes rename_noreplace look unsupported. The fallback must still refuse an
    // existing target and still move to a free one.
    KR_SysOverride<&KR_SysCalls::rename_noreplace> unsupported(+[](const char*, const char*) -> int {
      errno = EINVAL;
      return -1;
    });
    EXPECT_EQ(KR_PathRename("/zentu/tmp/a", "/zentu/tmp/b", 0), KR_EEXIST);
    EXPECT_EQ(root.Read("tmp/b"), "target");
    EXPECT_EQ(KR_PathRename("/zentu/tmp/a", "/zentu/tmp/c", 0), KR_SUCCESS);
    EXPECT_EQ(root.Read("tmp/c"), "source");
    EXPECT_FALSE(fs::exists(root.Path("tmp/a")));
  }

  EXPECT_EQ(KR_PathRename("/zentu/tmp/c", "/zentu/tmp/b", KR_RENAME_REPLACE), KR_SUCCESS);
  EXPECT_EQ(root.Read("tmp/b"), "source");
  EXPECT_FALSE(fs::exists(root.Path("tmp/c")));

  EXPECT_EQ(KR_PathRename("/zentu/tmp/missing", "/zentu/tmp/d", 0), KR_ENOENT);
  // 4 lies outside both defined flag bits.
  EXPECT_EQ(KR_PathRename("/zentu/tmp/b", "/zentu/tmp/d", 4), KR_EINVAL);
  // A case-only spelling of the same entry is the entry itself.
  EXPECT_EQ(KR_PathRename("/zentu/tmp/b", "/zentu/tmp/B", 0), KR_SUCCESS);
  // "tmp/B" resolves to tmp/b itself, so source and target are one entry and the rename succeeds
  // without replacing anything.
  EXPECT_EQ(root.Read("tmp/b"), "source");
}

TEST(KrPath, RenameAcrossFileSystemsCopiesOnlyWhenAllowed) {
  KR_TestRoot root;
  root.Write("tmp/a", "payload");
  root.Write("tmp/taken", "keep");
  // Every rename crosses file systems but the last step of a copy, which stays inside one folder.
  static int (*real_rename)(const char*, const char*) = nullptr;
  static int (*real_noreplace)(const char*, const char*) = nullptr;
  KR_SysOverride<&KR_SysCalls::rename> rn(+[](const char* from, const char* to) -> int {
    if (strstr(from, ".krcopy-") != nullptr) return real_rename(from, to);
    errno = EXDEV;
    return -1;
  });
  KR_SysOverride<&KR_SysCalls::rename_noreplace> nr(+[](const char* from, const char* to) -> int {
    if (strstr(from, ".krcopy-") != nullptr) return real_noreplace(from, to);
    errno = EXDEV;
    return -1;
  });
  real_rename = rn.original();
  real_noreplace = nr.original();

  EXPECT_EQ(KR_PathRename("/zentu/tmp/a", "/zentu/tmp/b", 0), KR_EXDEV);
  // KR_RENAME_REPLACE alone does not permit the copy fallback.
  EXPECT_EQ(KR_PathRename("/zentu/tmp/a", "/zentu/tmp/b", KR_RENAME_REPLACE), KR_EXDEV);
  EXPECT_EQ(root.Read("tmp/a"), "payload");
  EXPECT_FALSE(fs::exists(root.Path("tmp/b")));

  // The copy fallback keeps the no-replace rule: the taken target keeps its content and the source
  // stays.
  EXPECT_EQ(KR_PathRename("/zentu/tmp/a", "/zentu/tmp/taken", KR_RENAME_COPY_ALLOWED), KR_EEXIST);
  EXPECT_EQ(root.Read("tmp/taken"), "keep");
  EXPECT_TRUE(fs::exists(root.Path("tmp/a")));

  EXPECT_EQ(KR_PathRename("/zentu/tmp/a", "/zentu/tmp/b", KR_RENAME_COPY_ALLOWED), KR_SUCCESS);
  EXPECT_EQ(root.Read("tmp/b"), "payload");
  EXPECT_FALSE(fs::exists(root.Path("tmp/a")));

  // With both flags the copy replaces an existing target and then deletes the source.
  EXPECT_EQ(KR_PathRename("/zentu/tmp/b", "/zentu/tmp/taken", KR_RENAME_COPY_ALLOWED | KR_RENAME_REPLACE),
            KR_SUCCESS);
  EXPECT_EQ(root.Read("tmp/taken"), "payload");
  EXPECT_FALSE(fs::exists(root.Path("tmp/b")));
}

TEST(KrPath, DeleteMakesReadOnlyFilesWritableFirst) {
  KR_TestRoot root;
  root.Write("tmp/ro", "x");
  ASSERT_EQ(chmod(root.Path("tmp/ro").c_str(), 0444), 0);
  // Counts every chmod made through KR_SysCalls. Deleting the 0444 file must make exactly one,
  // passed on to the real chmod so the delete can go ahead.
  static int chmod_calls = 0;
  static int (*real_chmod)(const char*, mode_t) = nullptr;
  KR_SysOverride<&KR_SysCalls::chmod> counting(+[](const char* p, mode_t m) -> int {
    ++chmod_calls;
    return real_chmod(p, m);
  });
  real_chmod = counting.original();
  EXPECT_EQ(KR_PathDelete("/zentu/TMP/RO"), KR_SUCCESS);
  EXPECT_EQ(chmod_calls, 1);
  EXPECT_FALSE(fs::exists(root.Path("tmp/ro")));
  // A second delete of the same name reports KR_ENOENT.
  EXPECT_EQ(KR_PathDelete("/zentu/tmp/ro"), KR_ENOENT);
}

TEST(KrPath, CopyKeepsTargetWholeOnFailure) {
  KR_TestRoot root;
  // 307200 bytes of varied values, so a copy that dropped, repeated or shifted a block would not
  // compare equal.
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  root.Write("config/src.bin", big);
  ASSERT_EQ(chmod(root.Path("config/src.bin").c_str(), 0640), 0);
  root.Write("config/old.bin", "old");

  EXPECT_EQ(KR_PathCopy("/zentu/config/SRC.bin", "/zentu/config/dst.bin", true), KR_SUCCESS);
  EXPECT_EQ(root.Read("config/dst.bin"), big);
  struct stat st;
  ASSERT_EQ(stat(root.Path("config/dst.bin").c_str(), &st), 0);
  // The source's permission bits, 0640, must reappear on the copy.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(KR_PathCopy("/zentu/config/src.bin", "/zentu/config/old.bin", true), KR_EEXIST);
  EXPECT_EQ(root.Read("config/old.bin"), "old");

  {
    // The disk fills half-way: the old target stays as it was and no half copy is left anywhere.
    KR_SysOverride<&KR_SysCalls::pwrite> full(+[](int, const void*, size_t, off_t off) -> ssize_t {
      // Each write below offset 131072 claims 1024 bytes without writing them; the first write at
      // or past it gets ENOSPC. With 307200 bytes to copy, the copy must fail partway and report
      // KR_ENOSPC.
      if (off < 128 * 1024) return 1024;
      errno = ENOSPC;
      return -1;
    });
    EXPECT_EQ(KR_PathCopy("/zentu/config/src.bin", "/zentu/config/old.bin", false), KR_ENOSPC);
  }
  EXPECT_EQ(root.Read("config/old.bin"), "old");
  // The listing shows that no temporary name from the failed copy was left in the folder.
  std::vector<std::string> left = FindAll(root.Path("config/*"));
  EXPECT_EQ(left, (std::vector<std::string>{"dst.bin", "old.bin", "src.bin"}));

  EXPECT_EQ(KR_PathCopy("/zentu/config/src.bin", "/zentu/config/old.bin", false), KR_SUCCESS);
  EXPECT_EQ(root.Read("config/old.bin"), big);
  EXPECT_EQ(KR_PathCopy("/zentu/config/missing", "/zentu/config/x", false), KR_ENOENT);
  // A folder as the source gives KR_EISDIR.
  EXPECT_EQ(KR_PathCopy("/zentu/config", "/zentu/x", false), KR_EISDIR);
}

// ---- Pattern search -------------------------------------------------------------------------------------

TEST(KrPath, PatternMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"????????.cnf", "00000001.cnf", true},
      {"????????.cnf", "ABCDEFGH.CNF", true},
      {"????????.cnf", "0000001.cnf", false},
      {"????????.cnf", "000000012.cnf", false},
      {"*.cnf", ".cnf", true},
      {"*.cnf", "a.cnf.bak", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYbc", true},
      {"a*b*c", "aXXbYYb", false},
      {"*a", "bbbbba", true},
      {"arq_*.msg", "ARQ_0001.MSG", true},
      {"", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KR_PathMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(KrPath, FindIteratesMatchingNames) {
  KR_TestRoot root;
  for (const char* n : {"00000001.cnf", "ABCDEFGH.CNF", "short.cnf", "00000002.cnf.bak", "x.ini"})
    root.Write(std::string("config/") + n, "x");
  // "short.cnf" has five characters before ".cnf", and "00000002.cnf.bak" has a tail. Results come
  // in byte order: '0' < 'A' < 's'.
  EXPECT_EQ(FindAll("/zentu/config/????????.cnf"),
            (std::vector<std::string>{"00000001.cnf", "ABCDEFGH.CNF"}));
  EXPECT_EQ(FindAll("\\Zentu\\Config\\*.CNF"),
            (std::vector<std::string>{"00000001.cnf", "ABCDEFGH.CNF", "short.cnf"}));
  EXPECT_TRUE(FindAll("/zentu/config/*.emv").empty());

  KR_PathFind find;
  // A null or empty buffer, and any call before First, give KR_EINVAL.
  EXPECT_EQ(find.Next(nullptr, 0), KR_EINVAL);
  char name[8];
  EXPECT_EQ(find.Next(name, sizeof name), KR_EINVAL);  // before First
  EXPECT_EQ(find.First("/zentu/nothing/*.cnf"), KR_ENOENT);
  ASSERT_EQ(find.First("/zentu/config/*.cnf"), KR_SUCCESS);
  EXPECT_EQ(find.Next(name, sizeof name), KR_ENAMETOOLONG);  // "00000001.cnf" needs 13 bytes
  char wide[32];
  // The name that did not fit was skipped, so the next call yields the second match.
  EXPECT_EQ(find.Next(wide, sizeof wide), KR_SUCCESS);
  EXPECT_STREQ(wide, "ABCDEFGH.CNF");
  // Directory gives the resolved folder, which has the real spelling on disk.
  EXPECT_EQ(std::string(find.Directory()), root.Path("config"));
}

// ---- Temporary files ------------------------------------------------------------------------------------

TEST(KrPath, TempFilesAreUniqueUnderManyThreads) {
  KR_TestRoot root;
  ASSERT_EQ(KR_PathCreateDirectory("/zentu/tmp"), KR_SUCCESS);
  constexpr int kThreads = 8, kEach = 100;
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread counts failures in its own slot, so only the shared name list needs the mutex.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char name[KR_PATH_MAX];
        if (KR_TempFileCreate("/zentu/TMP", "arq_", ".tmp", name, sizeof name) != KR_SUCCESS) {
          ++failures[t];
          continue;
        }
        std::lock_guard<std::mutex> lk(mu);
        names.push_back(name);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (int f : failures)
    EXPECT_EQ(f, 0);
  std::set<std::string> unique(names.begin(), names.end());
  // 8 threads times 100 creations must give 800 distinct names.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));

  const std::string prefix = root.Path("tmp/arq_");
  for (const std::string& n : names) {
    // Six generated characters plus the four of ".tmp" after the resolved prefix.
    ASSERT_EQ(n.size(), prefix.size() + 6 + 4) << n;
    EXPECT_EQ(n.compare(0, prefix.size(), prefix), 0) << n;
    EXPECT_EQ(n.substr(n.size() - 4), ".tmp");
    struct stat st;
    ASSERT_EQ(stat(n.c_str(), &st), 0) << n;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u & ~CurrentUmask());
  }
}

TEST(KrPath, TempFileNameMustFit) {
  KR_TestRoot root;
  ASSERT_EQ(KR_PathCreateDirectory("/zentu/tmp"), KR_SUCCESS);
  // The exact size is the folder and prefix, six characters, ".tmp" and the NUL. One byte less
  // must be refused before anything is created.
  const size_t exact = root.Path("tmp/ini").size() + 6 + 4 + 1;
  std::vector<char> name(exact);
  EXPECT_EQ(KR_TempFileCreate("/zentu/tmp", "ini", ".tmp", name.data(), exact - 1), KR_ENAMETOOLONG);
  EXPECT_TRUE(FindAll("/zentu/tmp/*").empty());  // nothing was created
  EXPECT_EQ(KR_TempFileCreate("/zentu/tmp", "ini", ".tmp", name.data(), exact), KR_SUCCESS);
  EXPECT_EQ(FindAll("/zentu/tmp/*").size(), 1u);
  // A missing folder gives KR_ENOENT even with room to spare.
  EXPECT_EQ(KR_TempFileCreate("/zentu/missing", "ini", ".tmp", name.data(), exact + 64), KR_ENOENT);
}

namespace {
// A global, because the capture-free fsync fake can only reach state through globals.
int g_dir_fsyncs = 0;
}  // namespace

TEST(KrPath, SyncDirectoryFsyncsTheFolderAndReportsFailures) {
  KR_TestRoot root;
  root.Write("config/a.ini", "x");
  {
    KR_SysOverride<&KR_SysCalls::fsync> count(+[](int fd) -> int {
      struct stat st;
      // Only fsyncs on folders are counted, so any file fsync does not disturb the count. The fake
      // does not call the real fsync.
      if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++g_dir_fsyncs;
      return 0;
    });
    g_dir_fsyncs = 0;
    EXPECT_EQ(KR_PathSyncDirectory("/zentu/./Config"), KR_SUCCESS);  // case-blind, below the root
    EXPECT_EQ(g_dir_fsyncs, 1);
  }
  // This runs after the counting fake is gone: a missing folder is reported before any fsync.
  EXPECT_EQ(KR_PathSyncDirectory("/zentu/missing"), KR_ENOENT);
  KR_SysOverride<&KR_SysCalls::fsync> broken(+[](int) -> int {
    errno = EIO;
    return -1;
  });
  // The EIO from fsync comes back as KR_EIO.
  EXPECT_EQ(KR_PathSyncDirectory("/zentu/config"), KR_EIO);
}
