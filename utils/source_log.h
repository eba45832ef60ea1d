#ifndef TAVRIN_UTILS_SOURCE_LOG_H_
#define TAVRIN_UTILS_SOURCE_LOG_H_

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "utils/log_fields.h"

// Every line goes through the default logger with its source location, so
// that a pattern with "%!" prints the operation's qualified name, such as
// "Tavrin::Open". The line number must not be 0: spdlog treats a location
// with line 0 as absent and then prints no name.
//
// The logger is held by shared pointer for the call: a reload replaces the
// default logger while other threads log, and the old one must outlive the
// lines being written through it.
template <typename... Args>
inline void LogWithSource(const char* file, int line, const char* function,
                          spdlog::level::level_enum level,
                          spdlog::format_string_t<Args...> format, Args&&... args) {
  const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  if (const auto* replayed = CurrentReplayedTime()) {
    // A replayed event's line carries the event's time: spdlog takes a time
    // of its own only with a finished text.
    if (!logger->should_log(level)) return;
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    logger->log(*replayed, spdlog::source_loc{file, line, function}, level,
                spdlog::string_view_t(text.data(), text.size()));
    return;
  }
  logger->log(spdlog::source_loc{file, line, function}, level, format,
              std::forward<Args>(args)...);
}

// The same for a text already put together: it is written as it is, no "{}"
// in it is replaced.
inline void LogTextWithSource(const char* file, int line, const char* function,
                              spdlog::level::level_enum level, std::string_view text) {
  const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  if (const auto* replayed = CurrentReplayedTime()) {
    logger->log(*replayed, spdlog::source_loc{file, line, function}, level,
                spdlog::string_view_t(text.data(), text.size()));
    return;
  }
  logger->log(spdlog::source_loc{file, line, function}, level,
              spdlog::string_view_t(text.data(), text.size()));
}

// TAVRIN_LOG(level, "Class::Operation", "text {}", arg): `level` is one of
// spdlog::level::debug, info, warn, err. Define TAVRIN_LOG_SOURCE_FILE before
// including this header to name the source unit (default: __FILE__).
#ifndef TAVRIN_LOG_SOURCE_FILE
#define TAVRIN_LOG_SOURCE_FILE __FILE__
#endif
#define TAVRIN_LOG(level, function, ...) \
  ::LogWithSource(TAVRIN_LOG_SOURCE_FILE, __LINE__, function, level, __VA_ARGS__)
// TAVRIN_LOG_TEXT(level, "Class::Operation", text): a finished text.
#define TAVRIN_LOG_TEXT(level, function, text) \
  ::LogTextWithSource(TAVRIN_LOG_SOURCE_FILE, __LINE__, function, level, text)

// TAVRIN_LOG_FIELDS(fields, level, "Class::Operation", "text {}", arg): the
// same, with `fields` (a LogFields) bound to the line for the sinks that store
// fields; the text is the same as without them.
// A temporary record lives to the end of the line: the reference keeps it.
#define TAVRIN_LOG_FIELDS(fields, level, function, ...)                 \
  do {                                                                   \
    const ::LogFields& tavrin_log_fields_ = (fields);                    \
    const ::LogFieldsScope tavrin_log_fields_scope_(tavrin_log_fields_); \
    TAVRIN_LOG(level, function, __VA_ARGS__);                            \
  } while (false)
// TAVRIN_LOG_FIELDS_TEXT(fields, level, "Class::Operation", text): the same
// with a finished text.
#define TAVRIN_LOG_FIELDS_TEXT(fields, level, function, text)            \
  do {                                                                   \
    const ::LogFields& tavrin_log_fields_ = (fields);                    \
    const ::LogFieldsScope tavrin_log_fields_scope_(tavrin_log_fields_); \
    TAVRIN_LOG_TEXT(level, function, text);                              \
  } while (false)

// A sink that keeps state from the events' fields (the metrics file) rather
// than, or besides, writing their lines. Besides the lines it takes the
// records that no line carries (the kInventory ... kEventsNotLogged events
// and one kAttach per attach).
class LogStateSink {
 public:
  // `fields` is valid for the call only. Must not log; may run on any thread
  // that logs, and inside the logger's error handler.
  virtual void Publish(const LogFields& fields) = 0;

 protected:
  LogStateSink() = default;
  LogStateSink(const LogStateSink&) = default;
  LogStateSink& operator=(const LogStateSink&) = default;
  ~LogStateSink() = default;
};

// Hands `fields` to every LogStateSink of the default logger. One relaxed
// load when no such sink is configured.
inline void PublishLogFields(const LogFields& fields) {
  if (!LogStateWanted()) return;
  const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  for (const spdlog::sink_ptr& sink : logger->sinks()) {
    if (auto* state = dynamic_cast<LogStateSink*>(sink.get())) state->Publish(fields);
  }
}

#endif  // TAVRIN_UTILS_SOURCE_LOG_H_
