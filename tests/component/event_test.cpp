// Event logging: barcodes, the one-line events, plug-and-play and firmware
// downloads, delivered on the fake service's event thread.

#include "tests/component/agent_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const char kAttached[] = "EVENT:DEVICE ATTACHED:";

// Base for the event tests. StartWith starts an agent and forgets what start-up did, the test
// fires events into the fake, and EventLines waits for their handlers before it returns the lines.
class EventTest : public AgentTest {
 protected:
  void StartWith(const std::string& elements) {
    WriteConfig(elements);
    Start();
    // Drops the listing and asset reads of start-up, so that Calls and Commands afterwards show
    // what the events themselves caused.
    service_.ClearCalls();
    mark_ = log_.Mark();
  }
  // Lines written by events since StartWith.
  std::vector<LogLine> EventLines() {
    // Events are handled on another thread; without this wait the lines could be read before they
    // are written.
    service_.WaitForEvents();
    return log_.LinesSince(mark_);
  }
  // Log position at the end of start-up. StartWith sets it again on each call, so a test may start
  // more than one agent.
  size_t mark_ = 0;
};

// --- Barcodes

struct BarcodeCase {
  const char* name;
  bool enabled;
  // Handed to the handler unchanged, so a case can also pass empty or broken text.
  std::string xml;
  std::vector<LogLine> lines;
};

class BarcodeTest : public EventTest, public ::testing::WithParamInterface<BarcodeCase> {};

// No scanner is added to the fake, so the model and serial number in the line can come from
// nowhere but the event text.
TEST_P(BarcodeTest, WritesOneLineFromTheEventsOwnText) {
  StartWith(Element("on-barcode", GetParam().enabled));
  service_.Barcode(GetParam().xml);
  EXPECT_THAT(EventLines(), ElementsAreArray(GetParam().lines));
}

LogLine BarcodeLine(const std::string& text) { return Info("Tavrin::LogBarcodeData", text); }

// A label of `count` codes of "A": long labels make a line too long for the
// buffer that usual lines are put together in.
std::string RepeatedCodes(size_t count) {
  // Each code adds five characters with its blank, so 300 codes make a label text of 1500
  // characters that decodes to 300 letters.
  std::string codes;
  for (size_t i = 0; i < count; ++i) codes += "0x41 ";
  return codes;
}

// The label gives the data: 0x41 0x42 becomes AB, and the control code 0x0A becomes an underscore.
// The raw data is not printed, but when it is empty the line is an error instead. Type 3 prints as
// CODE 128, 8 as UPC-A, and 42 as nothing. Braces in the label or the model must come out as they
// went in and not be taken as format fields. Empty text gives its debug line even while the
// element is disabled.
INSTANTIATE_TEST_SUITE_P(
    Barcodes, BarcodeTest,
    ::testing::Values(
        BarcodeCase{"Decoded", true, BarcodeXml("OH1", "42", "3", "0x41 0x42", "4142"),
                    {BarcodeLine("EVENT:BARCODE:  ASSET INFO: Model = OH1; SN = 42; Data: AB; "
                                 "BarcodeType: CODE 128;")}},
        BarcodeCase{"EmptyRawData", true, BarcodeXml("OH1", "42", "3", "0x41 0x42", ""),
                    {Error("Tavrin::LogBarcodeData",
                           "EVENT:BARCODE:  Failed to get barcode data.( Model = OH1; SN = 42; )")}},
        BarcodeCase{"BracesInTheLabel", true, BarcodeXml("OH1", "42", "8", "0x7B 0x7D 0x7B", "x"),
                    {BarcodeLine("EVENT:BARCODE:  ASSET INFO: Model = OH1; SN = 42; Data: {}{; "
                                 "BarcodeType: UPC-A;")}},
        BarcodeCase{"ControlCodes", true, BarcodeXml("OH1", "42", "3", "0x31 0x0A 0x32", "x"),
                    {BarcodeLine("EVENT:BARCODE:  ASSET INFO: Model = OH1; SN = 42; Data: 1_2; "
                                 "BarcodeType: CODE 128;")}},
        BarcodeCase{"UnknownSymbology", true, BarcodeXml("{}", "42", "42", "0x41", "x"),
                    {BarcodeLine("EVENT:BARCODE:  ASSET INFO: Model = {}; SN = 42; Data: A; "
                                 "BarcodeType: ;")}},
        BarcodeCase{"LongLabel", true, BarcodeXml("OH1", "42", "3", RepeatedCodes(300), "x"),
                    {BarcodeLine("EVENT:BARCODE:  ASSET INFO: Model = OH1; SN = 42; Data: " +
                                 std::string(300, 'A') + "; BarcodeType: CODE 128;")}},
        BarcodeCase{"Disabled", false, BarcodeXml("OH1", "42", "3", "0x41", "x"), {}},
        BarcodeCase{"EmptyTextWhileDisabled", false, "",
                    {Debug("Tavrin::OnBarcodeEvent", "XML string is empty for Barcode Data")}},
        BarcodeCase{"Malformed", true, "<outArgs><arg-xml>",
                    {Debug("Tavrin::OnBarcodeEvent", "Could not parse XML")}}),
    [](const ::testing::TestParamInfo<BarcodeCase>& info) { return info.param.name; });

