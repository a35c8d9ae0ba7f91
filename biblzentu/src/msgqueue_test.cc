// Queues over real sockets, reader and writer in one process: every read status, bad bytes on the wire,
// roles, the interrupt, stale and live socket files, a full reader and the transport's refusals.
#include "msgqueue.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gwp.h"
#include "kr_time.h"
#include "kr_trace.h"
#include "msgqueue_sys.h"
#include "testsupport/kr_testroot.h"

namespace {

constexpr char kName[] = "Zentu/queues/pdvwr.1x";

// Sizes the buffer with KR_GwpFrameSize92 and fills it with KR_GwpFrameMode92, so raw writers
// below can send the same bytes a queue writer would.
std::string Frame(const std::string& payload) {
  std::string out(KR_GwpFrameSize92(payload.size()), '\0');
  std::size_t n = 0;
  EXPECT_EQ(KR_GwpFrameMode92(payload.data(), payload.size(), out.data(), out.size(), &n), KR_SUCCESS);
  return out;
}

// Builds one datagram as a reader of flags 65 receives it: the three fixed header bytes, the type
// byte, then the bytes. The bad-datagram cases vary each of these parts.
std::string Piece(uint8_t type, const std::string& bytes) {
  return std::string("\xFE\xFF\xFD", 3) + static_cast<char>(type) + bytes;
}

// Same n and seed give the same bytes in both writer and check. The i / 97 term shifts the pattern
// every 97 bytes, so it does not simply repeat every 256 bytes.
std::string Bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 17 + i / 97) & 0xFF);
  return s;
}

// The flags go into the system name as well as the name, so a test must ask with the flags the
// reader was created with to reach its socket file.
std::string SocketPath(const char* name, int flags) {
  char system[KR_MSGQUEUE_SYSNAME_SIZE];
  char path[256];
  EXPECT_EQ(KR_MsgQueueSystemName(name, flags, system, sizeof system), KR_SUCCESS);
  EXPECT_EQ(KR_MsgQueueSocketPath(system, path, sizeof path), KR_SUCCESS);
  return path;
}

// The value-initialised struct and a copy of at most sun_path - 1 bytes leave the last byte zero,
// so the path stays terminated. The EXPECT_LT flags a path that would be cut short.
sockaddr_un Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof a.sun_path);
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  return a;
}

