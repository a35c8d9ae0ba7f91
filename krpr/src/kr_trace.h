// Trace events: how the runtime and the module report what went wrong and what they did.
//
// An event carries a context ("krpr/file", "AUDIT", ...), a level (larger is more important), a message,
// a source position and a chain of typed items. Each item starts with its kind text, so a sink recognises
// items by comparing that pointer or text. Events are handed to the registered sinks in order until one
// returns KR_FINISHED.
//
// Every public operation pushes a frame on its thread's routine stack (KR_TRACE_ROUTINE) so that an event
// raised deep inside carries the chain of operations that led to it.
//
// Levels used by the system: 20 module messages and audit records, 30 failed system calls, 50 overflowing
// name buffers of the shared configuration library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kr_status.h"

// Item kinds. Compare with strcmp or by pointer: every item built by the runtime uses these constants.
extern const char KR_TRACEMSG[];                 // kind of an event
extern const char KR_TRACEMSG_SRC[];             // a routine frame
extern const char KR_TRACEMSG_ALLOC[];           // a failed allocation
extern const char KR_TRACEMSG_LIBC[];            // a failed C-library call
extern const char KR_TRACEMSG_WIN32[];           // a failed platform call with its error value
extern const char KR_TRACEMSG_WINSOCK[];         // a failed socket call
extern const char KR_TRACEMSG_WIN32EXCEPTION[];  // a fatal fault (signal) named as an exception code
extern const char TRACE_ESCREVEMENSAGEM[];       // a module log message, for the message files
extern const char TRACE_GRAVAAUDIT[];            // an audit record, for the audit file

inline constexpr int KR_TRACE_LEVEL_MODULE = 20;
inline constexpr int KR_TRACE_LEVEL_SYSCALL = 30;
inline constexpr int KR_TRACE_LEVEL_OVERFLOW = 50;

// Base of every item. `next` links the chain; the last item has next == nullptr.
struct KR_TraceItem {
  const char* kind;
  const KR_TraceItem* next;
};

struct KR_TraceItemSrc {
  KR_TraceItem hdr;  // kind KR_TRACEMSG_SRC
  const char* context;
  const char* routine;
  const char* file;
  int line;
};

struct KR_TraceItemAlloc {
  KR_TraceItem hdr;  // kind KR_TRACEMSG_ALLOC
  std::size_t size;
  const void* old_block;  // non-null for a reallocation
};

// KR_TRACEMSG_LIBC, KR_TRACEMSG_WIN32 and KR_TRACEMSG_WINSOCK share this shape: the failed function and
// its error value (errno, platform error, socket error).
struct KR_TraceItemCall {
  KR_TraceItem hdr;
  const char* function;
  long error;
};

struct KR_TraceItemException {
  KR_TraceItem hdr;  // kind KR_TRACEMSG_WIN32EXCEPTION
  const char* name;  // KR_ExceptionName() of the code
  const void* address;
};

// A masked range of an audit record: `length` bytes from `offset` of the data are written as '*'.
struct KR_AuditMask {
  uint16_t offset;
  uint16_t length;
};

struct KR_TraceItemAudit {
  KR_TraceItem hdr;  // kind TRACE_GRAVAAUDIT
  char type;         // record type; '0' for trace lines; '0' and 0 add the source chain
  const void* data;
  std::size_t length;
  const KR_AuditMask* masks;
  std::size_t mask_count;
};

struct KR_TraceItemMessage {
  KR_TraceItem hdr;  // kind TRACE_ESCREVEMENSAGEM
  const char* line;
};

// One frame of a thread's routine stack, as pushed by KR_TRACE_ROUTINE.
struct KR_TraceFrame {
  const char* context;
  const char* routine;
  const char* file;
  int line;
};

// The routine stack of the raising thread at the moment of the event, innermost frame last.
struct KR_TraceStack {
  const KR_TraceFrame* frames;
  std::size_t depth;
};

struct KR_TraceEvent {
  const char* kind;  // KR_TRACEMSG
  const char* context;
  int level;
  const char* message;  // may be empty, never null
  const char* file;     // may be null
  int line;             // 0 when absent
  const KR_TraceItem* items;
  KR_TraceStack stack;
};

// ---- Routine stack --------------------------------------------------------------------------------------

// Deepest stack kept per thread; frames pushed beyond it are counted but not recorded.
inline constexpr std::size_t KR_TRACE_MAX_DEPTH = 64;

void KR_TracePush(const char* context, const char* routine, const char* file, int line) noexcept;
void KR_TracePop() noexcept;
// The calling thread's stack, outermost frame first (valid until the thread pushes, pops or calls this
// again). Frames beyond KR_TRACE_MAX_DEPTH are not in it: the outermost ones are kept.
KR_TraceStack KR_TraceCurrentStack() noexcept;

