/*
 * Exercises the file handles against a scratch root from KR_TestRoot, reached through /zentu/
 * paths that resolve into it. It covers flag checks, creation modes, the trace events of failed
 * opens, quiet missing files, identity and size, positional transfers, failures injected into
 * system calls, duplicates, and byte-range locks within one process and across a fork. A failure
 * is injected by swapping one entry of KR_Sys for the life of a KR_SysOverride object, so each
 * override applies only inside its braces. Trace events are captured by a collecting sink that
 * SinkScope installs and later resets.
 */
#include "kr_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kr_sys.h"
#include "kr_trace.h"
#include "testsupport/kr_testroot.h"

namespace {

// Flag sets reused below; each passes KR_FileCheckFlags.
constexpr int kRead = KR_FILE_READ | KR_FILE_OPEN_EXISTING;
constexpr int kRdwrExisting = KR_FILE_RDWR | KR_FILE_OPEN_EXISTING;
constexpr int kRdwrAlways = KR_FILE_RDWR | KR_FILE_OPEN_ALWAYS;

// Reads the whole file from byte 0, taking its size from a seek to the end; this leaves the
// handle's position at the end, which no later transfer uses.
std::string ReadAll(KR_FILE* f) {
  int64_t size = 0;
  EXPECT_EQ(KR_FileSeek(f, 0, 2, &size), KR_SUCCESS);
  std::string s(static_cast<size_t>(size), '\0');
  size_t moved = 0;
  EXPECT_EQ(KR_FileRead(f, 0, s.data(), s.size(), &moved), KR_SUCCESS);
  s.resize(moved);
  return s;
}

// Collects the failed-call items of trace events.
struct CallLog {
  std::vector<std::string> lines;  // "function errno message"
};
// Keeps only the failed-call items of each event, as "function errno message", where the message
// is the traced path; a missing file gives "open 2" followed by the resolved path.
int CollectCalls(const KR_TraceEvent* ev, void* user) {
  for (const KR_TraceItem* it = ev->items; it != nullptr; it = it->next) {
    if (strcmp(it->kind, KR_TRACEMSG_LIBC) != 0) continue;
    const auto* call = reinterpret_cast<const KR_TraceItemCall*>(it);
    static_cast<CallLog*>(user)->lines.push_back(std::string(call->function) + " " +
                                                 std::to_string(call->error) + " " + ev->message);
  }
  return KR_FINISHED;
}

class SinkScope {
 public:
  // Clears every sink first, so only this collector sees the events raised inside the scope; the
  // destructor resets the sinks again.
  explicit SinkScope(CallLog* log) {
    KR_TraceSinkClear();
    EXPECT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, CollectCalls, log, nullptr), KR_SUCCESS);
  }
  ~SinkScope() { KR_TraceSinkReset(); }
};

// A pipe whose ends are closed with the object (parent/child hand-shakes).
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // Send writes one byte and Receive blocks until a byte arrives, so the two processes can wait on
  // each other.
  void Send() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
  bool Receive() {
    char c;
    return read(fd[0], &c, 1) == 1;
  }
};

}  // namespace

