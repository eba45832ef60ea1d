#ifndef TAVRIN_TOOLS_SCHEDULE_CHECK_H_
#define TAVRIN_TOOLS_SCHEDULE_CHECK_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// The schedule mode of tavrin-check:
//
//   tavrin-check --schedule EXPR [--from EPOCH] [--count N]
//
// Parses EXPR and prints its next N occurrences after EPOCH, one per line as
// "EPOCH_SECONDS YYYY-MM-DDTHH:MM:SSZ", each strictly later than the one
// before; when there is no (further) occurrence it prints "-1" and stops.
// Options may also be written --option=VALUE.

// Default for --count.
constexpr uint64_t kDefaultScheduleCount = 5;

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;  // the expression does not parse
constexpr int kExitUsage = 2;    // bad or missing options

// Runs the schedule mode. `args` are the command-line arguments after the
// program name; `now` is the default for --from. Writes occurrences to
// `out`, the parser's error text or a usage error to `err`. Returns the exit
// status.
int RunScheduleCheck(const std::vector<std::string>& args, int64_t now, std::ostream& out,
                     std::ostream& err);

// Formats an instant as "YYYY-MM-DDTHH:MM:SSZ" (UTC, proleptic Gregorian;
// years outside 0..9999 are written with as many digits as they need).
std::string FormatUtc(int64_t instant);

#endif  // TAVRIN_TOOLS_SCHEDULE_CHECK_H_
