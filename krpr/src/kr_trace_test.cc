/*
 * Tests the trace module's behaviour: the one-line text form of an event and how it is cut to a
 * buffer, the compact source chain built from a routine stack, sink registration with its modes,
 * limit, filters and stop result, the default standard-error sink, the raising helpers that build
 * events and return statuses, and the per-thread routine stacks. FormatLine and Chain put a guard
 * byte past each buffer to catch overruns. Sink tests begin with an empty sink list and end by
 * restoring the default sink. Recorder and Captured copy what sinks receive so the assertions can
 * run after dispatch returns.
 */
#include "kr_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kr_sys.h"
#include "testsupport/kr_testroot.h"

namespace {

// Builds a message-kind event with an empty stack (null frames, depth zero); there are no items
// unless a list head is passed.
KR_TraceEvent MakeEvent(const char* context, int level, const char* message, const char* file, int line,
                        const KR_TraceItem* items = nullptr) {
  return KR_TraceEvent{KR_TRACEMSG, context, level, message, file, line, items, KR_TraceStack{nullptr, 0}};
}

// The buffer gets one extra '#' byte past size; that byte must survive, and the returned count
// must equal the terminated text's length.
std::string FormatLine(const KR_TraceEvent& event, std::size_t size = KR_TRACE_LINE_SIZE) {
  std::vector<char> buf(size + 1, '#');
  std::size_t n = KR_TraceFormatLine(&event, buf.data(), size);
  EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
  // With size 0 the buffer holds only the '#' guard and no terminator, so strlen would run past
  // it; return empty instead.
  if (size == 0) return std::string();
  EXPECT_EQ(std::strlen(buf.data()), n);
  return std::string(buf.data(), n);
}

// Same guard-byte check for KR_TraceSourceChain, with the vector viewed as a stack whose depth is
// its size.
std::string Chain(const std::vector<KR_TraceFrame>& frames, std::size_t size = 512) {
  std::vector<char> buf(size + 1, '#');
  std::size_t n = KR_TraceSourceChain(KR_TraceStack{frames.data(), frames.size()}, buf.data(), size);
  EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
  if (size == 0) return std::string();
  EXPECT_EQ(std::strlen(buf.data()), n);
  return std::string(buf.data(), n);
}

// ---- The one-line form ---------------------------------------------------------------------------------

TEST(KrTraceFormat, ExampleOfAFailedPlatformCall) {
  // A call item prints as "w32:function:error" after the message and file parts.
  KR_TraceItemCall w32{{KR_TRACEMSG_WIN32, nullptr}, "CreateFileA", 2};
  KR_TraceEvent e = MakeEvent("krpr/file", 30, "x", "kr_file.cc", 117, &w32.hdr);
  EXPECT_EQ(FormatLine(e), "ctx:krpr/file,lvl:30,msg:\"x\",file:kr_file.cc,line:117,w32:CreateFileA:2");
}

TEST(KrTraceFormat, OptionalParts) {
  // The cases show the rules: the file part needs both a non-empty file and a non-zero line, the
  // msg part needs a non-empty message, quotes inside the message are not escaped, and a negative
  // line prints as it is.
  struct Case {
    const char* message;
    const char* file;
    int line;
    const char* expected;
  } cases[] = {
      {"m", "a.cc", 0, "ctx:c,lvl:7,msg:\"m\""},  // line 0: no file part even with a file
      {"m", "", 9, "ctx:c,lvl:7,msg:\"m\""},      // empty file: no file part
      {"m", nullptr, 9, "ctx:c,lvl:7,msg:\"m\""},
      {"", "a.cc", 9, "ctx:c,lvl:7,file:a.cc,line:9"},  // empty message: no msg part
      {"", nullptr, 0, "ctx:c,lvl:7"},
      {"say \"hi\"", "a.cc", -3, "ctx:c,lvl:7,msg:\"say \"hi\"\",file:a.cc,line:-3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(MakeEvent("c", 7, c.message, c.file, c.line)), c.expected) << c.expected;
  }
}

// Items are linked through hdr.next and the event's head is libc_copy, so they print in link order
// from it. The unknown kind and the source, message and audit items add nothing to the line, as
// the expected text shows.
TEST(KrTraceFormat, EveryItemKind) {
  int block = 0;
  KR_AuditMask mask{0, 1};
  KR_TraceItemAudit audit{{TRACE_GRAVAAUDIT, nullptr}, '0', "4111111111111111", 16, &mask, 1};
  KR_TraceItemMessage msg{{TRACE_ESCREVEMENSAGEM, &audit.hdr}, "a log message"};
  KR_TraceItemSrc src{{KR_TRACEMSG_SRC, &msg.hdr}, "krpr/file", "KR_FileOpen", "kr_file.cc", 10};
  KR_TraceItem unknown{"SOMETHING_ELSE", &src.hdr};
  KR_TraceItemException exc{{KR_TRACEMSG_WIN32EXCEPTION, &unknown}, "EXCEPTION_ACCESS_VIOLATION", &block};
  KR_TraceItemCall sock{{KR_TRACEMSG_WINSOCK, &exc.hdr}, "connect", 10061};
  // A platform error value is unsigned: 0xFFFFFFFF must not print as -1.
  KR_TraceItemCall w32{{KR_TRACEMSG_WIN32, &sock.hdr}, "ReadFile", -1};
  KR_TraceItemCall libc{{KR_TRACEMSG_LIBC, &w32.hdr}, "open", EACCES};
  // An alloc item with a pointer prints as realloc(pointer,size); one with a null pointer prints
  // as malloc(size).
  KR_TraceItemAlloc realloc_item{{KR_TRACEMSG_ALLOC, &libc.hdr}, 64, &block};
  KR_TraceItemAlloc malloc_item{{KR_TRACEMSG_ALLOC, &realloc_item.hdr}, 1024, nullptr};

  // The expected pointer text is built with %p, so the formatter's pointer text must match this
  // format.
  char ptr[32];
  std::snprintf(ptr, sizeof ptr, "%p", static_cast<void*>(&block));
  // A kind equal in text but not in address is recognised too: items may come from another module.
  std::string kind_copy = KR_TRACEMSG_LIBC;
  KR_TraceItemCall libc_copy{{kind_copy.c_str(), &malloc_item.hdr}, "fsync", EIO};

  std::string expected = std::string("ctx:krpr/memory,lvl:30,libc:fsync:5,malloc(1024),realloc(") + ptr +
                         ",64),libc:open:13,w32:ReadFile:4294967295,winsock:connect:10061,win32exc:" +
                         "EXCEPTION_ACCESS_VIOLATION:" + ptr;
  EXPECT_EQ(FormatLine(MakeEvent("krpr/memory", 30, "", nullptr, 0, &libc_copy.hdr), 512), expected);
}

// A line longer than its buffer is cut to the first size-1 characters plus a terminator. For
// example, size 10 yields "ctx:krpr/".
TEST(KrTraceFormat, CutToTheBuffer) {
  const std::string long_message(300, 'a');
  KR_TraceItemCall libc{{KR_TRACEMSG_LIBC, nullptr}, "write", ENOSPC};
  KR_TraceEvent e = MakeEvent("krpr/file", 30, long_message.c_str(), "kr_file.cc", 5, &libc.hdr);
  // The 1024-byte buffer gives the uncut line, which is the reference that every shorter result
  // must be a prefix of.
  const std::string full = FormatLine(e, 1024);
  ASSERT_GT(full.size(), 300u);

  std::string line = FormatLine(e);  // the module's 201-byte buffer
  EXPECT_EQ(line.size(), 200u);
  EXPECT_EQ(line, full.substr(0, 200));
  // Every smaller buffer holds the prefix that fits, and nothing is written past it.
  for (std::size_t size : {0, 1, 2, 10, 17}) {
    EXPECT_EQ(FormatLine(e, size), full.substr(0, size == 0 ? 0 : size - 1)) << size;
  }
}

// ---- Source chain --------------------------------------------------------------------------------------

TEST(KrTraceSourceChain, Stacks) {
  const KR_TraceFrame ini{"krpr/inifile", "KR_InifileReadString", "kr_inifile.cc", 50};
  const KR_TraceFrame open{"krpr/file", "KR_FileOpen", "kr_file.cc", 10};
  const KR_TraceFrame open_again{"krpr/file", "KR_FileOpen", "kr_file.cc", 12};
  const KR_TraceFrame lock{"krpr/file", "KR_FileLock", "kr_file.cc", 12};
  const KR_TraceFrame audit{"AUDIT", "GravacaoRegistro", "rot_arqs.cc", 12};
  const KR_TraceFrame audit_open{"AUDIT", "KR_FileOpen", "rot_arqs.cc", 12};
  // Trace of the third case. The innermost frame, open_again, is written in full. open differs
  // only in line, so it adds ",l:10". ini changes context, so "@c:krpr/inifile" follows with its
  // s, f and l, which all differ.
  struct Case {
    std::vector<KR_TraceFrame> frames;  // outermost first, as on the stack
    const char* expected;               // innermost first
  } cases[] = {
      {{}, ""},
      {{open}, "@c:krpr/file,s:KR_FileOpen,f:kr_file.cc,l:10"},
      // Same context: only the parts that differ, each after ",".
      {{ini, open, open_again},
       "@c:krpr/file,s:KR_FileOpen,f:kr_file.cc,l:12,l:10@c:krpr/inifile,s:KR_InifileReadString,"
       "f:kr_inifile.cc,l:50"},
      // A frame equal to the previous one adds nothing.
      {{open, open, open}, "@c:krpr/file,s:KR_FileOpen,f:kr_file.cc,l:10"},
      {{lock, open_again}, "@c:krpr/file,s:KR_FileOpen,f:kr_file.cc,l:12,s:KR_FileLock"},
      // A context change with other values repeated writes the context alone after "@".
      {{audit, audit_open, lock},
       "@c:krpr/file,s:KR_FileLock,f:kr_file.cc,l:12@c:AUDIT,s:KR_FileOpen,"
       "f:rot_arqs.cc,s:GravacaoRegistro"},
      {{open_again, audit_open}, "@c:AUDIT,s:KR_FileOpen,f:rot_arqs.cc,l:12@c:krpr/file,f:kr_file.cc"},
      // Null texts are empty texts.
      {{KR_TraceFrame{nullptr, nullptr, nullptr, 0}}, "@c:,s:,f:,l:0"},
  };
  // A context change always starts "@c:" and then writes only the fields that differ from the
  // frame before it. The first frame written is always complete.
  for (const Case& c : cases)
    EXPECT_EQ(Chain(c.frames), c.expected) << c.expected;
}

// Every size from 0 to one past the full length yields a plain prefix, so the cut can fall in the
// middle of a field.
TEST(KrTraceSourceChain, StopsWhenTheBufferIsFull) {
  const std::vector<KR_TraceFrame> frames = {{"krpr/inifile", "KR_InifileReadString", "kr_inifile.cc", 50},
                                             {"krpr/file", "KR_FileOpen", "kr_file.cc", 10}};
  const std::string full = Chain(frames);
  for (std::size_t size = 0; size <= full.size() + 1; ++size) {
    EXPECT_EQ(Chain(frames, size), full.substr(0, size == 0 ? 0 : size - 1)) << size;
  }
}

// ---- Sinks ---------------------------------------------------------------------------------------------

struct Seen {
  int sink;
  std::string context;
  int level;
  std::string message;
};

// Records what reaches each sink, in order. Sinks are told apart by their user pointer.
struct Recorder {
  // The mutex is needed because the blocking test has sinks called from two threads at once.
  std::mutex mu;
  std::vector<Seen> seen;
  void Add(int sink, const KR_TraceEvent* e) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(Seen{sink, e->context, e->level, e->message});
  }
  // Returns sink ids in the order the calls reached them.
  std::vector<int> Sinks() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> out;
    for (const Seen& s : seen)
      out.push_back(s.sink);
    return out;
  }
};