// Pushes a frame for the lifetime of the object.
class KR_TraceRoutine {
 public:
  KR_TraceRoutine(const char* context, const char* routine, const char* file, int line) noexcept {
    KR_TracePush(context, routine, file, line);
  }
  ~KR_TraceRoutine() { KR_TracePop(); }
  KR_TraceRoutine(const KR_TraceRoutine&) = delete;
  KR_TraceRoutine& operator=(const KR_TraceRoutine&) = delete;
};

#define KR_TRACE_CONCAT2(a, b) a##b
#define KR_TRACE_CONCAT(a, b) KR_TRACE_CONCAT2(a, b)
// KR_TRACE_ROUTINE("krpr/file"): push a frame naming the enclosing function until the scope ends.
#define KR_TRACE_ROUTINE(context) \
  KR_TraceRoutine KR_TRACE_CONCAT(kr_trace_routine_, __LINE__)((context), __func__, __FILE__, __LINE__)

// Installs the calling thread's own trace state. Threads started by KR_ThreadInit call it; threads that
// never do share one process-wide state under a mutex, in which each frame keeps its owner so that their
// chains do not mix (256 frames in all; beyond that, or KR_TRACE_MAX_DEPTH for one thread, frames are
// counted but not recorded).
void KR_TraceThreadInit() noexcept;

// ---- Sinks ----------------------------------------------------------------------------------------------

// A sink returns KR_FINISHED to stop the dispatch, anything else to let the next sink see the event.
using KR_TraceSinkFn = int (*)(const KR_TraceEvent* event, void* user);

inline constexpr int KR_TRACE_SINK_MAX = 16;
inline constexpr int KR_TRACE_SINK_ADD_OR_REPLACE = 3;
inline constexpr int KR_TRACE_SINK_ADD = 5;     // KR_EEXIST when already registered
inline constexpr int KR_TRACE_SINK_REMOVE = 6;  // KR_ENOENT when absent

// Registers, replaces or removes `fn` (identified by fn and user). `context_filter`, when not null and not
// empty, restricts the sink to events whose context equals it (up to 63 characters, else KR_EINVAL).
// Other modes give KR_EINVAL; a full list KR_ENOMEM. A dispatch already under way on another thread may
// still call a sink just removed.
[[nodiscard]] int KR_TraceSinkRegister(int mode, KR_TraceSinkFn fn, void* user, const char* context_filter);
// Empties the sink list.
void KR_TraceSinkClear() noexcept;
// Puts back the default sink alone: it writes events of level 30 and above to standard error.
void KR_TraceSinkReset() noexcept;

// Hands a built event to the sinks. An event raised while the same thread is inside a sink is dropped.
void KR_TraceDispatch(const KR_TraceEvent* event) noexcept;

// ---- Raising --------------------------------------------------------------------------------------------

// A failed C-library or system call: level 30, item KR_TRACEMSG_LIBC(function, err), the current stack.
// Returns KR_StatusFromErrno(err).
[[nodiscard]] int KR_TraceLibc(const char* context, const char* function, int err, const char* message,
                               const char* file, int line) noexcept;
#define KR_TRACE_LIBC(context, function, err, message) \
  KR_TraceLibc((context), (function), (err), (message), __FILE__, __LINE__)

// A plain event (printf-style message, cut to 1023 characters) with the current stack. Sinks write messages
// in clear: card numbers, tracks and PIN blocks never go into one (they go only into audit data, masked).
void KR_TraceMessage(const char* context, int level, const char* file, int line, const char* fmt,
                     ...) noexcept __attribute__((format(printf, 5, 6)));
#define KR_TRACE_MSG(context, level, ...) KR_TraceMessage((context), (level), __FILE__, __LINE__, __VA_ARGS__)

// A module log message (level 20, first item TRACE_ESCREVEMENSAGEM) and an audit record (level 20, first
// item TRACE_GRAVAAUDIT). The module's sink routes them to the message files and the audit file.
void KR_TraceWriteMessage(const char* context, const char* line, const char* file, int src_line) noexcept;
void KR_TraceWriteAudit(const char* context, char type, const void* data, std::size_t length,
                        const KR_AuditMask* masks, std::size_t mask_count, const char* file,
                        int src_line) noexcept;

// ---- Text forms -----------------------------------------------------------------------------------------

// Size of the module sink's line buffer: 200 characters and the terminating NUL.
inline constexpr std::size_t KR_TRACE_LINE_SIZE = 201;

// The one-line form used by the module's sink:
//   ctx:%s,lvl:%d[,msg:"%s"][,file:%s,line:%d]{item renderings}
// cut to size - 1 characters (the module uses 200). Returns the length written.
std::size_t KR_TraceFormatLine(const KR_TraceEvent* event, char* out, std::size_t size) noexcept;

// The source chain of a routine stack, innermost frame first: "%sc:%s", "%ss:%s", "%sf:%s", "%sl:%d",
// each part only when it differs from the previous frame's, the separator "@" for the first part after a
// context change and "," otherwise. Stops when the buffer is full. Returns the length written.
std::size_t KR_TraceSourceChain(const KR_TraceStack& stack, char* out, std::size_t size) noexcept;
