// The tavrin program end to end: a private bus, ombreld with simulated
// scanners, tavrin in a temporary working directory with its own
// Tavrin-Config.xml and XDG_RUNTIME_DIR, driven with ombrelctl and checked
// through its log file and its console output.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::CountOf;
using e2e::Launch;
using e2e::Process;
using e2e::ReadText;
using e2e::WaitUntil;
using e2e::WriteBusConfig;
using e2e::WriteText;

constexpr char kLoadError[] =
    "Could not load the Tavrin configuration file. Invalid format or File not present.";
constexpr char kPrompt[] = "\nPress Enter to exit\n";

constexpr char kScanners[] = R"(<scanners>
  <scanner type="OMLINK">
    <scannerID>1</scannerID><modelnumber>OM-E2E-100</modelnumber>
    <serialnumber>E2E0001</serialnumber><GUID>GUID-1</GUID><DoM>01Jan24</DoM>
    <firmware>FW-100</firmware>
    <attributes><attribute id="616">CFG-A</attribute><attribute id="20012">1234</attribute></attributes>
  </scanner>
  <scanner type="OMSER">
    <scannerID>2</scannerID><modelnumber>OM-E2E-200</modelnumber>
    <serialnumber>E2E0002</serialnumber><GUID>GUID-2</GUID><DoM>02Feb24</DoM>
    <firmware>FW-200</firmware>
    <attributes><attribute id="616">CFG-B</attribute><attribute id="20012">5678</attribute></attributes>
  </scanner>
</scanners>
)";

constexpr char kAttached[] = R"(<scanners>
  <scanner type="OMLINK">
    <scannerID>3</scannerID><modelnumber>OM-E2E-300</modelnumber>
    <serialnumber>E2E0003</serialnumber><GUID>GUID-3</GUID><DoM>03Mar24</DoM>
    <firmware>FW-300</firmware>
  </scanner>
</scanners>
)";

// The lines of one scanner of kScanners in the start-up read (533, 534).
constexpr char kStartUpLine1[] =
    "  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; CFGName = CFG-A; FWver = FW-100; "
    "DOM = 01Jan24; Mode = OMLINK;  ATTRIBUTE DATA: 533 = OM-E2E-100; 534 = E2E0001; ";
constexpr char kStartUpLine2[] =
    "  ASSET INFO: Model = OM-E2E-200; SN = E2E0002; CFGName = CFG-B; FWver = FW-200; "
    "DOM = 02Feb24; Mode = OMSER;  ATTRIBUTE DATA: 533 = OM-E2E-200; 534 = E2E0002; ";

constexpr const char* kShutdownLines[] = {
    "EVENT:SYSTEM SHUTDOWN MESSAGE RECEIVED. SHUTTING DOWN..",
    "EVENT:SYSTEM SESSION END MESSAGE RECEIVED. SHUTTING DOWN..",
    "EVENT:APPLICATION CLOSE MESSAGE RECEIVED. CLOSING..",
    "EVENT:INTERRUPT RECEIVED. CLOSING..",
};

struct AgentConfig {
  bool on_agent_start_up = true;
  bool on_system_shutdown = true;
  std::string statistics_schedule;  // empty: no statistics group
  std::string health_schedule;      // empty: no health group
  bool console_sink = false;        // a console sink for every info line
  bool on_barcode = true;
  bool json_sink = false;           // a JSON-lines sink, tavrin.jsonl
};

std::string Bool(bool value) { return value ? "true" : "false"; }

