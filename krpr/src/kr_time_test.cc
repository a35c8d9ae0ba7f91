#include "kr_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// 2020-12-31 23:30:05.123 UTC, a Thursday, the last day of a leap year.
constexpr int64_t kNewYearsEveUs = 1609457405123000;
constexpr int64_t kUsPerSecond = 1000000;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(KrTimeClock, FixedOffsetAndReset) {
  {
    KR_TimeClockOverride fixed(KR_TimeClockMode::kFixed, kNewYearsEveUs);
    EXPECT_EQ(KR_TimeNowUs(), kNewYearsEveUs);
    EXPECT_EQ(KR_TimeNowSeconds(), kNewYearsEveUs / kUsPerSecond);
  }
  // Ten days ahead of the real clock, and still running. The bounds are loose on purpose: only the
  // offset is under test, not the speed of the machine.
  constexpr int64_t kTenDaysUs = int64_t{10} * 86400 * kUsPerSecond;
  constexpr int64_t kSlackUs = 60 * kUsPerSecond;
  const int64_t real = KR_TimeNowUs();
  ASSERT_EQ(KR_TimeSetClock(KR_TimeClockMode::kOffset, kTenDaysUs), KR_SUCCESS);
  const int64_t shifted = KR_TimeNowUs();
  EXPECT_GE(shifted - real, kTenDaysUs);
  EXPECT_LT(shifted - real, kTenDaysUs + kSlackUs);
  const int64_t start_ms = KR_MonotonicMs();
  while (KR_TimeNowUs() == shifted && KR_MonotonicMs() - start_ms < 5000) {
  }
  EXPECT_GT(KR_TimeNowUs(), shifted) << "an offset clock must keep running";

  KR_TimeResetClock();
  EXPECT_LT(KR_TimeNowUs() - real, kSlackUs);
  EXPECT_EQ(KR_TimeSetClock(static_cast<KR_TimeClockMode>(7), 0), KR_EINVAL);
}

TEST(KrTimeParts, LocalFollowsTzAndUtcDoesNot) {
  ScopedTz tz("<-03>3");  // three hours behind UTC, no daylight saving time
  KR_TimeClockOverride fixed(KR_TimeClockMode::kFixed, kNewYearsEveUs);
  KR_TimeParts utc{}, local{};
  ASSERT_EQ(KR_TimeUtc(&utc), KR_SUCCESS);
  ASSERT_EQ(KR_TimeLocal(&local), KR_SUCCESS);
  EXPECT_EQ(utc.year, 2020);
  EXPECT_EQ(utc.month, 12);
  EXPECT_EQ(utc.day, 31);
  EXPECT_EQ(utc.hour, 23);
  EXPECT_EQ(utc.minute, 30);
  EXPECT_EQ(utc.second, 5);
  EXPECT_EQ(utc.millisecond, 123);
  EXPECT_EQ(utc.weekday, 4);
  EXPECT_EQ(utc.yearday, 365);
  EXPECT_EQ(local.hour, 20);
  EXPECT_EQ(local.day, 31);

  int64_t back = 0;
  ASSERT_EQ(KR_TimeFromLocal(&local, &back), KR_SUCCESS);
  EXPECT_EQ(back, kNewYearsEveUs);
}

TEST(KrTimeParts, MillisecondsBeforeTheEpochStayPositive) {
  KR_TimeParts p{};
  ASSERT_EQ(KR_TimeUtcAt(-1000, &p), KR_SUCCESS);  // one millisecond before 1970
  EXPECT_EQ(p.year, 1969);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.second, 59);
  EXPECT_EQ(p.millisecond, 999);
}

