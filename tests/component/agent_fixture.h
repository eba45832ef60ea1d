#ifndef TAVRIN_TESTS_COMPONENT_AGENT_FIXTURE_H_
#define TAVRIN_TESTS_COMPONENT_AGENT_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/tavrin.h"
#include "tests/component/captured_log.h"
#include "tests/component/fake_ombrel.h"

// A `group` element of a log element; `ids` null leaves out its
// scanner-attribute-ids child.
std::string Group(const std::string& model, const std::string& serial,
                  const std::string& schedule, const char* ids);
// A log element `name` with its groups; `attributes` is added verbatim (for
// example ` timeout="1200"`).
std::string Element(const std::string& name, bool enabled, const std::string& groups = "",
                    const std::string& attributes = "");

// The asset format filled in: tag + "  ASSET INFO: Model = ...; Mode = ...;".
std::string AssetText(const std::string& tag, const std::string& model, const std::string& serial,
                      const std::string& config_name, const std::string& firmware,
                      const std::string& dom, const std::string& mode);
// The same for a simulated scanner and a configuration name.
std::string AssetText(const std::string& tag, const SimScanner& scanner,
                      const std::string& config_name);

// The agent against a FakeService, with a log captured in memory, a clock
// that only the main loop's sleeps move, and the watch's delay recorded.
class AgentTest : public ::testing::Test {
 protected:
  // 2026-01-01T00:00:00Z, a Thursday.
  static constexpr int64_t kStart = 1767225600;

  AgentTest();
  ~AgentTest() override;

  // Writes the configuration file with these log elements.
  void WriteConfig(const std::string& log_elements);
  AgentEnvironment Environment();
  // Constructs the agent; the configuration must have been written.
  void Start();
  // Creates the tasks and runs `steps` loop steps.
  void CreateTasksAndRun(int steps);

  std::vector<uint32_t> Delays();

  std::filesystem::path dir_;
  std::string config_path_;
  FakeService service_;
  CapturedLog log_;
  std::atomic<int64_t> now_{kStart};
  std::vector<int64_t> waits_;                 // main thread only
  std::function<void(int64_t)> on_sleep_;      // main thread, after the clock moved
  std::function<void(uint32_t)> on_delay_;     // the watch's worker thread
  std::unique_ptr<Tavrin> agent_;

 private:
  std::mutex delays_mutex_;
  std::vector<uint32_t> delays_;
};

#endif  // TAVRIN_TESTS_COMPONENT_AGENT_FIXTURE_H_