std::string ConfigXml(const AgentConfig& config, const fs::path& log_dir) {
  std::string xml = "<config><settings><log-elements>\n";
  if (!config.statistics_schedule.empty()) {
    xml += "<get-statistics enabled=\"true\"><group model=\"\" serial=\"\" schedule=\"" +
           config.statistics_schedule +
           "\"><scanner-attribute-ids>20012</scanner-attribute-ids></group></get-statistics>\n";
  }
  if (!config.health_schedule.empty()) {
    xml += "<check-health enabled=\"true\"><group model=\"\" serial=\"\" schedule=\"" +
           config.health_schedule +
           "\"><scanner-attribute-ids>20012</scanner-attribute-ids></group></check-health>\n";
  }
  xml += "<on-agent-start-up enabled=\"" + Bool(config.on_agent_start_up) +
         "\"><group model=\"\" serial=\"\"><scanner-attribute-ids>533,534</scanner-attribute-ids>"
         "</group></on-agent-start-up>\n"
         "<on-system-shutdown enabled=\"" + Bool(config.on_system_shutdown) + "\"/>\n"
         "<on-attach enabled=\"true\"><group model=\"\" serial=\"\">"
         "<scanner-attribute-ids>535</scanner-attribute-ids></group></on-attach>\n"
         "<on-detach enabled=\"true\"/>\n"
         "<on-barcode enabled=\"" + Bool(config.on_barcode) + "\"/>\n"
         "<on-firmware-download-start enabled=\"true\"/>\n"
         "<on-firmware-download-progress enabled=\"true\"/>\n"
         "<on-firmware-download-end enabled=\"true\"/>\n"
         "<on-firmware-download-error enabled=\"true\"/>\n"
         "<on-config-name-change enabled=\"true\" timeout=\"100\"/>\n"
         "</log-elements>\n"
         "<spd_log><sinks><sink type=\"rotating_file_sink_mt\">"
         "<property key=\"log_file_name\" value=\"tavrin.log\"/>"
         "<property key=\"log_file_path\" value=\"" + log_dir.string() + "/\"/>"
         "<property key=\"log_pattern\" value=\"%v\"/>"
         "<property key=\"log_level\" value=\"2\"/>"
         "<property key=\"max_file_size\" value=\"10240\"/>"
         "<property key=\"max_file_count\" value=\"20\"/>"
         "</sink>";
  if (config.console_sink) {
    xml += "<sink type=\"stdout_color_sink_mt\"><property key=\"log_pattern\" value=\"%v\"/>"
           "<property key=\"log_level\" value=\"2\"/></sink>";
  }
  if (config.json_sink) {
    xml += "<sink type=\"json_file_sink_mt\"><property key=\"log_file_name\" "
           "value=\"tavrin.jsonl\"/><property key=\"log_file_path\" value=\"" +
           log_dir.string() + "/\"/><property key=\"log_level\" value=\"2\"/></sink>";
  }
  xml += "</sinks></spd_log></settings></config>\n";
  return xml;
}

