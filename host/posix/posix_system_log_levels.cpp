// Apart from WriteSystemLogError so that a test can put its own error writer
// in place of the host's without taking these too.
#include <syslog.h>

#include "host/posix/posix_system_log_datagram.h"
#include "host/system_log.h"

void WriteSystemLogWarning(const std::string& text) noexcept { SendToSystemLog(LOG_WARNING, text); }

void WriteSystemLogNotice(const std::string& text) noexcept { SendToSystemLog(LOG_NOTICE, text); }
