// Real scanners end to end: ombreld serving emulated USB devices (umockdev),
// tavrin logging their plug, scans and unplug. The test binary runs under
// umockdev-wrapper; ombreld, started from it, sees the same emulated
// devices. A private bus and working directory as in the other end-to-end
// tests.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/unit/device_testbed.h"

namespace {

namespace fs = std::filesystem;
using device_test::PosDescriptor;
using device_test::PosReport;
using device_test::UsbFacts;
using e2e::CountOf;
using e2e::Launch;
using e2e::Process;
using e2e::ReadText;
using e2e::WaitUntil;
using e2e::WriteBusConfig;
using e2e::WriteText;

// The "%v" pattern makes the logger write the bare message with no time or level in front, which
// is what lets WaitForLine compare whole lines. The start-up group asks for 533 and 534, the
// attach group for 616 as well, so the two expected lines differ in what they request. log_dir
// goes into the XML unescaped and so must hold no markup characters.
std::string AgentConfig(const fs::path& log_dir) {
  return "<config><settings><log-elements>\n"
         "<on-agent-start-up enabled=\"true\"><group model=\"\" serial=\"\">"
         "<scanner-attribute-ids>533,534</scanner-attribute-ids></group></on-agent-start-up>\n"
         "<on-attach enabled=\"true\"><group model=\"\" serial=\"\">"
         "<scanner-attribute-ids>533,534,616</scanner-attribute-ids></group></on-attach>\n"
         "<on-detach enabled=\"true\"/>\n"
         "<on-barcode enabled=\"true\"/>\n"
         "</log-elements>\n"
         "<spd_log><sinks><sink type=\"rotating_file_sink_mt\">"
         "<property key=\"log_file_name\" value=\"tavrin.log\"/>"
         "<property key=\"log_file_path\" value=\"" + log_dir.string() + "/\"/>"
         "<property key=\"log_pattern\" value=\"%v\"/>"
         "<property key=\"log_level\" value=\"2\"/>"
         "</sink></sinks></spd_log></settings></config>\n";
}

// Test bodies keep their Process objects as locals, so children are killed and reaped before the
// members here are destroyed. Members go in reverse order: the directory first, the emulated
// devices last.
class DeviceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_.path() / "work";
    run_ = root_.path() / "run";
    logs_ = root_.path() / "logs";
    fs::create_directory(work_);
    // create_directory leaves the mode to the umask; the chmod narrows it to the owner, as the XDG
    // specification asks of a runtime directory.
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0700);
    // Linux limits a unix socket path to 108 bytes, so this name has to stay short under a long
    // temporary directory.
    socket_ = root_.path() / "bus.sock";
    WriteBusConfig(root_.path() / "bus.conf", socket_);
    // The section matches one product id, 0001. Its serial and attribute 616 come back in the
    // agent's log as SN = DESK01 and CFGName = E2E-CFG; the second scanner, product 000c, must get
    // neither.
    WriteText(root_.path() / "ombreld.conf",
              "# the desk scanner's configuration name\n"
              "[hidpos desk]\nmatch-usb = 1209:0001\nserial = DESK01\nattribute.616 = E2E-CFG\n");
    // The agent is started with work_ as its working directory, and its configuration has to lie
    // there before that start.
    WriteText(work_ / "Tavrin-Config.xml", AgentConfig(logs_));
  }

  // Only describes a process; constructing a Process from the result starts it. The output file is
  // opened for appending, so a name used twice in one test would mix two outputs.
  Launch With(std::vector<std::string> argv, const std::string& name, bool devices = false) {
    Launch launch;
    launch.argv = std::move(argv);
    launch.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket_.string()},
                          {"XDG_RUNTIME_DIR", run_.string()},
                          {"STATE_DIRECTORY", run_.string()}};
    // Only ombreld and ombrelctl see the emulated devices; the bus and the
    // agent run as they would on a workstation.
    if (!devices) launch.environment["LD_PRELOAD"] = "";
    launch.output = root_.path() / (name + ".out");
    return launch;
  }

  // Gives an empty string while the log directory does not exist, so polling can begin before the
  // agent has logged anything. Files are joined in no particular order: search the result for
  // single lines, not for a sequence.
  std::string Log() const {
    std::string all;
    std::error_code ignored;
    if (!fs::is_directory(logs_, ignored)) return all;
    for (const auto& entry : fs::directory_iterator(logs_)) all += ReadText(entry.path());
    return all;
  }
  ::testing::AssertionResult WaitForLine(const std::string& line) const {
    // The newline put in front lets the first line of the log match too, and the one behind
    // rejects a line still being written. The whole log is read again at each poll, so a line
    // logged earlier also counts; every line waited for must be distinct within its test.
    if (WaitUntil([&] { return CountOf("\n" + Log(), "\n" + line + "\n") > 0; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no line \"" << line << "\" in the log:\n" << Log();
  }

  device_test::Testbed testbed_;  // first: every process started later sees it
  e2e::TempDir root_;
  fs::path work_, run_, logs_, socket_;
};

TEST_F(DeviceE2ETest, AgentLogsThePlugScansAndUnplugOfAHidPointOfSaleScanner) {
  UsbFacts desk;
  desk.port = "1-1";
  desk.product_name = "Desk Scanner";
  desk.serial = "";  // given by ombreld's configuration
  // This scanner exists before ombreld starts and so tests the start-up inventory; the second one
  // is added later to test the attach event.
  testbed_.AddHidraw(testbed_.AddUsb(desk), "hidraw0", 210, PosDescriptor());

  Process bus(With({TAVRIN_DBUS_DAEMON, "--nofork", "--nopidfile",
                    "--config-file=" + (root_.path() / "bus.conf").string()},
                   "dbus-daemon"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket_); })) << bus.Output();
  Process service(With({TAVRIN_OMBRELD, "--config", (root_.path() / "ombreld.conf").string()},
                       "ombreld", true));
  // ombrelctl below runs once without a retry, so the service has to be ready by then.
  ASSERT_TRUE(WaitUntil([&] { return service.Output().find("serving") != std::string::npos; }))
      << service.Output();

  // ombrelctl shows the scanner with its kind and device node.
  {
    Process ctl(With({TAVRIN_OMBRELCTL, "scanners"}, "ombrelctl", true));
    ASSERT_TRUE(ctl.WaitForEnd());
    EXPECT_NE(ctl.Output().find("<kind>hidpos</kind><devnode>/dev/hidraw0</devnode>"),
              std::string::npos) << ctl.Output();
  }

  Launch agent_launch = With({TAVRIN_PROGRAM}, "tavrin");
  agent_launch.working_dir = work_;
  Process agent(agent_launch);
  // The serial was left empty on the device, so DESK01 can only come from the configuration file.
  ASSERT_TRUE(WaitForLine(
      "  ASSET INFO: Model = Desk Scanner; SN = DESK01; CFGName = E2E-CFG; FWver = 0102; "
      "DOM = ; Mode = USBHIDPOS;  ATTRIBUTE DATA: 533 = Desk Scanner; 534 = DESK01; "))
      << service.Output();

  // Plugged in: a scanner of another model on another port.
  UsbFacts counter;
  counter.port = "1-2";
  counter.product = "000c";
  counter.product_name = "Counter Scanner";
  counter.serial = "CNT0042";
  counter.bcd = "0215";
  const std::string node =
      testbed_.AddHidraw(testbed_.AddUsb(counter), "hidraw1", 211, PosDescriptor());
  // FWver is the bcd value given above. Attribute 616 was requested but this scanner has no
  // configuration name, so CFGName is empty and 616 is missing from the attribute data.
  ASSERT_TRUE(WaitForLine(
      "EVENT:DEVICE ATTACHED:  ASSET INFO: Model = Counter Scanner; SN = CNT0042; CFGName = ; "
      "FWver = 0215; DOM = ; Mode = USBHIDPOS;  ATTRIBUTE DATA: 533 = Counter Scanner; "
      "534 = CNT0042; "))
      << service.Output();

  // An EAN-13, then a QR code in two reports.
  const int fd = testbed_.DeviceFd("/dev/hidraw1");
  ASSERT_GE(fd, 0);
  // ]E0 is the AIM identifier of EAN-13. The log must turn it into the type name and keep it out
  // of the data.
  const std::vector<uint8_t> ean = PosReport("]E0", "5901234123457");
  ASSERT_EQ(::write(fd, ean.data(), ean.size()), 64);
  ASSERT_TRUE(WaitForLine(
      "EVENT:BARCODE:  ASSET INFO: Model = Counter Scanner; SN = CNT0042; Data: 5901234123457; "
      "BarcodeType: EAN-13;"))
      << service.Output();
  // The text is 31 + 40 = 71 characters: 56 go into the first report, flagged as continued, and 15
  // into the second.
  const std::string url = "https://example.org/tavrin/e2e/" + std::string(40, 'q');
  const std::vector<uint8_t> first = PosReport("]Q1", url.substr(0, 56), true);
  const std::vector<uint8_t> rest = PosReport("]Q1", url.substr(56));
  ASSERT_EQ(::write(fd, first.data(), first.size()), 64);
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), 64);
  // One event with the full text shows that the two reports were joined; an event for each part
  // would not match.
  ASSERT_TRUE(WaitForLine("EVENT:BARCODE:  ASSET INFO: Model = Counter Scanner; SN = CNT0042; "
                          "Data: " + url + "; BarcodeType: QR CODE;"))
      << service.Output();

  testbed_.Unplug(node);
  ASSERT_TRUE(WaitForLine("EVENT:DEVICE DETACHED:  ASSET INFO: Model = Counter Scanner; "
                          "SN = CNT0042;"))
      << service.Output();

  // The agent is stopped while its service still runs, so ombreld's exit is checked on its own
  // afterwards. The bus is left to its destructor.
  agent.Signal(SIGINT);
  EXPECT_TRUE(agent.WaitForEnd());
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitForEnd());
  // Process resets SIGTERM to its default action, which would end ombreld by signal. A normal exit
  // with 0 therefore shows that ombreld handled the signal itself.
  EXPECT_TRUE(service.end().exited) << service.Output();
  EXPECT_EQ(service.end().exit_code, 0) << service.Output();
}

TEST_F(DeviceE2ETest, AnUnusableConfigurationStopsOmbreldWithStatus3BeforeTheBus) {
  // The bad value stands on the third line of this text, hence the ":3:" in the expected message.
  WriteText(root_.path() / "bad.conf", "[keyboard desk]\nmatch-name = Desk\ngrab = sometimes\n");
  // No bus at all: the configuration is checked first.
  Process service(With({TAVRIN_OMBRELD, "--config", (root_.path() / "bad.conf").string()},
                       "ombreld", true));
  ASSERT_TRUE(service.WaitForEnd());
  EXPECT_TRUE(service.end().exited);
  // Status 3 also differs from the 126 and 127 that Process gives when the program could not be
  // started.
  EXPECT_EQ(service.end().exit_code, 3);
  // The whole output is compared, so an additional complaint about the absent bus would fail the
  // test.
  EXPECT_EQ(service.Output(), "ombreld: " + (root_.path() / "bad.conf").string() +
                                  ":3: grab: 'sometimes' is not yes or no\n");
}

}  // namespace
