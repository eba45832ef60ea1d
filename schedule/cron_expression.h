#ifndef TAVRIN_SCHEDULE_CRON_EXPRESSION_H_
#define TAVRIN_SCHEDULE_CRON_EXPRESSION_H_

#include <cstdint>

// Six-field cron expressions with a seconds field, and the search for the
// next instant that one matches.
//
//   second minute hour day-of-month month day-of-week
//   0      0      12   *            *     MON-FRI
//
// Each field is "*", a number, a range "a-b", a step "a/n" or "a-b/n" or
// "*/n", or a comma-separated list of those. Months may be written JAN..DEC
// and days of week SUN..SAT (any case); day of week 7 is Sunday again; "?"
// in the day-of-month or day-of-week field means "*". Numbers are read like
// strtol with base 0: "010" is 8, "0x1E" is 30, "08" is no number.
//
// Instants are seconds since 1970-01-01 00:00:00 UTC, and every field is
// matched against the instant's UTC calendar; the local time zone plays no
// part. A day is taken only when it is in both the day-of-month and the
// day-of-week set ("*" in one of them lets the other decide alone).
//
// Thread contract: both functions work only on their arguments and keep no
// state between calls; they may run concurrently on different records (and
// concurrently read the same CronExpression). Neither throws.

// A parsed expression: one bit set per field. Value v of a field is bit
// (v % 8) of byte (v / 8). A successfully parsed expression has at least one
// bit set in every field.
struct CronExpression {
  uint8_t seconds[8];        // 0..59
  uint8_t minutes[8];        // 0..59
  uint8_t hours[3];          // 0..23
  uint8_t days_of_week[1];   // 0 (Sunday)..6 (Saturday)
  uint8_t days_of_month[4];  // 1..31
  uint8_t months[2];         // 0 (January)..11 (December)
};

// Parses `expression` into `*target`.
//
// On success sets `*error` to nullptr and `*target` holds the expression. On
// failure sets `*error` to a static text naming the first fault found (for
// example "Invalid number of fields, expression must consist of 6 fields" or
// "Specified range exceeds maximum"); `*target` is then partly written and
// must not be used. `expression` and `target` may be null (an error);
// `error` may be null when the caller does not want the text. An expression
// longer than 255 characters is refused.
void ParseCronExpression(const char* expression, CronExpression* target,
                         const char** error);

// Returns the earliest instant strictly later than `date` that `expression`
// matches, or -1 when `expression` is null, `date` or the search leaves the
// calendar's range (years that fit a 32-bit count from 1900), or no match
// is found within about five years of `date` (for example on 31 February).
//
// Note that -1 is also the valid instant 1969-12-31T23:59:59Z; an expression
// that fires exactly then cannot be told from "no next occurrence".
int64_t NextCronTime(const CronExpression* expression, int64_t date);

#endif  // TAVRIN_SCHEDULE_CRON_EXPRESSION_H_
