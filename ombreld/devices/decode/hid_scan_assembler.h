#ifndef TAVRIN_OMBRELD_DEVICES_DECODE_HID_SCAN_ASSEMBLER_H_
#define TAVRIN_OMBRELD_DEVICES_DECODE_HID_SCAN_ASSEMBLER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ombreld/devices/decode/hid_report_descriptor.h"
#include "ombreld/devices/decode/scan_limits.h"

namespace ombrel_decode {

// One barcode read.
struct Scan {
  // The AIM symbology identifier ("]E0"), or empty when the device sent none
  // (all zero) or something that is not printable ASCII.
  std::string aim_identifier;
  // The data bytes exactly as the device sent them; any byte value,
  // NUL included.
  std::string data;
};

// Joins the input reports of a HID point-of-sale barcode scanner into scans.
//
// Feed it every report as one hidraw read returns it (report id first only
// when the layout has one). Per report it takes the Decoded Data bytes:
//  - with a Byte Count field, that many bytes; a count beyond the field is
//    clamped to the field and reported as a problem (the bytes the field
//    holds are still delivered: the device said so, and they are all there
//    is);
//  - without one, the whole field, less trailing NUL bytes (padding) on the
//    report that ends the scan.
// While the Continued flag is set, the next report's data is appended; the
// AIM identifier is the first report's. A scan whose data would exceed
// `max_scan_bytes` is dropped with a problem, and every report up to and
// including the next one without the Continued flag is dropped with it, so
// the assembler starts clean on the scan after. A report shorter than the
// layout drops the scan in progress (a piece of it is missing) and itself.
// A scan without data bytes is not delivered. Reports with another id are
// ignored silently (the scanner's other
// reports: status, feature answers).
//
// Thread contract: not thread-safe; one assembler per device, used from one
// thread or under the caller's lock.
class HidScanAssembler {
 public:
  // `layout` as ParseHidReportDescriptor found it. A hand-made layout is
  // safe too: fields outside a report count as a short report.
  explicit HidScanAssembler(const ScannedDataLayout& layout,
                            std::size_t max_scan_bytes = kMaxScanBytes);

  struct Result {
    // Set when this report completed a scan.
    std::optional<Scan> scan;
    // Non-empty when something is worth a log line: a clamped byte count, a
    // dropped scan, a short report. May come together with `scan` (a
    // clamped count on the last report).
    std::string problem;
  };

  // Takes one report of `size` bytes at `report` (nullptr when size is 0).
  Result Feed(const uint8_t* report, std::size_t size);

  // Bytes of the scan in progress (0 when none). A caller that gives up on a
  // chain (device closed, no report for a long time) calls Reset().
  std::size_t pending_bytes() const { return pending_.data.size(); }
  bool in_scan() const { return in_scan_ || discarding_; }

  // Forgets the scan in progress and any resynchronisation.
  void Reset();

 private:
  ScannedDataLayout layout_;
  std::size_t max_scan_bytes_;
  Scan pending_;
  bool in_scan_ = false;     // a continued chain is open
  bool discarding_ = false;  // dropping reports up to the end of a chain
};

}  // namespace ombrel_decode

#endif  // TAVRIN_OMBRELD_DEVICES_DECODE_HID_SCAN_ASSEMBLER_H_
