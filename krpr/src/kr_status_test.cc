/*
 * These tests check the status module against its table: names for listed and unlisted numbers,
 * the Linux and older C-library errno numberings, conversion of Windows error values, and
 * structured-exception names. Each table-driven test streams its input into the failure message,
 * so a failing row names itself.
 */
#include "kr_status.h"

#include <gtest/gtest.h>

#include <string>

// The cases include numbers on both sides of each gap (40 and 42, 57 and 59, 509 and 512) and a
// negative number. A lookup that assumed the numbers were dense or non-negative would fail here.
TEST(KrStatus, NamesComeFromTheTable) {
  struct Case {
    int status;
    const char* name;
  } cases[] = {
      {0, "KR_SUCCESS"},
      {2, "KR_ENOENT"},
      {40, "KR_ELOOP"},
      {42, "KR_ENOMSG"},
      {57, "KR_EBADSLT"},
      {59, "KR_EBFONT"},
      {110, "KR_ETIMEDOUT"},
      {122, "KR_EDQUOT"},
      {301, "KR_FINISHED"},
      {304, "KR_NOTFOUND"},
      {402, "KR_ERROR_SHARING_VIOLATION"},
      {509, "KR_EAI_ADDRFAMILY"},
      {512, "KR_EAI_OVERFLOW"},
      {1001, "KR_ERROR_GENERIC"},
      // Numbers that name nothing.
      {41, "KR_ERROR_UNKNOWN"},
      {58, "KR_ERROR_UNKNOWN"},
      {123, "KR_ERROR_UNKNOWN"},
      {999, "KR_ERROR_UNKNOWN"},
      {510, "KR_ERROR_UNKNOWN"},
      {-1, "KR_ERROR_UNKNOWN"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(KR_StatusName(c.status), c.name) << c.status;
}

TEST(KrStatus, ErrnoConversions) {
  // Linux errno values keep their number; holes and values past the table are generic.
  EXPECT_EQ(KR_StatusFromErrno(ENOENT), KR_ENOENT);
  EXPECT_EQ(KR_StatusFromErrno(EDEADLK), KR_EDEADLK);
  EXPECT_EQ(KR_StatusFromErrno(EDQUOT), KR_EDQUOT);
  EXPECT_EQ(KR_StatusFromErrno(ECANCELED), KR_ERROR_GENERIC);
  EXPECT_EQ(KR_StatusFromErrno(0), KR_ERROR_GENERIC);

  // The original platform's C-library numbering.
  const int crt[][2] = {{0, 0},     {1, 1},   {14, 14},   {15, 1001}, {26, 1001}, {34, 34},
                        {35, 1001}, {36, 35}, {37, 1001}, {38, 36},   {39, 37},   {40, 38},
                        {41, 39},   {42, 84}, {43, 1001}, {-3, 1001}};
  // Each row is {input, expected}. Unlike KR_StatusFromErrno, an input of 0 maps to 0 here.
  // Numbers above 34 that were shifted in this numbering land on their Linux codes, for example 36
  // maps to 35 and 42 maps to 84.
  for (const auto& c : crt)
    EXPECT_EQ(KR_StatusFromCrtErrno(c[0]), c[1]) << c[0];
}

TEST(KrStatus, Win32Conversion) {
  const uint32_t table[][2] = {
      {0, 0},    {1, 22},     {13, 22},   {87, 22},    {131, 22},          {2, 2},     {206, 2},   {4, 24},
      {5, 13},   {19, 13},    {31, 13},   {32, 402},   {33, 13},           {36, 13},   {37, 1001}, {167, 13},
      {6, 9},    {130, 9},    {7, 12},    {9, 12},     {1816, 12},         {10, 7},    {11, 8},    {188, 8},
      {202, 8},  {203, 1001}, {17, 18},   {80, 17},    {183, 17},          {89, 11},   {215, 11},  {104, 4},
      {109, 32}, {112, 28},   {121, 110}, {258, 110},  {1460, 110},        {122, 105}, {128, 10},  {129, 10},
      {145, 39}, {998, 14},   {14, 1001}, {999, 1001}, {0xFFFFFFFFu, 1001}};
  // The cast is needed because the expected column shares the uint32_t type that holds 0xFFFFFFFF
  // as an input. Expected values are status numbers, such as 402 for KR_ERROR_SHARING_VIOLATION,
  // and 1001 (KR_ERROR_GENERIC) for any value that is not listed.
  for (const auto& c : table)
    EXPECT_EQ(KR_StatusFromWin32Error(c[0]), static_cast<int>(c[1])) << c[0];
}

TEST(KrStatus, ExceptionNames) {
  EXPECT_STREQ(KR_ExceptionName(0xC0000005u), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_STREQ(KR_ExceptionName(0xC00000FDu), "EXCEPTION_STACK_OVERFLOW");
  EXPECT_STREQ(KR_ExceptionName(0x80000002u), "EXCEPTION_DATATYPE_MISALIGNMENT");
  // A code that has no name gives the fallback text, not a null pointer.
  EXPECT_STREQ(KR_ExceptionName(0xC0000001u), "EXCEPTION_UNKNOWN");
}
