/*
 * Tells whether a tracer is attached by finding the TracerPid line of /proc/self/status and
 * testing its number.
 */
#include "utils/spdlog_config/debugger_output_sink.h"

#include <fstream>
#include <istream>
#include <string>

bool StatusShowsTracer(std::istream& status) {
  static constexpr char kTracerPid[] = "TracerPid:";
  constexpr std::size_t kTracerPidLength = sizeof kTracerPid - 1;
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, kTracerPidLength, kTracerPid) != 0) continue;
    const std::size_t digits = line.find_first_not_of(" \t", kTracerPidLength);
    if (digits == std::string::npos) return false;
    const std::size_t end = line.find_first_not_of("0123456789", digits);
    const std::string pid = line.substr(digits, end == std::string::npos ? end : end - digits);
    // Only a nonzero digit counts, so "0" and a value without digits both mean no tracer, and no
    // conversion can overflow.
    return pid.find_first_not_of('0') != std::string::npos;
  }
  return false;
}

bool IsDebuggerAttached() {
  // If the file cannot be opened, the first getline fails and the answer is false.
  std::ifstream status("/proc/self/status");
  return StatusShowsTracer(status);
}
