// Fleet metrics end to end on loopback: the agent writes its metrics file
// into a directory of its own, which the text-file directory links to as the
// README sets it up; Debian's prometheus-node-exporter (text-file collector
// only) serves it; Prometheus scrapes that every second; the test
// asks Prometheus's HTTP API what it has. Both servers are started and
// stopped here, with their own ports and data directory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::CountOf;
using e2e::FreePort;
using e2e::Launch;
using e2e::Process;
using e2e::ReadText;
using e2e::WaitUntil;
using e2e::WriteBusConfig;
using e2e::WriteText;

// The commands below address this scanner by its ID, 1, while the queries use its serial.
// Attribute 616 is expected as the config_name label, 30011 is a number that can become a gauge,
// and 30012 is text that cannot.
constexpr char kScanners[] = R"(<scanners>
  <scanner type="OMLINK">
    <scannerID>1</scannerID><modelnumber>OM-E2E-100</modelnumber>
    <serialnumber>E2E0001</serialnumber><GUID>GUID-1</GUID><DoM>01Jan24</DoM>
    <firmware>FW-100</firmware>
    <attributes><attribute id="616">CFG-A</attribute><attribute id="30011">92</attribute>
    <attribute id="30012">warm</attribute></attributes>
  </scanner>
</scanners>
)";

// Kept apart from the start-up inventory so that its series can only come from the attach command.
// It is detached by its ID, 3.
constexpr char kAttached[] = R"(<scanners>
  <scanner type="OMLINK">
    <scannerID>3</scannerID><modelnumber>OM-E2E-300</modelnumber>
    <serialnumber>E2E0003</serialnumber><GUID>GUID-3</GUID><DoM>03Mar24</DoM>
    <firmware>FW-300</firmware>
  </scanner>
</scanners>
)";

// The body of an HTTP/1.0 GET of `target` on loopback, or "" on any failure.
std::string HttpGet(int port, const std::string& target) {
  // Each call uses a connection of its own. A refused connection, normal while Prometheus is still
  // starting, falls through to an empty result that the polling caller simply tries again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE would end the whole test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      // HTTP/1.0 with Connection: close means the server ends the response by closing, so reading
      // until recv gives 0 needs no Content-Length.
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
    }
  }
  ::close(fd);
  // The first blank line ends the headers; 4 is the length of its two line breaks.
  const size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// Leaves the unreserved URL characters alone and escapes each other byte. PromQL needs this for
// its braces, quotes, equals signs and spaces.
std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 in the range isalnum accepts and keeps the shift below
  // from giving a negative index.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: '{' is 0x7B and becomes %7B.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Data flows from the agent's file through the link to the exporter, then to Prometheus and back