// --- The seven one-line events

TEST_F(EventTest, OtherEventsWriteTheirOneDebugLineWhateverTheConfiguration) {
  // With no element configured, the lines below cannot depend on a setting.
  StartWith("");
  // The handlers get this array by reference on the event thread. It stays valid because
  // EventLines, further down, waits for them before the test returns.
  const char data[] = {1, 2, 3};
  service_.Fire([&data](OmbrelEventHandler& h) { h.OnImageEvent(1, 3, 2, data, "<x/>"); });
  service_.Fire([&data](OmbrelEventHandler& h) { h.OnVideoEvent(1, 3, data, ""); });
  service_.Fire([](OmbrelEventHandler& h) { h.OnCommandResponseEvent(1, "{}"); });
  service_.Fire([](OmbrelEventHandler& h) { h.OnScannerNotificationEvent(1, "<x/>"); });
  service_.Fire([](OmbrelEventHandler& h) { h.OnIoEvent(1, 44); });
  // A null pointer with size 0 must do for this event and the next, as their lines use none of the
  // data.
  service_.Fire([](OmbrelEventHandler& h) { h.OnBinaryDataEvent(1, 0, 0, nullptr, ""); });
  service_.Fire([](OmbrelEventHandler& h) { h.OnParameterBarcodeEvent(1, 0, 0, nullptr, ""); });
  // One thread delivers the events in the order they were fired, so the order of the lines can be
  // checked too.
  EXPECT_THAT(EventLines(),
              ElementsAre(Debug("Tavrin::OnImageEvent", "EVENT:IMAGE:"),
                          Debug("Tavrin::OnVideoEvent", "EVENT:VIDEO:"),
                          Debug("Tavrin::OnCommandResponseEvent", "EVENT:COMMAND RESPONSE:"),
                          Debug("Tavrin::OnScannerNotificationEvent",
                                "EVENT:SCANNER NOTIFICATION:"),
                          Debug("Tavrin::OnIoEvent", "EVENT:IO:"),
                          Debug("Tavrin::OnBinaryDataEvent", "EVENT:BINARY DATA:"),
                          Debug("Tavrin::OnParameterBarcodeEvent",
                                "EVENT:PARAMETER BARCODE EVENT:")));
  EXPECT_THAT(service_.Calls(), IsEmpty());
}

// --- Plug and play

class PnPTest : public EventTest {
 protected:
  // Serial numbers in inventory order, which lets a test see both who is listed and where a new
  // record was put.
  std::vector<std::string> InventorySerials() {
    std::vector<std::string> serials;
    for (const Scanner& scanner : agent_->ScannersSnapshot()) serials.push_back(scanner.serial_number);
    return serials;
  }
};

