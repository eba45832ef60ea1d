#ifndef TAVRIN_HOST_POSIX_POSIX_SYSTEM_LOG_DATAGRAM_H_
#define TAVRIN_HOST_POSIX_POSIX_SYSTEM_LOG_DATAGRAM_H_

#include <string>

// Sends one message of the agent's own (identifier "tavrin", facility
// daemon) to the system log socket /dev/log as an RFC 3164 datagram, the
// form libc's syslog() sends. It does not go through openlog()/syslog():
// their identifier and facility are global to the process, and belong to the
// configuration's syslog sink, whose lines must keep the identifier and
// facility that a central log server routes them by. `severity` is syslog's
// (LOG_ERR, ...). Never throws; a host without a system log drops the line.
void SendToSystemLog(int severity, const std::string& text) noexcept;

#endif  // TAVRIN_HOST_POSIX_POSIX_SYSTEM_LOG_DATAGRAM_H_
