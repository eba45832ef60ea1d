/*
 * Checks two functions against each other's rules: one turns a six-field cron text into bit sets,
 * the other finds the first matching instant strictly after a given one, in UTC seconds. The
 * parsing tests go through Parse or ParseError and read the bits back as lists of numbers, so a
 * stray bit shows as well as a missing one. The search tests first use tables of dates, then
 * random expressions compared with a plain day-by-day search. That slow search reads the same
 * parsed bits, so it judges the search and not the parser.
 */
#include "schedule/cron_expression.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

// The C library's UTC conversions (timegm, gmtime_r) serve as the oracle for
// the module's own calendar arithmetic.

namespace {

// "YYYY-MM-DDTHH:MM:SS" (UTC) to seconds since the epoch.
int64_t Utc(const char* text) {
  // The year is read wider than the other parts and may carry a sign, since the tables go from
  // year -100 to year 100000000.
  long long year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // All six numbers must be read. %d is always decimal, so "08" is eight here, while the cron
  // parser under test takes a leading zero as octal.
  if (std::sscanf(text, "%lld-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) !=
      6) {
    // A failure that does not stop the test, because the fatal assertions cannot be used in a
    // function that returns a value. The caller goes on with the epoch.
    ADD_FAILURE() << "bad time in test: " << text;
    return 0;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the broken-down time as UTC whatever TZ says. "1970-01-02T12:00:00" gives 86400 +
  // 43200 = 129600.
  return static_cast<int64_t>(timegm(&tm));
}

// Text for failure messages. -1 is printed as it stands because the search returns it for "no next
// occurrence", so the real instant one second before the epoch prints as -1 too.
std::string Iso(int64_t instant) {
  if (instant == -1) return "-1";
  const time_t t = static_cast<time_t>(instant);
  std::tm tm{};
  // gmtime_r fails when the year does not fit tm_year, and the bare number is then the best
  // description left.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(instant);
  char text[64];
  // The 1900 is added in 64 bits, as tm_year can be as large as INT_MAX in these tests.
  std::snprintf(text, sizeof(text), "%lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return text;
}

// The error starts as a non-null text, so a parser that forgets to clear it on success is caught
// here. The failure is not fatal, and the caller gets whatever was parsed.
CronExpression Parse(const std::string& text) {
  CronExpression expression{};
  const char* error = "not set";
  ParseCronExpression(text.c_str(), &expression, &error);
  EXPECT_EQ(error, nullptr) << "'" << text << "' gave: " << (error ? error : "");
  return expression;
}

// Returns nullptr when the text parses. The message is used after the local expression is gone, so
// it has to outlive the call.
const char* ParseError(const std::string& text) {
  CronExpression expression{};
  const char* error = nullptr;
  ParseCronExpression(text.c_str(), &expression, &error);
  return error;
}

// Value v sits in byte v / 8 at bit v % 8, counted from the lowest: 59 is bit 3 of byte 7. The
// caller keeps the value inside the array.
bool Bit(const uint8_t* bits, int value) { return (bits[value / 8] >> (value % 8)) & 1; }

// Lists the set bits in rising order. It covers the whole array, including spare bits past the
// field's range, so a month bit 12 would be reported and not missed.
std::vector<int> Values(const uint8_t* bits, int bytes) {
  std::vector<int> values;
  for (int v = 0; v < bytes * 8; ++v) {
    if (Bit(bits, v)) values.push_back(v);
  }
  return values;
}

// Both ends are included when the step lands on them: 0 to 55 by 5 gives twelve values. The step
// must be positive for the loop to end.
std::vector<int> Span(int first, int last, int step = 1) {
  std::vector<int> values;
  for (int v = first; v <= last; v += step) values.push_back(v);
  return values;
}

enum Field { kSeconds, kMinutes, kHours, kDaysOfMonth, kMonths, kDaysOfWeek };

// The sizes are taken here, on the members themselves, because Values receives a bare pointer and
// cannot know how long the array is.
std::vector<int> FieldValues(const CronExpression& e, Field field) {
  switch (field) {
    case kSeconds: return Values(e.seconds, sizeof(e.seconds));
    case kMinutes: return Values(e.minutes, sizeof(e.minutes));
    case kHours: return Values(e.hours, sizeof(e.hours));
    case kDaysOfMonth: return Values(e.days_of_month, sizeof(e.days_of_month));
    case kMonths: return Values(e.months, sizeof(e.months));
    case kDaysOfWeek: return Values(e.days_of_week, sizeof(e.days_of_week));
  }
  // Reached only for a number that is none of the enumerators. The empty list then matches no
  // expected one.
  return {};
}

// ---------------------------------------------------------------------------
// Parsing

TEST(ParseCronExpressionTest, StarFillsEachFieldWithExactlyItsStoredRange) {
  // The stored ranges differ from the written ones. Months are written 1 to 12 but stored 0 to 11,
  // days of the month keep bit 0 clear, and Sunday written as 7 is folded into bit 0.
  const CronExpression e = Parse("* * * * * *");
  EXPECT_EQ(FieldValues(e, kSeconds), Span(0, 59));
  EXPECT_EQ(FieldValues(e, kMinutes), Span(0, 59));
  EXPECT_EQ(FieldValues(e, kHours), Span(0, 23));
  EXPECT_EQ(FieldValues(e, kDaysOfMonth), Span(1, 31));
  EXPECT_EQ(FieldValues(e, kMonths), Span(0, 11));
  EXPECT_EQ(FieldValues(e, kDaysOfWeek), Span(0, 6));
}

TEST(ParseCronExpressionTest, FieldSyntax) {
  struct Case {
    const char* text;
    Field field;
    // Stored bit numbers in rising order without repeats, since they are compared with what Values
    // returns. "1,2,1,3-4" is therefore 1, 2, 3, 4, and month 12 is 11.
    std::vector<int> values;
  };
  const Case cases[] = {
      {"*/10 * * * * *", kSeconds, {0, 10, 20, 30, 40, 50}},
      {"5/20 * * * * *", kSeconds, {5, 25, 45}},
      {"59 * * * * *", kSeconds, {59}},
      {"0 */5 * * * *", kMinutes, Span(0, 55, 5)},
      {"0 10-20/4 * * * *", kMinutes, {10, 14, 18}},
      {"0 1,2,1,3-4 * * * *", kMinutes, {1, 2, 3, 4}},
      {"0 0 010 * * *", kHours, {8}},  // leading zero: octal
      {"0 0 0x0A * * *", kHours, {10}},
      {"0 0 0X0a * * *", kHours, {10}},
      {"0 0 +7 * * *", kHours, {7}},
      {"0 0 0 * * *", kHours, {0}},
      {"0 0 23/2147483647 * * *", kHours, {23}},  // huge step: no overflow
      {"0 0 8 ? * *", kDaysOfMonth, Span(1, 31)},
      {"0 0 8 1,15,31 * *", kDaysOfMonth, {1, 15, 31}},
      {"0 0 0 1 JAN,Jul *", kMonths, {0, 6}},
      {"0 0 0 1 jan-MAR,dec *", kMonths, {0, 1, 2, 11}},
      {"0 0 0 1 1-12 *", kMonths, Span(0, 11)},
      {"0 0 0 1 */2 *", kMonths, {0, 2, 4, 6, 8, 10}},
      {"0 0 0 1 12 *", kMonths, {11}},
      {"0 0 0 * * 7", kDaysOfWeek, {0}},
      {"0 0 0 * * 0", kDaysOfWeek, {0}},
      {"0 0 0 * * 5-7", kDaysOfWeek, {0, 5, 6}},
      {"0 0 0 * * MON-FRI", kDaysOfWeek, {1, 2, 3, 4, 5}},
      {"0 0 0 * * mon-fri", kDaysOfWeek, {1, 2, 3, 4, 5}},
      {"0 0 0 * * Sun,SAT", kDaysOfWeek, {0, 6}},
      {"0 0 0 * * ?", kDaysOfWeek, Span(0, 6)},
      {"0 0 0 * * */7", kDaysOfWeek, {0}},  // 0 and 7 are both Sunday
      // White space: a run of blanks is one separator, leading and trailing
      // blanks are dropped, and other white space is no separator but is
      // removed inside a field.
      {"0  0   12 * * *", kHours, {12}},
      {"  0 0 12 * * *  ", kHours, {12}},
      {"0 0 1,\t2 * * *", kHours, {1, 2}},
      {"0 0 1\t5 * * *", kHours, {15}},
  };
  for (const Case& c : cases) {
    // Names the case in each failure below, including the one Parse itself may report.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FieldValues(Parse(c.text), c.field), c.values);
  }
}

TEST(ParseCronExpressionTest, ErrorTexts) {
  struct Case {
    // A string and not a plain pointer, because the overlong case is put together at run time.
    std::string text;
    const char* error;
  };
  const char* const kFields = "Invalid number of fields, expression must consist of 6 fields";
  // The number in a parse error tells which part was bad: 1 a lone value, 2 the start of a range,
  // 3 its end, 4 the step. The rows also fix the order of the checks. "0-40" for days breaks both
  // limits and must report the maximum, and "x/2" must complain about the value before its step is
  // looked at.
  const Case cases[] = {
      {"", kFields},
      {"      ", kFields},
      {"0 0 * * *", kFields},
      {"0 0 0 * * * *", kFields},
      {"0\t0 12 * * *", kFields},  // a tab does not separate fields
      {"0 0 1, 2 * * *", kFields},  // a blank after a comma does
      {std::string(250, ' ') + "0 0 0 * * *", kFields},  // 261 characters
      {"0 0 ,,, * * *", "Comma split error"},
      {"0 0 1/2/3 * * *", "Incrementer must have two fields"},
      {"0 0 5/ * * *", "Incrementer must have two fields"},
      {"0 0 /5 * * *", "Incrementer must have two fields"},
      {"0 0 08 * * *", "Unsigned integer parse error 1"},  // 8 is no octal digit
      {"0 0 x * * *", "Unsigned integer parse error 1"},
      {"0 0 0x * * *", "Unsigned integer parse error 1"},
      {"0 0 1.5 * * *", "Unsigned integer parse error 1"},
      {"0 0 0 1 JANUARY *", "Unsigned integer parse error 1"},  // becomes 1UARY
      {"2147483648 * * * * *", "Unsigned integer parse error 1"},
      {"0 0 x/2 * * *", "Unsigned integer parse error 1"},  // the range is read first
      {"0 0 1- * * *", "Specified range requires two fields"},
      {"0 0 1-2-3 * * *", "Specified range requires two fields"},
      {"0 0 - * * *", "Specified range requires two fields"},
      {"0 0 a-3 * * *", "Unsigned integer parse error 2"},
      {"0 0 *-3 * * *", "Unsigned integer parse error 2"},
      {"0 0 1-b * * *", "Unsigned integer parse error 3"},
      {"0 0 */x * * *", "Unsigned integer parse error 4"},
      {"0 0 1/-2 * * *", "Unsigned integer parse error 4"},
      {"0 0 */0 * * *", "Incrementer may not be zero"},
      {"0 0 1-5/0x0 * * *", "Incrementer may not be zero"},
      {"60 * * * * *", "Specified range exceeds maximum"},
      {"0 60 * * * *", "Specified range exceeds maximum"},
      {"0 0 24 * * *", "Specified range exceeds maximum"},
      {"0 0 0 32 * *", "Specified range exceeds maximum"},
      {"0 0 0 * 13 *", "Specified range exceeds maximum"},
      {"0 0 0 * * 8", "Specified range exceeds maximum"},
      {"2147483647 * * * * *", "Specified range exceeds maximum"},
      {"0 0 0 0-40 * *", "Specified range exceeds maximum"},  // checked before the minimum
      {"0 0 24/2 * * *", "Specified range exceeds maximum"},
      {"0 0 0 0 * *", "Specified range is less than minimum"},
      {"0 0 0 1 0 *", "Specified range is less than minimum"},
      {"0 0 5-3 * * *", "Specified range start exceeds range end"},
      {"0 0 0 1 DEC-JAN *", "Specified range start exceeds range end"},
      // The first fault met wins: fields are read left to right.
      {"0 0 24 0 13 8", "Specified range exceeds maximum"},
      {"x 0 24 * * *", "Unsigned integer parse error 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const char* error = ParseError(c.text);
    // Ends the whole test and not just this case, so the rows after a wrongly accepted text are
    // not tried.
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, c.error);
  }
}

TEST(ParseCronExpressionTest, LengthLimitIs255Characters) {
  const std::string base = "0 0 12 * * *";
  // The base has 12 characters, so 243 blanks go in front. Leading blanks are dropped by the
  // parser, which leaves the length as the only thing that differs between the accepted text and
  // the refused one.
  const std::string longest = std::string(255 - base.size(), ' ') + base;
  ASSERT_EQ(longest.size(), 255u);
  EXPECT_EQ(ParseError(longest), nullptr);
  EXPECT_STREQ(ParseError(" " + longest),
               "Invalid number of fields, expression must consist of 6 fields");
}

TEST(ParseCronExpressionTest, NullArguments) {
  CronExpression e{};
  const char* error = nullptr;

  ParseCronExpression(nullptr, &e, &error);
  EXPECT_STREQ(error, "Invalid NULL expression");
  // With both missing, the expression is complained about before the target.
  ParseCronExpression(nullptr, nullptr, &error);
  EXPECT_STREQ(error, "Invalid NULL expression");
  ParseCronExpression("* * * * * *", nullptr, &error);
  EXPECT_STREQ(error, "Invalid NULL target");

  // Without a place for the error the call still parses, or refuses quietly.
  ParseCronExpression("0 0 12 * * *", &e, nullptr);
  EXPECT_EQ(FieldValues(e, kHours), std::vector<int>{12});
  // Only has to return: there is a fault to report but nowhere to put it.
  ParseCronExpression("0 0 99 * * *", &e, nullptr);
  ParseCronExpression(nullptr, nullptr, nullptr);

  // Success clears an error left from an earlier call.
  error = "stale";
  ParseCronExpression("0 0 12 * * *", &e, &error);
  // Parse depends on this clearing, as it starts with a non-null text.
  EXPECT_EQ(error, nullptr);

  EXPECT_EQ(NextCronTime(nullptr, 0), -1);
}

TEST(ParseCronExpressionTest, ReparsingClearsTheTarget) {
  // Every bit is set first, so a parser that only added bits to the target would leave old values
  // in each list below. Month 5 is stored as 4, which is why 4 is expected twice.
  CronExpression e = Parse("* * * * * *");
  ParseCronExpression("1 2 3 4 5 6", &e, nullptr);
  EXPECT_EQ(FieldValues(e, kSeconds), std::vector<int>{1});
  EXPECT_EQ(FieldValues(e, kMinutes), std::vector<int>{2});
  EXPECT_EQ(FieldValues(e, kHours), std::vector<int>{3});
  EXPECT_EQ(FieldValues(e, kDaysOfMonth), std::vector<int>{4});
  EXPECT_EQ(FieldValues(e, kMonths), std::vector<int>{4});
  EXPECT_EQ(FieldValues(e, kDaysOfWeek), std::vector<int>{6});
}

// ---------------------------------------------------------------------------
// Next occurrence

TEST(NextCronTimeTest, Occurrences) {
  struct Case {
    const char* expression;
    const char* from;
    const char* next;  // nullptr: no next occurrence (-1)
  };
  // The rows rest on real weekdays. 2 January 1970 was a Friday, so from its noon a MON-FRI
  // schedule moves on to Monday the 5th. The leap-day rows show both sides of the search limit:
  // 2100 to 2104 is four years and is found, 2099 to 2104 is five and is not.
  const Case cases[] = {
      {"0 0 12 * * MON-FRI", "1970-01-01T00:00:00", "1970-01-01T12:00:00"},
      {"0 0 12 * * MON-FRI", "1970-01-02T12:00:00", "1970-01-05T12:00:00"},  // Fri to Mon
      {"0 0 12 * * mon-fri", "1970-01-02T12:00:00", "1970-01-05T12:00:00"},
      {"0 */5 * * * *", "2024-05-01T10:03:00", "2024-05-01T10:05:00"},
      {"0 */5 * * * *", "2024-05-01T10:55:00", "2024-05-01T11:00:00"},
      {"*/10 * * * * *", "2024-05-01T10:00:05", "2024-05-01T10:00:10"},
      {"*/10 * * * * *", "2024-05-01T10:00:50", "2024-05-01T10:01:00"},
      {"5/20 * * * * *", "2024-05-01T10:00:25", "2024-05-01T10:00:45"},
      {"5/20 * * * * *", "2024-05-01T10:00:45", "2024-05-01T10:01:05"},
      // The result is always strictly later than the instant given.
      {"0 0 8 * * *", "2024-05-01T08:00:00", "2024-05-02T08:00:00"},
      {"0 0 8 * * *", "2024-05-01T07:59:59", "2024-05-01T08:00:00"},
      {"0 0 8 ? * *", "2024-05-01T08:00:01", "2024-05-02T08:00:00"},
      {"* * * * * *", "2024-05-01T08:00:00", "2024-05-01T08:00:01"},
      {"0 0 0 1 JAN,Jul *", "2024-01-01T00:00:00", "2024-07-01T00:00:00"},
      {"0 0 0 1 JAN,Jul *", "2024-07-01T00:00:00", "2025-01-01T00:00:00"},
      {"0 0 0 * * 7", "2024-06-01T00:00:00", "2024-06-02T00:00:00"},  // Sat to Sun
      {"0 0 0 * * 0", "2024-06-01T00:00:00", "2024-06-02T00:00:00"},
      // Day of month and day of week must both match.
      {"0 0 0 13 * FRI", "2024-01-01T00:00:00", "2024-09-13T00:00:00"},
      {"0 0 0 13 * FRI", "2024-09-13T00:00:00", "2024-12-13T00:00:00"},
      {"0 0 0 1 * MON", "2024-01-02T00:00:00", "2024-04-01T00:00:00"},
      {"0 0 0 1 * *", "2024-01-02T00:00:00", "2024-02-01T00:00:00"},
      // Roll-overs of month and year.
      {"0 0 0 * * *", "2023-12-31T12:00:00", "2024-01-01T00:00:00"},
      {"59 59 23 31 12 *", "2023-12-31T23:59:59", "2024-12-31T23:59:59"},
      {"0 0 0 31 * *", "2023-01-31T00:00:00", "2023-03-31T00:00:00"},
      {"0 0 0 30 * *", "2024-01-30T00:00:00", "2024-03-30T00:00:00"},
      // A month is entered at its first day even when the search stands on a
      // day the target month lacks.
      {"0 0 0 * FEB *", "2023-01-31T00:00:00", "2023-02-01T00:00:00"},
      {"0 0 0 * 4 *", "2023-03-31T12:00:00", "2023-04-01T00:00:00"},
      {"0 0 0 * 2 *", "2024-02-29T00:00:00", "2025-02-01T00:00:00"},
      {"0 0 0 * 3 *", "2024-02-29T00:00:00", "2024-03-01T00:00:00"},
      // After a larger field moves, smaller fields start from their first
      // allowed value, not from where the search stood.
      {"10,50 5 * * * *", "2024-01-01T00:00:30", "2024-01-01T00:05:10"},
      {"10,50 0 0 * * MON", "2024-01-07T00:00:30", "2024-01-08T00:00:10"},
      {"0 5,30 10,20 * * *", "2024-01-01T10:40:00", "2024-01-01T20:05:00"},
      // 366 days of searching can end on the same day of month without a
      // match (no 31st is a Saturday from March 2023 to March 2024).
      {"0 0 0 31 * SAT", "2023-03-04T12:00:00", "2024-08-31T00:00:00"},
      // Leap years.
      {"0 0 0 29 2 *", "2023-03-01T00:00:00", "2024-02-29T00:00:00"},
      {"0 0 0 29 2 *", "2024-02-29T00:00:00", "2028-02-29T00:00:00"},
      {"0 0 0 29 2 *", "2000-01-01T00:00:00", "2000-02-29T00:00:00"},  // divisible by 400
      {"0 0 0 29 2 *", "2100-01-01T00:00:00", "2104-02-29T00:00:00"},  // 2100 is no leap year
      // The five-year limit: 2104 lies beyond it when starting in 2099.
      {"0 0 0 29 2 *", "2099-01-01T00:00:00", nullptr},
      {"0 0 0 31 2 *", "2024-01-01T00:00:00", nullptr},
      {"0 0 0 30 2 *", "1970-01-01T00:00:00", nullptr},
      // Far past and future, and negative instants.
      {"0 0 0 1 1 *", "0001-01-01T00:00:00", "0002-01-01T00:00:00"},
      {"0 0 12 * * MON-FRI", "1969-12-31T23:59:59", "1970-01-01T12:00:00"},
      {"30 * * * * *", "1969-12-31T23:58:00", "1969-12-31T23:58:30"},
      {"0 0 0 1 1 *", "9999-12-31T23:59:59", "10000-01-01T00:00:00"},
      {"0 0 0 29 2 *", "-0100-01-01T00:00:00", "-0096-02-29T00:00:00"},
      {"0 0 0 * * MON", "100000000-01-01T00:00:00", "100000000-01-03T00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " from " + c.from);
    const CronExpression e = Parse(c.expression);
    // -1 is both "none" and a real instant, so no row may expect 1969-12-31T23:59:59 as its
    // result. Using it as the starting point is fine, and one row does.
    const int64_t expected = c.next ? Utc(c.next) : -1;
    const int64_t next = NextCronTime(&e, Utc(c.from));
    EXPECT_EQ(next, expected) << Iso(next) << " instead of " << Iso(expected);
  }
}

TEST(NextCronTimeTest, SuccessiveOccurrencesOfTheWorkingDayExample) {
  const CronExpression e = Parse("0 0 12 * * MON-FRI");
  std::vector<int64_t> occurrences;
  int64_t t = 0;
  // Each result becomes the next starting point, which moves forward only because a result is
  // strictly later than its start. The values are noon on Thursday, Friday and Monday: 43200,
  // 86400 + 43200, and 4 * 86400 + 43200.
  for (int i = 0; i < 3; ++i) occurrences.push_back(t = NextCronTime(&e, t));
  EXPECT_EQ(occurrences, (std::vector<int64_t>{43200, 129600, 388800}));
}

TEST(NextCronTimeTest, InstantsOutsideTheCalendarGiveMinusOne) {
  const CronExpression every_second = Parse("* * * * * *");
  // Both extremes lie in years that do not fit an int, and INT64_MAX has no later second that
  // could be represented at all.
  EXPECT_EQ(NextCronTime(&every_second, INT64_MAX), -1);
  EXPECT_EQ(NextCronTime(&every_second, INT64_MIN), -1);

  // The last second that a 32-bit year count from 1900 reaches: one second
  // earlier still has a successor, the last one has none.
  std::tm last{};
  // INT_MAX years after 1900 is the year 2147485547.
  last.tm_year = INT_MAX;
  last.tm_mon = 11;
  last.tm_mday = 31;
  last.tm_hour = 23;
  last.tm_min = 59;
  last.tm_sec = 59;
  const int64_t last_second = static_cast<int64_t>(timegm(&last));
  // timegm returns -1 when it cannot convert, and the checks below would then prove nothing.
  ASSERT_GT(last_second, 0);
  EXPECT_EQ(NextCronTime(&every_second, last_second - 1), last_second);
  EXPECT_EQ(NextCronTime(&every_second, last_second), -1);
  const CronExpression yearly = Parse("0 0 0 1 1 *");
  // 200 days before the end is in the middle of the last year, so the next 1 January already falls
  // in a year that cannot be counted.
  EXPECT_EQ(NextCronTime(&yearly, last_second - 86400 * 200), -1);
}

TEST(NextCronTimeTest, IndependentOfTheLocalTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, as changing the environment may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  // New York is four hours behind UTC in July. The start is 05:00 there, so a search in local time
  // would answer 12:00 UTC on the same day and not 08:00 UTC on the next.
  setenv("TZ", "America/New_York", 1);
  tzset();
  const CronExpression e = Parse("0 0 8 * * *");
  const int64_t next = NextCronTime(&e, Utc("2024-07-01T09:00:00"));
  // An unset TZ is not the same as an empty one, so it is removed again and not set to "". The
  // zone is put back before the result is checked.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(next, Utc("2024-07-02T08:00:00"));
}

// ---------------------------------------------------------------------------
// Against a brute-force search

// Walks day by day from the instant after `from` and returns the first
// matching instant, or -1 when none comes within `years` years.
int64_t BruteForceNext(const CronExpression& e, int64_t from, int years) {
  // The result must be strictly later than the given instant, so the search begins one second
  // after it.
  const int64_t start = from + 1;
  int64_t day = start / 86400 * 86400;
  // Integer division rounds towards zero, so a negative start would land on the midnight after it.
  // For start -5 the division gives 0, and one day back gives -86400, the midnight before.
  if (day > start) day -= 86400;
  const time_t from_time = static_cast<time_t>(from);
  std::tm tm{};
  gmtime_r(&from_time, &tm);
  const int last_year = tm.tm_year + years;
  for (;; day += 86400) {
    const time_t t = static_cast<time_t>(day);
    gmtime_r(&t, &tm);
    // The only way out when nothing matches. The limit counts calendar years, so the whole of the
    // last year is still searched.
    if (tm.tm_year > last_year) return -1;
    // tm_mon counts from 0 and tm_wday has Sunday as 0, just like the stored bits, so no
    // conversion is needed. Day of month and day of week must both match.
    if (!Bit(e.months, tm.tm_mon) || !Bit(e.days_of_month, tm.tm_mday) ||
        !Bit(e.days_of_week, tm.tm_wday)) {
      continue;
    }
    for (int h = 0; h < 24; ++h) {
      if (!Bit(e.hours, h)) continue;
      for (int m = 0; m < 60; ++m) {
        if (!Bit(e.minutes, m)) continue;
        const int64_t base = day + h * 3600 + m * 60;
        // Only matters on the first day, where whole minutes may be over already. With a start of
        // 00:05:30, minute 4 ends at 299 < 330 and is skipped, while minute 5 is searched from its
        // second 30.
        if (base + 59 < start) continue;
        for (int s = 0; s < 60; ++s) {
          if (Bit(e.seconds, s) && base + s >= start) return base + s;
        }
      }
    }
  }
}

// A random field; with `usually_star` it is most often "*" (or "?" where
// `question` allows it), so that day and month fields rarely make a
// schedule too sparse to check.
std::string RandomField(std::mt19937& rng, int minimum, int maximum, const char* const* names,
                        bool usually_star, bool question = false) {
  // Both ends can be drawn.
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto value = [&](int v) {
    // About one value in four is written as a name where names exist. The table starts at the
    // field's minimum, so month 1 is names[0].
    if (names != nullptr && pick(0, 3) == 0) return std::string(names[v - minimum]);
    return std::to_string(v);
  };
  // Two times in three the field is a star or question mark straight away, and the switch below
  // can add further stars.
  if (usually_star && pick(0, 2) != 0) return question && pick(0, 1) ? "?" : "*";
  switch (pick(0, 5)) {
    case 0: return "*";
    case 1: return value(pick(minimum, maximum));
    case 2: {
      const int a = pick(minimum, maximum);
      // The end is drawn from the start upwards, because the parser refuses a range that runs
      // backwards.
      return value(a) + "-" + value(pick(a, maximum));
    }
    case 3: return value(pick(minimum, maximum)) + "," + value(pick(minimum, maximum)) + "," +
                   value(pick(minimum, maximum));
    case 4: return "*/" + std::to_string(pick(1, maximum - minimum + 1));
    default: {
      const int a = pick(minimum, maximum);
      return value(a) + "-" + value(pick(a, maximum)) + "/" + std::to_string(pick(1, 7));
    }
  }
}

TEST(NextCronTimeTest, AgreesWithBruteForceSearch) {
  // Hides the enumerator of the same name from the Field enum, which this test does not use.
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  // A fixed seed makes a failure repeatable with the same build. Another standard library may draw
  // other numbers from it, as the distribution's method is not laid down.
  std::mt19937 rng(20240229);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  for (int i = 0; i < 1500; ++i) {
    std::string text;
    text += RandomField(rng, 0, 59, nullptr, false) + " ";
    text += RandomField(rng, 0, 59, nullptr, false) + " ";
    text += RandomField(rng, 0, 23, nullptr, false) + " ";
    text += RandomField(rng, 1, 31, nullptr, true, true) + " ";
    text += RandomField(rng, 1, 12, kMonths, true) + " ";
    text += RandomField(rng, 0, 6, kDays, true, true);
    CronExpression e{};
    const char* error = nullptr;
    ParseCronExpression(text.c_str(), &e, &error);
    ASSERT_EQ(error, nullptr) << text << ": " << error;

    // Instants from 1600 to 2400, often at the edges of a day, month or year.
    std::tm tm{};
    // Impossible dates are allowed on purpose: timegm carries them over, so 31 February 2023
    // becomes 3 March 2023.
    tm.tm_year = pick(1600, 2400) - 1900;
    tm.tm_mon = pick(0, 11);
    // Half of the draws are from the 27th on, where months of different lengths part ways.
    tm.tm_mday = pick(0, 1) ? pick(1, 31) : pick(27, 31);
    tm.tm_hour = pick(0, 1) ? pick(0, 23) : 23;
    tm.tm_min = pick(0, 1) ? pick(0, 59) : 59;
    tm.tm_sec = pick(0, 59);
    const int64_t from = static_cast<int64_t>(timegm(&tm));

    // Seven years is further than the tested search goes, so a result beyond that search's own
    // limit can still be compared.
    const int64_t expected = BruteForceNext(e, from, 7);
    const int64_t next = NextCronTime(&e, from);
    const time_t from_time = static_cast<time_t>(from);
    gmtime_r(&from_time, &tm);
    const int from_year = tm.tm_year;
    int expected_year = INT_MAX;
    if (expected != -1) {
      const time_t expected_time = static_cast<time_t>(expected);
      gmtime_r(&expected_time, &tm);
      expected_year = tm.tm_year;
    }
    SCOPED_TRACE("'" + text + "' from " + Iso(from));
    if (expected_year - from_year <= 4) {
      EXPECT_EQ(next, expected) << Iso(next) << " instead of " << Iso(expected);
    } else {
      // Beyond the five-year limit the search may give up.
      EXPECT_TRUE(next == -1 || next == expected) << Iso(next) << " vs " << Iso(expected);
    }
  }
}

}  // namespace
