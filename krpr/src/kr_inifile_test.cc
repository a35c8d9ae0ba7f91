// The ini files through the cache: reads, writes, the change check, the settings and flushes, failures of
// the rewrite forced through the system-call seam, and threads.
#include "kr_inifile.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kr_inifile_radixtree.h"
#include "kr_sys.h"
#include "testsupport/kr_testroot.h"

namespace {

// kIni is the path callers pass and kRel is where root_ reads and writes; Put and Get below show
// both name the same file.
constexpr char kIni[] = "/zentu/config/test.ini";
constexpr char kRel[] = "config/test.ini";

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with an empty cache, so the first lookup always reads the disk.
    KR_InifileCacheClear_internal();
    ResetSettings();
  }
  void TearDown() override {
    ResetSettings();
    KR_InifileCacheClear_internal();
  }
  static void ResetSettings() {
    // Sets 255 for settings 1 and 2 for all files (null path), the value every test starts and
    // ends from. Tests below use setting 1 with 2 to defer writes and setting 2 with 1 to turn the
    // change check off.
    ASSERT_EQ(KR_InifileCacheConfigure(nullptr, 1, 255), KR_SUCCESS);
    ASSERT_EQ(KR_InifileCacheConfigure(nullptr, 2, 255), KR_SUCCESS);
  }

  void Put(const std::string& bytes) { root_.Write(kRel, bytes); }
  std::string Disk() { return root_.Read(kRel); }
  // "<default>" is distinct from any value in these fixtures, so a missing key cannot be mistaken
  // for an empty value.
  static std::string Get(const char* section, const char* key, const char* file = kIni) {
    char buf[256];
    std::size_t n = KR_InifileGetString(section, key, "<default>", buf, sizeof buf, file);
    // The returned count is the number of characters copied, without the terminating NUL.
    EXPECT_EQ(n, std::strlen(buf));
    return buf;
  }
  // Temporary files of rewrites left in the folder.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_.Path("config"))) {
      std::string name = e.path().filename();
      // Counts entries whose names start with "ini" and end in ".tmp" with at least one byte
      // between. After a rewrite, succeeded or failed, this list must be empty.
      if (name.rfind("ini", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
        out.push_back(name);
    }
    return out;
  }

  KR_TestRoot root_;
};

// ---- Reads ----------------------------------------------------------------------------------------------

