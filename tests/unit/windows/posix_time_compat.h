#ifndef TAVRIN_TESTS_UNIT_WINDOWS_POSIX_TIME_COMPAT_H_
#define TAVRIN_TESTS_UNIT_WINDOWS_POSIX_TIME_COMPAT_H_

// The few POSIX time and environment calls that the portable unit tests use
// to compute their expected values, for the Windows build (included first
// with -include; the code under test never sees it). The C runtime's own
// _mkgmtime and gmtime_s stop at the years 1970 to 3000, while the tests
// reach far beyond, so the UTC conversions are done here with the proleptic
// Gregorian calendar over the whole 64-bit range, as glibc does.

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <climits>

namespace posix_time_compat {

// Days from 1970-01-01 to the given civil date (month 1 to 12).
inline int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline void CivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp + (mp < 10 ? 3 : -9);
  *y = yoe + era * 400 + (*m <= 2);
}

inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace posix_time_compat

inline time_t timegm(struct tm* tm) {
  using namespace posix_time_compat;
  // Normalises the month into the year as glibc does, then counts.
  int64_t month = tm->tm_mon;
  const int64_t year = int64_t{tm->tm_year} + 1900 + FloorDiv(month, 12);
  month -= FloorDiv(month, 12) * 12;
  const int64_t days = DaysFromCivil(year, month + 1, 1) + tm->tm_mday - 1;
  return static_cast<time_t>(days * 86400 + int64_t{tm->tm_hour} * 3600 +
                             int64_t{tm->tm_min} * 60 + tm->tm_sec);
}

inline struct tm* gmtime_r(const time_t* t, struct tm* out) {
  using namespace posix_time_compat;
  const int64_t seconds = static_cast<int64_t>(*t);
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t rest = seconds - days * 86400;
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  if (y - 1900 > INT_MAX || y - 1900 < INT_MIN) return nullptr;
  out->tm_year = static_cast<int>(y - 1900);
  out->tm_mon = static_cast<int>(m - 1);
  out->tm_mday = static_cast<int>(d);
  out->tm_hour = static_cast<int>(rest / 3600);
  out->tm_min = static_cast<int>(rest / 60 % 60);
  out->tm_sec = static_cast<int>(rest % 60);
  out->tm_wday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  out->tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
  out->tm_isdst = 0;
  return out;
}

inline int setenv(const char* name, const char* value, int /*overwrite*/) {
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

#endif  // TAVRIN_TESTS_UNIT_WINDOWS_POSIX_TIME_COMPAT_H_