TEST_F(PnPTest, AttachLogsOneLinePerMatchingGroupAndAddsTheScanner) {
  // This scanner is in the listing from the start. Scanner 5 below just gets attributes, so it can
  // answer reads while the agent does not know it until the attach.
  service_.AddScanner(SimScanner{"1", "OZ1", "L1", "OMLINK", "", "", "", "", {}});
  service_.SetAttribute("5", 533, "OH1");
  service_.SetAttribute("5", 534, "42");
  service_.SetAttribute("5", 535, "D5");
  service_.SetAttribute("5", 20004, "F5");
  service_.SetAttribute("5", 616, "CFG1");
  // Six groups against model OH1 and serial number 42. The first matches and has ids, the second
  // matches but asks for nothing, and the third and fourth hold patterns that do not compile. The
  // fifth wants OZ, and the last matches 42 with ^4. A bad pattern gives an error line and the
  // groups after it are still tried.
  StartWith(Element("on-attach", true,
                    Group("OH", "", "", "616,533") + Group("", "", "", "") +
                        Group("*", "", "", "533") + Group("", "[", "", "533") +
                        Group("OZ", "", "", "533") + Group("", "^4", "", "535,1")));
  service_.PnP(PnPXml("1", {ScannerElementXml("5", "OH1", "42")}));

  const std::string asset = AssetText(kAttached, "OH1", "42", "CFG1", "F5", "D5", "USBOMHID");
  EXPECT_THAT(
      EventLines(),
      ElementsAre(Debug("Tavrin::OnPnPEvent", "5"),
                  // The fake answers in the order the ids were asked for.
                  Info("Tavrin::GetAttributeData", asset + "  ATTRIBUTE DATA: 616 = CFG1; 533 = OH1; "),
                  Error("Tavrin::GetAttributeData",
                        "EVENT:DEVICE ATTACHED:  Model number or the Serial number is not a valid "
                        "expression in the configuration for this element"),
                  Error("Tavrin::GetAttributeData",
                        "EVENT:DEVICE ATTACHED:  Invalid expression in the configuration for this "
                        "element"),
                  Info("Tavrin::GetAttributeData", asset + "  ATTRIBUTE DATA: 535 = D5; ")));
  // The asset read, then one read per matching group with ids.
  const std::vector<FakeCall> reads = service_.Commands(5001);
  // The first and the last group each read once. The empty id list, the two bad patterns and the
  // OZ group send nothing.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_NE(reads[0].in_xml.find("533,534,535,616,20004"), std::string::npos);
  EXPECT_THAT(InventorySerials(), ElementsAre("L1", "42"));
  // New records are added at the end, so the last one is the scanner just attached.
  const Scanner added = agent_->ScannersSnapshot().back();
  EXPECT_EQ(added.pnp_state, "Device Attached");
  EXPECT_EQ(added.firmware_version, "F5");
  EXPECT_EQ(added.config_name, "CFG1");
  // A new record starts with both names equal, so the name watch has no change to report for it.
  EXPECT_EQ(added.previous_config_name, "CFG1");
}

TEST_F(PnPTest, AttachReplyWithANewConfigurationNameUpdatesTheAddedRecord) {
  StartWith(Element("on-attach", true, Group("", "", "", "533")));
  // Replies are taken in the order they were queued: this one answers the asset read and sets
  // CFG1, the next answers the group's read with CFG2.
  service_.QueueReply(5001, FakeReply{0, AttributeReplyXml({{533, "OH1"}, {616, "CFG1"}})});
  service_.QueueReply(5001, FakeReply{0, AttributeReplyXml({{533, "OH1"}, {616, "CFG2"}})});
  service_.PnP(PnPXml("1", {ScannerElementXml("5", "OH1", "42")}));
  // The asset part already shows CFG2, so the record is updated before the line is put together.
  // 616 is not among the attribute data because the group asked for 533 alone.
  EXPECT_THAT(EventLines(),
              ElementsAre(Debug("Tavrin::OnPnPEvent", "5"),
                          Info("Tavrin::GetAttributeData",
                               AssetText(kAttached, "OH1", "42", "CFG2", "", "", "USBOMHID") +
                                   "  ATTRIBUTE DATA: 533 = OH1; ")));
  const Scanner added = agent_->ScannersSnapshot().at(0);
  EXPECT_EQ(added.config_name, "CFG2");
  // The name from the asset read is kept as the previous one, so the change stays visible in the
  // record.
  EXPECT_EQ(added.previous_config_name, "CFG1");
}

struct AttachFailureCase {
  const char* name;
  FakeReply reply;
  // The cause of the failure, logged at debug level ahead of the error line that both cases share.
  std::string debug_line;
};

