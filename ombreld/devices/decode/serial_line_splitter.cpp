/*
 * Cuts a byte stream into lines, carrying three things from one Feed to the next: the unfinished
 * line, whether the rest of an oversized line is being skipped, and whether the last byte was a
 * CR.
 */
#include "ombreld/devices/decode/serial_line_splitter.h"

namespace ombrel_decode {

SerialLineSplitter::SerialLineSplitter(std::size_t max_line_bytes)
    : max_line_bytes_(max_line_bytes) {}

void SerialLineSplitter::Reset() {
  line_.clear();
  discarding_ = false;
  after_cr_ = false;
}

SerialLineSplitter::Result SerialLineSplitter::Feed(const uint8_t* data, std::size_t size) {
  Result result;
  if (data == nullptr) size = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    const bool lf_after_cr = c == '\n' && after_cr_;
    after_cr_ = c == '\r';
    if (c == '\r' || c == '\n') {
      if (lf_after_cr) continue;  // the second half of a CRLF
      if (discarding_) {
        discarding_ = false;
      } else if (!line_.empty()) {
        result.lines.push_back(std::move(line_));
      }
      // A moved-from string has unspecified contents, so it is emptied before the next line
      // starts.
      line_.clear();
      continue;
    }
    if (discarding_) continue;
    // Tested before the byte is added: a line of exactly max_line_bytes_ is kept, and one more
    // byte drops it.
    if (line_.size() >= max_line_bytes_) {
      result.problems.push_back("line longer than " + std::to_string(max_line_bytes_) +
                                " bytes dropped");
      line_.clear();
      line_.shrink_to_fit();
      discarding_ = true;
      continue;
    }
    line_ += c;
  }
  return result;
}

std::optional<std::string> SerialLineSplitter::TimeOut() {
  const bool was_discarding = discarding_;
  discarding_ = false;
  if (line_.empty() || was_discarding) return std::nullopt;
  std::string line = std::move(line_);
  line_.clear();
  return line;
}

}  // namespace ombrel_decode