// Passed as the user pointer. Two registrations with the same function but different SinkIds count
// as different sinks.
struct SinkId {
  Recorder* recorder;
  int id;
  int result;  // what the sink returns
};

// Records the event under the SinkId's id and returns its preset result, so a test can make any
// sink stop dispatch.
int RecordingSink(const KR_TraceEvent* e, void* user) {
  auto* s = static_cast<SinkId*>(user);
  s->recorder->Add(s->id, e);
  return s->result;
}

class KrTraceSinks : public ::testing::Test {
 protected:
  // Starts each test with no sinks, not even the default one.
  void SetUp() override { KR_TraceSinkClear(); }
  // Restores the default sink so later tests see normal output.
  void TearDown() override { KR_TraceSinkReset(); }
  Recorder rec_;
};

TEST_F(KrTraceSinks, RegistrationModes) {
  SinkId a{&rec_, 1, KR_SUCCESS};
  SinkId b{&rec_, 2, KR_SUCCESS};
  // This filter is longer than registration accepts, so the last step expects KR_EINVAL.
  const std::string long_filter(200, 'c');
  struct Step {
    int mode;
    KR_TraceSinkFn fn;
    SinkId* user;
    const char* filter;
    int expected;
  } steps[] = {
      {KR_TRACE_SINK_ADD, RecordingSink, &a, nullptr, KR_SUCCESS},
      {KR_TRACE_SINK_ADD, RecordingSink, &a, nullptr, KR_EEXIST},
      {KR_TRACE_SINK_ADD_OR_REPLACE, RecordingSink, &a, "", KR_SUCCESS},  // replaces, no second copy
      {KR_TRACE_SINK_ADD_OR_REPLACE, RecordingSink, &b, nullptr, KR_SUCCESS},
      {KR_TRACE_SINK_REMOVE, RecordingSink, &b, nullptr, KR_SUCCESS},
      {KR_TRACE_SINK_REMOVE, RecordingSink, &b, nullptr, KR_ENOENT},
      {0, RecordingSink, &b, nullptr, KR_EINVAL},
      {4, RecordingSink, &b, nullptr, KR_EINVAL},
      {7, RecordingSink, &b, nullptr, KR_EINVAL},
      {KR_TRACE_SINK_ADD, nullptr, &b, nullptr, KR_EINVAL},
      {KR_TRACE_SINK_ADD, RecordingSink, &b, long_filter.c_str(), KR_EINVAL},
  };
  for (const Step& s : steps) {
    // Valid modes are add, add-or-replace and remove; modes 0, 4 and 7 and a null function are all
    // rejected with KR_EINVAL.
    EXPECT_EQ(KR_TraceSinkRegister(s.mode, s.fn, s.user, s.filter), s.expected) << s.mode;
  }
  // After the steps only a is registered, and its empty filter from the replacement lets every
  // context through.
  KR_TRACE_MSG("krpr/file", 30, "one");
  EXPECT_EQ(rec_.Sinks(), std::vector<int>{1});
}

