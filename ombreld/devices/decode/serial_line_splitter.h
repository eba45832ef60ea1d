#ifndef TAVRIN_OMBRELD_DEVICES_DECODE_SERIAL_LINE_SPLITTER_H_
#define TAVRIN_OMBRELD_DEVICES_DECODE_SERIAL_LINE_SPLITTER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombreld/devices/decode/scan_limits.h"

namespace ombrel_decode {

// Serial scanners: turns the bytes read from a tty, in pieces of any size,
// into lines, one scan each. CR, LF and CRLF end a line; a CR at the end of
// one read and an LF at the start of the next are one CRLF. Empty lines are
// skipped. Lines keep every other byte, NUL included.
//
// A line that grows beyond `max_line_bytes` is dropped with a problem, and
// so is the rest of it up to the next terminator; the line after is read
// normally.
//
// Thread contract: not thread-safe; one splitter per device, used from one
// thread or under the caller's lock.
class SerialLineSplitter {
 public:
  explicit SerialLineSplitter(std::size_t max_line_bytes = kMaxScanBytes);

  struct Result {
    std::vector<std::string> lines;     // complete lines, in order
    std::vector<std::string> problems;  // one per dropped line
  };

  // Takes the next `size` bytes at `data` (nullptr when size is 0).
  Result Feed(const uint8_t* data, std::size_t size);

  // For scanners that send no terminator: the caller's inter-byte time-out
  // passed, so the bytes waiting are a line. Returns them, if any, and ends
  // any dropping.
  std::optional<std::string> TimeOut();

  bool pending() const { return !line_.empty(); }

  // Forgets the line in progress (a device that was reopened).
  void Reset();

 private:
  std::size_t max_line_bytes_;
  std::string line_;
  bool discarding_ = false;
  bool after_cr_ = false;  // the last byte seen was a CR
};

}  // namespace ombrel_decode

#endif  // TAVRIN_OMBRELD_DEVICES_DECODE_SERIAL_LINE_SPLITTER_H_
