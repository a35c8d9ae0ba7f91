// Names of the queues and the piece formats: pure functions, no sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gwp.h"
#include "msgqueue.h"
#include "msgqueue_piece.h"
#include "testsupport/kr_testroot.h"

namespace {

// The returned string is exactly KR_GwpFrameSize92(payload_len) bytes long.
std::string Frame(std::size_t payload_len, char fill = 'p') {
  const std::string payload(payload_len, fill);
  std::string out(KR_GwpFrameSize92(payload_len), '\0');
  std::size_t n = 0;
  EXPECT_EQ(KR_GwpFrameMode92(payload.data(), payload.size(), out.data(), out.size(), &n), KR_SUCCESS);
  return out;
}

// A frame of (about) frame_len bytes whose bytes differ from place to place, so a slice taken from the
// wrong offset shows. Some lengths cannot be framed (the digit count jumps); the nearest shorter one is.
std::string PatternFrame(std::size_t frame_len) {
  std::size_t payload = 0;
  // Keeps the last payload whose frame still fits in frame_len; the loop stops at the first one
  // whose frame is too long.
  for (std::size_t p = 0; KR_GwpFrameSize92(p) <= frame_len; ++p)
    payload = p;
  std::string body(payload, '\0');
  for (std::size_t i = 0; i < payload; ++i)
    body[i] = static_cast<char>(i * 7 + i / 251);
  std::string out(KR_GwpFrameSize92(payload), '\0');
  std::size_t n = 0;
  EXPECT_EQ(KR_GwpFrameMode92(body.data(), body.size(), out.data(), out.size(), &n), KR_SUCCESS);
  return out;
}

// Cuts `frame` as the writer does (from the four parts of the frame) and gives the pieces as bytes.
std::vector<std::string> Cut(KR_MsgQueueCut kind, const std::string& frame, std::size_t split,
                             uint8_t last_type = KR_MSGQUEUE_PIECE_LAST) {
  // Four parts at arbitrary places, as the frame builder's parts would be.
  const std::size_t a = frame.size() / 5, b = frame.size() / 3, c = frame.size() - 1;
  // A 40000-byte frame gives parts of 8000, 5333, 26666 and 1 bytes. The one-byte last part makes
  // slices end inside and across part boundaries.
  const KR_GwpPart parts[4] = {{frame.data(), a},
                               {frame.data() + a, b - a},
                               {frame.data() + b, c - b},
                               {frame.data() + c, frame.size() - c}};
  KR_MsgQueuePieceCutter cutter(kind, parts, 4, split, last_type);
  EXPECT_EQ(cutter.frame_length(), frame.size());
  std::vector<std::string> pieces;
  // Sized to kMaxIov, the most iovecs one piece can need.
  struct iovec iov[KR_MsgQueuePieceCutter::kMaxIov];
  int iovcnt = 0;
  std::size_t len = 0;
  // Each piece is copied out before the next call, because its iovecs point at the cutter's header
  // array, which the next call rewrites.
  while (cutter.Next(iov, &iovcnt, &len)) {
    std::string piece;
    for (int i = 0; i < iovcnt; ++i)
      piece.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    // The length Next reports must equal the sum of its iovec lengths.
    EXPECT_EQ(piece.size(), len);
    pieces.push_back(piece);
  }
  return pieces;
}

// Joins pieces as the reader does; the status of the first refusal, or of the last piece.
int Join(KR_MsgQueueCut kind, const std::vector<std::string>& pieces, std::string* out, int* control,
         std::size_t max_joined = 1u << 20) {
  // A fresh joiner and buffer for each call, so no case starts with a partial message.
  KR_MsgQueuePieceJoiner joiner(kind, max_joined);
  KR_GwpBuffer buf;
  bool complete = false;
  int rc = KR_SUCCESS;
  // Stops at the first refusal. complete must be true only for the last piece, which catches a
  // joiner that finishes early or late.
  for (std::size_t i = 0; i < pieces.size() && rc == KR_SUCCESS; ++i) {
    rc = joiner.Add(reinterpret_cast<const uint8_t*>(pieces[i].data()), pieces[i].size(), &buf, &complete,
                    control);
    if (rc == KR_SUCCESS) {
      EXPECT_EQ(complete, i + 1 == pieces.size()) << "piece " << i;
    }
  }
  // The buffer's data can be null when nothing was added, as in the empty-piece case, and joined
  // is then empty.
  const uint8_t* p = KR_GwpBufferData(&buf);
  *out =
      p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), KR_GwpBufferLength(&buf));
  return rc;
}

