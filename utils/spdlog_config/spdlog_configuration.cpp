#define TAVRIN_LOG_SOURCE_FILE "utils/spdlog_config/spdlog_configuration"

#include "utils/spdlog_config/spdlog_configuration.h"

#include <pugixml.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/agent_configuration.h"
#include "host/system_information.h"
#include "host/system_log.h"
#include "utils/source_log.h"
#include "utils/log_fields.h"
#include "utils/spdlog_config/json_lines_sink.h"
#include "utils/spdlog_config/prometheus_file_sink.h"
#include "utils/spdlog_config/rotating_log_file.h"
#ifdef _WIN32
#include <spdlog/sinks/msvc_sink.h>
#else
#include <spdlog/sinks/syslog_sink.h>
#include <syslog.h>

#include "utils/spdlog_config/debugger_output_sink.h"
#include "utils/spdlog_config/journal_sink.h"
#endif

namespace {

constexpr const char* kLoadError =
    "Could not load the Tavrin configuration file. Invalid format or File not present.";
constexpr const char* kWhiteSpace = " \t\n\v\f\r";
constexpr const char* kForbiddenFileNameCharacters = "\\/:?\"<>|*";

struct Placeholder {
  const char* text;
  std::string (SystemInformation::*query)();
};

// In the order in which they are replaced.
constexpr Placeholder kPlaceholders[] = {
    {"%h", &SystemInformation::GetHostName},
    {"%H", &SystemInformation::GetAdapterName},
    {"%u", &SystemInformation::GetAccountName},
    {"%U", &SystemInformation::GetAccountAtDomain},
};

struct Facility {
  const char* name;
  int32_t code;
};

// syslog's facility names and codes (the code is the facility >> 3).
constexpr Facility kFacilities[] = {
    {"kern", 0},     {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
    {"syslog", 5},   {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
    {"authpriv", 10}, {"ftp", 11},   {"local0", 16}, {"local1", 17}, {"local2", 18},
    {"local3", 19},  {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
};

#ifndef _WIN32
// A pattern without a line end, for the sinks that take one line as one
// record.
std::unique_ptr<spdlog::formatter> LineFormatter(const std::string& pattern) {
  return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local,
                                                     "");
}
#endif

std::mutex& ErrorHandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

using ErrorHandlerFunction = void (*)(const std::string&);
ErrorHandlerFunction& ErrorHandler() {
  static ErrorHandlerFunction handler = nullptr;
  return handler;
}

void ApplyErrorHandler(spdlog::logger& logger) {
  std::lock_guard<std::mutex> lock(ErrorHandlerMutex());
  if (ErrorHandler() != nullptr) logger.set_error_handler(ErrorHandler());
}

std::shared_ptr<spdlog::sinks::sink> MakeDebuggerSink() {
#ifdef _WIN32
  // The system's debugger output (OutputDebugStringA).
  auto debugger_sink = std::make_shared<spdlog::sinks::msvc_sink_mt>();
#else
  auto debugger_sink = std::make_shared<DebuggerOutputSinkMt>();
#endif
  debugger_sink->set_pattern(SpdLogConfiguration::kDefaultLogPattern);
  debugger_sink->set_level(spdlog::level::debug);
  return debugger_sink;
}

// The metrics sink of `running` that writes `file_name`, if any.
std::shared_ptr<PrometheusFileSink> RunningMetricsSink(
    const std::shared_ptr<spdlog::logger>& running, const std::string& file_name) {
  if (!running) return nullptr;
  for (const spdlog::sink_ptr& sink : running->sinks()) {
    auto metrics = std::dynamic_pointer_cast<PrometheusFileSink>(sink);
    if (metrics && metrics->file_name() == file_name) return metrics;
  }
  return nullptr;
}

}  // namespace

SpdLogConfiguration::SpdLogConfiguration()
    : SpdLogConfiguration(kConfigFileName, CreateSystemInformation()) {}

SpdLogConfiguration::SpdLogConfiguration(std::string config_file_name,
                                         std::shared_ptr<SystemInformation> system_information)
    : system_information_(system_information ? std::move(system_information)
                                             : std::shared_ptr<SystemInformation>(
                                                   CreateSystemInformation())) {
  auto debugger_sink = MakeDebuggerSink();

  // A logger left registered by an earlier set-up in this process is reused:
  // registering the name a second time would throw.
  std::shared_ptr<spdlog::logger> logger = spdlog::get(kLoggerName);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(debugger_sink));
    ApplyErrorHandler(*logger);
    spdlog::register_logger(logger);
  }

