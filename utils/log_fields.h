#ifndef TAVRIN_UTILS_LOG_FIELDS_H_
#define TAVRIN_UTILS_LOG_FIELDS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Structured fields of one log line, for the sinks that store fields beside
// the text (the journal, JSON lines). The agent fills a LogFields record with
// what it is logging and binds it to the log call with a LogFieldsScope;
// spdlog runs the sinks synchronously on the logging thread, so a sink reads
// the record of the line it is writing through CurrentLogFields().
//
// The record only points at texts that the caller keeps alive for the
// duration of the log call; it never copies them. Building one and binding it
// costs a few stores, so the agent does it whether or not a structured sink
// is configured; only extra work (such as collecting attribute values) is
// guarded by StructuredLogFieldsWanted().
//
// Thread contract: a record and its scope belong to one thread.

// The kind of occurrence a line reports. Each has a fixed journal message
// id (LogEventKind and the catalog); several events share a kind.
enum class LogEvent : uint8_t {
  kNone = 0,
  kStart,                     // "Tavrin Starts"
  kStop,                      // "Tavrin Stops", shut-down and close notices
  kStartUpRead,               // the start-up attribute read
  kEnumerate,                 // the scanner listing's asset read
  kStatistics,                // scheduled statistics read
  kHealth,                    // scheduled health read
  kAttach,
  kDetach,
  kBarcode,
  kFirmwareDownloadStart,
  kFirmwareDownloadProgress,
  kFirmwareDownloadSuccess,
  kFirmwareDownloadFailure,
  kConfigNameChanged,
  kConfigNameModified,
  kSchedule,                  // a schedule that cannot be used
  // Records that no line carries, published to the sinks that keep state
  // (PublishLogFields): a scanner of the start-up listing with its asset
  // values, the service reached or lost, a line that a sink failed to write.
  // An attach is published too (kAttach), once per scanner attached, however
  // many attach lines its groups write.
  kInventory,
  kServiceConnected,
  kServiceLost,
  kLogWriteFailure,
  // Events of the service that the agent could not log after being away
  // (EVENT_COUNT, decimal), or a gap whose size nobody knows any more
  // (EVENT_COUNT empty): the service restarted meanwhile.
  kEventsNotLogged,
};

// The journal's message-id kinds: every line of an event of one kind shares
// one MESSAGE_ID; every line at error level or above has kError's.
enum class LogEventKind : uint8_t {
  kNone = 0,
  kBarcode,
  kAttach,
  kDetach,
  kFirmware,
  kStatistics,
  kHealth,
  kConfigNameChange,
  kStart,
  kStop,
  kError,
};

// The TAVRIN_EVENT value of `event` ("barcode", "attach", ...); "" for kNone.
constexpr std::string_view LogEventName(LogEvent event) {
  switch (event) {
    case LogEvent::kStart: return "start";
    case LogEvent::kStop: return "stop";
    case LogEvent::kStartUpRead: return "start-up-read";
    case LogEvent::kEnumerate: return "enumerate";
    case LogEvent::kStatistics: return "statistics";
    case LogEvent::kHealth: return "health";
    case LogEvent::kAttach: return "attach";
    case LogEvent::kDetach: return "detach";
    case LogEvent::kBarcode: return "barcode";
    case LogEvent::kFirmwareDownloadStart: return "firmware-download-start";
    case LogEvent::kFirmwareDownloadProgress: return "firmware-download-progress";
    case LogEvent::kFirmwareDownloadSuccess: return "firmware-download-success";
    case LogEvent::kFirmwareDownloadFailure: return "firmware-download-failure";
    case LogEvent::kConfigNameChanged: return "config-name-changed";
    case LogEvent::kConfigNameModified: return "config-name-modified";
    case LogEvent::kSchedule: return "schedule";
    case LogEvent::kInventory: return "inventory";
    case LogEvent::kServiceConnected: return "service-connected";
    case LogEvent::kServiceLost: return "service-lost";
    case LogEvent::kLogWriteFailure: return "log-write-failure";
    case LogEvent::kEventsNotLogged: return "events-not-logged";
    case LogEvent::kNone: break;
  }
  return "";
}