// One test's world: the directories, the bus, the service and the agents.
class TavrinE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_.path() / "work";
    run_ = root_.path() / "run";
    logs_ = root_.path() / "logs";
    fs::create_directory(work_);
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0700);
    WriteText(root_.path() / "scanners.xml", kScanners);
    WriteText(root_.path() / "attached.xml", kAttached);
    socket_ = root_.path() / "bus.sock";
    WriteBusConfig(root_.path() / "bus.conf", socket_);
  }

  Launch With(std::vector<std::string> argv, const std::string& output_name) {
    Launch launch;
    launch.argv = std::move(argv);
    launch.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket_.string()},
                          {"XDG_RUNTIME_DIR", run_.string()},
                          {"STATE_DIRECTORY", run_.string()}};
    launch.output = root_.path() / (output_name + "-" + std::to_string(++outputs_) + ".out");
    return launch;
  }

  void StartBus() {
    bus_ = std::make_unique<Process>(
        With({TAVRIN_DBUS_DAEMON, "--nofork", "--nopidfile",
              "--config-file=" + (root_.path() / "bus.conf").string()},
             "dbus-daemon"));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket_); })) << bus_->Output();
  }

  void StartService(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{TAVRIN_OMBRELD, "--sim",
                                  (root_.path() / "scanners.xml").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    service_ = std::make_unique<Process>(With(std::move(args), "ombreld"));
    ASSERT_TRUE(WaitUntil([&] { return Ctl({"scanners"}) == 0; })) << service_->Output();
  }

  void StopService() {
    service_->Signal(SIGTERM);
    ASSERT_TRUE(service_->WaitForEnd());
  }

  // Runs ombrelctl; returns its exit status (-1 when it did not exit).
  int Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), TAVRIN_OMBRELCTL);
    Process ctl(With(std::move(args), "ombrelctl"));
    if (!ctl.WaitForEnd() || !ctl.end().exited) return -1;
    return ctl.end().exit_code;
  }

  void WriteConfig(const AgentConfig& config) {
    WriteText(work_ / "Tavrin-Config.xml", ConfigXml(config, logs_));
  }

  std::unique_ptr<Process> StartAgent(std::vector<std::string> args = {},
                                      bool stdin_pipe = false) {
    args.insert(args.begin(), TAVRIN_PROGRAM);
    Launch launch = With(std::move(args), "tavrin");
    launch.working_dir = work_;
    launch.stdin_pipe = stdin_pipe;
    return std::make_unique<Process>(launch);
  }

  // Every log file of the run, the rotated ones included.
  std::string Log() const {
    std::string all;
    std::error_code ignored;
    if (!fs::is_directory(logs_, ignored)) return all;
    for (const auto& entry : fs::directory_iterator(logs_)) all += ReadText(entry.path());
    return all;
  }
  bool HasLine(const std::string& line) const {
    return CountOf("\n" + Log(), "\n" + line + "\n") > 0;
  }
  int CountLines(const std::string& line) const {
    return CountOf("\n" + Log(), "\n" + line + "\n");
  }
  ::testing::AssertionResult WaitForLine(const std::string& line, int count = 1) const {
    if (WaitUntil([&] { return CountLines(line) >= count; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no line \"" << line << "\" (x" << count
                                         << ") in the log:\n" << Log();
  }
  // Starts the agent and waits until its start-up read is in the log.
  std::unique_ptr<Process> StartAgentAndWaitForStartUp(int starts = 1) {
    auto agent = StartAgent();
    EXPECT_TRUE(WaitForLine(kStartUpLine2, starts)) << agent->Output();
    return agent;
  }

  e2e::TempDir root_;
  fs::path work_;
  fs::path run_;
  fs::path logs_;
  fs::path socket_;
  int outputs_ = 0;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> service_;
};

TEST_F(TavrinE2ETest, HelpAndInvalidOptionsPrintTheirTextOnlyAndExitZero) {
  const std::string help =
      "\nNAME:\ttavrin\n\n"
      "DESCRIPTION:\n\tLogs scanner events defined in the configuration file to a text file.\n"
      "OPTIONS:\n\t[--help] | [-h]\tdisplay this help and exit\n"
      "\t[--show] | [-s]\tdisplay the console while logging. Log is printed to the console and "
      "the file\n\n";
  const std::string invalid = "\ntavrin: Invalid Option.\n\n";
  struct Case {
    std::vector<std::string> args;
    const std::string& output;
  };
  const Case cases[] = {
      {{"--help"}, help},       {{"-h"}, help},           {{"-S"}, invalid},
      {{"--SHOW"}, invalid},    {{"-help"}, invalid},     {{"--Help"}, invalid},
      {{"--sh"}, invalid},      {{"--show=1"}, invalid},  {{""}, invalid},
      {{"--show", "x"}, invalid}, {{"-h", "-h"}, invalid}, {{"-s", "--help"}, invalid},
  };
  WriteConfig({});
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto agent = StartAgent(c.args);
    ASSERT_TRUE(agent->WaitForEnd());
    EXPECT_TRUE(agent->end().exited);
    EXPECT_EQ(agent->end().exit_code, 0);
    EXPECT_EQ(agent->Output(), c.output);
  }
  // Neither the logger nor the single-instance lock was touched.
  EXPECT_FALSE(fs::exists(logs_));
  EXPECT_TRUE(fs::is_empty(run_));
}

TEST_F(TavrinE2ETest, UnloadableConfigurationIsShownThenWaitsForEnter) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no configuration file
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"malformed", "<config><settings><log-elements></settings></config>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "Tavrin-Config.xml");
    if (c.file != nullptr) WriteText(work_ / "Tavrin-Config.xml", c.file);
    // Hidden console (no --show): the error shows it all the same.
    auto agent = StartAgent({}, /*stdin_pipe=*/true);
    ASSERT_TRUE(WaitUntil([&] { return agent->Output().find(kPrompt) != std::string::npos; }))
        << agent->Output();
    EXPECT_EQ(agent->Output(), std::string(kLoadError) + kPrompt);
    // The prompt is up: the program is waiting for its key.
    EXPECT_FALSE(agent->Ended());
    agent->WriteStdin("\n");
    ASSERT_TRUE(agent->WaitForEnd());
    EXPECT_TRUE(agent->end().exited);
    EXPECT_EQ(agent->end().exit_code, 0);
  }
  EXPECT_FALSE(fs::exists(logs_));
}