TEST_F(IniFileTest, MissingFileGivesTheDefaultAndItsLength) {
  char buf[16];
  // 8 is the length of "fallback": with no file, the default is copied and its length returned.
  EXPECT_EQ(KR_InifileGetString("s", "k", "fallback", buf, sizeof buf, kIni), 8u);
  EXPECT_STREQ(buf, "fallback");
  // A 4-byte buffer holds 3 characters and the NUL.
  EXPECT_EQ(KR_InifileGetString("s", "k", "fallback", buf, 4, kIni), 3u);  // the default is cut as well
  EXPECT_STREQ(buf, "fal");
  // A null default reads as an empty string.
  EXPECT_EQ(KR_InifileGetString("s", "k", nullptr, buf, sizeof buf, kIni), 0u);
  EXPECT_STREQ(buf, "");
  // len starts at 99 to show that KR_NOTFOUND still sets it, to 0.
  std::size_t len = 99;
  EXPECT_EQ(KR_InifileCacheGetValue(kIni, "s", "k", buf, sizeof buf, &len), KR_NOTFOUND);
  EXPECT_EQ(len, 0u);
  // An empty list is one NUL byte and a count of 0.
  EXPECT_EQ(KR_InifileGetSectionNames(buf, sizeof buf, kIni), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(KR_InifileGetInt("s", "k", -4, kIni), -4);
  EXPECT_FALSE(std::filesystem::exists(root_.Path(kRel)));  // a read never creates the file
}

TEST_F(IniFileTest, NamesAndFileNameAreCaseBlind) {
  // The file's name on disk differs from kRel only in case.
  root_.Write("config/Test.INI", "[Section]\nKey=v\n");
  // The folder and file names match without regard to case, and backslashes work as separators.
  EXPECT_EQ(Get("SECTION", "key", "/zentu/CONFIG/test.ini"), "v");
  EXPECT_EQ(Get("section", "KEY", "\\Zentu\\config\\TEST.ini"), "v");
  // The write must land in the existing Test.INI, keeping its spelling of section and key, instead
  // of creating test.ini.
  ASSERT_TRUE(KR_InifileWriteString("sEcTiOn", "kEy", "w", "/zentu/config/test.ini"));
  EXPECT_EQ(root_.Read("config/Test.INI"), "[Section]\nKey=w\n");  // the file's spelling of everything
  EXPECT_FALSE(std::filesystem::exists(root_.Path(kRel)));
}

TEST_F(IniFileTest, FileCreatedLaterInAnotherCaseIsFound) {
  // This first lookup finds no file.
  EXPECT_EQ(Get("s", "k", "/zentu/config/late.ini"), "<default>");
  root_.Write("config/LATE.ini", "[s]\nk=found\n");
  // The miss above is not kept: the file created afterwards in another case is found.
  EXPECT_EQ(Get("s", "k", "/zentu/config/late.ini"), "found");
}

TEST_F(IniFileTest, ValuesAreCutToSizeMinusOne) {
  Put("[s]\nk=abcdef\n");
  char buf[4];
  // "abcdef" in a 4-byte buffer becomes "abc" and a count of 3.
  EXPECT_EQ(KR_InifileGetString("s", "k", "", buf, sizeof buf, kIni), 3u);
  EXPECT_STREQ(buf, "abc");
  std::size_t len = 0;
  // The cache interface reports the cut as KR_ERANGE, with len giving the 3 characters copied.
  EXPECT_EQ(KR_InifileCacheGetValue(kIni, "s", "k", buf, sizeof buf, &len), KR_ERANGE);
  EXPECT_EQ(len, 3u);
  // A buffer of size 0 cannot hold even the NUL, so it is refused.
  EXPECT_EQ(KR_InifileCacheGetValue(kIni, "s", "k", buf, 0, &len), KR_EINVAL);
}

TEST_F(IniFileTest, ListsKeepTheFilesSpellingAndOrder) {
  // "top=1" forms the empty-named section and "[BETA]" repeats "Beta", so "w=4" is dropped.
  Put("top=1\n[Beta]\nx=1\n[alpha]\nY=2\nz= 3\n[BETA]\nw=4\n");
  char buf[64];
  std::size_t n = KR_InifileGetSectionNames(buf, sizeof buf, kIni);
  // The count excludes the final NUL. "Beta\0alpha\0" is 11 bytes, so n is 11 and n + 1 takes in
  // the second NUL.
  EXPECT_EQ(std::string(buf, n + 1),
            std::string("Beta\0alpha\0\0", 12));  // the empty-named section is left out
  n = KR_InifileGetKeyNames("ALPHA", buf, sizeof buf, kIni);
  EXPECT_EQ(std::string(buf, n + 1), std::string("Y\0z\0\0", 5));
  n = KR_InifileGetSection("alpha", buf, sizeof buf, kIni);
  // "z= 3" is listed as "z=3": pairs are rebuilt from the name and the value as read, not copied
  // from the line.
  EXPECT_EQ(std::string(buf, n + 1), std::string("Y=2\0z=3\0\0", 9));
  n = KR_InifileGetSection("nosuch", buf, sizeof buf, kIni);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], '\0');

  // Cut: size - 2 characters and two NULs.
  char small[7];
  // 7 bytes give 5 characters, "Y=2\0z", then two NULs, so the second name is cut and the count is
  // 5.
  EXPECT_EQ(KR_InifileGetSection("alpha", small, sizeof small, kIni), 5u);
  EXPECT_EQ(std::string(small, 7), std::string("Y=2\0z\0\0", 7));
  std::size_t len = 0;
  EXPECT_EQ(KR_InifileCacheGetKeyValues(kIni, "alpha", small, sizeof small, &len), KR_ERANGE);
  EXPECT_EQ(KR_InifileCacheGetKeys(kIni, "nosuch", small, sizeof small, &len), KR_NOTFOUND);
  // A 1-byte buffer cannot hold the two closing NULs, so the cache interface refuses it.
  EXPECT_EQ(KR_InifileCacheGetSections(kIni, small, 1, &len), KR_EINVAL);
  small[0] = 'x';
  // The older interface accepts size 1, writes one NUL and returns 0.
  EXPECT_EQ(KR_InifileGetSectionNames(small, 1, kIni), 0u);
  EXPECT_EQ(small[0], '\0');
}