// A plain socket connected to a reader's socket file: the bytes a foreign or broken writer would send.
class RawWriter {
 public:
  // The caller picks the socket type to match the reader: SOCK_DGRAM against a reader of flags 65,
  // SOCK_STREAM against a pipe reader of flags 0.
  RawWriter(const std::string& path, int type) : fd_(socket(AF_UNIX, type | SOCK_CLOEXEC, 0)) {
    sockaddr_un a = Addr(path);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  ~RawWriter() { close(fd_); }
  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Read {
  int status;
  std::string data;
};

// len starts at a value no read should leave. A failed read that did not reset it would resize
// data to 12345 bytes and fail the checks that expect "". The default size of 70000 exceeds every
// message written here.
Read ReadOne(KR_MSGQUEUE* q, std::size_t size = 70000) {
  std::string buf(size, '\0');
  std::size_t len = 12345;
  const int rc = KR_MsgQueueRead(q, buf.data(), buf.size(), &len);
  buf.resize(len);
  return {rc, buf};
}

class MsgQueueTest : public testing::Test {
 protected:
  // The reader must exist before the writer opens, since opening a name with no reader gives
  // KR_ENOENT.
  void Pair(int reader_flags, int writer_flags) {
    ASSERT_EQ(KR_MsgQueueCreate(reader_, kName, reader_flags), KR_SUCCESS);
    ASSERT_EQ(KR_MsgQueueOpen(writer_, kName, writer_flags), KR_SUCCESS);
  }

  // Declared before the queues, so it is destroyed after them and both queues are closed first.
  KR_TestRoot root_;
  KR_MsgQueuePtr reader_;
  KR_MsgQueuePtr writer_;
};

// ---- Round trips and read statuses ----------------------------------------------------------------------

TEST_F(MsgQueueTest, MessagesOfEveryTransportArriveWholeAndInOrder) {
  struct Transport {
    const char* what;
    int reader_flags, writer_flags;
  };
  const Transport transports[] = {
      {"mailslot, control mode", 65, 65},
      {"named pipe", 0, 0},
      {"legacy mailslot, split and join", 3, 5},
      {"legacy mailslot, split and join both ways", 7, 7},
  };
  for (const Transport& t : transports) {
    SCOPED_TRACE(t.what);
    KR_TestRoot root;
    Pair(t.reader_flags, t.writer_flags);
    EXPECT_EQ(KR_MsgQueueRole(reader_.get()), KR_MSGQUEUE_ROLE_READER);
    EXPECT_EQ(KR_MsgQueueRole(writer_.get()), KR_MSGQUEUE_ROLE_WRITER);
    unsigned seed = 0;
    // The lengths cover the empty message and one byte. They include 16369 and 16370, a
    // neighbouring pair below the 16384 split size. 40000 and 60000 are larger than that split
    // size.
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{200}, std::size_t{16369},
                            std::size_t{16370}, std::size_t{40000}, std::size_t{60000}}) {
      SCOPED_TRACE(len);
      const std::string msg = Bytes(len, ++seed);
      ASSERT_EQ(KR_MsgQueueWrite(writer_.get(), msg.data(), msg.size()), KR_SUCCESS);
      const Read r = ReadOne(reader_.get());
      ASSERT_EQ(r.status, KR_SUCCESS);
      // EXPECT_TRUE keeps a mismatch from printing messages of up to 60000 bytes.
      EXPECT_TRUE(r.data == msg);
    }
    // Several messages queued before the reader looks come back one per read.
    for (unsigned i = 0; i < 5; ++i) {
      const std::string msg = Bytes(100 + i, i);
      ASSERT_EQ(KR_MsgQueueWrite(writer_.get(), msg.data(), msg.size()), KR_SUCCESS);
    }
    for (unsigned i = 0; i < 5; ++i) {
      const Read r = ReadOne(reader_.get());
      ASSERT_EQ(r.status, KR_SUCCESS);
      EXPECT_EQ(r.data, Bytes(100 + i, i));
    }
    ASSERT_EQ(KR_MsgQueueClose(writer_), KR_SUCCESS);
    ASSERT_EQ(KR_MsgQueueClose(reader_), KR_SUCCESS);
    // Closing also empties the pointer, so the next transport starts from no reader.
    EXPECT_FALSE(reader_);
  }
}

TEST_F(MsgQueueTest, ControlMessagesAndSmallBuffers) {
  Pair(65, 65);
  // 4096 is handed to the caller; 8192 is consumed and the read goes on to the next message.
  ASSERT_EQ(KR_MsgQueueControl(writer_.get(), KR_MSGQUEUE_CONTROL_ANNOUNCE, nullptr, 0), KR_SUCCESS);
  ASSERT_EQ(KR_MsgQueueControl(writer_.get(), KR_MSGQUEUE_CONTROL_ACK, nullptr, 0), KR_SUCCESS);
  ASSERT_EQ(KR_MsgQueueWrite(writer_.get(), "after", 5), KR_SUCCESS);
  Read r = ReadOne(reader_.get());
  // The announce comes back as KR_NEGREQUEST with no data. The ack written after it never shows,
  // and the following read already returns "after".
  EXPECT_EQ(r.status, KR_NEGREQUEST);
  EXPECT_EQ(r.data, "");
  r = ReadOne(reader_.get());
  EXPECT_EQ(r.status, KR_SUCCESS);
  EXPECT_EQ(r.data, "after");

  // A message longer than the buffer is discarded; the next one still comes.
  const std::string big = Bytes(30000, 3);
  ASSERT_EQ(KR_MsgQueueWrite(writer_.get(), big.data(), big.size()), KR_SUCCESS);
  ASSERT_EQ(KR_MsgQueueWrite(writer_.get(), "next", 4), KR_SUCCESS);
  // A buffer one byte short of the 30000-byte message gives KR_EMSGSIZE. A buffer of exactly the
  // message's length, 4 for "next", is enough.
  r = ReadOne(reader_.get(), 29999);
  EXPECT_EQ(r.status, KR_EMSGSIZE);
  EXPECT_EQ(r.data, "");
  r = ReadOne(reader_.get(), 4);
  EXPECT_EQ(r.status, KR_SUCCESS);
  EXPECT_EQ(r.data, "next");
}