// The empty options {} are valid, so each of the first seven cases fails on its flags alone. The
// rest use valid flags and fail on their options: share 1, 10 or -1, an unknown hint bit, or both
// hints at once.
TEST(KrFile, InvalidFlagsAndOptions) {
  KR_TestRoot root;
  root.Write("f", "x");
  struct Case {
    int flags;
    KR_FileOptions opt;
  } cases[] = {
      {0x3 | KR_FILE_OPEN_EXISTING, {}},  // access 3
      {0x0 | KR_FILE_OPEN_EXISTING, {}},
      {0x8 | KR_FILE_OPEN_EXISTING, {}},
      {KR_FILE_READ | 0x40, {}},  // creation 0x40
      {KR_FILE_READ | 0x00, {}},
      {KR_FILE_READ | 0xA0, {}},
      {kRead | 0x100, {}},  // bits beyond the two fields
      {kRead, {1, 0, false}},
      {kRead, {10, 0, false}},
      {kRead, {-1, 0, false}},
      {kRead, {0, 0x04000000u, false}},
      {kRead, {0, KR_FILE_HINT_SEQUENTIAL | KR_FILE_HINT_RANDOM, false}},
  };
  for (const Case& c : cases) {
    KR_FilePtr f;
    EXPECT_EQ(KR_FileOpen(f, "/zentu/f", c.flags, &c.opt), KR_EINVAL)
        << std::hex << c.flags << " " << c.opt.share_deny;
    // A rejected open leaves the pointer empty.
    EXPECT_FALSE(f);
  }
  // Every valid combination opens.
  for (int share : {0, 8, 2, 4, 6}) {
    // Tries all five share values with all three hints; share 6 also asks for an inheritable
    // descriptor, so both O_CLOEXEC settings get opened.
    for (unsigned hint : {0u, KR_FILE_HINT_SEQUENTIAL, KR_FILE_HINT_RANDOM}) {
      KR_FileOptions opt{share, hint, share == 6};
      KR_FilePtr f;
      EXPECT_EQ(KR_FileOpen(f, "/zentu/f", kRdwrExisting, &opt), KR_SUCCESS) << share << " " << hint;
    }
  }
}

