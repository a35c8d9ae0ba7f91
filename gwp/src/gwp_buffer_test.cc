/*
 * Checks the buffer against its contract. A scripted mix of operations is compared step by step
 * with a std::string model. Separate cases show that Reserve reuses the consumed front before
 * growing, that refused calls leave the data unchanged, that Commit takes bytes written at the
 * tail, that Free leaves a usable buffer, and that broken positions end the process.
 */
#include "gwp_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A buffer with no area has null Data, so it maps to the empty string instead of building a string
// from a null pointer.
std::string Contents(const KR_GwpBuffer& b) {
  const uint8_t* p = KR_GwpBufferData(&b);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), KR_GwpBufferLength(&b));
}

void ExpectInvariant(const KR_GwpBuffer& b) {
  EXPECT_LE(b.start, b.end);
  EXPECT_LE(b.end, b.size);
}

// Runs a scripted mix of operations against a std::string model: after each step the buffer must hold
// exactly what the model holds, and its positions must obey the invariant.
TEST(GwpBuffer, OperationsKeepDataAndInvariant) {
  enum Op { kAppend, kConsume, kReserve, kClear, kSwapTwice };
  struct Step {
    Op op;
    std::size_t n;
  };
  // Worked trace of the first steps: appending 10 allocates the 256-byte minimum area; consuming 3
  // leaves 7 bytes at start 3; appending 300 then needs 307 bytes, more than 256, so the area
  // doubles to 512 and the data moves to the front.
  const Step steps[] = {
      {kAppend, 10},   {kConsume, 3},    {kAppend, 300},  {kConsume, 250},  {kReserve, 200},
      {kAppend, 1},    {kConsume, 58},   {kAppend, 0},    {kReserve, 5000}, {kAppend, 4096},
      {kSwapTwice, 0}, {kConsume, 4000}, {kAppend, 700},  {kClear, 0},      {kAppend, 17},
      {kConsume, 17},  {kAppend, 1000},  {kConsume, 999}, {kReserve, 1},    {kAppend, 3},
  };
  KR_GwpBuffer b;
  std::string model;
  char next = 'a';
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    switch (s.op) {
      case kAppend: {
        std::string add;
        // Each byte is the next letter, wrapping z to a, so a misplaced move or copy shows up as a
        // mismatch with the model.
        for (std::size_t k = 0; k < s.n; ++k)
          add.push_back(next = static_cast<char>(next == 'z' ? 'a' : next + 1));
        ASSERT_EQ(KR_GwpBufferAppend(&b, add.data(), add.size()), KR_SUCCESS);
        model += add;
        break;
      }
      case kConsume:
        ASSERT_EQ(KR_GwpBufferConsume(&b, s.n), KR_SUCCESS);
        model.erase(0, s.n);
        break;
      case kReserve:
        ASSERT_EQ(KR_GwpBufferReserve(&b, s.n), KR_SUCCESS);
        EXPECT_GE(KR_GwpBufferTailRoom(&b), s.n);
        break;
      case kClear:
        ASSERT_EQ(KR_GwpBufferClear(&b), KR_SUCCESS);
        model.clear();
        break;
      // Swapping with a fresh buffer and back checks that the whole content travels with the area
      // and returns intact.
      case kSwapTwice: {
        KR_GwpBuffer other;
        ASSERT_EQ(KR_GwpBufferSwap(&b, &other), KR_SUCCESS);
        EXPECT_EQ(KR_GwpBufferLength(&b), 0u);
        EXPECT_EQ(Contents(other), model);
        ASSERT_EQ(KR_GwpBufferSwap(&b, &other), KR_SUCCESS);
        break;
      }
    }
    ExpectInvariant(b);
    EXPECT_EQ(Contents(b), model);
  }
}