// ---- Naming ---------------------------------------------------------------------------------------------

TEST(MsgQueueName, SystemNamesOfBothTransports) {
  struct Case {
    const char* name;
    int flags;
    const char* system;
  };
  // Here flags with bit 0 set (65, 3, 1) expect mailslot names with backslashes, while 0 and 0x20
  // expect pipe names whose separators become colons.
  const Case cases[] = {
      {"Zentu/queues/pdvwr.1x", 65, "\\\\.\\mailslot\\Zentu\\queues\\pdvwr.1x"},
      {"Zentu/queues/pdvwr.1x", 0, "\\\\.\\pipe\\velmoratechnics:Zentu:queues:pdvwr.1x"},
      {"Zentu\\Drivers/RX-1x", 3, "\\\\.\\mailslot\\Zentu\\Drivers\\RX-1x"},
      {"Zentu\\Drivers/RX-1x", 0x20, "\\\\.\\pipe\\velmoratechnics:Zentu:Drivers:RX-1x"},
      {"x", 1, "\\\\.\\mailslot\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[KR_MSGQUEUE_SYSNAME_SIZE];
    ASSERT_EQ(KR_MsgQueueSystemName(c.name, c.flags, out, sizeof out), KR_SUCCESS);
    EXPECT_STREQ(out, c.system);
  }
}

TEST(MsgQueueName, RefusesForbiddenCharactersEmptyNamesAndLongSystemNames) {
  char out[KR_MSGQUEUE_SYSNAME_SIZE];
  // Each forbidden character must be refused in both name forms.
  for (char bad : std::string("<>\":|?*")) {
    const std::string name = std::string("Zentu/queues/a") + bad + "b";
    EXPECT_EQ(KR_MsgQueueSystemName(name.c_str(), 65, out, sizeof out), KR_EINVAL) << bad;
    EXPECT_EQ(KR_MsgQueueSystemName(name.c_str(), 0, out, sizeof out), KR_EINVAL) << bad;
  }
  EXPECT_EQ(KR_MsgQueueSystemName("", 65, out, sizeof out), KR_EINVAL);
  EXPECT_EQ(KR_MsgQueueSystemName(nullptr, 65, out, sizeof out), KR_EINVAL);
  // An output buffer one byte shorter than KR_MSGQUEUE_SYSNAME_SIZE is refused even for a
  // one-character name.
  EXPECT_EQ(KR_MsgQueueSystemName("a", 65, out, KR_MSGQUEUE_SYSNAME_SIZE - 1), KR_EINVAL);

  // 64 characters fit, 65 do not: "\\.\mailslot\" is 13 characters, "\\.\pipe\velmoratechnics:" 25.
  struct Limit {
    int flags;
    std::size_t fits;
  };
  for (const Limit& l : {Limit{65, 64 - 13}, Limit{0, 64 - 25}}) {
    SCOPED_TRACE(l.flags);
    const std::string ok(l.fits, 'n');
    ASSERT_EQ(KR_MsgQueueSystemName(ok.c_str(), l.flags, out, sizeof out), KR_SUCCESS);
    EXPECT_EQ(std::string(out).size(), 64u);
    const std::string over(l.fits + 1, 'n');
    EXPECT_EQ(KR_MsgQueueSystemName(over.c_str(), l.flags, out, sizeof out), KR_EINVAL);
    // After a refusal, out is expected to hold an empty string, not a partial name.
    EXPECT_STREQ(out, "");
  }
}

TEST(MsgQueueName, SocketFilesBelowTheRoot) {
  KR_TestRoot root;
  char path[256];
  // A mailslot name becomes nested directories under run/mailslot, while a pipe name stays one
  // file name with colons under run/pipe.
  ASSERT_EQ(KR_MsgQueueSocketPath("\\\\.\\mailslot\\Zentu\\queues\\pdvwr.1x", path, sizeof path), KR_SUCCESS);
  EXPECT_EQ(std::string(path), root.Path("run/mailslot/Zentu/queues/pdvwr.1x"));
  ASSERT_EQ(KR_MsgQueueSocketPath("\\\\.\\pipe\\velmoratechnics:Zentu:queues:pdvwr.1x", path, sizeof path),
            KR_SUCCESS);
  EXPECT_EQ(std::string(path), root.Path("run/pipe/velmoratechnics:Zentu:queues:pdvwr.1x"));

  // An existing folder is found whatever its case, as the original names were matched.
  std::filesystem::create_directories(root.Path("run/mailslot/zentu/QUEUES"));
  ASSERT_EQ(KR_MsgQueueSocketPath("\\\\.\\mailslot\\Zentu\\queues\\x", path, sizeof path), KR_SUCCESS);
  EXPECT_EQ(std::string(path), root.Path("run/mailslot/zentu/QUEUES/x"));

  // Nothing may climb out of run/, and only the two system forms are names.
  for (const char* bad : {"\\\\.\\mailslot\\..\\..\\etc\\x", "\\\\.\\mailslot\\a\\\\b", "\\\\.\\mailslot\\",
                          "\\\\.\\pipe\\.", "\\\\.\\other\\x", "Zentu/queues/x"}) {
    EXPECT_EQ(KR_MsgQueueSocketPath(bad, path, sizeof path), KR_EINVAL) << bad;
  }
}

TEST(MsgQueueName, SocketPathPastASocketAddressIsTooLong) {
  KR_TestRoot root;
  // A root deep enough that root + "/run/pipe/" + a 64-character system name passes sun_path.
  const std::string deep = root.Path(std::string(60, 'd'));
  // The expected paths follow ZENTU_ROOT, so moving it deep is what pushes the socket path past
  // sun_path.
  ASSERT_EQ(setenv("ZENTU_ROOT", deep.c_str(), 1), 0);
  char path[1024];
  // 39 characters plus the 25-character pipe prefix make a 64-character system name, the longest
  // that is accepted.
  const std::string name(39, 'n');
  char system[KR_MSGQUEUE_SYSNAME_SIZE];
  ASSERT_EQ(KR_MsgQueueSystemName(name.c_str(), 0, system, sizeof system), KR_SUCCESS);
  EXPECT_EQ(KR_MsgQueueSocketPath(system, path, sizeof path), KR_ENAMETOOLONG);
  KR_MsgQueuePtr q;
  // Create and Open are expected to fail with the same status and to leave q empty.
  EXPECT_EQ(KR_MsgQueueCreate(q, name.c_str(), 0), KR_ENAMETOOLONG);
  EXPECT_EQ(KR_MsgQueueOpen(q, name.c_str(), 65), KR_ENAMETOOLONG);
  EXPECT_FALSE(q);
  // The same name below a short root fits.
  ASSERT_EQ(setenv("ZENTU_ROOT", root.root().c_str(), 1), 0);
  EXPECT_EQ(KR_MsgQueueSocketPath(system, path, sizeof path), KR_SUCCESS);
  // sizeof does not evaluate its operand, so the null pointer only names the sun_path member's
  // size.
  EXPECT_LT(std::string(path).size(), sizeof(((sockaddr_un*)nullptr)->sun_path));
}

// ---- Control-mode pieces --------------------------------------------------------------------------------

TEST(MsgQueuePiece, FrameOf40000BytesGoesAsTwoMorePiecesAndALastOne) {
  const std::string frame = PatternFrame(40000);
  // This length frames exactly, so the piece sizes below are exact.
  ASSERT_EQ(frame.size(), 40000u);
  const std::vector<std::string> pieces = Cut(KR_MsgQueueCut::kControl, frame, KR_MSGQUEUE_SPLIT_SIZE);
  ASSERT_EQ(pieces.size(), 3u);
  const uint8_t types[3] = {0xFB, 0xFB, 0xFA};
  // The room per piece is 16384 - 4 = 16380. Two full pieces carry 32760 frame bytes, and the last
  // carries the remaining 7240 plus its 4-byte header.
  const std::size_t sizes[3] = {16384, 16384, 40000 - 2 * 16380 + 4};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].substr(0, 3), std::string("\xFE\xFF\xFD"));
    EXPECT_EQ(static_cast<uint8_t>(pieces[i][3]), types[i]);
    EXPECT_EQ(pieces[i].size(), sizes[i]);
  }
  std::string joined;
  int control = -1;
  ASSERT_EQ(Join(KR_MsgQueueCut::kControl, pieces, &joined, &control), KR_SUCCESS);
  EXPECT_EQ(joined, frame);
  EXPECT_EQ(control, 0);
}

