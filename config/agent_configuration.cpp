#include "config/agent_configuration.h"

#include <pugixml.hpp>

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kLoadError =
    "Could not load the Tavrin configuration file. Invalid format or File not present.";

// Index of the kind named `name`, or -1 when no kind has that name. Names are
// case-sensitive.
int KindOf(const char* name) {
  for (int k = 0; k < kLogElementKindCount; ++k) {
    if (std::strcmp(name, AgentConfiguration::kElementNames[k]) == 0) return k;
  }
  return -1;
}

// Reads ids as a stream of signed decimal numbers: white space before a
// number is skipped, one comma after a number is skipped, and the first thing
// that is not a 32-bit number ends the list.
std::vector<AttributeValue> ParseAttributeIds(const std::string& text) {
  std::vector<AttributeValue> ids;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  int32_t id = 0;
  while (in >> id) {
    ids.push_back(AttributeValue{id, std::string()});
    if (in.peek() == ',') in.get();
  }
  return ids;
}

LogGroup ReadGroup(const pugi::xml_node& node) {
  LogGroup group;
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    const char* name = attribute.name();
    if (std::strcmp(name, AgentConfiguration::kModelAttribute) == 0) {
      group.model = attribute.value();
    } else if (std::strcmp(name, AgentConfiguration::kSerialAttribute) == 0) {
      group.serial = attribute.value();
    } else if (std::strcmp(name, AgentConfiguration::kScheduleAttribute) == 0) {
      group.schedule = attribute.value();
    }
  }
  group.attribute_ids = node.child_value(AgentConfiguration::kAttributeIdsElement);
  group.attributes = ParseAttributeIds(group.attribute_ids);
  return group;
}

}  // namespace

bool ReadConfigFile(const std::string& file_name, std::string& text) {
  // Opening a FIFO would wait for a writer, and a device such as /dev/zero
  // never ends: only a regular file is opened at all. (The file lives in the
  // user's own working directory; the size limit below still holds if it is
  // swapped after this test.)
  std::error_code error;
  if (!std::filesystem::is_regular_file(file_name, error)) return false;
  std::ifstream in(file_name, std::ios::binary);
  if (!in.is_open()) return false;
  text.clear();
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxConfigFileBytes) return false;
  }
  return !in.bad();
}

bool AgentConfiguration::Load(std::string file_name) {
  pugi::xml_document document;
  try {
    std::string text;
    if (!ReadConfigFile(file_name, text)) throw std::runtime_error(kLoadError);
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!parsed) throw std::runtime_error(kLoadError);
  } catch (const std::exception&) {
    // Every cause, running out of memory included, gets the one message.
    throw std::runtime_error(kLoadError);
  }

  const pugi::xml_node log_elements =
      document.child(kConfigElement).child(kSettingsElement).child(kLogElementsElement);
  if (!log_elements) return true;

  // Built aside and swapped in at the end, so that a failure half-way (out of
  // memory) leaves `elements` as it was.
  std::array<LogElement, kLogElementKindCount> loaded = elements;
  for (const pugi::xml_node& node : log_elements.children()) {
    if (node.type() != pugi::node_element) continue;
    const int kind = KindOf(node.name());
    if (kind < 0) continue;
    LogElement& element = loaded[kind];

    // A later occurrence of a kind replaces the settings but keeps the groups.
    bool enabled = false;
    uint32_t timeout = 0;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
      if (std::strcmp(attribute.name(), kEnabledAttribute) == 0) {
        enabled = attribute.as_bool();
      } else if (std::strcmp(attribute.name(), kTimeoutAttribute) == 0) {
        timeout = attribute.as_uint();
      }
    }

    for (const pugi::xml_node& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      LogGroup group = ReadGroup(child);
      // Every health read also fetches the configuration name; the parsed
      // list keeps the ids as written.
      if (kind == kCheckHealth) group.attribute_ids += "," + config_name_attribute_id;
      element.groups.push_back(std::move(group));
    }

    if (kind == kOnConfigNameChange) {
      // Default and limit apply to the number as read, before the 16-bit store.
      if (timeout == 0) timeout = default_config_name_timeout;
      if (timeout > kMaxConfigNameTimeout) timeout = kMaxConfigNameTimeout;
    } else if (timeout > UINT16_MAX) {
      // No caller reads these timeouts; saturate rather than wrap.
      timeout = UINT16_MAX;
    }
    element.enabled = enabled;
    element.timeout = static_cast<uint16_t>(timeout);
    element.kind = kind;
  }
  elements = std::move(loaded);
  return true;
}
