// Start-up, the scanner inventory, shut-down notifications and Close.

#include <stdexcept>

#include "tests/component/agent_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The full request text of the asset read for scanner 1. The test compares it as one string, so
// the order of the five attribute ids counts as well as their values.
const char kAssetList[] =
    "<inArgs><scannerID>1</scannerID><cmdArgs><arg-xml><attrib_list>533,534,535,616,20004"
    "</attrib_list></arg-xml></cmdArgs></inArgs>";

// The braces fill SimScanner by position: id, model, serial, type, GUID, date of manufacture,
// firmware, configuration name. Each value differs from the others, so a mix-up of two fields
// shows in the expected lines.
SimScanner Imager() {
  return SimScanner{"1", "OH1", "S1", "USBOMHID", "G1", "D1", "FW1", "CFG1", {}};
}
SimScanner Laser() {
  return SimScanner{"2", "OM-OZ10", "S2", "OMLINK", "G2", "D2", "FW2", "CFG2", {}};
}
// The type USBHIDKB makes the agent send this scanner no attribute reads. Its CFG3 therefore must
// not turn up in any line or record, while the listed model, serial number and firmware may.
SimScanner Keyboard() {
  return SimScanner{"3", "HIDM", "S3", "USBHIDKB", "G3", "D3", "FW3", "CFG3", {}};
}

class StartUpTest : public AgentTest {};

// Three scanners, of which one is a HID keyboard, with the start-up read enabled for 533 and 616.
// The test checks the service calls first and then the whole log, so that a step that moves is
// caught on both sides.
TEST_F(StartUpTest, RunsEveryStepInOrderAndLogsIt) {
  service_.AddScanner(Imager());
  service_.AddScanner(Laser());
  service_.AddScanner(Keyboard());
  WriteConfig(Element("on-agent-start-up", true, Group("", "", "", "533,616")));
  Start();

  const std::vector<FakeCall> calls = service_.Calls();
  // Seven is one Open, one GetScanners, two asset reads, one event registration and two start-up
  // reads. This is an ASSERT because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].operation, "Open");
  EXPECT_EQ(calls[0].scanner_types, std::vector<int32_t>{1});
  EXPECT_EQ(calls[1].operation, "GetScanners");
  // Asset reads for the two scanners that are not HID keyboards.
  EXPECT_EQ(calls[2].opcode, 5001);
  EXPECT_EQ(calls[2].in_xml, kAssetList);
  EXPECT_EQ(calls[3].opcode, 5001);
  // 1001 is the registration for events. It comes after the asset reads and before the start-up
  // read, so the inventory already holds the asset values when events can first arrive.
  EXPECT_EQ(calls[4].opcode, 1001);
  EXPECT_EQ(calls[4].in_xml,
            "<inArgs><cmdArgs><arg-int>6</arg-int><arg-int>1,2,4,8,16,32</arg-int></cmdArgs>"
            "</inArgs>");
  // The start-up read.
  EXPECT_EQ(calls[5].in_xml,
            "<inArgs><scannerID>1</scannerID><cmdArgs><arg-xml><attrib_list>533,616"
            "</attrib_list></arg-xml></cmdArgs></inArgs>");
  // The start-up read of scanner 2. The list ends here, which shows that the keyboard got no read
  // although the element's group has no model or serial filter.
  EXPECT_EQ(calls[6].opcode, 5001);

  // ElementsAre demands exactly these lines in this order, so an extra debug line fails the test
  // too. CFG1 and CFG2 in the last lines come from the asset reads, not from the start-up read's
  // own answer alone. The keyboard still gets an info line, written by another method, with model,
  // serial number and mode but no attribute data.
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(
          Info("Tavrin::Tavrin", "Tavrin Starts"), Debug("Tavrin::Tavrin", "Ombrel created"),
          Debug("Tavrin::Open", "Ombrel successfully opened"),
          Info("Tavrin::GetScanners", "3 scanner(s) connected"),
          Debug("Tavrin::GetScanners", "Get connected scanners completed. 3 connected"),
          Debug("Tavrin::GetScanners", "Scanner Asset Info: "), Debug("Tavrin::GetScanners", "1"),
          Debug("Tavrin::GetScanners", "USBOMHID"),
          Debug("Tavrin::GetScanners", "Scanner Asset Info: "), Debug("Tavrin::GetScanners", "2"),
          Debug("Tavrin::GetScanners", "OMLINK"),
          Debug("Tavrin::GetScanners", "Scanner Asset Info: "), Debug("Tavrin::GetScanners", "3"),
          Debug("Tavrin::GetScanners", "USBHIDKB"),
          Debug("Tavrin::RegisterForEvents", "Ombrel service, Register for events success."),
          Info("Tavrin::GetAttributeData",
               "  ASSET INFO: Model = OH1; SN = S1; CFGName = CFG1; FWver = FW1; DOM = D1; "
               "Mode = USBOMHID;  ATTRIBUTE DATA: 533 = OH1; 616 = CFG1; "),
          Info("Tavrin::GetAttributeData",
               "  ASSET INFO: Model = OM-OZ10; SN = S2; CFGName = CFG2; FWver = FW2; DOM = D2; "
               "Mode = OMLINK;  ATTRIBUTE DATA: 533 = OM-OZ10; 616 = CFG2; "),
          Info("Tavrin::LogDataForHidScanners",
               "  ASSET INFO: Model = HIDM; SN = S3; Mode = USBHIDKB;")));

  // Each line has to carry its source position: the path without an extension and a line number
  // above zero. The number itself is not pinned, so edits to the agent's source do not break the
  // test.
  for (const LogLine& line : log_.Lines()) {
    EXPECT_EQ(line.file, "src/tavrin");
    EXPECT_GT(line.line, 0);
  }
}


