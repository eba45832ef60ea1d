/*
 * Runs byte sequences through the HID report descriptor parser and checks both outcomes: where the
 * scanned data fields lie in a good descriptor, and the error text and device flags for a bad one.
 * Two tables drive this, with descriptors built from shared samples by joining, patching or
 * repeating bytes. The bad table also calls IsBarcodeScannerDescriptor on the same bytes and ties
 * its answer to the parser's flags. Two single tests cover the size limit, truncation at each byte
 * and a null pointer.
 */
#include "ombreld/devices/decode/hid_report_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/hid_descriptors.h"

using ombrel_decode::HidDescriptorInfo;
using ombrel_decode::HidField;
using ombrel_decode::ParseHidReportDescriptor;

namespace {

HidDescriptorInfo Parse(const std::vector<uint8_t>& bytes) {
  return ParseHidReportDescriptor(bytes.data(), bytes.size());
}

// offset/size/count, so a mismatch prints readably.
std::string Where(const HidField& field) {
  // The bit offset counts from the start of the report, with the id byte included where there is
  // one. A field the descriptor lacks prints "0/0/0", while "0/8/4" is a real field at the start.
  return std::to_string(field.bit_offset) + "/" + std::to_string(field.bit_size) + "/" +
         std::to_string(field.count);
}

// One good descriptor and the layout expected from it. A report_id of 0 means the data report has
// no id, and report_bytes includes the id byte when there is one.
struct LayoutCase {
  const char* name;
  std::vector<uint8_t> descriptor;
  uint8_t report_id;
  uint32_t report_bytes;
  const char* symbology[3];
  const char* decoded_data;
  const char* byte_count;
  const char* continued;
};

class DescriptorLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(DescriptorLayout, FindsTheScannedDataFields) {
  const LayoutCase& c = GetParam();
  const HidDescriptorInfo info = Parse(c.descriptor);
  // A failed parse stops here with the parser's message, before a layout that was not found is
  // compared.
  ASSERT_TRUE(info.ok()) << info.error;
  EXPECT_TRUE(info.barcode_scanner);
  EXPECT_EQ(info.layout.report_id, c.report_id);
  EXPECT_EQ(info.layout.report_bytes, c.report_bytes);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Where(info.layout.symbology[i]), c.symbology[i]) << i;
  EXPECT_EQ(Where(info.layout.decoded_data), c.decoded_data);
  EXPECT_EQ(Where(info.layout.byte_count), c.byte_count);
  EXPECT_EQ(Where(info.layout.continued), c.continued);
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A keyboard's descriptor: another application collection, its own report.
const std::vector<uint8_t> kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x09, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x06, 0x75, 0x08,
    0x26, 0xFF, 0x00, 0x19, 0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0};
// The same collection as a vendor-defined one (usage page 0xFF00, usage 1).
std::vector<uint8_t> VendorCollection() {
  // Replaces the keyboard's first two items, 4 bytes in all. Page 0xFF00 needs a 16-bit value, so
  // the new pair takes 5 bytes. The rest, from the Collection item on, is the keyboard's own.
  std::vector<uint8_t> bytes = {0x06, 0x00, 0xFF, 0x09, 0x01};
  bytes.insert(bytes.end(), kKeyboard.begin() + 4, kKeyboard.end());
  return bytes;
}
// Must stay below kKeyboard: these globals are initialised in order of definition, and
// VendorCollection reads it.
const std::vector<uint8_t> kVendorCollection = VendorCollection();
// A keypad's application collection (Generic Desktop 0x07).
std::vector<uint8_t> Keypad() {
  std::vector<uint8_t> bytes = kKeyboard;
  // Byte 3 is the value of the first Usage item, so Keyboard (0x06) becomes Keypad (0x07).
  bytes[3] = 0x07;
  return bytes;
}

