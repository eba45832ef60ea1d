/*
 * Keeps counters and gauges about the agent and its scanners in memory and renders them as a
 * Prometheus text file for a collector to read. Records come in through log(), which looks at the
 * fields bound to the log call and not at its text, or through Publish(); both end in Apply, which
 * updates the state and marks it dirty. The background thread Writer then renders and replaces the
 * file, spacing its writes by an interval, while a stop event is written at once by WriteNow.
 * mutex_ guards the state and file_mutex_ the order of writes; where both are held, file_mutex_ is
 * taken first.
 */
#include "utils/spdlog_config/prometheus_file_sink.h"

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/fmt/fmt.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>

#include "host/system_log.h"
#include "tavrin_version.h"
#include "utils/log_fields.h"
#include "utils/utf8.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The first field of that name wins. `present` tells a field with an empty value from a missing
// one, which Apply needs: an empty value overwrites what is stored, a missing one leaves it.
std::string_view FieldOf(const LogFields& fields, std::string_view name, bool* present) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const LogField field = fields[k];
    if (field.name == name) {
      *present = true;
      return field.value;
    }
  }
  *present = false;
  return {};
}

// A decimal number as the scanner reports one ("95", "-3", "1.5", "2e3"):
// nothing else, so that hexadecimal, "inf", "nan" and texts with units are
// left out rather than misread.
bool ParseNumber(std::string_view text, double* value) {
  // The syntax is checked by hand before strtod, which would also take "0x1F", "inf" and leading
  // blanks. ".5" and "5." pass, as one digit on either side of the point is enough; "." and "2e"
  // fail.
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (n == 0 || n > 64) return false;
  if (text[i] == '+' || text[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  if (i != n) return false;
  // strtod needs a terminating NUL, which a string_view does not promise. The test of `end` also
  // rejects "1.5" under a C locale whose decimal separator is a comma, where strtod stops after
  // the 1, and isfinite rejects an overflow such as "1e999".
  const std::string copy(text);
  char* end = nullptr;
  const double parsed = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

void AppendNumber(std::string& out, double value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Counters take this overload so that they stay exact above 2^53, where a double no longer holds
// every integer. A plain int would be ambiguous between the two overloads, hence the cast of
// `connected` in RenderLocked.
void AppendNumber(std::string& out, uint64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// The text format wants these two lines once per metric, ahead of its samples, and the samples of
// a metric together; that is why RenderLocked walks the scanners again for each family. The texts
// go in unescaped, so `help` must hold no line feed or backslash.
void AppendFamily(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// name{serial="...",label="..."} value
template <typename Value>
void AppendScannerSample(std::string& out, const char* name, std::string_view serial,
                         const char* label, std::string_view label_value, Value value) {
  // A null `label` gives a sample with the serial alone. With serial S1, label "type", value "3"
  // and a count of 12 the result is name{serial="S1",type="3"} 12. Both label values are escaped;
  // the names are written as they are.
  out += name;
  out += "{serial=";
  AppendPrometheusLabelValue(serial, out);
  if (label != nullptr) {
    out += ',';
    out += label;
    out += '=';
    AppendPrometheusLabelValue(label_value, out);
  }
  out += "} ";
  AppendNumber(out, value);
  out += '\n';
}

// Windows' own rename() fails when the target exists, so the replacing call is used there. On
// POSIX rename() swaps the file atomically, so a collector reads either the old content or the
// new, never half of one. Both names are in one directory, as rename() cannot cross file systems.
bool RenameOver(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

#ifndef _WIN32
// A temporary file beside `file_name` that this call created, open for
// writing: a name of its own (random, never one that exists: O_EXCL), so
// that nothing another writer of the directory placed there (a link to the
// agent's log, a FIFO that would block the open, a directory) is opened or
// changed. -1 with errno set when none could be made.
int CreateTemporaryFile(const std::string& file_name, std::string* temporary) {
  // The generator is shared by all sinks of the process and is not thread-safe, so each draw is
  // made under its own lock; the open itself runs outside it.
  static std::mutex random_mutex;
  static std::mt19937_64 random{std::random_device{}()};
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint64_t suffix = 0;
    {
      const std::lock_guard<std::mutex> lock(random_mutex);
      suffix = random();
    }
    // Ends in .tmp: the text-file collectors read only *.prom.
    *temporary = file_name + "." + fmt::format("{:016x}", suffix) + ".tmp";
    const int fd = ::open(temporary->c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                              O_CLOEXEC,
                          0600);
    if (fd >= 0) return fd;
    // Only a name already taken is worth another draw; an error such as a missing directory would
    // meet each further name as well.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}
#endif

// Whole milliseconds as a fraction of seconds: 1500 ms become 1.5. This matches the three decimals
// with which RenderLocked prints the start time.
double NowSeconds() {
  using std::chrono::system_clock;
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          system_clock::now().time_since_epoch())
          .count()) /
         1000.0;
}

}  // namespace

// The text format has escapes for the backslash, the quote and the line feed only, so other
// control characters and ill-formed UTF-8 become U+FFFD: a tab between a and b gives "a", the
// replacement character, "b". The quotes around the value are added here, so callers write only
// the equals sign.
void AppendPrometheusLabelValue(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Utf8Scan scan = ScanUtf8(text, i);
      // C1 controls (U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F) are control
      // characters as much as C0's.
      const bool c1 = scan.well_formed && c == 0xC2 &&
                      static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (scan.well_formed && !c1) {
        out.append(text.data() + i, scan.end - i);
      } else {
        out += kReplacement;
      }
      i = scan.end;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += kReplacement;
        } else {
          out += static_cast<char>(c);
        }
        break;
    }
    ++i;
  }
  out += '"';
}

// The first write happens here, so an unusable path shows as an exception at construction and not
// later in the background. RenderLocked runs without the lock because no other thread knows the
// object yet.
PrometheusFileSink::PrometheusFileSink(std::string file_name)
    : file_name_(std::move(file_name)), start_time_(NowSeconds()) {
  std::string error;
  if (!WriteFile(RenderLocked(), &error)) {
    throw spdlog::spdlog_ex("Failed writing the metrics file " + file_name_ + ": " + error);
  }
  writes_ = 1;
  // Started last: Writer uses the members at once, and a constructor that threw after this point
  // would destroy a joinable thread, which ends the process.
  writer_ = std::thread(&PrometheusFileSink::Writer, this);
}

// The flag is set under mutex_ so that Writer cannot miss it between testing its condition and
// going to sleep. The join waits for a pending state to be written, without the usual interval and
// with a single attempt.
PrometheusFileSink::~PrometheusFileSink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void PrometheusFileSink::log(const spdlog::details::log_msg& msg) {
  const LogFields* fields = CurrentLogFields();
  if (fields == nullptr) return;
  Apply(*fields, msg.level, /*published=*/false);
  // The process ends right after its stop lines, before the writer's next
  // turn: the last state is written here and now.
  if (fields->event() == LogEvent::kStop) WriteNow();
}

// Taking file_mutex_ first waits for a write of Writer's that is under way, so its older state
// cannot replace this one. A clean dirty_ seen after that means the file already holds the current
// state.
void PrometheusFileSink::WriteNow() {
  const std::lock_guard<std::mutex> file_lock(file_mutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!dirty_) return;
  const std::string content = RenderLocked();
  // Cleared before the write, not after it: a change that arrives while the file is being written
  // sets it again and is not lost.
  dirty_ = false;
  lock.unlock();
  std::string error;
  const bool written = WriteFile(content, &error);
  lock.lock();
  if (written) {
    ++writes_;
    return;
  }
  dirty_ = true;  // the writer tries again, and reports it if it fails too
  lock.unlock();
  wake_.notify_one();
}

// Published records pass no logger, so the sink's level is applied here as if they were info
// lines; a sink set to warn ignores them.
void PrometheusFileSink::Publish(const LogFields& fields) {
  if (!should_log(spdlog::level::info)) return;
  Apply(fields, spdlog::level::info, /*published=*/true);
}

// Cases that change something break out to Changed(); those that return leave the file without a
// new write. The serial is a view into `fields` and is copied only when Find adds a scanner.
void PrometheusFileSink::Apply(const LogFields& fields, int level, bool published) {
  bool has_serial = false;
  const std::string_view serial = FieldOf(fields, "SCANNER_SERIAL", &has_serial);
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t known = scanners_.size();
  bool evict = false;
  switch (fields.event()) {
    case LogEvent::kServiceConnected:
    case LogEvent::kServiceLost: {
      const int connected = fields.event() == LogEvent::kServiceConnected ? 1 : 0;
      // A repeated report of the same state returns here and so causes no write.
      if (connected == service_connected_) return;
      service_connected_ = connected;
      break;
    }
    case LogEvent::kStop:
      // The agent is going: from now on no scanner event is logged, and the
      // file outlives the process, so it must not go on saying "connected".
      service_connected_ = 0;
      break;
    case LogEvent::kLogWriteFailure:
      ++log_write_failures_;
      break;
    case LogEvent::kEventsNotLogged: {
      bool has_count = false;
      const std::string_view count = FieldOf(fields, "EVENT_COUNT", &has_count);
      uint64_t n = 0;
      // A count of "12" adds 12. A missing or empty count, or one that does not fit into 64 bits,
      // is recorded as one gap of unknown size instead.
      if (!has_count || count.empty() ||
          std::from_chars(count.data(), count.data() + count.size(), n).ec != std::errc()) {
        ++event_gaps_unknown_;
      } else {
        events_not_logged_ += n;
      }
      break;
    }
    case LogEvent::kBarcode: {
      bool has_type = false;
      const std::string_view type = FieldOf(fields, "BARCODE_TYPE", &has_type);
      // The line of a barcode without data has no type: no barcode was read.
      if (!has_serial || !has_type || level >= spdlog::level::err) return;
      Scanner* scanner = Find(serial, /*create=*/true);
      if (scanner == nullptr) return;
      bool counted = false;
      for (auto& entry : scanner->barcodes) {
        if (entry.first == type) {
          ++entry.second;
          counted = true;
          break;
        }
      }
      // At the limit a new type is not counted at all, while the known ones go on counting; this
      // bounds the number of series per scanner.
      if (!counted && scanner->barcodes.size() < kMaxBarcodeTypesPerScanner) {
        scanner->barcodes.emplace_back(std::string(type), 1);
      }
      bool has_model = false;
      const std::string_view model = FieldOf(fields, "SCANNER_MODEL", &has_model);
      // A barcode's model only fills a gap; the inventory and attribute events below overwrite it.
      if (has_model && scanner->model.empty()) scanner->model = std::string(model);
      break;
    }
    case LogEvent::kDetach: {
      if (!has_serial || level >= spdlog::level::err) return;
      // A detach of an unknown serial still creates an entry, so that its count is kept. It may
      // raise the number of scanners that are not connected without changing the size of the map,
      // hence the separate `evict` flag.
      Scanner* scanner = Find(serial, /*create=*/true);
      if (scanner == nullptr) return;
      scanner->connected = 0;
      evict = true;
      ++scanner->detaches;
      break;
    }
    case LogEvent::kFirmwareDownloadSuccess:
    case LogEvent::kFirmwareDownloadFailure: {
      if (!has_serial) return;
      Scanner* scanner = Find(serial, /*create=*/true);
      if (scanner == nullptr) return;
      if (fields.event() == LogEvent::kFirmwareDownloadSuccess) {
        ++scanner->firmware_successes;
      } else {
        ++scanner->firmware_failures;
      }
      break;
    }
    case LogEvent::kInventory:
    case LogEvent::kAttach:
    case LogEvent::kStartUpRead:
    case LogEvent::kEnumerate:
    case LogEvent::kStatistics:
    case LogEvent::kHealth:
    case LogEvent::kConfigNameChanged:
    case LogEvent::kConfigNameModified: {
      if (!has_serial) return;
      // Only published records say that a scanner is there; a line of a
      // scanner that is not known yet (an attribute read racing its detach)
      // must not bring it back.
      const bool present = published;
      Scanner* scanner = Find(serial, /*create=*/present);
      if (scanner == nullptr) return;
      if (present) {
        // log() passes published=false, so the log line of an attach does not add to the count
        // that its published record makes.
        if (fields.event() == LogEvent::kAttach) ++scanner->attaches;
        scanner->connected = 1;
      }
      bool has = false;
      std::string_view value = FieldOf(fields, "SCANNER_MODEL", &has);
      if (has) scanner->model = std::string(value);
      value = FieldOf(fields, "SCANNER_FIRMWARE", &has);
      if (has) scanner->firmware = std::string(value);
      value = FieldOf(fields, "SCANNER_CFG_NAME", &has);
      if (has) scanner->config_name = std::string(value);
      value = FieldOf(fields, "SCANNER_MODE", &has);
      if (has) scanner->mode = std::string(value);
      if ((fields.event() == LogEvent::kStatistics || fields.event() == LogEvent::kHealth) &&
          level < spdlog::level::err) {
        for (std::size_t k = 0; k < fields.attribute_count(); ++k) {
          const LogAttribute& attribute = fields.attributes()[k];
          double number = 0;
          // A text that is not a number leaves the attribute's last number in place.
          if (!ParseNumber(attribute.value, &number)) continue;
          auto found = scanner->attributes.find(attribute.id);
          if (found != scanner->attributes.end()) {
            found->second = number;
          } else if (scanner->attributes.size() < kMaxAttributesPerScanner) {
            scanner->attributes.emplace(attribute.id, number);
          }
        }
      }
      break;
    }
    default:
      return;
  }
  Changed();
  // Runs last because it may erase entries, and the cases above hold pointers into the map. Only a
  // new scanner or a detach can raise the number that Evict limits.
  if (evict || scanners_.size() != known) Evict();
}

// Returns null for an unknown serial when `create` is false or when the limit of connected
// scanners is reached. Known scanners are found before that limit is tested and keep being
// updated. The caller must hold mutex_.
PrometheusFileSink::Scanner* PrometheusFileSink::Find(std::string_view serial, bool create) {
  auto found = scanners_.find(serial);
  if (found == scanners_.end()) {
    if (!create) return nullptr;
    std::size_t connected = 0;
    for (const auto& entry : scanners_) connected += entry.second.connected == 1 ? 1 : 0;
    if (connected >= kMaxConnectedScanners) return nullptr;
    found = scanners_.emplace(std::string(serial), Scanner{}).first;
  }
  // A running number instead of a clock time orders the scanners by last use without ties; Evict
  // removes the lowest first.
  found->second.changed = ++sequence_;
  return &found->second;
}

// Drops scanners that are not connected, least recently touched first, until kMaxOtherScanners
// remain; connected ones are passed over. While `others` is above zero the inner loop finds a
// candidate, so `oldest` is a valid iterator at the erase.
void PrometheusFileSink::Evict() {
  std::size_t others = 0;
  for (const auto& entry : scanners_) others += entry.second.connected == 1 ? 0 : 1;
  while (others > kMaxOtherScanners) {
    auto oldest = scanners_.end();
    for (auto it = scanners_.begin(); it != scanners_.end(); ++it) {
      if (it->second.connected == 1) continue;
      if (oldest == scanners_.end() || it->second.changed < oldest->second.changed) oldest = it;
    }
    scanners_.erase(oldest);
    --others;
  }
}

// Needs mutex_ held. When dirty_ is already set, a write is pending that will render this change
// too, so no further wake-up is needed.
void PrometheusFileSink::Changed() {
  if (dirty_) return;
  dirty_ = true;
  wake_.notify_one();
}

std::string PrometheusFileSink::Render() {
  std::lock_guard<std::mutex> lock(mutex_);
  return RenderLocked();
}

uint64_t PrometheusFileSink::writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// The caller holds mutex_, except in the constructor. It builds the text in memory only, so the
// lock is not held during file access.
std::string PrometheusFileSink::RenderLocked() const {
  std::string out;
  out.reserve(1024 + scanners_.size() * 512);
  AppendFamily(out, "tavrin_agent_info", "gauge", "The agent's release (always 1).");
  out += "tavrin_agent_info{version=\"" TAVRIN_VERSION "\"} 1\n";
  AppendFamily(out, "tavrin_agent_start_time_seconds", "gauge",
               "Start time of the agent since the Unix epoch in seconds.");
  out += "tavrin_agent_start_time_seconds ";
  fmt::format_to(std::back_inserter(out), "{:.3f}\n", start_time_);
  AppendFamily(out, "tavrin_agent_service_connected", "gauge",
               "Whether the agent is connected to the scanner service (1) or not (0, also "
               "once the agent has stopped).");
  out += "tavrin_agent_service_connected ";
  // Anything but 1 is written as 0, so a state not yet known reads as not connected.
  out += service_connected_ == 1 ? "1\n" : "0\n";
  AppendFamily(out, "tavrin_log_write_failures_total", "counter",
               "Log line writes that a sink failed (a line that two sinks failed counts twice).");
  out += "tavrin_log_write_failures_total ";
  AppendNumber(out, log_write_failures_);
  out += '\n';
  AppendFamily(out, "tavrin_events_not_logged_total", "counter",
               "Events of the scanner service that the agent could not log after being away "
               "(no longer in the service's journal, or too large for it).");
  out += "tavrin_events_not_logged_total ";
  AppendNumber(out, events_not_logged_);
  out += '\n';
  AppendFamily(out, "tavrin_event_gaps_unknown_total", "counter",
               "Times the scanner service restarted while the agent was away, so that the "
               "number of events not logged is unknown.");
  out += "tavrin_event_gaps_unknown_total ";
  AppendNumber(out, event_gaps_unknown_);
  out += '\n';
  if (scanners_.empty()) return out;

  AppendFamily(out, "tavrin_scanner_info", "gauge",
               "Scanner asset information as labels; the value is always 1.");
  for (const auto& [serial, scanner] : scanners_) {
    out += "tavrin_scanner_info{serial=";
    AppendPrometheusLabelValue(serial, out);
    out += ",model=";
    AppendPrometheusLabelValue(scanner.model, out);
    out += ",firmware=";
    AppendPrometheusLabelValue(scanner.firmware, out);
    out += ",config_name=";
    AppendPrometheusLabelValue(scanner.config_name, out);
    out += ",mode=";
    AppendPrometheusLabelValue(scanner.mode, out);
    out += "} 1\n";
  }
  // A negative `connected` gives no sample, so the family's header is written only when some
  // scanner has one. The barcode and attribute families below follow the same rule.
  bool any_connected = false;
  for (const auto& entry : scanners_) any_connected |= entry.second.connected >= 0;
  if (any_connected) {
    AppendFamily(out, "tavrin_scanner_connected", "gauge",
                 "Whether the scanner is attached (1) or was detached (0).");
    for (const auto& [serial, scanner] : scanners_) {
      if (scanner.connected < 0) continue;
      AppendScannerSample(out, "tavrin_scanner_connected", serial, nullptr, {},
                          static_cast<uint64_t>(scanner.connected));
    }
  }
  AppendFamily(out, "tavrin_scanner_attaches_total", "counter",
               "Attaches of the scanner seen by the agent.");
  for (const auto& [serial, scanner] : scanners_) {
    AppendScannerSample(out, "tavrin_scanner_attaches_total", serial, nullptr, {},
                        scanner.attaches);
  }
  AppendFamily(out, "tavrin_scanner_detaches_total", "counter",
               "Detaches of the scanner seen by the agent.");
  for (const auto& [serial, scanner] : scanners_) {
    AppendScannerSample(out, "tavrin_scanner_detaches_total", serial, nullptr, {},
                        scanner.detaches);
  }
  bool any_barcode = false;
  for (const auto& entry : scanners_) any_barcode |= !entry.second.barcodes.empty();
  if (any_barcode) {
    AppendFamily(out, "tavrin_scanner_barcodes_total", "counter",
                 "Barcodes read by the scanner, by barcode type.");
    for (const auto& [serial, scanner] : scanners_) {
      for (const auto& [type, count] : scanner.barcodes) {
        AppendScannerSample(out, "tavrin_scanner_barcodes_total", serial, "type", type, count);
      }
    }
  }
  bool any_attribute = false;
  for (const auto& entry : scanners_) any_attribute |= !entry.second.attributes.empty();
  if (any_attribute) {
    AppendFamily(out, "tavrin_scanner_attribute_value", "gauge",
                 "Last numeric value of the attribute logged by a statistics or health read.");
    for (const auto& [serial, scanner] : scanners_) {
      for (const auto& [id, value] : scanner.attributes) {
        AppendScannerSample(out, "tavrin_scanner_attribute_value", serial, "attribute",
                            std::to_string(id), value);
      }
    }
  }
  AppendFamily(out, "tavrin_scanner_firmware_downloads_total", "counter",
               "Firmware download sessions of the scanner, by result.");
  for (const auto& [serial, scanner] : scanners_) {
    // Both results are written even at 0, so each series is there before its first count.
    AppendScannerSample(out, "tavrin_scanner_firmware_downloads_total", serial, "result",
                        "success", scanner.firmware_successes);
    AppendScannerSample(out, "tavrin_scanner_firmware_downloads_total", serial, "result",
                        "failure", scanner.firmware_failures);
  }
  return out;
}

#ifdef _WIN32
bool PrometheusFileSink::WriteFile(const std::string& content, std::string* error) {
  const std::string temporary = file_name_ + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // Kept because fclose may change errno. fclose is checked as well, since it writes out buffered
  // data and a full disk may show only there.
  const int saved = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    *error = std::strerror(written ? errno : saved);
    std::remove(temporary.c_str());
    return false;
  }
  if (!RenameOver(temporary, file_name_)) {
    *error = std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}
#else
// The content goes to a temporary file that takes the real name only once it is complete, so after
// a failure the previous metrics file is still in place. Each failing path after the creation
// removes the temporary file.
bool PrometheusFileSink::WriteFile(const std::string& content, std::string* error) {
  std::string temporary;
  const int fd = CreateTemporaryFile(file_name_, &temporary);
  if (fd < 0) {
    *error = "cannot create a temporary file beside it: " + std::string(std::strerror(errno));
    return false;
  }
  // The error number is a parameter, so errno is read at the point of failure, before the cleanup
  // can change it.
  const auto fail = [&](int number, const char* what) {
    *error = std::string(what) + ": " + std::strerror(number);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(errno, "cannot inspect the temporary file");
  if (!S_ISREG(status.st_mode)) return fail(EINVAL, "the temporary file is not a regular file");
  // The collector runs as another user (prometheus on Debian) and must read
  // the file whatever the agent's umask (its unit's is 0027); the file holds
  // no barcode data.
  if (::fchmod(fd, 0644) != 0) return fail(errno, "cannot make the temporary file readable");
  std::size_t done = 0;
  // write() may take less than it was given: if it takes 4096 of 5000 bytes, the next turn sends
  // the remaining 904 from offset 4096. A call interrupted by a signal is repeated.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "cannot write the temporary file");
    }
    done += static_cast<std::size_t>(n);
  }
  // Does not go through `fail`, which would close the descriptor again: on Linux it is released
  // even when close() reports an error, and another thread may have been given its number since.
  if (::close(fd) != 0) {
    const int number = errno;
    ::unlink(temporary.c_str());
    *error = std::string("cannot write the temporary file: ") + std::strerror(number);
    return false;
  }
  // rename() replaces whatever is at the name (a link itself, never its
  // target) and fails on a directory.
  if (!RenameOver(temporary, file_name_)) {
    *error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}
#endif

void PrometheusFileSink::Writer() {
  // The constructor has just written the file, so the first interval counts from here.
  auto next_write = std::chrono::steady_clock::now() + kMinWriteInterval;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // No timer while nothing changes: the thread sleeps until a change.
    wake_.wait(lock, [this] { return dirty_ || stopping_; });
    // A change soon after a write waits for the rest of the interval, and later ones join it; a
    // change long after finds next_write already past and is written at once. Only a stop cuts the
    // wait short.
    if (!stopping_) wake_.wait_until(lock, next_write, [this] { return stopping_; });
    if (!dirty_) {
      if (stopping_) return;  // everything written
      continue;               // WriteNow wrote it while we waited
    }
    // Rendering and writing under the file lock keeps a write of WriteNow's
    // and one of ours in the order of their states.
    lock.unlock();
    // mutex_ was released first: WriteNow holds file_mutex_ while it waits for mutex_, so taking
    // them here in the opposite order could deadlock. dirty_ must then be tested again.
    const std::unique_lock<std::mutex> file_lock(file_mutex_);
    lock.lock();
    if (!dirty_) continue;  // WriteNow wrote it meanwhile
    std::string content = RenderLocked();
    dirty_ = false;
    lock.unlock();
    std::string error;
    const bool written = WriteFile(content, &error);
    const auto now = std::chrono::steady_clock::now();
    lock.lock();
    if (written) {
      ++writes_;
      write_failed_ = false;
      next_write = now + kMinWriteInterval;
    } else {
      if (!write_failed_) {
        // Once per run of failures: the next success clears it.
        WriteSystemLogError("Failed writing the metrics file " + file_name_ + ": " + error);
      }
      write_failed_ = true;
      // Tried again later even if nothing changes, so that a directory that
      // comes back (or a disk with room again) gets the file.
      dirty_ = true;
      next_write = now + kRetryInterval;
    }
    // During a stop the interval is skipped, so a failing write would otherwise repeat without
    // pause. After a successful one the loop runs again, writes what changed meanwhile and returns
    // once dirty_ is clear.
    if (stopping_ && !written) return;
  }
}