// A termination signal at the prompt ends the program like any other.
TEST_F(TavrinE2ETest, InterruptAtTheErrorPromptEndsTheProgram) {
  auto agent = StartAgent({}, /*stdin_pipe=*/true);
  ASSERT_TRUE(WaitUntil([&] { return agent->Output().find(kPrompt) != std::string::npos; }));
  agent->Signal(SIGINT);
  ASSERT_TRUE(agent->WaitForEnd());
  EXPECT_TRUE(agent->end().signaled);
  EXPECT_EQ(agent->end().signal, SIGINT);
}

TEST_F(TavrinE2ETest, ConsoleIsHiddenUnlessShown) {
  StartBus();
  StartService();
  AgentConfig config;
  config.console_sink = true;
  WriteConfig(config);
  for (const bool show : {false, true}) {
    SCOPED_TRACE(show ? "--show" : "no option");
    fs::remove_all(logs_);
    auto agent = show ? StartAgent({"--show"}) : StartAgent();
    ASSERT_TRUE(WaitForLine(kStartUpLine2));
    if (show) {
      // The console sink writes each line just after the file sink.
      EXPECT_TRUE(WaitUntil([&] {
        return agent->Output().find(kStartUpLine2) != std::string::npos;
      })) << agent->Output();
      EXPECT_EQ(agent->Output().rfind("Tavrin Starts\n", 0), 0u) << agent->Output();
    } else {
      // Every earlier line has passed the console sink by now.
      EXPECT_EQ(agent->Output(), "");
    }
    agent->Signal(SIGKILL);
    agent->WaitForEnd();
  }
}

TEST_F(TavrinE2ETest, StartUpAndEventsAreLogged) {
  StartBus();
  StartService();
  WriteConfig({});
  auto agent = StartAgentAndWaitForStartUp();
  EXPECT_TRUE(HasLine("Tavrin Starts"));
  EXPECT_TRUE(HasLine("2 scanner(s) connected"));
  EXPECT_TRUE(HasLine(kStartUpLine1));

  // Barcodes of several symbologies.
  ASSERT_EQ(Ctl({"sim", "scan", "1", "HELLO"}), 0);
  EXPECT_TRUE(WaitForLine(
      "EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; Data: HELLO; "
      "BarcodeType: CODE 128;"));
  ASSERT_EQ(Ctl({"sim", "scan", "2", "4006381333931", "--type", "11"}), 0);
  EXPECT_TRUE(WaitForLine(
      "EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-200; SN = E2E0002; Data: 4006381333931; "
      "BarcodeType: EAN-13;"));
  ASSERT_EQ(Ctl({"sim", "scan", "1", "QR-E2E", "--type", "28"}), 0);
  EXPECT_TRUE(WaitForLine(
      "EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; Data: QR-E2E; "
      "BarcodeType: QR CODE;"));

  // Attach (the on-attach group reads 535), then detach.
  ASSERT_EQ(Ctl({"sim", "attach", (root_.path() / "attached.xml").string()}), 0);
  EXPECT_TRUE(WaitForLine(
      "EVENT:DEVICE ATTACHED:  ASSET INFO: Model = OM-E2E-300; SN = E2E0003; "
      "CFGName = ; FWver = FW-300; DOM = 03Mar24; Mode = OMLINK;  ATTRIBUTE DATA: "
      "535 = 03Mar24; "));
  ASSERT_EQ(Ctl({"sim", "detach", "3"}), 0);
  EXPECT_TRUE(WaitForLine("EVENT:DEVICE DETACHED:  ASSET INFO: Model = OM-E2E-300; SN = E2E0003;"));

  // A firmware download that succeeds, then one that fails.
  ASSERT_EQ(Ctl({"sim", "firmware", "1", "--steps", "2"}), 0);
  EXPECT_TRUE(WaitForLine("EVENT:FIRMWARE DOWNLOAD SUCCESS. Status = 0  ASSET INFO: "
                          "Model = OM-E2E-100; SN = E2E0001;"));
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "EVENT:FIRMWARE DOWNLOAD START. Status = "), 1) << log;
  EXPECT_EQ(CountOf(log, "EVENT:FIRMWARE DOWNLOAD PROGRESS = 1  ASSET INFO: Model = OM-E2E-100;"),
            1)
      << log;
  EXPECT_EQ(CountOf(log, "EVENT:FIRMWARE DOWNLOAD PROGRESS = 2  ASSET INFO: Model = OM-E2E-100;"),
            1)
      << log;
  ASSERT_EQ(Ctl({"sim", "firmware", "2", "--steps", "4", "--fail", "7"}), 0);
  EXPECT_TRUE(WaitForLine("ERROR:FIRMWARE DOWNLOAD FAILED - ERROR 7  ASSET INFO: "
                          "Model = OM-E2E-200; SN = E2E0002;"));
  EXPECT_FALSE(agent->Ended());
}