TEST_F(StartUpTest, RecordsTheListingAndTheAssetRead) {
  service_.AddScanner(Imager());
  service_.AddScanner(Keyboard());
  // If the agent did read the keyboard, its model would become NOT-READ and the check for HIDM
  // below would fail.
  service_.SetAttribute("3", 533, "NOT-READ");  // never asked: HID keyboard
  WriteConfig("");
  Start();

  const std::vector<Scanner> scanners = agent_->ScannersSnapshot();
  ASSERT_EQ(scanners.size(), 2u);
  EXPECT_EQ(scanners[0].scanner_id, "1");
  EXPECT_EQ(scanners[0].model_number, "OH1");
  EXPECT_EQ(scanners[0].guid, "G1");
  EXPECT_EQ(scanners[0].config_name, "CFG1");
  // The first configuration name fills an empty field and does not count as a change, so no
  // previous name is recorded.
  EXPECT_EQ(scanners[0].previous_config_name, "");
  EXPECT_EQ(scanners[0].pnp_state, "");
  EXPECT_EQ(scanners[0].parent_serial, "");
  EXPECT_EQ(scanners[1].model_number, "HIDM");
  EXPECT_EQ(scanners[1].firmware_version, "FW3");
  // The simulated keyboard has CFG3, but the listing does not bring the configuration name into
  // the record. It is learned from the asset read, which this scanner never gets. FW3 just above
  // did come from the listing.
  EXPECT_EQ(scanners[1].config_name, "");
  // The single 5001 command is the asset read of scanner 1. The empty configuration leaves the
  // start-up read off, so nothing else adds to the count.
  EXPECT_EQ(service_.Commands(5001).size(), 1u);
  // With the start-up read disabled nothing is written at info level after
  // the listing's count.
  EXPECT_THAT(log_.LinesAt(spdlog::level::info),
              ElementsAre(Info("Tavrin::Tavrin", "Tavrin Starts"),
                          Info("Tavrin::GetScanners", "2 scanner(s) connected")));
}

// Open, listing and registration all fail here, and none of the failures ends the start-up: each
// step logs its outcome and the next one runs.
TEST_F(StartUpTest, ServiceThatRefusesToOpenIsStillListedAndRegistered) {
  service_.SetOpenStatus(7);
  // The count of 0 is looked at before the status. The log therefore says that no scanners are
  // connected, and the 9 appears in no line.
  service_.SetListing(0, {}, "", 9);
  service_.SetReply(1001, FakeReply{3, ""});
  WriteConfig(Element("on-agent-start-up", true, Group("", "", "", "533")));
  Start();

  // With an empty inventory the enabled start-up read still writes one info line of its own,
  // without an event prefix.
  EXPECT_THAT(log_.Lines(),
              ElementsAre(Info("Tavrin::Tavrin", "Tavrin Starts"),
                          Debug("Tavrin::Tavrin", "Ombrel created"),
                          Debug("Tavrin::Open", "Ombrel could not be opened. Status: 7"),
                          Debug("Tavrin::GetScanners", "GetScanners : No scanners connected"),
                          Debug("Tavrin::RegisterForEvents",
                                "Ombrel service, Register for events failed. Status: 3"),
                          Info("Tavrin::GetAttributeData", "  No scanners connected.")));
  // A failed start-up does not ask the process to stop; the agent stays up with an empty
  // inventory.
  EXPECT_FALSE(agent_->stop_requested);
}

