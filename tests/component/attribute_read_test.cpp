// Attribute reads of a log element over the inventory: pattern selection,
// pattern errors, the attribute list, attribute 616, failures and HID
// keyboard scanners.

#include "tests/component/agent_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const char kEverySecond[] = "* * * * * *";
const char kStatistics[] = "EVENT:STATISTICS:";
const char kHealth[] = "EVENT:HEALTH:";

// The values are chosen so that patterns tell the scanners apart: "OH" is inside both OH1 and XOH9
// but starts only the first, and the serial numbers 42 and 4242 share their first and last digits
// while 7 has neither.
const SimScanner kImager{"1", "OH1", "42", "OMLINK", "G1", "D1", "F1", "CFG1", {}};
const SimScanner kOther{"2", "XOH9", "7", "OMLINK", "G2", "D2", "F2", "CFG2", {}};
const SimScanner kLaser{"3", "OM-OZ10", "4242", "USBOMHID", "G3", "D3", "F3", "CFG3", {}};
// The USBHIDKB type is what sends this scanner down the HID keyboard path instead of the attribute
// read.
const SimScanner kKeyboard{"4", "HIDM", "S4", "USBHIDKB", "G4", "D4", "F4", "", {}};

// Drives one element through scheduled steps. StartWith leaves the agent started with its tasks
// queued and the start-up's calls forgotten; after that, each Read() is one step, and the
// service's call record shows what the reads sent.
class AttributeReadTest : public AgentTest {
 protected:
  // Starts with these scanners and one statistics (or health) element whose
  // groups are read on every step; returns after the start-up. Only the first
  // group carries a schedule, so that each step reads the element once.
  void StartWith(const std::vector<SimScanner>& scanners, const std::string& element) {
    // The scanners must be there before Start(), because the agent takes its inventory while it is
    // constructed.
    for (const SimScanner& scanner : scanners) service_.AddScanner(scanner);
    WriteConfig(element);
    Start();
    // Drops the listing and other start-up calls, so that the tests can compare the calls of the
    // reads exactly.
    service_.ClearCalls();
    agent_->CreateGetStatisticsTasks();
    agent_->CreateGetHealthTasks();
  }
  // One read; returns the lines of GetAttributeData and LogDataForHidScanners.
  std::vector<LogLine> Read() {
    const size_t mark = log_.Mark();
    agent_->RunScheduledTasks();
    std::vector<LogLine> lines;
    for (const LogLine& line : log_.LinesSince(mark)) {
      // Other sources are left out, for example what the configuration-name watch logs after a
      // health read.
      if (line.source == "Tavrin::GetAttributeData" ||
          line.source == "Tavrin::LogDataForHidScanners") {
        lines.push_back(line);
      }
    }
    return lines;
  }
  // Returns the ids in the order of the calls, since the last ClearCalls(); two reads of the same
  // scanner give its id twice.
  std::vector<std::string> ReadScannerIds() {
    std::vector<std::string> ids;
    for (const FakeCall& call : service_.Commands(5001)) {
      // 11 is the length of "<scannerID>", so `from` is at the first character of the id, which
      // runs to the next `<`.
      const size_t from = call.in_xml.find("<scannerID>") + 11;
      ids.push_back(call.in_xml.substr(from, call.in_xml.find('<', from) - from));
    }
    return ids;
  }
};

std::string Statistics(const std::string& groups) {
  return Element("get-statistics", true, groups);
}

// One pair of patterns and the scanners it should select among kImager, kOther and kLaser.
struct SelectionCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold only letters and
  // digits.
  const char* name;
  const char* model;
  const char* serial;
  std::vector<std::string> read;  // scanner ids, in inventory order
};

class SelectionTest : public AttributeReadTest,
                      public ::testing::WithParamInterface<SelectionCase> {};

// Each selected scanner costs one attribute-get call, so the ids in the calls are the selection
// itself; the logged lines are not needed here.
TEST_P(SelectionTest, SearchesModelAndSerialNumbers) {
  StartWith({kImager, kOther, kLaser},
            Statistics(Group(GetParam().model, GetParam().serial, kEverySecond, "533")));
  Read();
  EXPECT_EQ(ReadScannerIds(), GetParam().read);
}