TEST_F(TavrinE2ETest, SchedulesReadEveryFewSecondsAndNoticeConfigurationNames) {
  StartBus();
  StartService();
  AgentConfig config;
  config.on_agent_start_up = false;
  config.statistics_schedule = "*/2 * * * * *";
  config.health_schedule = "*/3 * * * * *";
  WriteConfig(config);
  auto agent = StartAgent();

  const std::string statistics =
      "EVENT:STATISTICS:  ASSET INFO: Model = OM-E2E-200; SN = E2E0002; CFGName = CFG-B; "
      "FWver = FW-200; DOM = 02Feb24; Mode = OMSER;  ATTRIBUTE DATA: 20012 = 5678; ";
  EXPECT_TRUE(WaitForLine(statistics, 3)) << agent->Output();
  EXPECT_TRUE(WaitForLine("EVENT:HEALTH:  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; "
                          "CFGName = CFG-A; FWver = FW-100; DOM = 01Jan24; Mode = OMLINK;  "
                          "ATTRIBUTE DATA: 20012 = 1234; "));
  // Without on-agent-start-up nothing was read at start.
  EXPECT_EQ(CountOf(Log(), "\n  ASSET INFO:"), 0);

  ASSERT_EQ(Ctl({"sim", "set-attr", "1", "616", "CFG-NEW"}), 0);
  EXPECT_TRUE(WaitForLine("EVENT:SCANNER CFG CHANGED:  ASSET INFO: Model = OM-E2E-100; "
                          "SN = E2E0001; CurrCFGName = CFG-NEW; PrevCFGName = CFG-A;"));
  EXPECT_FALSE(agent->Ended());
}

TEST_F(TavrinE2ETest, SecondInstanceIsRefusedAndAStartAfterAKillSucceeds) {
  StartBus();
  StartService();
  WriteConfig({});
  auto first = StartAgentAndWaitForStartUp();

  auto second = StartAgent();  // stdin at end of file: the prompt returns at once
  ASSERT_TRUE(second->WaitForEnd());
  EXPECT_TRUE(second->end().exited);
  EXPECT_EQ(second->end().exit_code, 0);
  EXPECT_EQ(second->Output(), std::string("Application already running.") + kPrompt);
  EXPECT_EQ(CountLines("Tavrin Starts"), 1);

  // The first keeps logging.
  ASSERT_EQ(Ctl({"sim", "scan", "1", "FIRST"}), 0);
  EXPECT_TRUE(WaitForLine("EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; "
                          "Data: FIRST; BarcodeType: CODE 128;"));
  EXPECT_FALSE(first->Ended());

  // Killed outright: the lock goes with the process.
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->WaitForEnd());
  auto third = StartAgentAndWaitForStartUp(2);
  EXPECT_EQ(CountLines("Tavrin Starts"), 2);
  ASSERT_EQ(Ctl({"sim", "scan", "2", "THIRD"}), 0);
  EXPECT_TRUE(WaitForLine("EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-200; SN = E2E0002; "
                          "Data: THIRD; BarcodeType: CODE 128;"));
}