TEST_F(IniFileTest, IntegerReadTakesWholeDecimalNumbersOnly) {
  // "over" is INT64_MAX + 1, and "twenty" has the value 1 written with 20 digits.
  Put("[n]\nplain=42\nneg=-17\nplus=+5\nquoted=\" 7 \"\nmixed=12abc\nhex=0x10\nempty=\nsign=-\n"
      "max=9223372036854775807\nmin=-9223372036854775808\nover=9223372036854775808\n"
      "twenty=00000000000000000001\ninner=1 2\n");
  const struct {
    const char* key;
    int64_t expected;
  } cases[] = {
      {"plain", 42}, {"neg", -17},   {"plus", 5},   {"quoted", 7},      {"mixed", -1},
      {"hex", -1},   {"empty", -1},  {"sign", -1},  {"max", INT64_MAX}, {"min", INT64_MIN},
      {"over", -1},  {"twenty", -1}, {"inner", -1}, {"missing", -1},
  };
  // From the expectations: blanks that quotes keep around a number are accepted, since " 7 " gives
  // 7; a '+' sign is accepted; "min" and "max" pass while "over" and the 20-digit "twenty" fall
  // back to -1. So do hex, trailing text, a lone sign and a space between digits.
  for (const auto& c : cases)
    EXPECT_EQ(KR_InifileGetInt("n", c.key, -1, kIni), c.expected) << c.key;
}

// A lookup of an unchanged file costs one stat and never opens the file.
std::atomic<int> g_stats{0}, g_opens{0};
// The overrides below are captureless lambdas, so the original calls are kept in globals they can
// reach.
int (*g_real_stat)(const char*, struct stat*) = nullptr;
int (*g_real_open)(const char*, int, mode_t) = nullptr;

TEST_F(IniFileTest, LookupOfUnchangedFileIsOneStat) {
  Put("[s]\nk=v\n");
  // This first lookup loads the file, so the counts below measure only lookups of a cached,
  // unchanged file.
  EXPECT_EQ(Get("s", "k"), "v");
  // The unary '+' turns the captureless lambda into the plain function pointer that the override
  // takes.
  KR_SysOverride<&KR_SysCalls::stat> st(+[](const char* p, struct stat* s) {
    ++g_stats;
    return g_real_stat(p, s);
  });
  KR_SysOverride<&KR_SysCalls::open> op(+[](const char* p, int f, mode_t m) {
    ++g_opens;
    return g_real_open(p, f, m);
  });
  // original() is read after both overrides exist and before any counted call, so the lambdas
  // never call through a null pointer.
  g_real_stat = st.original();
  g_real_open = op.original();
  g_stats = 0;
  g_opens = 0;
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Get("s", "k"), "v");
  // Ten lookups give exactly ten stats and no opens: one change check per lookup, and the cached
  // tree is served.
  EXPECT_EQ(g_stats.load(), 10);
  EXPECT_EQ(g_opens.load(), 0);

  ASSERT_EQ(KR_InifileCacheConfigure(kIni, 2, 1), KR_SUCCESS);  // change check off: not even the stat
  g_stats = 0;
  EXPECT_EQ(Get("s", "k"), "v");
  EXPECT_EQ(g_stats.load(), 0);
  // Turns the change check back on for kIni so later tests are not affected.
  ASSERT_EQ(KR_InifileCacheConfigure(kIni, 2, 255), KR_SUCCESS);
}

// ---- Writes ---------------------------------------------------------------------------------------------

const char kFixture[] =
    "; settings\r\n"
    "[General]\r\n"
    "  Name = \"  padded  \"   \r\n"
    "Mode=fast\r\n"
    "not a key line\r\n"
    "\x1a\tIndented = yes\n"
    "Quoted='single'\r"
    "\r\n"
    "[Other]\r\n"
    "a=1\r\n"
    "A=duplicate\r\n"
    "[general]\r\n"
    "Mode=repeated\r\n";

