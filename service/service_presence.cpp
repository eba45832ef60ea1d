/*
 * Turns repeated reports of the service being there or gone into one system log line per change,
 * decided from flags shared under the mutex and written after its release.
 */
#include "service/service_presence.h"

#include <cstdio>

#include "host/system_log.h"
#include "utils/source_log.h"

void ServicePresence::Present(Clock::time_point now) {
  // The metrics' connected gauge follows every report, the first included.
  PublishLogFields(LogFields(LogEvent::kServiceConnected));
  std::chrono::milliseconds gone{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = true;
    // The first report of a normal start ends here too, without a notice.
    if (!lost_) return;
    lost_ = false;
    gone = std::chrono::duration_cast<std::chrono::milliseconds>(now - lost_at_);
  }
  WriteSystemLogNotice("The Ombrel service is back after " + FormatOutage(gone) +
                       "; scanner events are logged again");
}

void ServicePresence::Absent(Clock::time_point now) {
  PublishLogFields(LogFields(LogEvent::kServiceLost));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated report leaves lost_at_ alone, so the outage counts from the first one.
    if (!seen_ || lost_) return;
    lost_ = true;
    lost_at_ = now;
  }
  WriteSystemLogWarning(
      "Lost the Ombrel service: no scanner events are logged until it is back");
}

std::string FormatOutage(std::chrono::milliseconds length) {
  // Callers take `now` before the mutex, so racing reports can yield a negative length.
  const long long ms = length.count() < 0 ? 0 : static_cast<long long>(length.count());
  char text[48];
  if (ms < 10000) {
    // Cut, not rounded: 9999 ms gives "9.9 s".
    std::snprintf(text, sizeof text, "%lld.%lld s", ms / 1000, ms % 1000 / 100);
  } else if (ms < 60000) {
    std::snprintf(text, sizeof text, "%lld s", ms / 1000);
  } else if (ms < 3600000) {
    std::snprintf(text, sizeof text, "%lld min %lld s", ms / 60000, ms % 60000 / 1000);
  } else {
    std::snprintf(text, sizeof text, "%lld h %lld min", ms / 3600000, ms % 3600000 / 60000);
  }
  return text;
}
