// HidScanAssembler on arbitrary report sequences. Input: a layout choice
// (byte; 0-2 the test descriptors' layouts, 3 a descriptor from the input:
// 16-bit length, then its bytes), a scan cap (16-bit, 1 to 512 bytes, so
// the cap is reached), then reports, each an 8-bit length and its bytes.
//
// Properties: no scan is empty or above the cap; an AIM identifier is 1 to
// 3 printable characters; after Reset() nothing is pending; a report
// completes at most one scan (by the interface) and a scan never holds more
// bytes than the reports fed since the last one. ASan/UBSan watch reads.
#include <vector>

#include "fuzz/fuzz_check.h"
#include "ombreld/devices/decode/hid_report_descriptor.h"
#include "ombreld/devices/decode/hid_scan_assembler.h"
#include "tests/unit/hid_descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  std::vector<uint8_t> descriptor;
  switch (input.Take<uint8_t>() % 4) {
    case 0: descriptor = hid_descriptors::WithIdsAndCount(); break;
    case 1: descriptor = hid_descriptors::NoIdsNoCount(); break;
    case 2: descriptor = hid_descriptors::UnusualForms(); break;
    default: {
      const std::size_t length = input.Take<uint16_t>() % 1024;
      for (std::size_t i = 0; i < length && !input.empty(); ++i) {
        descriptor.push_back(input.Take<uint8_t>());
      }
      break;
    }
  }
  const auto info = ombrel_decode::ParseHidReportDescriptor(descriptor.data(), descriptor.size());
  if (!info.ok()) return 0;
  const std::size_t cap = input.Take<uint16_t>() % 512 + 1;
  ombrel_decode::HidScanAssembler assembler(info.layout, cap);

  std::size_t fed_since_scan = 0;
  while (!input.empty()) {
    const std::string report = input.TakeText(255);
    fed_since_scan += report.size();
    const auto result =
        assembler.Feed(reinterpret_cast<const uint8_t*>(report.data()), report.size());
    if (!result.scan) continue;
    const ombrel_decode::Scan& scan = *result.scan;
    FUZZ_CHECK(!scan.data.empty());
    FUZZ_CHECK(scan.data.size() <= cap);
    FUZZ_CHECK(scan.data.size() <= fed_since_scan);
    FUZZ_CHECK(scan.aim_identifier.size() <= 3);
    for (const char c : scan.aim_identifier) FUZZ_CHECK(c > 0x20 && c < 0x7F);
    fed_since_scan = 0;
  }
  assembler.Reset();
  FUZZ_CHECK(!assembler.in_scan() && assembler.pending_bytes() == 0);
  return 0;
}