TEST_F(KrTraceSinks, SixteenSinksAtMost) {
  // One spare SinkId for the add that must fail on a full list.
  std::vector<SinkId> ids(KR_TRACE_SINK_MAX + 1);
  for (int i = 0; i < KR_TRACE_SINK_MAX; ++i) {
    ids[i] = SinkId{&rec_, i, KR_SUCCESS};
    ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, RecordingSink, &ids[i], nullptr), KR_SUCCESS);
  }
  ids[KR_TRACE_SINK_MAX] = SinkId{&rec_, KR_TRACE_SINK_MAX, KR_SUCCESS};
  // A new sink on a full list fails with KR_ENOMEM, even in add-or-replace mode.
  EXPECT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD_OR_REPLACE, RecordingSink, &ids.back(), nullptr),
            KR_ENOMEM);
  // Replacing one already there still works on a full list.
  EXPECT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD_OR_REPLACE, RecordingSink, &ids[3], "krpr/file"),
            KR_SUCCESS);
  // Removing from the middle keeps the order of the others.
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_REMOVE, RecordingSink, &ids[5], nullptr), KR_SUCCESS);
  // Sink 3 now filters on "krpr/file", so this "krpr/path" event skips it; sink 5 is gone; the
  // other fourteen run in registration order.
  KR_TRACE_MSG("krpr/path", 30, "x");
  EXPECT_EQ(rec_.Sinks(), (std::vector<int>{0, 1, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

// Sinks run in registration order, and a sink returning KR_FINISHED stops the rest. "krpr/file"
// reaches 1, 2, 3; the other two contexts reach 2, 3; sink 4 is never called.
TEST_F(KrTraceSinks, OrderFilterAndFinished) {
  SinkId file_only{&rec_, 1, KR_SUCCESS};
  SinkId all{&rec_, 2, KR_SUCCESS};
  SinkId stopper{&rec_, 3, KR_FINISHED};
  SinkId never{&rec_, 4, KR_SUCCESS};
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, RecordingSink, &file_only, "krpr/file"), KR_SUCCESS);
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, RecordingSink, &all, nullptr), KR_SUCCESS);
  // An empty filter matches every context, like a null one.
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, RecordingSink, &stopper, ""), KR_SUCCESS);
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, RecordingSink, &never, nullptr), KR_SUCCESS);

  KR_TRACE_MSG("krpr/file", 30, "a");
  KR_TRACE_MSG("krpr/inifile", 30, "b");
  KR_TRACE_MSG("krpr/file/x", 30, "c");  // the filter is the whole context, not a prefix
  EXPECT_EQ(rec_.Sinks(), (std::vector<int>{1, 2, 3, 2, 3, 2, 3}));

  // Changing the filter by replacement.
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD_OR_REPLACE, RecordingSink, &file_only, "krpr/inifile"),
            KR_SUCCESS);
  // Cleared without the lock; only this thread is dispatching here.
  rec_.seen.clear();
  KR_TRACE_MSG("krpr/file", 30, "a");
  KR_TRACE_MSG("krpr/inifile", 30, "b");
  // "krpr/file" now reaches only 2, 3, and "krpr/inifile" reaches 1, 2, 3, so the replaced sink
  // keeps its first place in the order.
  EXPECT_EQ(rec_.Sinks(), (std::vector<int>{2, 3, 1, 2, 3}));
}

