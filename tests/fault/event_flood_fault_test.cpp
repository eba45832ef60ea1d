// An event flood during long reads: 100,000 barcodes arrive while scheduled
// reads walk many scanners and the configuration-name watch waits for its
// delayed read. The reads take the agent mutex line by line, between the
// events; none is lost, and they are logged in the order they were sent.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault_support.h"

namespace {

using fault::AgentConfig;
using fault::SimScanner;

constexpr int kBarcodes = 100000;
constexpr int kScanners = 200;

// The last `size` bytes of a file (all of it when shorter).
std::string Tail(const std::filesystem::path& path, std::streamoff size) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff end = in.tellg();
  const std::streamoff from = end > size ? end - size : 0;
  in.seekg(from);
  std::string text(static_cast<size_t>(end - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

class EventFloodFaultTest : public fault::FaultTest {
 protected:
  // Waits for `done` as long as the log keeps growing: a slow machine (or a
  // sanitizer build) may need long for 100,000 lines, but a stall fails.
  bool WaitWhileTheLogGrows(const std::function<bool()>& done) {
    for (;;) {
      std::error_code ignored;
      const auto size = std::filesystem::file_size(logs_ / "tavrin.log", ignored);
      if (e2e::WaitUntil(
              [&] {
                return done() || std::filesystem::file_size(logs_ / "tavrin.log", ignored) != size;
              },
              std::chrono::milliseconds(250))) {
        if (done()) return true;
        continue;
      }
      return false;
    }
  }
};

TEST_F(EventFloodFaultTest, EveryBarcodeIsLoggedInOrderWhileReadsRun) {
  std::vector<SimScanner> scanners;
  for (int i = 1; i <= kScanners; ++i) {
    const std::string n = std::to_string(i);
    scanners.push_back({i, "OMLINK", "OM-F-" + n, "F" + n, "CFG-" + n, n});
  }
  StartBus();
  StartService(scanners);
  AgentConfig config;
  config.on_agent_start_up = false;
  config.statistics_schedule = "* * * * * *";  // a read over every scanner each second
  config.health_schedule = "* * * * * *";
  // Without the health read, the watch reads every scanner's name itself;
  // a name that turns into "Modified" makes it wait for a second read.
  config.check_health = false;
  config.config_name_timeout_ms = 400;
  WriteConfig(config);
  auto agent = StartAgent();
  ASSERT_TRUE(e2e::WaitUntil([&] { return Log().find("EVENT:STATISTICS:") != std::string::npos; }))
      << agent->Output();

  // Scanner 1's name keeps turning into "Modified" and back during the flood.
  // (Its own launch, made here: the fixture's helpers are not thread-safe.)
  const e2e::Launch rename = With({TAVRIN_OMBRELCTL}, "renamer");
  std::atomic<bool> flooding{true};
  std::thread renamer([&] {
    for (int round = 0; flooding; ++round) {
      e2e::Launch launch = rename;
      launch.argv = {TAVRIN_OMBRELCTL, "sim", "set-attr", "1", "616",
                     round % 2 == 0 ? "Modified" : "CFG-" + std::to_string(round)};
      e2e::Process(launch).WaitForEnd();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  const size_t flood_start = Log().size();
  const int burst = Ctl({"sim", "burst", "2", std::to_string(kBarcodes)});
  flooding = false;
  renamer.join();
  ASSERT_EQ(burst, 0) << last_ctl_output_;

  const std::string last = "Data: " + std::to_string(kBarcodes) + ";";
  ASSERT_TRUE(WaitWhileTheLogGrows(
      [&] { return Tail(logs_ / "tavrin.log", 64 * 1024).find(last) != std::string::npos; }))
      << Tail(logs_ / "tavrin.log", 4096);

  // The watch was running when the burst ended (the renamer changed the name
  // during it); the events no longer wait for it, so its line may come later.
  EXPECT_TRUE(e2e::WaitUntil([&] {
    return Log().find("\nEVENT:SCANNER CFG", flood_start - 1) != std::string::npos;
  })) << Tail(logs_ / "tavrin.log", 4096);

  const std::string log = Log();
  int expected = 1;
  int reads_during_flood = 0;
  bool in_order = true;
  size_t at = 0;
  while (at < log.size() && in_order) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    if (line.rfind("EVENT:BARCODE:", 0) == 0) {
      const std::string prefix =
          "EVENT:BARCODE:  ASSET INFO: Model = OM-F-2; SN = F2; Data: " + std::to_string(expected) +
          "; BarcodeType: CODE 128;";
      in_order = line == prefix;
      EXPECT_EQ(line, prefix);
      ++expected;
    } else if (at > flood_start && expected <= kBarcodes) {
      if (line.rfind("EVENT:STATISTICS:", 0) == 0) ++reads_during_flood;
    }
  }
  EXPECT_EQ(expected - 1, kBarcodes);
  // Reads logged between the start of the burst and its last line.
  EXPECT_GT(reads_during_flood, 0);
  EXPECT_FALSE(agent->Ended()) << agent->Output();
}

}  // namespace