class AttachFailureTest : public PnPTest,
                          public ::testing::WithParamInterface<AttachFailureCase> {};

// A failed group read must cost no more than its attribute data: the error line still names the
// scanner, and the record is still added.
TEST_P(AttachFailureTest, LogsTheFailureAndStillAddsTheScanner) {
  StartWith(Element("on-attach", true, Group("", "", "", "533")));
  // This reply holds no model or serial number, yet the line shows OH1 and 42, which therefore
  // come from the event text. D5 comes from this read.
  service_.QueueReply(5001, FakeReply{0, AttributeReplyXml({{535, "D5"}})});  // asset read
  service_.QueueReply(5001, GetParam().reply);
  service_.PnP(PnPXml("1", {ScannerElementXml("5", "OH1", "42")}));
  EXPECT_THAT(EventLines(),
              ElementsAre(Debug("Tavrin::OnPnPEvent", "5"),
                          Debug("Tavrin::GetAttributeData", GetParam().debug_line),
                          Error("Tavrin::GetAttributeData",
                                AssetText(kAttached, "OH1", "42", "", "", "D5", "USBOMHID") +
                                    "  ATTRIBUTE DATA: Unable to retrieve attribute data")));
  EXPECT_THAT(InventorySerials(), ElementsAre("42"));
}

// Two ways to fail: a status other than 0 with no text, and status 0 with text that does not
// parse. Each has its own wording.
INSTANTIATE_TEST_SUITE_P(
    Replies, AttachFailureTest,
    ::testing::Values(
        AttachFailureCase{"Status", FakeReply{5, ""},
                          "Ombrel ATTR_GET failed on PnP events., failed to get attribute "
                          "data.Status: 5"},
        AttachFailureCase{"Malformed", FakeReply{0, "<a><b>"},
                          "GetAttributeData on PnP events: Get Attribute Data : In Get attribute "
                          "data from xml, ExecCommand result parsing error.  Exception occurred "
                          ": Could not parse XML"}),
    [](const ::testing::TestParamInfo<AttachFailureCase>& info) { return info.param.name; });

// Handlers can run as soon as the fake client exists, which is before the agent has been given
// that client. An attach in that gap is treated as if its calls had failed, and is still logged in
// full.
TEST_F(PnPTest, AttachBeforeTheFactoryReturnsCountsAsCallsThatFailed) {
  WriteConfig(Element("on-attach", true, Group("", "", "", "533")));
  AgentEnvironment environment = Environment();
  environment.create_ombrel = [this](OmbrelEventHandler* handler) {
    // Creating the client connects the handler and starts the event thread, so events flow from
    // here on.
    std::unique_ptr<Ombrel> client = service_.CreateClient(handler);
    service_.PnP(PnPXml("1", {ScannerElementXml("5", "OH1", "42")}));
    // Holds the factory back until the attach is handled; otherwise the agent might get its client
    // first and the reads would succeed.
    service_.WaitForEvents();
    return client;
  };
  agent_ = std::make_unique<Tavrin>(environment);

  // The status the agent reports for a call it could not make. It appears in the lines for the
  // asset read and for the group read.
  const std::string status = std::to_string(ombrel_status::kCallFailed);
  std::vector<LogLine> lines = log_.Lines();
  // Guards the resize below, which would fill a shorter list up with empty lines. Lines after the
  // sixth belong to the rest of start-up and are left out.
  ASSERT_GE(lines.size(), 6u);
  lines.resize(6);
  EXPECT_THAT(lines,
              ElementsAre(Info("Tavrin::Tavrin", "Tavrin Starts"),
                          Debug("Tavrin::OnPnPEvent", "5"),
                          Debug("Tavrin::GetScannerData", status),
                          Error("Tavrin::GetScannerData",
                                "EVENT:DEVICE ATTACHED:  ASSET INFO: Unable to retrieve asset Info"),
                          Debug("Tavrin::GetAttributeData",
                                "Ombrel ATTR_GET failed on PnP events., failed to get attribute "
                                "data.Status: " + status),
                          Error("Tavrin::GetAttributeData",
                                AssetText(kAttached, "OH1", "42", "", "", "", "USBOMHID") +
                                    "  ATTRIBUTE DATA: Unable to retrieve attribute data")));
  // The reads failed inside the agent; no command reached the service.
  EXPECT_THAT(service_.Commands(5001), IsEmpty());
}

