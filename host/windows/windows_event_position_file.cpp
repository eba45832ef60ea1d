#include "host/event_position_file.h"

// The Windows service keeps no journal of its events, so there is no
// position to keep: nothing is read or written.

EventPositionRead ReadEventPositionFile(const std::string&, EventPositionRecord*, std::string*) {
  return EventPositionRead::kMissing;
}

bool WriteEventPositionFile(const std::string&, const EventPositionRecord&, std::string*) {
  return true;
}

std::string DefaultEventPositionPath(std::string*) { return ""; }
