#include "kr_exception.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "kr_trace.h"

namespace {

TEST(KrException, CodesOfSignals) {
  struct Case {
    int signo;
    int si_code;
    const char* name;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, "EXCEPTION_ACCESS_VIOLATION"},
      {SIGSEGV, SEGV_ACCERR, "EXCEPTION_ACCESS_VIOLATION"},
      {SIGBUS, BUS_ADRALN, "EXCEPTION_DATATYPE_MISALIGNMENT"},
      {SIGBUS, BUS_ADRERR, "EXCEPTION_IN_PAGE_ERROR"},
      {SIGBUS, BUS_OBJERR, "EXCEPTION_IN_PAGE_ERROR"},
      {SIGILL, ILL_ILLOPN, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {SIGILL, ILL_PRVOPC, "EXCEPTION_PRIV_INSTRUCTION"},
      {SIGFPE, FPE_INTDIV, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {SIGFPE, FPE_INTOVF, "EXCEPTION_INT_OVERFLOW"},
      {SIGFPE, FPE_FLTDIV, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
      {SIGFPE, FPE_FLTOVF, "EXCEPTION_FLT_OVERFLOW"},
      {SIGFPE, FPE_FLTUND, "EXCEPTION_FLT_UNDERFLOW"},
      {SIGFPE, FPE_FLTRES, "EXCEPTION_FLT_INEXACT_RESULT"},
      {SIGFPE, FPE_FLTINV, "EXCEPTION_FLT_INVALID_OPERATION"},
      {SIGFPE, FPE_FLTSUB, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
      // Sent by kill(2): no fault to name.
      {SIGFPE, SI_USER, "EXCEPTION_UNKNOWN"},
      {SIGABRT, SI_TKILL, "EXCEPTION_UNKNOWN"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(KR_ExceptionName(KR_ExceptionCodeFromSignal(c.signo, c.si_code)), c.name)
        << c.signo << "/" << c.si_code;
  }
}

// The handler's line is built without stdio; it must read exactly as the trace's own line for the same
// event, and cut the same way.
TEST(KrException, ReportLineMatchesTheTraceLine) {
  struct Case {
    uint32_t code;
    const void* address;
  } cases[] = {
      {0xC0000005u, nullptr},
      {0xC0000005u, reinterpret_cast<const void*>(0x1)},
      {0xC0000094u, reinterpret_cast<const void*>(0xdeadbeefUL)},
      {0xC00000FDu, reinterpret_cast<const void*>(~uintptr_t{0})},
      {0x12345678u, reinterpret_cast<const void*>(0x7ffc0a0b0c0dUL)},
  };
  for (const Case& c : cases) {
    KR_TraceItemException item{{KR_TRACEMSG_WIN32EXCEPTION, nullptr}, KR_ExceptionName(c.code), c.address};
    KR_TraceEvent e{KR_TRACEMSG, KR_EXCEPTION_CONTEXT, KR_EXCEPTION_TRACE_LEVEL, "", nullptr, 0, &item.hdr,
                    {}};
    for (std::size_t size : {256, 40, 1}) {
      char expected[256];
      char got[257];
      got[size] = '#';
      std::size_t n = KR_TraceFormatLine(&e, expected, size);
      EXPECT_EQ(KR_ExceptionFormatLine(c.code, c.address, got, size), n);
      EXPECT_STREQ(got, expected);
      EXPECT_EQ(got[size], '#');
    }
  }
}

// ---- Faults in a child process --------------------------------------------------------------------------

// The faults themselves: kept out of the sanitizers' reach, which would report (and abort on) the
// undefined behaviour before the hardware gets to fault.
__attribute__((noinline, no_sanitize("address", "undefined"))) void DereferenceNull() {
  volatile int* volatile p =
      nullptr;  // both volatile: the optimiser may neither assume p is null nor drop the store
  *p = 1;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void DivideByZero() {
  // Both operands unknown to the compiler, or it turns 1 / x into a comparison that cannot trap.
  volatile int num = 7;
  volatile int zero = 0;
  volatile int r = num / zero;
  (void)r;
}

__attribute__((noinline)) void Trap() {
  __builtin_trap();
}

// A page of a shared mapping whose file was cut short under it.
__attribute__((noinline, no_sanitize("address", "undefined"))) void TouchTruncatedMapping() {
  const long page = sysconf(_SC_PAGESIZE);
  int fd = memfd_create("truncated", 0);
  if (fd < 0 || ftruncate(fd, page) != 0) _exit(2);
  auto* p = static_cast<volatile char*>(mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0));
  if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(2);
  (void)p[0];
}

// Far deeper than any thread stack; only there so the compiler sees the recursion can end.
volatile int g_recursion_limit = 1 << 30;

__attribute__((noinline, no_sanitize("address", "undefined"))) int Recurse(int n) {
  volatile char frame[512];
  frame[0] = static_cast<char>(n);
  if (n >= g_recursion_limit) return frame[0];
  return Recurse(n + 1) + frame[0];
}

void OverflowOnAThread() {
  std::thread([] {
    if (KR_ExceptionThreadInit() != KR_SUCCESS) _exit(2);
    (void)Recurse(0);
  }).join();
}

// Installs the handlers in the child and keeps the dying child from leaving a core behind.
void InstallInChild() {
  struct rlimit none = {0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
  if (KR_ExceptionInstall() != KR_SUCCESS) _exit(2);
}

class KrExceptionDeath : public ::testing::Test {
 protected:
  // Re-run the test in a fresh process rather than forking this one: other tests may have left threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KrExceptionDeath, FaultsAreReportedAndStillKill) {
  struct Case {
    void (*fault)();
    int signo;
    const char* line;  // regular expression for the report
  } cases[] = {
    {DereferenceNull, SIGSEGV,
     "^ctx:krpr/win32exception,lvl:90,win32exc:EXCEPTION_ACCESS_VIOLATION:\\(nil\\)\n$"},
    {Trap, SIGILL, "^ctx:krpr/win32exception,lvl:90,win32exc:EXCEPTION_ILLEGAL_INSTRUCTION:0x[0-9a-f]+\n$"},
    {TouchTruncatedMapping, SIGBUS,
     "^ctx:krpr/win32exception,lvl:90,win32exc:EXCEPTION_IN_PAGE_ERROR:0x[0-9a-f]+\n$"},
    {OverflowOnAThread, SIGSEGV,
     "^ctx:krpr/win32exception,lvl:90,win32exc:EXCEPTION_STACK_OVERFLOW:0x[0-9a-f]+\n$"},
#if defined(__x86_64__) || defined(__i386__)  // elsewhere an integer division by zero does not trap
    {DivideByZero, SIGFPE,
     "^ctx:krpr/win32exception,lvl:90,win32exc:EXCEPTION_INT_DIVIDE_BY_ZERO:0x[0-9a-f]+\n$"},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          InstallInChild();
          c.fault();
        },
        ::testing::KilledBySignal(c.signo), c.line)
        << c.line;
  }
}

// Handlers registered by the program run after the report line, in order, until one returns KR_FINISHED.
void Say(const char* text) {
  std::size_t len = 0;
  while (text[len] != '\0')
    ++len;
  (void)!write(STDERR_FILENO, text, len);
}
int FirstHandler(uint32_t code, const void* address) {
  Say(code == 0xC0000005u && address == nullptr ? "first:av:nil\n" : "first:wrong\n");
  return KR_SUCCESS;
}
int StoppingHandler(uint32_t, const void*) {
  Say("stopping\n");
  return KR_FINISHED;
}
int NeverHandler(uint32_t, const void*) {
  Say("never\n");
  return KR_SUCCESS;
}
int Filler1(uint32_t, const void*) {
  return KR_SUCCESS;
}
int Filler2(uint32_t, const void*) {
  return KR_SUCCESS;
}
int Filler3(uint32_t, const void*) {
  return KR_SUCCESS;
}
int Filler4(uint32_t, const void*) {
  return KR_SUCCESS;
}
int Filler5(uint32_t, const void*) {
  return KR_SUCCESS;
}
int Filler6(uint32_t, const void*) {
  return KR_SUCCESS;
}

// Registration errors are checked in the child too: the handler list is process-wide and cannot be reset.
void RegisterAndFault() {
  InstallInChild();
  struct Step {
    KR_ExceptionHandlerFn fn;
    int expected;
  } steps[] = {
      {FirstHandler, KR_SUCCESS}, {StoppingHandler, KR_SUCCESS}, {FirstHandler, KR_EEXIST},
      {nullptr, KR_EINVAL},       {NeverHandler, KR_SUCCESS},    {Filler1, KR_SUCCESS},
      {Filler2, KR_SUCCESS},      {Filler3, KR_SUCCESS},         {Filler4, KR_SUCCESS},
      {Filler5, KR_SUCCESS},      {Filler6, KR_ENOMEM},
  };
  for (const Step& s : steps) {
    int rc = KR_ExceptionRegisterHandler(s.fn);
    if (rc != s.expected) {
      std::fprintf(stderr, "registration gave %s, expected %s\n", KR_StatusName(rc),
                   KR_StatusName(s.expected));
      _exit(3);
    }
  }
  if (KR_ExceptionInstall() != KR_SUCCESS) _exit(2);  // a second install changes nothing
  DereferenceNull();
}

TEST_F(KrExceptionDeath, RegisteredHandlersRunInOrder) {
  EXPECT_EXIT(RegisterAndFault(), ::testing::KilledBySignal(SIGSEGV),
              "^ctx:krpr/win32exception,lvl:90,win32exc:EXCEPTION_ACCESS_VIOLATION:\\(nil\\)\n"
              "first:av:nil\nstopping\n$");
}

}  // namespace