TEST_F(IniFileTest, WriteChangesOneLineAndKeepsEveryOtherByte) {
  Put(kFixture);
  // 0640 is set here so that a rewrite replacing the file with default permissions would show up
  // below.
  ASSERT_EQ(chmod(root_.Path(kRel).c_str(), 0640), 0);
  EXPECT_EQ(Get("general", "name"), "  padded  ");
  EXPECT_EQ(Get("GENERAL", "mode"), "fast");
  ASSERT_TRUE(KR_InifileWriteString("general", "MODE", "slow", kIni));
  // Apart from "Mode", only the repeated key "A=duplicate" and the repeated "[general]" block are
  // gone; every other byte, mixed endings included, is copied.
  EXPECT_EQ(Disk(),
            "; settings\r\n"
            "[General]\r\n"
            "  Name = \"  padded  \"   \r\n"
            "Mode=slow\r\n"
            "not a key line\r\n"
            "\x1a\tIndented = yes\n"
            "Quoted='single'\r"
            "\r\n"
            "[Other]\r\n"
            "a=1\r\n");
  // The cache serves the written value without waiting for a reload.
  EXPECT_EQ(Get("general", "mode"), "slow");
  struct stat st;
  ASSERT_EQ(stat(root_.Path(kRel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file keeps its permissions
  EXPECT_TRUE(Leftovers().empty());

  // A value with blanks at its ends gets the quotes that make it read back; the line keeps its layout.
  ASSERT_TRUE(KR_InifileWriteString("General", "Name", " x ", kIni));
  // The quotes are added because of the leading blank, and the indentation, spaces around '=' and
  // trailing blanks of the line stay.
  EXPECT_NE(Disk().find("  Name = \" x \"   \r\n"), std::string::npos);
  // Clearing the cache makes the next read come from disk, so the quoting is shown to read back.
  KR_InifileCacheClear_internal();
  EXPECT_EQ(Get("general", "name"), " x ");
}

TEST_F(IniFileTest, AddAndRemoveKeysAndSections) {
  // New lines take their layout from the last key line read before them: "n=v" follows "x=1", and
  // "[New]" gets "  k = v" after "  y = 2". Removing section a drops its header and key, but ";
  // about b" stays.
  const std::string base = "[a]\nx=1\n; about b\n[b]\n  y = 2\n";
  const struct {
    const char* what;
    std::function<int()> op;
    const char* expected;
  } cases[] = {
      {"add key to a section", [] { return KR_InifileWriteString("A", "n", "v", kIni); },
       "[a]\nx=1\nn=v\n; about b\n[b]\n  y = 2\n"},
      {"add section", [] { return KR_InifileWriteString("New", "k", "v", kIni); },
       "[a]\nx=1\n; about b\n[b]\n  y = 2\n[New]\n  k = v\n"},
      {"remove key", [] { return KR_InifileRemoveKey("B", "Y", kIni); }, "[a]\nx=1\n; about b\n[b]\n"},
      {"remove key by null value", [] { return KR_InifileWriteString("a", "x", nullptr, kIni); },
       "[a]\n; about b\n[b]\n  y = 2\n"},
      {"remove section", [] { return KR_InifileRemoveKey("a", nullptr, kIni); }, "; about b\n[b]\n  y = 2\n"},
      {"remove section by null key", [] { return KR_InifileWriteString("b", nullptr, nullptr, kIni); },
       "[a]\nx=1\n; about b\n"},
      {"remove what is missing", [] { return KR_InifileRemoveKey("a", "nokey", kIni); }, nullptr},
      {"write the value already there", [] { return KR_InifileWriteString("b", "y", "2", kIni); }, nullptr},
  };
  // Each case starts from a fresh base file and an empty cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KR_InifileCacheClear_internal();
    Put(base);
    // A nonzero return is success, including for the no-op cases.
    EXPECT_NE(c.op(), 0);
    // For a removal of something missing, or a write of the same value, the file must stay byte
    // for byte as it was.
    EXPECT_EQ(Disk(), c.expected ? c.expected : base);
  }
}

TEST_F(IniFileTest, NewFileGetsDefaultLayout) {
  // The folder exists but the file does not, so the first write creates it with the default
  // layout.
  std::filesystem::create_directories(root_.Path("config"));
  ASSERT_TRUE(KR_InifileWriteString("S", "k", "v", kIni));
  ASSERT_TRUE(KR_InifileWriteString("S", "j", "'q'", kIni));
  // "'q'" is two or more characters starting and ending with the same quote, so it is wrapped in
  // double quotes to read back as "'q'".
  EXPECT_EQ(Disk(), "[S]\r\n  k=v\r\n  j=\"'q'\"\r\n");
  EXPECT_EQ(Get("s", "j"), "'q'");
}

TEST_F(IniFileTest, WritesThatWouldNotReadBackAreRefused) {
  Put("[s]\nk=v\n");
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"s", "k", "two\nlines"}, {"s", "k", "cr\r"}, {"s\n", "k", "v"}, {"a]b", "k", "v"}, {"s", "k\n", "v"},
      {"s", "a=b", "v"},        {"s", "[k", "v"},   {"s", ";k", "v"},  {"s", " k", "v"},  {"s", "k\t", "v"},
  };
  for (const auto& c : cases) {
    // Each case would read back as something else, so the write is refused with 0 before anything
    // touches the file.
    EXPECT_EQ(KR_InifileWriteString(c.section, c.key, c.value, kIni), 0) << c.section << "/" << c.key;
  }
  EXPECT_EQ(KR_InifileWriteString(nullptr, "k", "v", kIni), 0);
  EXPECT_EQ(KR_InifileWriteString("s", "k", "v", nullptr), 0);
  EXPECT_EQ(KR_InifileRemoveKey(nullptr, "k", kIni), 0);
  // The refused writes left the file unchanged on disk and in the cache.
  EXPECT_EQ(Disk(), "[s]\nk=v\n");
  EXPECT_EQ(Get("s", "k"), "v");
  // A folder that does not exist is not made.
  EXPECT_EQ(KR_InifileWriteString("s", "k", "v", "/zentu/nofolder/x.ini"), 0);
  // A write into a folder that does not exist fails without creating the folder.
  EXPECT_FALSE(std::filesystem::exists(root_.Path("nofolder")));
}