TEST_F(MsgQueueTest, ControlArguments) {
  struct Case {
    const char* what;
    int reader_flags, writer_flags, code, status;
  };
  // Only flags 65 take control codes, and an unknown code there is KR_EINVAL. Pipe, legacy and
  // flags 1, which is 65 without the 0x40 bit, refuse with KR_ENOSYS whatever the code.
  const Case cases[] = {
      {"another code", 65, 65, 1234, KR_EINVAL},
      {"pipe", 0, 0, KR_MSGQUEUE_CONTROL_ANNOUNCE, KR_ENOSYS},
      {"legacy mailslot", 3, 5, KR_MSGQUEUE_CONTROL_ACK, KR_ENOSYS},
      {"mailslot without 0x40", 1, 1, KR_MSGQUEUE_CONTROL_ANNOUNCE, KR_ENOSYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KR_TestRoot root;
    Pair(c.reader_flags, c.writer_flags);
    EXPECT_EQ(KR_MsgQueueControl(writer_.get(), c.code, nullptr, 0), c.status);
  }
}

TEST_F(MsgQueueTest, EachRoleRefusesTheOthersOperations) {
  Pair(65, 65);
  char buf[16];
  std::size_t len = 0;
  // A reader may not write or send control messages, and a writer may not read or interrupt.
  EXPECT_EQ(KR_MsgQueueWrite(reader_.get(), "x", 1), KR_EOPNOTSUPP);
  EXPECT_EQ(KR_MsgQueueControl(reader_.get(), KR_MSGQUEUE_CONTROL_ANNOUNCE, nullptr, 0), KR_EOPNOTSUPP);
  EXPECT_EQ(KR_MsgQueueRead(writer_.get(), buf, sizeof buf, &len), KR_EOPNOTSUPP);
  EXPECT_EQ(KR_MsgQueueInterrupt(writer_.get()), KR_EOPNOTSUPP);
  // A null length pointer, a null queue, and null data with a nonzero length are argument errors,
  // each KR_EINVAL.
  EXPECT_EQ(KR_MsgQueueRead(reader_.get(), buf, sizeof buf, nullptr), KR_EINVAL);
  EXPECT_EQ(KR_MsgQueueWrite(nullptr, "x", 1), KR_EINVAL);
  EXPECT_EQ(KR_MsgQueueWrite(writer_.get(), nullptr, 1), KR_EINVAL);
}

TEST_F(MsgQueueTest, InterruptEndsABlockedReadOrTheNextOne) {
  for (int flags : {65, 0}) {
    SCOPED_TRACE(flags);
    KR_TestRoot root;
    Pair(flags, flags);
    // Set before the read: the next read returns at once, and only that one.
    ASSERT_EQ(KR_MsgQueueInterrupt(reader_.get()), KR_SUCCESS);
    // The pending interrupt is used up by this read. The write and successful read after it show
    // it does not stick.
    EXPECT_EQ(ReadOne(reader_.get()).status, KR_EINTR);
    ASSERT_EQ(KR_MsgQueueWrite(writer_.get(), "m", 1), KR_SUCCESS);
    EXPECT_EQ(ReadOne(reader_.get()).status, KR_SUCCESS);

    // From another thread while the read waits.
    std::atomic<int> status{-1};
    std::thread t([&] { status = ReadOne(reader_.get()).status; });
    // The pause lets the thread block in its read first. Were the interrupt to come earlier, it
    // would stay pending and still end that read with KR_EINTR.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(KR_MsgQueueInterrupt(reader_.get()), KR_SUCCESS);
    // The loop polls for up to 10 s for the read to return before joining the thread.
    const int64_t limit = KR_MonotonicMs() + 10000;
    while (status.load() == -1 && KR_MonotonicMs() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.join();
    EXPECT_EQ(status.load(), KR_EINTR);
    // After an interrupted wait the queue still delivers the next message.
    ASSERT_EQ(KR_MsgQueueWrite(writer_.get(), "n", 1), KR_SUCCESS);
    EXPECT_EQ(ReadOne(reader_.get()).data, "n");
  }
}

// ---- Bad bytes on the wire ------------------------------------------------------------------------------

TEST_F(MsgQueueTest, BadDatagramsAreReportedAndTheNextMessageStillArrives) {
  ASSERT_EQ(KR_MsgQueueCreate(reader_, kName, 65), KR_SUCCESS);
  // The one-piece datagram that follows every case. The second read must return it, showing the
  // reader got past the bad bytes.
  const std::string good = Piece(0xFA, Frame("good"));
  const std::string frame = Frame("ABCDE");
  struct Case {
    const char* what;
    std::vector<std::string> datagrams;
    int status;
  };
  const Case cases[] = {
      {"piece shorter than its header", {std::string("\xFE\xFF", 2)}, KR_EBADMSG},
      {"wrong piece header", {std::string("\xFE\xFF\xFC\xFA", 4) + frame}, KR_EBADMSG},
      {"unknown piece type", {Piece(0xF0, frame)}, KR_EBADMSG},
      {"frame without ']'", {Piece(0xFA, frame.substr(0, frame.size() - 1))}, KR_EBADMSG},
      {"last byte not ']'", {Piece(0xFA, frame.substr(0, frame.size() - 1) + "x")}, KR_EBADMSG},
      {"wrong frame prefix", {Piece(0xFA, "\xFE\xFF[KR-GWP02]5[ABCDE]")}, KR_EBADMSG},
      {"garbage", {"no pieces here at all"}, KR_EBADMSG},
      {"pieces of a message cut short",
       {Piece(0xFB, frame.substr(0, 9)), Piece(0xFA, frame.substr(12))},
       KR_EBADMSG},
      {"datagram past a mailslot message",
       {Piece(0xFA, std::string(KR_MSGQUEUE_MAX_RECEIVE, 'z'))},
       KR_EMSGSIZE},
  };
  // Sends straight to the socket file the flags-65 reader bound, bypassing the queue's writer.
  RawWriter raw(SocketPath(kName, 65), SOCK_DGRAM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All datagrams of a case yield a single bad read. In the cut-short case, bytes 9 to 11 of the
    // frame are missing between the two pieces, so their join is refused as one message.
    for (const std::string& d : c.datagrams)
      raw.Send(d);
    raw.Send(good);
    const Read bad = ReadOne(reader_.get());
    EXPECT_EQ(bad.status, c.status);
    EXPECT_EQ(bad.data, "");
    const Read r = ReadOne(reader_.get());
    EXPECT_EQ(r.status, KR_SUCCESS);
    EXPECT_EQ(r.data, "good");
  }
}

// A writer that dies between the pieces of its message leaves them in the queue. The next message, from
// another process, must arrive whole rather than be glued to them and refused with them.
TEST_F(MsgQueueTest, PiecesLeftByAWriterThatDiedDoNotSpoilTheNextWritersMessage) {
  ASSERT_EQ(KR_MsgQueueCreate(reader_, kName, 65), KR_SUCCESS);
  const std::string path = SocketPath(kName, 65);
  const std::string dead = Frame("never finished");
  const std::string good = Frame("good, in two pieces");
  const struct {
    int left;  // pieces the dead writer sent
    std::vector<std::string> next;
  } cases[] = {
      {1, {Piece(0xFA, Frame("good"))}},
      {2, {Piece(0xFA, Frame("good"))}},
      {1, {Piece(0xFB, good.substr(0, 10)), Piece(0xFA, good.substr(10))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child plays a second process. _exit leaves it without running destructors or the test
    // framework's teardown.
    if (child == 0) {
      const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = Addr(path);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      for (int i = 0; i < c.left; ++i) {
        // Piece i carries bytes 5i to 5i+4 of the unfinished frame, all of type 0xFB, and no 0xFA
        // piece ever follows.
        const std::string p = Piece(0xFB, dead.substr(static_cast<std::size_t>(i) * 5, 5));
        if (send(fd, p.data(), p.size(), 0) != static_cast<ssize_t>(p.size())) _exit(2);
      }
      _exit(0);  // gone before its last piece
    }
    // Waiting for the child puts its pieces in the queue before the next writer sends anything.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A new socket in the parent is a different sender from the dead child.
    RawWriter raw(path, SOCK_DGRAM);
    for (const std::string& d : c.next)
      raw.Send(d);
    const Read r = ReadOne(reader_.get());
    EXPECT_EQ(r.status, KR_SUCCESS);
    // With two pieces the reader must join them into the whole frame.
    EXPECT_EQ(r.data, c.next.size() == 1 ? "good" : "good, in two pieces");
  }
}

TEST_F(MsgQueueTest, BadStreamBytesAreSkippedToTheNextFrame) {
  // Flags 0 makes a stream reader, so bad bytes arrive glued to the good frame instead of as
  // separate datagrams.
  ASSERT_EQ(KR_MsgQueueCreate(reader_, kName, 0), KR_SUCCESS);
  const std::string frame = Frame("ABCDE");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"garbage before a frame", "garbage"},
      {"wrong prefix", "\xFE\xFF[KR-GWP09]5[ABCDE]"},
      {"frame without ']'", frame.substr(0, frame.size() - 1)},
      {"no '[' after forty digits", std::string("\xFE\xFF[KR-GWP01]", 12) + std::string(40, '9')},
      {"length past the largest message", std::string("\xFE\xFF[KR-GWP01]", 12) + "99999999999[x]"},
  };
  RawWriter raw(SocketPath(kName, 0), SOCK_STREAM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bad bytes and a good frame go out in one send, so the reader has to find where the frame
    // starts.
    raw.Send(c.bytes + Frame("good"));
    const Read bad = ReadOne(reader_.get());
    EXPECT_EQ(bad.status, KR_EBADMSG);
    // Skipping may take more than one refusal, but never the good frame.
    Read r = bad;
    // Up to five further refusals are allowed while the reader skips ahead. The first other result
    // must be the good frame.
    for (int i = 0; i < 5 && r.status == KR_EBADMSG; ++i)
      r = ReadOne(reader_.get());
    EXPECT_EQ(r.status, KR_SUCCESS);
    EXPECT_EQ(r.data, "good");
  }

  // Frames cut anywhere by the stream are joined.
  const std::string two = Frame(Bytes(20000, 1)) + Frame("tail");
  // 1 and 13 cut near the start of the first frame, 20010 lies inside it, and two.size() - 1
  // leaves only the final byte for the second send.
  for (std::size_t at : {std::size_t{1}, std::size_t{13}, std::size_t{20010}, two.size() - 1}) {
    raw.Send(two.substr(0, at));
    // The rest arrives 20 ms later, so the first read is already waiting with part of a frame in
    // hand. The join after both reads keeps `at` alive for the thread.
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      raw.Send(two.substr(at));
    });
    EXPECT_EQ(ReadOne(reader_.get()).data, Bytes(20000, 1));
    EXPECT_EQ(ReadOne(reader_.get()).data, "tail");
    later.join();
  }
}