// through Query. The fixture prepares paths, ports and configuration; the test starts the
// processes, whose locals are gone before root_ deletes the directory.
class MetricsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the server was not found. GTEST_SKIP also returns from SetUp, and the
    // test body is then not run.
    if (std::string(TAVRIN_PROMETHEUS).empty() || std::string(TAVRIN_NODE_EXPORTER).empty()) {
      GTEST_SKIP() << "prometheus or prometheus-node-exporter is not installed";
    }
    for (const char* name : {"work", "run", "metrics", "textfile", "tsdb"}) {
      fs::create_directory(root_.path() / name);
    }
    ::chmod((root_.path() / "run").c_str(), 0700);
    WriteText(root_.path() / "scanners.xml", kScanners);
    WriteText(root_.path() / "attached.xml", kAttached);
    socket_ = root_.path() / "bus.sock";
    WriteBusConfig(root_.path() / "bus.conf", socket_);
    // The agent's configuration names only the directory, so tavrin.prom has to be the file name
    // the agent itself uses.
    metrics_file_ = root_.path() / "metrics" / "tavrin.prom";
    // Made once, before the agent has written anything (dangling until then).
    fs::create_symlink(metrics_file_, root_.path() / "textfile" / "tavrin.prom");
    // FreePort closes its socket before returning, so two calls may give the same number; the loop
    // below draws again until the ports differ.
    exporter_port_ = FreePort();
    prometheus_port_ = FreePort();
    while (prometheus_port_ == exporter_port_) prometheus_port_ = FreePort();
    // Needs the exporter's port, so it comes after the ports are chosen. The one-second interval
    // keeps each polled check short.
    WriteText(root_.path() / "prometheus.yml",
              "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "scrape_configs:\n  - job_name: node\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" + std::to_string(exporter_port_) + "']\n");
  }

  // The running number gives each start a file of its own, for instance ombrelctl-3.out. Ctl runs
  // many times, and output files are appended to.
  Launch With(std::vector<std::string> argv, const std::string& output_name) {
    Launch launch;
    launch.argv = std::move(argv);
    launch.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket_.string()},
                          {"XDG_RUNTIME_DIR", (root_.path() / "run").string()},
                          {"STATE_DIRECTORY", (root_.path() / "run").string()}};
    launch.output = root_.path() / (output_name + "-" + std::to_string(++outputs_) + ".out");
    return launch;
  }

  // Runs ombrelctl to its end and returns its exit code. A timeout or death by signal gives -1,
  // which no comparison with 0 accepts.
  int Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), TAVRIN_OMBRELCTL);
    Process ctl(With(std::move(args), "ombrelctl"));
    if (!ctl.WaitForEnd() || !ctl.end().exited) return -1;
    return ctl.end().exit_code;
  }

  // The value of the one series that `query` gives, as Prometheus writes it,
  // or "" when it gives none (or more than one).
  std::string Query(const std::string& query) {
    // Asks for the current value of an expression. An instant result holds "value":[time,"text"]
    // for each series, so counting that key counts the series.
    const std::string body =
        HttpGet(prometheus_port_, "/api/v1/query?query=" + UrlEncode(query));
    // Kept so that a failed expectation can print the full answer; each new query replaces it.
    last_answer_ = body;
    if (body.find("\"status\":\"success\"") == std::string::npos) return {};
    if (CountOf(body, "\"value\":[") != 1) return {};
    const size_t value = body.find("\"value\":[");
    // The time is unquoted, so the first comma followed by a quote begins the value. In ,"92" the
    // quote closing it is 4 characters after the comma, and 4 - 2 leaves the two characters of 92.
    const size_t open = body.find(",\"", value);
    const size_t close = body.find('"', open + 2);
    if (open == std::string::npos || close == std::string::npos) return {};
    return body.substr(open + 2, close - open - 2);
  }

  // A change must pass the agent's file, the exporter and the next scrape before it shows, hence
  // the polling. Values are compared as text, and the first match ends the wait.
  bool Eventually(const std::string& query, const std::string& value) {
    return WaitUntil([&] { return Query(query) == value; }, std::chrono::milliseconds(250));
  }

  // The health group asks for both the numeric and the text attribute, so that leaving out the
  // text one is really put to the test.
  void WriteConfig() {
    WriteText(root_.path() / "work" / "Tavrin-Config.xml",
              "<config><settings><log-elements>\n"
              "<check-health enabled=\"true\"><group model=\"\" serial=\"\" "
              "schedule=\"* * * * * *\"><scanner-attribute-ids>30011,30012</scanner-attribute-ids>"
              "</group></check-health>\n"
              "<on-attach enabled=\"true\"/>\n"
              "<on-detach enabled=\"true\"/>\n"
              "<on-barcode enabled=\"true\"/>\n"
              "<on-firmware-download-end enabled=\"true\"/>\n"
              "<on-firmware-download-error enabled=\"true\"/>\n"
              "</log-elements>\n"
              "<spd_log><sinks><sink type=\"prometheus_file_sink_mt\">"
              "<property key=\"log_file_path\" value=\"" +
                  (root_.path() / "metrics").string() +
                  "\"/></sink></sinks></spd_log></settings></config>\n");
  }

  e2e::TempDir root_;
  fs::path socket_;
  fs::path metrics_file_;
  int exporter_port_ = 0;
  int prometheus_port_ = 0;
  int outputs_ = 0;
  std::string last_answer_;
};

