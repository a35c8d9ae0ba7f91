// Writer and reader in two processes, as the module and the core are.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kr_time.h"
#include "msgqueue.h"
#include "testsupport/kr_testroot.h"

namespace {

constexpr char kName[] = "Zentu/Drivers/RX-1x";
constexpr int kMessages = 300;

// Message i of the run: its size (1 .. 40000, the extremes included) and bytes depend on i alone, so
// both processes know it without sharing anything.
std::string Message(int i) {
  std::size_t len;
  if (i == 0) {
    len = 1;
  } else if (i == 1) {
    len = 40000;
  } else {
    len = 1 + (static_cast<std::size_t>(i) * 7919u * 7919u) % 40000u;
  }
  std::string s(len, '\0');
  for (std::size_t k = 0; k < len; ++k)
    s[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i) * 101) & 0xFF);
  return s;
}

// Opens the queue as writer, waiting (bounded) for the other process to create it.
int OpenWhenThere(KR_MsgQueuePtr& w, int flags) {
  const int64_t limit = KR_MonotonicMs() + 20000;
  int rc;
  while ((rc = KR_MsgQueueOpen(w, kName, flags)) == KR_ENOENT && KR_MonotonicMs() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return rc;
}

// Waits for a child; its exit status, or -1 when it did not exit normally.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MsgQueueProcess, ManyMessagesOfAssortedSizesArriveWholeAndInOrder) {
  struct Transport {
    const char* what;
    int reader_flags, writer_flags;
  };
  const Transport transports[] = {
      {"mailslot, control mode", 65, 65},
      {"named pipe", 0, 0},
      {"legacy mailslot", 3, 5},
  };
  for (const Transport& t : transports) {
    SCOPED_TRACE(t.what);
    KR_TestRoot root;
    KR_MsgQueuePtr reader;
    ASSERT_EQ(KR_MsgQueueCreate(reader, kName, t.reader_flags), KR_SUCCESS);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KR_MsgQueuePtr w;
      int rc = OpenWhenThere(w, t.writer_flags);
      for (int i = 0; i < kMessages && rc == KR_SUCCESS; ++i) {
        const std::string m = Message(i);
        rc = KR_MsgQueueWrite(w.get(), m.data(), m.size());
        // Acknowledgements in between are consumed by the reader unseen.
        if (rc == KR_SUCCESS && i % 50 == 0 && (t.writer_flags & 0x41) == 0x41)
          rc = KR_MsgQueueControl(w.get(), KR_MSGQUEUE_CONTROL_ACK, nullptr, 0);
      }
      _exit(rc == KR_SUCCESS ? 0 : 1);
    }

    // Should the writer die early, the watchdog ends the wait instead of letting the test hang.
    std::atomic<bool> done{false};
    std::atomic<int> child_status{-2};
    std::thread watchdog([&] {
      child_status = Wait(child);
      const int64_t limit = KR_MonotonicMs() + 30000;
      while (!done.load() && KR_MonotonicMs() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done.load()) (void)KR_MsgQueueInterrupt(reader.get());
    });

    std::string buf(60000, '\0');
    int received = 0;
    for (; received < kMessages; ++received) {
      std::size_t len = 0;
      const int rc = KR_MsgQueueRead(reader.get(), buf.data(), buf.size(), &len);
      if (rc != KR_SUCCESS) {
        ADD_FAILURE() << "read " << received << ": " << KR_StatusName(rc);
        break;
      }
      const std::string expected = Message(received);
      if (len != expected.size() || buf.compare(0, len, expected) != 0) {
        ADD_FAILURE() << "message " << received << " differs (" << len << " bytes)";
        break;
      }
    }
    done = true;
    watchdog.join();
    EXPECT_EQ(received, kMessages);
    EXPECT_EQ(child_status.load(), 0);
  }
}

TEST(MsgQueueProcess, ReaderDyingWhileTheWriterWritesGivesTheWriterAnError) {
  for (int flags : {65, 0}) {
    SCOPED_TRACE(flags);
    KR_TestRoot root;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KR_MsgQueuePtr r;
      if (KR_MsgQueueCreate(r, kName, flags) != KR_SUCCESS) _exit(1);
      std::string buf(60000, '\0');
      for (int i = 0; i < 5; ++i) {
        std::size_t len = 0;
        if (KR_MsgQueueRead(r.get(), buf.data(), buf.size(), &len) != KR_SUCCESS) _exit(2);
      }
      // Gone without closing, as a crash would leave it.
      _exit(0);
    }

    KR_MsgQueuePtr w;
    ASSERT_EQ(OpenWhenThere(w, flags), KR_SUCCESS);
    const std::string m(3000, 'm');
    const int64_t start = KR_MonotonicMs();
    int rc = KR_SUCCESS;
    int written = 0;
    while (rc == KR_SUCCESS && written < 1000000 && KR_MonotonicMs() - start < 60000) {
      rc = KR_MsgQueueWrite(w.get(), m.data(), m.size());
      if (rc == KR_SUCCESS) ++written;
    }
    EXPECT_NE(rc, KR_SUCCESS);
    EXPECT_GE(written, 5);
    EXPECT_EQ(Wait(child), 0);
    // The dead reader's file is stale: a new reader takes the name over.
    KR_MsgQueuePtr again;
    EXPECT_EQ(KR_MsgQueueCreate(again, kName, flags), KR_SUCCESS);
  }
}

}  // namespace