TEST(MsgQueuePiece, ControlMessagesAreOnePieceTypedByTheirCode) {
  struct Case {
    int code;
    uint8_t type;
  };
  for (const Case& c : {Case{4096, 0xFC}, Case{8192, 0xFD}}) {
    SCOPED_TRACE(c.code);
    uint8_t type = 0;
    ASSERT_EQ(KR_MsgQueuePieceTypeOf(c.code, &type), KR_SUCCESS);
    EXPECT_EQ(type, c.type);
    // An empty-payload frame fits in one piece, so the type byte is the only thing that differs
    // between the two codes.
    const std::string frame = Frame(0);
    const std::vector<std::string> pieces =
        Cut(KR_MsgQueueCut::kControl, frame, KR_MSGQUEUE_SPLIT_SIZE, type);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], std::string("\xFE\xFF\xFD", 3) + static_cast<char>(c.type) + frame);
    std::string joined;
    int control = 0;
    ASSERT_EQ(Join(KR_MsgQueueCut::kControl, pieces, &joined, &control), KR_SUCCESS);
    EXPECT_EQ(control, c.code);
  }
  uint8_t type = 0;
  // Codes other than 0, 4096 and 8192 have no type byte.
  EXPECT_EQ(KR_MsgQueuePieceTypeOf(1234, &type), KR_EINVAL);
}

