/*
 * Keeps log lines in memory so that tests can compare them with expected ones. Install() routes
 * spdlog's default logger into the sink, which turns each message into a LogLine and appends it
 * under the sink's mutex. The queries work on a copy taken under that same mutex, so logging may
 * go on while a test looks through its result. Nothing is captured before Install(), and lines are
 * never removed, which keeps a mark valid as an index.
 */
#include "tests/component/captured_log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "utils/log_fields.h"

class CapturedLog::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> Lines() {
    // The same mutex that base_sink holds around sink_it_. It is not recursive, so calling Lines()
    // from sink_it_ would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    LogLine line;
    line.level = message.level;
    line.source = message.source.funcname != nullptr ? message.source.funcname : "";
    // The payload is a view without a terminating null, valid only during this call, hence the
    // copy by length.
    line.text.assign(message.payload.data(), message.payload.size());
    line.file = message.source.filename != nullptr ? message.source.filename : "";
    line.line = message.source.line;
    line.time = message.time;
    line.replayed = CurrentReplayedTime() != nullptr;
    if (const LogFields* fields = CurrentLogFields()) {
      const std::string_view id = MessageIdOf(KindOfLine(fields->event(), message.level));
      if (!id.empty()) line.fields["MESSAGE_ID"] = std::string(id);
      const std::string_view event = LogEventName(fields->event());
      if (!event.empty()) line.fields["TAVRIN_EVENT"] = std::string(event);
      for (std::size_t k = 0; k < fields->size(); ++k) {
        const LogField field = (*fields)[k];
        // Assignment lets a later field of the same name replace an earlier one, including the two
        // entries set above.
        line.fields[std::string(field.name)] = std::string(field.value);
      }
      for (std::size_t k = 0; k < fields->attribute_count(); ++k) {
        const LogAttribute& attribute = fields->attributes()[k];
        line.fields["ATTRIBUTE_" + std::to_string(attribute.id)] = attribute.value;
      }
    }
    lines_.push_back(std::move(line));  // base_sink holds mutex_ here
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

void PrintTo(const LogLine& line, std::ostream* out) {
  *out << "{" << spdlog::level::to_string_view(line.level).data() << ", " << line.source
       << ", \"" << line.text << "\"}";
}

LogLine Debug(std::string source, std::string text) {
  // Positional, so the order must follow LogLine's members. The values after the text are
  // placeholders that operator== ignores.
  return LogLine{spdlog::level::debug, std::move(source), std::move(text), "", 0, {}, {}, false};
}
LogLine Info(std::string source, std::string text) {
  return LogLine{spdlog::level::info, std::move(source), std::move(text), "", 0, {}, {}, false};
}
LogLine Error(std::string source, std::string text) {
  return LogLine{spdlog::level::err, std::move(source), std::move(text), "", 0, {}, {}, false};
}

CapturedLog::CapturedLog() : sink_(std::make_shared<Sink>()) {}

void CapturedLog::Install() {
  auto logger = std::make_shared<spdlog::logger>("tavrin_component_capture", sink_);
  // A new spdlog logger starts at info and would drop debug lines before they reach the sink.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

std::vector<LogLine> CapturedLog::Lines() const { return sink_->Lines(); }

size_t CapturedLog::Mark() const { return sink_->Lines().size(); }

std::vector<LogLine> CapturedLog::LinesSince(size_t mark) const {
  std::vector<LogLine> lines = sink_->Lines();
  // Without this, a mark beyond the end would form an invalid iterator. With five lines, mark 3
  // gives the last two and mark 5 gives none.
  if (mark >= lines.size()) return {};
  return std::vector<LogLine>(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end());
}

std::vector<LogLine> CapturedLog::LinesFrom(const std::string& source) const {
  std::vector<LogLine> selected;
  for (const LogLine& line : sink_->Lines()) {
    if (line.source == source) selected.push_back(line);
  }
  return selected;
}

std::vector<LogLine> CapturedLog::LinesAt(spdlog::level::level_enum level) const {
  std::vector<LogLine> selected;
  for (const LogLine& line : sink_->Lines()) {
    if (line.level == level) selected.push_back(line);
  }
  return selected;
}

size_t CapturedLog::Count(const std::string& text) const {
  size_t count = 0;
  // Counts whole-text matches, not substrings, at any level and from any source.
  for (const LogLine& line : sink_->Lines()) count += line.text == text ? 1 : 0;
  return count;
}
