/*
 * Exercises the krpr threading and process primitives through GoogleTest: mutex kinds, semaphores,
 * condition variables, once-initialisation, threads, thread-local storage and environment lookup,
 * mostly by checking the exact status each call returns. Two helpers carry the timing and the
 * cross-thread cases: Eventually polls a predicate against a bounded deadline, and
 * RunOnOtherThread runs a callable on a bare pthread so ownership rules can be checked from a
 * foreign thread without relying on KR_Thread. Each test passes its shared state to its threads
 * through small structs, pointers and atomics, and joins every thread it can before reading
 * results, so writes made by a thread are visible when checked.
 */
#include "kr_process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kr_time.h"

namespace {

// Generous upper bound for anything a test waits for; the machines are shared and slow at times.
constexpr int64_t kPatienceMs = 10000;

// Polls until pred() holds or the patience runs out; returns pred()'s last answer.
template <class Pred>
bool Eventually(Pred pred) {
  // The deadline is measured on KR_MonotonicMs, and pred is checked before the clock, so a
  // predicate that already holds returns true at once without sleeping.
  const int64_t start = KR_MonotonicMs();
  while (!pred()) {
    // The time check comes after a failed pred, so the false returned here is pred's latest
    // answer; the overshoot past kPatienceMs is at most one 1 ms sleep plus one pred call.
    if (KR_MonotonicMs() - start > kPatienceMs) return false;
    usleep(1000);
  }
  return true;
}

// Runs fn(arg) on a plain pthread, so the tests of KR_Thread* do not depend on what they test.
template <class Fn>
int RunOnOtherThread(Fn fn) {
  // Box lives on this stack and its address goes through pthread_create's void* argument; it
  // carries a pointer to fn, because the start routine cannot capture, and a result that stays -1
  // unless fn runs.
  struct Box {
    Fn* fn;
    int result;
  } box{&fn, -1};
  pthread_t t;
  EXPECT_EQ(pthread_create(
                &t, nullptr,
                [](void* p) -> void* {
                  auto* b = static_cast<Box*>(p);
                  b->result = (*b->fn)();
                  return nullptr;
                },
                &box),
            0);
  // Joining before reading box.result makes the thread's write visible here and keeps box and fn
  // alive for the thread's whole run.
  EXPECT_EQ(pthread_join(t, nullptr), 0);
  return box.result;
}

// ---- Mutexes --------------------------------------------------------------------------------------------

struct MutexCase {
  KR_MutexKind kind;
  int relock;          // second lock by the owner
  int foreign_unlock;  // unlock by a thread that does not hold it
};

TEST(KrMutex, KindsDifferOnRelockAndAgreeOnOwnership) {
  // One row per kind: only kErrorCheck refuses the owner's second lock (KR_EDEADLK), the other two
  // take a second level, and every kind refuses an unlock from a thread that does not hold it with
  // KR_EPERM.
  const MutexCase cases[] = {
      {KR_MutexKind::kPlain, KR_SUCCESS, KR_EPERM},
      {KR_MutexKind::kErrorCheck, KR_EDEADLK, KR_EPERM},
      {KR_MutexKind::kSystem, KR_SUCCESS, KR_EPERM},
  };
  for (const MutexCase& c : cases) {
    // One test walks all three kinds, so each failure is tagged with the kind's integer value.
    SCOPED_TRACE(static_cast<int>(c.kind));
    KR_Mutex m;
    ASSERT_EQ(KR_MutexCreate(&m, c.kind), KR_SUCCESS);
    // A second create over a live mutex is refused, which leaves m usable for the steps below.
    EXPECT_EQ(KR_MutexCreate(&m, c.kind), KR_EINVAL) << "already live";
    ASSERT_EQ(KR_MutexLock(&m), KR_SUCCESS);
    const int relock = KR_MutexLock(&m);
    EXPECT_EQ(relock, c.relock);
    // TryLock from another thread must return KR_EBUSY at once instead of blocking while the
    // test's thread holds m.
    EXPECT_EQ(RunOnOtherThread([&] { return KR_MutexTryLock(&m); }), KR_EBUSY);
    EXPECT_EQ(RunOnOtherThread([&] { return KR_MutexUnlock(&m); }), c.foreign_unlock);
    EXPECT_EQ(KR_MutexDestroy(&m), KR_EBUSY) << "still held";
    if (relock == KR_SUCCESS) {
      ASSERT_EQ(KR_MutexUnlock(&m), KR_SUCCESS);
      EXPECT_EQ(RunOnOtherThread([&] { return KR_MutexTryLock(&m); }), KR_EBUSY) << "held once more";
    }
    ASSERT_EQ(KR_MutexUnlock(&m), KR_SUCCESS);
    EXPECT_EQ(KR_MutexDestroy(&m), KR_SUCCESS);
    // A destroyed mutex reports KR_EINVAL on use.
    EXPECT_EQ(KR_MutexLock(&m), KR_EINVAL) << "destroyed";
  }
  KR_Mutex bad;
  // Creation validates the kind: the value cast from 9 must be refused.
  EXPECT_EQ(KR_MutexCreate(&bad, static_cast<KR_MutexKind>(9)), KR_EINVAL);
}

TEST(KrMutex, SystemMutexOfADeadOwnerIsAbandoned) {
  KR_Mutex m;
  ASSERT_EQ(KR_MutexCreate(&m, KR_MutexKind::kSystem), KR_SUCCESS);
  // The owner locks twice and ends without unlocking.
  ASSERT_EQ(RunOnOtherThread([&] { return KR_MutexLock(&m) + KR_MutexLock(&m); }), KR_SUCCESS);
  {
    // The guard's lock succeeds but reports KR_ABANDONED, so the caller learns that the previous
    // owner ended while holding the mutex even though the guard now owns it.
    KR_MutexLockGuard guard(m);
    EXPECT_EQ(guard.status(), KR_ABANDONED);
    EXPECT_TRUE(guard.owns());
  }
  // The guard's one unlock released it: the dead owner's recursion is not inherited.
  EXPECT_EQ(RunOnOtherThread([&] { return KR_MutexTryLock(&m) + KR_MutexUnlock(&m); }), KR_SUCCESS);
  // Destroy returning KR_SUCCESS confirms no level from the dead owner is left held.
  EXPECT_EQ(KR_MutexDestroy(&m), KR_SUCCESS);
}

// ---- Semaphores -----------------------------------------------------------------------------------------

TEST(KrSemaphore, CountsTimesOutAndRefusesOverflow) {
  KR_Semaphore bad;
  // Each pair is initial/max: an initial above the max (2/1), a max of 0 (0/0) and a negative
  // initial (-1/3) are all refused.
  for (auto [initial, max] : {std::pair{2L, 1L}, {0L, 0L}, {-1L, 3L}}) {
    EXPECT_EQ(KR_SemaphoreCreate(&bad, initial, max), KR_EINVAL) << initial << "/" << max;
  }

  KR_Semaphore s;
  // Count starts at 1 with a ceiling of 2.
  ASSERT_EQ(KR_SemaphoreCreate(&s, 1, 2), KR_SUCCESS);
  // A zero timeout only polls: the first wait takes the single unit, the second finds 0 and
  // returns KR_ETIMEDOUT without blocking.
  EXPECT_EQ(KR_SemaphoreWait(&s, 0), KR_SUCCESS);
  EXPECT_EQ(KR_SemaphoreWait(&s, 0), KR_ETIMEDOUT);
  // Nobody posts, so a 20 ms wait also ends in KR_ETIMEDOUT; a negative timeout such as -2 is
  // rejected with KR_EINVAL.
  EXPECT_EQ(KR_SemaphoreWait(&s, 20), KR_ETIMEDOUT);
  EXPECT_EQ(KR_SemaphoreWait(&s, -2), KR_EINVAL);

  long previous = -1;
  // Posting 2 onto a count of 0 reaches exactly the ceiling of 2; previous receives the count
  // before the post.
  EXPECT_EQ(KR_SemaphorePost(&s, 2, &previous), KR_SUCCESS);
  EXPECT_EQ(previous, 0);
  // 2 + 1 would exceed the ceiling of 2, so the whole post is refused, yet previous is still
  // filled with the current count, 2.
  EXPECT_EQ(KR_SemaphorePost(&s, 1, &previous), KR_EOVERFLOW);
  EXPECT_EQ(previous, 2);
  // A post of zero units is invalid.
  EXPECT_EQ(KR_SemaphorePost(&s, 0), KR_EINVAL);
  EXPECT_EQ(KR_SemaphoreWait(&s, 0), KR_SUCCESS);
  EXPECT_EQ(KR_SemaphoreWait(&s, 0), KR_SUCCESS);
  EXPECT_EQ(KR_SemaphoreWait(&s, 0), KR_ETIMEDOUT) << "the refused post added nothing";
}

// Handed to the worker with sizeof w, so the thread works on a copy; the copy holds the same
// pointers and still reaches s and got.
struct SemWaiter {
  KR_Semaphore* sem;
  std::atomic<int>* got;
};

TEST(KrSemaphore, PostWakesAWaiterWithoutLimit) {
  KR_Semaphore s;
  ASSERT_EQ(KR_SemaphoreCreate(&s, 0, 1), KR_SUCCESS);
  // -1 marks that the worker has not stored a status yet.
  std::atomic<int> got{-1};
  const SemWaiter w{&s, &got};
  KR_Thread t;
  ASSERT_EQ(KR_ThreadInit(
                &t,
                [](void* p) -> int {
                  auto* w = static_cast<SemWaiter*>(p);
                  w->got->store(KR_SemaphoreWait(w->sem, KR_INFINITE));
                  return 0;
                },
                &w, sizeof w, nullptr),
            KR_SUCCESS);
  // The post may land before or after the worker starts waiting; the semaphore keeps the unit
  // either way, so the order does not matter.
  ASSERT_EQ(KR_SemaphorePost(&s), KR_SUCCESS);
  // Joining before loading makes the worker's store visible here.
  ASSERT_EQ(KR_ThreadJoin(&t, nullptr), KR_SUCCESS);
  EXPECT_EQ(got.load(), KR_SUCCESS);
}

// ---- Condition variables --------------------------------------------------------------------------------

TEST(KrCond, TimesOutHoldingTheMutexAndWakesOnSignal) {
  KR_Mutex m;
  KR_Cond c;
  ASSERT_EQ(KR_MutexCreate(&m, KR_MutexKind::kErrorCheck), KR_SUCCESS);
  ASSERT_EQ(KR_CondCreate(&c), KR_SUCCESS);

  // The mutex must be held before waiting on the condition variable.
  ASSERT_EQ(KR_MutexLock(&m), KR_SUCCESS);
  // The wall clock jumping a day ahead must not end a wait on the monotonic clock.
  KR_TimeClockOverride jump(KR_TimeClockMode::kOffset, int64_t{86400} * 1000000);
  // No thread signals, so the 30 ms wait can only time out.
  EXPECT_EQ(KR_CondWait(&c, &m, 30), KR_ETIMEDOUT);
  // An error-check mutex refuses an unlock from a thread that does not hold it, so KR_SUCCESS here
  // proves the wait reacquired m.
  EXPECT_EQ(KR_MutexUnlock(&m), KR_SUCCESS) << "the wait returns with the mutex held";

  struct Shared {
    KR_Mutex* m;
    KR_Cond* c;
    bool ready = false;
  } shared{&m, &c};
  KR_Thread t;
  ASSERT_EQ(KR_ThreadInit(
                &t,
                [](void* p) -> int {
                  auto* s = static_cast<Shared*>(p);
                  int rc = KR_MutexLock(s->m);
                  // ready is set while holding m, before signalling, so the test's check of ready
                  // under the same mutex cannot miss it even if the signal comes before the test
                  // waits.
                  s->ready = true;
                  // Signal only if the lock succeeded; rc is returned so the join can report any
                  // failure.
                  if (rc == KR_SUCCESS) rc = KR_CondSignal(s->c);
                  (void)KR_MutexUnlock(s->m);
                  return rc;
                },
                &shared, 0, nullptr),
            KR_SUCCESS);
  // Taking m before reading ready pairs with the worker writing it under m.
  ASSERT_EQ(KR_MutexLock(&m), KR_SUCCESS);
  const int64_t start = KR_MonotonicMs();
  int rc = KR_SUCCESS;
  // Looping on the predicate covers a signal sent before the wait began and any wake-up without
  // ready set; each wait lasts at most 1 s, and the loop is bounded by kPatienceMs.
  while (!shared.ready && KR_MonotonicMs() - start < kPatienceMs)
    rc = KR_CondWait(&c, &m, 1000);
  EXPECT_TRUE(shared.ready);
  // If ready was already set the loop never ran and rc stays KR_SUCCESS; a slice that timed out
  // before the signal leaves KR_ETIMEDOUT.
  EXPECT_TRUE(rc == KR_SUCCESS || rc == KR_ETIMEDOUT) << rc;
  ASSERT_EQ(KR_MutexUnlock(&m), KR_SUCCESS);
  int result = -1;
  // result receives the worker's return value, the status of its lock and signal.
  ASSERT_EQ(KR_ThreadJoin(&t, &result), KR_SUCCESS);
  EXPECT_EQ(result, KR_SUCCESS);
}

TEST(KrCond, RefusesAMutexHeldTwice) {
  // The wait would release one level only and the signaller could never get in.
  KR_Mutex m;
  KR_Cond c;
  ASSERT_EQ(KR_MutexCreate(&m, KR_MutexKind::kPlain), KR_SUCCESS);
  ASSERT_EQ(KR_CondCreate(&c), KR_SUCCESS);
  // A plain mutex accepts the second lock, so m is now held two levels deep.
  ASSERT_EQ(KR_MutexLock(&m), KR_SUCCESS);
  ASSERT_EQ(KR_MutexLock(&m), KR_SUCCESS);
  // The wait is refused with KR_EDEADLK instead of blocking.
  EXPECT_EQ(KR_CondWait(&c, &m, KR_INFINITE), KR_EDEADLK);
  ASSERT_EQ(KR_MutexUnlock(&m), KR_SUCCESS);
  // With one level held the wait is accepted and times out at once, returning with m still held,
  // so the unlock below succeeds.
  EXPECT_EQ(KR_CondWait(&c, &m, 0), KR_ETIMEDOUT);
  ASSERT_EQ(KR_MutexUnlock(&m), KR_SUCCESS);
}

// ---- Once-initialisation --------------------------------------------------------------------------------

// What the once tests share with their threads and routines (passed as the argument, so a repeated
// run starts from scratch).
struct OnceShared {
  // The once control that every thread and nested call targets.
  KR_Once once;
  // Counts executions of the routine; the tests expect exactly one per successful initialisation.
  std::atomic<int> runs{0};
  // Gate that keeps the running routine busy until the test opens it.
  std::atomic<bool> release{false};
  // Status of the KR_OnceInit call made from inside the routine; -1 until it is set.
  int inner = -1;
  // Number of times the routine ran; the first run throws.
  int attempts = 0;
};

// Copied into each thread (sizeof caller), because caller is a loop-local that ends with each
// iteration.
struct OnceCaller {
  OnceShared* shared;
  std::atomic<int>* result;
};

TEST(KrOnce, EightThreadsRunTheRoutineOnce) {
  OnceShared shared;
  constexpr int kThreads = 8;
  // Each slot starts at -1, meaning its thread has not returned from KR_OnceInit yet.
  std::atomic<int> results[kThreads];
  KR_Thread threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    results[i] = -1;
    const OnceCaller caller{&shared, &results[i]};
    ASSERT_EQ(KR_ThreadInit(
                  &threads[i],
                  [](void* p) -> int {
                    auto* c = static_cast<OnceCaller*>(p);
                    c->result->store(KR_OnceInit(
                        &c->shared->once,
                        [](void* arg) {
                          auto* sh = static_cast<OnceShared*>(arg);
                          // The first thread to get in counts the run, then spins so the other
                          // seven arrive while the routine is still running.
                          sh->runs.fetch_add(1);
                          // Hold the others in the "running" state until the test lets go.
                          const int64_t start = KR_MonotonicMs();
                          // The spin is bounded by kPatienceMs so a broken gate cannot hang the
                          // test.
                          while (!sh->release.load() && KR_MonotonicMs() - start < kPatienceMs)
                            usleep(1000);
                        },
                        c->shared));
                    return 0;
                  },
                  &caller, sizeof caller, nullptr),
              KR_SUCCESS);
  }
  // Wait until exactly one thread has entered the routine.
  ASSERT_TRUE(Eventually([&] { return shared.runs.load() == 1; }));
  // Nobody finishes while the routine runs: the latecomers wait for it.
  usleep(50000);
  // All slots still -1: the running thread has not returned, and the latecomers are blocked inside
  // KR_OnceInit.
  for (auto& r : results)
    EXPECT_EQ(r.load(), -1);
  // Opening the gate lets the routine finish and releases the waiting threads.
  shared.release = true;
  for (auto& t : threads)
    ASSERT_EQ(KR_ThreadJoin(&t, nullptr), KR_SUCCESS);

