/*
 * Checks a cron schedule given on the command line and prints the instants at which it fires, as
 * epoch seconds and UTC text. Arguments are first collected as raw strings, then converted, so
 * usage errors end the run before the expression is parsed. The parsed expression is then stepped
 * forward, each result becoming the start of the next search. Results go to one stream and
 * complaints to the other, with separate exit codes for bad usage and a bad expression.
 */
#include "tools/schedule_check.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "schedule/cron_expression.h"

namespace {

// Rounds toward negative infinity where plain division truncates toward zero. Instants before 1970
// need this: -1 over 86400 gives day -1, leaving second 86399, not day 0 with a negative time.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads the whole of `text` as a decimal integer of type T.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The end-pointer test rejects trailing text such as "12x"; overflow arrives as an error code. A
  // minus sign parses only when T is signed.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int UsageError(std::ostream& err, const std::string& message) {
  err << "tavrin-check: " << message << "\nTry 'tavrin-check --help' for more information.\n";
  return kExitUsage;
}

}  // namespace

std::string FormatUtc(int64_t instant) {
  const int64_t days = FloorDiv(instant, 86400);
  const int64_t seconds_of_day = instant - days * 86400;
  // Days to civil date, 400-year eras starting on 1 March.
  const int64_t z = days + 719468;
  // An era is 146097 days, the length of 400 Gregorian years. Starting years in March puts the
  // leap day last, so month lengths follow one formula. Instant 0 gives era 4, year_of_era 369,
  // day_of_year 306.
  const int64_t era = FloorDiv(z, 146097);
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  // Here mp counts months from March, so 10 is January. January and February belong to the next
  // civil year, hence the final addition: 369 + 1600 + 1 = 1970.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2);

  // Every field but the year is within its calendar range here.
  char text[96];
  std::snprintf(text, sizeof(text), "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(year), static_cast<int>(month), static_cast<int>(day),
                static_cast<int>(seconds_of_day / 3600), static_cast<int>(seconds_of_day / 60 % 60),
                static_cast<int>(seconds_of_day % 60));
  return text;
}

int RunScheduleCheck(const std::vector<std::string>& args, int64_t now, std::ostream& out,
                     std::ostream& err) {
  std::optional<std::string> expression;
  std::optional<std::string> from_text;
  std::optional<std::string> count_text;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string>* slot = nullptr;
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Splits at the first '=' only, so a value may itself contain one.
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--schedule") {
      slot = &expression;
    } else if (name == "--from") {
      slot = &from_text;
    } else if (name == "--count") {
      slot = &count_text;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError(err, "unrecognized option '" + arg + "'");
    } else {
      return UsageError(err, "unexpected argument '" + arg + "' (a schedule is given with --schedule)");
    }
    // Every branch above sets slot or returns, so it is never null here.
    if (slot->has_value()) return UsageError(err, "option '" + name + "' given more than once");
    // An inline value counts even when empty. Otherwise the next argument is consumed whatever it
    // looks like, so "--from -5" works.
    if (inline_value) {
      *slot = *inline_value;
    } else if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      return UsageError(err, "option '" + name + "' requires an argument");
    }
  }

  if (!expression) return UsageError(err, "missing --schedule EXPR");

  int64_t from = now;
  if (from_text) {
    const std::optional<int64_t> value = ParseDecimal<int64_t>(*from_text);
    if (!value) {
      return UsageError(err, "invalid --from '" + *from_text +
                                 "': expected whole seconds since 1970-01-01T00:00:00Z");
    }
    from = *value;
  }

  uint64_t count = kDefaultScheduleCount;
  if (count_text) {
    const std::optional<uint64_t> value = ParseDecimal<uint64_t>(*count_text);
    if (!value || *value == 0) {
      return UsageError(err, "invalid --count '" + *count_text + "': expected a positive integer");
    }
    count = *value;
  }

  CronExpression cron;
  const char* error = nullptr;
  // Success is judged by error staying null, so it must start out null.
  ParseCronExpression(expression->c_str(), &cron, &error);
  if (error != nullptr) {
    err << error << '\n';
    return kExitInvalid;
  }

  for (uint64_t n = 0; n < count; ++n) {
    const int64_t next = NextCronTime(&cron, from);
    // A result of -1 means no further instant: it is printed alone and ends the list early, still
    // with kExitOk.
    if (next == -1) {
      out << "-1\n";
      break;
    }
    out << next << ' ' << FormatUtc(next) << '\n';
    from = next;
  }
  out.flush();
  return kExitOk;
}
