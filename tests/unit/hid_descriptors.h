#ifndef TAVRIN_TESTS_UNIT_HID_DESCRIPTORS_H_
#define TAVRIN_TESTS_UNIT_HID_DESCRIPTORS_H_

#include <cstdint>
#include <vector>

// Report descriptors of HID point-of-sale barcode scanners, written from the
// HID usage tables for the decoder tests (and the fuzz seeds).
namespace hid_descriptors {

// Report id 2, 64 bytes: [0] id, [1] byte count, [2..4] AIM identifier,
// [5..60] data, [61..62] padding, [63] bit 0 continued. Before it a status
// input report (id 1) and an output report (id 4), which must move no
// offset of report 2.
inline std::vector<uint8_t> WithIdsAndCount() {
  return {
      0x05, 0x8C,        // Usage Page (Barcode Scanner)
      0x09, 0x02,        // Usage (Barcode Scanner)
      0xA1, 0x01,        // Collection (Application)
      0x85, 0x01,        //   Report ID (1): a status report
      0x09, 0x20,        //   Usage (0x20)
      0x75, 0x08,        //   Report Size (8)
      0x95, 0x04,        //   Report Count (4)
      0x81, 0x02,        //   Input (Data, Variable)
      0x85, 0x04,        //   Report ID (4): an output report
      0x09, 0x30,        //   Usage (0x30)
      0x95, 0x08,        //   Report Count (8)
      0x91, 0x02,        //   Output (Data, Variable)
      0x09, 0x12,        //   Usage (Scanned Data Report)
      0xA1, 0x02,        //   Collection (Logical)
      0x85, 0x02,        //     Report ID (2)
      0x15, 0x00,        //     Logical Minimum (0)
      0x26, 0xFF, 0x00,  //     Logical Maximum (255)
      0x75, 0x08,        //     Report Size (8)
      0x95, 0x01,        //     Report Count (1)
      0x05, 0x01,        //     Usage Page (Generic Desktop)
      0x09, 0x3B,        //     Usage (Byte Count)
      0x81, 0x02,        //     Input (Data, Variable)
      0x05, 0x8C,        //     Usage Page (Barcode Scanner)
      0x09, 0xFB,        //     Usage (Symbology Identifier 1)
      0x09, 0xFC,        //     Usage (Symbology Identifier 2)
      0x09, 0xFD,        //     Usage (Symbology Identifier 3)
      0x95, 0x03,        //     Report Count (3)
      0x81, 0x02,        //     Input (Data, Variable)
      0x09, 0xFE,        //     Usage (Decoded Data)
      0x95, 0x38,        //     Report Count (56)
      0x82, 0x02, 0x01,  //     Input (Data, Variable, Buffered Bytes)
      0x95, 0x02,        //     Report Count (2)
      0x81, 0x03,        //     Input (Constant): padding
      0x75, 0x01,        //     Report Size (1)
      0x95, 0x01,        //     Report Count (1)
      0x25, 0x01,        //     Logical Maximum (1)
      0x09, 0xFF,        //     Usage (Decoded Data Continued)
      0x81, 0x02,        //     Input (Data, Variable)
      0x95, 0x07,        //     Report Count (7)
      0x81, 0x03,        //     Input (Constant): padding
      0xC0,              //   End Collection
      0xC0,              // End Collection
  };
}

// No report ids, no byte count, 36 bytes: [0..2] AIM identifier, [3..34]
// data, [35] bit 0 continued.
inline std::vector<uint8_t> NoIdsNoCount() {
  return {
      0x05, 0x8C,  // Usage Page (Barcode Scanner)
      0x09, 0x02,  // Usage (Barcode Scanner)
      0xA1, 0x01,  // Collection (Application)
      0x09, 0x12,  //   Usage (Scanned Data Report)
      0xA1, 0x02,  //   Collection (Logical)
      0x75, 0x08,  //     Report Size (8)
      0x95, 0x03,  //     Report Count (3)
      0x09, 0xFB,  //     Usage (Symbology Identifier 1)
      0x09, 0xFC,  //     Usage (Symbology Identifier 2)
      0x09, 0xFD,  //     Usage (Symbology Identifier 3)
      0x81, 0x02,  //     Input (Data, Variable)
      0x95, 0x20,  //     Report Count (32)
      0x09, 0xFE,  //     Usage (Decoded Data)
      0x81, 0x02,  //     Input (Data, Variable)
      0x75, 0x01,  //     Report Size (1)
      0x95, 0x01,  //     Report Count (1)
      0x09, 0xFF,  //     Usage (Decoded Data Continued)
      0x81, 0x02,  //     Input (Data, Variable)
      0x95, 0x07,  //     Report Count (7)
      0x81, 0x03,  //     Input (Constant): padding
      0xC0,        //   End Collection
      0xC0,        // End Collection
  };
}

// The unusual forms a descriptor may take: Usage Page after the Usages it
// applies to, extended (32-bit) usages, Usage Minimum/Maximum, Push/Pop, a
// 16-bit byte count, the data as an array item, no Scanned Data Report
// collection, a long item, and the continued flag in the middle of a byte.
// Report id 7, 27 bytes: [0] id, [1..2] byte count, 3 padding bits, the
// continued flag at bit 27, 4 padding bits, [4..6] AIM identifier, [7..26]
// data.
inline std::vector<uint8_t> UnusualForms() {
  return {
      0x0B, 0x02, 0x00, 0x8C, 0x00,  // Usage (Barcode Scanner, extended)
      0xA1, 0x01,                    // Collection (Application)
      0xFE, 0x02, 0xF0, 0xAA, 0xBB,  //   a long item, 2 data bytes
      0x85, 0x07,                    //   Report ID (7)
      0xA4,                          //   Push
      0x09, 0x3B,                    //   Usage (Byte Count) ...
      0x05, 0x01,                    //   ... Usage Page (Generic Desktop) after it
      0x75, 0x10,                    //   Report Size (16)
      0x95, 0x01,                    //   Report Count (1)
      0x81, 0x02,                    //   Input (Data, Variable)
      0xB4,                          //   Pop: Report Size 0, page 0 again
      0x75, 0x01,                    //   Report Size (1)
      0x95, 0x03,                    //   Report Count (3)
      0x81, 0x01,                    //   Input (Constant)
      0x0B, 0xFF, 0x00, 0x8C, 0x00,  //   Usage (Decoded Data Continued, extended)
      0x95, 0x01,                    //   Report Count (1)
      0x81, 0x02,                    //   Input (Data, Variable)
      0x95, 0x04,                    //   Report Count (4)
      0x81, 0x01,                    //   Input (Constant)
      0x05, 0x8C,                    //   Usage Page (Barcode Scanner)
      0x19, 0xFB,                    //   Usage Minimum (Symbology Identifier 1)
      0x29, 0xFD,                    //   Usage Maximum (Symbology Identifier 3)
      0x75, 0x08,                    //   Report Size (8)
      0x95, 0x03,                    //   Report Count (3)
      0x81, 0x02,                    //   Input (Data, Variable)
      0x09, 0xFE,                    //   Usage (Decoded Data)
      0x95, 0x14,                    //   Report Count (20)
      0x81, 0x00,                    //   Input (Data, Array)
      0xC0,                          // End Collection
  };
}

}  // namespace hid_descriptors

#endif  // TAVRIN_TESTS_UNIT_HID_DESCRIPTORS_H_