// ---- Changes by another process -------------------------------------------------------------------------

void SetMtime(const std::string& path, time_t t) {
  // Sets both the access and the modification time to `t` whole seconds.
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(IniFileTest, WriteAppliesToWhatAnotherProcessWrote) {
  const std::string path = root_.Path(kRel);
  const struct {
    const char* what;
    void (*change)(const std::string& path);
  } cases[] = {
      {"grown in place",
       [](const std::string& p) {
         KR_TestRoot::ReadFile(p);
         FILE* f = fopen(p.c_str(), "ab");
         fputs("theirs=1\n", f);
         fclose(f);
       }},
      {"same size in place, mtime set back",
       [](const std::string& p) {
         struct stat st;
         stat(p.c_str(), &st);
         FILE* f = fopen(p.c_str(), "r+b");
         fseek(f, 0, SEEK_END);
         long end = ftell(f);
         fseek(f, end - 9, SEEK_SET);
         fputs("theirs=1\n", f);  // over "filler=0\n"
         fclose(f);
         SetMtime(p, st.st_mtim.tv_sec);
       }},
      {"replaced by rename",
       [](const std::string& p) {
         // The new bytes go to a separate file, and rename puts them in place of the old one.
         std::string tmp = p + ".new";
         FILE* f = fopen(tmp.c_str(), "wb");
         fputs("[s]\nk=v\nfiller=0\ntheirs=1\n", f);
         fclose(f);
         rename(tmp.c_str(), p.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KR_InifileCacheClear_internal();
    Put("[s]\nk=v\nfiller=0\n");
    // A fixed past mtime, so the change made in the child is not hidden by a stamp that is already
    // current.
    SetMtime(path, 1000000000);
    EXPECT_EQ(Get("s", "theirs"), "<default>");
    // The change comes from another process, as it would from another program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      c.change(path);
      // _exit ends the child without running exit handlers, so the parent's test state is not torn
      // down in the child.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The lookup after the child's change must see it, however the file was changed.
    EXPECT_EQ(Get("s", "theirs"), "1");
    // The write is applied to the file as the child left it, so "theirs=1" survives next to
    // "ours=2".
    ASSERT_TRUE(KR_InifileWriteString("s", "ours", "2", kIni));
    std::string disk = Disk();
    EXPECT_NE(disk.find("theirs=1\n"), std::string::npos) << disk;
    EXPECT_NE(disk.find("ours=2\n"), std::string::npos) << disk;
  }
}

// ---- Settings and flushes -------------------------------------------------------------------------------

TEST_F(IniFileTest, ConfigureAndFlushRefuseWhatTheyDoNotKnow) {
  // Setting 1 accepts only 1, 2 and 255 among these values, and setting 2 accepts 1 to 4 and 255.
  // Any other setting number is refused, whether for one file or for all files.
  const int bad_configure[][2] = {{1, 0},   {1, 3}, {1, 254}, {2, 0},   {2, 5},
                                  {2, 256}, {0, 1}, {3, 1},   {-1, 255}};
  for (const auto& c : bad_configure) {
    EXPECT_EQ(KR_InifileCacheConfigure(kIni, c[0], c[1]), KR_EINVAL) << c[0] << "," << c[1];
    EXPECT_EQ(KR_InifileCacheConfigure(nullptr, c[0], c[1]), KR_EINVAL) << c[0] << "," << c[1];
  }
  for (int v : {1, 2, 255})
    EXPECT_EQ(KR_InifileCacheConfigure(kIni, 1, v), KR_SUCCESS) << v;
  // An empty path is accepted just as a file path is.
  for (int v : {1, 2, 3, 4, 255})
    EXPECT_EQ(KR_InifileCacheConfigure("", 2, v), KR_SUCCESS) << v;
  ASSERT_EQ(KR_InifileCacheConfigure(kIni, 1, 255), KR_SUCCESS);

  // Mode 3, which combines 1 and 2, is refused, and so are 8 and anything above.
  for (int mode : {-1, 3, 7, 8, 11})
    EXPECT_EQ(KR_InifileCacheFlush_internal(kIni, mode), KR_EINVAL) << mode;
  // A file that is not cached: nothing to do.
  for (int mode : {0, 1, 2, 4, 5, 6})
    EXPECT_EQ(KR_InifileCacheFlush_internal(kIni, mode), KR_SUCCESS) << mode;
  // A flush of a file that is not cached creates nothing.
  EXPECT_FALSE(std::filesystem::exists(root_.Path(kRel)));
}

TEST_F(IniFileTest, DeferredWritesWaitForTheFlush) {
  Put("[s]\nk=old\n");
  // Setting 1 with value 2 defers kIni's writes until a flush.
  ASSERT_EQ(KR_InifileCacheConfigure(kIni, 1, 2), KR_SUCCESS);
  ASSERT_TRUE(KR_InifileWriteString("s", "k", "new", kIni));
  ASSERT_TRUE(KR_InifileWriteString("t", "j", "1", kIni));
  // Both writes are held back: the disk still has the old bytes.
  EXPECT_EQ(Disk(), "[s]\nk=old\n");
  // The cache serves the pending value before it reaches the disk.
  EXPECT_EQ(Get("s", "k"), "new");

  // Mode 2 drops the changes and reads the file again.
  ASSERT_EQ(KR_InifileCacheFlush_internal(kIni, 2 | 4), KR_SUCCESS);
  // After the drop and reload, the pending set and the pending new section are both gone.
  EXPECT_EQ(Get("s", "k"), "old");
  EXPECT_EQ(Get("t", "j"), "<default>");
  EXPECT_EQ(Disk(), "[s]\nk=old\n");

  // Another process changes the file while our change waits: the flush writes both.
  ASSERT_TRUE(KR_InifileWriteString("s", "k", "new", kIni));
  // The file changes under the pending edit, as another process would change it.
  Put("[s]\nk=old\ntheirs=1\n");
  // The lookup rereads the changed file and keeps the pending edit, so both the other writer's key
  // and the unwritten "new" are seen.
  EXPECT_EQ(Get("s", "theirs"), "1");
  EXPECT_EQ(Get("s", "k"), "new");
  // Mode 0 writes the pending edit onto the changed bytes, so both changes land.
  ASSERT_EQ(KR_InifileCacheFlush_internal(kIni, 0), KR_SUCCESS);
  EXPECT_EQ(Disk(), "[s]\nk=new\ntheirs=1\n");
  EXPECT_EQ(Get("s", "k"), "new");

  // The default write mode applies to files without their own.
  ASSERT_EQ(KR_InifileCacheConfigure(kIni, 1, 255), KR_SUCCESS);
  // With kIni's own setting back at 255, the value 2 set for all files now defers its writes.
  ASSERT_EQ(KR_InifileCacheConfigure(nullptr, 1, 2), KR_SUCCESS);
  ASSERT_TRUE(KR_InifileWriteString("s", "k", "deferred", kIni));
  EXPECT_EQ(Disk(), "[s]\nk=new\ntheirs=1\n");
  // Mode 1 combined with 4 writes the deferred change.
  ASSERT_EQ(KR_InifileCacheFlush_internal(kIni, 1 | 4), KR_SUCCESS);
  EXPECT_EQ(Disk(), "[s]\nk=deferred\ntheirs=1\n");
}

TEST_F(IniFileTest, ChangeCheckOffKeepsTheCachedView) {
  Put("[s]\nk=1\n");
  // Setting 2 with value 1 turns off the change check for kIni.
  ASSERT_EQ(KR_InifileCacheConfigure(kIni, 2, 1), KR_SUCCESS);
  EXPECT_EQ(Get("s", "k"), "1");
  Put("[s]\nk=22\n");
  // With no change check, the cached "1" is served even though the disk now holds "22".
  EXPECT_EQ(Get("s", "k"), "1");
  // Mode 2 combined with 4 rereads the file.
  ASSERT_EQ(KR_InifileCacheFlush_internal(kIni, 2 | 4), KR_SUCCESS);
  EXPECT_EQ(Get("s", "k"), "22");
  Put("[s]\nk=333\n");
  // Setting 2 with value 2 brings back a check that sees the new "333".
  ASSERT_EQ(KR_InifileCacheConfigure(kIni, 2, 2), KR_SUCCESS);
  EXPECT_EQ(Get("s", "k"), "333");
}

// ---- Failed rewrites ------------------------------------------------------------------------------------

std::atomic<int> g_calls{0};
// The original pwrite, kept for the overrides' lambdas to call.
ssize_t (*g_real_pwrite)(int, const void*, size_t, off_t) = nullptr;

// The faults, each around a body: the first write lands partly, so the failure comes half-way through.
const struct Fault {
  const char* what;
  std::function<void(const std::function<void()>&)> run;
} kFaults[] = {
    {"pwrite ENOSPC half-way",
     [](const std::function<void()>& body) {
       KR_SysOverride<&KR_SysCalls::pwrite> f(+[](int fd, const void* b, size_t n, off_t off) -> ssize_t {
         // Only the first call lands, with at most 8 bytes; every later call fails with ENOSPC, so
         // the temporary file is left partly written.
         if (g_calls++ == 0) return g_real_pwrite(fd, b, n < 8 ? n : 8, off);
         errno = ENOSPC;
         return -1;
       });
       // Set after the override exists and before the body runs.
       g_real_pwrite = f.original();
       g_calls = 0;
       body();
     }},
    {"fsync EIO",
     [](const std::function<void()>& body) {
       // Every fsync fails, so the rewrite fails after all bytes are written.
       KR_SysOverride<&KR_SysCalls::fsync> f(+[](int) {
         errno = EIO;
         return -1;
       });
       body();
     }},
    {"rename EIO",
     [](const std::function<void()>& body) {
       // The rename that would put the new file in place fails, so the old file must stay.
       KR_SysOverride<&KR_SysCalls::rename> f(+[](const char*, const char*) {
         errno = EIO;
         return -1;
       });
       body();
     }},
};

TEST_F(IniFileTest, FailedRewriteLeavesTheFileAsItWas) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.what);
    KR_InifileCacheClear_internal();
    Put(kFixture);
    EXPECT_EQ(Get("general", "mode"), "fast");
    // The write must report failure with 0.
    fault.run([] { EXPECT_EQ(KR_InifileWriteString("general", "mode", "slow", kIni), 0); });
    // The file is byte for byte the fixture: no partial content reached it.
    EXPECT_EQ(Disk(), kFixture);
    // The failed rewrite removed its temporary file.
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(Get("general", "mode"), "fast");  // the cache does not pretend the write happened
  }
}

TEST_F(IniFileTest, FailedFlushKeepsDeferredChangesPending) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.what);
    KR_InifileCacheClear_internal();
    Put(kFixture);
    // Writes to kIni are deferred, so only the flush below touches the disk.
    ASSERT_EQ(KR_InifileCacheConfigure(kIni, 1, 2), KR_SUCCESS);
    ASSERT_TRUE(KR_InifileWriteString("general", "mode", "slow", kIni));
    // The flush fails under each fault while the override is in place.
    fault.run([] { EXPECT_NE(KR_InifileCacheFlush_internal(kIni, 1), KR_SUCCESS); });
    EXPECT_EQ(Disk(), kFixture);
    EXPECT_TRUE(Leftovers().empty());
    // The change is still pending in the cache after the failed flush.
    EXPECT_EQ(Get("general", "mode"), "slow");
    // The override ended with run's scope, so this flush succeeds and writes the change that was
    // kept.
    ASSERT_EQ(KR_InifileCacheFlush_internal(kIni, 1), KR_SUCCESS);
    EXPECT_NE(Disk().find("Mode=slow\r\n"), std::string::npos);
    // Puts kIni's write setting back, so the next fault starts with writes that are not deferred.
    ASSERT_EQ(KR_InifileCacheConfigure(kIni, 1, 255), KR_SUCCESS);
  }
}