TEST(MsgQueuePiece, SplitSizesRoundTripAtEveryBoundary) {
  for (std::size_t split : {std::size_t{128}, std::size_t{256}, std::size_t{16384}}) {
    const std::size_t room = split - 4;
    // len covers just under, at and just over one piece's room, and three rooms; lengths below 15
    // are skipped.
    for (std::size_t len : {std::size_t{15}, room - 1, room, room + 1, 3 * room, 3 * room + 1}) {
      if (len < 15) continue;
      SCOPED_TRACE(testing::Message() << "split " << split << " len " << len);
      const std::string frame = PatternFrame(len);
      const std::vector<std::string> pieces = Cut(KR_MsgQueueCut::kControl, frame, split);
      // PatternFrame may come out shorter than len, so the expected count is ceil(frame size /
      // room).
      EXPECT_EQ(pieces.size(), (frame.size() + room - 1) / room);
      for (const std::string& p : pieces)
        EXPECT_LE(p.size(), split);
      std::string joined;
      int control = 0;
      ASSERT_EQ(Join(KR_MsgQueueCut::kControl, pieces, &joined, &control), KR_SUCCESS);
      EXPECT_EQ(joined, frame);
    }
  }
}

TEST(MsgQueuePiece, MalformedPiecesAreRefused) {
  const std::string frame = Frame(5);
  // A valid "more" piece carrying the frame's first 7 bytes; one case follows it with a piece
  // whose header is wrong.
  const std::string more = std::string("\xFE\xFF\xFD\xFB", 4) + frame.substr(0, 7);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"shorter than its header", {std::string("\xFE\xFF\xFD", 3)}},
      {"empty", {std::string()}},
      {"wrong header", {std::string("\xFE\xFF\xFC\xFA", 4) + frame}},
      {"unknown type", {std::string("\xFE\xFF\xFD\xF9", 4) + frame}},
      {"bad piece after a good one", {more, std::string("\xFF\xFF\xFD\xFA", 4) + frame.substr(7)}},
      {"garbage", {"hello world"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string joined;
    int control = 0;
    EXPECT_EQ(Join(KR_MsgQueueCut::kControl, c.pieces, &joined, &control), KR_EBADMSG);
  }
  // A run of "more" pieces may not grow past the largest frame.
  std::vector<std::string> runaway(5, std::string("\xFE\xFF\xFD\xFB", 4) + std::string(100, 'x'));
  std::string joined;
  int control = 0;
  EXPECT_EQ(Join(KR_MsgQueueCut::kControl, runaway, &joined, &control, 350), KR_EBADMSG);
  EXPECT_LE(joined.size(), 350u);
}

