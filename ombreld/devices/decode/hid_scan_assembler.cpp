/*
 * Cuts bit fields out of raw input reports, as the layout places them, and joins their data into
 * finished scans. Feed checks the report's id and length first, then reads the continued flag and
 * the data, and appends to pending_ until a report without the flag ends the chain. Between calls
 * in_scan_ marks an open chain and discarding_ one being thrown away for its size; the two are
 * never set together. Reports must come in the order the device sent them.
 */
#include "ombreld/devices/decode/hid_scan_assembler.h"

#include <algorithm>

namespace ombrel_decode {
namespace {

// Reads `bits` (at most 32) bits at bit `offset` of `size` bytes, HID order
// (little-endian, least significant bit first). False when they do not fit.
bool ReadBits(const uint8_t* data, std::size_t size, uint64_t offset, uint32_t bits,
              uint32_t* value) {
  // The sum is made in 64 bits, so a 32-bit field offset cannot wrap past the check. On false the
  // value is left untouched, which is why callers start it at 0.
  if (bits == 0 || bits > 32 || offset + bits > uint64_t{size} * 8) return false;
  if (bits == 8 && offset % 8 == 0) {  // the usual case: a whole byte
    *value = data[offset / 8];
    return true;
  }
  uint64_t result = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    const uint64_t bit = offset + i;
    // Bit i of the field becomes bit i of the result: 4 bits at offset 12 are the high half of
    // byte 1, so 0xA5 there gives 0xA.
    result |= uint64_t{(data[bit / 8] >> (bit % 8)) & 1u} << i;
  }
  *value = static_cast<uint32_t>(result);
  return true;
}

// An absent field has count 0 and, by default, offset 0, so it fits a report of any length.
bool FieldFits(const HidField& field, std::size_t size) {
  return uint64_t{field.bit_offset} + uint64_t{field.bit_size} * field.count <=
         uint64_t{size} * 8;
}

}  // namespace

HidScanAssembler::HidScanAssembler(const ScannedDataLayout& layout, std::size_t max_scan_bytes)
    : layout_(layout), max_scan_bytes_(max_scan_bytes) {}

void HidScanAssembler::Reset() {
  pending_ = Scan();
  in_scan_ = false;
  discarding_ = false;
}

HidScanAssembler::Result HidScanAssembler::Feed(const uint8_t* report, std::size_t size) {
  Result result;
  if (report == nullptr) size = 0;
  if (layout_.report_id != 0 && (size == 0 || report[0] != layout_.report_id)) return result;
  if (size == 0) {
    // Without report ids an empty read is no report at all.
    result.problem = "empty report";
    return result;
  }

  const bool whole = size >= layout_.report_bytes && FieldFits(layout_.decoded_data, size) &&
                     FieldFits(layout_.byte_count, size) && FieldFits(layout_.continued, size) &&
                     FieldFits(layout_.symbology[0], size) &&
                     FieldFits(layout_.symbology[1], size) && FieldFits(layout_.symbology[2], size);
  if (!whole) {
    result.problem = "report of " + std::to_string(size) + " bytes is shorter than the " +
                     std::to_string(layout_.report_bytes) + "-byte scanned-data report";
    if (in_scan_) result.problem += "; the scan in progress is dropped";
    Reset();
    return result;
  }

  uint32_t continued = 0;
  if (layout_.continued.present()) {
    ReadBits(report, size, layout_.continued.bit_offset, layout_.continued.bit_size, &continued);
  }
  const bool last = continued == 0;

  if (discarding_) {
    // The rest of a scan already dropped for its size.
    if (last) discarding_ = false;
    return result;
  }

  // This report's data bytes.
  const HidField& data_field = layout_.decoded_data;
  std::size_t length = data_field.count;
  if (layout_.byte_count.present()) {
    uint32_t count = 0;
    ReadBits(report, size, layout_.byte_count.bit_offset, layout_.byte_count.bit_size, &count);
    if (count > data_field.count) {
      result.problem = "byte count " + std::to_string(count) + " is beyond the " +
                       std::to_string(data_field.count) +
                       "-byte data field; clamped to the field";
    } else {
      length = count;
    }
  }
  std::string bytes;
  bytes.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    uint32_t byte = 0;
    ReadBits(report, size, data_field.bit_offset + uint64_t{i} * 8, 8, &byte);
    bytes += static_cast<char>(byte);
  }
  // Padding is cut only where the chain ends; NULs closing an earlier report stay, as more data
  // follows them.
  if (!layout_.byte_count.present() && last) {
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  }

  if (!in_scan_) {
    pending_ = Scan();
    std::string aim;
    for (const HidField& field : layout_.symbology) {
      uint32_t c = 0;
      if (field.present()) ReadBits(report, size, field.bit_offset, 8, &c);
      if (c != 0) aim += static_cast<char>(c);
    }
    bool printable = true;
    for (const char c : aim) printable = printable && c > 0x20 && c < 0x7F;
    if (printable) pending_.aim_identifier = aim;
    in_scan_ = true;
  }

  // The room left cannot go below zero and no sum can overflow: with a limit of 10 and 8 bytes
  // held, 3 more exceed the room of 2.
  if (bytes.size() > max_scan_bytes_ - std::min(max_scan_bytes_, pending_.data.size())) {
    const std::size_t dropped = pending_.data.size() + bytes.size();
    if (!result.problem.empty()) result.problem += "; ";
    result.problem += "scan longer than " + std::to_string(max_scan_bytes_) +
                      " bytes dropped (" + std::to_string(dropped) + " bytes so far)";
    pending_ = Scan();
    in_scan_ = false;
    // When this report also ends the chain nothing is left to skip, and the next report may start
    // a scan.
    discarding_ = !last;
    return result;
  }
  pending_.data += bytes;

  if (last) {
    in_scan_ = false;
    if (!pending_.data.empty()) result.scan = std::move(pending_);
    pending_ = Scan();
  }
  return result;
}

}  // namespace ombrel_decode
