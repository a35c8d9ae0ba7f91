#include "kr_process.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "kr_exception.h"
#include "kr_trace.h"

namespace {

constexpr char kCtx[] = "krpr/process";

// Deadline `timeout_ms` from now on the monotonic clock; a time-out too large for timespec is cut to
// the largest one (which no process lives to see).
timespec MonotonicDeadline(long timeout_ms) noexcept {
  timespec ts{};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for CLOCK_MONOTONIC
  const long add_sec = timeout_ms / 1000;
  const long add_nsec = (timeout_ms % 1000) * 1000000L;
  if (ts.tv_sec > LONG_MAX - add_sec - 1) {
    ts.tv_sec = LONG_MAX;
    ts.tv_nsec = 0;
    return ts;
  }
  ts.tv_sec += add_sec;
  ts.tv_nsec += add_nsec;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_nsec -= 1000000000L;
    ++ts.tv_sec;
  }
  return ts;
}

bool ValidTimeout(long timeout_ms) noexcept {
  return timeout_ms >= 0 || timeout_ms == KR_INFINITE;
}

// A condition variable that waits on the monotonic clock.
int InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_condattr_init", rc, "condition variable");
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  (void)pthread_condattr_destroy(&attr);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_cond_init", rc, "condition variable");
  return KR_SUCCESS;
}

// Finishes a lock that reported a dead owner: the data may be half-changed, but the mutex is usable
// again and the caller is told through KR_ABANDONED.
int TakeAbandoned(KR_Mutex* mutex) {
  const int rc = pthread_mutex_consistent(&mutex->native);
  mutex->depth.store(1, std::memory_order_relaxed);  // the dead owner's recursion count is gone
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_mutex_consistent", rc, "abandoned mutex");
  return KR_ABANDONED;
}

}  // namespace

// ---- Mutexes --------------------------------------------------------------------------------------------

KR_Mutex::~KR_Mutex() {
  if (live) (void)pthread_mutex_destroy(&native);
}

int KR_MutexCreate(KR_Mutex* mutex, KR_MutexKind kind) {
  if (mutex == nullptr || mutex->live) return KR_EINVAL;
  int type = 0;
  bool robust = false;
  switch (kind) {
    case KR_MutexKind::kPlain:
      type = PTHREAD_MUTEX_RECURSIVE;
      break;
    case KR_MutexKind::kErrorCheck:
      type = PTHREAD_MUTEX_ERRORCHECK;
      break;
    case KR_MutexKind::kSystem:
      type = PTHREAD_MUTEX_RECURSIVE;
      robust = true;
      break;
    default:
      return KR_EINVAL;
  }
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_mutexattr_init", rc, "mutex");
  const char* call = "pthread_mutexattr_settype";
  rc = pthread_mutexattr_settype(&attr, type);
  if (rc == 0 && robust) {
    call = "pthread_mutexattr_setrobust";
    rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  }
  if (rc == 0) {
    call = "pthread_mutex_init";
    rc = pthread_mutex_init(&mutex->native, &attr);
  }
  (void)pthread_mutexattr_destroy(&attr);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, call, rc, "mutex");
  mutex->kind = kind;
  mutex->depth.store(0, std::memory_order_relaxed);
  mutex->live = true;
  return KR_SUCCESS;
}

int KR_MutexLock(KR_Mutex* mutex) {
  if (mutex == nullptr || !mutex->live) return KR_EINVAL;
  const int rc = pthread_mutex_lock(&mutex->native);
  if (rc == EOWNERDEAD) return TakeAbandoned(mutex);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_mutex_lock", rc, "mutex");
  mutex->depth.fetch_add(1, std::memory_order_relaxed);
  return KR_SUCCESS;
}

int KR_MutexTryLock(KR_Mutex* mutex) {
  if (mutex == nullptr || !mutex->live) return KR_EINVAL;
  const int rc = pthread_mutex_trylock(&mutex->native);
  if (rc == EBUSY) return KR_EBUSY;  // the answer asked for, not a failure
  if (rc == EOWNERDEAD) return TakeAbandoned(mutex);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_mutex_trylock", rc, "mutex");
  mutex->depth.fetch_add(1, std::memory_order_relaxed);
  return KR_SUCCESS;
}