// 300 bytes give a 512-byte area. Consuming 290 leaves 10 bytes, and reserving 502 needs exactly
// 512, which fits only once the consumed front is given back.
TEST(GwpBuffer, ReserveReusesConsumedFrontBeforeGrowing) {
  KR_GwpBuffer b;
  std::string data(300, 'x');
  ASSERT_EQ(KR_GwpBufferAppend(&b, data.data(), data.size()), KR_SUCCESS);
  const std::size_t size = b.size;
  data.replace(0, 3, "abc");
  ASSERT_EQ(KR_GwpBufferConsume(&b, 290), KR_SUCCESS);
  ASSERT_EQ(KR_GwpBufferReserve(&b, size - 10), KR_SUCCESS);
  EXPECT_EQ(b.size, size);  // moved, not grown
  EXPECT_EQ(b.start, 0u);
  EXPECT_EQ(Contents(b), std::string(10, 'x'));
}

TEST(GwpBuffer, RefusalsLeaveDataUnchanged) {
  KR_GwpBuffer b;
  ASSERT_EQ(KR_GwpBufferAppend(&b, "hello", 5), KR_SUCCESS);
  ASSERT_EQ(KR_GwpBufferConsume(&b, 1), KR_SUCCESS);

  // The 4 held bytes plus KR_GWP_BUFFER_MAX pass the limit, and -1 exceeds it outright. Both are
  // refused before any allocation.
  EXPECT_EQ(KR_GwpBufferReserve(&b, KR_GWP_BUFFER_MAX), KR_ENOMEM);
  EXPECT_EQ(KR_GwpBufferReserve(&b, static_cast<std::size_t>(-1)), KR_ENOMEM);
  EXPECT_EQ(KR_GwpBufferConsume(&b, 5), KR_EINVAL);
  EXPECT_EQ(KR_GwpBufferCommit(&b, KR_GwpBufferTailRoom(&b) + 1), KR_EINVAL);
  EXPECT_EQ(KR_GwpBufferAppend(&b, nullptr, 1), KR_EINVAL);
  EXPECT_EQ(KR_GwpBufferAppend(nullptr, "x", 1), KR_EINVAL);
  EXPECT_EQ(Contents(b), "ello");
  ExpectInvariant(b);
}

TEST(GwpBuffer, CommitTakesBytesWrittenAtTail) {
  KR_GwpBuffer b;
  ASSERT_EQ(KR_GwpBufferReserve(&b, 8), KR_SUCCESS);
  memcpy(KR_GwpBufferTail(&b), "abcdefgh", 8);
  ASSERT_EQ(KR_GwpBufferCommit(&b, 4), KR_SUCCESS);
  EXPECT_EQ(Contents(b), "abcd");
}

TEST(GwpBuffer, FreeReleasesAndBufferStaysUsable) {
  KR_GwpBuffer b;
  ASSERT_EQ(KR_GwpBufferAppend(&b, "abc", 3), KR_SUCCESS);
  ASSERT_EQ(KR_GwpBufferFree(&b), KR_SUCCESS);
  EXPECT_EQ(b.area, nullptr);
  EXPECT_EQ(KR_GwpBufferLength(&b), 0u);
  ASSERT_EQ(KR_GwpBufferAppend(&b, "de", 2), KR_SUCCESS);
  EXPECT_EQ(Contents(b), "de");
}

TEST(GwpBufferDeathTest, BrokenPositionsEndTheProcess) {
  KR_GwpBuffer b;
  ASSERT_EQ(KR_GwpBufferAppend(&b, "abc", 3), KR_SUCCESS);
  b.start = b.end + 1;  // as a stray write would leave it
  EXPECT_DEATH((void)KR_GwpBufferConsume(&b, 0), "assertion failed: .*start <= .*end");
  // Start is restored first, so in the second case only end breaks the invariant.
  b.start = 0;
  b.end = b.size + 1;
  EXPECT_DEATH((void)KR_GwpBufferAppend(&b, "x", 1), "assertion failed");
  b.end = 0;
}

}  // namespace
