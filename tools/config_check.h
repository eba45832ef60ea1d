#ifndef TAVRIN_TOOLS_CONFIG_CHECK_H_
#define TAVRIN_TOOLS_CONFIG_CHECK_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class SystemInformation;

// The file mode of tavrin-check:
//
//   tavrin-check [--from EPOCH] [FILE]
//
// Reads a configuration file (default "Tavrin-Config.xml" in the working
// directory) with the agent's own loaders and tells an administrator what the
// agent will do with it: each log element, its groups and their schedules
// with the next three instants after EPOCH (default: now), and each sink with
// its file, limits, level and pattern. On top it reports what the agent would
// get wrong quietly. One finding per line, in the form
//
//   FILE[:LINE]: note|warning|error: text
//
// Errors are what makes the agent refuse the file or log an error at run
// time: a file it cannot load, a schedule that does not parse, a model or
// serial pattern that does not compile. Warnings are what the agent accepts
// silently but probably not as meant: unknown element, attribute and key
// names (a wrong letter case silently disables an element), unknown sink
// types, no sink at all, a log directory that cannot be created or written,
// schedules that never fire, values the agent limits or ignores.
//
// Relative log paths are taken from the configuration file's directory,
// which is the agent's working directory when the file is in use. Checking
// a log directory creates and removes a probe file in it (or in the nearest
// existing directory above it); nothing else is written.

constexpr int kConfigClean = 0;     // nothing to report (notes at most)
constexpr int kConfigErrors = 1;    // at least one error
constexpr int kConfigUsage = 2;     // bad usage: nothing was checked
constexpr int kConfigWarnings = 3;  // warnings only

// Checks `file_name` and writes the findings to `out`. `now` is the instant
// after which schedules are shown; `system_information` fills the host
// placeholders of log file names. Returns kConfigClean, kConfigErrors or
// kConfigWarnings.
int CheckConfigurationFile(const std::string& file_name, int64_t now,
                           SystemInformation& system_information, std::ostream& out);

// The error lines of the findings on `file_name` (as CheckConfigurationFile
// writes them), none when the file has no errors: what refuses a reload.
std::vector<std::string> ConfigurationErrors(const std::string& file_name, int64_t now,
                                             SystemInformation& system_information);

// Runs the file mode with the command-line arguments after the program name:
// at most one FILE, an optional --from EPOCH (also --from=EPOCH),
// --accept-warnings (warnings alone give kConfigClean: what a unit's
// ExecStartPre= needs, as only errors must stop the agent's start) and
// --errors-only (only the error lines; kConfigClean unless there are errors:
// the check before a reload, which warnings must not stop). Usage errors go to
// `err` with status kConfigUsage.
int RunConfigCheck(const std::vector<std::string>& args, int64_t now, std::ostream& out,
                   std::ostream& err);

#endif  // TAVRIN_TOOLS_CONFIG_CHECK_H_