// Here the calls themselves fail, instead of being answered with an error status. The scanner that
// was added stays invisible: the listing reads as one without scanners, and Open, registration and
// Close report kCallFailed as their status.
TEST_F(StartUpTest, CallsThatNeverReachTheServiceCountAsFailures) {
  service_.AddScanner(Imager());
  service_.SetUnreachable(true);
  WriteConfig("");
  Start();
  agent_->Close();

  const std::string status = std::to_string(ombrel_status::kCallFailed);
  EXPECT_THAT(log_.LinesAt(spdlog::level::debug),
              ElementsAre(Debug("Tavrin::Tavrin", "Ombrel created"),
                          Debug("Tavrin::Open", "Ombrel could not be opened. Status: " + status),
                          Debug("Tavrin::GetScanners", "GetScanners : No scanners connected"),
                          Debug("Tavrin::RegisterForEvents",
                                "Ombrel service, Register for events failed. Status: " + status),
                          Debug("Tavrin::Close", "Ombrel could not be closed.  Status: " + status)));
}

// One answer to the listing call and what start-up makes of it. Count, ids, XML and status are
// separate fields so that a case can let them contradict each other.
struct ListingCase {
  const char* name;
  uint16_t count;
  std::vector<int32_t> ids;
  std::string xml;
  int32_t status;
  std::vector<LogLine> lines;  // of Tavrin::GetScanners
  // Asset reads and inventory size are expected separately because they can differ: a record
  // without a matching id is kept but not read.
  size_t asset_reads;
  size_t inventory;
};

class ListingTest : public AgentTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingTest, LogsAndReadsWithinTheBounds) {
  const ListingCase& c = GetParam();
  // No scanner is added to the service, since SetListing dictates the listing. The models are set
  // by id only to give the asset reads something to answer with.
  for (const char* id : {"1", "2", "3"}) service_.SetAttribute(id, 533, std::string("M") + id);
  service_.SetListing(c.count, c.ids, c.xml, c.status);
  WriteConfig("");
  Start();

  EXPECT_THAT(log_.LinesFrom("Tavrin::GetScanners"), ElementsAreArray(c.lines));
  // The configuration is empty, so the start-up read sends nothing and each 5001 command counted
  // here is an asset read.
  EXPECT_EQ(service_.Commands(5001).size(), c.asset_reads);
  EXPECT_EQ(agent_->ScannersSnapshot().size(), c.inventory);
}

// Neither T1 nor T2 is the HID keyboard type, so both scanners qualify for an asset read. A case
// with fewer reads than two is then down to the count, the ids or the status.
const std::string kTwoScanners =
    ListingXml({SimScanner{"1", "A", "SA", "T1", "", "", "", "", {}},
                SimScanner{"2", "B", "SB", "T2", "", "", "", "", {}}});

// The two lines of a listing that succeeded with a count above zero. The number is the one the
// service reported, not the number of records parsed: the case with count 3 and two records
// expects "3 scanner(s) connected".
std::vector<LogLine> ConnectedLines(int count) {
  const std::string n = std::to_string(count);
  return {Info("Tavrin::GetScanners", n + " scanner(s) connected"),
          Debug("Tavrin::GetScanners", "Get connected scanners completed. " + n + " connected")};
}

