#ifndef TAVRIN_TESTS_FAULT_FAULT_SUPPORT_H_
#define TAVRIN_TESTS_FAULT_FAULT_SUPPORT_H_

// The world of one fault test: a private dbus-daemon at a fixed socket path
// (so that a restarted daemon comes back at the same address), ombreld with
// simulated scanners, tavrin in its own working directory, and ombrelctl to
// drive the simulator. Built on the end-to-end tests' process support.
//
// Waiting is always for a condition with a generous deadline; no test
// asserts how long anything took.

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace fault {

namespace fs = std::filesystem;

// What the agent's Tavrin-Config.xml enables. Every group of every element
// uses `model` and `serial` as its patterns.
struct AgentConfig {
  bool on_agent_start_up = true;
  std::string statistics_schedule;  // empty: no get-statistics group
  std::string health_schedule;      // empty: no check-health group
  bool check_health = true;         // the element's flag, when it has a group
  bool on_attach = true;
  uint32_t config_name_timeout_ms = 0;  // 0: no on-config-name-change element
  std::string model;
  std::string serial;
  // The rotating file sink: directory (empty: the test's log directory) and
  // file name; `file_sink` false leaves it out.
  bool file_sink = true;
  fs::path file_path;
  std::string file_name = "tavrin.log";
  uint64_t max_file_size_kib = 64 * 1024;
  bool console_sink = false;  // every info line on standard output too
};

inline std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

inline std::string ConfigXml(const AgentConfig& c, const fs::path& log_dir) {
  auto group = [&](const std::string& schedule, const std::string& ids) {
    std::string xml = "<group model=\"" + Escape(c.model) + "\" serial=\"" + Escape(c.serial) +
                      "\"";
    if (!schedule.empty()) xml += " schedule=\"" + schedule + "\"";
    return xml + "><scanner-attribute-ids>" + ids + "</scanner-attribute-ids></group>";
  };
  std::string xml = "<config><settings><log-elements>\n";
  if (!c.statistics_schedule.empty()) {
    xml += "<get-statistics enabled=\"true\">" + group(c.statistics_schedule, "20012") +
           "</get-statistics>\n";
  }
  if (!c.health_schedule.empty()) {
    xml += std::string("<check-health enabled=\"") + (c.check_health ? "true" : "false") +
           "\">" + group(c.health_schedule, "20012") + "</check-health>\n";
  }
  xml += std::string("<on-agent-start-up enabled=\"") + (c.on_agent_start_up ? "true" : "false") +
         "\">" + group("", "533,534") + "</on-agent-start-up>\n";
  xml += "<on-system-shutdown enabled=\"true\"/>\n";
  xml += std::string("<on-attach enabled=\"") + (c.on_attach ? "true" : "false") + "\">" +
         group("", "535") + "</on-attach>\n";
  xml +=
      "<on-detach enabled=\"true\"/>\n"
      "<on-barcode enabled=\"true\"/>\n"
      "<on-firmware-download-start enabled=\"true\"/>\n"
      "<on-firmware-download-progress enabled=\"true\"/>\n"
      "<on-firmware-download-end enabled=\"true\"/>\n"
      "<on-firmware-download-error enabled=\"true\"/>\n";
  if (c.config_name_timeout_ms != 0) {
    xml += "<on-config-name-change enabled=\"true\" timeout=\"" +
           std::to_string(c.config_name_timeout_ms) + "\"/>\n";
  }
  xml += "</log-elements>\n<spd_log><sinks>";
  if (c.file_sink) {
    const fs::path dir = c.file_path.empty() ? log_dir : c.file_path;
    xml += "<sink type=\"rotating_file_sink_mt\">"
           "<property key=\"log_file_name\" value=\"" + Escape(c.file_name) + "\"/>"
           "<property key=\"log_file_path\" value=\"" + Escape(dir.string()) + "/\"/>"
           "<property key=\"log_pattern\" value=\"%v\"/>"
           "<property key=\"log_level\" value=\"2\"/>"
           "<property key=\"max_file_size\" value=\"" + std::to_string(c.max_file_size_kib) +
           "\"/><property key=\"max_file_count\" value=\"5\"/></sink>";
  }
  if (c.console_sink) {
    xml += "<sink type=\"stdout_color_sink_mt\"><property key=\"log_pattern\" value=\"%v\"/>"
           "<property key=\"log_level\" value=\"2\"/></sink>";
  }
  return xml + "</sinks></spd_log></settings></config>\n";
}

// One simulated scanner of an ombreld --sim file.
struct SimScanner {
  int id = 1;
  std::string type = "OMLINK";
  std::string model;
  std::string serial;
  std::string config_name;  // attribute 616
  std::string statistics = "1234";  // attribute 20012
};

inline std::string ScannersXml(const std::vector<SimScanner>& scanners) {
  std::string xml = "<scanners>\n";
  for (const SimScanner& s : scanners) {
    xml += "<scanner type=\"" + s.type + "\"><scannerID>" + std::to_string(s.id) +
           "</scannerID><modelnumber>" + Escape(s.model) + "</modelnumber><serialnumber>" +
           Escape(s.serial) + "</serialnumber><GUID>GUID-" + std::to_string(s.id) +
           "</GUID><DoM>01Jan24</DoM><firmware>FW-" + std::to_string(s.id) +
           "</firmware><attributes><attribute id=\"616\">" + Escape(s.config_name) +
           "</attribute><attribute id=\"20012\">" + s.statistics +
           "</attribute></attributes></scanner>\n";
  }
  return xml + "</scanners>\n";
}

// Two ordinary scanners: OM-F-100/F0001 and OM-F-200/F0002.
inline std::vector<SimScanner> TwoScanners() {
  return {{1, "OMLINK", "OM-F-100", "F0001", "CFG-A", "1234"},
          {2, "OMSER", "OM-F-200", "F0002", "CFG-B", "5678"}};
}

// The barcode line of `sim scan ID DATA` (symbology 3) from a scanner.
inline std::string BarcodeLine(const std::string& model, const std::string& serial,
                               const std::string& data) {
  return "EVENT:BARCODE:  ASSET INFO: Model = " + model + "; SN = " + serial + "; Data: " +
         data + "; BarcodeType: CODE 128;";
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_.path() / "work";
    run_ = root_.path() / "run";
    logs_ = root_.path() / "logs";
    fs::create_directory(work_);
    fs::create_directory(run_);
    fs::permissions(run_, fs::perms::owner_all);
    socket_ = root_.path() / "bus.sock";
    // The daemon's own limits are the system bus's: a slow receiver's queue
    // may grow large before anything is dropped.
    e2e::WriteBusConfig(root_.path() / "bus.conf", socket_,
                        "<limit name=\"max_incoming_bytes\">1000000000</limit>"
                        "<limit name=\"max_outgoing_bytes\">1000000000</limit>"
                        "<limit name=\"max_message_size\">100000000</limit>");
  }

  e2e::Launch With(std::vector<std::string> argv, const std::string& output_name) {
    e2e::Launch launch;
    launch.argv = std::move(argv);
    launch.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket_.string()},
                          {"XDG_RUNTIME_DIR", run_.string()},
                          {"STATE_DIRECTORY", run_.string()}};
    launch.output = root_.path() / (output_name + "-" + std::to_string(++outputs_) + ".out");
    return launch;
  }

  void StartBus() {
    std::error_code ignored;
    fs::remove(socket_, ignored);  // a killed daemon leaves its socket behind
    bus_ = std::make_unique<e2e::Process>(
        With({TAVRIN_DBUS_DAEMON, "--nofork", "--nopidfile",
              "--config-file=" + (root_.path() / "bus.conf").string()},
             "dbus-daemon"));
    ASSERT_TRUE(e2e::WaitUntil([&] { return fs::exists(socket_); })) << bus_->Output();
  }

  // Serves `scanners` (kept in scanners.xml for later starts).
  void StartService(const std::vector<SimScanner>& scanners) {
    e2e::WriteText(root_.path() / "scanners.xml", ScannersXml(scanners));
    StartService();
  }
  void StartService() {
    service_ = std::make_unique<e2e::Process>(
        With({TAVRIN_OMBRELD, "--sim", (root_.path() / "scanners.xml").string()}, "ombreld"));
    ASSERT_TRUE(e2e::WaitUntil([&] { return Ctl({"scanners"}) == 0; })) << service_->Output();
  }

  // Runs ombrelctl; its exit status, or -1 when it did not exit.
  int Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), TAVRIN_OMBRELCTL);
    e2e::Process ctl(With(std::move(args), "ombrelctl"));
    if (!ctl.WaitForEnd() || !ctl.end().exited) return -1;
    last_ctl_output_ = ctl.Output();
    return ctl.end().exit_code;
  }
  // Writes `text` to a file of the test's directory and returns its path,
  // for the ombrelctl options that read a file.
  std::string File(const std::string& name, const std::string& text) {
    const fs::path path = root_.path() / name;
    e2e::WriteText(path, text);
    return path.string();
  }

  void WriteConfig(const AgentConfig& config) {
    e2e::WriteText(work_ / "Tavrin-Config.xml", ConfigXml(config, logs_));
  }

  std::unique_ptr<e2e::Process> StartAgent(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TAVRIN_PROGRAM);
    e2e::Launch launch = With(std::move(args), "tavrin");
    launch.working_dir = work_;
    return std::make_unique<e2e::Process>(launch);
  }

  // The current log file (the tests keep it below its size limit).
  std::string Log() const { return e2e::ReadText(logs_ / "tavrin.log"); }
  int CountLines(const std::string& text, const std::string& line) const {
    return e2e::CountOf("\n" + text, "\n" + line + "\n");
  }
  // Waits until the log holds `line` at least `count` times.
  ::testing::AssertionResult WaitForLine(const std::string& line, int count = 1) const {
    if (e2e::WaitUntil([&] { return CountLines(Log(), line) >= count; })) {
      return ::testing::AssertionSuccess();
    }
    std::string log = Log();
    if (log.size() > 20000) log = "..." + log.substr(log.size() - 20000);
    return ::testing::AssertionFailure() << "no line \"" << line.substr(0, 300) << "\" (x"
                                         << count << ") in the log:\n" << log;
  }

  e2e::TempDir root_;
  fs::path work_;
  fs::path run_;
  fs::path logs_;
  fs::path socket_;
  int outputs_ = 0;
  std::string last_ctl_output_;
  std::unique_ptr<e2e::Process> bus_;
  std::unique_ptr<e2e::Process> service_;
};

}  // namespace fault

#endif  // TAVRIN_TESTS_FAULT_FAULT_SUPPORT_H_
