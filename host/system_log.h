#ifndef TAVRIN_HOST_SYSTEM_LOG_H_
#define TAVRIN_HOST_SYSTEM_LOG_H_

#include <string>

// Writes one error line to the host's system log (on Linux syslog, which the
// journal keeps). For failures that must stay visible while the console is
// hidden, such as a log file that can no longer be written.
//
// Thread contract: safe to call from any thread. Never throws; a host
// without a system log drops the line.
void WriteSystemLogError(const std::string& text) noexcept;

// The same for a warning (syslog LOG_WARNING, an event log warning) and for
// a notice that something is back to normal (LOG_NOTICE, an information
// event): what an administrator reading the system log must hear about
// without the agent's log files.
void WriteSystemLogWarning(const std::string& text) noexcept;
void WriteSystemLogNotice(const std::string& text) noexcept;

#endif  // TAVRIN_HOST_SYSTEM_LOG_H_