TEST_F(TavrinE2ETest, TerminationSignalsLogTheirReasonAndEndTheProcess) {
  struct Case {
    int signal;
    const char* line;  // nullptr: none
  };
  const Case cases[] = {
      {SIGINT, "EVENT:INTERRUPT RECEIVED. CLOSING.."},
      {SIGTERM, "EVENT:APPLICATION CLOSE MESSAGE RECEIVED. CLOSING.."},
      {SIGHUP, "EVENT:SYSTEM SESSION END MESSAGE RECEIVED. SHUTTING DOWN.."},
      {SIGPWR, "EVENT:SYSTEM SHUTDOWN MESSAGE RECEIVED. SHUTTING DOWN.."},
      {SIGQUIT, nullptr},  // a break: nothing logged
  };
  StartBus();
  StartService();
  for (const bool enabled : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(strsignal(c.signal)) +
                   (enabled ? ", on-system-shutdown on" : ", on-system-shutdown off"));
      fs::remove_all(logs_);
      AgentConfig config;
      config.on_system_shutdown = enabled;
      WriteConfig(config);
      auto agent = StartAgentAndWaitForStartUp();
      // A stop signal is the agent's to log only once its start-up is over
      // (during it the signal ends the process at once: the test below).
      // A reload is taken from the same point on, and says so.
      ASSERT_TRUE(agent->Signal(SIGUSR1));
      ASSERT_TRUE(WaitForLine("Configuration reloaded from Tavrin-Config.xml"));
      ASSERT_TRUE(agent->Signal(c.signal));
      ASSERT_TRUE(agent->WaitForEnd());
      // Gone the way the signal ends a process.
      EXPECT_TRUE(agent->end().signaled) << "exit " << agent->end().exit_code << "\n" << agent->Output();
      EXPECT_EQ(agent->end().signal, c.signal);
      const std::string log = Log();
      for (const char* line : kShutdownLines) {
        const bool expected = enabled && c.line != nullptr && std::string(line) == c.line;
        EXPECT_EQ(CountOf(log, line), expected ? 1 : 0) << line << " in\n" << log;
      }
    }
  }
}

// A termination signal during a slow start-up (here the service is stopped,
// so the Open call waits for its time-out) ends the process at once, as it
// would without a handler, instead of after the start-up.
TEST_F(TavrinE2ETest, TerminationSignalDuringAStalledStartUpEndsTheProcessAtOnce) {
  StartBus();
  StartService();
  ASSERT_TRUE(service_->Signal(SIGSTOP));
  WriteConfig({});
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLine("Tavrin Starts")) << agent->Output();
  ASSERT_TRUE(agent->Signal(SIGTERM));
  ASSERT_TRUE(agent->WaitForEnd());
  service_->Signal(SIGCONT);
  EXPECT_TRUE(agent->end().signaled);
  EXPECT_EQ(agent->end().signal, SIGTERM);
  // Taken only after the start-up, the signal would have been logged by the
  // agent (the start-up's calls waiting out their time-outs first).
  EXPECT_FALSE(HasLine("EVENT:APPLICATION CLOSE MESSAGE RECEIVED. CLOSING..")) << Log();
}

// `tavrin --show | head -1`: the console's reader goes away after one line.
// Neither the agent nor any line of its file may be lost to that.
TEST_F(TavrinE2ETest, ClosedConsoleNeitherEndsTheAgentNorCostsAFileLine) {
  StartBus();
  StartService();
  AgentConfig config;
  config.console_sink = true;
  WriteConfig(config);
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  Launch launch = With({TAVRIN_PROGRAM, "--show"}, "tavrin");
  launch.working_dir = work_;
  launch.stdout_fd = console[1];
  Process agent(launch);
  ::close(console[1]);
  std::string first;
  for (char c; ::read(console[0], &c, 1) == 1 && c != '\n';) first += c;
  ::close(console[0]);
  EXPECT_EQ(first, "Tavrin Starts");
  ASSERT_TRUE(WaitForLine(kStartUpLine2)) << agent.Output();
  for (const char* data : {"FIRST", "SECOND"}) {
    ASSERT_EQ(Ctl({"sim", "scan", "1", data}), 0);
    EXPECT_TRUE(WaitForLine(std::string("EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-100; "
                                         "SN = E2E0001; Data: ") + data +
                            "; BarcodeType: CODE 128;"));
  }
  EXPECT_FALSE(agent.Ended()) << "ended by signal " << agent.end().signal;
}

TEST_F(TavrinE2ETest, ServiceAbsentAtStartLeavesTheAgentRunning) {
  StartBus();
  AgentConfig config;
  config.statistics_schedule = "*/2 * * * * *";
  WriteConfig(config);
  auto agent = StartAgent();
  // Nothing to list: the start-up read and the scheduled reads find no
  // scanners, and the agent runs on.
  EXPECT_TRUE(WaitForLine("  No scanners connected.")) << agent->Output();
  const std::string scheduled = "EVENT:STATISTICS:  No scanners connected.";
  EXPECT_TRUE(WaitForLine(scheduled));
  EXPECT_TRUE(HasLine("Tavrin Starts"));
  EXPECT_FALSE(HasLine("2 scanner(s) connected"));

  // The service's arrival disturbs nothing: the schedule goes on, now over
  // the scanners that the agent listed when the service appeared, and the
  // Open and registration asked for at start are made on the new service,
  // so its events are logged without a restart of the agent.
  StartService();
  EXPECT_TRUE(WaitUntil([&] {
    return CountOf(Log(), "EVENT:STATISTICS:  ASSET INFO: Model = OM-E2E-200; SN = E2E0002;") > 0;
  })) << Log();
  int scans = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        Ctl({"sim", "scan", "1", "LATE-" + std::to_string(++scans)});
        return CountOf(Log(), "Data: LATE-") > 0;
      },
      std::chrono::milliseconds(200)))
      << Log();
  EXPECT_FALSE(agent->Ended());
}