  // The runner gets KR_SUCCESS and each latecomer KR_FINISHED, so 1 + 7 accounts for all 8
  // threads.
  int ran = 0, finished = 0;
  for (auto& r : results) {
    if (r.load() == KR_SUCCESS) ++ran;
    if (r.load() == KR_FINISHED) ++finished;
  }
  EXPECT_EQ(shared.runs.load(), 1);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(finished, kThreads - 1);
  // Once finished, a call with a different routine returns KR_FINISHED without calling it, so runs
  // stays at 1.
  const KR_OnceRoutine count = [](void* arg) { static_cast<OnceShared*>(arg)->runs.fetch_add(1); };
  EXPECT_EQ(KR_OnceInit(&shared.once, count, &shared), KR_FINISHED);
  EXPECT_EQ(shared.runs.load(), 1);
}

TEST(KrOnce, ReentryIsRefusedAndAThrowingRoutineMayRunAgain) {
  OnceShared shared;
  // The nested KR_OnceInit on the same control returns KR_EDEADLK instead of waiting on itself;
  // the first attempt then throws.
  const KR_OnceRoutine routine = [](void* arg) {
    auto* sh = static_cast<OnceShared*>(arg);
    sh->inner = KR_OnceInit(
        &sh->once, [](void*) {}, nullptr);
    if (++sh->attempts == 1) throw std::runtime_error("first attempt fails");
  };
  // The exception passes through KR_OnceInit to the caller.
  EXPECT_THROW((void)KR_OnceInit(&shared.once, routine, &shared), std::runtime_error);
  EXPECT_EQ(shared.inner, KR_EDEADLK);
  // The throw left the control unfinished, so the second call runs the routine again; it gets
  // KR_EDEADLK from the nested call once more and completes, making attempts 2.
  EXPECT_EQ(KR_OnceInit(&shared.once, routine, &shared), KR_SUCCESS);
  EXPECT_EQ(shared.attempts, 2);
  // After a completed run the control reports KR_FINISHED.
  EXPECT_EQ(KR_OnceInit(&shared.once, routine, &shared), KR_FINISHED);
}