int KR_MutexUnlock(KR_Mutex* mutex) {
  if (mutex == nullptr || !mutex->live) return KR_EINVAL;
  // Lowered before the unlock, while this thread still owns the count; undone if the unlock is refused
  // (not the owner), which leaves the real owner's count as it was.
  mutex->depth.fetch_sub(1, std::memory_order_relaxed);
  const int rc = pthread_mutex_unlock(&mutex->native);
  if (rc != 0) {
    mutex->depth.fetch_add(1, std::memory_order_relaxed);
    return KR_TRACE_LIBC(kCtx, "pthread_mutex_unlock", rc, "mutex");
  }
  return KR_SUCCESS;
}

int KR_MutexDestroy(KR_Mutex* mutex) {
  if (mutex == nullptr || !mutex->live) return KR_EINVAL;
  // glibc refuses to destroy a locked mutex of the ordinary kinds but not a robust one; the count makes
  // the answer the same for all three.
  if (mutex->depth.load(std::memory_order_relaxed) != 0) return KR_EBUSY;
  const int rc = pthread_mutex_destroy(&mutex->native);
  if (rc == EBUSY) return KR_EBUSY;
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_mutex_destroy", rc, "mutex");
  mutex->live = false;
  return KR_SUCCESS;
}

// ---- Semaphores -----------------------------------------------------------------------------------------

KR_Semaphore::~KR_Semaphore() {
  if (live) {
    (void)pthread_cond_destroy(&cond);
    (void)pthread_mutex_destroy(&lock);
  }
}

int KR_SemaphoreCreate(KR_Semaphore* sem, long initial, long max_count) {
  if (sem == nullptr || sem->live || max_count <= 0 || initial < 0 || initial > max_count) return KR_EINVAL;
  int rc = pthread_mutex_init(&sem->lock, nullptr);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_mutex_init", rc, "semaphore");
  rc = InitMonotonicCond(&sem->cond);
  if (rc != KR_SUCCESS) {
    (void)pthread_mutex_destroy(&sem->lock);
    return rc;
  }
  sem->count = initial;
  sem->max_count = max_count;
  sem->live = true;
  return KR_SUCCESS;
}

int KR_SemaphoreWait(KR_Semaphore* sem, long timeout_ms) {
  if (sem == nullptr || !sem->live || !ValidTimeout(timeout_ms)) return KR_EINVAL;
  const timespec deadline = MonotonicDeadline(timeout_ms < 0 ? 0 : timeout_ms);
  int rc = pthread_mutex_lock(&sem->lock);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_mutex_lock", rc, "semaphore");
  int status = KR_SUCCESS;
  while (sem->count == 0) {
    if (timeout_ms == 0) {
      status = KR_ETIMEDOUT;
      break;
    }
    rc = timeout_ms == KR_INFINITE ? pthread_cond_wait(&sem->cond, &sem->lock)
                                   : pthread_cond_timedwait(&sem->cond, &sem->lock, &deadline);
    if (rc == ETIMEDOUT) {
      if (sem->count == 0) status = KR_ETIMEDOUT;
      break;
    }
    if (rc != 0) {
      status = KR_TRACE_LIBC(kCtx, timeout_ms == KR_INFINITE ? "pthread_cond_wait" : "pthread_cond_timedwait",
                             rc, "semaphore");
      break;
    }
  }
  if (status == KR_SUCCESS) --sem->count;
  (void)pthread_mutex_unlock(&sem->lock);
  return status;
}

int KR_SemaphorePost(KR_Semaphore* sem, long release, long* previous) {
  if (sem == nullptr || !sem->live || release <= 0) return KR_EINVAL;
  const int rc = pthread_mutex_lock(&sem->lock);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_mutex_lock", rc, "semaphore");
  int status = KR_SUCCESS;
  if (previous != nullptr) *previous = sem->count;
  if (release > sem->max_count - sem->count) {
    status = KR_EOVERFLOW;
  } else {
    sem->count += release;
    if (release == 1) {
      (void)pthread_cond_signal(&sem->cond);
    } else {
      (void)pthread_cond_broadcast(&sem->cond);
    }
  }
  (void)pthread_mutex_unlock(&sem->lock);
  return status;
}

