#ifndef TAVRIN_CONFIG_AGENT_CONFIGURATION_H_
#define TAVRIN_CONFIG_AGENT_CONFIGURATION_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// What the agent logs, read once from the log-elements section of the
// configuration file. Read-only after Load: any thread may read it without
// locking.

// The twelve log element names, numbered as their index in
// AgentConfiguration::elements.
enum LogElementKind : int32_t {
  kGetStatistics = 0,
  kCheckHealth = 1,
  kOnAgentStartUp = 2,
  kOnSystemShutdown = 3,
  kOnAttach = 4,
  kOnDetach = 5,
  kOnBarcode = 6,
  kOnFirmwareDownloadStart = 7,
  kOnFirmwareDownloadProgress = 8,
  kOnFirmwareDownloadEnd = 9,
  kOnFirmwareDownloadError = 10,
  kOnConfigNameChange = 11,
};
constexpr int kLogElementKindCount = 12;

// One scanner attribute id with the value text read from a scanner; `value`
// is empty in the configuration and filled only on callers' own copies.
struct AttributeValue {
  int32_t id = 0;
  std::string value;
};

// One group of a log element: which scanners (regular expressions on model
// and serial number), when (a six-field schedule) and which attributes.
struct LogGroup {
  std::string model;
  std::string serial;
  std::string schedule;
  std::string attribute_ids;  // as written; check-health groups get ",616" appended
  std::vector<AttributeValue> attributes;  // parsed from the text as written
};

struct LogElement {
  std::vector<LogGroup> groups;  // every occurrence's groups, in file order
  int32_t kind = 0;
  bool enabled = false;
  uint16_t timeout = 0;  // milliseconds
};

class AgentConfiguration {
 public:
  // Element and attribute names, exactly as the file spells them.
  static constexpr const char* kElementNames[kLogElementKindCount] = {
      "get-statistics",
      "check-health",
      "on-agent-start-up",
      "on-system-shutdown",
      "on-attach",
      "on-detach",
      "on-barcode",
      "on-firmware-download-start",
      "on-firmware-download-progress",
      "on-firmware-download-end",
      "on-firmware-download-error",
      "on-config-name-change",
  };
  static constexpr const char* kConfigElement = "config";
  static constexpr const char* kSettingsElement = "settings";
  static constexpr const char* kLogElementsElement = "log-elements";
  static constexpr const char* kEnabledAttribute = "enabled";
  static constexpr const char* kTimeoutAttribute = "timeout";
  static constexpr const char* kModelAttribute = "model";
  static constexpr const char* kSerialAttribute = "serial";
  static constexpr const char* kScheduleAttribute = "schedule";
  static constexpr const char* kAttributeIdsElement = "scanner-attribute-ids";

  // Every kind disabled, timeout 0, kind 0, no groups.
  AgentConfiguration() = default;

  // Reads `file_name` (relative names from the working directory) and fills
  // `elements`. Returns true. Throws std::runtime_error "Could not load the
  // Tavrin configuration file. Invalid format or File not present." when the
  // file cannot be read or is not well-formed XML, leaving `elements`
  // unchanged. A file without config/settings/log-elements loads with every
  // kind disabled.
  bool Load(std::string file_name);

  std::array<LogElement, kLogElementKindCount> elements{};
  std::string config_file_name = "Tavrin-Config.xml";
  uint16_t default_config_name_timeout = 500;
  std::string config_name_attribute_id = "616";
};

// The largest configuration file that is read, in bytes. A real one is a few
// KiB; the limit keeps a link to an endless device from taking all memory.
inline constexpr std::uintmax_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// Reads the whole of `file_name` into `text` when it names a regular file
// (symbolic links followed) of at most kMaxConfigFileBytes. Returns false,
// without waiting, for anything else: a missing file, a directory, a FIFO,
// a device, a larger file, a read error. The agent's loader and its logger
// set-up both read the configuration through it.
bool ReadConfigFile(const std::string& file_name, std::string& text);

// Limit of the on-config-name-change timeout, in milliseconds.
constexpr uint32_t kMaxConfigNameTimeout = 60000;

#endif  // TAVRIN_CONFIG_AGENT_CONFIGURATION_H_
