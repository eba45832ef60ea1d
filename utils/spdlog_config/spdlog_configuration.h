#ifndef TAVRIN_UTILS_SPDLOG_CONFIG_SPDLOG_CONFIGURATION_H_
#define TAVRIN_UTILS_SPDLOG_CONFIG_SPDLOG_CONFIGURATION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}
namespace spdlog {
class logger;
}
class SystemInformation;

// The logger of the agent, built once from the spd_log section of the
// configuration file:
//
//   <config><settings><spd_log><sinks>
//     <sink type="rotating_file_sink_mt">
//       <property key="log_file_name" value="%h-agent.log"/>
//       ...
//     </sink>
//   </sinks></spd_log></settings></config>
//
// Constructing a SpdLogConfiguration does the whole set-up: afterwards
// spdlog's registry holds the logger "tavrin_logger" (its level info, flushed
// on every line), made the default logger, with the debugger-output sink
// first and then the file's sinks in file order. When the set-up fails, the
// logger that was the default stays the default and every registered logger
// gets the fall-back pattern kFallbackPattern. The object itself may be
// discarded right after construction; what it built lives in the registry.
//
// Thread contract: construct on one thread before any other thread logs
// (spdlog's registry is thread-safe, but appending sinks to a logger is not).
// The logger it leaves behind may be used from any thread.

// One `sink` element as the agent reads it: the defaults, then each
// `property` in document order (a key given twice takes its last value).
struct SinkSettings {
  std::string type;            // the `type` attribute as written ("" if absent)
  // Placeholders replaced, forbidden characters changed, trimmed;
  // "Tavrin.log" when that leaves nothing.
  std::string file_name;
  // Trimmed; "../logs/" when empty or only white space (never "", which
  // would put the file in the root directory).
  std::string file_path;
  std::string full_file_name;  // file_path + "/" (unless it ends with one) + file_name
  std::string pattern;
  int32_t level = 0;           // spdlog level number, 0 (trace) to 5 (critical)
  // Bytes: max_file_size KiB, at least 5120. 64-bit, so that sizes of 4 GiB
  // and more (4194304 KiB and up) are kept as written instead of wrapping.
  uint64_t max_file_size = 0;
  uint32_t max_file_count = 0;
  // syslog_sink_mt: the identifier put before each line ("tavrin" unless
  // given) and the facility, as the code syslog numbers it (1 = user).
  std::string syslog_ident;
  int32_t syslog_facility = 1;
  // journald_sink_mt: the journal's native socket.
  std::string journal_socket;
  // Property keys that the agent does not know and ignores, in file order.
  std::vector<std::string> ignored_keys;
  // `log_level` values outside 0 to 5, which leave the level unchanged.
  std::vector<std::string> ignored_levels;
  // `syslog_facility` values that name no facility, which leave it unchanged.
  std::vector<std::string> ignored_facilities;
};

class SpdLogConfiguration {
 public:
  static constexpr uint32_t kSizeUnit = 1024;  // max_file_size is in KiB
#ifdef _WIN32
  static constexpr const char* kPathSeparator = "\\";
  static constexpr char kPathSeparatorChar = '\\';
#else
  static constexpr const char* kPathSeparator = "/";
  static constexpr char kPathSeparatorChar = '/';
#endif

  static constexpr const char* kConfigElement = "config";
  static constexpr const char* kSettingsElement = "settings";
  static constexpr const char* kSpdLogElement = "spd_log";
  static constexpr const char* kSinksElement = "sinks";
  static constexpr const char* kSinkElement = "sink";
  static constexpr const char* kTypeAttribute = "type";
  static constexpr const char* kPropertyElement = "property";
  static constexpr const char* kKeyAttribute = "key";
  static constexpr const char* kValueAttribute = "value";

