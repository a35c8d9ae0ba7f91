// Wall clock, monotonic clock, broken-down time and the date-format codes of the runtime.
//
// Every read of the wall clock in the system goes through KR_TimeNowUs() (or the helpers built on it), so a
// test can fix the clock or shift it. Waits and time-outs use KR_MonotonicMs(), which is never faked: a
// shifted wall clock must not make a wait end early or hang.
//
// Local time follows TZ through localtime_r/mktime; tests that depend on the zone set it themselves
// (setenv("TZ", "UTC", 1); tzset()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "kr_status.h"

// ---- Clocks ---------------------------------------------------------------------------------------------

// Microseconds since 1970-01-01 00:00:00 UTC, as the settable clock reads it.
[[nodiscard]] int64_t KR_TimeNowUs() noexcept;
// Whole seconds of the settable clock (the replacement for time(nullptr)).
[[nodiscard]] time_t KR_TimeNowSeconds() noexcept;

// Milliseconds of CLOCK_MONOTONIC: only differences mean anything.
[[nodiscard]] int64_t KR_MonotonicMs() noexcept;

enum class KR_TimeClockMode : int {
  kReal = 0,    // the system's real-time clock
  kFixed = 1,   // value_us is the time, standing still
  kOffset = 2,  // the real clock plus value_us (negative goes back), still running
};

// For tests: sets the wall clock of the whole process. Safe to call while other threads read the clock;
// two threads setting it at once leave one of the two settings. Unknown modes give KR_EINVAL.
[[nodiscard]] int KR_TimeSetClock(KR_TimeClockMode mode, int64_t value_us) noexcept;
// Back to the real clock.
void KR_TimeResetClock() noexcept;

// Sets the clock for the lifetime of the object and puts the real clock back afterwards.
class KR_TimeClockOverride {
 public:
  KR_TimeClockOverride(KR_TimeClockMode mode, int64_t value_us) noexcept {
    (void)KR_TimeSetClock(mode, value_us);
  }
  ~KR_TimeClockOverride() { KR_TimeResetClock(); }
  KR_TimeClockOverride(const KR_TimeClockOverride&) = delete;
  KR_TimeClockOverride& operator=(const KR_TimeClockOverride&) = delete;
};

// ---- Broken-down time -----------------------------------------------------------------------------------

struct KR_TimeParts {
  int year;         // 2020
  int month;        // 1..12
  int day;          // 1..31
  int hour;         // 0..23
  int minute;       // 0..59
  int second;       // 0..60
  int millisecond;  // 0..999
  int weekday;      // 0 = Sunday
  int yearday;      // 0..365
  int isdst;        // > 0 daylight saving time, 0 standard time, < 0 unknown
};

// "Now" of the settable clock, in local time (TZ) or UTC.
[[nodiscard]] int KR_TimeLocal(KR_TimeParts* out) noexcept;
[[nodiscard]] int KR_TimeUtc(KR_TimeParts* out) noexcept;
// The same for a given time in microseconds since the epoch. KR_EOVERFLOW when the time has no
// broken-down form.
[[nodiscard]] int KR_TimeLocalAt(int64_t time_us, KR_TimeParts* out) noexcept;
[[nodiscard]] int KR_TimeUtcAt(int64_t time_us, KR_TimeParts* out) noexcept;
// The inverse of KR_TimeLocalAt (mktime: fields out of range are carried over, isdst < 0 lets the zone
// decide). weekday and yearday are ignored.
[[nodiscard]] int KR_TimeFromLocal(const KR_TimeParts* parts, int64_t* time_us) noexcept;

// ---- Date-format codes ----------------------------------------------------------------------------------

inline constexpr int KR_DATEFMT_MMDD = 1;            // "%m%d"
inline constexpr int KR_DATEFMT_MMDDYY = 2;          // "%m%d%y"
inline constexpr int KR_DATEFMT_MM_DD_YY = 3;        // "%m/%d/%y"
inline constexpr int KR_DATEFMT_MMDDYYYY = 4;        // "%m%d%Y"
inline constexpr int KR_DATEFMT_MMDDHHMMSS = 5;      // "%m%d%H%M%S"
inline constexpr int KR_DATEFMT_YYMMDD = 6;          // "%y%m%d"
inline constexpr int KR_DATEFMT_YYMMDDHHMMSS = 7;    // "%y%m%d%H%M%S"
inline constexpr int KR_DATEFMT_YYYYMMDDHHMMSS = 8;  // "%Y%m%d%H%M%S"
inline constexpr int KR_DATEFMT_YYYYMMDD = 9;        // "%Y%m%d"
inline constexpr int KR_DATEFMT_DDMMYYYY = 10;       // "%d%m%Y"
inline constexpr int KR_DATEFMT_HHMMSS = 11;         // "%H%M%S"
inline constexpr int KR_DATEFMT_HH_MM_SS = 12;       // "%H:%M:%S"
inline constexpr int KR_DATEFMT_DD_MM_YYYY = 13;     // "%d/%m/%Y"
inline constexpr int KR_DATEFMT_CTIME = 14;          // "%a %b %d %H:%M:%S %Y\n"
inline constexpr int KR_DATEFMT_MON_DD_HHMMSS = 15;  // "%b %d %H:%M:%S"

// The strftime-style format of a code, or nullptr for a code that names none.
const char* KR_DateFormatString(int code) noexcept;

// Formats "now" (local time of the settable clock), a given time (microseconds since the epoch, local
// time) or given parts with a date-format code into out, NUL-terminated. Day and month names are the C
// locale's whatever the process locale. KR_EINVAL for an unknown code or null arguments, KR_ERANGE when
// the text does not fit (out is then left empty) or a year to print lies outside 0..9999.
[[nodiscard]] int KR_DateFormat(int code, char* out, size_t size) noexcept;
[[nodiscard]] int KR_DateFormatAt(int code, int64_t time_us, char* out, size_t size) noexcept;
[[nodiscard]] int KR_DateFormatParts(int code, const KR_TimeParts* parts, char* out, size_t size) noexcept;

// Parses text written with a date-format code. The whole text must match; numbers have exactly the
// width the formatter writes; "%y" is 1969..2068. Fields the format lacks come from the current local
// time of the settable clock (milliseconds 0). The date must exist (no 31 February). KR_EINVAL for an
// unknown code or text that does not match. weekday, yearday and isdst of the result are not set
// (weekday, yearday 0; isdst -1).
[[nodiscard]] int KR_DateParse(int code, const char* text, KR_TimeParts* out) noexcept;

// Adds seconds (may be negative) to a date written with a code: parse, add, normalise as local time,
// format with the same code. out may be the same buffer as in. Returns 1 on success and 0 on any failure
// (unknown code, text not matching, result out of range or not fitting out); out is not changed then.
[[nodiscard]] int KR_DateAddSeconds(int code, const char* in, long seconds, char* out, size_t size) noexcept;