TEST(KrDateFormat, EveryCodeOfTheTable) {
  ScopedTz tz("UTC");
  KR_TimeClockOverride fixed(KR_TimeClockMode::kFixed, kNewYearsEveUs);
  const char* const expected[] = {
      nullptr,           "1231",   "123120",       "12/31/20",       "12312020",
      "1231233005",      "201231", "201231233005", "20201231233005", "20201231",
      "31122020",        "233005", "23:30:05",     "31/12/2020",     "Thu Dec 31 23:30:05 2020\n",
      "Dec 31 23:30:05",
  };
  for (int code = 1; code <= 15; ++code) {
    char out[64];
    ASSERT_EQ(KR_DateFormat(code, out, sizeof out), KR_SUCCESS) << "code " << code;
    EXPECT_STREQ(out, expected[code]) << "code " << code;
    // And the text reads back to itself.
    KR_TimeParts parsed{};
    ASSERT_EQ(KR_DateParse(code, out, &parsed), KR_SUCCESS) << "code " << code;
    char again[64];
    ASSERT_EQ(KR_DateFormatParts(code, &parsed, again, sizeof again), KR_SUCCESS);
    EXPECT_STREQ(again, out) << "code " << code;
  }
}

TEST(KrDateFormat, RefusesUnknownCodesAndShortBuffers) {
  char out[32];
  for (int code : {0, 16, -1, INT_MAX}) {
    memset(out, 'x', sizeof out);
    EXPECT_EQ(KR_DateFormatAt(code, kNewYearsEveUs, out, sizeof out), KR_EINVAL) << code;
    EXPECT_EQ(KR_DateFormatString(code), nullptr);
  }
  // "20201231233005" needs 15 bytes; a 14-byte buffer gets nothing but an empty text, and not one byte
  // past its end is touched.
  memset(out, 'x', sizeof out);
  EXPECT_EQ(KR_DateFormatAt(KR_DATEFMT_YYYYMMDDHHMMSS, kNewYearsEveUs, out, 14), KR_ERANGE);
  EXPECT_EQ(out[0], '\0');
  for (size_t i = 14; i < sizeof out; ++i)
    ASSERT_EQ(out[i], 'x') << "byte " << i;
  EXPECT_EQ(KR_DateFormatAt(KR_DATEFMT_MMDD, kNewYearsEveUs, out, 0), KR_EINVAL);

  KR_TimeParts far{};
  far.year = 10000;
  far.month = far.day = 1;
  EXPECT_EQ(KR_DateFormatParts(KR_DATEFMT_YYYYMMDD, &far, out, sizeof out), KR_ERANGE);
  EXPECT_EQ(KR_DateFormatParts(KR_DATEFMT_HHMMSS, &far, out, sizeof out), KR_SUCCESS);  // no year printed
  far.month = 13;
  EXPECT_EQ(KR_DateFormatParts(KR_DATEFMT_HHMMSS, &far, out, sizeof out), KR_EINVAL);
}

TEST(KrDateParse, MissingFieldsComeFromTheSettableClock) {
  ScopedTz tz("UTC");
  KR_TimeClockOverride fixed(KR_TimeClockMode::kFixed, kNewYearsEveUs);
  KR_TimeParts p{};
  ASSERT_EQ(KR_DateParse(KR_DATEFMT_HH_MM_SS, "08:09:10", &p), KR_SUCCESS);
  EXPECT_EQ(p.year, 2020);
  EXPECT_EQ(p.month, 12);
  EXPECT_EQ(p.day, 31);
  EXPECT_EQ(p.hour, 8);
  EXPECT_EQ(p.second, 10);

  // The year comes from the clock too, and decides whether 29 February exists.
  ASSERT_EQ(KR_DateParse(KR_DATEFMT_MMDD, "0229", &p), KR_SUCCESS);
  EXPECT_EQ(p.year, 2020);
  EXPECT_EQ(p.hour, 23);
  ASSERT_EQ(KR_TimeSetClock(KR_TimeClockMode::kFixed, kNewYearsEveUs + int64_t{86400} * kUsPerSecond),
            KR_SUCCESS);
  EXPECT_EQ(KR_DateParse(KR_DATEFMT_MMDD, "0229", &p), KR_EINVAL);
}

struct AddCase {
  const char* tz;
  int code;
  const char* in;
  long seconds;
  const char* out;
};