int KR_SemaphoreDestroy(KR_Semaphore* sem) {
  if (sem == nullptr || !sem->live) return KR_EINVAL;
  int rc = pthread_cond_destroy(&sem->cond);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_cond_destroy", rc, "semaphore");
  rc = pthread_mutex_destroy(&sem->lock);
  sem->live = false;
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_mutex_destroy", rc, "semaphore");
  return KR_SUCCESS;
}

// ---- Condition variables --------------------------------------------------------------------------------

KR_Cond::~KR_Cond() {
  if (live) (void)pthread_cond_destroy(&native);
}

int KR_CondCreate(KR_Cond* cond) {
  if (cond == nullptr || cond->live) return KR_EINVAL;
  const int rc = InitMonotonicCond(&cond->native);
  if (rc != KR_SUCCESS) return rc;
  cond->live = true;
  return KR_SUCCESS;
}

int KR_CondWait(KR_Cond* cond, KR_Mutex* mutex, long timeout_ms) {
  if (cond == nullptr || !cond->live || mutex == nullptr || !mutex->live || !ValidTimeout(timeout_ms)) {
    return KR_EINVAL;
  }
  // A recursive mutex held twice would be released only once by the wait, and the signalling thread
  // could never take it.
  if (mutex->depth.load(std::memory_order_relaxed) > 1) return KR_EDEADLK;
  int rc = 0;
  if (timeout_ms == KR_INFINITE) {
    rc = pthread_cond_wait(&cond->native, &mutex->native);
  } else {
    const timespec deadline = MonotonicDeadline(timeout_ms);
    rc = pthread_cond_timedwait(&cond->native, &mutex->native, &deadline);
  }
  if (rc == 0) return KR_SUCCESS;
  if (rc == ETIMEDOUT) return KR_ETIMEDOUT;
  if (rc == EOWNERDEAD) return TakeAbandoned(mutex);
  return KR_TRACE_LIBC(kCtx, timeout_ms == KR_INFINITE ? "pthread_cond_wait" : "pthread_cond_timedwait", rc,
                       "condition variable");
}

int KR_CondSignal(KR_Cond* cond) {
  if (cond == nullptr || !cond->live) return KR_EINVAL;
  const int rc = pthread_cond_signal(&cond->native);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_cond_signal", rc, "condition variable");
  return KR_SUCCESS;
}

int KR_CondBroadcast(KR_Cond* cond) {
  if (cond == nullptr || !cond->live) return KR_EINVAL;
  const int rc = pthread_cond_broadcast(&cond->native);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_cond_broadcast", rc, "condition variable");
  return KR_SUCCESS;
}

int KR_CondDestroy(KR_Cond* cond) {
  if (cond == nullptr || !cond->live) return KR_EINVAL;
  const int rc = pthread_cond_destroy(&cond->native);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_cond_destroy", rc, "condition variable");
  cond->live = false;
  return KR_SUCCESS;
}

// ---- Once-initialisation --------------------------------------------------------------------------------

namespace {

// One lock and one wake-up for every KR_Once of the process: initialisations are rare and short, and
// the state word stays a plain int-sized field that can live in constant-initialised globals.
std::mutex& OnceMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& OnceDone() {
  static std::condition_variable cv;
  return cv;
}

constexpr int kOnceNotRun = 0;
constexpr int kOnceDone = 1;
constexpr int kOnceRunning = 2;

}  // namespace

