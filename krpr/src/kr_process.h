// Mutexes, semaphores, condition variables, once-initialisation, threads, thread-local storage and the
// environment.
//
// Failing pthread calls are reported as trace events of context "krpr/process" (KR_TRACE_LIBC) and
// returned as KR_ statuses. Every waiting operation that takes a time-out counts it on the monotonic
// clock, so setting the wall clock never shortens or stretches a wait.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kr_status.h"

// A time-out of "wait without limit".
inline constexpr long KR_INFINITE = -1;

// ---- Mutexes --------------------------------------------------------------------------------------------

enum class KR_MutexKind : int {
  // The old critical section: the owner may lock it again (recursive), each lock needing its unlock.
  kPlain = 0,
  // A second lock by the owner is KR_EDEADLK; an unlock by a thread that does not own it is KR_EPERM.
  kErrorCheck = 1,
  // The old system mutex: recursive like kPlain, and robust: when its owner thread ends while holding it,
  // the next lock succeeds with KR_ABANDONED (the caller then owns it and must decide whether the data
  // it guards is whole). Process-private.
  kSystem = 2,
};

// A mutex. Create it before use; the destructor destroys a mutex that is still live. Not copyable or
// movable (pthread mutexes must stay where they were initialised).
struct KR_Mutex {
  KR_Mutex() = default;
  ~KR_Mutex();
  KR_Mutex(const KR_Mutex&) = delete;
  KR_Mutex& operator=(const KR_Mutex&) = delete;

  pthread_mutex_t native{};
  KR_MutexKind kind = KR_MutexKind::kPlain;
  bool live = false;
  // Locks held by the owner (recursion count); changed only by the owner while it holds the mutex.
  std::atomic<int> depth{0};
};

// KR_EINVAL for an unknown kind or a mutex that is already live.
[[nodiscard]] int KR_MutexCreate(KR_Mutex* mutex, KR_MutexKind kind);
// Waits without limit. KR_SUCCESS, KR_ABANDONED (kSystem: previous owner ended while holding it; the
// caller owns it now), KR_EDEADLK (kErrorCheck: relock by the owner), KR_EINVAL (not live).
[[nodiscard]] int KR_MutexLock(KR_Mutex* mutex);
// KR_SUCCESS, KR_EBUSY when another thread holds it, or the statuses of KR_MutexLock.
[[nodiscard]] int KR_MutexTryLock(KR_Mutex* mutex);
// KR_EPERM when the calling thread does not own it (kErrorCheck and kSystem; undefined for kPlain, as
// with any critical section).
[[nodiscard]] int KR_MutexUnlock(KR_Mutex* mutex);
// KR_EBUSY while it is locked; a mutex that is not live gives KR_EINVAL.
[[nodiscard]] int KR_MutexDestroy(KR_Mutex* mutex);

// Holds a lock for its lifetime. Check status(): KR_SUCCESS and KR_ABANDONED mean the lock is held.
class KR_MutexLockGuard {
 public:
  explicit KR_MutexLockGuard(KR_Mutex& mutex) : mutex_(&mutex), status_(KR_MutexLock(&mutex)) {}
  ~KR_MutexLockGuard() { Unlock(); }
  KR_MutexLockGuard(const KR_MutexLockGuard&) = delete;
  KR_MutexLockGuard& operator=(const KR_MutexLockGuard&) = delete;

  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] bool owns() const noexcept { return status_ == KR_SUCCESS || status_ == KR_ABANDONED; }
  // Releases before the end of the scope; later calls and the destructor do nothing.
  int Unlock() {
    if (!owns()) return KR_SUCCESS;
    status_ = KR_EPERM;
    return KR_MutexUnlock(mutex_);
  }

 private:
  KR_Mutex* mutex_;
  int status_;
};

// ---- Semaphores -----------------------------------------------------------------------------------------

struct KR_Semaphore {
  KR_Semaphore() = default;
  ~KR_Semaphore();
  KR_Semaphore(const KR_Semaphore&) = delete;
  KR_Semaphore& operator=(const KR_Semaphore&) = delete;

  pthread_mutex_t lock{};
  pthread_cond_t cond{};
  long count = 0;
  long max_count = 0;
  bool live = false;
};

// 0 <= initial <= max_count and max_count > 0, else KR_EINVAL.
[[nodiscard]] int KR_SemaphoreCreate(KR_Semaphore* sem, long initial, long max_count);
// Takes one unit, waiting at most timeout_ms (0: do not wait, KR_INFINITE: no limit). KR_ETIMEDOUT when
// none came in time.
[[nodiscard]] int KR_SemaphoreWait(KR_Semaphore* sem, long timeout_ms);
// Adds `release` units (> 0). KR_EOVERFLOW, with nothing added, when the count would pass max_count.
// `previous`, when not null, receives the count before the post.
[[nodiscard]] int KR_SemaphorePost(KR_Semaphore* sem, long release = 1, long* previous = nullptr);
// No thread may be waiting on it.
[[nodiscard]] int KR_SemaphoreDestroy(KR_Semaphore* sem);

// ---- Condition variables --------------------------------------------------------------------------------

struct KR_Cond {
  KR_Cond() = default;
  ~KR_Cond();
  KR_Cond(const KR_Cond&) = delete;
  KR_Cond& operator=(const KR_Cond&) = delete;

  pthread_cond_t native{};
  bool live = false;
};