  try {
    ConfigureSpdLogUsingXML(std::move(config_file_name), logger);
    spdlog::set_default_logger(logger);
  } catch (...) {
    // The default logger is still the one that was in place (spdlog's
    // initial console logger in the agent), so this line reaches the console.
    spdlog::set_pattern(kFallbackPattern);
    TAVRIN_LOG(spdlog::level::info, "SpdLogConfiguration::SpdLogConfiguration",
               "Failed to setup file logger. Using default logger.");
    WriteSystemLogError("Failed to setup file logger. Using default logger.");
  }
}

SpdLogConfiguration::SpdLogConfiguration(std::shared_ptr<SystemInformation> system_information,
                                         ForReload,
                                         const std::shared_ptr<spdlog::logger>& running)
    : system_information_(system_information ? std::move(system_information)
                                             : std::shared_ptr<SystemInformation>(
                                                   CreateSystemInformation())),
      reloading_(true),
      running_(running) {}

SpdLogConfiguration::~SpdLogConfiguration() = default;

bool SpdLogConfiguration::ConfigureSpdLogUsingXML(std::string file_name,
                                                  std::shared_ptr<spdlog::logger> logger) {
  if (!logger) throw std::invalid_argument("ConfigureSpdLogUsingXML needs a logger");

  // The same reader as the configuration's loader: regular files of a
  // bounded size only (pugixml's own file loader would also misread a
  // directory, sizing its buffer from ftell).
  std::string content;
  if (!ReadConfigFile(file_name, content)) throw std::runtime_error(kLoadError);
  pugi::xml_document document;
  if (!document.load_buffer(content.data(), content.size())) {
    throw std::runtime_error(kLoadError);
  }

  logger->flush_on(spdlog::level::debug);

  const pugi::xml_node sinks = document.child(kConfigElement)
                                   .child(kSettingsElement)
                                   .child(kSpdLogElement)
                                   .child(kSinksElement);
  std::vector<spdlog::sink_ptr> built;
  bool structured = false;
  bool state = false;
  for (const pugi::xml_node& sink_element : sinks.children(kSinkElement)) {
    const SinkSettings settings = ReadSinkSettings(sink_element, *system_information_);
    try {
      spdlog::sink_ptr sink;
      if (settings.type == kRotatingFileSinkType) {
#ifdef _WIN32
        // Windows cannot rename a file that is open without delete sharing,
        // which the C runtime's files do not give, so the file sink of our own
        // cannot rotate there; the library's sink closes the file first.
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            settings.full_file_name, static_cast<std::size_t>(settings.max_file_size),
            static_cast<std::size_t>(settings.max_file_count), /*rotate_on_open=*/!reloading_);
#else
        sink = std::make_shared<RotatingFileSink>(
            settings.full_file_name, static_cast<std::size_t>(settings.max_file_size),
            static_cast<std::size_t>(settings.max_file_count), /*rotate_on_open=*/!reloading_);
#endif
        sink->set_pattern(settings.pattern);
      } else if (settings.type == kStdoutColorSinkType) {
        sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        sink->set_pattern(settings.pattern);
      } else if (settings.type == kJsonFileSinkType) {
        // Its lines are JSON objects: no pattern applies.
        sink = std::make_shared<JsonLinesFileSink>(
            settings.full_file_name, static_cast<std::size_t>(settings.max_file_size),
            static_cast<std::size_t>(settings.max_file_count), /*rotate_on_open=*/!reloading_);
        structured = true;
      } else if (settings.type == kPrometheusFileSinkType) {
        // A reload keeps the running metrics of the same file: a new sink
        // would start from nothing (no inventory, counters and start time
        // reset) as if the agent had restarted.
        sink = RunningMetricsSink(reloading_ ? running_ : nullptr, settings.full_file_name);
        if (!sink) sink = std::make_shared<PrometheusFileSink>(settings.full_file_name);
        structured = true;
        state = true;
#ifndef _WIN32
      } else if (settings.type == kJournaldSinkType) {
        sink = std::make_shared<JournalSinkMt>(settings.journal_socket);
        sink->set_pattern(settings.pattern);
        structured = true;
      } else if (settings.type == kSyslogSinkType) {
        // The bare message needs no formatter: the sink then hands the
        // line's text to syslog as it is.
        const bool bare = settings.pattern == kDefaultServicePattern;
        sink = std::make_shared<spdlog::sinks::syslog_sink_mt>(
            settings.syslog_ident, LOG_PID, settings.syslog_facility << 3,
            /*enable_formatting=*/!bare);
        if (!bare) sink->set_formatter(LineFormatter(settings.pattern));
#endif
      } else {
        continue;
      }
      sink->set_level(static_cast<spdlog::level::level_enum>(settings.level));
      built.push_back(std::move(sink));
    } catch (const spdlog::spdlog_ex& e) {
      TAVRIN_LOG(spdlog::level::err, "SpdLogConfiguration::ConfigureSpdLogUsingXML", "{}",
                 e.what());
      // The line above goes to the console, which is /dev/null while hidden:
      // without this, a sink that cannot be built is lost in silence.
      WriteSystemLogError(std::string("Log sink left out: ") + e.what());
    }
  }

  if (built.empty()) {
    TAVRIN_LOG(spdlog::level::warn, "SpdLogConfiguration::ConfigureSpdLogUsingXML",
               "Logging is disabled in the configuration file ({}).", file_name);
    return true;
  }
  // Safe without a lock only because no other thread logs yet. A reload
  // sets them when it installs the logger.
  if (reloading_) structured = state = false;
  if (structured) SetStructuredLogFieldsWanted(true);
  if (state) SetLogStateWanted(true);
  auto& sinks_of_logger = logger->sinks();
  sinks_of_logger.insert(sinks_of_logger.end(), built.begin(), built.end());
  return true;
}