// Offsets add up item by item. With ids and count, 8 bits of id, 8 of count and 24 of symbology
// put the data at bit 40; 56 data bytes and 2 of padding put the flag at 40 + 448 + 16 = 504, and
// its byte ends the report at 512 bits, or 64 bytes. In the unusual form the flag is at 8 + 16 + 3
// = 27. Where the usages outnumber the fields, Report Count 2 leaves the third usage, 0xFF,
// without one.
INSTANTIATE_TEST_SUITE_P(
    Walk, DescriptorLayout,
    testing::Values(
        LayoutCase{"ids_and_count", hid_descriptors::WithIdsAndCount(), 2, 64,
                   {"16/8/1", "24/8/1", "32/8/1"}, "40/8/56", "8/8/1", "504/1/1"},
        LayoutCase{"no_ids_no_count", hid_descriptors::NoIdsNoCount(), 0, 36,
                   {"0/8/1", "8/8/1", "16/8/1"}, "24/8/32", "0/0/0", "280/1/1"},
        LayoutCase{"unusual_forms", hid_descriptors::UnusualForms(), 7, 27,
                   {"32/8/1", "40/8/1", "48/8/1"}, "56/8/20", "8/16/1", "27/1/1"},
        // A vendor-defined collection first (where scanners keep their
        // settings): its report and its usages change nothing.
        LayoutCase{"after_a_vendor_collection",
                   Concat(kVendorCollection, hid_descriptors::WithIdsAndCount()),
                   2, 64, {"16/8/1", "24/8/1", "32/8/1"}, "40/8/56", "8/8/1", "504/1/1"},
        // Decoded Data given as 4 single usages, each its own field: one run.
        LayoutCase{"data_as_single_usages",
                   {0x05, 0x8C, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x04, 0x09, 0xFE,
                    0x09, 0xFE, 0x09, 0xFE, 0x09, 0xFE, 0x81, 0x02, 0xC0},
                   0, 4, {"0/0/0", "0/0/0", "0/0/0"}, "0/8/4", "0/0/0", "0/0/0"},
        // An array of another single usage is skipped, but moves the offsets.
        LayoutCase{"array_of_another_usage",
                   {0x05, 0x8C, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0x09, 0x20,
                    0x81, 0x00, 0x09, 0xFE, 0x95, 0x04, 0x81, 0x02, 0xC0},
                   0, 6, {"0/0/0", "0/0/0", "0/0/0"}, "16/8/4", "0/0/0", "0/0/0"},
        // Usage list longer than the count: only the fields that exist.
        LayoutCase{"more_usages_than_fields",
                   {0x05, 0x8C, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0x09, 0xFE,
                    0x09, 0xFB, 0x09, 0xFF, 0x81, 0x02, 0xC0},
                   0, 2, {"8/8/1", "0/0/0", "0/0/0"}, "0/8/1", "0/0/0", "0/0/0"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// One descriptor that gives no usable layout. The flags are expected beside the error because a
// collection can be recognised before the parse fails.
struct BadCase {
  const char* name;
  std::vector<uint8_t> descriptor;
  const char* error;     // a part of the message
  bool barcode_scanner;  // a Barcode Scanner collection was seen
  bool keyboard = false; // a Keyboard or Keypad collection was seen
};

class BadDescriptor : public testing::TestWithParam<BadCase> {};

TEST_P(BadDescriptor, GivesAClearError) {
  const BadCase& c = GetParam();
  const HidDescriptorInfo info = Parse(c.descriptor);
  EXPECT_FALSE(info.ok());
  EXPECT_NE(info.error.find(c.error), std::string::npos) << info.error;
  EXPECT_EQ(info.barcode_scanner, c.barcode_scanner);
  // ok() is false in each row here, so the probe check below goes by info.complete: whether the
  // walk reached the end, not whether a layout was found.
  EXPECT_EQ(info.keyboard, c.keyboard);
  // What the udev probe asks: a scanner, nothing that carries keystrokes, and
  // a descriptor walked to its end (a part that did not parse may hide either).
  EXPECT_EQ(ombrel_decode::IsBarcodeScannerDescriptor(c.descriptor.data(),
                                                      c.descriptor.size()),
            info.complete && c.barcode_scanner && !c.keyboard);
}

// Appends item to head the given number of times, then tail once, so a row can pass a nesting or
// length limit by count.
std::vector<uint8_t> Repeat(std::vector<uint8_t> head, const std::vector<uint8_t>& item,
                            int times, const std::vector<uint8_t>& tail = {}) {
  for (int i = 0; i < times; ++i) head.insert(head.end(), item.begin(), item.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Opens a Barcode Scanner application collection and leaves it open. A row meant to be judged
// after a full walk has to close it with 0xC0.
const std::vector<uint8_t> kScannerHead = {0x05, 0x8C, 0x09, 0x02, 0xA1, 0x01};

// In the row that adds up, each Input is 4096 bytes: four reach 16384 exactly and the fifth passes
// it. The overflow row asks for 256 times 4294967295 bits, a product that does not fit in 32 bits
// and must still be reported as too long. The short item cut off at byte 2 announces two data
// bytes and has one.
INSTANTIATE_TEST_SUITE_P(
    Hostile, BadDescriptor,
    testing::Values(
        BadCase{"empty", {}, "no Barcode Scanner application collection", false},
        BadCase{"keyboard", kKeyboard, "no Barcode Scanner application collection", false, true},
        // A point-of-sale keyboard with a scanner in the same interface: its
        // node carries keystrokes, whichever collection comes first.
        BadCase{"keyboard_then_scanner", Concat(kKeyboard, hid_descriptors::WithIdsAndCount()),
                "also a keyboard or keypad", true, true},
        BadCase{"scanner_then_keypad", Concat(hid_descriptors::NoIdsNoCount(), Keypad()),
                "also a keyboard or keypad", true, true},
        BadCase{"truncated_short_item", {0x05, 0x8C, 0x26, 0xFF}, "byte 2: truncated item",
                false},
        BadCase{"truncated_long_item", Concat(kScannerHead, {0xFE, 0x10, 0x00, 0x01}),
                "truncated long item", true},
        BadCase{"truncated_after_scanner",
                {0x05, 0x8C, 0x09, 0x02, 0xA1, 0x01, 0x0B, 0xFE, 0x00},
                "truncated item", true},
        BadCase{"report_size_above_256", Concat(kScannerHead, {0x76, 0x01, 0x01}),
                "Report Size 257", true},
        BadCase{"report_too_long",
                Concat(kScannerHead, {0x75, 0x08, 0x96, 0xFF, 0xFF, 0x09, 0xFE, 0x81, 0x02}),
                "longer than 16384 bytes", true},
        BadCase{"bit_count_overflows_32_bits",
                Concat(kScannerHead,
                       {0x76, 0x00, 0x01, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}),
                "longer than 16384 bytes", true},
        BadCase{"report_length_adds_up_past_the_limit",
                Repeat(kScannerHead, {0x75, 0x08, 0x96, 0x00, 0x10, 0x81, 0x03}, 5),
                "longer than 16384 bytes", true},
        BadCase{"push_too_deep", Repeat({}, {0xA4}, 40), "Push nested deeper", false},
        BadCase{"pop_without_push", {0xB4}, "Pop without Push", false},
        BadCase{"collections_too_deep", Repeat(kScannerHead, {0xA1, 0x02}, 70),
                "nested deeper than 64", true},
        BadCase{"end_without_collection", {0xC0}, "End Collection without Collection", false},
        BadCase{"collection_left_open", kScannerHead, "collection(s) left open", true},
        BadCase{"report_id_zero", {0x85, 0x00}, "Report ID 0", false},
        BadCase{"report_id_above_255", {0x86, 0x00, 0x01}, "Report ID 256", false},
        BadCase{"reserved_item_type", {0x0C}, "reserved type", false},
        BadCase{"unknown_main_tag", {0xD0}, "unknown main item tag", false},
        BadCase{"inverted_usage_range", Concat(kScannerHead, {0x19, 0xFE, 0x29, 0xFB}),
                "Usage Maximum below Usage Minimum", true},
        BadCase{"no_decoded_data", Concat(kScannerHead, {0xC0}), "no Decoded Data", true},
        BadCase{"decoded_data_of_16_bits",
                Concat(kScannerHead, {0x75, 0x10, 0x95, 0x04, 0x09, 0xFE, 0x81, 0x02, 0xC0}),
                "Decoded Data elements are 16 bits", true},
        BadCase{"symbology_of_4_bits",
                Concat(kScannerHead, {0x75, 0x04, 0x95, 0x01, 0x09, 0xFB, 0x81, 0x02, 0x75,
                                      0x08, 0x09, 0xFE, 0x81, 0x02, 0xC0}),
                "Symbology Identifier 1 elements are 4 bits", true},
        // Report ids declared after the data report, which then has none.
        BadCase{"ids_but_data_report_without_one",
                Concat(kScannerHead, {0x75, 0x08, 0x95, 0x04, 0x09, 0xFE, 0x81, 0x02, 0x85,
                                      0x03, 0x09, 0x20, 0x81, 0x02, 0xC0}),
                "has no Report ID", true}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(HidReportDescriptor, RefusesAnOversizedDescriptorWithoutWalkingIt) {
  std::vector<uint8_t> huge = hid_descriptors::WithIdsAndCount();
  // One byte over the limit, starting with a valid scanner descriptor. The message has to name the
  // limit, so an error raised while walking the items would not pass.
  huge.resize(ombrel_decode::kMaxHidDescriptorBytes + 1, 0x00);
  const HidDescriptorInfo info = Parse(huge);
  EXPECT_NE(info.error.find("more than the 65536 accepted"), std::string::npos) << info.error;
}

TEST(HidReportDescriptor, EveryPrefixOfAValidDescriptorIsSafe) {
  // Cut anywhere: an error or (at an item boundary after the last End
  // Collection) success, never a read past the end (ASan watches).
  const std::vector<uint8_t> full = hid_descriptors::UnusualForms();
  // The last byte closes the only collection, so no shorter prefix can succeed: it has no scanner
  // collection yet, ends inside an item or leaves the collection open. Each prefix gets its own
  // vector, so a read past its end would leave that buffer and not land in the rest of full.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<long>(cut));
    EXPECT_FALSE(Parse(prefix).ok()) << "cut at " << cut;
  }
  EXPECT_TRUE(Parse(full).ok());
  // A null pointer with a non-zero length has to come back as an error, without being read.
  EXPECT_FALSE(ParseHidReportDescriptor(nullptr, 12).ok());
}

}  // namespace