// A scanner of type USBHIDKB is not queried. The groups here all fit model HIDM, two of them with
// ids, and the result is still one line, built from the event text.
TEST_F(PnPTest, AttachedKeyboardGetsOneShortLineAndNoCommand) {
  StartWith(Element("on-attach", true,
                    Group("", "", "", "") + Group("H", "", "", "533") + Group("", "", "", "534")));
  service_.PnP(PnPXml("1", {ScannerElementXml("7", "HIDM", "S7", "USBHIDKB")}));
  EXPECT_THAT(EventLines(),
              ElementsAre(Debug("Tavrin::OnPnPEvent", "7"),
                          Info("Tavrin::GetAttributeData",
                               "EVENT:DEVICE ATTACHED:  ASSET INFO: Model = HIDM; SN = S7; "
                               "Mode = USBHIDKB;")));
  // Covers the asset read as well as the group reads.
  EXPECT_THAT(service_.Calls(), IsEmpty());
  // The keyboard still gets its record, although nothing was read from it.
  EXPECT_THAT(InventorySerials(), ElementsAre("S7"));
}

TEST_F(PnPTest, AttachWithoutGroupsAddsTheScannerSilently) {
  // D5 is not in the event text, so finding it in the record proves that the asset read happens
  // even without groups.
  service_.SetAttribute("5", 535, "D5");
  StartWith(Element("on-attach", true));
  service_.PnP(PnPXml("1", {ScannerElementXml("5", "OH1", "42")}));
  EXPECT_THAT(EventLines(), ElementsAre(Debug("Tavrin::OnPnPEvent", "5")));
  EXPECT_THAT(InventorySerials(), ElementsAre("42"));
  EXPECT_EQ(agent_->ScannersSnapshot().at(0).date_of_manufacture, "D5");
}

// An attach that the journal replays after a restart of the agent: the
// scanner came while the agent was away, so the start-up listing holds it
// already, under the same id. Its line is logged; its record stays one, or
// every scheduled read would log it twice. Under another id it is another
// attach, and a record of its own.
TEST_F(PnPTest, AttachOfAListedScannerUnderItsIdLogsItsLineAndKeepsOneRecord) {
  service_.AddScanner(SimScanner{"1", "OH1", "42", "OMLINK", "", "", "", "", {}});
  StartWith(Element("on-attach", true, Group("", "", "", "533")));
  service_.PnP(PnPXml("1", {ScannerElementXml("1", "OH1", "42")}));
  const std::vector<LogLine> lines = EventLines();
  // The debug line with the id and the line of the one group.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].text.find("EVENT:DEVICE ATTACHED:"), std::string::npos) << lines[1].text;
  EXPECT_THAT(InventorySerials(), ElementsAre("42"));

  service_.PnP(PnPXml("1", {ScannerElementXml("7", "OH1", "42")}));
  // Called for its wait alone; the lines of the second attach do not matter here.
  EventLines();
  EXPECT_THAT(InventorySerials(), ElementsAre("42", "42"));
}

// Detach looks for the serial number and not for the id. Records 1 and 3 share DUP, the event
// names id 3, and record 1 is the one that goes.
TEST_F(PnPTest, DetachRemovesTheFirstRecordWithThatSerialNumber) {
  for (const char* id : {"1", "2", "3"}) {
    service_.AddScanner(SimScanner{id, std::string("M") + id, id[0] == '2' ? "X" : "DUP",
                                   "OMLINK", "", "", "", "", {}});
  }
  StartWith(Element("on-detach", true));
  // Model EVM belongs to none of the records, so seeing it in the line shows that the text comes
  // from the event and not from the inventory.
  service_.PnP(PnPXml("0", {ScannerElementXml("3", "EVM", "DUP")}));
  EXPECT_THAT(EventLines(),
              ElementsAre(Debug("Tavrin::OnPnPEvent", "3"),
                          Info("Tavrin::LogPnPData",
                               "EVENT:DEVICE DETACHED:  ASSET INFO: Model = EVM; SN = DUP;")));
  std::vector<Scanner> scanners = agent_->ScannersSnapshot();
  ASSERT_EQ(scanners.size(), 2u);
  EXPECT_EQ(scanners[0].scanner_id, "2");
  EXPECT_EQ(scanners[1].scanner_id, "3");

  // A serial number that no record has must leave the inventory as it is.
  service_.PnP(PnPXml("0", {ScannerElementXml("9", "M9", "NONE")}));
  EventLines();
  EXPECT_EQ(agent_->ScannersSnapshot().size(), 2u);
}