// A global, because RaisingSink is registered with a null user pointer.
Recorder* g_reentry_recorder = nullptr;

int RaisingSink(const KR_TraceEvent* e, void*) {
  g_reentry_recorder->Add(1, e);
  // Both paths back into the trace from inside a sink: dropped, or a failing sink would loop forever.
  KR_TRACE_MSG("inner", 30, "raised inside the sink");
  (void)KR_TRACE_LIBC("inner", "write", EIO, "failed inside the sink");
  // Dispatching the same event again from within the sink is dropped as well.
  KR_TraceDispatch(e);
  return KR_SUCCESS;
}

TEST_F(KrTraceSinks, EventRaisedInsideASinkIsDropped) {
  g_reentry_recorder = &rec_;
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, RaisingSink, nullptr, nullptr), KR_SUCCESS);
  KR_TRACE_MSG("outer", 30, "first");
  KR_TRACE_MSG("outer", 30, "second");  // the flag is down again after a dispatch
  // Exactly two records means none of the three inner raises reached the sink.
  ASSERT_EQ(rec_.seen.size(), 2u);
  EXPECT_EQ(rec_.seen[0].message, "first");
  EXPECT_EQ(rec_.seen[1].message, "second");

  // The flag is per thread: a thread blocked inside a sink does not silence the others.
  std::atomic<bool> inside{false}, release{false};
  // Static, because the lambda below is turned into a plain function pointer by unary + and cannot
  // capture.
  static std::atomic<bool>*s_inside, *s_release;
  s_inside = &inside;
  s_release = &release;
  KR_TraceSinkClear();
  SinkId rec_sink{&rec_, 2, KR_SUCCESS};
  // Holds only events with context "blocker", polling for release every millisecond for at most
  // about ten seconds.
  auto blocking = +[](const KR_TraceEvent* e, void*) -> int {
    if (std::strcmp(e->context, "blocker") != 0) return KR_SUCCESS;
    s_inside->store(true);
    for (int i = 0; i < 10000 && !s_release->load(); ++i)
      usleep(1000);
    return KR_SUCCESS;
  };
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, blocking, nullptr, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, RecordingSink, &rec_sink, nullptr), KR_SUCCESS);
  // The worker's event sits in the blocking sink. RecordingSink sees "held" only after release, so
  // it comes last.
  std::thread t([] { KR_TRACE_MSG("blocker", 30, "held"); });
  for (int i = 0; i < 10000 && !inside.load(); ++i)
    usleep(1000);
  ASSERT_TRUE(inside.load());
  // Passes through the blocking sink at once because its context differs, then reaches
  // RecordingSink while the other thread is still inside a sink.
  KR_TRACE_MSG("other", 30, "while another thread sits in a sink");
  release.store(true);
  t.join();
  std::vector<std::string> messages;
  for (const Seen& s : rec_.seen)
    messages.push_back(s.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"first", "second", "while another thread sits in a sink", "held"}));
}