// An expression may match anywhere in the text unless it is anchored. In BothMustMatch, "OH|OZ" is
// found in all three models, but "2$" fits only the serial numbers 42 and 4242, which leaves
// scanners 1 and 3.
INSTANTIATE_TEST_SUITE_P(
    Patterns, SelectionTest,
    ::testing::Values(SelectionCase{"Substring", "OH", "", {"1", "2"}},
                      SelectionCase{"Anchored", "^OH1$", "", {"1"}},
                      SelectionCase{"EmptyMatchesAll", "", "", {"1", "2", "3"}},
                      SelectionCase{"SerialPrefix", "", "^4", {"1", "3"}},
                      SelectionCase{"CaseSensitive", "oh", "", {}},
                      SelectionCase{"BothMustMatch", "OH|OZ", "2$", {"1", "3"}}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

// A pair of patterns of which one is malformed, and the message expected for it; the other pattern
// is empty, which is valid.
struct PatternErrorCase {
  const char* name;
  const char* model;
  const char* serial;
  const char* message;
};

// Expected when a repeat operator has nothing before it to repeat.
const char kRepeat[] =
    "  Model number or the Serial number is not a valid expression in the configuration for "
    "this element";
// Expected for the other malformed expressions, such as an unclosed bracket or parenthesis.
const char kInvalid[] = "  Invalid expression in the configuration for this element";

class PatternErrorTest : public AttributeReadTest,
                         public ::testing::WithParamInterface<PatternErrorCase> {};

// The bad group gives one error for each of the three scanners and sends no call. The second group
// has no schedule of its own but is read in the same step, and "^OH1$" selects kImager alone,
// hence the single call for scanner 1.
TEST_P(PatternErrorTest, OneLinePerScannerAndTheNextGroupKeepsTheAssetFormat) {
  const PatternErrorCase& c = GetParam();
  StartWith({kImager, kOther, kLaser},
            Statistics(Group(c.model, c.serial, kEverySecond, "533") +
                       Group("^OH1$", "", "", "535")));
  const std::string error = std::string(kStatistics) + c.message;
  EXPECT_THAT(Read(), ElementsAre(Error("Tavrin::GetAttributeData", error),
                                  Error("Tavrin::GetAttributeData", error),
                                  Error("Tavrin::GetAttributeData", error),
                                  Info("Tavrin::GetAttributeData",
                                       AssetText(kStatistics, kImager, "CFG1") +
                                           "  ATTRIBUTE DATA: 535 = D1; ")));
  EXPECT_EQ(ReadScannerIds(), std::vector<std::string>{"1"});
}

// In "a|{2}" the count follows the bar, so it has nothing to repeat even though an `a` comes
// earlier. "OH\\" is the expression OH followed by one backslash that escapes nothing.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternErrorTest,
    ::testing::Values(PatternErrorCase{"LeadingAsterisk", "*", "", kRepeat},
                      PatternErrorCase{"LeadingPlus", "+1", "", kRepeat},
                      PatternErrorCase{"SerialLeadingQuestionMark", "", "?x", kRepeat},
                      PatternErrorCase{"BraceCountAfterBar", "a|{2}", "", kRepeat},
                      PatternErrorCase{"AsteriskInGroup", "(*)", "", kRepeat},
                      PatternErrorCase{"OpenBracket", "[", "", kInvalid},
                      PatternErrorCase{"UnbalancedParenthesis", "(OH", "", kInvalid},
                      PatternErrorCase{"SerialUnbalanced", "", "4)", kInvalid},
                      PatternErrorCase{"TrailingBackslash", "OH\\", "", kInvalid}),
    [](const ::testing::TestParamInfo<PatternErrorCase>& info) { return info.param.name; });

// Covers both ways to have no ids: the first group lacks the child element, the second has an
// empty one. The step still runs, but Calls() shows that no command of any kind was sent.
TEST_F(AttributeReadTest, GroupWithoutAttributeIdsReadsAndWritesNothing) {
  StartWith({kImager, kOther}, Statistics(Group("", "", kEverySecond, nullptr) +
                                          Group("", "", "", "")));
  EXPECT_THAT(Read(), IsEmpty());
  EXPECT_THAT(service_.Calls(), IsEmpty());
}

// The line belongs to the element and not to its groups, so two groups still give one line.
TEST_F(AttributeReadTest, NoScannersGivesOneLineWhateverTheGroups) {
  StartWith({}, Statistics(Group("", "", kEverySecond, "533") + Group("X", "", "", "534")));
  EXPECT_THAT(Read(), ElementsAre(Info("Tavrin::GetAttributeData",
                                       "EVENT:STATISTICS:  No scanners connected.")));
}

// The group asks for 535,533 and the reply has 533 first, so the line shows 533 first. The ids
// 20004 and -7 were not asked for and are left out.
TEST_F(AttributeReadTest, AttributeListFollowsTheReplyAndListsOnlyTheGroupsIds) {
  StartWith({kImager}, Statistics(Group("", "", kEverySecond, "535,533")));
  service_.QueueReply(5001, FakeReply{0, AttributeReplyXml({{20004, "F9"},
                                                            {533, "OH1"},
                                                            {-7, "neg"},
                                                            {535, "D 1"}})});
  // Used by the second read. It holds none of the group's ids, which is not a failure: the line is
  // still written at info level, with an empty list.
  service_.QueueReply(5001, FakeReply{0, AttributeReplyXml({{20004, "F9"}})});
  const std::string asset = AssetText(kStatistics, kImager, "CFG1");
  EXPECT_THAT(Read(), ElementsAre(Info("Tavrin::GetAttributeData",
                                       asset + "  ATTRIBUTE DATA: 533 = OH1; 535 = D 1; ")));
  EXPECT_THAT(Read(), ElementsAre(Info("Tavrin::GetAttributeData",
                                       asset + "  ATTRIBUTE DATA: ")));
}

// Attribute 616 is not among the group's ids, so it is missing from the data list, yet it updates
// the name. The asset part of the same line already shows CFG2, so the name has to be taken over
// before the line is built.
TEST_F(AttributeReadTest, ConfigurationNameInTheReplyMovesThePreviousOne) {
  StartWith({kImager}, Statistics(Group("", "", kEverySecond, "533")));
  service_.QueueReply(5001, FakeReply{0, AttributeReplyXml({{533, "OH1"}, {616, "CFG2"}})});
  EXPECT_THAT(Read(), ElementsAre(Info("Tavrin::GetAttributeData",
                                       AssetText(kStatistics, kImager, "CFG2") +
                                           "  ATTRIBUTE DATA: 533 = OH1; ")));
  // A scheduled read works on a copy of the inventory; the snapshot proves that the names also
  // reached the live record.
  const Scanner scanner = agent_->ScannersSnapshot().at(0);
  EXPECT_EQ(scanner.config_name, "CFG2");
  EXPECT_EQ(scanner.previous_config_name, "CFG1");
}

// A reply that makes the read fail, and the debug line that gives the cause; the error line after
// it is the same for every cause.
struct FailureCase {
  const char* name;
  FakeReply reply;
  std::string debug_line;
};

class ReadFailureTest : public AttributeReadTest,
                        public ::testing::WithParamInterface<FailureCase> {};

// The reply is queued for scanner 1 only, so kOther gets its normal answer and shows that one
// failure does not end the read.
TEST_P(ReadFailureTest, LogsTheFailureAndReadsTheOtherScanners) {
  StartWith({kImager, kOther}, Statistics(Group("", "", kEverySecond, "533")));
  service_.QueueReply(5001, GetParam().reply, "1");
  EXPECT_THAT(
      Read(),
      ElementsAre(Debug("Tavrin::GetAttributeData", GetParam().debug_line),
                  Error("Tavrin::GetAttributeData",
                        AssetText(kStatistics, kImager, "CFG1") +
                            "  ATTRIBUTE DATA: Unable to retrieve attribute data"),
                  Info("Tavrin::GetAttributeData", AssetText(kStatistics, kOther, "CFG2") +
                                                       "  ATTRIBUTE DATA: 533 = XOH9; ")));
}

// Only the first case has a nonzero status. The other two report success with a text that cannot
// be used, so they fail in parsing instead.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadFailureTest,
    ::testing::Values(
        FailureCase{"Status", FakeReply{5, ""},
                    "Ombrel service, failed to get attribute data. Status: 5"},
        FailureCase{"Malformed", FakeReply{0, "<outArgs"},
                    "GetAttributeData for Log elements : AttributeDataFromXml : ExecCommand "
                    "result parsing error.Exception occurred : Could not parse XML"},
        FailureCase{"Empty", FakeReply{0, ""},
                    "GetAttributeData for Log elements : AttributeDataFromXml : ExecCommand "
                    "result parsing error.Exception occurred : XML string is empty for "
                    "Attribute Get command response"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A health read adds 616 to the group's ids, so 533,534 is sent as 533,534,616. The answer CFG7
// replaces the CFG1 known from start-up in the asset part and is not listed as data.
TEST_F(AttributeReadTest, HealthGroupsAlsoAskForTheConfigurationName) {
  StartWith({kImager}, Element("check-health", true, Group("", "", kEverySecond, "533,534")));
  service_.SetAttribute("1", 616, "CFG7");
  EXPECT_THAT(Read(), ElementsAre(Info("Tavrin::GetAttributeData",
                                       AssetText(kHealth, kImager, "CFG7") +
                                           "  ATTRIBUTE DATA: 533 = OH1; 534 = 42; ")));
  // The first call is the read's own, because a health task runs the configuration-name watch only
  // after it.
  EXPECT_EQ(service_.Commands(5001).at(0).in_xml,
            "<inArgs><scannerID>1</scannerID><cmdArgs><arg-xml><attrib_list>533,534,616"
            "</attrib_list></arg-xml></cmdArgs></inArgs>");
}

// The short asset line of a keyboard scanner, without configuration name, firmware or date of
// manufacture.
const char kHidLine[] = "  ASSET INFO: Model = HIDM; SN = S4; Mode = USBHIDKB;";

// Command 5019 carries the scanner id alone, without an attribute list. The short line is written
// only when it succeeds; status 8 in the second read gives a debug line and an error instead.
TEST_F(AttributeReadTest, KeyboardScannerInAHealthReadGetsTheExtendedAssetCommand) {
  StartWith({kKeyboard}, Element("check-health", true, Group("", "", kEverySecond, "533")));
  EXPECT_THAT(Read(), ElementsAre(Info("Tavrin::LogDataForHidScanners",
                                       std::string(kHealth) + kHidLine)));
  service_.SetReply(5019, FakeReply{8, ""});
  EXPECT_THAT(Read(),
              ElementsAre(Debug("Tavrin::LogDataForHidScanners",
                                "Ombrel failed to get extended asset info for HID "
                                "Scanner.Status: 8"),
                          Error("Tavrin::LogDataForHidScanners",
                                "EVENT:HEALTH:  ATTRIBUTE DATA: Unable to retrieve asset info "
                                "from HID scanner")));
  // Two reads give two calls, both 5019, so neither the reads nor the watch sent an attribute-get
  // to the keyboard scanner.
  const std::vector<FakeCall> calls = service_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const FakeCall& call : calls) {
    EXPECT_EQ(call.opcode, 5019);
    EXPECT_EQ(call.in_xml, "<inArgs><scannerID>4</scannerID></inArgs>");
  }
}

// Unlike a health read, a statistics read writes the keyboard's line from the inventory and sends
// it neither 5019 nor 5001. The imager after it is read as usual.
TEST_F(AttributeReadTest, KeyboardScannerInAStatisticsReadGetsTheShortLineOnly) {
  StartWith({kKeyboard, kImager}, Statistics(Group("", "", kEverySecond, "533")));
  EXPECT_THAT(Read(),
              ElementsAre(Info("Tavrin::LogDataForHidScanners",
                               std::string(kStatistics) + kHidLine),
                          Info("Tavrin::GetAttributeData", AssetText(kStatistics, kImager, "CFG1") +
                                                               "  ATTRIBUTE DATA: 533 = OH1; ")));
  EXPECT_EQ(ReadScannerIds(), std::vector<std::string>{"1"});
  EXPECT_THAT(service_.Commands(5019), IsEmpty());
}

// Does not use StartWith, because this read happens while the agent is constructed, before Read()
// could set its mark. The groups need no schedule for it.
TEST_F(AttributeReadTest, StartUpReadUsesTheEmptyTag) {
  service_.AddScanner(kImager);
  service_.AddScanner(kKeyboard);
  WriteConfig(Element("on-agent-start-up", true, Group("OH", "", "", "533")) +
              Element("on-agent-start-up", true, Group("HID", "", "", "533")));
  Start();
  // Start-up may log other info lines as well, so only the presence of these two is checked, not
  // their order.
  EXPECT_THAT(log_.LinesAt(spdlog::level::info),
              ::testing::IsSupersetOf(
                  {Info("Tavrin::GetAttributeData",
                        AssetText("", kImager, "CFG1") + "  ATTRIBUTE DATA: 533 = OH1; "),
                   Info("Tavrin::LogDataForHidScanners", kHidLine)}));
}

}  // namespace
