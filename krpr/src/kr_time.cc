#include "kr_time.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <ctime>

#include <atomic>

namespace {

constexpr int64_t kUsPerSecond = 1000000;

// The settable clock. A fixed time wins over the offset; kNotFixed means "running". Two atomics rather
// than one locked record: a reader racing a setter sees either setting, never a torn one, because the
// offset is stored before the fixed time is cleared.
constexpr int64_t kNotFixed = INT64_MIN;
std::atomic<int64_t> g_fixed_us{kNotFixed};
std::atomic<int64_t> g_offset_us{0};

// CLOCK_REALTIME and CLOCK_MONOTONIC with a valid timespec cannot fail on Linux, so the result of
// clock_gettime is not checked; reporting it would also recurse, as the trace reads this clock.
int64_t RealNowUs() noexcept {
  timespec ts{};
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kUsPerSecond + ts.tv_nsec / 1000;
}

// Floor division, so that times before 1970 keep a millisecond part in 0..999.
void SplitUs(int64_t time_us, time_t* seconds, int* millisecond) noexcept {
  int64_t s = time_us / kUsPerSecond;
  int64_t rem = time_us % kUsPerSecond;
  if (rem < 0) {
    rem += kUsPerSecond;
    --s;
  }
  *seconds = static_cast<time_t>(s);
  *millisecond = static_cast<int>(rem / 1000);
}

void PartsFromTm(const tm& t, int millisecond, KR_TimeParts* out) noexcept {
  out->year = t.tm_year + 1900;
  out->month = t.tm_mon + 1;
  out->day = t.tm_mday;
  out->hour = t.tm_hour;
  out->minute = t.tm_min;
  out->second = t.tm_sec;
  out->millisecond = millisecond;
  out->weekday = t.tm_wday;
  out->yearday = t.tm_yday;
  out->isdst = t.tm_isdst;
}

bool IsLeap(int year) noexcept {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Day of the week (0 = Sunday) of a proleptic Gregorian date, so that "%a" never depends on a weekday
// field the caller may not have filled.
int Weekday(int year, int month, int day) noexcept {
  // Days from 1970-01-01 (H. Hinnant's days_from_civil).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days = static_cast<long>(era) * 146097 + doe - 719468;
  const long wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int>(wd < 0 ? wd + 7 : wd);
}

// The C locale's names: date texts travel in files and messages, so they must not follow the process
// locale.
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr const char* kFormats[] = {
    nullptr,          "%m%d",   "%m%d%y",       "%m/%d/%y",     "%m%d%Y",
    "%m%d%H%M%S",     "%y%m%d", "%y%m%d%H%M%S", "%Y%m%d%H%M%S", "%Y%m%d",
    "%d%m%Y",         "%H%M%S", "%H:%M:%S",     "%d/%m/%Y",     "%a %b %d %H:%M:%S %Y\n",
    "%b %d %H:%M:%S",
};
constexpr int kFormatCount = static_cast<int>(sizeof kFormats / sizeof kFormats[0]);

// A text under construction in a fixed buffer; every append checks the room left.
class Writer {
 public:
  Writer(char* buf, size_t size) : buf_(buf), size_(size) {}
  bool Put(const char* s, size_t n) {
    if (n >= size_ - len_) return false;  // keep room for the NUL
    memcpy(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
    return true;
  }
  bool PutNumber(int value, int width) {
    char digits[8];
    if (value < 0) return false;
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    return value == 0 && Put(digits, static_cast<size_t>(width));
  }
  size_t length() const { return len_; }

 private:
  char* buf_;
  size_t size_;
  size_t len_ = 0;
};

bool PartsInRange(const KR_TimeParts& p) noexcept {
  return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= 31 && p.hour >= 0 && p.hour <= 23 &&
         p.minute >= 0 && p.minute <= 59 && p.second >= 0 && p.second <= 60;
}

// Formats into a scratch buffer large enough for every code, so that a short caller buffer is detected
// before anything is written to it.
int FormatInto(const char* fmt, const KR_TimeParts& p, char* scratch, size_t scratch_size) noexcept {
  Writer w(scratch, scratch_size);
  scratch[0] = '\0';
  for (const char* f = fmt; *f != '\0'; ++f) {
    if (*f != '%') {
      if (!w.Put(f, 1)) return KR_ERANGE;
      continue;
    }
    ++f;
    bool ok = true;
    switch (*f) {
      case 'm':
        ok = w.PutNumber(p.month, 2);
        break;
      case 'd':
        ok = w.PutNumber(p.day, 2);
        break;
      case 'H':
        ok = w.PutNumber(p.hour, 2);
        break;
      case 'M':
        ok = w.PutNumber(p.minute, 2);
        break;
      case 'S':
        ok = w.PutNumber(p.second, 2);
        break;
      case 'y':
        // The caller has checked that the year lies in 0..9999.
        ok = w.PutNumber(p.year % 100, 2);
        break;
      case 'Y':
        ok = w.PutNumber(p.year, 4);
        break;
      case 'a':
        ok = w.Put(kDayNames[Weekday(p.year, p.month, p.day)], 3);
        break;
      case 'b':
        ok = w.Put(kMonthNames[p.month - 1], 3);
        break;
      default:
        return KR_EINVAL;  // not reached: the table holds only the conversions above
    }
    if (!ok) return KR_ERANGE;
  }
  return KR_SUCCESS;
}

// Exactly `width` decimal digits.
bool TakeNumber(const char** s, int width, int* value) noexcept {
  int v = 0;
  for (int i = 0; i < width; ++i) {
    const char c = (*s)[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *s += width;
  *value = v;
  return true;
}

// One of `count` three-letter names, letter case ignored; returns its index or -1.
int TakeName(const char** s, const char* const* names, int count) noexcept {
  for (int i = 0; i < count; ++i) {
    if (strncasecmp(*s, names[i], 3) == 0) {
      *s += 3;
      return i;
    }
  }
  return -1;
}

// Seconds whose microseconds, plus a carried millisecond field, still fit an int64_t.
constexpr int64_t kMaxSecondsForUs = INT64_MAX / kUsPerSecond - 2000;

}  // namespace

int64_t KR_TimeNowUs() noexcept {
  const int64_t fixed = g_fixed_us.load(std::memory_order_acquire);
  if (fixed != kNotFixed) return fixed;
  return RealNowUs() + g_offset_us.load(std::memory_order_acquire);
}

time_t KR_TimeNowSeconds() noexcept {
  time_t s = 0;
  int ms = 0;
  SplitUs(KR_TimeNowUs(), &s, &ms);
  return s;
}

int64_t KR_MonotonicMs() noexcept {
  timespec ts{};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int KR_TimeSetClock(KR_TimeClockMode mode, int64_t value_us) noexcept {
  switch (mode) {
    case KR_TimeClockMode::kReal:
      KR_TimeResetClock();
      return KR_SUCCESS;
    case KR_TimeClockMode::kFixed:
      if (value_us == kNotFixed) return KR_EINVAL;
      g_fixed_us.store(value_us, std::memory_order_release);
      return KR_SUCCESS;
    case KR_TimeClockMode::kOffset:
      g_offset_us.store(value_us, std::memory_order_release);
      g_fixed_us.store(kNotFixed, std::memory_order_release);
      return KR_SUCCESS;
  }
  return KR_EINVAL;
}

void KR_TimeResetClock() noexcept {
  g_offset_us.store(0, std::memory_order_release);
  g_fixed_us.store(kNotFixed, std::memory_order_release);
}

int KR_TimeLocalAt(int64_t time_us, KR_TimeParts* out) noexcept {
  if (out == nullptr) return KR_EINVAL;
  time_t s = 0;
  int ms = 0;
  SplitUs(time_us, &s, &ms);
  tm t{};
  if (localtime_r(&s, &t) == nullptr) return KR_EOVERFLOW;
  PartsFromTm(t, ms, out);
  return KR_SUCCESS;
}

int KR_TimeUtcAt(int64_t time_us, KR_TimeParts* out) noexcept {
  if (out == nullptr) return KR_EINVAL;
  time_t s = 0;
  int ms = 0;
  SplitUs(time_us, &s, &ms);
  tm t{};
  if (gmtime_r(&s, &t) == nullptr) return KR_EOVERFLOW;
  PartsFromTm(t, ms, out);
  return KR_SUCCESS;
}

int KR_TimeLocal(KR_TimeParts* out) noexcept {
  return KR_TimeLocalAt(KR_TimeNowUs(), out);
}
int KR_TimeUtc(KR_TimeParts* out) noexcept {
  return KR_TimeUtcAt(KR_TimeNowUs(), out);
}

int KR_TimeFromLocal(const KR_TimeParts* parts, int64_t* time_us) noexcept {
  if (parts == nullptr || time_us == nullptr) return KR_EINVAL;
  if (parts->year < INT_MIN + 1900) return KR_EOVERFLOW;
  tm t{};
  t.tm_year = parts->year - 1900;
  t.tm_mon = parts->month - 1;
  t.tm_mday = parts->day;
  t.tm_hour = parts->hour;
  t.tm_min = parts->minute;
  t.tm_sec = parts->second;
  t.tm_isdst = parts->isdst < 0 ? -1 : (parts->isdst > 0 ? 1 : 0);
  // mktime returns -1 both for failure and for 1969-12-31 23:59:59 UTC; an untouched tm_wday tells them
  // apart.
  t.tm_wday = -1;
  const time_t s = mktime(&t);
  if (t.tm_wday == -1) return KR_EOVERFLOW;
  const int64_t ms = parts->millisecond;
  if (s > kMaxSecondsForUs || s < -kMaxSecondsForUs || ms < -1000000 || ms > 1000000) return KR_EOVERFLOW;
  *time_us = static_cast<int64_t>(s) * kUsPerSecond + ms * 1000;
  return KR_SUCCESS;
}

const char* KR_DateFormatString(int code) noexcept {
  if (code < 1 || code >= kFormatCount) return nullptr;
  return kFormats[code];
}

int KR_DateFormatParts(int code, const KR_TimeParts* parts, char* out, size_t size) noexcept {
  const char* fmt = KR_DateFormatString(code);
  if (fmt == nullptr || parts == nullptr || out == nullptr || size == 0) return KR_EINVAL;
  out[0] = '\0';
  if (!PartsInRange(*parts)) return KR_EINVAL;
  if (strchr(fmt, 'y') != nullptr || strchr(fmt, 'Y') != nullptr) {
    if (parts->year < 0 || parts->year > 9999) return KR_ERANGE;
  }
  char scratch[64];
  const int rc = FormatInto(fmt, *parts, scratch, sizeof scratch);
  if (rc != KR_SUCCESS) return rc;
  const size_t len = strlen(scratch);
  if (len >= size) return KR_ERANGE;
  memcpy(out, scratch, len + 1);
  return KR_SUCCESS;
}

int KR_DateFormatAt(int code, int64_t time_us, char* out, size_t size) noexcept {
  if (KR_DateFormatString(code) == nullptr || out == nullptr || size == 0) return KR_EINVAL;
  out[0] = '\0';
  KR_TimeParts parts{};
  const int rc = KR_TimeLocalAt(time_us, &parts);
  if (rc != KR_SUCCESS) return rc;
  return KR_DateFormatParts(code, &parts, out, size);
}

int KR_DateFormat(int code, char* out, size_t size) noexcept {
  return KR_DateFormatAt(code, KR_TimeNowUs(), out, size);
}

int KR_DateParse(int code, const char* text, KR_TimeParts* out) noexcept {
  const char* fmt = KR_DateFormatString(code);
  if (fmt == nullptr || text == nullptr || out == nullptr) return KR_EINVAL;

  // Fields found in the text; -1 for "take it from now".
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
  const char* s = text;
  for (const char* f = fmt; *f != '\0'; ++f) {
    if (*f != '%') {
      if (*s != *f) return KR_EINVAL;
      ++s;
      continue;
    }
    ++f;
    bool ok = true;
    switch (*f) {
      case 'm':
        ok = TakeNumber(&s, 2, &month);
        break;
      case 'd':
        ok = TakeNumber(&s, 2, &day);
        break;
      case 'H':
        ok = TakeNumber(&s, 2, &hour);
        break;
      case 'M':
        ok = TakeNumber(&s, 2, &minute);
        break;
      case 'S':
        ok = TakeNumber(&s, 2, &second);
        break;
      case 'Y':
        ok = TakeNumber(&s, 4, &year);
        break;
      case 'y':
        // The POSIX pivot, as strptime has it.
        ok = TakeNumber(&s, 2, &year);
        if (ok) year += year >= 69 ? 1900 : 2000;
        break;
      case 'a':
        // Checked for form only: the date decides the weekday, as strptime lets it.
        ok = TakeName(&s, kDayNames, 7) >= 0;
        break;
      case 'b': {
        const int m = TakeName(&s, kMonthNames, 12);
        ok = m >= 0;
        month = m + 1;
        break;
      }
      default:
        return KR_EINVAL;
    }
    if (!ok) return KR_EINVAL;
  }
  if (*s != '\0') return KR_EINVAL;

  KR_TimeParts now{};
  const int rc = KR_TimeLocal(&now);
  if (rc != KR_SUCCESS) return rc;
  KR_TimeParts p{};
  p.year = year >= 0 ? year : now.year;
  p.month = month >= 0 ? month : now.month;
  p.day = day >= 0 ? day : now.day;
  p.hour = hour >= 0 ? hour : now.hour;
  p.minute = minute >= 0 ? minute : now.minute;
  p.second = second >= 0 ? second : now.second;
  p.millisecond = 0;
  p.isdst = -1;
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > DaysInMonth(p.year, p.month) || p.hour > 23 ||
      p.minute > 59 || p.second > 59) {
    return KR_EINVAL;
  }
  *out = p;
  return KR_SUCCESS;
}

int KR_DateAddSeconds(int code, const char* in, long seconds, char* out, size_t size) noexcept {
  if (out == nullptr || size == 0) return 0;
  KR_TimeParts parts{};
  if (KR_DateParse(code, in, &parts) != KR_SUCCESS) return 0;
  int64_t us = 0;
  if (KR_TimeFromLocal(&parts, &us) != KR_SUCCESS) return 0;
  const int64_t add = static_cast<int64_t>(seconds);
  if (add > kMaxSecondsForUs || add < -kMaxSecondsForUs) return 0;
  if ((add > 0 && us > INT64_MAX - add * kUsPerSecond) || (add < 0 && us < INT64_MIN - add * kUsPerSecond)) {
    return 0;
  }
  us += add * kUsPerSecond;
  KR_TimeParts result{};
  if (KR_TimeLocalAt(us, &result) != KR_SUCCESS) return 0;
  // Formatted apart first: out may be the input, and a result that does not fit leaves it untouched.
  char scratch[64];
  if (KR_DateFormatParts(code, &result, scratch, sizeof scratch) != KR_SUCCESS) return 0;
  const size_t len = strlen(scratch);
  if (len >= size) return 0;
  memcpy(out, scratch, len + 1);
  return 1;
}