TEST_F(TavrinE2ETest, ServiceRestartedWhileTheAgentRunsStillDeliversEvents) {
  StartBus();
  StartService();
  WriteConfig({});
  auto agent = StartAgentAndWaitForStartUp();
  ASSERT_EQ(Ctl({"sim", "scan", "1", "BEFORE"}), 0);
  EXPECT_TRUE(WaitForLine("EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; "
                          "Data: BEFORE; BarcodeType: CODE 128;"));

  StopService();
  StartService();
  int scans = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        Ctl({"sim", "scan", "2", "AFTER-" + std::to_string(++scans)});
        return CountOf(Log(), "Data: AFTER-") > 0;
      },
      std::chrono::milliseconds(200)))
      << Log();
  EXPECT_FALSE(agent->Ended());
}

// SIGUSR1 reloads the whole configuration without a restart; a file with
// errors changes nothing. The log files are appended to, not rotated.
TEST_F(TavrinE2ETest, SigusrOneReloadsTheConfigurationAndABadFileChangesNothing) {
  StartBus();
  StartService();
  AgentConfig config;
  config.on_barcode = false;
  WriteConfig(config);
  auto agent = StartAgentAndWaitForStartUp();
  ASSERT_EQ(Ctl({"sim", "scan", "1", "BEFORE"}), 0);

  config.on_barcode = true;
  config.json_sink = true;
  WriteConfig(config);
  ASSERT_TRUE(agent->Signal(SIGUSR1));
  ASSERT_TRUE(WaitForLine("Configuration reloaded from Tavrin-Config.xml"));
  ASSERT_EQ(Ctl({"sim", "scan", "1", "AFTER"}), 0);
  EXPECT_TRUE(WaitForLine("EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-100; SN = E2E0001; "
                          "Data: AFTER; BarcodeType: CODE 128;"));
  EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadText(logs_ / "tavrin.jsonl"), "AFTER") > 0; }));

  WriteText(work_ / "Tavrin-Config.xml", "<config><settings>");
  ASSERT_TRUE(agent->Signal(SIGUSR1));
  ASSERT_TRUE(WaitForLine(
      "Configuration not reloaded: Tavrin-Config.xml has errors; the running configuration "
      "stays."));
  EXPECT_TRUE(HasLine("Tavrin-Config.xml: error: " + std::string(kLoadError)));
  ASSERT_EQ(Ctl({"sim", "scan", "1", "STILL"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadText(logs_ / "tavrin.jsonl"), "STILL") > 0; }));

  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "Data: BEFORE"), 0) << log;
  EXPECT_EQ(CountOf(log, "Data: STILL"), 2) << log;  // the text line and the JSON line
  EXPECT_EQ(CountLines("Tavrin Starts"), 1) << log;
  EXPECT_FALSE(fs::exists(logs_ / "tavrin.1.log"));
}