int g_folder_fsyncs = 0;

// The rename that publishes a rewrite is made durable too: the folder is synced after it.
TEST_F(IniFileTest, RewriteSyncsTheFolderAfterTheRename) {
  Put(kFixture);
  // Counts fsyncs on directory descriptors only and reports success for every call without syncing
  // anything.
  KR_SysOverride<&KR_SysCalls::fsync> count(+[](int fd) -> int {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++g_folder_fsyncs;
    return 0;
  });
  g_folder_fsyncs = 0;
  ASSERT_TRUE(KR_InifileWriteString("general", "mode", "slow", kIni));
  // One folder sync per rewrite: a write that does not sync the folder, or syncs it twice, fails
  // here.
  EXPECT_EQ(g_folder_fsyncs, 1);
}

TEST_F(IniFileTest, ShortWritesStillWriteEverything) {
  Put(kFixture);
  // Every call writes at most 3 bytes, so the write succeeds only if it keeps calling until all
  // bytes are out. g_real_pwrite is set below, before the first call reaches this lambda.
  KR_SysOverride<&KR_SysCalls::pwrite> f(+[](int fd, const void* b, size_t n, off_t off) -> ssize_t {
    return g_real_pwrite(fd, b, n < 3 ? n : 3, off);
  });
  g_real_pwrite = f.original();
  ASSERT_TRUE(KR_InifileWriteString("Other", "a", "a long value, written three bytes at a time", kIni));
  KR_IniTree tree;
  // The disk is parsed directly, not read through the cache, so the whole value must have reached
  // the file.
  tree.Parse(Disk());
  ASSERT_NE(tree.FindSection("other"), nullptr);
  ASSERT_NE(tree.FindKey(*tree.FindSection("other"), "a"), nullptr);
  EXPECT_EQ(tree.FindKey(*tree.FindSection("other"), "a")->value,
            "a long value, written three bytes at a time");
}