int KR_OnceInit(KR_Once* once, KR_OnceRoutine routine, void* arg) {
  if (once == nullptr || routine == nullptr) return KR_EINVAL;
  if (once->state.load(std::memory_order_acquire) == kOnceDone) return KR_FINISHED;
  {
    std::unique_lock<std::mutex> lock(OnceMutex());
    for (;;) {
      const int state = once->state.load(std::memory_order_acquire);
      if (state == kOnceDone) return KR_FINISHED;
      if (state == kOnceNotRun) break;
      if (pthread_equal(once->runner, pthread_self())) return KR_EDEADLK;
      OnceDone().wait(lock);
    }
    once->runner = pthread_self();
    once->state.store(kOnceRunning, std::memory_order_relaxed);
  }
  try {
    routine(arg);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(OnceMutex());
      once->runner = pthread_t{};
      once->state.store(kOnceNotRun, std::memory_order_release);
    }
    OnceDone().notify_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(OnceMutex());
    once->runner = pthread_t{};
    once->state.store(kOnceDone, std::memory_order_release);
  }
  OnceDone().notify_all();
  return KR_SUCCESS;
}

// ---- Threads --------------------------------------------------------------------------------------------

namespace {

// What a new thread needs, owned by the thread once it runs (by the starter until pthread_create
// succeeds).
struct ThreadStart {
  KR_ThreadRoutine routine = nullptr;
  void* arg = nullptr;
  std::unique_ptr<std::max_align_t[]> copy;  // the thread's own copy of the argument bytes
  char name[16] = {};                        // the kernel keeps 15 characters
};

// noexcept: an exception escaping a routine ends the process (std::terminate, then the fault report), as
// an unhandled fault of a thread always has; a module thread silently gone would leave it hung instead.
void* ThreadMain(void* p) noexcept {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
  KR_TraceThreadInit();
  // A thread without its alternate signal stack still does its work; only a stack overflow on it would
  // go unreported, and the call has already traced why.
  (void)KR_ExceptionThreadInit();
  if (start->name[0] != '\0') (void)pthread_setname_np(pthread_self(), start->name);
  const int result = start->routine(start->arg);
  // The int result travels through the thread's void* exit value, so nothing outlives the thread.
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

}  // namespace

KR_Thread::~KR_Thread() {
  if (!joinable_) return;
  // A thread that drops its own object cannot wait for itself.
  if (pthread_equal(id_, pthread_self())) {
    (void)KR_ThreadDetach(this);
  } else {
    (void)KR_ThreadJoin(this, nullptr);
  }
}

KR_Thread& KR_Thread::operator=(KR_Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) (void)KR_ThreadJoin(this, nullptr);
    id_ = other.id_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

int KR_ThreadInit(KR_Thread* out, KR_ThreadRoutine routine, const void* arg, size_t arg_size,
                  const KR_ThreadAttr* attr) {
  if (routine == nullptr || (arg == nullptr && arg_size != 0)) return KR_EINVAL;
  if (out != nullptr && out->joinable_) return KR_EINVAL;

  auto start = std::make_unique<ThreadStart>();
  start->routine = routine;
  if (arg_size != 0) {
    const size_t units = arg_size / sizeof(std::max_align_t) + 1;
    start->copy = std::make_unique<std::max_align_t[]>(units);
    memcpy(start->copy.get(), arg, arg_size);
    start->arg = start->copy.get();
  } else {
    start->arg = const_cast<void*>(arg);  // handed over as given; the routine decides what it may touch
  }
  if (attr != nullptr && attr->name != nullptr) snprintf(start->name, sizeof start->name, "%s", attr->name);

  pthread_attr_t pattr;
  int rc = pthread_attr_init(&pattr);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_attr_init", rc, "starting a thread");
  const char* call = "pthread_attr_setdetachstate";
  rc =
      pthread_attr_setdetachstate(&pattr, out == nullptr ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  if (rc == 0 && attr != nullptr && attr->stack_size != 0) {
    call = "pthread_attr_setstacksize";
    rc = pthread_attr_setstacksize(&pattr, attr->stack_size);
  }
  pthread_t id{};
  if (rc == 0) {
    call = "pthread_create";
    rc = pthread_create(&id, &pattr, ThreadMain, start.get());
  }
  (void)pthread_attr_destroy(&pattr);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, call, rc, "starting a thread");
  (void)start.release();  // the new thread owns it now
  if (out != nullptr) {
    out->id_ = id;
    out->joinable_ = true;
  }
  return KR_SUCCESS;
}

int KR_ThreadJoin(KR_Thread* thread, int* result) {
  if (thread == nullptr || !thread->joinable_) return KR_EINVAL;
  void* value = nullptr;
  const int rc = pthread_join(thread->id_, &value);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_join", rc, "joining a thread");
  thread->joinable_ = false;
  if (result != nullptr) *result = static_cast<int>(reinterpret_cast<intptr_t>(value));
  return KR_SUCCESS;
}

int KR_ThreadDetach(KR_Thread* thread) {
  if (thread == nullptr || !thread->joinable_) return KR_EINVAL;
  const int rc = pthread_detach(thread->id_);
  thread->joinable_ = false;  // after a failure the id is no use to anyone either
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_detach", rc, "detaching a thread");
  return KR_SUCCESS;
}

uint64_t KR_ThreadSelfId() noexcept {
  return static_cast<uint64_t>(gettid());
}

// ---- Thread-local storage -------------------------------------------------------------------------------

int KR_TlsCreate(KR_TlsKey* key, void (*destructor)(void*)) {
  if (key == nullptr || key->live) return KR_EINVAL;
  const int rc = pthread_key_create(&key->native, destructor);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_key_create", rc, "thread-local key");
  key->live = true;
  return KR_SUCCESS;
}

void* KR_TlsGet(const KR_TlsKey* key) noexcept {
  if (key == nullptr || !key->live) return nullptr;
  return pthread_getspecific(key->native);
}

int KR_TlsSet(const KR_TlsKey* key, const void* value) {
  if (key == nullptr || !key->live) return KR_EINVAL;
  const int rc = pthread_setspecific(key->native, value);
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_setspecific", rc, "thread-local key");
  return KR_SUCCESS;
}

int KR_TlsDelete(KR_TlsKey* key) {
  if (key == nullptr || !key->live) return KR_EINVAL;
  const int rc = pthread_key_delete(key->native);
  key->live = false;
  if (rc != 0) return KR_TRACE_LIBC(kCtx, "pthread_key_delete", rc, "thread-local key");
  return KR_SUCCESS;
}

// ---- Environment ----------------------------------------------------------------------------------------

namespace {

// getenv hands out a pointer into the environment that a concurrent setenv may free; every access of
// the runtime holds this lock. Code that calls setenv directly (tests before their threads start) is
// outside it.
std::mutex& EnvMutex() {
  static std::mutex m;
  return m;
}

bool ValidEnvName(const char* name) noexcept {
  return name != nullptr && name[0] != '\0' && strchr(name, '=') == nullptr;
}

}  // namespace

int KR_EnvGet(const char* name, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return KR_EINVAL;
  buf[0] = '\0';
  if (!ValidEnvName(name)) return KR_EINVAL;
  std::lock_guard<std::mutex> lock(EnvMutex());
  const char* value = getenv(name);
  if (value == nullptr) return KR_NOTFOUND;
  const size_t len = strlen(value);
  if (len >= size) {
    memcpy(buf, value, size - 1);
    buf[size - 1] = '\0';
    return KR_ERANGE;
  }
  memcpy(buf, value, len + 1);
  return KR_SUCCESS;
}

int KR_EnvSet(const char* name, const char* value) {
  if (!ValidEnvName(name) || value == nullptr) return KR_EINVAL;
  std::lock_guard<std::mutex> lock(EnvMutex());
  if (setenv(name, value, 1) != 0) return KR_TRACE_LIBC(kCtx, "setenv", errno, name);
  return KR_SUCCESS;
}

int KR_EnvUnset(const char* name) {
  if (!ValidEnvName(name)) return KR_EINVAL;
  std::lock_guard<std::mutex> lock(EnvMutex());
  if (unsetenv(name) != 0) return KR_TRACE_LIBC(kCtx, "unsetenv", errno, name);
  return KR_SUCCESS;
}