// With both elements disabled, a detach keeps the known scanner, an attach adds none, and no asset
// read is sent. The debug line with the id is all that remains.
TEST_F(PnPTest, DisabledElementsLeaveTheInventoryAlone) {
  service_.AddScanner(SimScanner{"1", "M1", "S1", "OMLINK", "", "", "", "", {}});
  StartWith(Element("on-attach", false, Group("", "", "", "533")) + Element("on-detach", false));
  service_.PnP(PnPXml("0", {ScannerElementXml("1", "M1", "S1")}));
  service_.PnP(PnPXml("1", {ScannerElementXml("2", "M2", "S2")}));
  EXPECT_THAT(EventLines(), ElementsAre(Debug("Tavrin::OnPnPEvent", "1"),
                                        Debug("Tavrin::OnPnPEvent", "2")));
  EXPECT_THAT(InventorySerials(), ElementsAre("S1"));
  EXPECT_THAT(service_.Calls(), IsEmpty());
}

TEST_F(PnPTest, NestedScannersComeFirstAndUnknownPnpStatesAreOnlyListed) {
  // Gives the three ids an entry in the fake, so their asset reads succeed and add no failure
  // lines to the list below.
  for (const char* id : {"10", "11", "12"}) service_.SetAttribute(id, 535, "D");
  StartWith(Element("on-attach", true) + Element("on-detach", true));
  // The cradle has no pnp element of its own, and scanner 12 carries the state 0 inside an attach
  // event.
  service_.PnP(PnPXml(
      "1", {ScannerElementXml("10", "CRADLE", "C1", "OMLINK", "",
                              ScannerElementXml("11", "OH1", "N1") +
                                  ScannerElementXml("12", "OH2", "N2", "OMLINK", "0"))}));
  // Scanners inside the cradle are handled before the cradle itself, hence 11 and 12 before 10.
  EXPECT_THAT(EventLines(), ElementsAre(Debug("Tavrin::OnPnPEvent", "11"),
                                        Debug("Tavrin::OnPnPEvent", "12"),
                                        Debug("Tavrin::OnPnPEvent", "10")));
  const std::vector<Scanner> scanners = agent_->ScannersSnapshot();
  // Scanner 12 got its debug line but no record, because of its state. The cradle without a state
  // was added.
  ASSERT_EQ(scanners.size(), 2u);
  // The nested scanner takes the serial number of the scanner around it as its parent.
  EXPECT_EQ(scanners[0].parent_serial, "C1");
  EXPECT_EQ(scanners[1].serial_number, "C1");
}

TEST_F(PnPTest, UnreadableEventTextGivesOneDebugLine) {
  StartWith(Element("on-attach", true) + Element("on-detach", true));
  service_.PnP("");
  service_.PnP("<outArgs>");
  EXPECT_THAT(EventLines(),
              ElementsAre(Debug("Tavrin::OnPnPEvent", "XML string is empty for PNP event Data"),
                          Debug("Tavrin::OnPnPEvent", "Could not parse XML")));
}

// --- Firmware downloads

struct FirmwareCase {
  // Selects the line and the governing element; the same number picks the element name in
  // FirmwareXml.
  int16_t type;
  const char* element;  // null: no element governs the type
  std::string progress;
  std::string text;  // the line when its element is enabled
};

class FirmwareTest : public EventTest, public ::testing::WithParamInterface<FirmwareCase> {};

