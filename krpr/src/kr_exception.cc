#include "kr_exception.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "kr_trace.h"

namespace {

constexpr uint32_t kAccessViolation = 0xC0000005u;
constexpr uint32_t kInPageError = 0xC0000006u;
constexpr uint32_t kMisalignment = 0x80000002u;
constexpr uint32_t kIllegalInstruction = 0xC000001Du;
constexpr uint32_t kPrivInstruction = 0xC0000096u;
constexpr uint32_t kArrayBoundsExceeded = 0xC000008Cu;
constexpr uint32_t kFltDivideByZero = 0xC000008Eu;
constexpr uint32_t kFltInexactResult = 0xC000008Fu;
constexpr uint32_t kFltInvalidOperation = 0xC0000090u;
constexpr uint32_t kFltOverflow = 0xC0000091u;
constexpr uint32_t kFltUnderflow = 0xC0000093u;
constexpr uint32_t kIntDivideByZero = 0xC0000094u;
constexpr uint32_t kIntOverflow = 0xC0000095u;
constexpr uint32_t kStackOverflow = 0xC00000FDu;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// Written by KR_ExceptionRegisterHandler under g_mu, read lock-free by the signal handler: a slot is
// filled before the count that publishes it.
std::atomic<KR_ExceptionHandlerFn> g_handlers[KR_EXCEPTION_HANDLER_MAX];
static_assert(std::atomic<KR_ExceptionHandlerFn>::is_always_lock_free, "the signal handler reads it");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");
std::atomic<int> g_handler_count{0};
std::mutex g_mu;
bool g_installed = false;  // guarded by g_mu

// Lowest address of the calling thread's stack (0 when unknown). Trivial and constant-initialised, so the
// signal handler reads it without any TLS set-up call when the runtime is linked into the executable.
// (Linked into a shared object that is loaded later, the first access of a thread may allocate: the
// module never installs the handlers from such an object.)
thread_local uintptr_t t_stack_low;

// A fault this far below the stack's lowest address, or in the guard below it, is taken as a stack
// overflow. A frame larger than this that jumps past the guard is reported as an access violation.
constexpr uintptr_t kStackOverflowReach = 1u << 20;

// The alternate signal stack this thread installed, given back at thread exit. Only touched by
// KR_ExceptionThreadInit and the thread-exit destructor, never by the signal handler. Its lowest page is
// a guard: a handler that overruns the stack faults there instead of writing over someone's memory.
struct AltStack {
  void* base = nullptr;  // the whole mapping, guard page included
  std::size_t total = 0;
  ~AltStack() {
    if (base == nullptr) return;
    // Never unmap a stack the kernel may still switch to; when in doubt, leaking it is the lesser evil.
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) != 0) return;
    if (cur.ss_sp == Usable() && (cur.ss_flags & SS_DISABLE) == 0) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) != 0) return;
    }
    (void)munmap(base, total);
  }
  void* Usable() const { return static_cast<char*>(base) + PageSize(); }
  static std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
};
thread_local AltStack t_alt;

std::size_t AltStackSize() {
  // Enough for the report, the handlers and a trace event raised from one of them (the event path keeps
  // a copy of the routine stack and a line buffer on the stack).
  long min = sysconf(_SC_SIGSTKSZ);
  std::size_t size = 64 * 1024;
  if (min > 0 && static_cast<std::size_t>(min) * 4 > size) size = static_cast<std::size_t>(min) * 4;
  return size;
}

void RecordStackBounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) t_stack_low = reinterpret_cast<uintptr_t>(addr);
  pthread_attr_destroy(&attr);
}

bool LooksLikeStackOverflow(const void* address) {
  const uintptr_t low = t_stack_low;
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  return low != 0 && a < low && low - a <= kStackOverflowReach;
}

// ---- Async-signal-safe text -------------------------------------------------------------------------------

class SafeWriter {
 public:
  SafeWriter(char* out, std::size_t size) : out_(out), size_(size) {
    if (size_ > 0) out_[0] = '\0';
  }
  void Text(const char* s) {
    while (*s != '\0' && len_ + 1 < size_)
      out_[len_++] = *s++;
    if (size_ > 0) out_[len_] = '\0';
  }
  void Int(int v) {
    char digits[16];
    std::size_t n = 0;
    unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    char text[18];
    std::size_t t = 0;
    if (v < 0) text[t++] = '-';
    while (n > 0)
      text[t++] = digits[--n];
    text[t] = '\0';
    Text(text);
  }
  // As glibc's %p: "(nil)" for null, else "0x" and lower-case hex without leading zeros.
  void Pointer(const void* p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    if (v == 0) {
      Text("(nil)");
      return;
    }
    char digits[2 * sizeof v];
    std::size_t n = 0;
    while (v != 0) {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    }
    char text[2 + 2 * sizeof v + 1];
    std::size_t t = 0;
    text[t++] = '0';
    text[t++] = 'x';
    while (n > 0)
      text[t++] = digits[--n];
    text[t] = '\0';
    Text(text);
  }
  std::size_t Length() const { return len_; }

 private:
  char* out_;
  std::size_t size_;
  std::size_t len_ = 0;
};