TEST_F(MsgQueueTest, PipeReaderTakesTheNextWriterAfterOneLeaves) {
  ASSERT_EQ(KR_MsgQueueCreate(reader_, kName, 0), KR_SUCCESS);
  {
    // The first writer leaves in the middle of a frame: the half frame goes with it.
    RawWriter raw(SocketPath(kName, 0), SOCK_STREAM);
    raw.Send(Frame("one"));
    raw.Send(Frame("cut off").substr(0, 10));
  }
  EXPECT_EQ(ReadOne(reader_.get()).data, "one");
  for (const char* msg : {"two", "three"}) {
    // Each writer opens its own connection and closes it, so the reader must accept a new
    // connection for each message.
    KR_MsgQueuePtr w;
    ASSERT_EQ(KR_MsgQueueOpen(w, kName, 0), KR_SUCCESS);
    ASSERT_EQ(KR_MsgQueueWrite(w.get(), msg, strlen(msg)), KR_SUCCESS);
    ASSERT_EQ(KR_MsgQueueClose(w), KR_SUCCESS);
    const Read r = ReadOne(reader_.get());
    EXPECT_EQ(r.status, KR_SUCCESS);
    EXPECT_EQ(r.data, msg);
  }
}

// ---- Socket files ---------------------------------------------------------------------------------------