std::string SpdLogConfiguration::MakeLogFileName(const std::string& value) {
  return ::MakeLogFileName(value, *system_information_);
}

std::string SpdLogConfiguration::ReplaceAll(std::string text, const std::string& placeholder,
                                            const std::string& replacement) {
  if (placeholder.empty()) return text;
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + replacement.size())) {
    text.replace(at, placeholder.size(), replacement);
  }
  return text;
}

std::string SpdLogConfiguration::Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string MakeLogFileName(const std::string& value, SystemInformation& system_information) {
  std::string name = value;
  for (const Placeholder& placeholder : kPlaceholders) {
    // Decided on the value as written: a placeholder that only an inserted
    // host fact brought in does not make the provider be asked.
    if (value.find(placeholder.text) == std::string::npos) continue;
    name = SpdLogConfiguration::ReplaceAll(std::move(name), placeholder.text,
                                           (system_information.*placeholder.query)());
  }
  for (char& c : name) {
    if (std::char_traits<char>::find(kForbiddenFileNameCharacters,
                                     std::char_traits<char>::length(kForbiddenFileNameCharacters),
                                     c) != nullptr) {
      c = '_';
    }
  }
  return name;
}

SinkSettings ReadSinkSettings(const pugi::xml_node& sink, SystemInformation& system_information) {
  using C = SpdLogConfiguration;
  SinkSettings settings;
  settings.type = sink.attribute(C::kTypeAttribute).value();
  const bool json = settings.type == C::kJsonFileSinkType;
  const bool service = settings.type == C::kJournaldSinkType || settings.type == C::kSyslogSinkType;
  const bool metrics = settings.type == C::kPrometheusFileSinkType;
  const char* default_file_name = json      ? C::kDefaultJsonFileName
                                  : metrics ? C::kDefaultMetricsFileName
                                            : C::kDefaultLogFileName;
  const char* default_file_path = metrics ? C::kDefaultMetricsFilePath : C::kDefaultLogFilePath;
  settings.file_name = default_file_name;
  settings.file_path = default_file_path;
  settings.pattern = service ? C::kDefaultServicePattern : C::kDefaultLogPattern;
  settings.syslog_ident = C::kDefaultSyslogIdent;
  settings.syslog_facility = C::kDefaultSyslogFacility;
  settings.journal_socket = C::kDefaultJournalSocket;
  settings.level = metrics ? C::kDefaultMetricsLogLevel : C::kDefaultLogLevel;
  settings.max_file_size = C::kDefaultMaxFileSize;
  settings.max_file_count = C::kDefaultMaxFileCount;

  for (const pugi::xml_node& property : sink.children(C::kPropertyElement)) {
    const std::string key = property.attribute(C::kKeyAttribute).value();
    const pugi::xml_attribute value = property.attribute(C::kValueAttribute);
    if (key == C::kLogFileNameKey) {
      // A name that is only white space would leave a bare directory as the
      // file name; it gets the default like an empty one.
      const std::string name = C::Trim(MakeLogFileName(value.value(), system_information));
      settings.file_name = name.empty() ? default_file_name : name;
    } else if (key == C::kLogFilePathKey) {
      // A path that is only white space gets the default like an empty one,
      // instead of the root directory that "" + "/" would name.
      const std::string path = C::Trim(value.value());
      settings.file_path = path.empty() ? default_file_path : path;
    } else if (key == C::kMaxFileSizeKey) {
      // 64-bit, so that sizes of 4 GiB and more are kept as written.
      const uint64_t size = uint64_t{value.as_uint(0)} * C::kSizeUnit;
      settings.max_file_size = size < C::kMinMaxFileSize ? C::kMinMaxFileSize : size;
    } else if (key == C::kMaxFileCountKey) {
      const uint32_t count = value.as_uint(0);
      settings.max_file_count = count < C::kMinMaxFileCount ? C::kMinMaxFileCount : count;
    } else if (key == C::kLogPatternKey) {
      settings.pattern = value.value();
    } else if (key == C::kLogLevelKey) {
      const int32_t level = value.as_int(0);
      if (level >= 0 && level <= 5) {
        settings.level = level;
      } else {
        settings.ignored_levels.push_back(value.value());
      }
    } else if (key == C::kSyslogIdentKey) {
      const std::string ident = C::Trim(value.value());
      settings.syslog_ident = ident.empty() ? C::kDefaultSyslogIdent : ident;
    } else if (key == C::kSyslogFacilityKey) {
      const int32_t code = SyslogFacilityCode(C::Trim(value.value()));
      if (code >= 0) {
        settings.syslog_facility = code;
      } else {
        settings.ignored_facilities.push_back(value.value());
      }
    } else if (key == C::kJournalSocketKey) {
      const std::string path = C::Trim(value.value());
      settings.journal_socket = path.empty() ? C::kDefaultJournalSocket : path;
    } else {
      settings.ignored_keys.push_back(key);
    }
  }

  settings.full_file_name = settings.file_path;
  if (settings.full_file_name.back() != C::kPathSeparatorChar) {
    settings.full_file_name += C::kPathSeparator;
  }
  settings.full_file_name += settings.file_name;
  return settings;
}

