// The structured fields that the agent binds to its lines for the journal
// and JSON-lines sinks: taken from the event being logged, never from the
// text, and bound only to the line that reports the event.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <vector>

#include "tests/component/agent_fixture.h"
#include "utils/log_fields.h"
#include "utils/source_log.h"

namespace {

using Fields = std::map<std::string, std::string>;

// The serial number 42 matters below: the health group's filter "^42$" picks this scanner and
// leaves out the one attached later with serial number 77.
const SimScanner kImager{"1", "OH1", "42", "OMLINK", "G1", "D1", "F1", "CFG1", {}};

// Copies the id into a string, because the expected maps hold strings.
std::string Id(LogEventKind kind) { return std::string(MessageIdOf(kind)); }

class StructuredFieldsTest : public AgentTest {
 protected:
  // Switched on before the test body starts the agent, since the start line already carries
  // fields. The switch is a free function outside the fixture, so TearDown turns it off again for
  // the tests that follow.
  void SetUp() override { SetStructuredLogFieldsWanted(true); }
  void TearDown() override { SetStructuredLogFieldsWanted(false); }

  // The fields of the one line with this text.
  Fields FieldsOf(const std::string& text) {
    // Events are logged as they are delivered, so the log is read only after the pending ones are
    // done; otherwise a line could still be missing.
    service_.WaitForEvents();
    const std::vector<LogLine> lines = log_.Lines();
    // Points into the local list of lines, which is not changed after this, and the fields are
    // copied out on return.
    const LogLine* found = nullptr;
    for (const LogLine& line : lines) {
      if (line.text != text) continue;
      EXPECT_EQ(found, nullptr) << "two lines read: " << text;
      found = &line;
    }
    if (found == nullptr) {
      // ADD_FAILURE marks the test as failed but does not leave the function, hence the explicit
      // empty result. The caller's comparison then fails too, next to the fields it expected.
      ADD_FAILURE() << "no line reads: " << text;
      return {};
    }
    return found->fields;
  }
};

// Walks one scanner through barcode, attach, firmware progress, health and detach, and compares
// the complete field map each time. A field too many fails as surely as a missing one.
TEST_F(StructuredFieldsTest, EventLinesCarryTheEventsOwnValues) {
  service_.AddScanner(kImager);
  // Scanner 5 gets attributes but is not added to the listing. The agent first hears of it through
  // the attach event and reads these values then.
  service_.SetAttribute("5", 533, "OH9");
  service_.SetAttribute("5", 534, "77");
  service_.SetAttribute("5", 535, "D5");
  service_.SetAttribute("5", 20004, "F5");
  service_.SetAttribute("5", 616, "CFG5");
  service_.SetAttribute("1", 30011, "98");
  // The two attach groups are there for two outcomes: the first matches model OH9 and asks for 616
  // and 533, while "*" is no valid expression and leads to the error line checked further down.
  WriteConfig(Element("on-barcode", true) +
              Element("on-attach", true, Group("OH", "", "", "616,533") + Group("*", "", "", "1")) +
              Element("on-detach", true) + Element("on-firmware-download-progress", true) +
              Element("check-health", true, Group("", "^42$", "* * * * * *", "30011")));
  Start();
  EXPECT_EQ(FieldsOf("Tavrin Starts"),
            (Fields{{"MESSAGE_ID", Id(LogEventKind::kStart)}, {"TAVRIN_EVENT", "start"}}));

  // A label with a line feed and a quote: the field holds the decoded label
  // exactly as the line shows it.
  service_.Barcode(BarcodeXml("OH1", "42", "3", "0x41 0x22 0x0A 0x42", "x"));
  // The codes decode as 0x41 = A, 0x22 = a quote, 0x0A = a line feed and 0x42 = B. The line feed
  // becomes an underscore and the quote stays, giving A"_B in both text and field. Type 3 is shown
  // as CODE 128.
  EXPECT_EQ(FieldsOf("EVENT:BARCODE:  ASSET INFO: Model = OH1; SN = 42; Data: A\"_B; "
                     "BarcodeType: CODE 128;"),
            (Fields{{"MESSAGE_ID", Id(LogEventKind::kBarcode)},
                    {"TAVRIN_EVENT", "barcode"},
                    {"SCANNER_MODEL", "OH1"},
                    {"SCANNER_SERIAL", "42"},
                    {"BARCODE_TYPE", "CODE 128"},
                    {"BARCODE_DATA", "A\"_B"}}));
  // The last argument is empty this time, and the barcode data counts as not available although a
  // label is given. The message id is then the one for errors, while TAVRIN_EVENT still names the
  // barcode event, and no barcode fields are bound.
  service_.Barcode(BarcodeXml("OH1", "42", "3", "0x41", ""));
  EXPECT_EQ(FieldsOf("EVENT:BARCODE:  Failed to get barcode data.( Model = OH1; SN = 42; )"),
            (Fields{{"MESSAGE_ID", Id(LogEventKind::kError)},
                    {"TAVRIN_EVENT", "barcode"},
                    {"SCANNER_MODEL", "OH1"},
                    {"SCANNER_SERIAL", "42"}}));

  service_.PnP(PnPXml("1", {ScannerElementXml("5", "OH9", "77")}));
  const std::string attached = AssetText("EVENT:DEVICE ATTACHED:", "OH9", "77", "CFG5", "F5",
                                         "D5", "USBOMHID");
  // Besides the six values of the asset info, each requested attribute gets a field named after
  // its id, so 616 appears both as SCANNER_CFG_NAME and as ATTRIBUTE_616.
  EXPECT_EQ(FieldsOf(attached + "  ATTRIBUTE DATA: 616 = CFG5; 533 = OH9; "),
            (Fields{{"MESSAGE_ID", Id(LogEventKind::kAttach)},
                    {"TAVRIN_EVENT", "attach"},
                    {"SCANNER_MODEL", "OH9"},
                    {"SCANNER_SERIAL", "77"},
                    {"SCANNER_CFG_NAME", "CFG5"},
                    {"SCANNER_FIRMWARE", "F5"},
                    {"SCANNER_DOM", "D5"},
                    {"SCANNER_MODE", "USBOMHID"},
                    {"ATTRIBUTE_616", "CFG5"},
                    {"ATTRIBUTE_533", "OH9"}}));
  // The line of the group with "*". It speaks of the configuration and not of the scanner, so no
  // scanner fields are bound even though the attach of OH9 set it off.
  EXPECT_EQ(FieldsOf("EVENT:DEVICE ATTACHED:  Model number or the Serial number is not a valid "
                     "expression in the configuration for this element"),
            (Fields{{"MESSAGE_ID", Id(LogEventKind::kError)}, {"TAVRIN_EVENT", "attach"}}));

  service_.ScanRmd(13, FirmwareXml(13, "OH9", "77", "0", "50"));
  EXPECT_EQ(FieldsOf("EVENT:FIRMWARE DOWNLOAD PROGRESS = 50  ASSET INFO: Model = OH9; SN = 77;"),
            (Fields{{"MESSAGE_ID", Id(LogEventKind::kFirmware)},
                    {"TAVRIN_EVENT", "firmware-download-progress"},
                    {"SCANNER_MODEL", "OH9"},
                    {"SCANNER_SERIAL", "77"},
                    {"FIRMWARE_PROGRESS", "50"}}));

  // Scanner 5 is in the inventory by now, but the group's serial filter keeps it out, so the
  // health read covers scanner 1 only.
  CreateTasksAndRun(1);
  EXPECT_EQ(FieldsOf(AssetText("EVENT:HEALTH:", kImager, "CFG1") + "  ATTRIBUTE DATA: 30011 = 98; "),
            (Fields{{"MESSAGE_ID", Id(LogEventKind::kHealth)},
                    {"TAVRIN_EVENT", "health"},
                    {"SCANNER_MODEL", "OH1"},
                    {"SCANNER_SERIAL", "42"},
                    {"SCANNER_CFG_NAME", "CFG1"},
                    {"SCANNER_FIRMWARE", "F1"},
                    {"SCANNER_DOM", "D1"},
                    {"SCANNER_MODE", "OMLINK"},
                    {"ATTRIBUTE_30011", "98"}}));

  // A detach line shows model and serial number only, and the fields follow it: the name, firmware
  // and date known since the attach are not added.
  service_.PnP(PnPXml("0", {ScannerElementXml("5", "OH9", "77")}));
  EXPECT_EQ(FieldsOf("EVENT:DEVICE DETACHED:  ASSET INFO: Model = OH9; SN = 77;"),
            (Fields{{"MESSAGE_ID", Id(LogEventKind::kDetach)},
                    {"TAVRIN_EVENT", "detach"},
                    {"SCANNER_MODEL", "OH9"},
                    {"SCANNER_SERIAL", "77"}}));

  // Lines that report no event carry no fields.
  for (const LogLine& line : log_.Lines()) {
    // Runs over the whole log of the test, so it covers the debug lines of start-up as well as
    // those of each event above.
    if (line.level == spdlog::level::debug) {
      EXPECT_TRUE(line.fields.empty()) << line.text;
    }
  }
}

// The first run sees CFG1 unchanged since start-up, and the second finds CFG2, so CFG1 becomes the
// previous name. The health read is disabled, which does not keep the change from being reported.
TEST_F(StructuredFieldsTest, ConfigurationNameChangesCarryBothNames) {
  service_.AddScanner(kImager);
  WriteConfig(Element("check-health", false, Group("", "", "* * * * * *", "")) +
              Element("on-config-name-change", true));
  Start();
  CreateTasksAndRun(1);
  service_.SetAttribute("1", 616, "CFG2");
  CreateTasksAndRun(1);
  EXPECT_EQ(FieldsOf("EVENT:SCANNER CFG CHANGED:  ASSET INFO: Model = OH1; SN = 42; CurrCFGName = "
                     "CFG2; PrevCFGName = CFG1;"),
            (Fields{{"MESSAGE_ID", Id(LogEventKind::kConfigNameChange)},
                    {"TAVRIN_EVENT", "config-name-changed"},
                    {"SCANNER_MODEL", "OH1"},
                    {"SCANNER_SERIAL", "42"},
                    {"SCANNER_CFG_NAME", "CFG2"},
                    {"SCANNER_PREV_CFG_NAME", "CFG1"}}));
}

// A sink that keeps state (as the metrics file's does): what was published
// to it, as "event serial cfg-name".
class StateRecorder final : public spdlog::sinks::sink, public LogStateSink {
 public:
  // Ordinary log lines are ignored, so a record can come only from Publish. That is what lets the
  // test tell attaches from attach lines.
  void log(const spdlog::details::log_msg& /*msg*/) override {}
  void flush() override {}
  void set_pattern(const std::string& /*pattern*/) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}
  // Appends the wanted values in the order in which the fields arrive. For an inventory entry with
  // serial number 42 and name CFG1 the record reads "inventory 42 CFG1".
  void Publish(const LogFields& fields) override {
    std::string record(LogEventName(fields.event()));
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].name == "SCANNER_SERIAL" || fields[k].name == "SCANNER_CFG_NAME") {
        record += " " + std::string(fields[k].value);
      }
    }
    // An attach may be published while events are delivered, as the test thread reads the records,
    // so both sides take the lock. The record is built before that, which keeps the locked part
    // short.
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  std::vector<std::string> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> records_;
};