// The kind of a line of `event` written at spdlog level `level` (0 trace to
// 6 off): kError from level 4 (error) up, else the event's own kind.
constexpr LogEventKind KindOfLine(LogEvent event, int level) {
  if (event == LogEvent::kNone) return LogEventKind::kNone;
  if (level >= 4) return LogEventKind::kError;
  switch (event) {
    case LogEvent::kBarcode: return LogEventKind::kBarcode;
    case LogEvent::kAttach: return LogEventKind::kAttach;
    case LogEvent::kDetach: return LogEventKind::kDetach;
    case LogEvent::kFirmwareDownloadStart:
    case LogEvent::kFirmwareDownloadProgress:
    case LogEvent::kFirmwareDownloadSuccess:
    case LogEvent::kFirmwareDownloadFailure: return LogEventKind::kFirmware;
    case LogEvent::kStatistics: return LogEventKind::kStatistics;
    case LogEvent::kHealth: return LogEventKind::kHealth;
    case LogEvent::kConfigNameChanged:
    case LogEvent::kConfigNameModified: return LogEventKind::kConfigNameChange;
    case LogEvent::kStart:
    case LogEvent::kStartUpRead:
    case LogEvent::kEnumerate: return LogEventKind::kStart;
    case LogEvent::kStop: return LogEventKind::kStop;
    case LogEvent::kSchedule: return LogEventKind::kError;
    case LogEvent::kInventory:
    case LogEvent::kServiceConnected:
    case LogEvent::kServiceLost:
    case LogEvent::kLogWriteFailure:
    case LogEvent::kEventsNotLogged:
    case LogEvent::kNone: break;
  }
  return LogEventKind::kNone;
}

// The 32 lower-case hexadecimal digits of the kind's MESSAGE_ID; "" for
// kNone. Fixed for good: journal queries and the catalog name them.
constexpr std::string_view MessageIdOf(LogEventKind kind) {
  switch (kind) {
    case LogEventKind::kBarcode: return "8ce8565fae1e4555a4b4e534a963a278";
    case LogEventKind::kAttach: return "883446c8bb91418fbaf5f90b4e567f47";
    case LogEventKind::kDetach: return "fba3bed9986b48e3b045568dc667da9b";
    case LogEventKind::kFirmware: return "78d00c2c118b41c682f1cc542907e3e1";
    case LogEventKind::kStatistics: return "6b2a8023f8564334afc4a0bbd17c2a5c";
    case LogEventKind::kHealth: return "6b30d8edc21a4a4f94b975923359fd74";
    case LogEventKind::kConfigNameChange: return "82b4a7e251e1406593cde29e6a58d445";
    case LogEventKind::kStart: return "d1c5da93fc2043ab9bacdc52acd94bc3";
    case LogEventKind::kStop: return "08d729872ba8493dbfd5943e0b373d44";
    case LogEventKind::kError: return "8f3e1d76dd50455ebf967a15dc4f7c95";
    case LogEventKind::kNone: break;
  }
  return "";
}
constexpr LogEventKind kAllLogEventKinds[] = {
    LogEventKind::kBarcode,    LogEventKind::kAttach, LogEventKind::kDetach,
    LogEventKind::kFirmware,   LogEventKind::kStatistics, LogEventKind::kHealth,
    LogEventKind::kConfigNameChange, LogEventKind::kStart, LogEventKind::kStop,
    LogEventKind::kError};

// One attribute id and its value, as an attribute line lists it.
struct LogAttribute {
  int32_t id = 0;
  std::string value;
};

// A field of the record: a journal-style name (upper case, digits,
// underscore) and its value.
struct LogField {
  std::string_view name;
  std::string_view value;
};

class LogFields {
 public:
  static constexpr std::size_t kMaxFields = 10;

  explicit LogFields(LogEvent event) : event_(event) {}
  LogFields(const LogFields&) = delete;
  LogFields& operator=(const LogFields&) = delete;

  LogEvent event() const { return event_; }

  // Adds a field; past kMaxFields the field is dropped (a programming error
  // that the unit tests would show). Returns *this for chaining.
  LogFields& Add(std::string_view name, std::string_view value) {
    if (count_ < kMaxFields) {
      Slot& slot = slots_[count_++];
      slot.name = name.data();
      slot.name_size = name.size();
      slot.value = value.data();
      slot.value_size = value.size();
    }
    return *this;
  }
  LogFields& Model(std::string_view value) { return Add("SCANNER_MODEL", value); }
  LogFields& Serial(std::string_view value) { return Add("SCANNER_SERIAL", value); }

