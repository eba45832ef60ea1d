// tavrin-check: an administrator's tool that checks Tavrin's schedules and
// configuration without starting the agent.

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tools/config_check.h"
#include "tools/schedule_check.h"
#include "tavrin_version.h"

namespace {

// Printed by --help in main. The defaults and exit statuses are spelled out as plain text, so a
// change to kDefaultScheduleCount or to the kExit constants has to be repeated here by hand.
constexpr const char kUsage[] =
    "Usage: tavrin-check --schedule EXPR [--from EPOCH] [--count N]\n"
    "       tavrin-check [--from EPOCH] [--accept-warnings | --errors-only] [FILE]\n"
    "       tavrin-check --help | --version\n"
    "\n"
    "Checks Tavrin's schedules and configuration without starting the agent.\n"
    "\n"
    "  --schedule EXPR  print the next occurrences of the six-field cron expression\n"
    "                   EXPR (second minute hour day-of-month month day-of-week,\n"
    "                   matched in UTC), one per line as\n"
    "                   \"EPOCH_SECONDS YYYY-MM-DDTHH:MM:SSZ\"; prints -1 and stops\n"
    "                   when there is no next occurrence\n"
    "  --from EPOCH     start after this instant, in seconds since\n"
    "                   1970-01-01T00:00:00Z (default: now)\n"
    "  --count N        print at most N occurrences (default: 5)\n"
    "  FILE             check a configuration file (default: Tavrin-Config.xml in\n"
    "                   the working directory): one finding per line as\n"
    "                   \"FILE[:LINE]: note|warning|error: text\"; --from sets the\n"
    "                   instant after which its schedules are shown\n"
    "  --accept-warnings  exit 0 on warnings alone (for the unit's ExecStartPre=:\n"
    "                   only errors stop the agent's start)\n"
    "  --errors-only    print only the errors of FILE, and exit 0 when there are\n"
    "                   none (the check before a reload: warnings do not stop it)\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when the expression is invalid (its error on\n"
    "standard error), 2 on bad usage. For FILE: 0 when there is nothing to report\n"
    "but notes, 1 on errors, 2 on bad usage, 3 on warnings only (0 with\n"
    "--accept-warnings or --errors-only).\n";

// Picks the mode by either spelling of the option, wherever it stands in the list. rfind with
// position 0 can match only at the start, which makes it a prefix test: "--schedule=X" matches,
// "--schedules" does not.
bool HasScheduleOption(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--schedule" || arg.rfind("--schedule=", 0) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped because RunScheduleCheck expects only the arguments after it.
  const std::vector<std::string> args(argv + 1, argv + argc);

  // The whole list is searched before a mode is chosen, so "--schedule X --help" prints the help
  // and exits 0 without looking at X. Of --help and --version, the one written first wins.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (arg == "--version") {
      // The literals are joined at compile time, so TAVRIN_VERSION must be a string literal.
      std::cout << "tavrin-check " TAVRIN_VERSION "\n";
      return kExitOk;
    }
  }

  if (HasScheduleOption(args)) {
    // Whole seconds, the fraction cut off: 12.9 s becomes 12. The value matters only when --from
    // is not given.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // main rejects no option itself; the mode gets the full list, and its status becomes the exit
    // status of the process.
    return RunScheduleCheck(args, now, std::cout, std::cerr);
  }

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Any command line without --schedule ends up here, an empty one included.
  return RunConfigCheck(args, now, std::cout, std::cerr);
}