// Takes the first list by value, so it can append to its own copy and return that. This lets the
// case table nest calls to build longer expectations.
std::vector<LogLine> Concat(std::vector<LogLine> a, const std::vector<LogLine>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The three debug lines written for each scanner that is walked: a heading, the id and the type.
std::vector<LogLine> AssetInfo(const std::string& id, const std::string& type) {
  return {Debug("Tavrin::GetScanners", "Scanner Asset Info: "), Debug("Tavrin::GetScanners", id),
          Debug("Tavrin::GetScanners", type)};
}

// The fixed start of the parse failure line. The exception's own text follows directly, so the two
// blanks at the end are part of the expected line.
const char kParseFailure[] =
    "GetScanners: GetScannersFromXml : XML Parsing error: result parsing error. Exception "
    "occurred :  ";

// A count of 0 hides a failure status, while a count of 2 with status 5 is reported as failed and
// its valid XML is dropped. The walk over scanners stops at the shortest of count, ids and
// records: count 3 with two records gives two reads, and one id with two records gives one read,
// though both records enter the inventory. The count lines are written before the XML is parsed,
// so a malformed or empty text still logs "1 scanner(s) connected" ahead of its parse failure.
INSTANTIATE_TEST_SUITE_P(
    Listings, ListingTest,
    ::testing::Values(
        ListingCase{"NoScanners", 0, {}, "<scanners/>", 0,
                    {Debug("Tavrin::GetScanners", "GetScanners : No scanners connected")}, 0, 0},
        ListingCase{"FailureWithCountZero", 0, {}, "", 5,
                    {Debug("Tavrin::GetScanners", "GetScanners : No scanners connected")}, 0, 0},
        ListingCase{"FailureWithCount", 2, {1, 2}, kTwoScanners, 5,
                    {Debug("Tavrin::GetScanners",
                           "Ombrel service, Get connected scanners Failed. Status: 5")},
                    0, 0},
        ListingCase{"CountLargerThanList", 3, {1, 2, 3}, kTwoScanners, 0,
                    Concat(Concat(ConnectedLines(3), AssetInfo("1", "T1")), AssetInfo("2", "T2")),
                    2, 2},
        ListingCase{"FewerIdsThanRecords", 2, {1}, kTwoScanners, 0,
                    Concat(ConnectedLines(2), AssetInfo("1", "T1")), 1, 2},
        ListingCase{"MalformedListing", 1, {1}, "<scanners><scanner>", 0,
                    Concat(ConnectedLines(1),
                           {Debug("Tavrin::GetScanners",
                                  std::string(kParseFailure) + "Could not parse XML")}),
                    0, 0},
        ListingCase{"EmptyListingText", 1, {1}, "", 0,
                    Concat(ConnectedLines(1),
                           {Debug("Tavrin::GetScanners",
                                  std::string(kParseFailure) +
                                      "XML string is empty for GetScanners command")}),
                    0, 0}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

// One reply to the asset read, the lines it causes and the three record fields it may change. The
// expected fields hold the listed values where the reply must leave them alone.
struct AssetReplyCase {
  const char* name;
  FakeReply reply;
  std::vector<LogLine> lines;  // of Tavrin::GetScannerData
  std::string model;
  std::string serial;
  std::string config_name;
};

class AssetReadTest : public AgentTest, public ::testing::WithParamInterface<AssetReplyCase> {};

TEST_P(AssetReadTest, UpdatesTheRecordOrKeepsTheListedValues) {
  const AssetReplyCase& c = GetParam();
  // The listed values (LM, OZ, LD, LF) occur in no reply, so the checks can tell a kept value from
  // one that was read.
  service_.AddScanner(SimScanner{"1", "LM", "OZ", "OMLINK", "", "LD", "LF", "", {}});
  // The queued reply goes to the asset read, the only 5001 command that this start sends.
  service_.QueueReply(5001, c.reply);
  WriteConfig("");
  Start();

  EXPECT_THAT(log_.LinesFrom("Tavrin::GetScannerData"), ElementsAreArray(c.lines));
  const std::vector<Scanner> scanners = agent_->ScannersSnapshot();
  ASSERT_EQ(scanners.size(), 1u);
  EXPECT_EQ(scanners[0].model_number, c.model);
  EXPECT_EQ(scanners[0].serial_number, c.serial);
  EXPECT_EQ(scanners[0].config_name, c.config_name);
  // Stays empty in every case, even where CFG9 is stored, because the name it replaces is empty.
  EXPECT_EQ(scanners[0].previous_config_name, "");
  // No reply in the table contains 535, so the listed date has to survive each of them.
  EXPECT_EQ(scanners[0].date_of_manufacture, "LD");
}

// Only a failure status produces an error line; a malformed or empty reply is logged at debug
// level, and all three leave the record as listed. In the last case 533 comes twice, so NEWM is
// overwritten by NEWM2. " CFG9 " is stored without its blanks, 534 is absent so the serial number
// stays OZ, and ids 1 and 20005 are skipped without a line.
INSTANTIATE_TEST_SUITE_P(
    Replies, AssetReadTest,
    ::testing::Values(
        AssetReplyCase{"FailureStatus",
                       FakeReply{6, ""},
                       {Debug("Tavrin::GetScannerData", "6"),
                        Error("Tavrin::GetScannerData",
                              "EVENT:ENUMERATE SCANNERS:  ASSET INFO: Unable to retrieve asset "
                              "Info")},
                       "LM", "OZ", ""},
        AssetReplyCase{"MalformedReply",
                       FakeReply{0, "<outArgs><arg-xml>"},
                       {Debug("Tavrin::GetScannerData", "Could not parse XML")}, "LM", "OZ", ""},
        AssetReplyCase{"EmptyReply",
                       FakeReply{0, ""},
                       {Debug("Tavrin::GetScannerData",
                              "XML string is empty for Attribute Get command response")},
                       "LM", "OZ", ""},
        AssetReplyCase{"OtherIdsIgnoredLastValueStays",
                       FakeReply{0, AttributeReplyXml({{1, "x"},
                                                       {533, "NEWM"},
                                                       {616, " CFG9 "},
                                                       {20005, "y"},
                                                       {533, "NEWM2"}})},
                       {}, "NEWM2", "OZ", "CFG9"}),
    [](const ::testing::TestParamInfo<AssetReplyCase>& info) { return info.param.name; });

// No WriteConfig call here, so the configuration cannot be loaded and construction throws. The
// load has to come before the first log line and before Open, or the two checks at the end would
// find something.
TEST_F(StartUpTest, MissingConfigurationFileFailsBeforeAnyLineOrServiceCall) {
  try {
    Start();
    FAIL() << "the agent started without a configuration file";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Could not load the Tavrin configuration file. Invalid format or File not "
                 "present.");
  }
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(service_.Calls(), IsEmpty());
}

struct TerminationCase {
  TerminateReason reason;
  const char* text;  // null: no line
};

class TerminationTest : public AgentTest, public ::testing::WithParamInterface<TerminationCase> {};

// The stop flag must be set for each reason, whether or not the element is enabled; the element
// decides only about the line.
TEST_P(TerminationTest, SetsTheStopFlagAndLogsTheReasonWhenEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "on-system-shutdown enabled" : "on-system-shutdown disabled");
    WriteConfig(Element("on-system-shutdown", enabled));
    Start();
    // Taken after Start, so that the start-up lines are not counted as lines of the notification.
    const size_t mark = log_.Mark();
    agent_->OnProcessTerminating(GetParam().reason);
    EXPECT_TRUE(agent_->stop_requested);
    if (enabled && GetParam().text != nullptr) {
      EXPECT_THAT(log_.LinesSince(mark),
                  ElementsAre(Info("Tavrin::OnProcessTerminating", GetParam().text)));
    } else {
      EXPECT_THAT(log_.LinesSince(mark), IsEmpty());
    }
    // Destroys this pass's agent before the second pass rewrites the configuration and starts
    // another one against the same fake service and log.
    agent_.reset();
  }
}

