#include <syslog.h>

#include <mutex>

#include "host/system_log.h"

void WriteSystemLogError(const std::string& text) noexcept {
  // openlog keeps the identity pointer: it must point to static storage.
  static std::once_flag opened;
  try {
    std::call_once(opened, [] { openlog("tavrin", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
  } catch (...) {
    return;
  }
  syslog(LOG_ERR, "%s", text.c_str());
}
