// The service back after a restart that handed out its scanner ids anew:
// the agent lists the scanners again and reconciles its inventory, so that
// every later line carries the right scanner.

#include <string>
#include <vector>

#include "tests/component/agent_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const char kEverySecond[] = "* * * * * *";

SimScanner Make(const std::string& id, const std::string& model, const std::string& serial) {
  return SimScanner{id, model, serial, "OMLINK", "G" + serial, "D" + serial, "F" + serial,
                    "C" + serial, {}};
}

class ServiceReturnTest : public AgentTest {
 protected:
  // Lines of the return and everything it set off, without debug lines.
  std::vector<LogLine> LinesOfReturn() {
    const size_t mark = log_.Mark();
    service_.ServiceReturned();
    service_.WaitForEvents();
    std::vector<LogLine> lines;
    for (const LogLine& line : log_.LinesSince(mark)) {
      if (line.level != spdlog::level::debug) lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> Inventory() {
    std::vector<std::string> records;
    for (const Scanner& scanner : agent_->ScannersSnapshot()) {
      records.push_back(scanner.scanner_id + " " + scanner.serial_number);
    }
    return records;
  }
};

struct ReturnCase {
  const char* name;
  bool attach_enabled;
  bool detach_enabled;
};

class RenumberedRestartTest : public ServiceReturnTest,
                              public ::testing::WithParamInterface<ReturnCase> {};

// Before: 1 = S1, 2 = S2, 3 = S3. After: S2 is gone, S3 is now 1, S1 is 3,
// and a new S4 took 2. One detach line for S2 and the attach lines for S4 as
// their elements are enabled, nothing for S1 and S3; the inventory follows
// the listing either way, and the next scheduled read asks each scanner by
// its new id and logs it under its own serial number.
TEST_P(RenumberedRestartTest, OneLinePerScannerThatCameOrWentAndReadsFollowTheNewIds) {
  const ReturnCase& row = GetParam();
  const SimScanner s1 = Make("1", "OM-A1", "S1");
  const SimScanner s2 = Make("2", "OM-B2", "S2");
  const SimScanner s3 = Make("3", "OM-A1", "S3");
  for (const SimScanner& scanner : {s1, s2, s3}) service_.AddScanner(scanner);
  WriteConfig(Element("on-attach", row.attach_enabled, Group("", "", "", "20004")) +
              Element("on-detach", row.detach_enabled) +
              Element("get-statistics", true, Group("", "", kEverySecond, "20004")));
  Start();
  agent_->CreateGetStatisticsTasks();

  SimScanner s1_after = s1;
  s1_after.id = "3";
  SimScanner s3_after = s3;
  s3_after.id = "1";
  const SimScanner s4 = Make("2", "OM-C4", "S4");
  service_.ReplaceScanners({s3_after, s4, s1_after});

  std::vector<LogLine> expected;
  if (row.detach_enabled) {
    expected.push_back(Info("Tavrin::LogPnPData",
                            "EVENT:DEVICE DETACHED:  ASSET INFO: Model = OM-B2; SN = S2;"));
  }
  if (row.attach_enabled) {
    expected.push_back(Info("Tavrin::GetAttributeData",
                            AssetText("EVENT:DEVICE ATTACHED:", s4, s4.config_name) +
                                "  ATTRIBUTE DATA: 20004 = FS4; "));
  }
  EXPECT_THAT(LinesOfReturn(), ElementsAreArray(expected));
  EXPECT_THAT(Inventory(), ElementsAre("3 S1", "1 S3", "2 S4"));

  const size_t mark = log_.Mark();
  service_.ClearCalls();
  agent_->RunScheduledTasks();
  std::vector<LogLine> reads;
  for (const LogLine& line : log_.LinesSince(mark)) {
    if (line.level != spdlog::level::debug) reads.push_back(line);
  }
  auto read = [](const SimScanner& scanner) {
    return Info("Tavrin::GetAttributeData",
                AssetText("EVENT:STATISTICS:", scanner, scanner.config_name) +
                    "  ATTRIBUTE DATA: 20004 = " + scanner.firmware + "; ");
  };
  EXPECT_THAT(reads, ElementsAre(read(s1), read(s3), read(s4)));
  // No read failed for want of a scanner under an old id.
  EXPECT_EQ(log_.LinesAt(spdlog::level::err).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Elements, RenumberedRestartTest,
                         ::testing::Values(ReturnCase{"AttachAndDetachEnabled", true, true},
                                           ReturnCase{"BothDisabled", false, false}),
                         [](const ::testing::TestParamInfo<ReturnCase>& info) {
                           return std::string(info.param.name);
                         });

// Between the new instance's arrival and the end of the catch-up with its
// journal (which may take a while) the ids are brought up to date first,
// without a line: a read in that window asks each listed scanner under its
// new id, and one that is not listed under no id at all (its old id is now
// another scanner's), which fails with a word instead of reading the other.
TEST_F(ServiceReturnTest, BeforeTheCatchUpIdsFollowTheListingWithoutALine) {
  const SimScanner s1 = Make("1", "OM-A1", "S1");
  const SimScanner s2 = Make("2", "OM-B2", "S2");
  service_.AddScanner(s1);
  service_.AddScanner(s2);
  WriteConfig(Element("on-attach", true) + Element("on-detach", true) +
              Element("get-statistics", true, Group("", "", kEverySecond, "20004")));
  Start();
  agent_->CreateGetStatisticsTasks();

  SimScanner s2_after = s2;
  s2_after.id = "1";
  const SimScanner s4 = Make("2", "OM-C4", "S4");
  service_.ReplaceScanners({s2_after, s4});
  const size_t mark = log_.Mark();
  service_.ServiceReturning();
  service_.WaitForEvents();
  EXPECT_THAT(Inventory(), ElementsAre(" S1", "1 S2"));

  agent_->RunScheduledTasks();
  std::vector<std::string> texts;
  for (const LogLine& line : log_.LinesSince(mark)) {
    if (line.level != spdlog::level::debug) texts.push_back(line.text);
  }
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_THAT(texts[0], ::testing::HasSubstr("SN = S1"));
  EXPECT_EQ(log_.LinesAt(spdlog::level::err).size(), 1u);
  EXPECT_EQ(texts[1], AssetText("EVENT:STATISTICS:", s2, s2.config_name) +
                          "  ATTRIBUTE DATA: 20004 = FS2; ");
  for (const std::string& text : texts) EXPECT_EQ(text.find("FS4"), std::string::npos) << text;
}

// A listing that fails leaves the inventory as it was; a scanner listed
// twice before (attached twice) is kept once, without a detach line.
TEST_F(ServiceReturnTest, FailedListingKeepsTheInventoryAndDuplicatesGoQuietly) {
  service_.AddScanner(Make("1", "OM-A1", "S1"));
  WriteConfig(Element("on-attach", true) + Element("on-detach", true));
  Start();
  service_.PnP(PnPXml("1", {ScannerElementXml("7", "OM-A1", "S1")}));
  service_.WaitForEvents();
  ASSERT_THAT(Inventory(), ElementsAre("1 S1", "7 S1"));

  service_.SetListing(0, {}, "", 5);
  EXPECT_THAT(LinesOfReturn(), IsEmpty());
  EXPECT_THAT(Inventory(), ElementsAre("1 S1", "7 S1"));

  service_.ReplaceScanners({Make("4", "OM-A1", "S1")});
  EXPECT_THAT(LinesOfReturn(), IsEmpty());
  EXPECT_THAT(Inventory(), ElementsAre("4 S1"));
}

// An agent that started before its service: the first listing that answers
// is the start-up listing, with no attach lines.
TEST_F(ServiceReturnTest, FirstListingAfterAStartWithoutTheServiceFillsTheInventory) {
  service_.SetUnreachable(true);
  WriteConfig(Element("on-attach", true, Group("", "", "", "20004")) +
              Element("on-detach", true));
  Start();
  EXPECT_THAT(Inventory(), IsEmpty());
  service_.SetUnreachable(false);
  service_.ReplaceScanners({Make("1", "OM-A1", "S1"), Make("2", "OM-B2", "S2")});
  EXPECT_THAT(LinesOfReturn(), IsEmpty());
  EXPECT_THAT(Inventory(), ElementsAre("1 S1", "2 S2"));
}

}  // namespace
