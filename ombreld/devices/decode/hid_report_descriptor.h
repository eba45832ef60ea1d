#ifndef TAVRIN_OMBRELD_DEVICES_DECODE_HID_REPORT_DESCRIPTOR_H_
#define TAVRIN_OMBRELD_DEVICES_DECODE_HID_REPORT_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Walks a HID report descriptor (as HIDIOCGRDESC or sysfs `report_descriptor`
// gives it) and finds where a point-of-sale barcode scanner puts a scan: the
// input report that carries Decoded Data (usage page 0x8C, usage 0xFE) inside
// an application collection Barcode Scanner (0x8C:0x02), preferring one
// inside a Scanned Data Report collection (0x8C:0x12), and in that report
// the Symbology Identifier 1-3 (0x8C:0xFB..0xFD), the Byte Count (Generic
// Desktop 0x01:0x3B) and the Decoded Data Continued flag (0x8C:0xFF).
//
// Offsets come from the descriptor alone: short and long items, Push/Pop,
// Report ID, Usage Page given before or after the Usages (it is applied at
// the main item), extended 32-bit usages, Usage Minimum/Maximum, nested
// collections, and the bits of every Input item of the report, padding
// included.
//
// The descriptor is outside input: a truncated item, a Report Size above 256
// bits, a report longer than 16 KiB, Push/Pop or collections nested deeper
// than 32/64 levels, unbalanced collections, a Report ID of 0 or above 255
// and a descriptor above 64 KiB are reported as errors; nothing is read
// outside the given bytes and no arithmetic overflows.
//
// Thread contract: pure functions; safe from any thread.

namespace ombrel_decode {

// Where one field of a report lies. Offsets count bits from the first bit of
// the report as hidraw delivers it, so when the descriptor uses report ids
// the id byte is bits 0-7 and the first field starts at bit 8. Bits are in
// HID order: bit n is bit (n % 8) of byte (n / 8), values little-endian.
struct HidField {
  uint32_t bit_offset = 0;  // of the first element
  uint32_t bit_size = 0;    // of one element (Report Size)
  uint32_t count = 0;       // elements; 0 when the report lacks the field

  bool present() const { return count != 0; }
};

// The Scanned Data Report of a HID point-of-sale barcode scanner.
struct ScannedDataLayout {
  // The report id, or 0 when the descriptor uses no report ids (hidraw then
  // delivers the report without an id byte).
  uint8_t report_id = 0;
  // The report's length as one hidraw read returns it, the id byte included.
  uint32_t report_bytes = 0;
  // Symbology Identifier 1, 2, 3 (the AIM identifier "]", code, modifier):
  // 8 bits and count 1 each when present.
  HidField symbology[3];
  // Decoded Data: always present, 8-bit elements; `count` is the room for
  // data bytes in one report.
  HidField decoded_data;
  // Byte Count: how many Decoded Data bytes of this report are valid. Count
  // 1 and 1 to 32 bits when present.
  HidField byte_count;
  // Decoded Data Continued: nonzero when the scan goes on in the next
  // report. Count 1 and 1 to 32 bits when present.
  HidField continued;
};

struct HidDescriptorInfo {
  // True when the descriptor opens an application collection Barcode
  // Scanner (0x8C:0x02) before any error, so a caller can tell "not a
  // scanner" from "a scanner whose descriptor we cannot use".
  bool barcode_scanner = false;
  // True when the descriptor (up to any error) also opens an application
  // collection Keyboard or Keypad (Generic Desktop 0x06, 0x07), or has an
  // Input item with usages of the Keyboard/Keypad page (0x07) inside an
  // application collection that the kernel's HID input layer binds (Generic
  // Desktop pointer to multi-axis, System Control, Wireless Radio Controls,
  // System Multi-Axis; Consumer Control; the Digitizers page): the node then
  // carries keystrokes, and a barcode scanner there is refused with an error.
  bool keyboard = false;
  // True when every byte of the descriptor was walked without an error:
  // only then does `keyboard` speak for the whole descriptor.
  bool complete = false;
  // Valid only when `error` is empty.
  ScannedDataLayout layout;
  // Empty on success; otherwise what is wrong, with the byte offset where it
  // applies ("HID report descriptor: byte 17: truncated item: 2 data bytes
  // announced, 1 left"). Also set, with barcode_scanner false, for a valid
  // descriptor of another kind of device.
  std::string error;

  bool ok() const { return error.empty(); }
};

// Limits on outside input (see above).
constexpr std::size_t kMaxHidDescriptorBytes = 64 * 1024;
constexpr uint32_t kMaxHidReportBytes = 16 * 1024;

// Walks `size` bytes at `data` (nullptr is fine when size is 0).
HidDescriptorInfo ParseHidReportDescriptor(const uint8_t* data, std::size_t size);

// True when the whole descriptor is well formed, opens an application
// collection Barcode Scanner (0x8C:0x02) and carries no keystrokes (see
// `keyboard`): the hidraw node is a HID point-of-sale barcode scanner, and
// nothing else, whether or not its scanned-data report can be used.
bool IsBarcodeScannerDescriptor(const uint8_t* data, std::size_t size);

}  // namespace ombrel_decode

#endif  // TAVRIN_OMBRELD_DEVICES_DECODE_HID_REPORT_DESCRIPTOR_H_