// ---- Threads --------------------------------------------------------------------------------------------

struct Payload {
  // Copied into the thread at start, so a later change by the test must not reach the thread.
  int value;
  // Unused by the thread; it only enlarges the copied block.
  char name[16];
  // The thread waits on this before reading value.
  KR_Semaphore* go;
};

TEST(KrThread, CopiesTheArgumentAndKeepsTheResult) {
  KR_Semaphore go;
  ASSERT_EQ(KR_SemaphoreCreate(&go, 0, 1), KR_SUCCESS);
  Payload p{-4242, "", &go};
  KR_ThreadAttr attr;
  // Longer than 15 characters; the thread checks that its name was cut to the first 15.
  attr.name = "kr-test-worker-with-a-long-name";
  KR_Thread t;
  // sizeof p makes KR_ThreadInit copy the payload at start; the routine receives the copy.
  ASSERT_EQ(KR_ThreadInit(
                &t,
                [](void* arg) -> int {
                  auto* mine = static_cast<Payload*>(arg);
                  if (KR_SemaphoreWait(mine->go, KR_INFINITE) != KR_SUCCESS) return 1;
                  char name[16] = {};
                  // Sixteen bytes hold the 15 kept characters and the NUL.
                  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return 2;
                  if (strcmp(name, "kr-test-worker-") != 0) return 3;  // the kernel keeps 15
                  // Returns the copied -4242, not the 7 the test wrote later; the join hands it
                  // back as the result.
                  return mine->value;
                },
                &p, sizeof p, &attr),
            KR_SUCCESS);
  EXPECT_TRUE(t.joinable());
  p.value = 7;  // after the start: the thread must see its own copy
  ASSERT_EQ(KR_SemaphorePost(&go), KR_SUCCESS);
  int result = 0;
  ASSERT_EQ(KR_ThreadJoin(&t, &result), KR_SUCCESS);
  EXPECT_EQ(result, -4242);
  EXPECT_FALSE(t.joinable());
  // A joined handle is empty: a second join or a detach is refused.
  EXPECT_EQ(KR_ThreadJoin(&t, &result), KR_EINVAL);
  EXPECT_EQ(KR_ThreadDetach(&t), KR_EINVAL);
}

