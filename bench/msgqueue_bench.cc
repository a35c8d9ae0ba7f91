// Messages per second of a 200-byte message from a writer process to a reader process: through a queue
// (mailslot in control mode, as every queue of the module; and a named pipe), beside bare AF_UNIX
// datagrams and stream bytes of the same size between the same two processes. The queue is meant to keep
// at least half the bare rate: compare BM_QueueMailslot with BM_BareDatagram in one run.
//
// Each run forks a reader; the timed loop is the writer's. Both sides stop at a 1-byte end message, and
// the reader checks that every message came, so a lossy run fails rather than looking fast.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "kr_trace.h"
#include "msgqueue.h"

namespace {

constexpr std::size_t kMessage = 200;
constexpr char kQueue[] = "Zentu/queues/bench";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The product root of the run: a folder of its own below TMPDIR.
class BenchRoot {
 public:
  BenchRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-mqbench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    setenv("ZENTU_ROOT", dir_.c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const char* rel) const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
};

const BenchRoot& Root() {
  static BenchRoot root;
  return root;
}

// The reader's side of a run, in the child: `open` makes the endpoint, then one byte on `ready` tells the
// writer to start; `read` returns the length of each message (negative on failure) until the end message.
template <typename Open, typename Read>
[[noreturn]] void Reader(int ready, Open open, Read read) {
  if (!open()) _exit(3);
  const char one = 1;
  if (write(ready, &one, 1) != 1) _exit(4);
  char buf[16384];
  long count = 0;
  for (;;) {
    const long n = read(buf, sizeof buf);
    if (n < 0) _exit(5);
    if (n == 1) break;
    if (n != static_cast<long>(kMessage)) _exit(6);
    ++count;
  }
  // The count is the reader's answer; the parent compares it with what it wrote.
  if (write(ready, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) _exit(7);
  _exit(0);
}

// Forks the reader, waits for it to be ready, runs the writer's timed loop, ends and checks the run.
template <typename Open, typename Read, typename WriterOpen, typename Write>
void Run(benchmark::State& state, Open reader_open, Read reader_read, WriterOpen writer_open,
         Write write_msg) {
  (void)Root();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  Fd mine(fds[0]), theirs(fds[1]);
  const pid_t child = fork();
  if (child < 0) {
    state.SkipWithError("fork");
    return;
  }
  if (child == 0) {
    // Each side runs as the module's threads do, with a trace state of its own.
    KR_TraceThreadInit();
    mine.reset(-1);
    Reader(theirs.get(), reader_open, reader_read);
  }
  theirs.reset(-1);
  KR_TraceThreadInit();
  char one = 0;
  bool ok = read(mine.get(), &one, 1) == 1 && writer_open();
  const std::string msg(kMessage, 'm');
  long written = 0;
  for (auto _ : state) {
    if (!ok) break;
    ok = write_msg(msg.data(), msg.size());
    ++written;
  }
  if (ok) ok = write_msg("e", 1);
  long count = -1;
  if (ok) ok = read(mine.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  if (!ok) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || count != written) {
    state.SkipWithError("the reader did not get every message");
    return;
  }
  state.SetItemsProcessed(state.iterations());
}

void Queue(benchmark::State& state, int flags) {
  KR_MsgQueuePtr reader, writer;
  Run(
      state, [&] { return KR_MsgQueueCreate(reader, kQueue, flags) == KR_SUCCESS; },
      [&](char* buf, std::size_t size) -> long {
        std::size_t len = 0;
        return KR_MsgQueueRead(reader.get(), buf, size, &len) == KR_SUCCESS ? static_cast<long>(len) : -1;
      },
      [&] {
        for (int i = 0; i < 2000; ++i) {
          if (KR_MsgQueueOpen(writer, kQueue, flags) == KR_SUCCESS) return true;
          usleep(1000);
        }
        return false;
      },
      [&](const char* data, std::size_t len) {
        return KR_MsgQueueWrite(writer.get(), data, len) == KR_SUCCESS;
      });
}

void BM_QueueMailslot(benchmark::State& state) {
  Queue(state, KR_MSGQUEUE_FLAGS_MODULE);
}
BENCHMARK(BM_QueueMailslot)->UseRealTime();

void BM_QueuePipe(benchmark::State& state) {
  Queue(state, 0);
}
BENCHMARK(BM_QueuePipe)->UseRealTime();

// Bare sockets: the same bytes with nothing around them, blocking calls, one message per datagram (or, on
// the stream, a 200-byte read per message, which holds because every message is 200 bytes but the last).
void Bare(benchmark::State& state, int type) {
  const std::string path = Root().Path(type == SOCK_DGRAM ? "bare.dgram" : "bare.stream");
  unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  Fd reader, conn, writer;
  Run(
      state,
      [&] {
        reader.reset(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (bind(reader.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        return type == SOCK_DGRAM || listen(reader.get(), 1) == 0;
      },
      [&](char* buf, std::size_t size) -> long {
        if (type == SOCK_STREAM && conn.get() < 0)
          conn.reset(accept4(reader.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const int fd = type == SOCK_DGRAM ? reader.get() : conn.get();
        const std::size_t want = type == SOCK_DGRAM ? size : kMessage;
        std::size_t got = 0;
        do {
          const ssize_t n = recv(fd, buf + got, want - got, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return got == 1 ? 1 : -1;
          got += static_cast<std::size_t>(n);
        } while (type == SOCK_STREAM && got < want);
        return static_cast<long>(got);
      },
      [&] {
        writer.reset(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        return connect(writer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      },
      [&](const char* data, std::size_t len) {
        ssize_t n;
        do {
          n = send(writer.get(), data, len, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // The end message closes the stream, so the reader's last read stops at its one byte.
        if (len == 1 && type == SOCK_STREAM) shutdown(writer.get(), SHUT_WR);
        return n == static_cast<ssize_t>(len);
      });
  unlink(path.c_str());
}

void BM_BareDatagram(benchmark::State& state) {
  Bare(state, SOCK_DGRAM);
}
BENCHMARK(BM_BareDatagram)->UseRealTime();

void BM_BareStream(benchmark::State& state) {
  Bare(state, SOCK_STREAM);
}
BENCHMARK(BM_BareStream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
