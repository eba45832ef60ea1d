// The reader of the spd_log section (ReadSinkSettings) on arbitrary
// configuration files, with fixed host facts that themselves hold
// placeholders and forbidden characters. Nothing is built and no file is
// created; each sink's pattern is handed to spdlog's formatter once, as the
// set-up would.
//
// Properties: the file name is never empty, trimmed and free of path
// characters; the full name is path, separator and name; level, size and
// count stay within their limits.
#include <pugixml.hpp>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "host/system_information.h"
#include "utils/spdlog_config/spdlog_configuration.h"

namespace {

class FixedSystemInformation : public SystemInformation {
 public:
  std::string GetHostName() override { return "WS01"; }
  std::string GetAdapterName() override { return "eth0:1"; }
  std::string GetAccountName() override { return " %u/..\\x "; }
  std::string GetAccountAtDomain() override { return "user@%h*dom"; }
};

bool HasPathCharacter(const std::string& name) {
  return name.find_first_of("\\/:?\"<>|*") != std::string::npos;
}

void FormatOnce(const std::string& pattern) {
  try {
    spdlog::pattern_formatter formatter(pattern);
    spdlog::details::log_msg message(spdlog::source_loc{"fuzz", 1, "Fuzz::Format"}, "tavrin_logger",
                                     spdlog::level::info, "EVENT:BARCODE:  sample");
    spdlog::memory_buf_t out;
    formatter.format(message, out);
  } catch (const spdlog::spdlog_ex&) {
    // A pattern that spdlog refuses is the sink's own failure.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  pugi::xml_document document;
  if (!document.load_buffer(data, size)) return 0;
  FixedSystemInformation host;
  const pugi::xml_node sinks = document.child("config")
                                   .child("settings")
                                   .child("spd_log")
                                   .child("sinks");
  for (const pugi::xml_node& sink : sinks.children("sink")) {
    const SinkSettings settings = ReadSinkSettings(sink, host);
    FUZZ_CHECK(!settings.file_name.empty());
    FUZZ_CHECK(fuzz::IsTrimmed(settings.file_name));
    FUZZ_CHECK(!HasPathCharacter(settings.file_name));
    FUZZ_CHECK(!settings.file_path.empty());
    FUZZ_CHECK(fuzz::IsTrimmed(settings.file_path));
    const std::string separator = settings.file_path.back() == '/' ? "" : "/";
    FUZZ_CHECK(settings.full_file_name == settings.file_path + separator + settings.file_name);
    FUZZ_CHECK(settings.level >= 0 && settings.level <= 5);
    FUZZ_CHECK(settings.max_file_size >= SpdLogConfiguration::kMinMaxFileSize);
    FUZZ_CHECK(settings.max_file_count >= SpdLogConfiguration::kMinMaxFileCount);
    FormatOnce(settings.pattern);
  }
  return 0;
}