TEST(KrThread, DetachedAndScopedThreads) {
  // The routine is a captureless lambda converted to KR_ThreadRoutine, so it reaches done as a
  // static; the reset keeps repeated runs starting from 0.
  static std::atomic<int> done;
  done = 0;
  const KR_ThreadRoutine bump = [](void*) -> int {
    usleep(20000);
    done.fetch_add(1);
    return 0;
  };
  // With a null handle nobody can join the thread; the test can only poll done.
  ASSERT_EQ(KR_ThreadInit(nullptr, bump, nullptr, 0, nullptr), KR_SUCCESS);
  EXPECT_TRUE(Eventually([] { return done.load() == 1; }));
  {
    KR_Thread scoped;
    ASSERT_EQ(KR_ThreadInit(&scoped, bump, nullptr, 0, nullptr), KR_SUCCESS);
    // A handle that still holds a thread refuses a second start.
    EXPECT_EQ(KR_ThreadInit(&scoped, bump, nullptr, 0, nullptr), KR_EINVAL) << "still holds a thread";
  }
  EXPECT_EQ(done.load(), 2) << "leaving the scope joins";

  KR_Thread moved;
  {
    KR_Thread first;
    ASSERT_EQ(KR_ThreadInit(&first, bump, nullptr, 0, nullptr), KR_SUCCESS);
    // The move leaves first empty, so its end of scope does not affect the thread, which moved now
    // holds.
    moved = std::move(first);
  }
  EXPECT_TRUE(moved.joinable());
  // After the detach the thread still runs to the end and bumps done to 3.
  ASSERT_EQ(KR_ThreadDetach(&moved), KR_SUCCESS);
  EXPECT_TRUE(Eventually([] { return done.load() == 3; }));
}

