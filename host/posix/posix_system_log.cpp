/*
 * Passes error text to the shared datagram sender at LOG_ERR severity.
 */
#include <syslog.h>

#include "host/posix/posix_system_log_datagram.h"
#include "host/system_log.h"

void WriteSystemLogError(const std::string& text) noexcept { SendToSystemLog(LOG_ERR, text); }