// Runs each type twice, with its own element on and then off. The general debug line must come
// both times, the status line the first time alone.
TEST_P(FirmwareTest, WritesItsLineOnlyWhileItsElementIsEnabled) {
  const FirmwareCase& c = GetParam();
  const char* all[] = {"on-firmware-download-start", "on-firmware-download-progress",
                       "on-firmware-download-end", "on-firmware-download-error"};
  // A fresh agent is started for each round, since StartWith writes the configuration before
  // Start.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    std::string elements;
    for (const char* name : all) {
      // Every other element is enabled, so only the event's own one decides.
      const bool own = c.element != nullptr && std::string(name) == c.element;
      elements += Element(name, own ? enabled : true);
    }
    StartWith(elements);
    service_.ScanRmd(c.type, FirmwareXml(c.type, "OH1", "42", "0", c.progress));
    std::vector<LogLine> expected = {Debug("Tavrin::OnScanRmdEvent", "EVENT:SCAN RMD:")};
    // Types without an element expect the debug line alone in both rounds, although the four
    // elements are enabled.
    if (enabled && c.element != nullptr) {
      expected.push_back(Info("Tavrin::LogFirmwareDownloadStatus", c.text));
    }
    EXPECT_THAT(EventLines(), ElementsAreArray(expected));
    // The agent has to go before the next round. Its client disconnects the fake's event thread,
    // and Connect must not assign a new thread while the old one is still joinable.
    agent_.reset();
  }
}

// Type 13 comes twice: with 50 the line says 50, and without a progress element it says 0. Types
// 12, 14 and 20 have no element and so no line of their own.
INSTANTIATE_TEST_SUITE_P(
    Types, FirmwareTest,
    ::testing::Values(
        FirmwareCase{11, "on-firmware-download-start", "",
                     "EVENT:FIRMWARE DOWNLOAD START. Status = 0  ASSET INFO: Model = OH1; SN = "
                     "42;"},
        FirmwareCase{13, "on-firmware-download-progress", "50",
                     "EVENT:FIRMWARE DOWNLOAD PROGRESS = 50  ASSET INFO: Model = OH1; SN = 42;"},
        FirmwareCase{13, "on-firmware-download-progress", "",
                     "EVENT:FIRMWARE DOWNLOAD PROGRESS = 0  ASSET INFO: Model = OH1; SN = 42;"},
        FirmwareCase{15, "on-firmware-download-end", "",
                     "EVENT:FIRMWARE DOWNLOAD SUCCESS. Status = 0  ASSET INFO: Model = OH1; SN = "
                     "42;"},
        FirmwareCase{16, "on-firmware-download-error", "",
                     "ERROR:FIRMWARE DOWNLOAD FAILED - ERROR 0  ASSET INFO: Model = OH1; SN = "
                     "42;"},
        FirmwareCase{12, nullptr, "", ""}, FirmwareCase{14, nullptr, "", ""},
        FirmwareCase{20, nullptr, "", ""}),
    [](const ::testing::TestParamInfo<FirmwareCase>& info) {
      // Type 13 occurs twice, so the index is needed to keep the names apart: EventType13_1 and
      // EventType13_2.
      return "EventType" + std::to_string(info.param.type) + "_" + std::to_string(info.index);
    });

TEST_F(EventTest, EveryProgressReportGivesALineAndUnreadableTextsADebugLine) {
  StartWith(Element("on-firmware-download-progress", true));
  for (const char* progress : {"10", "50", "100"}) {
    service_.ScanRmd(13, FirmwareXml(13, "OH1", "42", "0", progress));
  }
  service_.ScanRmd(13, "");
  // The element for type 11 is not configured, yet text that does not parse is still reported.
  service_.ScanRmd(11, "<a>");
  const std::vector<LogLine> lines = EventLines();
  EXPECT_EQ(log_.LinesFrom("Tavrin::LogFirmwareDownloadStatus").size(), 3u);
  // The same source also writes the general line of each event, so the two failures are looked for
  // among the others.
  EXPECT_THAT(log_.LinesFrom("Tavrin::OnScanRmdEvent"),
              ::testing::IsSupersetOf(
                  {Debug("Tavrin::OnScanRmdEvent",
                         "XML string is empty for RSM event for firmware download"),
                   Debug("Tavrin::OnScanRmdEvent", "Could not parse XML")}));
  // Three progress reports give two lines each, and the two unreadable texts give the general line
  // and a failure line each: 6 + 4 = 10.
  EXPECT_EQ(lines.size(), 10u);
}

}  // namespace