  static constexpr const char* kLogFileNameKey = "log_file_name";
  static constexpr const char* kLogFilePathKey = "log_file_path";
  static constexpr const char* kLogPatternKey = "log_pattern";
  static constexpr const char* kLogLevelKey = "log_level";
  static constexpr const char* kMaxFileSizeKey = "max_file_size";
  static constexpr const char* kMaxFileCountKey = "max_file_count";
  static constexpr const char* kSyslogIdentKey = "syslog_ident";
  static constexpr const char* kSyslogFacilityKey = "syslog_facility";
  static constexpr const char* kJournalSocketKey = "journal_socket";

  static constexpr const char* kRotatingFileSinkType = "rotating_file_sink_mt";
  static constexpr const char* kStdoutColorSinkType = "stdout_color_sink_mt";
  // The journal with fields, syslog, and a rotating file of JSON lines.
  // The first two exist on Linux only; elsewhere they build no sink.
  static constexpr const char* kJournaldSinkType = "journald_sink_mt";
  static constexpr const char* kSyslogSinkType = "syslog_sink_mt";
  static constexpr const char* kJsonFileSinkType = "json_file_sink_mt";
  // Fleet metrics in Prometheus's text format, for a text-file collector.
  static constexpr const char* kPrometheusFileSinkType = "prometheus_file_sink_mt";

  static constexpr const char* kDefaultLogFileName = "Tavrin.log";
#ifdef _WIN32
  static constexpr const char* kDefaultLogFilePath = "..\\logs\\";
#else
  static constexpr const char* kDefaultLogFilePath = "../logs/";
#endif
  static constexpr const char* kDefaultLogPattern = "[%H:%M:%S:%e] %v";
  // The journal and syslog stamp their own time and level.
  static constexpr const char* kDefaultServicePattern = "%v";
  static constexpr const char* kDefaultJsonFileName = "Tavrin.jsonl";
  // On Linux a directory of the agent's own (the unit's state directory),
  // which node_exporter reads through a link made once by root: the agent
  // never writes where root's collectors write. On Windows windows_exporter's
  // text-file directory.
  static constexpr const char* kDefaultMetricsFileName = "tavrin.prom";
#ifdef _WIN32
  static constexpr const char* kDefaultMetricsFilePath =
      "C:\\Program Files\\windows_exporter\\textfile_inputs\\";
#else
  static constexpr const char* kDefaultMetricsFilePath = "/var/lib/tavrin/metrics/";
#endif
  // A metrics file that sees only errors is of no use: every event by default.
  static constexpr int32_t kDefaultMetricsLogLevel = 0;
  static constexpr const char* kDefaultSyslogIdent = "tavrin";
  static constexpr int32_t kDefaultSyslogFacility = 1;  // user
  static constexpr const char* kDefaultJournalSocket = "/run/systemd/journal/socket";
  static constexpr uint32_t kDefaultMaxFileSize = 5242880;  // bytes
  static constexpr uint32_t kDefaultMaxFileCount = 1;
  static constexpr int32_t kDefaultLogLevel = 4;  // error
  static constexpr uint32_t kMinMaxFileCount = 1;
  static constexpr uint32_t kMinMaxFileSize = 5120;  // bytes

  static constexpr const char* kConfigFileName = "Tavrin-Config.xml";
  static constexpr const char* kLoggerName = "tavrin_logger";
  static constexpr const char* kFallbackPattern = "%^[%M:%S:%e] [%l]%$ [%!] %v";

  // Sets up the logger from kConfigFileName in the working directory, with
  // the host facts of CreateSystemInformation(). Never throws for a missing
  // or bad logger section: such failures end in the fall-back.
  SpdLogConfiguration();

  // The same with another configuration file and host-facts provider
  // (tests, tools).
  SpdLogConfiguration(std::string config_file_name,
                      std::shared_ptr<SystemInformation> system_information);

  SpdLogConfiguration(const SpdLogConfiguration&) = delete;
  SpdLogConfiguration& operator=(const SpdLogConfiguration&) = delete;
  ~SpdLogConfiguration();