// ---- Threads --------------------------------------------------------------------------------------------

TEST_F(IniFileTest, ThreadsWritingOneFileAndTwoFilesLoseNothing) {
  const char* files[] = {"/zentu/config/one.ini", "/zentu/config/two.ini"};
  // one.ini starts with a comment that must survive; two.ini does not exist until its first write.
  root_.Write("config/one.ini", "; shared\r\n");
  constexpr int kThreads = 8, kWrites = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Six threads share one file, two have the other.
      const char* file = files[t < 6 ? 0 : 1];
      for (int i = 0; i < kWrites; ++i) {
        // Each key is unique to its thread and iteration, so no two writes set the same key, while
        // the sections "s0" to "s2" are shared.
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        std::string section = "s" + std::to_string(i % 3);
        if (!KR_InifileWriteString(section.c_str(), key.c_str(), std::to_string(i).c_str(), file)) ++failures;
        char buf[32];
        // Each thread reads back its own write right away; any other value counts as a failure.
        KR_InifileGetString(section.c_str(), key.c_str(), "", buf, sizeof buf, file);
        if (std::to_string(i) != buf) ++failures;
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  // All 8 × 15 = 120 keys must be on disk after the join: 90 in one.ini and 30 in two.ini, none
  // lost to a write that raced another.
  for (int t = 0; t < kThreads; ++t) {
    KR_IniTree tree;
    tree.Parse(root_.Read(t < 6 ? "config/one.ini" : "config/two.ini"));
    for (int i = 0; i < kWrites; ++i) {
      std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
      const KR_IniSection* s = tree.FindSection("s" + std::to_string(i % 3));
      const KR_IniKey* k = s ? tree.FindKey(*s, key) : nullptr;
      ASSERT_NE(k, nullptr) << key;
      EXPECT_EQ(k->value, std::to_string(i));
    }
  }
  // The comment that one.ini started with is still its first line.
  EXPECT_EQ(root_.Read("config/one.ini").rfind("; shared\r\n", 0), 0u);
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
