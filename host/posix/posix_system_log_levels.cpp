// Apart from WriteSystemLogError so that a test can put its own error writer
// in place of the host's without taking these too.
#include <syslog.h>

#include <mutex>

#include "host/system_log.h"

namespace {

void Write(int priority, const std::string& text) noexcept {
  // openlog keeps the identity pointer: it must point to static storage.
  // Opening twice in a run (here and for errors) sets the same identity.
  static std::once_flag opened;
  try {
    std::call_once(opened, [] { openlog("tavrin", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
  } catch (...) {
    return;
  }
  syslog(priority, "%s", text.c_str());
}

}  // namespace

void WriteSystemLogWarning(const std::string& text) noexcept { Write(LOG_WARNING, text); }

void WriteSystemLogNotice(const std::string& text) noexcept { Write(LOG_NOTICE, text); }
