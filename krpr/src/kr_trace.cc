#include "kr_trace.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "kr_sys.h"

const char KR_TRACEMSG[] = "KR_TRACEMSG";
const char KR_TRACEMSG_SRC[] = "KR_TRACEMSG_SRC";
const char KR_TRACEMSG_ALLOC[] = "KR_TRACEMSG_ALLOC";
const char KR_TRACEMSG_LIBC[] = "KR_TRACEMSG_LIBC";
const char KR_TRACEMSG_WIN32[] = "KR_TRACEMSG_WIN32";
const char KR_TRACEMSG_WINSOCK[] = "KR_TRACEMSG_WINSOCK";
const char KR_TRACEMSG_WIN32EXCEPTION[] = "KR_TRACEMSG_WIN32EXCEPTION";
const char TRACE_ESCREVEMENSAGEM[] = "TRACE_ESCREVEMENSAGEM";
const char TRACE_GRAVAAUDIT[] = "TRACE_GRAVAAUDIT";

namespace {

const char* OrEmpty(const char* s) {
  return s != nullptr ? s : "";
}

bool KindIs(const KR_TraceItem* item, const char* kind) {
  return item->kind == kind || (item->kind != nullptr && std::strcmp(item->kind, kind) == 0);
}

// ---- Routine stacks -------------------------------------------------------------------------------------
//
// A thread that ran KR_TraceThreadInit keeps its frames in its own thread_local array and never locks.
// Every other thread (one started by a library we do not control, or one that simply never called it)
// shares the process-wide fallback stack under g_shared.mu.
//
// The fallback is one array for all such threads, so the pushes of two threads interleave in it. Each
// frame therefore carries its owner, a pop removes the calling thread's topmost frame, and a snapshot
// keeps only the caller's frames: without that, one thread's pop would drop another thread's frame and
// events would carry a stranger's chain. The cost is a scan of the shared array on pop and snapshot,
// bounded by its capacity.

// Plain data, constant-initialised: no constructor runs per thread and access needs no TLS guard. About
// 2 KiB per thread whether or not it is installed.
struct OwnStack {
  KR_TraceFrame frames[KR_TRACE_MAX_DEPTH];
  std::size_t depth;  // frames pushed, including those beyond KR_TRACE_MAX_DEPTH that were not recorded
  bool installed;
};
thread_local OwnStack t_own;

// The calling thread's part of the fallback stack: frames recorded there, and frames counted but not
// recorded (the thread's share was at KR_TRACE_MAX_DEPTH or the array was full).
thread_local std::size_t t_shared_recorded;
thread_local std::size_t t_shared_excess;

// Set while this thread runs the sinks; an event raised meanwhile is dropped. Always per thread, also for
// threads on the fallback stack: a shared flag would drop other threads' events while one sits in a sink.
thread_local bool t_in_sink;

// Storage for KR_TraceCurrentStack when the chain has to be assembled from the fallback stack.
thread_local KR_TraceFrame t_snapshot[KR_TRACE_MAX_DEPTH];

struct SharedFrame {
  KR_TraceFrame frame;
  const void* owner;  // &t_own of the pushing thread: unique among live threads
};

constexpr std::size_t kSharedCapacity = 256;

struct SharedStack {
  std::mutex mu;
  SharedFrame frames[kSharedCapacity];  // guarded by mu
  std::size_t count;                    // guarded by mu
};
constinit SharedStack g_shared{};

const void* Self() {
  return &t_own;
}

// Copies the calling thread's chain (fallback frames first: they were pushed before any own frame could
// be, see KR_TracePop) into out. Returns the number of frames.
std::size_t Snapshot(KR_TraceFrame* out) {
  std::size_t n = 0;
  if (t_shared_recorded > 0) {
    std::lock_guard<std::mutex> lock(g_shared.mu);
    const void* self = Self();
    for (std::size_t i = 0; i < g_shared.count && n < KR_TRACE_MAX_DEPTH; ++i) {
      if (g_shared.frames[i].owner == self) out[n++] = g_shared.frames[i].frame;
    }
  }
  const std::size_t own = std::min(t_own.depth, KR_TRACE_MAX_DEPTH);
  for (std::size_t i = 0; i < own && n < KR_TRACE_MAX_DEPTH; ++i)
    out[n++] = t_own.frames[i];
  return n;
}

// The chain of the calling thread for an event. When the thread's frames are all its own, they are used
// in place: sinks running on this thread may push and pop above them but never touch them.
KR_TraceStack EventStack(KR_TraceFrame* scratch) {
  if (t_shared_recorded == 0) return KR_TraceStack{t_own.frames, std::min(t_own.depth, KR_TRACE_MAX_DEPTH)};
  return KR_TraceStack{scratch, Snapshot(scratch)};
}

// ---- Sinks ----------------------------------------------------------------------------------------------

constexpr std::size_t kFilterSize = 64;

struct SinkEntry {
  KR_TraceSinkFn fn;
  void* user;
  char filter[kFilterSize];  // empty: every event
};

int DefaultSink(const KR_TraceEvent* event, void* user);

// Registration happens at start-up but dispatch runs on every thread, so the list is read under the same
// mutex it is changed under. Dispatch copies the sinks it will call and releases the lock before calling
// any of them: a sink may raise (dropped by the re-entry flag) or take other locks.
struct SinkList {
  std::mutex mu;
  SinkEntry entries[KR_TRACE_SINK_MAX];  // guarded by mu
  int count;                             // guarded by mu
};
constinit SinkList g_sinks{{}, {{DefaultSink, nullptr, {}}}, 1};

int FindSink(KR_TraceSinkFn fn, void* user) {
  for (int i = 0; i < g_sinks.count; ++i) {
    if (g_sinks.entries[i].fn == fn && g_sinks.entries[i].user == user) return i;
  }
  return -1;
}

// Writes all of buf to fd, across short writes and EINTR. Errors are ignored: there is nowhere left to
// report a failure to write a trace line.
void WriteAll(int fd, const char* buf, std::size_t len) {
  while (len > 0) {
    ssize_t n = KR_Sys().write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Level 30 and above as the one-line form on standard error. The line is longer than the module's
// 200 characters: nothing downstream limits it, and a cut path or message is hard to act on.
int DefaultSink(const KR_TraceEvent* event, void*) {
  if (event->level < KR_TRACE_LEVEL_SYSCALL) return KR_SUCCESS;
  char line[1024];
  std::size_t len = KR_TraceFormatLine(event, line, sizeof line - 1);
  line[len++] = '\n';
  WriteAll(STDERR_FILENO, line, len);
  return KR_SUCCESS;
}

// ---- Text forms -----------------------------------------------------------------------------------------

// Appends formatted parts to a fixed buffer, always NUL-terminated, never past size - 1 characters.
class LineWriter {
 public:
  LineWriter(char* out, std::size_t size) : out_(out), size_(size) {
    if (size_ > 0) out_[0] = '\0';
  }
  bool Full() const { return size_ == 0 || len_ >= size_ - 1; }
  std::size_t Length() const { return len_; }

  void Append(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (Full()) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(out_ + len_, size_ - len_, fmt, ap);
    va_end(ap);
    if (n < 0) {
      out_[len_] = '\0';  // an encoding error: drop the part rather than keep undefined bytes
      return;
    }
    len_ = std::min(len_ + static_cast<std::size_t>(n), size_ - 1);
  }

 private:
  char* out_;
  std::size_t size_;
  std::size_t len_ = 0;
};

void AppendItem(LineWriter& w, const KR_TraceItem* item) {
  if (KindIs(item, KR_TRACEMSG_ALLOC)) {
    const auto* a = reinterpret_cast<const KR_TraceItemAlloc*>(item);
    if (a->old_block == nullptr) {
      w.Append(",malloc(%zu)", a->size);
    } else {
      w.Append(",realloc(%p,%zu)", a->old_block, a->size);
    }
  } else if (KindIs(item, KR_TRACEMSG_LIBC)) {
    const auto* c = reinterpret_cast<const KR_TraceItemCall*>(item);
    w.Append(",libc:%s:%d", OrEmpty(c->function), static_cast<int>(c->error));
  } else if (KindIs(item, KR_TRACEMSG_WIN32)) {
    // A platform error value is an unsigned 32-bit number.
    const auto* c = reinterpret_cast<const KR_TraceItemCall*>(item);
    w.Append(",w32:%s:%lu", OrEmpty(c->function),
             static_cast<unsigned long>(static_cast<uint32_t>(c->error)));
  } else if (KindIs(item, KR_TRACEMSG_WINSOCK)) {
    const auto* c = reinterpret_cast<const KR_TraceItemCall*>(item);
    w.Append(",winsock:%s:%d", OrEmpty(c->function), static_cast<int>(c->error));
  } else if (KindIs(item, KR_TRACEMSG_WIN32EXCEPTION)) {
    const auto* e = reinterpret_cast<const KR_TraceItemException*>(item);
    w.Append(",win32exc:%s:%p", OrEmpty(e->name), e->address);
  }
  // Frames, messages, audit records and kinds we do not know add nothing to the line.
}

// Builds an event of the calling thread and dispatches it.
void Raise(const char* context, int level, const char* message, const char* file, int line,
           const KR_TraceItem* items) {
  if (t_in_sink) return;  // dropped anyway; spare the snapshot
  KR_TraceFrame scratch[KR_TRACE_MAX_DEPTH];
  KR_TraceEvent event{};
  event.kind = KR_TRACEMSG;
  event.context = OrEmpty(context);
  event.level = level;
  event.message = OrEmpty(message);
  event.file = file;
  event.line = line;
  event.items = items;
  event.stack = EventStack(scratch);
  KR_TraceDispatch(&event);
}

}  // namespace

// ---- Routine stack --------------------------------------------------------------------------------------

void KR_TracePush(const char* context, const char* routine, const char* file, int line) noexcept {
  const KR_TraceFrame frame{context, routine, file, line};
  if (t_own.installed) {
    if (t_own.depth < KR_TRACE_MAX_DEPTH) t_own.frames[t_own.depth] = frame;
    ++t_own.depth;
    return;
  }
  if (t_shared_excess == 0 && t_shared_recorded < KR_TRACE_MAX_DEPTH) {
    std::lock_guard<std::mutex> lock(g_shared.mu);
    if (g_shared.count < kSharedCapacity) {
      g_shared.frames[g_shared.count++] = SharedFrame{frame, Self()};
      ++t_shared_recorded;
      return;
    }
  }
  // Once a frame of this thread went unrecorded, every later one must too, or pops would come out of order.
  ++t_shared_excess;
}

void KR_TracePop() noexcept {
  // Frames come off in the reverse order they went on: own frames (pushed after KR_TraceThreadInit) first,
  // then uncounted fallback frames, then recorded fallback frames.
  if (t_own.depth > 0) {
    --t_own.depth;
    return;
  }
  if (t_shared_excess > 0) {
    --t_shared_excess;
    return;
  }
  if (t_shared_recorded == 0) return;  // a pop without its push: nothing of ours to remove
  std::lock_guard<std::mutex> lock(g_shared.mu);
  const void* self = Self();
  for (std::size_t i = g_shared.count; i-- > 0;) {
    if (g_shared.frames[i].owner != self) continue;
    std::memmove(&g_shared.frames[i], &g_shared.frames[i + 1],
                 (g_shared.count - i - 1) * sizeof(SharedFrame));
    --g_shared.count;
    --t_shared_recorded;
    return;
  }
}

KR_TraceStack KR_TraceCurrentStack() noexcept {
  if (t_shared_recorded == 0) return KR_TraceStack{t_own.frames, std::min(t_own.depth, KR_TRACE_MAX_DEPTH)};
  return KR_TraceStack{t_snapshot, Snapshot(t_snapshot)};
}

void KR_TraceThreadInit() noexcept {
  t_own.installed = true;
}

// ---- Sinks ----------------------------------------------------------------------------------------------

int KR_TraceSinkRegister(int mode, KR_TraceSinkFn fn, void* user, const char* context_filter) {
  if (fn == nullptr) return KR_EINVAL;
  if (mode != KR_TRACE_SINK_ADD_OR_REPLACE && mode != KR_TRACE_SINK_ADD && mode != KR_TRACE_SINK_REMOVE) {
    return KR_EINVAL;
  }
  const char* filter = OrEmpty(context_filter);
  const std::size_t filter_len = std::strlen(filter);
  if (mode != KR_TRACE_SINK_REMOVE && filter_len >= kFilterSize) return KR_EINVAL;

  std::lock_guard<std::mutex> lock(g_sinks.mu);
  int at = FindSink(fn, user);
  if (mode == KR_TRACE_SINK_REMOVE) {
    if (at < 0) return KR_ENOENT;
    // Keep the order of the others: it is the order the sinks see events in.
    for (int i = at; i + 1 < g_sinks.count; ++i)
      g_sinks.entries[i] = g_sinks.entries[i + 1];
    --g_sinks.count;
    return KR_SUCCESS;
  }
  if (at >= 0) {
    if (mode == KR_TRACE_SINK_ADD) return KR_EEXIST;
  } else {
    if (g_sinks.count >= KR_TRACE_SINK_MAX) return KR_ENOMEM;
    at = g_sinks.count++;
  }
  SinkEntry& e = g_sinks.entries[at];
  e.fn = fn;
  e.user = user;
  std::memcpy(e.filter, filter, filter_len + 1);
  return KR_SUCCESS;
}

void KR_TraceSinkClear() noexcept {
  std::lock_guard<std::mutex> lock(g_sinks.mu);
  g_sinks.count = 0;
}

void KR_TraceSinkReset() noexcept {
  std::lock_guard<std::mutex> lock(g_sinks.mu);
  g_sinks.entries[0] = SinkEntry{DefaultSink, nullptr, {}};
  g_sinks.count = 1;
}

void KR_TraceDispatch(const KR_TraceEvent* event) noexcept {
  if (event == nullptr || t_in_sink) return;
  struct Target {
    KR_TraceSinkFn fn;
    void* user;
  } targets[KR_TRACE_SINK_MAX];
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(g_sinks.mu);
    const char* context = OrEmpty(event->context);
    for (int i = 0; i < g_sinks.count; ++i) {
      const SinkEntry& e = g_sinks.entries[i];
      if (e.filter[0] != '\0' && std::strcmp(e.filter, context) != 0) continue;
      targets[n++] = Target{e.fn, e.user};
    }
  }
  // A sink removed after the copy may still see this one event; removal happens at start-up and in tests.
  t_in_sink = true;
  for (int i = 0; i < n; ++i) {
    if (targets[i].fn(event, targets[i].user) == KR_FINISHED) break;
  }
  t_in_sink = false;
}

// ---- Raising --------------------------------------------------------------------------------------------

int KR_TraceLibc(const char* context, const char* function, int err, const char* message, const char* file,
                 int line) noexcept {
  KR_TraceItemCall item{{KR_TRACEMSG_LIBC, nullptr}, OrEmpty(function), err};
  Raise(context, KR_TRACE_LEVEL_SYSCALL, message, file, line, &item.hdr);
  return KR_StatusFromErrno(err);
}

void KR_TraceMessage(const char* context, int level, const char* file, int line, const char* fmt,
                     ...) noexcept {
  if (t_in_sink) return;
  char message[1024];
  message[0] = '\0';
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    if (std::vsnprintf(message, sizeof message, fmt, ap) < 0) message[0] = '\0';
    va_end(ap);
  }
  Raise(context, level, message, file, line, nullptr);
}

