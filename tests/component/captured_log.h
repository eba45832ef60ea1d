#ifndef TAVRIN_TESTS_COMPONENT_CAPTURED_LOG_H_
#define TAVRIN_TESTS_COMPONENT_CAPTURED_LOG_H_

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// One log line as the agent wrote it: level, the operation named by its
// source location ("Tavrin::Open") and the formatted message without any
// pattern. Lines compare by these three; `file`, `line` and `fields` are
// kept for checks of their own.
struct LogLine {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string source;
  std::string text;
  std::string file;
  int line = 0;
  // The structured fields that the log call bound, as the journal would get
  // them (MESSAGE_ID, TAVRIN_EVENT, ..., ATTRIBUTE_<id>); empty without.
  std::map<std::string, std::string> fields;
  // The line's time, and whether it is an event replayed from the service's
  // journal (TAVRIN_REPLAYED for the structured sinks).
  std::chrono::system_clock::time_point time;
  bool replayed = false;

  bool operator==(const LogLine& other) const {
    return level == other.level && source == other.source && text == other.text;
  }
};
void PrintTo(const LogLine& line, std::ostream* out);

LogLine Debug(std::string source, std::string text);
LogLine Info(std::string source, std::string text);
LogLine Error(std::string source, std::string text);

// Captures every line that reaches spdlog's default logger, debug included.
// Thread-safe: lines may arrive from any thread.
class CapturedLog {
 public:
  CapturedLog();
  // Makes a logger writing into this capture spdlog's default logger.
  void Install();
  std::vector<LogLine> Lines() const;
  // Lines written after Mark() returned `mark`.
  size_t Mark() const;
  std::vector<LogLine> LinesSince(size_t mark) const;
  // Lines of one source, or at one level.
  std::vector<LogLine> LinesFrom(const std::string& source) const;
  std::vector<LogLine> LinesAt(spdlog::level::level_enum level) const;
  size_t Count(const std::string& text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

#endif  // TAVRIN_TESTS_COMPONENT_CAPTURED_LOG_H_