// Break and the value 9 have no text, so they set the flag silently even with the element enabled.
// The tests are named by the reason's number, since a case's text may be null and 9 comes from a
// cast.
INSTANTIATE_TEST_SUITE_P(
    Reasons, TerminationTest,
    ::testing::Values(
        TerminationCase{SystemShutdown, "EVENT:SYSTEM SHUTDOWN MESSAGE RECEIVED. SHUTTING DOWN.."},
        TerminationCase{SessionEnd, "EVENT:SYSTEM SESSION END MESSAGE RECEIVED. SHUTTING DOWN.."},
        TerminationCase{Break, nullptr},
        TerminationCase{ApplicationClose, "EVENT:APPLICATION CLOSE MESSAGE RECEIVED. CLOSING.."},
        TerminationCase{Interrupt, "EVENT:INTERRUPT RECEIVED. CLOSING.."},
        TerminationCase{static_cast<TerminateReason>(9), nullptr}),
    [](const ::testing::TestParamInfo<TerminationCase>& info) {
      return "Reason" + std::to_string(static_cast<int>(info.param.reason));
    });

// Close may be called again after a success, and it reports the status of that call. Destroying
// the agent writes the stop line but does not close the service itself: there are still only two
// Close lines afterwards.
TEST_F(StartUpTest, CloseLogsItsOutcomeAndDestructionLogsTheStop) {
  WriteConfig("");
  Start();
  agent_->Close();
  // Set between the two calls, so the first Close succeeds and the second one fails with 4.
  service_.SetCloseStatus(4);
  agent_->Close();
  const size_t mark = log_.Mark();
  agent_.reset();

  EXPECT_THAT(log_.LinesFrom("Tavrin::Close"),
              ElementsAre(Debug("Tavrin::Close", "Ombrel service successfully closed."),
                          Debug("Tavrin::Close", "Ombrel could not be closed.  Status: 4")));
  EXPECT_THAT(log_.LinesSince(mark), ElementsAre(Info("Tavrin::~Tavrin", "Tavrin Stops")));
  EXPECT_EQ(service_.Calls().back().operation, "Close");
}

}  // namespace