// Sends standard error to a file below the test's root for the lifetime of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    // Flushes first so text already buffered goes to the old target. The saved descriptor lets the
    // destructor put it back.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrToFile() {
    // Restores the original standard error and closes the saved copy.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// A write that manages one byte at a time and is interrupted before each: the line must still come out
// whole.
std::atomic<int> g_write_calls{0};
// Even-numbered calls fail with EINTR and odd ones write at most one byte, so the sink must retry
// after EINTR and keep going after short writes.
ssize_t ShortInterruptedWrite(int fd, const void* buf, size_t count) {
  if (g_write_calls.fetch_add(1) % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, buf, count > 0 ? 1 : 0);
}

// After Clear nothing is written. After Reset the default sink skips level 29, writes level-30
// lines with a trailing newline, and leaves out the msg part of the empty mkdir message.
TEST_F(KrTraceSinks, ClearAndDefaultSink) {
  KR_TestRoot root;
  const std::string out = root.Path("stderr.txt");
  {
    StderrToFile redirect(out);
    KR_TRACE_MSG("krpr/file", 50, "cleared: nobody hears this");
    KR_TraceSinkReset();
    KR_TRACE_MSG("krpr/file", 29, "below the default level");
    KR_TraceItemCall w32{{KR_TRACEMSG_WIN32, nullptr}, "CreateFileA", 2};
    KR_TraceEvent e = MakeEvent("krpr/file", 30, "x", "kr_file.cc", 9, &w32.hdr);
    KR_TraceDispatch(&e);
    // Installed after the first dispatch, so only the mkdir line's writes go through
    // ShortInterruptedWrite.
    KR_SysOverride<&KR_SysCalls::write> slow(ShortInterruptedWrite);
    // KR_TraceLibc reports the event and also maps EACCES to the KR_EACCES status.
    EXPECT_EQ(KR_TraceLibc("krpr/path", "mkdir", EACCES, "", "kr_path.cc", 31), KR_EACCES);
  }
  // Each byte costs two calls, so a line of N bytes needs 2N calls; more than 10 shows the
  // override was used.
  EXPECT_GT(g_write_calls.load(), 10);
  EXPECT_EQ(KR_TestRoot::ReadFile(out),
            "ctx:krpr/file,lvl:30,msg:\"x\",file:kr_file.cc,line:9,w32:CreateFileA:2\n"
            "ctx:krpr/path,lvl:30,file:kr_path.cc,line:31,libc:mkdir:13\n");
}

