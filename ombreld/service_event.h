#ifndef TAVRIN_OMBRELD_SERVICE_EVENT_H_
#define TAVRIN_OMBRELD_SERVICE_EVENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One event that ombreld broadcasts, one kind per signal of org.ombrel.Ombrel1.
struct ServiceEvent {
  enum class Kind {
    kImage,
    kVideo,
    kBarcode,
    kPnP,
    kCommandResponse,
    kScanRmd,
    kIo,
    kScannerNotification,
    kBinaryData,
    kParameterBarcode,
  };

  Kind kind = Kind::kBarcode;
  int16_t event_type = 0;  // IOEvent: its `type`
  int16_t format = 0;      // image, binary data and parameter barcode only
  int16_t io_data = 0;     // IOEvent only
  std::vector<uint8_t> data;  // image, video, binary data, parameter barcode; size = data.size()
  std::string xml;
};

// The registration code (opcode 1001) that a client must hold for the service
// to send events of `kind`: 1 barcode, 2 image, 4 video, 8 remote management,
// 16 plug-and-play, 32 everything else.
int EventCode(ServiceEvent::Kind kind);

// The dispatch id of `kind`: the numbering of the service's signals, 1 image,
// 2 video, 3 barcode, 4 plug-and-play, 5 command response, 6 remote
// management, 7 I/O, 8 scanner notification, 9 binary data, 10 parameter
// barcode.
int32_t DispatchId(ServiceEvent::Kind kind);

// The kind named `name` as ombrelctl and the simulator spell it ("image",
// "video", "barcode", "pnp", "command-response", "rmd", "io", "notification",
// "binary", "parameter-barcode"); nullopt for any other name.
std::optional<ServiceEvent::Kind> EventKindFromName(const std::string& name);

#endif  // TAVRIN_OMBRELD_SERVICE_EVENT_H_