[[nodiscard]] int KR_CondCreate(KR_Cond* cond);
// Releases the mutex (held exactly once by the caller), waits for a signal or timeout_ms on the monotonic
// clock (KR_INFINITE: no limit) and takes the mutex again. KR_SUCCESS (which may be a spurious wake-up:
// test the predicate in a loop), KR_ETIMEDOUT, or KR_ABANDONED when a kSystem mutex was taken back from a
// dead owner (the mutex is held in all three cases).
[[nodiscard]] int KR_CondWait(KR_Cond* cond, KR_Mutex* mutex, long timeout_ms);
[[nodiscard]] int KR_CondSignal(KR_Cond* cond);
[[nodiscard]] int KR_CondBroadcast(KR_Cond* cond);
[[nodiscard]] int KR_CondDestroy(KR_Cond* cond);

// ---- Once-initialisation --------------------------------------------------------------------------------

// State word: 0 not run, 2 running, 1 done. Constant-initialised, so it may be a global.
struct KR_Once {
  std::atomic<int> state{0};
  pthread_t runner{};  // the thread running the routine while state is 2
};

using KR_OnceRoutine = void (*)(void* arg);

// Runs `routine(arg)` once per KR_Once in the process:
//   - the first caller runs it and gets KR_SUCCESS;
//   - later callers get KR_FINISHED (callers treat it as success);
//   - a call from inside the running routine (same thread) gets KR_EDEADLK;
//   - a caller on another thread while the routine runs waits until it is done, then gets KR_FINISHED.
// If the routine throws, the state goes back to 0 (a later caller runs it again) and the exception
// passes to the caller. Two routines that wait for each other on two threads deadlock, as they would
// with any lock.
[[nodiscard]] int KR_OnceInit(KR_Once* once, KR_OnceRoutine routine, void* arg);

// ---- Threads --------------------------------------------------------------------------------------------

// The routine's result is kept for KR_ThreadJoin.
using KR_ThreadRoutine = int (*)(void* arg);

struct KR_ThreadAttr {
  size_t stack_size = 0;       // 0: the default; else at least PTHREAD_STACK_MIN
  const char* name = nullptr;  // shown by the system (cut to 15 characters); may be null
};

// A thread started by KR_ThreadInit. The destructor joins a thread that is still joinable (it never
// leaves a thread running with a reference to the owner's data); call KR_ThreadDetach to let it go.
class KR_Thread {
 public:
  KR_Thread() = default;
  ~KR_Thread();
  KR_Thread(const KR_Thread&) = delete;
  KR_Thread& operator=(const KR_Thread&) = delete;
  KR_Thread(KR_Thread&& other) noexcept : id_(other.id_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  KR_Thread& operator=(KR_Thread&& other) noexcept;

  [[nodiscard]] bool joinable() const noexcept { return joinable_; }

 private:
  friend int KR_ThreadInit(KR_Thread*, KR_ThreadRoutine, const void*, size_t, const KR_ThreadAttr*);
  friend int KR_ThreadJoin(KR_Thread*, int*);
  friend int KR_ThreadDetach(KR_Thread*);
  pthread_t id_{};
  bool joinable_ = false;
};

// Starts routine on a new thread. `out` null: the thread is detached. With arg_size non-zero the
// arg_size bytes at arg are copied into the thread's own block (suitably aligned) and the routine gets a
// pointer to that copy, valid until it returns; with arg_size 0 the routine gets arg itself. The new
// thread installs its trace state and its fault handling before running the routine. `attr` may be null.
// KR_EINVAL for a null routine, an `out` that still holds a joinable thread or a null arg with a size;
// a failure to start gives the converted C-library error.
[[nodiscard]] int KR_ThreadInit(KR_Thread* out, KR_ThreadRoutine routine, const void* arg, size_t arg_size,
                                const KR_ThreadAttr* attr);
// Waits for the thread to end; `result` (may be null) receives the routine's return value.
[[nodiscard]] int KR_ThreadJoin(KR_Thread* thread, int* result);
[[nodiscard]] int KR_ThreadDetach(KR_Thread* thread);
// The kernel's id of the calling thread (for messages).
[[nodiscard]] uint64_t KR_ThreadSelfId() noexcept;

// ---- Thread-local storage -------------------------------------------------------------------------------

struct KR_TlsKey {
  pthread_key_t native{};
  bool live = false;
};

// `destructor` (may be null) runs at thread exit for a non-null value.
[[nodiscard]] int KR_TlsCreate(KR_TlsKey* key, void (*destructor)(void*));
// The calling thread's value; nullptr when never set or the key is not live.
[[nodiscard]] void* KR_TlsGet(const KR_TlsKey* key) noexcept;
[[nodiscard]] int KR_TlsSet(const KR_TlsKey* key, const void* value);
[[nodiscard]] int KR_TlsDelete(KR_TlsKey* key);

// ---- Environment ----------------------------------------------------------------------------------------

// Copies the value of `name` into buf (NUL-terminated), under a process-wide mutex. A missing variable
// leaves buf empty and gives KR_NOTFOUND; a value that does not fit is cut to size - 1 characters and
// gives KR_ERANGE. KR_EINVAL for a null or empty name, a name with '=', a null buf or size 0.
[[nodiscard]] int KR_EnvGet(const char* name, char* buf, size_t size);
// Set and remove under the same mutex, so lookups through KR_EnvGet never race them.
[[nodiscard]] int KR_EnvSet(const char* name, const char* value);
[[nodiscard]] int KR_EnvUnset(const char* name);