TEST(KrThread, RefusedStarts) {
  KR_Thread t;
  KR_ThreadAttr tiny;
  tiny.stack_size = 1;  // below PTHREAD_STACK_MIN: the C library refuses it
  EXPECT_EQ(KR_ThreadInit(
                &t, [](void*) { return 0; }, nullptr, 0, &tiny),
            KR_EINVAL);
  // A refused start leaves the handle empty.
  EXPECT_FALSE(t.joinable());
  // A null routine is refused.
  EXPECT_EQ(KR_ThreadInit(&t, nullptr, nullptr, 0, nullptr), KR_EINVAL);
  // An argument size of 4 with a null argument is refused.
  EXPECT_EQ(KR_ThreadInit(
                &t, [](void*) { return 0; }, nullptr, 4, nullptr),
            KR_EINVAL);
}

// ---- Thread-local storage -------------------------------------------------------------------------------

TEST(KrTls, EachThreadHasItsOwnValueAndItsDestructorRuns) {
  // Statics, because the captureless lambdas converted to function pointers cannot capture.
  static KR_TlsKey key;
  static std::atomic<int> destroyed;
  destroyed = 0;
  static int main_value = 1, thread_value = 2;
  // The destructor adds the pointed-to int, so the final count shows whose value it received: 2
  // for thread_value, 1 for main_value.
  ASSERT_EQ(KR_TlsCreate(&key, [](void* v) { destroyed.fetch_add(*static_cast<int*>(v)); }), KR_SUCCESS);
  // A fresh key reads as null.
  EXPECT_EQ(KR_TlsGet(&key), nullptr);
  ASSERT_EQ(KR_TlsSet(&key, &main_value), KR_SUCCESS);
  KR_Thread t;
  ASSERT_EQ(KR_ThreadInit(
                &t,
                [](void*) -> int {
                  // The main thread's value is not inherited: the new thread starts with null.
                  if (KR_TlsGet(&key) != nullptr) return 1;
                  if (KR_TlsSet(&key, &thread_value) != KR_SUCCESS) return 2;
                  return KR_TlsGet(&key) == &thread_value ? 0 : 3;
                },
                nullptr, 0, nullptr),
            KR_SUCCESS);
  int result = -1;
  ASSERT_EQ(KR_ThreadJoin(&t, &result), KR_SUCCESS);
  EXPECT_EQ(result, 0);
  // By the time the join returns the destructor has run once, with thread_value (2); main_value
  // (1) was not passed, since the main thread is still running.
  EXPECT_EQ(destroyed.load(), 2) << "the thread's value went to the destructor at its exit";
  EXPECT_EQ(KR_TlsGet(&key), &main_value);
  // The main thread's value is cleared before the key is deleted.
  ASSERT_EQ(KR_TlsSet(&key, nullptr), KR_SUCCESS);
  ASSERT_EQ(KR_TlsDelete(&key), KR_SUCCESS);
  // A deleted key refuses a set and reads as null.
  EXPECT_EQ(KR_TlsSet(&key, &main_value), KR_EINVAL);
  EXPECT_EQ(KR_TlsGet(&key), nullptr);
}