  // Reads `file_name` and appends the sinks it describes to `logger`, whose
  // flush level becomes debug. A sink that spdlog cannot build (say, its file
  // cannot be opened) is left out and its error logged through the default
  // logger; with no sink built, the warning "Logging is disabled in the
  // configuration file (<file_name>)." is logged instead. Returns true.
  // Throws std::runtime_error "Could not load the Tavrin configuration file.
  // Invalid format or File not present." when the file cannot be read or
  // parsed; other exceptions pass through.
  bool ConfigureSpdLogUsingXML(std::string file_name, std::shared_ptr<spdlog::logger> logger);

  // `value` with the host placeholders "%h" (host name), "%H" (first network
  // interface), "%u" (user) and "%U" (user@domain) replaced, and each of
  // \ / : ? " < > | * changed to "_", so that the name has no directory part.
  std::string MakeLogFileName(const std::string& value);

  // `text` with every occurrence of `placeholder` replaced; the search goes
  // on behind each inserted text. An empty placeholder leaves `text` as is.
  static std::string ReplaceAll(std::string text, const std::string& placeholder,
                                const std::string& replacement);

  // `text` without leading and trailing " \t\n\v\f\r".
  static std::string Trim(const std::string& text);

 private:
  friend std::shared_ptr<spdlog::logger> BuildReloadedLogger(
      const std::string& config_file_name, std::shared_ptr<SystemInformation> system_information,
      const std::shared_ptr<spdlog::logger>& running);
  struct ForReload {};
  SpdLogConfiguration(std::shared_ptr<SystemInformation> system_information, ForReload,
                      const std::shared_ptr<spdlog::logger>& running);

  std::shared_ptr<SystemInformation> system_information_;
  // Set for a reload: files are appended to, not rotated, and the structured
  // flags are left to InstallReloadedLogger.
  bool reloading_ = false;
  // The logger that runs while a reload builds the next one.
  std::shared_ptr<spdlog::logger> running_;
};

// Reload of a running agent, in two steps so that nothing changes until the
// new logger exists:
//
// BuildReloadedLogger reads `config_file_name` and builds a logger named
// kLoggerName as the start-up does, but neither registers nor installs it.
// It is a continuation, not a start: the rotating files (text and JSON
// lines) are opened for appending, never rotated on open; a metrics sink of
// `running` that writes the same file is carried over as it is (its counters,
// inventory and start time go on) with the new level. A sink that cannot be
// built is left out and reported as at start. Throws std::runtime_error (the
// loader's message) when the file cannot be read or parsed.
std::shared_ptr<spdlog::logger> BuildReloadedLogger(
    const std::string& config_file_name, std::shared_ptr<SystemInformation> system_information,
    const std::shared_ptr<spdlog::logger>& running);

// Makes `logger` the default logger in place of the one of the same name,
// with the handler of SetLogErrorHandler, and sets the structured-fields and
// state flags for its sinks. Lines already being written through the old
// logger finish there (callers hold it by shared pointer); the old logger and
// the sinks that are not carried over close when the last of them ends.
void InstallReloadedLogger(std::shared_ptr<spdlog::logger> logger);

// The error handler of every logger the set-up builds, at start or reload
// (spdlog's registry hands its handler only to loggers that it initialises
// itself); also set on every logger registered now.
void SetLogErrorHandler(void (*handler)(const std::string&));

// The rules of the set-up, for readers of the same file that build nothing
// (tavrin-check). `sink` is one `sink` element.
std::string MakeLogFileName(const std::string& value, SystemInformation& system_information);
SinkSettings ReadSinkSettings(const pugi::xml_node& sink, SystemInformation& system_information);

// The syslog facility code of `name` ("user", "daemon", "local0" ... as
// syslog names them, case-sensitive), or -1.
int32_t SyslogFacilityCode(const std::string& name);

// Empties spdlog's registry and installs `default_logger` as the default
// logger, or when it is null a colour console logger like spdlog's initial
// one; resets the registry's pattern to spdlog's default. For tests and tools
// that set the logger up more than once in a process. Not thread-safe with
// concurrent logging.
void ResetSpdLogRegistry(std::shared_ptr<spdlog::logger> default_logger = nullptr);

#endif  // TAVRIN_UTILS_SPDLOG_CONFIG_SPDLOG_CONFIGURATION_H_