TEST(KrFile, CreationModes) {
  KR_TestRoot root;
  root.Write("data", "content");
  struct Case {
    const char* path;
    int flags;
    int status;
    // Each case checks the status and then what is left on disk; nullptr means no file may exist
    // afterwards.
    const char* after;  // content afterwards, nullptr: no file
  } cases[] = {
      {"/zentu/data", KR_FILE_WRITE | KR_FILE_CREATE_NEW, KR_EEXIST, "content"},
      {"/zentu/data", KR_FILE_READ | KR_FILE_OPEN_EXISTING, KR_SUCCESS, "content"},
      {"/zentu/data", KR_FILE_WRITE | KR_FILE_OPEN_ALWAYS, KR_SUCCESS, "content"},
      {"/zentu/data", KR_FILE_WRITE | KR_FILE_CREATE_ALWAYS, KR_SUCCESS, ""},
      {"/zentu/new1", KR_FILE_READ | KR_FILE_OPEN_EXISTING, KR_ENOENT, nullptr},
      {"/zentu/new2", KR_FILE_RDWR | KR_FILE_OPEN_ALWAYS, KR_SUCCESS, ""},
      {"/zentu/new3", KR_FILE_WRITE | KR_FILE_CREATE_NEW, KR_SUCCESS, ""},
      {"/zentu/nodir/x", KR_FILE_WRITE | KR_FILE_OPEN_ALWAYS, KR_ENOENT, nullptr},
      {"/zentu", KR_FILE_READ | KR_FILE_OPEN_EXISTING, KR_EISDIR, nullptr},
  };
  for (const Case& c : cases) {
    KR_FilePtr f;
    EXPECT_EQ(KR_FileOpen(f, c.path, c.flags, nullptr), c.status) << c.path << " " << std::hex << c.flags;
    EXPECT_EQ(static_cast<bool>(f), c.status == KR_SUCCESS);
    if (f) {
      EXPECT_EQ(KR_FileClose(f), KR_SUCCESS);
    }
    // A folder has no content to compare.
    if (c.status == KR_EISDIR) continue;
    // Drops the seven characters of "/zentu/" to get the path relative to the root.
    std::string rel = std::string(c.path).substr(7);
    if (c.after != nullptr) {
      EXPECT_EQ(root.Read(rel), c.after) << c.path;
    } else {
      EXPECT_NE(access(root.Path(rel).c_str(), F_OK), 0) << c.path;
    }
  }
  struct stat st;
  ASSERT_EQ(stat(root.Path("new3").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. The created
  // file's mode must be 0660 less that mask, for example 0640 under umask 027.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, KR_FILE_CREATE_MODE & ~mask);
}

TEST(KrFile, FailedOpenIsTracedWithCallErrnoAndPath) {
  KR_TestRoot root;
  CallLog log;
  {
    SinkScope sink(&log);
    KR_FilePtr f;
    EXPECT_EQ(KR_FileOpen(f, "/zentu/Missing.dat", kRead, nullptr), KR_ENOENT);
  }
  // Expects exactly one event, the failed open, with errno 2 (ENOENT) and the path resolved under
  // the root rather than the /zentu name.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "open 2 " + root.Path("Missing.dat"));
}

// A caller to whom a missing file is an expected answer gets KR_ENOENT without an event; every other
// failure of the open is still reported, and the flag is not one the handle remembers.
TEST(KrFile, QuietMissingOpen) {
  KR_TestRoot root;
  root.Write("file", "x");
  CallLog log;
  {
    SinkScope sink(&log);
    KR_FilePtr f;
    EXPECT_EQ(KR_FileOpen(f, "/zentu/Missing.dat", kRead | KR_FILE_QUIET_MISSING, nullptr), KR_ENOENT);
    // A missing parent folder is quiet too, even for an open that would create the file.
    EXPECT_EQ(KR_FileOpen(f, "/zentu/gone/x.dat", kRdwrAlways | KR_FILE_QUIET_MISSING, nullptr), KR_ENOENT);
    EXPECT_TRUE(log.lines.empty());
    // A regular file used as a folder gives ENOTDIR, which is not a missing file, so it is traced.
    EXPECT_EQ(KR_FileOpen(f, "/zentu/file/x.dat", kRead | KR_FILE_QUIET_MISSING, nullptr), KR_ENOTDIR);
    ASSERT_EQ(KR_FileOpen(f, "/zentu/file", kRead | KR_FILE_QUIET_MISSING, nullptr), KR_SUCCESS);
    // The handle does not remember the quiet flag.
    EXPECT_EQ(KR_FileFlags(f.get()), kRead);
  }
  ASSERT_EQ(log.lines.size(), 1u);
  // errno 20 is ENOTDIR; this is the only event in the scope.
  EXPECT_EQ(log.lines[0], "open 20 " + root.Path("file/x.dat"));
}

// The identity is the open's own (a handle's file never changes), and the size comes from a seek to the
// end, or from fstat where the descriptor cannot seek.
TEST(KrFile, IdentityAndSizeAskTheKernelOnlyWhatItMustAnswer) {
  KR_TestRoot root;
  root.Write("id", "abcd");
  KR_FilePtr f;
  ASSERT_EQ(KR_FileOpen(f, "/zentu/id", kRdwrExisting, nullptr), KR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(root.Path("id").c_str(), &st), 0);
  int64_t size = 0;
  {
    // With fstat failing, both the identity and the seek to the end must still succeed, which
    // shows that neither calls fstat: 4 bytes plus offset 1 gives 5.
    KR_SysOverride<&KR_SysCalls::fstat> no_fstat(+[](int, struct stat*) -> int {
      errno = EIO;
      return -1;
    });
    uint64_t dev = 0, ino = 0;
    ASSERT_EQ(KR_FileIdentity(f.get(), &dev, &ino), KR_SUCCESS);
    EXPECT_EQ(ino, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(dev, static_cast<uint64_t>(st.st_dev));
    ASSERT_EQ(KR_FileSeek(f.get(), 1, 2, &size), KR_SUCCESS);
    EXPECT_EQ(size, 5);
  }
  // With lseek failing, the size must come from fstat: writing "ef" at 4 makes the file 6 bytes
  // long.
  KR_SysOverride<&KR_SysCalls::lseek> no_seek(+[](int, off_t, int) -> off_t {
    errno = ESPIPE;
    return -1;
  });
  ASSERT_EQ(KR_FileWrite(f.get(), 4, "ef", 2, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_FileSeek(f.get(), 0, 2, &size), KR_SUCCESS);
  EXPECT_EQ(size, 6);
}

TEST(KrFile, ReadWriteSeekAndSize) {
  KR_TestRoot root;
  KR_FilePtr f;
  ASSERT_EQ(KR_FileOpen(f, "/zentu/rw", kRdwrAlways, nullptr), KR_SUCCESS);
  // moved starts at 99 to show that the call overwrites it.
  size_t moved = 99;
  ASSERT_EQ(KR_FileWrite(f.get(), 0, "hello", 5, &moved), KR_SUCCESS);
  EXPECT_EQ(moved, 5u);
  // Writing past the end leaves a hole that reads back as zeros, bytes 5 to 9 of the 15.
  ASSERT_EQ(KR_FileWrite(f.get(), 10, "world", 5, &moved), KR_SUCCESS);
  EXPECT_EQ(ReadAll(f.get()), std::string("hello\0\0\0\0\0world", 15));

  char buf[8];
  EXPECT_EQ(KR_FileRead(f.get(), 12, buf, sizeof buf, &moved), KR_SUCCESS);  // stops at end of file
  // From position 12 of a 15-byte file, only 3 bytes remain.
  EXPECT_EQ(moved, 3u);
  // Reading past the end is no error; it just moves nothing.
  EXPECT_EQ(KR_FileRead(f.get(), 100, buf, sizeof buf, &moved), KR_SUCCESS);
  EXPECT_EQ(moved, 0u);

  int64_t pos = -1;
  EXPECT_EQ(KR_FileSeek(f.get(), 4, 0, &pos), KR_SUCCESS);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(KR_FileSeek(f.get(), 3, 1, &pos), KR_SUCCESS);
  EXPECT_EQ(pos, 7);
  // Counts from the end of the 15-byte file: 15 - 5 = 10, while -16 would give -1.
  EXPECT_EQ(KR_FileSeek(f.get(), -5, 2, &pos), KR_SUCCESS);
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(KR_FileSeek(f.get(), -16, 2, &pos), KR_EINVAL);
  EXPECT_EQ(KR_FileSeek(f.get(), 0, 3, &pos), KR_EINVAL);
  // 10 + INT64_MAX overflows; after three refused seeks the position is still 10.
  EXPECT_EQ(KR_FileSeek(f.get(), INT64_MAX, 1, &pos), KR_EINVAL);
  EXPECT_EQ(pos, 10);

  ASSERT_EQ(KR_FileSetSize(f.get(), 3), KR_SUCCESS);
  EXPECT_EQ(ReadAll(f.get()), "hel");
  // Extending the file fills it with zero bytes.
  ASSERT_EQ(KR_FileSetSize(f.get(), 6), KR_SUCCESS);
  EXPECT_EQ(ReadAll(f.get()), std::string("hel\0\0\0", 6));
  EXPECT_EQ(KR_FileSetSize(f.get(), -1), KR_EINVAL);
  EXPECT_EQ(KR_FileFlush(f.get()), KR_SUCCESS);

  // A negative position is KR_EINVAL for both directions.
  EXPECT_EQ(KR_FileRead(f.get(), -1, buf, 1, &moved), KR_EINVAL);
  EXPECT_EQ(KR_FileWrite(f.get(), -1, buf, 1, &moved), KR_EINVAL);
  EXPECT_EQ(KR_FileRead(nullptr, 0, buf, 1, &moved), KR_EBADF);
  EXPECT_EQ(KR_FileClose(f), KR_SUCCESS);
  EXPECT_FALSE(f);
  EXPECT_EQ(KR_FileClose(f), KR_SUCCESS);  // empty: nothing to do

  // Reading through a write-only handle is refused by the system.
  ASSERT_EQ(KR_FileOpen(f, "/zentu/rw", KR_FILE_WRITE | KR_FILE_OPEN_EXISTING, nullptr), KR_SUCCESS);
  EXPECT_EQ(KR_FileRead(f.get(), 0, buf, 1, &moved), KR_EBADF);
}

// Transfers that the kernel cuts short or interrupts still move every byte.
std::atomic<int> g_calls{0};
// Fails every third call with EINTR, using a counter shared by both fakes, and otherwise moves at
// most 3 bytes, so every retry path is taken.
ssize_t ChoppyPwrite(int fd, const void* buf, size_t count, off_t off) {
  if (g_calls.fetch_add(1) % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::pwrite(fd, buf, count < 3 ? count : 3, off);
}
ssize_t ChoppyPread(int fd, void* buf, size_t count, off_t off) {
  if (g_calls.fetch_add(1) % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::pread(fd, buf, count < 2 ? count : 2, off);
}

TEST(KrFile, ShortAndInterruptedTransfersComplete) {
  KR_TestRoot root;
  KR_FilePtr f;
  ASSERT_EQ(KR_FileOpen(f, "/zentu/rw", kRdwrAlways, nullptr), KR_SUCCESS);
  const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
  size_t moved = 0;
  {
    KR_SysOverride<&KR_SysCalls::pwrite> w(ChoppyPwrite);
    // 36 bytes written from position 5 in pieces of at most 3, with interruptions in between;
    // moved must still count all of them.
    ASSERT_EQ(KR_FileWrite(f.get(), 5, data.data(), data.size(), &moved), KR_SUCCESS);
    EXPECT_EQ(moved, data.size());
  }
  std::string back(data.size() + 10, '\0');
  {
    KR_SysOverride<&KR_SysCalls::pread> r(ChoppyPread);
    // The buffer is 10 bytes longer than the data, so the read stops at the end of the 41-byte
    // file after 36 bytes taken 2 at a time.
    ASSERT_EQ(KR_FileRead(f.get(), 5, back.data(), back.size(), &moved), KR_SUCCESS);
  }
  EXPECT_EQ(moved, data.size());
  EXPECT_EQ(back.substr(0, moved), data);
}

TEST(KrFile, DiskFullReportsTheBytesMoved) {
  KR_TestRoot root;
  KR_FilePtr f;
  ASSERT_EQ(KR_FileOpen(f, "/zentu/full", kRdwrAlways, nullptr), KR_SUCCESS);
  std::string data(1000, 'r');
  size_t moved = 0;
  {
    // 400 bytes fit, then the disk is full.
    KR_SysOverride<&KR_SysCalls::pwrite> full(
        +[](int fd, const void* buf, size_t count, off_t off) -> ssize_t {
          // A write that starts at 400 or later fails with ENOSPC, and one that starts below is
          // cut at byte 400, so the 1000-byte write moves 400 bytes and then fails.
          if (off >= 400) {
            errno = ENOSPC;
            return -1;
          }
          return ::pwrite(
              fd, buf, count < static_cast<size_t>(400 - off) ? count : static_cast<size_t>(400 - off), off);
        });
    EXPECT_EQ(KR_FileWrite(f.get(), 0, data.data(), data.size(), &moved), KR_ENOSPC);
  }
  EXPECT_EQ(moved, 400u);
  EXPECT_EQ(ReadAll(f.get()), std::string(400, 'r'));

  {
    // A write that makes no progress and gives no reason is an error too, not an endless loop.
    KR_SysOverride<&KR_SysCalls::pwrite> stuck(+[](int, const void*, size_t, off_t) -> ssize_t { return 0; });
    // A pwrite that returns 0 every time must end as KR_EIO with nothing counted.
    EXPECT_EQ(KR_FileWrite(f.get(), 0, data.data(), data.size(), &moved), KR_EIO);
    EXPECT_EQ(moved, 0u);
  }
}

TEST(KrFile, FlushAndCloseReportFailures) {
  KR_TestRoot root;
  KR_FilePtr f;
  ASSERT_EQ(KR_FileOpen(f, "/zentu/x", kRdwrAlways, nullptr), KR_SUCCESS);
  {
    KR_SysOverride<&KR_SysCalls::fsync> eio(+[](int) -> int {
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(KR_FileFlush(f.get()), KR_EIO);
  }
  // static because the + conversion to a function pointer needs a lambda without captures.
  static std::atomic<int> closes{0};
  KR_SysOverride<&KR_SysCalls::close> failing(+[](int fd) -> int {
    ++closes;
    ::close(fd);  // the descriptor is gone, as Linux does even when close reports an error
    errno = EIO;
    return -1;
  });
  // The error from close is reported, the pointer is emptied anyway, and close runs only once.
  EXPECT_EQ(KR_FileClose(f), KR_EIO);
  EXPECT_FALSE(f);
  EXPECT_EQ(closes.load(), 1);  // never retried
}

TEST(KrFile, DuplicateAndIdentity) {
  KR_TestRoot root;
  root.Write("id", "abc");
  KR_FilePtr f, d;
  // Opens the file written as "id" by the name "ID"; the test relies on path resolution finding
  // it.
  ASSERT_EQ(KR_FileOpen(f, "/zentu/ID", kRdwrExisting, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_FileDuplicate(d, f.get()), KR_SUCCESS);
  uint64_t dev1, ino1, dev2, ino2;
  ASSERT_EQ(KR_FileIdentity(f.get(), &dev1, &ino1), KR_SUCCESS);
  ASSERT_EQ(KR_FileIdentity(d.get(), &dev2, &ino2), KR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(root.Path("id").c_str(), &st), 0);
  EXPECT_EQ(ino1, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(dev1, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(ino1, ino2);
  EXPECT_EQ(dev1, dev2);

  // Positions are each handle's own.
  int64_t pos;
  ASSERT_EQ(KR_FileSeek(f.get(), 2, 0, &pos), KR_SUCCESS);
  // f was moved to 2, but d still reads 0 through whence 1.
  ASSERT_EQ(KR_FileSeek(d.get(), 0, 1, &pos), KR_SUCCESS);
  EXPECT_EQ(pos, 0);

  ASSERT_EQ(KR_FileClose(f), KR_SUCCESS);
  // Closing f leaves d's descriptor open.
  EXPECT_EQ(ReadAll(d.get()), "abc");  // the duplicate lives on
}

// ---- Byte-range locks -----------------------------------------------------------------------------------

TEST(KrFileLock, HandlesOfOneProcessExcludeEachOther) {
  KR_TestRoot root;
  root.Write("log", "0123456789");
  KR_FilePtr a, b, c;
  ASSERT_EQ(KR_FileOpen(a, "/zentu/log", kRdwrExisting, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_FileOpen(b, "/zentu/log", kRdwrExisting, nullptr), KR_SUCCESS);
  // a holds byte 0, and b, a separate open of the same file in this process, conflicts with it.
  ASSERT_EQ(KR_FileLock(a.get(), 0, 1, false), KR_SUCCESS);
  EXPECT_EQ(KR_FileLock(b.get(), 0, 1, false), KR_EAGAIN);
  EXPECT_EQ(KR_FileLock(b.get(), 0, 5, false), KR_EAGAIN);   // overlapping
  EXPECT_EQ(KR_FileLock(b.get(), 1, 4, false), KR_SUCCESS);  // next to it
  EXPECT_EQ(KR_FileUnlock(b.get(), 1, 4), KR_SUCCESS);

  // Opening and closing a third handle of the file must not drop a's lock (plain POSIX locks would).
  ASSERT_EQ(KR_FileOpen(c, "/zentu/log", kRdwrExisting, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(c), KR_SUCCESS);
  EXPECT_EQ(KR_FileLock(b.get(), 0, 1, false), KR_EAGAIN);

  // A duplicate shares its original's locks.
  KR_FilePtr d;
  ASSERT_EQ(KR_FileDuplicate(d, a.get()), KR_SUCCESS);
  // d shares a's open file, so the byte a holds is no conflict for d.
  EXPECT_EQ(KR_FileLock(d.get(), 0, 1, false), KR_SUCCESS);

  // Unlocking through a also drops the lock d took, since both name one lock; b can now take byte
  // 0.
  EXPECT_EQ(KR_FileUnlock(a.get(), 0, 1), KR_SUCCESS);
  EXPECT_EQ(KR_FileLock(b.get(), 0, 1, false), KR_SUCCESS);

  // Closing the holder releases its lock.
  ASSERT_EQ(KR_FileClose(a), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(d), KR_SUCCESS);
  ASSERT_EQ(KR_FileUnlock(b.get(), 0, 1), KR_SUCCESS);
  ASSERT_EQ(KR_FileOpen(a, "/zentu/log", kRdwrExisting, nullptr), KR_SUCCESS);
  // The reopened a takes bytes 7 and 8, waiting if it must; closing a frees them, so b can then
  // lock all 10 bytes.
  ASSERT_EQ(KR_FileLock(a.get(), 7, 2, true), KR_SUCCESS);
  ASSERT_EQ(KR_FileClose(a), KR_SUCCESS);
  EXPECT_EQ(KR_FileLock(b.get(), 0, 10, false), KR_SUCCESS);
}

TEST(KrFileLock, BadRangesAndHandles) {
  KR_TestRoot root;
  root.Write("log", "x");
  KR_FilePtr f, ro;
  ASSERT_EQ(KR_FileOpen(f, "/zentu/log", kRdwrExisting, nullptr), KR_SUCCESS);
  // Negative offsets or lengths, and ranges whose end would pass INT64_MAX.
  const int64_t ranges[][2] = {{-1, 1}, {0, -1}, {INT64_MIN, 1}, {INT64_MAX, 1}};
  for (const auto& r : ranges) {
    EXPECT_EQ(KR_FileLock(f.get(), r[0], r[1], false), KR_EINVAL) << r[0] << " " << r[1];
    EXPECT_EQ(KR_FileUnlock(f.get(), r[0], r[1]), KR_EINVAL) << r[0] << " " << r[1];
  }
  EXPECT_EQ(KR_FileLock(nullptr, 0, 1, false), KR_EBADF);
  // Exclusive locks need a handle open for writing.
  ASSERT_EQ(KR_FileOpen(ro, "/zentu/log", kRead, nullptr), KR_SUCCESS);
  EXPECT_EQ(KR_FileLock(ro.get(), 0, 1, false), KR_EBADF);

  // Makes the lock call itself fail with ENOLCK; even with wait set, the error comes straight
  // back.
  KR_SysOverride<&KR_SysCalls::fcntl_lock> nolck(+[](int, int, struct flock*) -> int {
    errno = ENOLCK;
    return -1;
  });
  EXPECT_EQ(KR_FileLock(f.get(), 0, 1, true), KR_ENOLCK);
}

TEST(KrFileLock, LockHeldByAnotherProcess) {
  KR_TestRoot root;
  root.Write("log", "0123456789");
  Pipe locked, release;
  // The child holds byte 0 until told to release it, and it leaves through _exit so that the
  // copied process runs none of the test framework's teardown.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KR_FilePtr f;
    int rc = KR_FileOpen(f, "/zentu/log", kRdwrExisting, nullptr);
    if (rc == KR_SUCCESS) rc = KR_FileLock(f.get(), 0, 1, false);
    if (rc != KR_SUCCESS) _exit(1);
    locked.Send();
    if (!release.Receive()) _exit(2);
    usleep(200 * 1000);  // let the parent start waiting first
    _exit(KR_FileUnlock(f.get(), 0, 1) == KR_SUCCESS ? 0 : 3);
  }
  ASSERT_TRUE(locked.Receive());
  KR_FilePtr f;
  ASSERT_EQ(KR_FileOpen(f, "/zentu/log", kRdwrExisting, nullptr), KR_SUCCESS);
  EXPECT_EQ(KR_FileLock(f.get(), 0, 1, false), KR_EAGAIN);  // at once, not after a wait
  // Byte 1 is free, because the child's lock covers byte 0 only.
  EXPECT_EQ(KR_FileLock(f.get(), 1, 1, false), KR_SUCCESS);
  release.Send();
  EXPECT_EQ(KR_FileLock(f.get(), 0, 1, true), KR_SUCCESS);  // waits for the child's release
  int status = 0;
  // The child exits with 0 only if its own unlock succeeded.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