TEST_F(MetricsE2ETest, PrometheusSeesScansPlugEventsAndHealthThroughNodeExporter) {
  Process bus(With({TAVRIN_DBUS_DAEMON, "--nofork", "--nopidfile",
                    "--config-file=" + (root_.path() / "bus.conf").string()},
                   "dbus-daemon"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket_); })) << bus.Output();
  Process service(With({TAVRIN_OMBRELD, "--sim", (root_.path() / "scanners.xml").string()},
                       "ombreld"));
  // Success needs ombreld to answer over the bus, so this waits for both to work together.
  ASSERT_TRUE(WaitUntil([&] { return Ctl({"scanners"}) == 0; })) << service.Output();
  WriteConfig();
  Launch agent_launch = With({TAVRIN_PROGRAM}, "tavrin");
  agent_launch.working_dir = root_.path() / "work";
  Process agent(agent_launch);
  // The serial in the file shows that the agent has reached the service and written its inventory;
  // the link in the text-file directory now has a target.
  ASSERT_TRUE(WaitUntil([&] { return ReadText(metrics_file_).find("E2E0001") != std::string::npos; }))
      << agent.Output();

  // With the default collectors off, the machine's own metrics stay out of the scrape.
  Process exporter(With({TAVRIN_NODE_EXPORTER, "--collector.disable-defaults",
                         "--collector.textfile",
                         "--collector.textfile.directory=" + (root_.path() / "textfile").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port_)},
                        "node-exporter"));
  Process prometheus(With({TAVRIN_PROMETHEUS,
                           "--config.file=" + (root_.path() / "prometheus.yml").string(),
                           "--storage.tsdb.path=" + (root_.path() / "tsdb").string(),
                           "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_)},
                          "prometheus"));

  // The inventory at start-up: info labels and connected, and the service.
  ASSERT_TRUE(Eventually("tavrin_scanner_info{serial=\"E2E0001\",model=\"OM-E2E-100\","
                         "firmware=\"FW-100\",config_name=\"CFG-A\",mode=\"OMLINK\"}",
                         "1"))
      << last_answer_ << exporter.Output() << prometheus.Output();
  EXPECT_TRUE(Eventually("tavrin_scanner_connected{serial=\"E2E0001\"}", "1")) << last_answer_;
  EXPECT_TRUE(Eventually("tavrin_agent_service_connected", "1")) << last_answer_;
  // 0 means the exporter could read and parse the agent's file through the link.
  EXPECT_TRUE(Eventually("node_textfile_scrape_error", "0")) << last_answer_;

  // The barcode counter rises with the scans, by type.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Ctl({"sim", "scan", "1", "SECRET-" + std::to_string(i)}), 0);
  // sum() folds the type label away, leaving the single series that Query requires whatever type
  // the scans were given.
  EXPECT_TRUE(Eventually("sum(tavrin_scanner_barcodes_total{serial=\"E2E0001\"})", "3"))
      << last_answer_;
  ASSERT_EQ(Ctl({"sim", "scan", "1", "SECRET-3"}), 0);
  ASSERT_EQ(Ctl({"sim", "scan", "1", "SECRET-4"}), 0);
  // Counters add up: the three earlier scans and these two make 5, all under one type.
  EXPECT_TRUE(
      Eventually("tavrin_scanner_barcodes_total{serial=\"E2E0001\",type=\"CODE 128\"}", "5"))
      << last_answer_;

  // The health gauge follows the simulated value; a text value is left out.
  EXPECT_TRUE(
      Eventually("tavrin_scanner_attribute_value{serial=\"E2E0001\",attribute=\"30011\"}", "92"))
      << last_answer_;
  // Going from 92 to 57 shows that the gauge can fall and that health is read again after
  // start-up.
  ASSERT_EQ(Ctl({"sim", "set-attr", "1", "30011", "57"}), 0);
  EXPECT_TRUE(
      Eventually("tavrin_scanner_attribute_value{serial=\"E2E0001\",attribute=\"30011\"}", "57"))
      << last_answer_;
  // count() over no series gives an empty result, not 0. Asked after 57 has arrived, when health
  // checks covering both attributes have already been reported.
  EXPECT_EQ(Query("count(tavrin_scanner_attribute_value{attribute=\"30012\"})"), "")
      << last_answer_;

  // Attach, then detach: connected goes to 0 and stays as a series.
  ASSERT_EQ(Ctl({"sim", "attach", (root_.path() / "attached.xml").string()}), 0);
  // The 1 must be seen before the detach, since an attach and detach between two scrapes would
  // leave no trace of it in this gauge.
  EXPECT_TRUE(Eventually("tavrin_scanner_connected{serial=\"E2E0003\"}", "1")) << last_answer_;
  ASSERT_EQ(Ctl({"sim", "detach", "3"}), 0);
  // Expecting 0 and not an empty answer checks that the series outlives the scanner.
  EXPECT_TRUE(Eventually("tavrin_scanner_connected{serial=\"E2E0003\"}", "0")) << last_answer_;
  EXPECT_TRUE(Eventually("tavrin_scanner_attaches_total{serial=\"E2E0003\"}", "1"));
  EXPECT_TRUE(Eventually("tavrin_scanner_detaches_total{serial=\"E2E0003\"}", "1"));

  // A failed firmware download.
  ASSERT_EQ(Ctl({"sim", "firmware", "1", "--steps", "2", "--fail", "9"}), 0);
  EXPECT_TRUE(Eventually(
      "tavrin_scanner_firmware_downloads_total{serial=\"E2E0001\",result=\"failure\"}", "1"))
      << last_answer_;

  // The file itself: lint-clean, and no barcode data in it.
  const std::string file = ReadText(metrics_file_);
  // All five scans shared this prefix, so one search covers every barcode sent.
  EXPECT_EQ(file.find("SECRET-"), std::string::npos) << file;
  if (!std::string(TAVRIN_PROMTOOL).empty()) {
    Launch lint = With({TAVRIN_PROMTOOL, "check", "metrics"}, "promtool");
    // promtool reads the metrics from standard input and needs its end to finish; without
    // CloseStdin below it would wait until the deadline.
    lint.stdin_pipe = true;
    Process promtool(lint);
    promtool.WriteStdin(file);
    promtool.CloseStdin();
    ASSERT_TRUE(promtool.WaitForEnd());
    EXPECT_EQ(promtool.end().exit_code, 0) << promtool.Output() << file;
  }

  // The service goes away: the agent is no longer connected to it.
  service.Signal(SIGTERM);
  // The agent has to keep running here, as it is the one that must notice the loss and write the
  // 0.
  ASSERT_TRUE(service.WaitForEnd());
  EXPECT_TRUE(Eventually("tavrin_agent_service_connected", "0")) << last_answer_;

  // All three are signalled before the first wait, so they shut down side by side.
  prometheus.Signal(SIGTERM);
  exporter.Signal(SIGTERM);
  agent.Signal(SIGTERM);
  EXPECT_TRUE(prometheus.WaitForEnd());
  EXPECT_TRUE(exporter.WaitForEnd());
  EXPECT_TRUE(agent.WaitForEnd());
}

}  // namespace