// ---- Raising -------------------------------------------------------------------------------------------

// Keeps a copy of the last event, items and stack included, for the raising tests.
struct Captured {
  std::string context, message, file, chain;
  int level = 0, line = 0;
  std::vector<std::string> kinds;
  // Item copies taken from the last event; pointers inside them still refer to the raiser's data.
  KR_TraceItemCall call{};
  KR_TraceItemAudit audit{};
  std::string message_line;
  std::size_t depth = 0;
};

int CapturingSink(const KR_TraceEvent* e, void* user) {
  auto* c = static_cast<Captured*>(user);
  *c = Captured{};
  c->context = e->context;
  c->level = e->level;
  c->message = e->message;
  c->file = e->file != nullptr ? e->file : "";
  c->line = e->line;
  c->depth = e->stack.depth;
  char chain[512];
  KR_TraceSourceChain(e->stack, chain, sizeof chain);
  c->chain = chain;
  for (const KR_TraceItem* i = e->items; i != nullptr; i = i->next) {
    c->kinds.push_back(i->kind);
    // Kinds are compared by address here, so these checks rely on the raising helpers using these
    // same constant pointers.
    if (i->kind == KR_TRACEMSG_LIBC) c->call = *reinterpret_cast<const KR_TraceItemCall*>(i);
    if (i->kind == TRACE_GRAVAAUDIT) c->audit = *reinterpret_cast<const KR_TraceItemAudit*>(i);
    if (i->kind == TRACE_ESCREVEMENSAGEM)
      c->message_line = reinterpret_cast<const KR_TraceItemMessage*>(i)->line;
  }
  return KR_SUCCESS;
}

// EDEADLK, ENOENT and EDQUOT map to their own KR_ statuses, while ECANCELED and 0 become
// KR_ERROR_GENERIC. Every event has level KR_TRACE_LEVEL_SYSCALL, one libc item, and the text
// argument as its message.
TEST_F(KrTraceSinks, LibcEventAndStatus) {
  Captured cap;
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, CapturingSink, &cap, nullptr), KR_SUCCESS);
  struct Case {
    int err;
    int status;
  } cases[] = {{ENOENT, KR_ENOENT},
               {EDEADLK, KR_EDEADLK},
               {EDQUOT, KR_EDQUOT},
               {ECANCELED, KR_ERROR_GENERIC},
               {0, KR_ERROR_GENERIC}};
  // The fresh thread has its own state, so its stack holds only the two routines declared below,
  // innermost printed first.
  std::thread([&] {
    KR_TraceThreadInit();
    KR_TraceRoutine outer("krpr/inifile", "KR_InifileReadString", "kr_inifile.cc", 40);
    KR_TraceRoutine inner("krpr/file", "KR_FileOpen", "kr_file.cc", 12);
    for (const Case& c : cases) {
      EXPECT_EQ(KR_TraceLibc("krpr/file", "open", c.err, "config/zentu.ini", "kr_file.cc", 77), c.status);
      EXPECT_EQ(cap.level, KR_TRACE_LEVEL_SYSCALL);
      EXPECT_EQ(cap.context, "krpr/file");
      EXPECT_EQ(cap.message, "config/zentu.ini");
      EXPECT_EQ(cap.file, "kr_file.cc");
      EXPECT_EQ(cap.line, 77);
      ASSERT_EQ(cap.kinds, std::vector<std::string>{KR_TRACEMSG_LIBC});
      EXPECT_STREQ(cap.call.function, "open");
      EXPECT_EQ(cap.call.error, c.err);
      EXPECT_EQ(cap.chain,
                "@c:krpr/file,s:KR_FileOpen,f:kr_file.cc,l:12@c:krpr/inifile,s:KR_InifileReadString,"
                "f:kr_inifile.cc,l:40");
    }
  }).join();
}

