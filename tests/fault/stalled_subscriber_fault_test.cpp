// A subscriber that never reads, during a burst: on a bus configured as the
// system bus with the shipped policy, the service must go on answering other
// clients and the agent must log every event; only the stalled subscriber
// loses signals.
//
// The system bus lets a sender's queued messages reach its incoming limit
// before it stops reading that sender, and holds up to its outgoing limit for
// each receiver (127 MiB each by default; the shipped policy may set either).
// Filling that takes hundreds of thousands of events, too long for a test, so
// the bus here runs with both sides of that balance scaled down by the same
// factor. What decides a freeze is the ratio of the two.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault_support.h"
#include "tests/support/system_bus_policy.h"

namespace {

constexpr uint64_t kSystemBusDefaultLimit = 127ull * 1024 * 1024;  // dbus-daemon's, both sides
constexpr uint64_t kScale = 16;
constexpr uint64_t kSignalBytes = 416;  // one barcode signal as the bus counts it

// A limit the shipped policy sets, or the bus's default.
uint64_t ShippedLimit(const std::string& policy_file, const std::string& name) {
  std::ifstream in(policy_file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string policy = text.str();
  std::smatch match;
  const std::regex limit(R"(<limit\s+name=")" + name + R"("\s*>\s*(\d+)\s*</limit>)");
  if (std::regex_search(policy, match, limit)) return std::stoull(match[1].str());
  return kSystemBusDefaultLimit;
}

class StalledSubscriberFaultTest : public fault::FaultTest {
 protected:
  void SetUp() override {
    fault::FaultTest::SetUp();
    const std::string policy_file = std::string(TAVRIN_OMBRELD_SOURCE_DIR) + "/org.ombrel.Ombrel1.conf";
    incoming_limit_ = ShippedLimit(policy_file, "max_incoming_bytes") / kScale;
    outgoing_limit_ = ShippedLimit(policy_file, "max_outgoing_bytes") / kScale;
    // About twice what would freeze a bus without the policy's limits.
    barcodes_ = static_cast<int>(2 * incoming_limit_ / kSignalBytes);
    e2e::WriteText(root_.path() / "bus.conf",
                   e2e::BusConfigText("system", socket_,
                                      SystemBusPolicy(policy_file) +
                                          "<limit name=\"max_incoming_bytes\">" +
                                          std::to_string(incoming_limit_) +
                                          "</limit><limit name=\"max_outgoing_bytes\">" +
                                          std::to_string(outgoing_limit_) + "</limit>"));
  }

  uint64_t incoming_limit_ = 0;
  uint64_t outgoing_limit_ = 0;
  int barcodes_ = 0;
};

TEST_F(StalledSubscriberFaultTest, OthersAreServedAndTheAgentLogsEveryEvent) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: only root and the service's group may use it";
  StartBus();
  StartService({{1, "OMLINK", "OM-S-1", "S0001", "CFG-A", "1234"}});

  // Registered for every event, then stopped: it never reads again.
  auto stalled = std::make_unique<e2e::Process>(
      With({TAVRIN_OMBRELCTL, "monitor", "--codes", "1,2,4,8,16,32"}, "stalled"));
  ASSERT_TRUE(e2e::WaitUntil([&] {
    return stalled->Output().find("monitoring") != std::string::npos;
  })) << stalled->Output();
  ASSERT_TRUE(stalled->Signal(SIGSTOP));

  fault::AgentConfig config;
  config.on_agent_start_up = false;
  config.on_attach = false;
  WriteConfig(config);
  auto agent = StartAgent();
  // The agent has registered once a scan reaches its log.
  ASSERT_TRUE(e2e::WaitUntil([&] {
    Ctl({"sim", "scan", "1", "ready"});
    return Log().find("Data: ready;") != std::string::npos;
  })) << agent->Output();

  // Another client keeps reading an attribute while the burst runs; every
  // call must answer. (Its own launches: the fixture's helpers are not
  // thread-safe.)
  const e2e::Launch attribute_get = With({TAVRIN_OMBRELCTL, "attr-get", "1", "20012"}, "reader");
  std::atomic<bool> bursting{true};
  std::atomic<int> calls{0};
  std::atomic<int> failed_calls{0};
  std::thread reader([&] {
    while (bursting) {
      e2e::Process call(attribute_get);
      if (!call.WaitForEnd() || !call.end().exited || call.end().exit_code != 0) ++failed_calls;
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  e2e::Process burst(With({TAVRIN_OMBRELCTL, "sim", "burst", "1", std::to_string(barcodes_)}, "burst"));
  const bool burst_ended = burst.WaitForEnd();
  bursting = false;
  reader.join();
  ASSERT_TRUE(burst_ended && burst.end().exited && burst.end().exit_code == 0)
      << "the burst did not end: the service stopped sending (" << outgoing_limit_
      << " bytes per receiver's queue)\n" << burst.Output();
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(failed_calls.load(), 0) << "of " << calls.load() << " attribute reads";
  EXPECT_EQ(Ctl({"attr-get", "1", "20012"}), 0) << last_ctl_output_;

  const std::string last = "Data: " + std::to_string(barcodes_) + ";";
  ASSERT_TRUE(e2e::WaitUntil([&] { return Log().find(last) != std::string::npos; }))
      << agent->Output();
  EXPECT_EQ(e2e::CountOf(Log(), "EVENT:BARCODE:"), barcodes_ + 1);  // and "ready"
  EXPECT_FALSE(agent->Ended()) << agent->Output();

  stalled->Signal(SIGCONT);
}

}  // namespace
