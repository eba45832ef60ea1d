/*
 * Translates event kinds into registration codes and dispatch ids, and text names into kinds. A
 * kind without its own case in EventCode shares code 32, and one missing from kKindNames cannot be
 * looked up by name.
 */
#include "ombreld/service_event.h"

#include <utility>

namespace {
const std::pair<const char*, ServiceEvent::Kind> kKindNames[] = {
    {"image", ServiceEvent::Kind::kImage},
    {"video", ServiceEvent::Kind::kVideo},
    {"barcode", ServiceEvent::Kind::kBarcode},
    {"pnp", ServiceEvent::Kind::kPnP},
    {"command-response", ServiceEvent::Kind::kCommandResponse},
    {"rmd", ServiceEvent::Kind::kScanRmd},
    {"io", ServiceEvent::Kind::kIo},
    {"notification", ServiceEvent::Kind::kScannerNotification},
    {"binary", ServiceEvent::Kind::kBinaryData},
    {"parameter-barcode", ServiceEvent::Kind::kParameterBarcode},
};
}  // namespace

int EventCode(ServiceEvent::Kind kind) {
  switch (kind) {
    case ServiceEvent::Kind::kBarcode: return 1;
    case ServiceEvent::Kind::kImage: return 2;
    case ServiceEvent::Kind::kVideo: return 4;
    case ServiceEvent::Kind::kScanRmd: return 8;
    case ServiceEvent::Kind::kPnP: return 16;
    default: return 32;
  }
}

// Enumerators count from 0, so kVideo (1) gives 2. Inserting or reordering one in
// ServiceEvent::Kind renumbers the ids after it.
int32_t DispatchId(ServiceEvent::Kind kind) {
  // The kinds are declared in dispatch order.
  return static_cast<int32_t>(kind) + 1;
}

std::optional<ServiceEvent::Kind> EventKindFromName(const std::string& name) {
  for (const auto& [text, kind] : kKindNames) {
    if (name == text) return kind;
  }
  return std::nullopt;
}