TEST_F(KrTraceSinks, MessagesAndAuditRecords) {
  Captured cap;
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, CapturingSink, &cap, nullptr), KR_SUCCESS);

  // The message is built printf-style from the format and its arguments.
  KR_TRACE_MSG("NBIBLLOG", 40, "Erro %s na abertura, %d", "KR_ENOENT", 2);
  EXPECT_EQ(cap.message, "Erro KR_ENOENT na abertura, 2");
  EXPECT_EQ(cap.level, 40);
  EXPECT_TRUE(cap.kinds.empty());

  const std::string huge(3000, 'z');
  KR_TRACE_MSG("NBIBLLOG", 40, "%s", huge.c_str());
  // A formatted message longer than the limit is cut to its first 1023 characters.
  EXPECT_EQ(cap.message, huge.substr(0, 1023));

  // The line text travels in a TRACE_ESCREVEMENSAGEM item at KR_TRACE_LEVEL_MODULE, not in the
  // event's message.
  KR_TraceWriteMessage("NBIBLLOG", "ctx:krpr/file,lvl:30", "nbibllog.cc", 12);
  EXPECT_EQ(cap.level, KR_TRACE_LEVEL_MODULE);
  ASSERT_EQ(cap.kinds, std::vector<std::string>{TRACE_ESCREVEMENSAGEM});
  EXPECT_EQ(cap.message_line, "ctx:krpr/file,lvl:30");

  // Card data travels only in the audit item, where the writer applies the masks; never in the message.
  const char data[] = "PAN=4111111111111111";
  const KR_AuditMask masks[] = {{4, 12}};
  // The length excludes the terminator. The pointer checks below show that the item refers to the
  // caller's own data and mask array, not to copies.
  KR_TraceWriteAudit("AUDIT", '3', data, sizeof data - 1, masks, 1, "rot_arqs.cc", 99);
  EXPECT_EQ(cap.level, KR_TRACE_LEVEL_MODULE);
  EXPECT_EQ(cap.message, "");
  EXPECT_EQ(cap.line, 99);
  ASSERT_EQ(cap.kinds, std::vector<std::string>{TRACE_GRAVAAUDIT});
  EXPECT_EQ(cap.audit.type, '3');
  EXPECT_EQ(cap.audit.data, data);
  EXPECT_EQ(cap.audit.length, sizeof data - 1);
  EXPECT_EQ(cap.audit.masks, masks);
  EXPECT_EQ(cap.audit.mask_count, 1u);
}

// ---- Routine stacks ------------------------------------------------------------------------------------

// Runs fn on a fresh thread, with its own trace state or on the shared fallback state.
template <typename Fn>
void OnThread(bool own_state, Fn fn) {
  // The lambda captures by reference; joining before return keeps fn valid for the whole thread.
  std::thread([&] {
    if (own_state) KR_TraceThreadInit();
    fn();
  }).join();
}

// Pushes beyond KR_TRACE_MAX_DEPTH are counted but not recorded. The first MAX frames, r0 onward,
// stay, and the later ones are dropped.
TEST(KrTraceStack, DepthIsBounded) {
  for (bool own_state : {true, false}) {
    OnThread(own_state, [] {
      const int extra = 6;
      std::vector<std::string> names;
      for (std::size_t i = 0; i < KR_TRACE_MAX_DEPTH + extra; ++i)
        names.push_back("r" + std::to_string(i));
      for (std::size_t i = 0; i < names.size(); ++i)
        KR_TracePush("c", names[i].c_str(), "f.cc", int(i));
      KR_TraceStack s = KR_TraceCurrentStack();
      ASSERT_EQ(s.depth, KR_TRACE_MAX_DEPTH);
      EXPECT_STREQ(s.frames[0].routine, "r0");
      EXPECT_EQ(s.frames[KR_TRACE_MAX_DEPTH - 1].line, int(KR_TRACE_MAX_DEPTH - 1));
      // The uncounted frames come off first; the recorded ones stay until their own pops.
      for (int i = 0; i < extra; ++i)
        KR_TracePop();
      // Popping the six unrecorded frames leaves the recorded depth unchanged.
      EXPECT_EQ(KR_TraceCurrentStack().depth, KR_TRACE_MAX_DEPTH);
      KR_TracePop();
      EXPECT_EQ(KR_TraceCurrentStack().depth, KR_TRACE_MAX_DEPTH - 1);
      for (std::size_t i = 1; i < KR_TRACE_MAX_DEPTH; ++i)
        KR_TracePop();
      EXPECT_EQ(KR_TraceCurrentStack().depth, 0u);
      // At depth zero a pop is ignored, so a later push starts at depth 1.
      KR_TracePop();  // one pop too many changes nothing
      {
        KR_TRACE_ROUTINE("krpr/test");
        KR_TraceStack one = KR_TraceCurrentStack();
        ASSERT_EQ(one.depth, 1u);
        EXPECT_STREQ(one.frames[0].context, "krpr/test");
        // The macro records the enclosing function's name, which is "operator()" inside a lambda,
        // and its own line.
        EXPECT_STREQ(one.frames[0].routine, "operator()");
        EXPECT_EQ(one.frames[0].line, __LINE__ - 5);
      }
      EXPECT_EQ(KR_TraceCurrentStack().depth, 0u);
    });
  }
}