// Scans made while the agent is away are logged when it is back: a steady
// stream of numbered scans through a clean stop and start (each scan exactly
// once) and a SIGKILL and start (each at least once; twice only for scans
// after the last saved position).
TEST_F(TavrinE2ETest, ScansMadeWhileTheAgentIsAwayAreLoggedWhenItIsBack) {
  StartBus();
  StartService();
  WriteConfig({});
  auto agent = StartAgentAndWaitForStartUp();

  // One scan after another from one thread: ombreld numbers only the scans
  // that it accepts, so the k-th accepted scan is event k of its journal (a
  // scan whose ombrelctl failed may have been numbered all the same: the
  // events after it may be that many further on).
  std::mutex mutex;
  std::vector<int> accepted;
  std::vector<int> failed_before;  // of each accepted scan
  int failed = 0;
  std::atomic<bool> scanning{true};
  std::thread scanner([&] {
    for (int label = 1; scanning; ++label) {
      const bool ok = Ctl({"sim", "scan", "1", "S" + std::to_string(label)}) == 0;
      std::lock_guard<std::mutex> lock(mutex);
      if (ok) {
        accepted.push_back(label);
        failed_before.push_back(failed);
      } else {
        ++failed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto accepted_count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted.size();
  };
  auto line_of = [](int label) { return "Data: S" + std::to_string(label) + ";"; };
  auto wait_for_scans = [&](std::size_t more) {
    const std::size_t target = accepted_count() + more;
    return WaitUntil([&] { return accepted_count() >= target; });
  };
  auto saved_sequence = [&]() -> uint64_t {
    const std::string text = ReadText(run_ / "event-position");
    const std::size_t end = text.rfind('\n', text.size() - 2);
    return end == std::string::npos ? 0 : std::stoull(text.substr(end + 1));
  };

  ASSERT_TRUE(wait_for_scans(10));
  // A clean stop; the scans go on while the agent is away.
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->WaitForEnd());
  ASSERT_TRUE(wait_for_scans(15));
  agent = StartAgent();
  ASSERT_TRUE(WaitForLine("Tavrin Starts", 2)) << agent->Output();
  ASSERT_TRUE(wait_for_scans(10));

  // Killed once everything up to a known scan is saved, more scans after it.
  const std::size_t before_kill = accepted_count();
  ASSERT_TRUE(WaitUntil([&] { return saved_sequence() >= before_kill; })) << Log();
  ASSERT_TRUE(wait_for_scans(5));
  const uint64_t saved_at_kill = saved_sequence();
  agent->Signal(SIGKILL);
  ASSERT_TRUE(agent->WaitForEnd());
  ASSERT_TRUE(wait_for_scans(15));
  agent = StartAgent();
  ASSERT_TRUE(WaitForLine("Tavrin Starts", 3)) << agent->Output();
  ASSERT_TRUE(wait_for_scans(10));
  scanning = false;
  scanner.join();

  const int last = accepted.back();
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), line_of(last)) >= 1; })) << Log();
  const std::string log = Log();
  int duplicated = 0;
  for (std::size_t k = 0; k < accepted.size(); ++k) {
    const int count = CountOf(log, line_of(accepted[k]));
    EXPECT_GE(count, 1) << "scan S" << accepted[k] << " (event " << k + 1 << ") not logged";
    // Only what came after the last save before the kill may come twice.
    if (k + 1 + static_cast<std::size_t>(failed_before[k]) <= saved_at_kill) {
      EXPECT_EQ(count, 1) << "scan S" << accepted[k] << " (event " << k + 1 << ")";
    } else {
      EXPECT_LE(count, 2) << "scan S" << accepted[k];
    }
    if (count > 1) ++duplicated;
  }
  EXPECT_EQ(CountOf(log, "Caught up with "), 2) << log;
  EXPECT_EQ(CountOf(log, "could not be logged"), 0) << log;
  std::printf("accepted %zu scans (%d refused), %d logged twice after the kill\n",
              accepted.size(), failed, duplicated);
  EXPECT_FALSE(agent->Ended());
}

// What the benchmarks compare the numbered stream against: ombreld without
// its journal interface is a service without the journal to the agent, which
// logs the ten signals as it always did and keeps no position.
TEST_F(TavrinE2ETest, WithoutTheJournalInterfaceTheAgentLogsTheSignalsAndCatchesNothingUp) {
  StartBus();
  StartService({"--no-journal-interface"});
  WriteConfig({});
  auto agent = StartAgentAndWaitForStartUp();
  ASSERT_EQ(Ctl({"sim", "scan", "1", "LIVE1"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Data: LIVE1;") == 1; })) << Log();
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->WaitForEnd());
  ASSERT_EQ(Ctl({"sim", "scan", "1", "AWAY1"}), 0);
  agent = StartAgentAndWaitForStartUp(2);
  ASSERT_EQ(Ctl({"sim", "scan", "1", "LIVE2"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Data: LIVE2;") == 1; })) << Log();

  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "Data: AWAY1;"), 0) << log;
  EXPECT_EQ(CountOf(log, "Caught up with "), 0) << log;
  EXPECT_EQ(CountOf(log, "The Ombrel service keeps no journal of its events"), 2) << log;
  EXPECT_FALSE(fs::exists(run_ / "event-position"));
  EXPECT_FALSE(agent->Ended());
}

}  // namespace
