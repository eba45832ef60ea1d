// AgentConfiguration::Load on arbitrary files. The loader reads a named file,
// so each input is written to one private temporary file first.
//
// Properties: Load returns true or throws std::runtime_error with the one
// load message and then leaves the configuration as it was; the limits and
// the ",616" suffix of check-health groups hold for every file.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "config/agent_configuration.h"
#include "fuzz/fuzz_check.h"

namespace {

class TemporaryFile {
 public:
  TemporaryFile() {
    // Memory-backed when possible: rewriting a file on ext4 in place makes
    // each close wait for the disk, a hundred times slower than the parse.
    std::error_code error;
    std::filesystem::path directory = "/dev/shm";
    if (!std::filesystem::is_directory(directory, error)) {
      directory = std::filesystem::temp_directory_path();
    }
    std::random_device random;
    path_ = directory /
            ("tavrin-config-fuzz-" + std::to_string(random()) + std::to_string(random()) + ".xml");
  }
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void Write(const uint8_t* data, std::size_t size) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }

 private:
  std::filesystem::path path_;
};

bool IsDefault(const AgentConfiguration& configuration) {
  for (const LogElement& element : configuration.elements) {
    if (element.enabled || element.timeout != 0 || element.kind != 0 || !element.groups.empty()) {
      return false;
    }
  }
  return true;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static TemporaryFile file;
  file.Write(data, size);

  AgentConfiguration configuration;
  try {
    FUZZ_CHECK(configuration.Load(file.path().string()));
  } catch (const std::runtime_error& error) {
    FUZZ_CHECK(std::strcmp(error.what(),
                           "Could not load the Tavrin configuration file. Invalid format or File "
                           "not present.") == 0);
    FUZZ_CHECK(IsDefault(configuration));
    return 0;
  }

  for (int k = 0; k < kLogElementKindCount; ++k) {
    const LogElement& element = configuration.elements[k];
    FUZZ_CHECK(element.kind == 0 || element.kind == k);
  }
  FUZZ_CHECK(configuration.elements[kOnConfigNameChange].timeout <= kMaxConfigNameTimeout);
  for (const LogGroup& group : configuration.elements[kCheckHealth].groups) {
    FUZZ_CHECK(EndsWith(group.attribute_ids, ",616"));
  }
  return 0;
}
