// ParseHidReportDescriptor on arbitrary bytes. Input: the descriptor.
//
// Properties: a result is an error or a layout that a report of
// `report_bytes` bytes holds: every field inside it, Decoded Data of 8-bit
// elements, the single fields of count 1 and at most 32 bits, the report id
// byte first when there is one; IsBarcodeScannerDescriptor agrees with the
// walk; a descriptor that is also a keyboard's is never usable. ASan/UBSan
// catch any read past the input and any overflow.
#include "fuzz/fuzz_check.h"
#include "ombreld/devices/decode/hid_report_descriptor.h"

using ombrel_decode::HidField;

namespace {

bool Inside(const HidField& field, uint32_t report_bytes, uint32_t first_bit) {
  if (!field.present()) return true;
  return field.bit_offset >= first_bit &&
         uint64_t{field.bit_offset} + uint64_t{field.bit_size} * field.count <=
             uint64_t{report_bytes} * 8;
}

bool Single(const HidField& field, uint32_t low, uint32_t high) {
  return !field.present() || (field.count == 1 && field.bit_size >= low && field.bit_size <= high);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const ombrel_decode::HidDescriptorInfo info = ombrel_decode::ParseHidReportDescriptor(data, size);
  FUZZ_CHECK(ombrel_decode::IsBarcodeScannerDescriptor(data, size) ==
             (info.complete && info.barcode_scanner && !info.keyboard));
  if (!info.ok()) return 0;
  FUZZ_CHECK(info.barcode_scanner && !info.keyboard);
  const ombrel_decode::ScannedDataLayout& layout = info.layout;
  const uint32_t first_bit = layout.report_id != 0 ? 8 : 0;
  FUZZ_CHECK(layout.report_bytes <= ombrel_decode::kMaxHidReportBytes + 1);
  FUZZ_CHECK(layout.decoded_data.present() && layout.decoded_data.bit_size == 8);
  FUZZ_CHECK(Inside(layout.decoded_data, layout.report_bytes, first_bit));
  FUZZ_CHECK(Inside(layout.byte_count, layout.report_bytes, first_bit));
  FUZZ_CHECK(Inside(layout.continued, layout.report_bytes, first_bit));
  FUZZ_CHECK(Single(layout.byte_count, 1, 32));
  FUZZ_CHECK(Single(layout.continued, 1, 32));
  for (const HidField& field : layout.symbology) {
    FUZZ_CHECK(Inside(field, layout.report_bytes, first_bit));
    FUZZ_CHECK(Single(field, 8, 8));
  }
  return 0;
}