  // Attribute values, written as ATTRIBUTE_<id> fields (negative ids,
  // which cannot be a field name, are left out).
  LogFields& Attributes(const LogAttribute* first, std::size_t count) {
    attributes_ = first;
    attribute_count_ = count;
    return *this;
  }

  std::size_t size() const { return count_; }
  LogField operator[](std::size_t i) const {
    return LogField{std::string_view(slots_[i].name, slots_[i].name_size),
                    std::string_view(slots_[i].value, slots_[i].value_size)};
  }
  const LogAttribute* attributes() const { return attributes_; }
  std::size_t attribute_count() const { return attribute_count_; }

 private:
  // Plain pointers rather than string_views, so that the unused slots cost
  // nothing to construct: a record is built for every event line.
  struct Slot {
    const char* name;
    std::size_t name_size;
    const char* value;
    std::size_t value_size;
  };

  LogEvent event_;
  std::size_t count_ = 0;
  Slot slots_[kMaxFields];
  const LogAttribute* attributes_ = nullptr;
  std::size_t attribute_count_ = 0;
};

namespace log_fields_detail {
inline thread_local const LogFields* current = nullptr;
inline thread_local const std::chrono::system_clock::time_point* replayed_time = nullptr;
inline std::atomic<bool> structured_sinks{false};
inline std::atomic<bool> state_sinks{false};
}  // namespace log_fields_detail

// The record bound to the log call running on this thread, or null.
inline const LogFields* CurrentLogFields() { return log_fields_detail::current; }

// Binds `fields` to the log calls made on this thread while the scope lives.
// Scopes nest; the inner one wins and the outer one is back when it ends.
class LogFieldsScope {
 public:
  explicit LogFieldsScope(const LogFields& fields) : previous_(log_fields_detail::current) {
    log_fields_detail::current = &fields;
  }
  ~LogFieldsScope() { log_fields_detail::current = previous_; }
  LogFieldsScope(const LogFieldsScope&) = delete;
  LogFieldsScope& operator=(const LogFieldsScope&) = delete;

 private:
  const LogFields* previous_;
};

// The time of the event being replayed on this thread (an event that
// happened while the agent was away, read back from the service's journal),
// or null. Its lines take that time instead of the time of the call, and the
// structured sinks mark them TAVRIN_REPLAYED=1.
inline const std::chrono::system_clock::time_point* CurrentReplayedTime() {
  return log_fields_detail::replayed_time;
}

// Makes the log calls on this thread, while the scope lives, lines of an
// event replayed with the event's own `time` (which must outlive the scope).
class ReplayedLineScope {
 public:
  explicit ReplayedLineScope(const std::chrono::system_clock::time_point& time)
      : previous_(log_fields_detail::replayed_time) {
    log_fields_detail::replayed_time = &time;
  }
  ~ReplayedLineScope() { log_fields_detail::replayed_time = previous_; }
  ReplayedLineScope(const ReplayedLineScope&) = delete;
  ReplayedLineScope& operator=(const ReplayedLineScope&) = delete;

 private:
  const std::chrono::system_clock::time_point* previous_;
};

// Whether the logger has a sink that reads fields. Set by the logger set-up
// (and tests), read on every thread that logs.
inline bool StructuredLogFieldsWanted() {
  return log_fields_detail::structured_sinks.load(std::memory_order_relaxed);
}
inline void SetStructuredLogFieldsWanted(bool wanted) {
  log_fields_detail::structured_sinks.store(wanted, std::memory_order_relaxed);
}

// Whether the logger has a sink that keeps state from the records
// (LogStateSink in source_log.h). Set by the logger set-up (and tests).
inline bool LogStateWanted() {
  return log_fields_detail::state_sinks.load(std::memory_order_relaxed);
}
inline void SetLogStateWanted(bool wanted) {
  log_fields_detail::state_sinks.store(wanted, std::memory_order_relaxed);
}

#endif  // TAVRIN_UTILS_LOG_FIELDS_H_