// The inventory after the start-up listing, and each attach once however
// many attach lines its groups write: a sink that counts attaches must not
// count lines.
TEST_F(StructuredFieldsTest, StateSinksGetTheInventoryAndEachAttachOnce) {
  service_.AddScanner(kImager);
  service_.AddScanner(SimScanner{"2", "OL2", "43", "USBOMHID", "G2", "D2", "F2", "CFG2", {}});
  service_.SetAttribute("5", 616, "CFG5");
  // Model OH9 matches both groups, the one without filters and the one for OH, and both ask for
  // 616. One attach therefore writes the same line twice.
  WriteConfig(Element("on-attach", true, Group("", "", "", "616") + Group("OH", "", "", "616")) +
              Element("on-detach", true));
  const auto recorder = std::make_shared<StateRecorder>();
  AgentEnvironment environment = Environment();
  // Replaces the fixture's logger set-up to add the recorder next to the capturing log. State
  // publishing has to be wanted before the listing is made during construction, or the two
  // inventory records would be missed.
  environment.set_up_logger = [this, recorder] {
    log_.Install();
    spdlog::default_logger()->sinks().push_back(recorder);
    SetLogStateWanted(true);
  };
  agent_ = std::make_unique<Tavrin>(std::move(environment));
  EXPECT_EQ(recorder->Records(),
            (std::vector<std::string>{"inventory 42 CFG1", "inventory 43 CFG2"}));

  service_.PnP(PnPXml("1", {ScannerElementXml("5", "OH9", "77")}));
  service_.WaitForEvents();
  const std::string attached =
      AssetText("EVENT:DEVICE ATTACHED:", "OH9", "77", "CFG5", "", "", "USBOMHID") +
      "  ATTRIBUTE DATA: 616 = CFG5; ";
  // Two equal lines, one for each group, against the single attach record checked next.
  EXPECT_EQ(log_.Count(attached), 2u);
  EXPECT_EQ(recorder->Records(), (std::vector<std::string>{"inventory 42 CFG1",
                                                           "inventory 43 CFG2", "attach 77 CFG5"}));
  // TearDown resets only the switch for structured fields, so this one is turned off here.
  SetLogStateWanted(false);
}

// Every kind has its own id, 32 lower-case hexadecimal digits.
TEST(MessageIds, AreDistinctAndWellFormed) {
  // The set keeps views and not copies, so the text behind each id has to outlive the loop.
  std::set<std::string_view> seen;
  for (LogEventKind kind : kAllLogEventKinds) {
    const std::string_view id = MessageIdOf(kind);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string_view::npos) << id;
    // The second member of insert's result is false if the id is already in the set, so a repeated
    // id fails at its second kind.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