void OnFault(int signo, siginfo_t* info, void*) {
  // Only async-signal-safe work up to the handlers: the fault may have struck anywhere, malloc included.
  const void* address = info->si_addr;
  uint32_t code = KR_ExceptionCodeFromSignal(signo, info->si_code);
  if (signo == SIGSEGV && LooksLikeStackOverflow(address)) code = kStackOverflow;

  char line[256];
  std::size_t len = KR_ExceptionFormatLine(code, address, line, sizeof line - 1);
  line[len++] = '\n';
  // Straight to write(2), not through the system-call table: a test's replacement there need not be
  // async-signal-safe, and this line is the one report that must get out.
  for (const char* p = line; len > 0;) {
    ssize_t n = ::write(STDERR_FILENO, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    len -= static_cast<std::size_t>(n);
  }

  const int count = g_handler_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    KR_ExceptionHandlerFn fn = g_handlers[i].load(std::memory_order_relaxed);
    if (fn != nullptr && fn(code, address) == KR_FINISHED) break;
  }

  // Die of the same signal. With the default action back, the signal raised now stays pending (it is
  // blocked while this handler runs) and is delivered as the handler returns, so the exit status and the
  // core name the real cause; a hardware fault would also recur on the faulting instruction.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)sigaction(signo, &dfl, nullptr);
  (void)raise(signo);
}

}  // namespace

uint32_t KR_ExceptionCodeFromSignal(int signo, int si_code) noexcept {
  switch (signo) {
    case SIGSEGV:
      return kAccessViolation;
    case SIGBUS:
      // A misaligned access, or a page of a mapped file that cannot be read (truncated file, I/O error).
      return si_code == BUS_ADRALN ? kMisalignment : kInPageError;
    case SIGILL:
      return (si_code == ILL_PRVOPC || si_code == ILL_PRVREG) ? kPrivInstruction : kIllegalInstruction;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV:
          return kIntDivideByZero;
        case FPE_INTOVF:
          return kIntOverflow;
        case FPE_FLTDIV:
          return kFltDivideByZero;
        case FPE_FLTOVF:
          return kFltOverflow;
        case FPE_FLTUND:
          return kFltUnderflow;
        case FPE_FLTRES:
          return kFltInexactResult;
        case FPE_FLTINV:
          return kFltInvalidOperation;
        case FPE_FLTSUB:
          return kArrayBoundsExceeded;
      }
      return 0;  // sent by kill(2) or of a cause we cannot name: "EXCEPTION_UNKNOWN"
  }
  return 0;
}

std::size_t KR_ExceptionFormatLine(uint32_t code, const void* address, char* out, std::size_t size) noexcept {
  SafeWriter w(out, size);
  w.Text("ctx:");
  w.Text(KR_EXCEPTION_CONTEXT);
  w.Text(",lvl:");
  w.Int(KR_EXCEPTION_TRACE_LEVEL);
  w.Text(",win32exc:");
  w.Text(KR_ExceptionName(code));
  w.Text(":");
  w.Pointer(address);
  return w.Length();
}

int KR_ExceptionThreadInit() noexcept {
  RecordStackBounds();
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) != 0) {
    return KR_TRACE_LIBC(KR_EXCEPTION_CONTEXT, "sigaltstack", errno, "query of the alternate signal stack");
  }
  // A stack already in place is kept, whoever installed it: a sanitizer unmaps the stack it finds at
  // thread exit, so replacing its stack would have it unmap ours.
  if ((cur.ss_flags & SS_DISABLE) == 0) return KR_SUCCESS;

  const std::size_t page = AltStack::PageSize();
  if (t_alt.base != nullptr) {
    // Ours, switched off since by someone else: put it back rather than map another.
    stack_t ss{};
    ss.ss_sp = t_alt.Usable();
    ss.ss_size = t_alt.total - page;
    if (sigaltstack(&ss, nullptr) != 0) {
      return KR_TRACE_LIBC(KR_EXCEPTION_CONTEXT, "sigaltstack", errno,
                           "installing the alternate signal stack");
    }
    return KR_SUCCESS;
  }
  const std::size_t size = (AltStackSize() + page - 1) / page * page;
  void* base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    return KR_TRACE_LIBC(KR_EXCEPTION_CONTEXT, "mmap", errno, "alternate signal stack");
  }
  AltStack mapping;  // owns the memory until the stack is installed
  mapping.base = base;
  mapping.total = size + page;
  if (mprotect(base, page, PROT_NONE) != 0) {
    return KR_TRACE_LIBC(KR_EXCEPTION_CONTEXT, "mprotect", errno, "guard page of the alternate signal stack");
  }
  stack_t ss{};
  ss.ss_sp = mapping.Usable();
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    return KR_TRACE_LIBC(KR_EXCEPTION_CONTEXT, "sigaltstack", errno, "installing the alternate signal stack");
  }
  t_alt.base = std::exchange(mapping.base, nullptr);
  t_alt.total = mapping.total;
  return KR_SUCCESS;
}

int KR_ExceptionInstall() noexcept {
  int rc = KR_ExceptionThreadInit();
  if (rc != KR_SUCCESS) return rc;

  std::lock_guard<std::mutex> lock(g_mu);
  if (g_installed) return KR_SUCCESS;
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault of any kind while the report runs is then forced to its default action by the kernel.
  sigemptyset(&sa.sa_mask);
  for (int s : kFaultSignals)
    sigaddset(&sa.sa_mask, s);
  for (int s : kFaultSignals) {
    if (sigaction(s, &sa, nullptr) != 0) {
      return KR_TRACE_LIBC(KR_EXCEPTION_CONTEXT, "sigaction", errno, sigabbrev_np(s));
    }
  }
  g_installed = true;
  return KR_SUCCESS;
}

int KR_ExceptionRegisterHandler(KR_ExceptionHandlerFn fn) noexcept {
  if (fn == nullptr) return KR_EINVAL;
  std::lock_guard<std::mutex> lock(g_mu);
  const int count = g_handler_count.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    if (g_handlers[i].load(std::memory_order_relaxed) == fn) return KR_EEXIST;
  }
  if (count >= KR_EXCEPTION_HANDLER_MAX) return KR_ENOMEM;
  g_handlers[count].store(fn, std::memory_order_relaxed);
  g_handler_count.store(count + 1, std::memory_order_release);
  return KR_SUCCESS;
}
