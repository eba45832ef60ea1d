// The configuration-name watch after health tasks, with its delayed second
// read on a worker thread.

#include <stdexcept>
#include <thread>

#include "tests/component/agent_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Six wildcard fields make each second a due time, so the tests can count on one run of the health
// tasks per Step.
const char kEverySecond[] = "* * * * * *";
// AddScanner stores the eighth field, CFG1, as attribute 616, so the watched name is CFG1 until a
// test changes that attribute.
const SimScanner kImager{"1", "OH1", "42", "OMLINK", "G1", "D1", "F1", "CFG1", {}};

LogLine Changed(const std::string& current, const std::string& previous) {
  return Info("Tavrin::LogScannerConfigurationChange",
              "EVENT:SCANNER CFG CHANGED:  ASSET INFO: Model = OH1; SN = 42; CurrCFGName = " +
                  current + "; PrevCFGName = " + previous + ";");
}

// Expected when the second read brings no new name. The previous name is the fixed word Modified
// here, even where the current one is empty.
LogLine NameModified(const std::string& current) {
  return Info("Tavrin::LogScannerConfigurationChange",
              "EVENT:SCANNER CFG NAME MODIFIED:  ASSET INFO: Model = OH1; SN = 42; CurrCFGName = " +
                  current + "; PrevCFGName = Modified;");
}

// Drives the watch one loop step at a time: StartWatching brings up an agent with a scheduled
// health task, the test changes attribute 616 on the fake, and Step returns what that run logged
// about the name.
class WatchTest : public AgentTest {
 protected:
  // Health tasks every second; `health` enables the health read itself.
  void StartWatching(const std::vector<SimScanner>& scanners, bool health,
                     const std::string& watch_attributes = "") {
    // The scanners go in before Start, so that the start-up listing already holds them and their
    // records carry the first name.
    for (const SimScanner& scanner : scanners) service_.AddScanner(scanner);
    // A disabled check-health still gets its schedule, because the watch runs with that task even
    // when the health read is off.
    WriteConfig(Element("check-health", health, Group("", "", kEverySecond, "533")) +
                Element("on-config-name-change", true, "", watch_attributes) +
                Element("on-barcode", true));
    Start();
    agent_->CreateGetHealthTasks();
  }
  // One loop step; returns the lines of the watch and its name reads.
  std::vector<LogLine> Step() {
    const size_t mark = log_.Mark();
    agent_->RunScheduledTasks();
    std::vector<LogLine> lines;
    for (const LogLine& line : log_.LinesSince(mark)) {
      // Health lines and others from the same run are dropped, so a test can give the exact list
      // it expects.
      if (line.source == "Tavrin::LogScannerConfigurationChange" ||
          line.source == "Tavrin::GetScannerConfigurationName") {
        lines.push_back(line);
      }
    }
    return lines;
  }
  Scanner Record() { return agent_->ScannersSnapshot().at(0); }
};

TEST_F(WatchTest, WithoutHealthReadsItReadsTheNameAndLogsAChange) {
  StartWatching({kImager}, false);
  EXPECT_THAT(Step(), IsEmpty());  // CFG1 read again: no change
  service_.SetAttribute("1", 616, "CFG2");
  EXPECT_THAT(Step(), ElementsAre(Changed("CFG2", "CFG1")));
  EXPECT_THAT(Step(), IsEmpty());
  EXPECT_EQ(Record().config_name, "CFG2");
  // Both names are equal again after a quiet run, which is how one change comes to give one line.
  EXPECT_EQ(Record().previous_config_name, "CFG2");
  // Each 5001 command must be the asset read or a read of 616 by itself. A list that puts 616
  // after a health id would mean that the disabled health read ran.
  for (const FakeCall& call : service_.Commands(5001)) {
    if (call.in_xml.find("533,534,535") != std::string::npos) continue;  // the asset read
    EXPECT_NE(call.in_xml.find("<attrib_list>616</attrib_list>"), std::string::npos);
  }
  EXPECT_THAT(Delays(), IsEmpty());
}

TEST_F(WatchTest, WithHealthReadsBothKnownNamesAreComparedWithoutACommand) {
  StartWatching({kImager}, true);
  EXPECT_THAT(Step(), IsEmpty());
  service_.SetAttribute("1", 616, "CFG2");
  EXPECT_THAT(Step(), ElementsAre(Changed("CFG2", "CFG1")));
  // Every 5001 after start-up is a health read (533 with 616 appended).
  const std::vector<FakeCall> reads = service_.Commands(5001);
  // One asset read at start-up and one health read per Step make three; a separate name read would
  // be a fourth.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_NE(reads[1].in_xml.find("<attrib_list>533,616</attrib_list>"), std::string::npos);
  EXPECT_NE(reads[2].in_xml.find("<attrib_list>533,616</attrib_list>"), std::string::npos);
}

struct ModifiedCase {
  const char* name;
  // Goes into the element as attribute text, hence the leading space in the cases that set a
  // timeout.
  std::string attributes;          // of on-config-name-change
  uint32_t delay;                  // expected
  FakeReply second_read;           // answer to the delayed read
  std::vector<LogLine> lines;
  std::string final_name;
};

class ModifiedTest : public WatchTest, public ::testing::WithParamInterface<ModifiedCase> {};