void KR_TraceWriteMessage(const char* context, const char* line, const char* file, int src_line) noexcept {
  KR_TraceItemMessage item{{TRACE_ESCREVEMENSAGEM, nullptr}, OrEmpty(line)};
  Raise(context, KR_TRACE_LEVEL_MODULE, OrEmpty(line), file, src_line, &item.hdr);
}

void KR_TraceWriteAudit(const char* context, char type, const void* data, std::size_t length,
                        const KR_AuditMask* masks, std::size_t mask_count, const char* file,
                        int src_line) noexcept {
  // The data stays out of the event's message: only the audit writer, which applies the masks, sees it.
  KR_TraceItemAudit item{{TRACE_GRAVAAUDIT, nullptr}, type, data, length, masks, mask_count};
  Raise(context, KR_TRACE_LEVEL_MODULE, "", file, src_line, &item.hdr);
}

// ---- Text forms -----------------------------------------------------------------------------------------

std::size_t KR_TraceFormatLine(const KR_TraceEvent* event, char* out, std::size_t size) noexcept {
  LineWriter w(out, size);
  if (event == nullptr) return 0;
  w.Append("ctx:%s,lvl:%d", OrEmpty(event->context), event->level);
  if (event->message != nullptr && event->message[0] != '\0') w.Append(",msg:\"%s\"", event->message);
  if (event->line != 0 && event->file != nullptr && event->file[0] != '\0') {
    w.Append(",file:%s,line:%d", event->file, event->line);
  }
  for (const KR_TraceItem* item = event->items; item != nullptr && !w.Full(); item = item->next) {
    AppendItem(w, item);
  }
  return w.Length();
}