int32_t SyslogFacilityCode(const std::string& name) {
  for (const Facility& facility : kFacilities) {
    if (name == facility.name) return facility.code;
  }
  return -1;
}

std::shared_ptr<spdlog::logger> BuildReloadedLogger(
    const std::string& config_file_name, std::shared_ptr<SystemInformation> system_information,
    const std::shared_ptr<spdlog::logger>& running) {
  SpdLogConfiguration builder(std::move(system_information), SpdLogConfiguration::ForReload{},
                              running);
  auto logger = std::make_shared<spdlog::logger>(SpdLogConfiguration::kLoggerName,
                                                 MakeDebuggerSink());
  ApplyErrorHandler(*logger);
  builder.ConfigureSpdLogUsingXML(config_file_name, logger);
  return logger;
}

void InstallReloadedLogger(std::shared_ptr<spdlog::logger> logger) {
  bool structured = false;
  bool state = false;
  for (const spdlog::sink_ptr& sink : logger->sinks()) {
    state = state || dynamic_cast<LogStateSink*>(sink.get()) != nullptr;
    structured = structured || dynamic_cast<JsonLinesFileSink*>(sink.get()) != nullptr ||
                 dynamic_cast<PrometheusFileSink*>(sink.get()) != nullptr;
#ifndef _WIN32
    structured = structured || dynamic_cast<JournalSinkMt*>(sink.get()) != nullptr;
#endif
  }
  // Fields wanted before the new sinks take lines; no longer wanted only
  // after the old ones took their last.
  if (structured) SetStructuredLogFieldsWanted(true);
  if (state) SetLogStateWanted(true);
#ifndef _WIN32
  // syslog keeps one identity per process: a syslog sink that closes
  // (closelog) after the new one opened would take the new one's ident and
  // facility with it. The old ones are kept, closed by nobody; they hold no
  // descriptor of their own.
  static std::mutex retired_mutex;
  static auto* retired = new std::vector<spdlog::sink_ptr>();
  {
    const std::shared_ptr<spdlog::logger> old_logger = spdlog::default_logger();
    std::lock_guard<std::mutex> lock(retired_mutex);
    if (old_logger) {
      for (const spdlog::sink_ptr& sink : old_logger->sinks()) {
        if (std::dynamic_pointer_cast<spdlog::sinks::syslog_sink_mt>(sink)) {
          retired->push_back(sink);
        }
      }
    }
  }
#endif
  spdlog::set_default_logger(std::move(logger));
  if (!structured) SetStructuredLogFieldsWanted(false);
  if (!state) SetLogStateWanted(false);
}

void SetLogErrorHandler(void (*handler)(const std::string&)) {
  {
    std::lock_guard<std::mutex> lock(ErrorHandlerMutex());
    ErrorHandler() = handler;
  }
  spdlog::set_error_handler(handler);
}

void ResetSpdLogRegistry(std::shared_ptr<spdlog::logger> default_logger) {
  spdlog::drop_all();
  // With no logger registered these only reset what new loggers inherit.
  spdlog::set_pattern("%+");
  spdlog::set_level(spdlog::level::info);
  spdlog::flush_on(spdlog::level::off);
  SetStructuredLogFieldsWanted(false);
  SetLogStateWanted(false);
  if (!default_logger) {
    default_logger = std::make_shared<spdlog::logger>(
        "", std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  }
  spdlog::set_default_logger(std::move(default_logger));
}