// ---- Legacy pieces --------------------------------------------------------------------------------------

TEST(MsgQueuePiece, LegacyLengthFormula) {
  struct Case {
    std::size_t len, split, wire;
  };
  const Case cases[] = {
      {100, 16384, 100},              // fits: unchanged
      {16384, 16384, 16384},          // exactly one unit
      {16385, 16384, 16387},          // one byte over: one FF FF piece
      {40000, 16384, 40004},          // 2 * ceil(23616 / 16382)
      {16384 + 16382, 16384, 32768},  // exactly one more step
      {16384 + 16383, 16384, 32771},  // one byte more: ceil rounds up
      {1000, 100, 1000 + 2 * 10},     // ceil(900 / 98) = 10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << "/" << c.split);
    EXPECT_EQ(KR_MsgQueueLegacySplitLength(c.len, c.split), c.wire);
  }
}

TEST(MsgQueuePiece, LegacySplitAndJoinRoundTrip) {
  for (std::size_t split : {std::size_t{100}, std::size_t{256}, std::size_t{16384}}) {
    // split fits whole; split + 1 gives a full piece and a 3-byte last piece; split + split - 2
    // gives exactly two full pieces; 5 * split + 3 gives several.
    for (std::size_t len : {std::size_t{15}, split, split + 1, split + split - 2, 5 * split + 3}) {
      if (len < 15) continue;
      SCOPED_TRACE(testing::Message() << "split " << split << " len " << len);
      const std::string frame = PatternFrame(len);
      const std::vector<std::string> pieces = Cut(KR_MsgQueueCut::kLegacy, frame, split);
      std::size_t wire = 0;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        wire += pieces[i].size();
        EXPECT_LE(pieces[i].size(), split);
        // Every piece but the last is exactly split bytes and starts with FF FF.
        if (i + 1 < pieces.size()) {
          EXPECT_EQ(pieces[i].size(), split);
          EXPECT_EQ(pieces[i].substr(0, 2), std::string("\xFF\xFF"));
        } else {
          // The last piece starts with the frame's own first two bytes.
          EXPECT_EQ(pieces[i].substr(0, 2), frame.substr(0, 2));
        }
      }
      // The summed piece sizes must match the length formula.
      EXPECT_EQ(wire, KR_MsgQueueLegacySplitLength(frame.size(), split));
      std::string joined;
      int control = -1;
      ASSERT_EQ(Join(KR_MsgQueueCut::kLegacy, pieces, &joined, &control), KR_SUCCESS);
      EXPECT_EQ(joined, frame);
      EXPECT_EQ(control, 0);
    }
  }
  // A last piece too short to carry the frame's first two bytes.
  std::string joined;
  int control = 0;
  // "FF FF abc" opens a join. "x" does not start with FF FF, so it counts as the closing piece,
  // and it is refused for being shorter than two bytes.
  EXPECT_EQ(Join(KR_MsgQueueCut::kLegacy, {std::string("\xFF\xFF") + "abc", "x"}, &joined, &control),
            KR_EBADMSG);
}

}  // namespace