TEST_P(ModifiedTest, ReadsAgainAfterTheDelayOnAWorkerThread) {
  const ModifiedCase& c = GetParam();
  StartWatching({kImager}, false, c.attributes);
  Step();  // CFG1 on both sides
  service_.SetAttribute("1", 616, "Modified");
  // A default id stands for no thread, so the first check on it below also catches a delay hook
  // that was not called.
  std::thread::id worker;
  on_delay_ = [&](uint32_t) {
    worker = std::this_thread::get_id();
    // Queued from inside the delay, when the first read has already seen Modified, so this reply
    // goes to the second read. Queued before Step, it would be taken by the first.
    service_.QueueReply(5001, c.second_read);
    // An event that arrives now is logged while the watch waits (before or
    // after its line, as the threads go), and only once.
    service_.Barcode(BarcodeXml("OH1", "42", "3", "0x41", "41"));
  };
  EXPECT_THAT(Step(), ElementsAreArray(c.lines));
  EXPECT_THAT(Delays(), ElementsAre(c.delay));
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(Record().config_name, c.final_name);
  // Modified becomes the previous name even when the second read gave a real one: CFG1, Modified,
  // CFG3 ends with CFG3 and Modified.
  EXPECT_EQ(Record().previous_config_name, "Modified");

  // The barcode may still be in the event thread when Step returns, so the count has to wait for
  // it.
  service_.WaitForEvents();
  EXPECT_EQ(log_.LinesFrom("Tavrin::LogBarcodeData").size(), 1u);
}

const char kParseFailure[] =
    "GetAttributeData for Log elements : AttributeDataFromXml : ExecCommand result parsing "
    "error.Exception occurred : ";

// The delay is 500 without a timeout attribute, 1200 as given, and 60000 when 70000 is asked for.
// A failed or unreadable second read leaves an empty name and is reported as still modified, while
// a real name such as CFG3 is reported as a change from Modified.
INSTANTIATE_TEST_SUITE_P(
    SecondReads, ModifiedTest,
    ::testing::Values(
        ModifiedCase{"NewName", "", 500, FakeReply{0, AttributeReplyXml({{616, "CFG3"}})},
                     {Changed("CFG3", "Modified")}, "CFG3"},
        ModifiedCase{"StillModified", "", 500, FakeReply{0, AttributeReplyXml({{616, "Modified"}})},
                     {NameModified("Modified")}, "Modified"},
        ModifiedCase{"ReadFails", "", 500, FakeReply{3, ""},
                     {Debug("Tavrin::GetScannerConfigurationName",
                            "Ombrel service, failed to get attribute data. Status: 3"),
                      NameModified("")},
                     ""},
        ModifiedCase{"ReplyUnreadable", " timeout=\"1200\"", 1200, FakeReply{0, "<x"},
                     {Debug("Tavrin::GetScannerConfigurationName",
                            std::string(kParseFailure) + "Could not parse XML"),
                      NameModified("")},
                     ""},
        ModifiedCase{"TimeoutCapped", " timeout=\"70000\"", 60000,
                     FakeReply{0, AttributeReplyXml({{1, "CFG4"}})},  // first pair, any id
                     {Changed("CFG4", "Modified")}, "CFG4"}),
    [](const ::testing::TestParamInfo<ModifiedCase>& info) { return info.param.name; });

// The first Step sees CFG1 turn into Modified and waits once. From then on the record already
// holds Modified, so later runs report it straight away.
TEST_F(WatchTest, NameThatStaysModifiedIsReportedAtEveryRunWithoutAnotherDelay) {
  StartWatching({kImager}, false);
  service_.SetAttribute("1", 616, "Modified");
  EXPECT_THAT(Step(), ElementsAre(NameModified("Modified")));
  EXPECT_THAT(Step(), ElementsAre(NameModified("Modified")));
  EXPECT_THAT(Step(), ElementsAre(NameModified("Modified")));
  EXPECT_EQ(Delays().size(), 1u);
}

// A failed read counts as an empty name, which gives two changes: CFG1 to empty, then empty to
// CFG1.
TEST_F(WatchTest, FailedReadReportsAChangeToTheEmptyNameAndBack) {
  StartWatching({kImager}, false);
  Step();
  // Serves one read and is then gone, so the Step after it gets CFG1 from the attribute again.
  service_.QueueReply(5001, FakeReply{4, ""});
  EXPECT_THAT(Step(), ElementsAre(Debug("Tavrin::GetScannerConfigurationName",
                                        "Ombrel service, failed to get attribute data. Status: 4"),
                                  Changed("", "CFG1")));
  EXPECT_THAT(Step(), ElementsAre(Changed("CFG1", "")));
}

TEST_F(WatchTest, FailureOnTheWorkerThreadReachesTheLoopWithTheMutexReleased) {
  StartWatching({kImager}, false);
  Step();
  service_.SetAttribute("1", 616, "Modified");
  // The hook throws on the worker thread. The exception has to be carried over to the thread that
  // runs the tasks, since one that escapes a std::thread function ends the process.
  on_delay_ = [](uint32_t) { throw std::runtime_error("worker failed"); };
  EXPECT_THROW(agent_->RunScheduledTasks(), std::runtime_error);

  // WaitForEvents has no time limit, so a mutex still held after the failed run would show here as
  // a test that hangs.
  service_.Barcode(BarcodeXml("OH1", "42", "3", "0x41", "41"));
  service_.WaitForEvents();
  EXPECT_EQ(log_.LinesFrom("Tavrin::LogBarcodeData").size(), 1u);
}

TEST_F(WatchTest, KeyboardScannersAreNeverReadOrLogged) {
  StartWatching({SimScanner{"4", "HIDM", "S4", "USBHIDKB", "", "", "", "CFG1", {}}}, false);
  service_.SetAttribute("4", 616, "Modified");
  EXPECT_THAT(Step(), IsEmpty());
  // The calls are not cleared after Start, so this also covers start-up: the keyboard got no asset
  // read either.
  EXPECT_THAT(service_.Commands(5001), IsEmpty());
  EXPECT_THAT(Delays(), IsEmpty());
}

}  // namespace
