#ifndef TAVRIN_UTILS_SPDLOG_CONFIG_JSON_LINES_SINK_H_
#define TAVRIN_UTILS_SPDLOG_CONFIG_JSON_LINES_SINK_H_

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/spdlog_config/rotating_log_file.h"

// Appends `text` to `out` as a JSON string, quotes included. The result is
// always valid UTF-8: well-formed UTF-8 sequences are copied, control
// characters, '"' and '\' are escaped, and each maximal ill-formed
// subsequence (a stray continuation byte, an overlong form, a surrogate, a
// truncated sequence, 0xF5 to 0xFF) becomes one U+FFFD, written "\ufffd".
// Returns false when it replaced anything: a reader then cannot tell the
// original bytes from the string, and the caller adds them in hex.
bool AppendJsonString(std::string_view text, spdlog::memory_buf_t& out);

// Formats one line as one JSON object:
//   {"time":"2026-01-31T08:15:00.123456Z","level":"info",
//    "source":"Tavrin::LogBarcodeData","message":"EVENT:BARCODE: ...",
//    "MESSAGE_ID":"...","TAVRIN_EVENT":"barcode","SCANNER_MODEL":"...",...}
// time in RFC 3339, UTC, microseconds; level as spdlog names it; source the
// operation of the log call ("" without one); message the line's text
// without any pattern; then the fields that the log call bound
// (CurrentLogFields()), attribute values as ATTRIBUTE_<id>. A value that is
// not valid UTF-8 is followed by a member with its raw bytes in lower-case
// hex, named after it with "_hex" ("message_hex") or, for a name in
// capitals, "_HEX" ("BARCODE_DATA_HEX"). Ends with "\n".
class JsonLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  // The "YYYY-MM-DDTHH:MM:SS" of the last second formatted.
  std::time_t cached_second_ = -1;
  char cached_text_[24] = {};
};

// A JSON-lines file with the rotating file sink's rules and its behaviour
// under faults (RotatingLogFile: at most `max_size` bytes a file,
// `max_files` older files, rotation on open when asked; whole lines only,
// reopened when replaced, failures counted and reported). Patterns do not
// apply: set_pattern and set_formatter are ignored, so that a global pattern
// change can never turn the file into text lines.
//
// Thread contract: safe for concurrent use (one lock around each line).
class JsonLinesFileSink final : public spdlog::sinks::sink {
 public:
  JsonLinesFileSink(const std::string& file_name, std::size_t max_size, std::size_t max_files,
                    bool rotate_on_open, LogFileReporter reporter = ReportToConsoleAndSystemLog);

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

  std::string file_name();

 private:
  std::mutex mutex_;
  JsonLineFormatter formatter_;
  RotatingLogFile file_;
};

#endif  // TAVRIN_UTILS_SPDLOG_CONFIG_JSON_LINES_SINK_H_