// Reading of the separator rule: the first frame has no previous frame, so each of its values "differs"
// and all four parts are written, and its context counts as a change from no context at all. The chain
// therefore always opens with "@c:": "@c:krpr/file,s:KR_FileOpen,f:kr_file.cc,l:120". Since the context is
// the first part a frame writes, "@" always lands before "c:", so a reader can split the chain at each
// "@" into runs of one context. A frame equal to the previous one in all four values writes nothing.
std::size_t KR_TraceSourceChain(const KR_TraceStack& stack, char* out, std::size_t size) noexcept {
  LineWriter w(out, size);
  if (stack.frames == nullptr) return 0;
  const KR_TraceFrame* prev = nullptr;
  auto differs = [](const char* a, const char* b) { return std::strcmp(OrEmpty(a), OrEmpty(b)) != 0; };
  for (std::size_t i = stack.depth; i-- > 0 && !w.Full();) {
    const KR_TraceFrame& f = stack.frames[i];
    const bool context_changed = prev == nullptr || differs(f.context, prev->context);
    bool first_after_change = context_changed;
    auto sep = [&first_after_change] { return std::exchange(first_after_change, false) ? "@" : ","; };
    if (context_changed) w.Append("%sc:%s", sep(), OrEmpty(f.context));
    if (prev == nullptr || differs(f.routine, prev->routine)) w.Append("%ss:%s", sep(), OrEmpty(f.routine));
    if (prev == nullptr || differs(f.file, prev->file)) w.Append("%sf:%s", sep(), OrEmpty(f.file));
    if (prev == nullptr || f.line != prev->line) w.Append("%sl:%d", sep(), f.line);
    prev = &f;
  }
  return w.Length();
}