// ---- Environment ----------------------------------------------------------------------------------------

TEST(KrEnv, LookupCases) {
  constexpr char kName[] = "KR_PROCESS_TEST_VALUE";
  ASSERT_EQ(KR_EnvSet(kName, "abcdef"), KR_SUCCESS);
  struct Case {
    const char* name;
    size_t size;
    int status;
    const char* text;
  };
  // Sizes count the NUL: "abcdef" needs 7 bytes, 6 gives KR_ERANGE with the first five characters,
  // and 1 gives an empty string. An unset name gives KR_NOTFOUND, and an empty name, one
  // containing '=' or a null name gives KR_EINVAL; in each of these the buffer is left empty.
  const Case cases[] = {
      {kName, 64, KR_SUCCESS, "abcdef"},
      {kName, 7, KR_SUCCESS, "abcdef"},  // exactly fits with its NUL
      {kName, 6, KR_ERANGE, "abcde"},
      {kName, 1, KR_ERANGE, ""},
      {"KR_PROCESS_TEST_UNSET", 64, KR_NOTFOUND, ""},
      {"", 64, KR_EINVAL, ""},
      {"A=B", 64, KR_EINVAL, ""},
      {nullptr, 64, KR_EINVAL, ""},
  };
  for (const Case& c : cases) {
    char buf[65];  // one byte past the largest size given
    // Pre-filling with 'x' exposes any byte written past the given size.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(KR_EnvGet(c.name, buf, c.size), c.status) << (c.name ? c.name : "null") << " size " << c.size;
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.size], 'x') << "nothing past the given size is written";
  }
  char buf[4] = "xyz";
  // A size of 0 is refused without writing, so buf keeps "xyz".
  EXPECT_EQ(KR_EnvGet(kName, buf, 0), KR_EINVAL);
  EXPECT_STREQ(buf, "xyz");
  ASSERT_EQ(KR_EnvUnset(kName), KR_SUCCESS);
  // After the unset the lookup reports KR_NOTFOUND and leaves an empty string.
  EXPECT_EQ(KR_EnvGet(kName, buf, sizeof buf), KR_NOTFOUND);
  EXPECT_STREQ(buf, "");
}

}  // namespace