// Each thread's events carry only its own frames, whether the threads have their own state or share the
// fallback one.
TEST(KrTraceStack, EventsCarryOnlyTheirOwnThreadsChain) {
  struct Collected {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;  // context, chain
  } collected;
  auto sink = +[](const KR_TraceEvent* e, void* user) -> int {
    char chain[512];
    KR_TraceSourceChain(e->stack, chain, sizeof chain);
    auto* c = static_cast<Collected*>(user);
    std::lock_guard<std::mutex> lock(c->mu);
    c->events.emplace_back(e->context, chain);
    return KR_FINISHED;
  };
  // This test has no fixture, so it clears the list itself and calls Reset at the end.
  KR_TraceSinkClear();
  ASSERT_EQ(KR_TraceSinkRegister(KR_TRACE_SINK_ADD, sink, &collected, nullptr), KR_SUCCESS);

  const int rounds = 300;
  for (bool own_state : {true, false}) {
    collected.events.clear();
    std::atomic<int> ready{0};
    auto worker = [&](const char* ctx) {
      if (own_state) KR_TraceThreadInit();
      ready.fetch_add(1);
      // Each worker waits up to about a second for the other to start, so their rounds overlap.
      for (int i = 0; i < 10000 && ready.load() < 2; ++i)
        usleep(100);
      for (int i = 0; i < rounds; ++i) {
        KR_TraceRoutine outer(ctx, "outer", "a.cc", 1);
        KR_TraceRoutine inner(ctx, "inner", "a.cc", 2 + i % 3);
        KR_TRACE_MSG(ctx, 30, "round");
      }
      KR_TRACE_MSG(ctx, 30, "after");
    };
    std::thread t1(worker, "t1");
    std::thread t2(worker, "t2");
    t1.join();
    t2.join();

    // Each worker raises rounds events inside routines plus one "after" event.
    ASSERT_EQ(collected.events.size(), 2u * (rounds + 1)) << own_state;
    for (const auto& [ctx, chain] : collected.events) {
      if (chain.empty()) continue;  // the "after" events
      const std::string other = ctx == "t1" ? "t2" : "t1";
      // The innermost frame comes first, with a line from 2 to 4. The outer frame shares context
      // and file, so it adds only its routine and line.
      EXPECT_EQ(chain.rfind("@c:" + ctx + ",s:inner,f:a.cc,l:", 0), 0u) << chain;
      EXPECT_NE(chain.find(",s:outer,l:1"), std::string::npos) << chain;
      EXPECT_EQ(chain.find(other), std::string::npos) << chain;
    }
    int empty = 0;
    for (const auto& ev : collected.events)
      empty += ev.second.empty() ? 1 : 0;
    // Only the two "after" events, raised outside any routine, have an empty chain.
    EXPECT_EQ(empty, 2) << own_state;
  }
  KR_TraceSinkReset();
}

// A thread that was already on the fallback state when it installed its own unwinds in the right order.
TEST(KrTraceStack, InstallingMidStack) {
  // Pushes one frame on the fallback state, installs the thread's own state, then pushes another;
  // the chain still shows both, innermost first.
  OnThread(false, [] {
    KR_TracePush("c", "before", "f.cc", 1);
    KR_TraceThreadInit();
    KR_TracePush("c", "after", "f.cc", 2);
    char chain[128];
    KR_TraceSourceChain(KR_TraceCurrentStack(), chain, sizeof chain);
    EXPECT_STREQ(chain, "@c:c,s:after,f:f.cc,l:2,s:before,l:1");
    KR_TracePop();
    // After "after" is popped, the "before" frame pushed before installation is still current.
    KR_TraceStack s = KR_TraceCurrentStack();
    ASSERT_EQ(s.depth, 1u);
    EXPECT_STREQ(s.frames[0].routine, "before");
    KR_TracePop();
    EXPECT_EQ(KR_TraceCurrentStack().depth, 0u);
  });
}

}  // namespace
