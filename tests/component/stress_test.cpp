// Events delivered while scheduled reads and the configuration-name watch
// run on the main thread: nothing deadlocks and no line is lost. Meant for
// ThreadSanitizer as well as the plain build.

#include <atomic>
#include <thread>

#include "tests/component/agent_fixture.h"

namespace {

const char kEverySecond[] = "* * * * * *";

size_t CountPrefix(const std::vector<LogLine>& lines, const std::string& prefix) {
  size_t count = 0;
  for (const LogLine& line : lines) count += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

TEST_F(AgentTest, EventsDuringScheduledReadsAndTheWatchAreAllLogged) {
  constexpr int kSteps = 150;
  constexpr int kRounds = 150;  // each: 4 barcodes, an attach, a progress report, a detach

  service_.AddScanner(SimScanner{"1", "OH1", "S1", "OMLINK", "", "D1", "F1", "CFG1", {}});
  service_.AddScanner(SimScanner{"2", "OH2", "S2", "OMLINK", "", "D2", "F2", "CFG2", {}});
  service_.AddScanner(SimScanner{"3", "HIDM", "S3", "USBHIDKB", "", "", "", "", {}});
  WriteConfig(Element("get-statistics", true, Group("^(OH|HID)", "", kEverySecond, "533,534")) +
              Element("check-health", true, Group("^(OH|HID)", "", kEverySecond, "535")) +
              Element("on-config-name-change", true) + Element("on-barcode", true) +
              Element("on-attach", true, Group("^EV", "", "", "533")) +
              Element("on-detach", true) + Element("on-firmware-download-progress", true) +
              Element("on-system-shutdown", true));
  Start();

  // Scanner 2 turns "Modified" every tenth wait; the delayed read then finds
  // a new name.
  int sleeps = 0;
  std::atomic<int> names{0};
  on_sleep_ = [&](int64_t) {
    if (++sleeps % 10 == 0) service_.SetAttribute("2", 616, "Modified");
  };
  on_delay_ = [&](uint32_t) {
    service_.SetAttribute("2", 616, "CFG-" + std::to_string(++names));
  };
  service_.SetCommandHook([](const FakeCall&) { std::this_thread::yield(); });

  std::thread events([&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::string id = std::to_string(100 + round);
      service_.SetAttribute(id, 533, "EV" + id);
      for (int i = 0; i < 4; ++i) service_.Barcode(BarcodeXml("OH1", "S1", "3", "0x41", "41"));
      service_.PnP(PnPXml("1", {ScannerElementXml(id, "EV" + id, "E" + id)}));
      service_.ScanRmd(13, FirmwareXml(13, "OH1", "S1", "0", std::to_string(round)));
      service_.PnP(PnPXml("0", {ScannerElementXml(id, "EV" + id, "E" + id)}));
      if (round == kRounds / 2) agent_->OnProcessTerminating(ApplicationClose);
      std::this_thread::yield();
    }
  });
  agent_->CreateGetStatisticsTasks();
  agent_->CreateGetHealthTasks();
  for (int step = 0; step < kSteps; ++step) agent_->RunScheduledTasks();
  events.join();
  service_.WaitForEvents();

  const std::vector<LogLine> lines = log_.Lines();
  // Every read of the three listed scanners wrote its three lines.
  EXPECT_EQ(CountPrefix(lines, "EVENT:STATISTICS:") + CountPrefix(lines, "EVENT:HEALTH:"),
            size_t{2 * kSteps * 3});
  EXPECT_EQ(CountPrefix(lines, "EVENT:BARCODE:  ASSET INFO:"), size_t{4 * kRounds});
  EXPECT_EQ(CountPrefix(lines, "EVENT:DEVICE ATTACHED:  ASSET INFO: Model = EV"),
            size_t{kRounds});
  EXPECT_EQ(CountPrefix(lines, "EVENT:DEVICE DETACHED:"), size_t{kRounds});
  EXPECT_EQ(CountPrefix(lines, "EVENT:FIRMWARE DOWNLOAD PROGRESS = "), size_t{kRounds});
  EXPECT_EQ(log_.LinesFrom("Tavrin::OnProcessTerminating").size(), 1u);
  EXPECT_TRUE(agent_->stop_requested);

  // Each delayed read found the new name and reported it.
  ASSERT_GE(names.load(), 1);
  EXPECT_EQ(CountPrefix(lines, "EVENT:SCANNER CFG CHANGED:  ASSET INFO: Model = OH2;"),
            static_cast<size_t>(names.load()));
  EXPECT_EQ(Delays().size(), static_cast<size_t>(names.load()));

  // Every attach was followed by its detach.
  const std::vector<Scanner> scanners = agent_->ScannersSnapshot();
  ASSERT_EQ(scanners.size(), 3u);
  EXPECT_EQ(scanners[1].config_name, "CFG-" + std::to_string(names.load()));
}

}  // namespace
