// ParseCronExpression on arbitrary texts and NextCronTime from arbitrary
// instants. Input: 8 bytes of instant, then the expression text.
//
// Properties: parsing reports a known error or a record with at least one
// value in every field and none out of range; the next occurrence is -1 or
// strictly later than the instant, matches the expression, and (checked
// second by second when it is less than two hours away) no earlier second
// after the instant matches. libFuzzer's -timeout bounds the time.
#include <ctime>
#include <initializer_list>

#include "fuzz/fuzz_check.h"
#include "schedule/cron_expression.h"

namespace {

bool Bit(const uint8_t* bits, int value) { return (bits[value / 8] >> (value % 8)) & 1; }

// True when some value in [low, high] is set and none outside it among the
// bytes' `size_in_bits` bits.
bool FieldIsSound(const uint8_t* bits, int size_in_bits, int low, int high) {
  bool any = false;
  for (int v = 0; v < size_in_bits; ++v) {
    if (!Bit(bits, v)) continue;
    if (v < low || v > high) return false;
    any = true;
  }
  return any;
}

bool KnownError(const char* error) {
  for (const char* known : {
           "Invalid NULL expression", "Invalid NULL target",
           "Invalid number of fields, expression must consist of 6 fields", "Comma split error",
           "Incrementer must have two fields", "Unsigned integer parse error 1",
           "Specified range requires two fields", "Unsigned integer parse error 2",
           "Unsigned integer parse error 3", "Unsigned integer parse error 4",
           "Incrementer may not be zero", "Specified range exceeds maximum",
           "Specified range is less than minimum", "Specified range start exceeds range end",
           "Invalid month format", "Invalid day format"}) {
    if (std::strcmp(error, known) == 0) return true;
  }
  return false;
}

// Independent of the module's own calendar: the C library's UTC breakdown.
bool Matches(const CronExpression& expression, int64_t instant) {
  const std::time_t time = static_cast<std::time_t>(instant);
  std::tm fields{};
  if (gmtime_r(&time, &fields) == nullptr) return false;
  return Bit(expression.seconds, fields.tm_sec) && Bit(expression.minutes, fields.tm_min) &&
         Bit(expression.hours, fields.tm_hour) && Bit(expression.days_of_month, fields.tm_mday) &&
         Bit(expression.months, fields.tm_mon) && Bit(expression.days_of_week, fields.tm_wday);
}

constexpr uint64_t kBruteForceWindow = 2 * 3600;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const int64_t instant = input.Take<int64_t>();
  const std::string text = input.TakeRest();

  CronExpression expression;
  const char* error = "unset";
  ParseCronExpression(text.c_str(), &expression, &error);
  if (error != nullptr) {
    FUZZ_CHECK(KnownError(error));
    return 0;
  }
  FUZZ_CHECK(FieldIsSound(expression.seconds, 64, 0, 59));
  FUZZ_CHECK(FieldIsSound(expression.minutes, 64, 0, 59));
  FUZZ_CHECK(FieldIsSound(expression.hours, 24, 0, 23));
  FUZZ_CHECK(FieldIsSound(expression.days_of_week, 8, 0, 6));
  FUZZ_CHECK(FieldIsSound(expression.days_of_month, 32, 1, 31));
  FUZZ_CHECK(FieldIsSound(expression.months, 16, 0, 11));

  const int64_t next = NextCronTime(&expression, instant);
  FUZZ_CHECK(next == -1 || next > instant);
  if (next == -1) return 0;
  FUZZ_CHECK(Matches(expression, next));
  // Unsigned, so that the difference cannot overflow whatever the result.
  if (static_cast<uint64_t>(next) - static_cast<uint64_t>(instant) <= kBruteForceWindow) {
    for (int64_t t = instant + 1; t < next; ++t) FUZZ_CHECK(!Matches(expression, t));
  }
  return 0;
}