TEST(KrDateAddSeconds, AddsAndNormalisesAsLocalTime) {
  // The clock stands at noon, so formats without a time of day cannot roll over to another date.
  const AddCase cases[] = {
      {"UTC", KR_DATEFMT_YYYYMMDDHHMMSS, "20201231233000", 3600, "20210101003000"},
      {"UTC", KR_DATEFMT_YYYYMMDDHHMMSS, "20210101003000", -3600, "20201231233000"},
      {"UTC", KR_DATEFMT_YYMMDDHHMMSS, "991231235959", 1, "000101000000"},
      {"UTC", KR_DATEFMT_DD_MM_YYYY, "28/02/2020", 86400, "29/02/2020"},
      {"UTC", KR_DATEFMT_YYYYMMDD, "20210301", -86400, "20210228"},
      {"UTC", KR_DATEFMT_HH_MM_SS, "23:59:59", 1, "00:00:00"},
      {"UTC", KR_DATEFMT_CTIME, "Thu Dec 31 23:30:00 2020\n", 3600, "Fri Jan 01 00:30:00 2021\n"},
      {"UTC", KR_DATEFMT_MON_DD_HHMMSS, "Feb 28 23:00:00", 7200, "Mar 01 01:00:00"},  // 2021: no 29th
      // 02:00 to 03:00 does not exist on the last Sunday of March in this zone: an hour after 01:30
      // standard time is 03:30 summer time.
      {"CET-1CEST,M3.5.0,M10.5.0/3", KR_DATEFMT_YYYYMMDDHHMMSS, "20210328013000", 3600, "20210328033000"},
  };
  KR_TimeClockOverride fixed(KR_TimeClockMode::kFixed,
                             int64_t{1622548800} * kUsPerSecond);  // 2021-06-01 12:00
  for (const AddCase& c : cases) {
    ScopedTz tz(c.tz);
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.in);
    // In place, as callers do.
    ASSERT_EQ(KR_DateAddSeconds(c.code, buf, c.seconds, buf, sizeof buf), 1) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in << " + " << c.seconds;
  }
}

TEST(KrDateAddSeconds, FailsWithZeroAndLeavesTheOutputAlone) {
  ScopedTz tz("UTC");
  const AddCase cases[] = {
      {"", 0, "20201231233000", 1, nullptr},  // unknown codes
      {"", 16, "20201231233000", 1, nullptr},
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, "20201231233000X", 1, nullptr},  // trailing characters
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, "2020123123300", 1, nullptr},    // one digit short
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, "20201332233000", 1, nullptr},   // month 13
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, "20201232233000", 1, nullptr},   // day 32
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, "20210229120000", 1, nullptr},   // not a leap year
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, "20201231243000", 1, nullptr},   // hour 24
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, " 0201231233000", 1, nullptr},   // a space is not a digit
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, "", 1, nullptr},
      {"", KR_DATEFMT_HH_MM_SS, "23-59-59", 1, nullptr},              // wrong separators
      {"", KR_DATEFMT_MON_DD_HHMMSS, "Foo 28 23:00:00", 1, nullptr},  // no such month
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, "99991231235959", 1, nullptr},  // year 10000 has no text
      {"", KR_DATEFMT_YYYYMMDDHHMMSS, "20201231233000", LONG_MAX, nullptr},
  };
  for (const AddCase& c : cases) {
    char out[64] = "untouched";
    EXPECT_EQ(KR_DateAddSeconds(c.code, c.in, c.seconds, out, sizeof out), 0)
        << c.code << " '" << c.in << "'";
    EXPECT_STREQ(out, "untouched");
  }
  // The result needs 15 bytes.
  char small[14] = "untouched";
  EXPECT_EQ(KR_DateAddSeconds(KR_DATEFMT_YYYYMMDDHHMMSS, "20201231233000", 1, small, sizeof small), 0);
  EXPECT_STREQ(small, "untouched");
  EXPECT_EQ(KR_DateAddSeconds(KR_DATEFMT_YYYYMMDDHHMMSS, nullptr, 1, small, sizeof small), 0);
}

}  // namespace
