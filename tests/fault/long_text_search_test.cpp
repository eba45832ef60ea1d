// Model and serial numbers far longer than any scanner's, searched with a
// group's patterns: the agent against its in-process fake service. The
// regex engine recurses once per character that a repetition consumes, so a
// megabyte from the service must never reach it; an empty pattern needs no
// engine and still selects every scanner.

#include <string>
#include <vector>

#include "tests/component/agent_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr size_t kMegabyte = 1 << 20;
const char kEverySecond[] = "* * * * * *";
const char kStatistics[] = "EVENT:STATISTICS:";
const char kRefused[] = "  Invalid expression in the configuration for this element";

SimScanner Make(const std::string& id, const std::string& model, const std::string& serial) {
  return SimScanner{id, model, serial, "OMLINK", "G" + id, "D" + id, "F" + id, "C" + id, {}};
}

class LongTextSearchTest : public AgentTest {
 protected:
  std::vector<LogLine> ReadLines() {
    const size_t mark = log_.Mark();
    agent_->RunScheduledTasks();
    std::vector<LogLine> lines;
    for (const LogLine& line : log_.LinesSince(mark)) {
      if (line.source == "Tavrin::GetAttributeData" && line.level != spdlog::level::debug) {
        lines.push_back(line);
      }
    }
    return lines;
  }
};

TEST_F(LongTextSearchTest, TextsUpToTheLimitAreSearchedLongerOnesAreRefusedPerScanner) {
  const std::vector<SimScanner> scanners = {
      Make("1", "OH" + std::string(254, 'x'), "42"),        // 256 bytes: searched
      Make("2", "OH" + std::string(255, 'x'), "42"),        // 257 bytes: refused
      Make("3", "OH" + std::string(kMegabyte, 'x'), "42"),  // refused
      // The model does not match, so the megabyte serial is never searched.
      Make("4", "OZ1", std::string(kMegabyte, '4')),
  };
  for (const SimScanner& scanner : scanners) service_.AddScanner(scanner);
  WriteConfig(Element("get-statistics", true,
                      Group("OH.*x$", "", kEverySecond, "20004") +
                          // Empty patterns select every scanner, whatever its texts.
                          Group("", "", "", "20004")));
  Start();
  agent_->CreateGetStatisticsTasks();

  auto read = [&](const SimScanner& scanner) {
    return Info("Tavrin::GetAttributeData", AssetText(kStatistics, scanner, scanner.config_name) +
                                                "  ATTRIBUTE DATA: 20004 = " + scanner.firmware +
                                                "; ");
  };
  const LogLine refused = Error("Tavrin::GetAttributeData", std::string(kStatistics) + kRefused);
  const std::vector<LogLine> expected = {read(scanners[0]), refused,           refused,
                                         read(scanners[0]), read(scanners[1]), read(scanners[2]),
                                         read(scanners[3])};
  // The same on every read: nothing about the scanners changes.
  EXPECT_THAT(ReadLines(), ElementsAreArray(expected));
  EXPECT_THAT(ReadLines(), ElementsAreArray(expected));
}

TEST_F(LongTextSearchTest, AttachOfAScannerWithALongSerialNumberIsRefusedAndTheScannerKept) {
  const std::string serial(kMegabyte, '7');
  service_.SetAttribute("5", 533, "OH5");
  service_.SetAttribute("5", 534, serial);
  WriteConfig(Element("on-attach", true, Group("", "^7+$", "", "533")) +
              Element("on-detach", true));
  Start();
  service_.PnP(PnPXml("1", {ScannerElementXml("5", "OH5", serial)}));
  service_.WaitForEvents();
  EXPECT_THAT(log_.LinesAt(spdlog::level::err),
              ElementsAre(Error("Tavrin::GetAttributeData",
                                std::string("EVENT:DEVICE ATTACHED:") + kRefused)));
  ASSERT_EQ(agent_->ScannersSnapshot().size(), 1u);
  EXPECT_EQ(agent_->ScannersSnapshot()[0].serial_number, serial);
}

// A model of 30 "a" and a "!" against patterns that backtrack for minutes:
// the attach is handled at once. The first pattern means the same in the
// linear engine and is simply not found; the one with a look-ahead takes
// the budgeted search, which gives up with the group's error line. The
// groups after them are read as usual.
TEST_F(LongTextSearchTest, AttachWithHostilePatternsIsHandledAndTheOtherGroupsRead) {
  const std::string model = std::string(30, 'a') + "!";
  service_.SetAttribute("5", 533, model);
  service_.SetAttribute("5", 534, "42");
  WriteConfig(Element("on-attach", true,
                      Group("^(a+)+$", "", "", "533") + Group("^(?=(a+)+$)", "", "", "533") +
                          Group("", "^42$", "", "534")));
  Start();
  const size_t mark = log_.Mark();
  service_.PnP(PnPXml("1", {ScannerElementXml("5", model, "42")}));
  service_.WaitForEvents();
  std::vector<LogLine> lines;
  for (const LogLine& line : log_.LinesSince(mark)) {
    if (line.level != spdlog::level::debug) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Error("Tavrin::GetAttributeData",
                            std::string("EVENT:DEVICE ATTACHED:") + kRefused));
  EXPECT_NE(lines[1].text.find("ATTRIBUTE DATA: 534 = 42; "), std::string::npos) << lines[1].text;
}

}  // namespace
