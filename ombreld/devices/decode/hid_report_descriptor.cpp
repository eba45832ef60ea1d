/*
 * Walks a HID report descriptor item by item and works out where a barcode scanner's input report
 * holds its decoded data, byte count, continuation flag and symbology characters. Walker::Run()
 * drives it: Walk() splits the bytes into items, global and local items build up state, and each
 * main item consumes that state. Input items advance a bit offset per report ID and pass the
 * fields looked for to Note(). Only after a complete walk does Choose() pick one report and turn
 * its fields into the layout. Failures come back as text in HidDescriptorInfo::error, and the walk
 * stops at the first one.
 */
#include "ombreld/devices/decode/hid_report_descriptor.h"

#include <array>
#include <optional>
#include <vector>

namespace ombrel_decode {
namespace {

constexpr uint32_t kPagePos = 0x8C;
constexpr uint32_t kPageGenericDesktop = 0x01;
// Page in the upper 16 bits, id in the lower: Usage(0x8C, 0xFE) is 0x008C00FE. Usages of one page
// are therefore contiguous and can be compared as ranges.
constexpr uint32_t Usage(uint32_t page, uint32_t id) { return (page << 16) | id; }
constexpr uint32_t kBarcodeScanner = Usage(kPagePos, 0x02);
constexpr uint32_t kScannedDataReport = Usage(kPagePos, 0x12);
constexpr uint32_t kSymbologyIdentifier1 = Usage(kPagePos, 0xFB);
constexpr uint32_t kDecodedData = Usage(kPagePos, 0xFE);
constexpr uint32_t kDecodedDataContinued = Usage(kPagePos, 0xFF);
constexpr uint32_t kByteCount = Usage(kPageGenericDesktop, 0x3B);
constexpr uint32_t kKeyboard = Usage(kPageGenericDesktop, 0x06);
constexpr uint32_t kKeypad = Usage(kPageGenericDesktop, 0x07);
// A bare page number, compared with the upper half of a usage. kKeypad has the same 0x07, but as
// an id on the Generic Desktop page.
constexpr uint32_t kPageKeyboard = 0x07;

// Application collections whose Input items the kernel's HID input layer
// turns into input events (keys among them, whatever the collection is
// called).
bool InputLayerBinds(uint32_t application) {
  const uint32_t page = application >> 16;
  const uint32_t id = application & 0xFFFF;
  // An application of 0 (no application collection, or one without a usage) has page 0 and ends up
  // false.
  if (page == kPageGenericDesktop) {
    return (id >= 0x01 && id <= 0x08) || id == 0x0C || id == 0x0E || id == 0x80;
  }
  if (page == 0x0C) return id == 0x01;  // Consumer Control
  return page == 0x0D;                   // Digitizers
}
// The usages of the fields looked for; Note() takes only these.
constexpr uint32_t kWanted[] = {kSymbologyIdentifier1, kSymbologyIdentifier1 + 1,
                                kSymbologyIdentifier1 + 2, kDecodedData,
                                kDecodedDataContinued, kByteCount};

// Nesting limits, so that a descriptor cannot grow the two stacks at will: the 33rd open Push and
// the 65th open collection fail.
constexpr std::size_t kMaxGlobalStack = 32;
constexpr std::size_t kMaxCollectionDepth = 64;
constexpr uint32_t kMaxReportSize = 256;
// In bits, as the input offsets are, and 64 bits wide so that the comparison in InputItem() is
// done without overflow.
constexpr uint64_t kMaxReportBits = uint64_t{kMaxHidReportBytes} * 8;

// Item types and tags (HID 1.11, 6.2.2).
enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };
enum MainTag : uint8_t { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB,
                         kEndCollection = 0xC };
enum GlobalTag : uint8_t { kUsagePage = 0x0, kReportSize = 0x7, kReportId = 0x8,
                           kReportCount = 0x9, kPush = 0xA, kPop = 0xB };
enum LocalTag : uint8_t { kUsage = 0x0, kUsageMinimum = 0x1, kUsageMaximum = 0x2 };
constexpr uint8_t kCollectionApplication = 0x01;

// State that stays in force across main items until an item changes it; Push and Pop save and
// restore it as a whole. A report_id of 0 means that none is in force, since a Report ID item of 0
// is rejected.
struct Globals {
  uint32_t usage_page = 0;
  uint32_t report_size = 0;
  uint32_t report_count = 0;
  uint32_t report_id = 0;
};

// A local usage as written: a 1-2 byte usage takes the Usage Page in force
// at the main item; a 4-byte one carries its own page.
struct LocalUsage {
  uint32_t value = 0;
  bool extended = false;
};
struct LocalRange {
  LocalUsage first, last;  // the same for a single Usage
};
// Both ends are inclusive. ResolvedUsages() yields only ranges with first <= last on a single
// page, which the length computation in InputItem() relies on.
struct UsageRange {
  uint32_t first = 0;  // full 32-bit usages
  uint32_t last = 0;
};

// The interesting fields of one report, first occurrence each.
struct ReportFields {
  // Indexed by usage minus kSymbologyIdentifier1, so 0xFB, 0xFC and 0xFD are 0, 1 and 2. Bit
  // offsets in this struct do not count a leading report ID byte; Choose() adds it.
  std::optional<HidField> symbology[3];
  std::optional<HidField> decoded_data;
  bool decoded_in_scanned_data_collection = false;
  std::optional<HidField> byte_count;
  std::optional<HidField> continued;
};

// Serves one descriptor: nothing resets the state, so Run() is called once per object. The bytes
// are borrowed, not copied, and must outlive the call.
class Walker {
 public:
  Walker(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  HidDescriptorInfo Run() {
    HidDescriptorInfo info;
    if (size_ > kMaxHidDescriptorBytes) {
      info.error = "HID report descriptor: " + std::to_string(size_) +
                   " bytes, more than the " + std::to_string(kMaxHidDescriptorBytes) +
                   " accepted";
      return info;
    }
    const bool walked = Walk();
    // Copied before the result of the walk is looked at, so after a failure the flags tell what
    // was found up to the bad item. `complete` speaks of the walk alone: a descriptor refused
    // below still has it set.
    info.barcode_scanner = barcode_scanner_;
    info.keyboard = keyboard_;
    info.complete = walked;
    if (!walked) {
      info.error = error_;
      return info;
    }
    // Tested before the missing-scanner case and only for interfaces that are both. A plain
    // keyboard gets the "no Barcode Scanner" message instead.
    if (barcode_scanner_ && keyboard_) {
      info.error =
          "HID report descriptor: the interface is also a keyboard or keypad (an application "
          "collection Generic Desktop 0x06 or 0x07, or Keyboard/Keypad usages in an input "
          "collection), whose reports carry keystrokes: refused";
      return info;
    }
    if (!barcode_scanner_) {
      info.error =
          "HID report descriptor: no Barcode Scanner application collection (usage page 0x8C, "
          "usage 0x02)";
      return info;
    }
    // Has to follow the full walk: the length of a report is known only once its last Input item
    // has been counted.
    Choose(&info);
    return info;
  }

 private:
  // Returns false so that a handler can record the error and stop the walk in one statement. `at`
  // is the offset of the item's prefix byte, or the descriptor size for collections left open.
  bool Fail(std::size_t at, const std::string& what) {
    error_ = "HID report descriptor: byte " + std::to_string(at) + ": " + what;
    return false;
  }

  bool Walk() {
    std::size_t at = 0;
    while (at < size_) {
      const std::size_t item_start = at;
      const uint8_t prefix = data_[at++];
      // Must be tested before the prefix is split: as a short item 0xFE would read as type 3 and
      // be rejected as reserved.
      if (prefix == 0xFE) {  // long item: size, tag, data; no tag is defined
        // `at` never exceeds size_, so the subtraction cannot wrap; adding to `at` instead would
        // need an overflow argument of its own.
        if (size_ - at < 2) return Fail(item_start, "truncated long item header");
        const std::size_t length = data_[at];
        at += 2;
        if (size_ - at < length) {
          return Fail(item_start, "truncated long item: " + std::to_string(length) +
                                      " data bytes announced, " + std::to_string(size_ - at) +
                                      " left");
        }
        at += length;
        continue;
      }
      // Size code 3 means four bytes, not three. For example, prefix 0x75 splits into size code 1,
      // type 1 (global) and tag 7: a Report Size with one data byte.
      static constexpr std::size_t kDataBytes[4] = {0, 1, 2, 4};
      const std::size_t length = kDataBytes[prefix & 0x3];
      if (size_ - at < length) {
        return Fail(item_start, "truncated item: " + std::to_string(length) +
                                    " data bytes announced, " + std::to_string(size_ - at) +
                                    " left");
      }
      // Little-endian and zero-extended: data bytes 00 01 give 256, and an item without data gives
      // 0.
      uint32_t value = 0;
      for (std::size_t i = 0; i < length; ++i) value |= uint32_t{data_[at + i]} << (8 * i);
      at += length;
      const auto type = static_cast<ItemType>((prefix >> 2) & 0x3);
      const auto tag = static_cast<uint8_t>(prefix >> 4);
      bool ok = true;
      switch (type) {
        case kMain: ok = MainItem(item_start, tag, value); break;
        case kGlobal: ok = GlobalItem(item_start, tag, value, length); break;
        case kLocal: ok = LocalItem(item_start, tag, value, length); break;
        case kReserved: ok = Fail(item_start, "item of the reserved type 3"); break;
      }
      if (!ok) return false;
    }
    if (!collections_.empty()) {
      return Fail(size_, std::to_string(collections_.size()) + " collection(s) left open");
    }
    return true;
  }

  bool GlobalItem(std::size_t at, uint8_t tag, uint32_t value, std::size_t length) {
    switch (tag) {
      case kUsagePage: globals_.usage_page = value & 0xFFFF; break;
      case kReportSize:
        if (value > kMaxReportSize) {
          return Fail(at, "Report Size " + std::to_string(value) + " above " +
                              std::to_string(kMaxReportSize) + " bits");
        }
        globals_.report_size = value;
        break;
      // Not limited here, because only the product with Report Size matters; InputItem() checks
      // that.
      case kReportCount: globals_.report_count = value; break;
      case kReportId:
        // The upper limit also keeps the id a valid index into the 256-entry input_bits_ and
        // fields_.
        if (length == 0 || value == 0 || value > 0xFF) {
          return Fail(at, "Report ID " + std::to_string(value) + " outside 1 to 255");
        }
        globals_.report_id = value;
        // Kept outside Globals so that a Pop cannot undo it: once any Report ID appears, reports
        // are taken to start with an ID byte.
        uses_report_ids_ = true;
        break;
      case kPush:
        if (stack_.size() >= kMaxGlobalStack) {
          return Fail(at, "Push nested deeper than " + std::to_string(kMaxGlobalStack));
        }
        stack_.push_back(globals_);
        break;
      case kPop:
        if (stack_.empty()) return Fail(at, "Pop without Push");
        globals_ = stack_.back();
        stack_.pop_back();
        break;
      default: break;  // logical/physical extents, units: not needed
    }
    return true;
  }

  bool LocalItem(std::size_t at, uint8_t tag, uint32_t value, std::size_t length) {
    // The length decides, not the value. Under page 0x8C, 09 FE is a short usage that resolves to
    // 0x008C00FE, while 0B FE 00 8C 00 spells out the same usage and ignores the page.
    const LocalUsage usage{value, length == 4};
    switch (tag) {
      case kUsage: usages_.push_back({usage, usage}); break;
      case kUsageMinimum: minimum_ = usage; break;
      case kUsageMaximum:
        if (!minimum_) break;  // a maximum alone names nothing
        // Both ends are resolved against the page in force at this item, which lets a short usage
        // be compared with an extended one.
        if (Resolve(usage) < Resolve(*minimum_) ||
            (Resolve(usage) >> 16) != (Resolve(*minimum_) >> 16)) {
          return Fail(at, "Usage Maximum below Usage Minimum or on another page");
        }
        usages_.push_back({*minimum_, usage});
        // Each Maximum uses up its Minimum, so a second Maximum without a new Minimum is ignored.
        minimum_.reset();
        break;
      default: break;  // designators, strings, delimiters
    }
    return true;
  }

  uint32_t Resolve(const LocalUsage& usage) const {
    return usage.extended ? usage.value : Usage(globals_.usage_page, usage.value & 0xFFFF);
  }

  // The local usages in declaration order, resolved against the Usage Page
  // in force now (at the main item).
  std::vector<UsageRange> ResolvedUsages() const {
    std::vector<UsageRange> ranges;
    ranges.reserve(usages_.size());
    for (const LocalRange& range : usages_) {
      const UsageRange resolved{Resolve(range.first), Resolve(range.last)};
      // Checked when the Maximum came; the page may have changed since.
      if (resolved.last < resolved.first || (resolved.last >> 16) != (resolved.first >> 16)) {
        // For example, extended minimum 0x008C00FB with short maximum 0xFD is valid under page
        // 0x8C, but if the page becomes 0x01 before the main item, the maximum resolves to
        // 0x000100FD. Keeping that range would make its length wrap.
        continue;
      }
      ranges.push_back(resolved);
    }
    return ranges;
  }

  void ClearLocals() {
    usages_.clear();
    minimum_.reset();
  }

  bool MainItem(std::size_t at, uint8_t tag, uint32_t value) {
    bool ok = true;
    switch (tag) {
      case kCollection: ok = OpenCollection(at, value); break;
      case kEndCollection:
        if (collections_.empty()) {
          ok = Fail(at, "End Collection without Collection");
          break;
        }
        // Undoes what OpenCollection() counted for this kind. collections_ and applications_ grow
        // and shrink together, so one emptiness check covers both.
        if (collections_.back() == kBarcodeApplication) --in_barcode_application_;
        if (collections_.back() == kScannedData) --in_scanned_data_;
        collections_.pop_back();
        applications_.pop_back();
        break;
      case kInput: ok = InputItem(at, value); break;
      case kOutput:
      case kFeature: break;  // separate reports; they move no input offset
      default: ok = Fail(at, "unknown main item tag " + std::to_string(tag)); break;
    }
    // Local items apply to one main item only. Clearing after every kind, Output and End
    // Collection included, keeps their usages from naming the fields of the next Input.
    ClearLocals();
    return ok;
  }

  // What End Collection has to undo when the collection closes.
  enum CollectionKind : uint8_t { kOther, kBarcodeApplication, kScannedData };

  bool OpenCollection(std::size_t at, uint32_t type) {
    if (collections_.size() >= kMaxCollectionDepth) {
      return Fail(at, "collections nested deeper than " + std::to_string(kMaxCollectionDepth));
    }
    const std::vector<UsageRange> usages = ResolvedUsages();
    // The first usage names the collection; 0 stands for none and matches no usage tested below.
    const uint32_t usage = usages.empty() ? 0 : usages.front().first;
    CollectionKind kind = kOther;
    if ((type & 0xFF) == kCollectionApplication && (usage == kKeyboard || usage == kKeypad)) {
      keyboard_ = true;
    }
    // The innermost application collection is the one an Input item
    // belongs to.
    applications_.push_back((type & 0xFF) == kCollectionApplication
                                ? usage
                                : applications_.empty() ? 0 : applications_.back());
    // Counters rather than flags, because such collections may nest: closing an inner one must not
    // end the outer one.
    if ((type & 0xFF) == kCollectionApplication && usage == kBarcodeScanner) {
      kind = kBarcodeApplication;
      ++in_barcode_application_;
      barcode_scanner_ = true;
    } else if (usage == kScannedDataReport && in_barcode_application_ > 0) {
      kind = kScannedData;
      ++in_scanned_data_;
    }
    collections_.push_back(kind);
    return true;
  }

  bool InputItem(std::size_t at, uint32_t flags) {
    const uint32_t id = globals_.report_id;
    const uint64_t bits = uint64_t{globals_.report_size} * globals_.report_count;
    // Each report ID has its own offset, so items of different reports may alternate. After three
    // 8-bit fields the next field of that report starts at bit 24, while another report still
    // starts at 0.
    const uint64_t offset = input_bits_[id];
    if (offset + bits > kMaxReportBits) {
      return Fail(at, "input report " + std::to_string(id) + " longer than " +
                          std::to_string(kMaxHidReportBytes) + " bytes");
    }
    // Advanced before any early return: padding and items outside the scanner collection yield no
    // field but still take up room ahead of later ones.
    input_bits_[id] = offset + bits;
    // Comes before the constant and scanner tests below, so keyboard usages count in any
    // collection that the input layer binds, not just in the scanner's.
    if (!applications_.empty() && InputLayerBinds(applications_.back())) {
      for (const UsageRange& range : ResolvedUsages()) {
        if ((range.first >> 16) == kPageKeyboard) keyboard_ = true;
      }
    }
    const bool constant = flags & 0x1;
    const bool variable = flags & 0x2;
    // The zero-bits test also stops an item with Report Size 0 and a huge Report Count from
    // yielding fields.
    if (constant || bits == 0 || in_barcode_application_ == 0) return true;

    const std::vector<UsageRange> usages = ResolvedUsages();
    if (usages.empty()) return true;
    // A variable item gives field i the i-th usage, the last one repeated;
    // an array item is data only when it names a single usage (a buffer of
    // bytes), which then covers all its fields.
    const uint32_t count = globals_.report_count;
    ReportFields& report = fields_[id];
    if (!variable) {
      if (usages.size() != 1 || usages[0].first != usages[0].last) return true;
      for (const uint32_t wanted : kWanted) {
        if (usages[0].first == wanted) Note(&report, wanted, offset, 0, count);
      }
      return true;
    }
    // Element number of the current range's first usage. With single usages 0xFB, 0xFC, 0xFD, 0xFE
    // and a count of 10, Decoded Data is reached at index 3 and, as the last usage, takes elements
    // 3 to 9: with 8-bit elements, bit 24 of the item and a count of 7.
    uint64_t index = 0;
    for (std::size_t r = 0; r < usages.size() && index < count; ++r) {
      const UsageRange& range = usages[r];
      const uint64_t range_length = uint64_t{range.last} - range.first + 1;
      const bool last_range = r + 1 == usages.size();
      for (const uint32_t wanted : kWanted) {
        if (wanted < range.first || wanted > range.last) continue;
        const uint64_t field = index + (wanted - range.first);
        // The list may name more usages than the item has elements; the surplus has no place in
        // the report.
        if (field >= count) continue;
        // The last usage of the list also names every field after it.
        const bool repeats = last_range && wanted == range.last;
        const uint64_t fields = repeats ? count - field : 1;
        Note(&report, wanted, offset, field, fields);
      }
      index += range_length;
    }
    return true;
  }

  // Records `fields` elements of `usage` starting at element `field` of an
  // item at `offset`; an element right after an earlier run of Decoded Data
  // in the same report extends it (a list of single Decoded Data usages).
  void Note(ReportFields* report, uint32_t usage, uint64_t offset, uint64_t field,
            uint64_t fields) {
    HidField found;
    found.bit_offset = static_cast<uint32_t>(offset + field * globals_.report_size);
    found.bit_size = globals_.report_size;
    found.count = static_cast<uint32_t>(fields);
    std::optional<HidField>* slot = nullptr;
    if (usage == kDecodedData) {
      std::optional<HidField>& data = report->decoded_data;
      if (data && data->bit_size == found.bit_size &&
          uint64_t{data->bit_offset} + uint64_t{data->count} * data->bit_size ==
              found.bit_offset) {
        // Three single 8-bit Decoded Data elements at bits 24, 32 and 40 thus end as one field at
        // bit 24 with a count of 3.
        data->count += found.count;
        return;
      }
      slot = &data;
      // Judged by the first run alone; a later, separate run changes neither the field nor this
      // flag.
      if (!data) report->decoded_in_scanned_data_collection = in_scanned_data_ > 0;
    } else if (usage == kByteCount) {
      slot = &report->byte_count;
    } else if (usage == kDecodedDataContinued) {
      slot = &report->continued;
    } else {
      slot = &report->symbology[usage - kSymbologyIdentifier1];
    }
    // The first occurrence in a report wins; repeats are dropped.
    if (!*slot) *slot = found;
  }

  // Picks the scanned-data report and checks its fields.
  void Choose(HidDescriptorInfo* info) const {
    // The first pass accepts only Decoded Data inside a Scanned Data Report collection, the second
    // takes it from anywhere in the scanner collection. Within a pass the lowest report ID wins.
    int chosen = -1;
    for (int pass = 0; pass < 2 && chosen < 0; ++pass) {
      for (int id = 0; id < 256 && chosen < 0; ++id) {
        const ReportFields& report = fields_[id];
        if (report.decoded_data && (pass == 1 || report.decoded_in_scanned_data_collection)) {
          chosen = id;
        }
      }
    }
    if (chosen < 0) {
      info->error =
          "HID report descriptor: the Barcode Scanner collection has no Decoded Data input "
          "field (usage page 0x8C, usage 0xFE)";
      return;
    }
    if (uses_report_ids_ && chosen == 0) {
      info->error =
          "HID report descriptor: the Decoded Data report has no Report ID although the "
          "descriptor uses report ids";
      return;
    }
    const ReportFields& report = fields_[chosen];
    // The walk counted offsets from the first Input item, but a report that carries an ID has that
    // byte in front: a field at bit 24 moves to bit 32.
    const uint32_t id_bits = uses_report_ids_ ? 8 : 0;
    auto place = [id_bits](const std::optional<HidField>& field, bool single) {
      HidField placed;
      if (!field) return placed;
      placed = *field;
      placed.bit_offset += id_bits;
      if (single) placed.count = 1;
      return placed;
    };
    ScannedDataLayout& layout = info->layout;
    layout.report_id = static_cast<uint8_t>(chosen);
    // Rounded up to whole bytes and including padding: 505 input bits make 64 bytes, or 65 with
    // the ID byte.
    layout.report_bytes = static_cast<uint32_t>((input_bits_[chosen] + 7) / 8) + id_bits / 8;
    layout.decoded_data = place(report.decoded_data, false);
    layout.byte_count = place(report.byte_count, true);
    layout.continued = place(report.continued, true);
    for (int i = 0; i < 3; ++i) layout.symbology[i] = place(report.symbology[i], true);

    // Keeps the first error and skips absent fields. The layout is already filled in by then, so a
    // caller has to look at `error` before using it.
    auto check = [info](const HidField& field, const char* name, uint32_t low, uint32_t high) {
      if (!info->error.empty() || !field.present()) return;
      if (field.bit_size < low || field.bit_size > high) {
        info->error = std::string("HID report descriptor: ") + name + " elements are " +
                      std::to_string(field.bit_size) + " bits; expected " +
                      (low == high ? std::to_string(low)
                                   : std::to_string(low) + " to " + std::to_string(high));
      }
    };
    check(layout.decoded_data, "Decoded Data", 8, 8);
    check(layout.symbology[0], "Symbology Identifier 1", 8, 8);
    check(layout.symbology[1], "Symbology Identifier 2", 8, 8);
    check(layout.symbology[2], "Symbology Identifier 3", 8, 8);
    // These two are read as numbers, not characters, so widths other than a byte are accepted.
    check(layout.byte_count, "Byte Count", 1, 32);
    check(layout.continued, "Decoded Data Continued", 1, 32);
  }

  const uint8_t* data_;
  std::size_t size_;
  std::string error_;

  Globals globals_;
  std::vector<Globals> stack_;
  // Usage items and Usage Minimum/Maximum pairs in declaration order.
  std::vector<LocalRange> usages_;
  // A Usage Minimum still waiting for its Maximum; a newer Minimum replaces it.
  std::optional<LocalUsage> minimum_;
  std::vector<CollectionKind> collections_;
  std::vector<uint32_t> applications_;  // per open collection, its application
  int in_barcode_application_ = 0;
  int in_scanned_data_ = 0;
  bool barcode_scanner_ = false;
  bool keyboard_ = false;
  bool uses_report_ids_ = false;

  // Input bits seen so far per report ID, 0 being items with no ID in force: during the walk the
  // offset of the next item, afterwards the report's length.
  std::array<uint64_t, 256> input_bits_{};
  std::array<ReportFields, 256> fields_{};
};

}  // namespace

HidDescriptorInfo ParseHidReportDescriptor(const uint8_t* data, std::size_t size) {
  // A null pointer is treated as an empty descriptor: the walk completes and the error is the
  // missing Barcode Scanner collection.
  if (data == nullptr) size = 0;
  return Walker(data, size).Run();
}

bool IsBarcodeScannerDescriptor(const uint8_t* data, std::size_t size) {
  const HidDescriptorInfo info = ParseHidReportDescriptor(data, size);
  // `error` is left out on purpose of this test's scope: a scanner interface whose Decoded Data
  // field is absent or has an unexpected width still gives true.
  return info.complete && info.barcode_scanner && !info.keyboard;
}

}  // namespace ombrel_decode