TEST_F(MsgQueueTest, LiveReaderStaleSocketAndForeignFile) {
  for (int flags : {65, 0}) {
    SCOPED_TRACE(flags);
    KR_TestRoot root;
    const std::string path = SocketPath(kName, flags);
    KR_MsgQueuePtr w;
    // Before any reader exists, opening finds no socket file and gives KR_ENOENT.
    EXPECT_EQ(KR_MsgQueueOpen(w, kName, flags), KR_ENOENT);

    ASSERT_EQ(KR_MsgQueueCreate(reader_, kName, flags), KR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket file is readable and writable by owner and group only, and its directory grants
    // nothing to others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);

    KR_MsgQueuePtr second;
    // A second creator of a live name gets KR_EEXIST and is left empty.
    EXPECT_EQ(KR_MsgQueueCreate(second, kName, flags), KR_EEXIST);
    EXPECT_FALSE(second);
    // The refused creator left the live reader's file alone.
    ASSERT_EQ(KR_MsgQueueOpen(w, kName, flags), KR_SUCCESS);
    ASSERT_EQ(KR_MsgQueueWrite(w.get(), "still", 5), KR_SUCCESS);
    EXPECT_EQ(ReadOne(reader_.get()).data, "still");
    ASSERT_EQ(KR_MsgQueueClose(w), KR_SUCCESS);

    // Closing removes the file; a writer then finds nobody.
    ASSERT_EQ(KR_MsgQueueClose(reader_), KR_SUCCESS);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(KR_MsgQueueOpen(w, kName, flags), KR_ENOENT);

    // A socket file left by a reader that died is replaced.
    {
      // Binding and then closing leaves a socket file of the reader's type with nobody listening,
      // as a crashed reader would.
      const int fd = socket(AF_UNIX, (flags != 0 ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
      sockaddr_un a = Addr(path);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      close(fd);
    }
    // A writer treats the stale file the same as no file.
    EXPECT_EQ(KR_MsgQueueOpen(w, kName, flags), KR_ENOENT);
    ASSERT_EQ(KR_MsgQueueCreate(reader_, kName, flags), KR_SUCCESS);
    ASSERT_EQ(KR_MsgQueueOpen(w, kName, flags), KR_SUCCESS);
    ASSERT_EQ(KR_MsgQueueWrite(w.get(), "new", 3), KR_SUCCESS);
    EXPECT_EQ(ReadOne(reader_.get()).data, "new");
    ASSERT_EQ(KR_MsgQueueClose(reader_), KR_SUCCESS);

    // A file that is not a socket is someone else's: never removed.
    root.Write(path.substr(root.root().size() + 1), "keep");
    EXPECT_EQ(KR_MsgQueueCreate(reader_, kName, flags), KR_EEXIST);
    EXPECT_EQ(KR_TestRoot::ReadFile(path), "keep");
  }
}

// ---- Writers against a reader that does not keep up ----------------------------------------------------

TEST_F(MsgQueueTest, WriterToAFullReaderGivesUpWithEagain) {
  for (int flags : {65, 0}) {
    SCOPED_TRACE(flags);
    KR_TestRoot root;
    Pair(flags, flags);
    const std::string msg = Bytes(8000, 1);
    int rc = KR_SUCCESS;
    int written = 0;
    const int64_t start = KR_MonotonicMs();
    // Nobody reads: the socket buffers fill, then one write waits its 2 s and gives up.
    while (rc == KR_SUCCESS && written < 100000) {
      rc = KR_MsgQueueWrite(writer_.get(), msg.data(), msg.size());
      if (rc == KR_SUCCESS) ++written;
    }
    // A pipe may have taken part of the last frame before it filled: then the frame is cut, the
    // connection shut down, and the write reports a reset.
    EXPECT_TRUE(rc == KR_EAGAIN || (flags == 0 && rc == KR_ECONNRESET)) << KR_StatusName(rc);
    EXPECT_LT(KR_MonotonicMs() - start, 60000);
    EXPECT_GT(written, 0);
    // What went before is intact.
    for (int i = 0; i < written; ++i) {
      const Read r = ReadOne(reader_.get());
      ASSERT_EQ(r.status, KR_SUCCESS) << i;
      ASSERT_TRUE(r.data == msg) << i;
    }
  }
}

TEST_F(MsgQueueTest, SignalsDuringTheWaitForRoomNeitherFailNorStretchIt) {
  Pair(65, 65);
  struct sigaction quiet {
  }, old{};
  // The handler does nothing. It exists so SIGUSR1 interrupts the blocked send instead of ending
  // the process.
  quiet.sa_handler = +[](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: the blocked send really returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);

  std::atomic<int> status{-1};
  const std::string msg = Bytes(8000, 5);
  std::thread writer([&] {
    int rc = KR_SUCCESS;
    for (int i = 0; i < 100000 && rc == KR_SUCCESS; ++i)
      rc = KR_MsgQueueWrite(writer_.get(), msg.data(), msg.size());
    status = rc;
  });
  const int64_t limit = KR_MonotonicMs() + 30000;
  // A signal every 200 ms lands about ten times in the writer's 2 s wait for room. The write must
  // still end with KR_EAGAIN; waits restarted in full would run the loop to its 30 s limit.
  while (status.load() == -1 && KR_MonotonicMs() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  writer.join();
  // The old handler comes back only after the writer has finished, so no SIGUSR1 can reach the
  // empty handler's replacement mid-wait.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(status.load(), KR_EAGAIN);
}

// ---- Transport refusals through the seam ----------------------------------------------------------------

ssize_t SendRefusingBigUnits(int fd, const msghdr* m, int flags) {
  // Sums the lengths of all iovecs. A unit over 1000 bytes is refused with EMSGSIZE; smaller ones
  // go to the real sendmsg, not the table, so the override does not call itself.
  std::size_t n = 0;
  for (std::size_t i = 0; i < m->msg_iovlen; ++i)
    n += m->msg_iov[i].iov_len;
  if (n > 1000) {
    errno = EMSGSIZE;
    return -1;
  }
  return sendmsg(fd, m, flags);
}

TEST_F(MsgQueueTest, UnitRefusedAsTooBigHalvesTheSplitSize) {
  Pair(65, 65);
  const std::string msg = Bytes(5000, 7);
  {
    // The override lasts only for this block. The read afterwards runs with the real sendmsg.
    KR_MsgQueueSysOverride<&KR_MsgQueueSysCalls::sendmsg> small(SendRefusingBigUnits);
    ASSERT_EQ(KR_MsgQueueWrite(writer_.get(), msg.data(), msg.size()), KR_SUCCESS);
  }
  // 16384 -> 8192 -> ... -> 512, the first size whose pieces pass.
  EXPECT_EQ(KR_MsgQueueSplitSize(writer_.get()), 512u);
  const Read r = ReadOne(reader_.get());
  EXPECT_EQ(r.status, KR_SUCCESS);
  EXPECT_TRUE(r.data == msg);

  // A transport that takes nothing: halving stops below 256 and the error comes back.
  KR_MsgQueueSysOverride<&KR_MsgQueueSysCalls::sendmsg> never(+[](int, const msghdr*, int) -> ssize_t {
    errno = EMSGSIZE;
    return -1;
  });
  EXPECT_EQ(KR_MsgQueueWrite(writer_.get(), "x", 1), KR_EMSGSIZE);
  // From 512, the refused 256 halves to 128. That is below 256, so halving stops, the write fails,
  // and 128 is what remains.
  EXPECT_EQ(KR_MsgQueueSplitSize(writer_.get()), 128u);
  EXPECT_EQ(KR_MsgQueueLastWriteStatus(writer_.get()), KR_EMSGSIZE);
}

TEST_F(MsgQueueTest, ShortSendIsAConnectionReset) {
  Pair(65, 65);
  // Sends only the first iovec minus its last byte, so sendmsg reports fewer bytes than the writer
  // asked for.
  KR_MsgQueueSysOverride<&KR_MsgQueueSysCalls::sendmsg> shortsend(+[](int fd, const msghdr* m, int flags) {
    msghdr cut = *m;
    iovec first = m->msg_iov[0];
    first.iov_len -= 1;
    cut.msg_iov = &first;
    cut.msg_iovlen = 1;
    return sendmsg(fd, &cut, flags);
  });
  EXPECT_EQ(KR_MsgQueueWrite(writer_.get(), "abc", 3), KR_ECONNRESET);
}

TEST_F(MsgQueueTest, LegacyWriterWithoutSplittingRefusesALongFrame) {
  Pair(1, 1);
  // Flags 1 do not split, so a frame must fit one unit. 20 bytes under the split size fits with
  // its frame; the full split size does not.
  const std::string fits = Bytes(KR_MSGQUEUE_SPLIT_SIZE - 20, 2);
  ASSERT_EQ(KR_MsgQueueWrite(writer_.get(), fits.data(), fits.size()), KR_SUCCESS);
  EXPECT_TRUE(ReadOne(reader_.get()).data == fits);
  const std::string too_long = Bytes(KR_MSGQUEUE_SPLIT_SIZE, 2);
  EXPECT_EQ(KR_MsgQueueWrite(writer_.get(), too_long.data(), too_long.size()), KR_GWP_ETOOBIG);
  // Past the largest message on any transport.
  const std::string huge(KR_MSGQUEUE_MAX_MESSAGE + 1, 'h');
  EXPECT_EQ(KR_MsgQueueWrite(writer_.get(), huge.data(), huge.size()), KR_GWP_ETOOBIG);
}

TEST_F(MsgQueueTest, FailedSystemCallsAreTracedWithTheirName) {
  struct Seen {
    std::string function;
    long error = 0;
    // Resetting the sink in the destructor removes the callback that points at this object, even
    // when an ASSERT leaves the test early.
    ~Seen() { KR_TraceSinkReset(); }
  } seen;
  ASSERT_EQ(KR_TraceSinkRegister(
                KR_TRACE_SINK_ADD,
                +[](const KR_TraceEvent* e, void* user) -> int {
                  // Walks the event's item list and keeps the last libc call item's function name
                  // and error.
                  for (const KR_TraceItem* i = e->items; i != nullptr; i = i->next) {
                    if (i->kind == KR_TRACEMSG_LIBC) {
                      auto* call = reinterpret_cast<const KR_TraceItemCall*>(i);
                      static_cast<Seen*>(user)->function = call->function;
                      static_cast<Seen*>(user)->error = call->error;
                    }
                  }
                  return KR_FINISHED;
                },
                &seen, "biblzentu/msgqueue"),
            KR_SUCCESS);
  {
    // Every eventfd call fails with EMFILE while this object lives, so KR_MsgQueueCreate must
    // report that status.
    KR_MsgQueueSysOverride<&KR_MsgQueueSysCalls::eventfd> none(+[](unsigned, int) {
      errno = EMFILE;
      return -1;
    });
    EXPECT_EQ(KR_MsgQueueCreate(reader_, kName, 65), KR_EMFILE);
  }
  EXPECT_EQ(seen.function, "eventfd");
  EXPECT_EQ(seen.error, EMFILE);
  // The failed create left no socket file behind.
  EXPECT_NE(access(SocketPath(kName, 65).c_str(), F_OK), 0);
}

}  // namespace
