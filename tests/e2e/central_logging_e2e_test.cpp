// The supported way to centralise Tavrin's logs, end to end on loopback:
// the agent writes JSON lines; rsyslog on the "workstation" reads them
// (imfile) and forwards them over RELP through a disk-assisted queue to a
// second rsyslog, the "central" collector, which writes one JSON object per
// line. Both run the configuration snippets shipped in
// contrib/central-logging/, with only paths and the port changed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

constexpr char kScanners[] = R"(<scanners>
  <scanner type="SNAPI">
    <scannerID>1</scannerID><modelnumber>OM-E2E-100</modelnumber>
    <serialnumber>E2E0001</serialnumber><GUID>GUID-1</GUID><DoM>01Jan24</DoM>
    <firmware>FW-100</firmware>
    <attributes><attribute id="616">CFG-A</attribute><attribute id="20012">1234</attribute></attributes>
  </scanner>
</scanners>
)";

constexpr char kAttached[] = R"(<scanners>
  <scanner type="SNAPI">
    <scannerID>3</scannerID><modelnumber>OM-E2E-300</modelnumber>
    <serialnumber>E2E0003</serialnumber><GUID>GUID-3</GUID><DoM>03Mar24</DoM>
    <firmware>FW-300</firmware>
  </scanner>
</scanners>
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("snippet has no \"" + from + "\"");
  return text.replace(at, from.size(), to);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A TCP port on loopback that nothing listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class CentralLoggingE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"work", "run", "logs", "workstation", "central", "store"}) {
      fs::create_directory(root_.path() / name);
    }
    ::chmod((root_.path() / "run").c_str(), 0700);
    WriteText(root_.path() / "scanners.xml", kScanners);
    WriteText(root_.path() / "attached.xml", kAttached);
    socket_ = root_.path() / "bus.sock";
    WriteBusConfig(root_.path() / "bus.conf", socket_);
    json_file_ = root_.path() / "logs" / "ws-tavrin.jsonl";
    port_ = FreePort();

    const fs::path contrib = fs::path(TAVRIN_SOURCE_DIR) / "contrib" / "central-logging";
    std::string forward = ReadText(contrib / "tavrin-forward.conf");
    forward = Replace(forward, "/home/*/tavrin/logs/*-tavrin.jsonl", json_file_.string());
    forward = Replace(forward, "collector.example.net", "127.0.0.1");
    forward = Replace(forward, "\"2514\"", "\"" + std::to_string(port_) + "\"");
    std::string central = ReadText(contrib / "tavrin-central.conf");
    central = Replace(central, "/var/log/tavrin/", (root_.path() / "store").string() + "/");
    central = Replace(central, "\"2514\"", "\"" + std::to_string(port_) + "\"");
    // Each rsyslog as a standalone instance: its own work directory (queue
    // files, imfile state), then the snippet as an rsyslog.d file would be.
    for (const auto& [name, snippet] : {std::pair<std::string, std::string>{"workstation", forward},
                                        {"central", central}}) {
      WriteText(root_.path() / (name + ".snippet"), snippet);
      WriteText(root_.path() / (name + ".conf"),
                "global(workDirectory=\"" + (root_.path() / name).string() + "\")\n"
                "include(file=\"" + (root_.path() / (name + ".snippet")).string() + "\")\n");
    }
  }

  Launch With(std::vector<std::string> argv, const std::string& output_name) {
    Launch launch;
    launch.argv = std::move(argv);
    launch.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket_.string()},
                          {"XDG_RUNTIME_DIR", (root_.path() / "run").string()}};
    launch.output = root_.path() / (output_name + "-" + std::to_string(++outputs_) + ".out");
    return launch;
  }

  std::unique_ptr<Process> StartRsyslog(const std::string& name) {
    return std::make_unique<Process>(
        With({TAVRIN_RSYSLOGD, "-n", "-f", (root_.path() / (name + ".conf")).string(), "-i",
              (root_.path() / (name + ".pid")).string()},
             name));
  }

  int Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), TAVRIN_OMBRELCTL);
    Process ctl(With(std::move(args), "ombrelctl"));
    if (!ctl.WaitForEnd() || !ctl.end().exited) return -1;
    return ctl.end().exit_code;
  }

  std::string Local() const { return ReadText(json_file_); }
  std::string Central() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(root_.path() / "store")) {
      all += ReadText(entry.path());
    }
    return all;
  }

  void WriteConfig() {
    WriteText(root_.path() / "work" / "Tavrin-Config.xml",
              "<config><settings><log-elements>\n"
              "<check-health enabled=\"true\"><group model=\"\" serial=\"\" "
              "schedule=\"*/2 * * * * *\"><scanner-attribute-ids>20012</scanner-attribute-ids>"
              "</group></check-health>\n"
              "<on-agent-start-up enabled=\"true\"><group model=\"\" serial=\"\">"
              "<scanner-attribute-ids>533</scanner-attribute-ids></group></on-agent-start-up>\n"
              "<on-system-shutdown enabled=\"true\"/>\n"
              "<on-attach enabled=\"true\"><group model=\"\" serial=\"\">"
              "<scanner-attribute-ids>535</scanner-attribute-ids></group></on-attach>\n"
              "<on-barcode enabled=\"true\"/>\n"
              "</log-elements>\n"
              "<spd_log><sinks><sink type=\"json_file_sink_mt\">"
              "<property key=\"log_file_name\" value=\"ws-tavrin.jsonl\"/>"
              "<property key=\"log_file_path\" value=\"" +
                  (root_.path() / "logs").string() +
                  "\"/>"
                  "<property key=\"log_level\" value=\"2\"/>"
                  "</sink></sinks></spd_log></settings></config>\n");
  }

  e2e::TempDir root_;
  fs::path socket_;
  fs::path json_file_;
  int port_ = 0;
  int outputs_ = 0;
};

TEST_F(CentralLoggingE2ETest, EveryEntryArrivesWithItsFieldsAcrossACollectorRestart) {
  auto central = StartRsyslog("central");
  ASSERT_TRUE(WaitUntil([&] { return Listening(port_); })) << central->Output();
  auto workstation = StartRsyslog("workstation");
  Process bus(With({TAVRIN_DBUS_DAEMON, "--nofork", "--nopidfile",
                    "--config-file=" + (root_.path() / "bus.conf").string()},
                   "dbus-daemon"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket_); })) << bus.Output();
  Process service(With({TAVRIN_OMBRELD, "--sim", (root_.path() / "scanners.xml").string()},
                       "ombreld"));
  ASSERT_TRUE(WaitUntil([&] { return Ctl({"scanners"}) == 0; })) << service.Output();
  WriteConfig();
  Launch agent_launch = With({TAVRIN_PROGRAM}, "tavrin");
  agent_launch.working_dir = root_.path() / "work";
  Process agent(agent_launch);
  // Events are registered before the start-up read.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Local(), "\"TAVRIN_EVENT\":\"start-up-read\"") == 1; }))
      << Local() << agent.Output();

  auto barcodes = [&](const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(Ctl({"sim", "scan", "1", prefix + std::to_string(i)}), 0);
    }
  };
  barcodes("BEFORE-", 5);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Central(), "\"BARCODE_DATA\":\"BEFORE-") == 5; }))
      << "central:\n" << Central() << "\nlocal:\n" << Local() << "\n" << workstation->Output();

  // The collector goes away; the workstation queues what comes meanwhile.
  central->Signal(SIGTERM);
  ASSERT_TRUE(central->WaitForEnd());
  barcodes("DURING-", 5);
  ASSERT_EQ(Ctl({"sim", "attach", (root_.path() / "attached.xml").string()}), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const std::string local = Local();
    return CountOf(local, "\"TAVRIN_EVENT\":\"attach\"") == 1 &&
           CountOf(local, "\"TAVRIN_EVENT\":\"health\"") >= 1;
  })) << Local();

  central = StartRsyslog("central");
  barcodes("AFTER-", 3);
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.WaitForEnd());

  const std::vector<std::string> local = Lines(Local());
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> stored = Lines(Central());
    const std::set<std::string> arrived(stored.begin(), stored.end());
    for (const std::string& line : local) {
      if (arrived.count(line) == 0) return false;
    }
    return true;
  })) << "local:\n" << Local() << "\ncentral:\n" << Central() << "\n" << workstation->Output();

  // What arrived is the agent's lines, byte for byte, with their fields.
  const std::string stored = Central();
  for (const std::string& line : Lines(stored)) {
    EXPECT_NE(std::find(local.begin(), local.end(), line), local.end()) << line;
  }
  EXPECT_EQ(CountOf(Local(), "\"TAVRIN_EVENT\":\"barcode\""), 13);
  EXPECT_NE(stored.find("\"message\":\"EVENT:BARCODE:  ASSET INFO: Model = OM-E2E-100; SN = "
                        "E2E0001; Data: DURING-4; BarcodeType: CODE 128;\",\"MESSAGE_ID\":\"" +
                        std::string("8ce8565fae1e4555a4b4e534a963a278") +
                        "\",\"TAVRIN_EVENT\":\"barcode\",\"SCANNER_MODEL\":\"OM-E2E-100\","
                        "\"SCANNER_SERIAL\":\"E2E0001\",\"BARCODE_TYPE\":\"CODE 128\","
                        "\"BARCODE_DATA\":\"DURING-4\"}"),
            std::string::npos)
      << stored;
  EXPECT_NE(stored.find("\"TAVRIN_EVENT\":\"attach\",\"SCANNER_MODEL\":\"OM-E2E-300\","
                        "\"SCANNER_SERIAL\":\"E2E0003\",\"SCANNER_CFG_NAME\":\"\","
                        "\"SCANNER_FIRMWARE\":\"FW-300\",\"SCANNER_DOM\":\"03Mar24\","
                        "\"SCANNER_MODE\":\"SNAPI\",\"ATTRIBUTE_535\":\"03Mar24\"}"),
            std::string::npos)
      << stored;
  EXPECT_NE(stored.find("\"TAVRIN_EVENT\":\"health\",\"SCANNER_MODEL\":\"OM-E2E-100\","
                        "\"SCANNER_SERIAL\":\"E2E0001\",\"SCANNER_CFG_NAME\":\"CFG-A\","
                        "\"SCANNER_FIRMWARE\":\"FW-100\",\"SCANNER_DOM\":\"01Jan24\","
                        "\"SCANNER_MODE\":\"SNAPI\",\"ATTRIBUTE_20012\":\"1234\"}"),
            std::string::npos)
      << stored;
  EXPECT_NE(stored.find("\"message\":\"EVENT:APPLICATION CLOSE MESSAGE RECEIVED. CLOSING..\","
                        "\"MESSAGE_ID\":\"08d729872ba8493dbfd5943e0b373d44\""),
            std::string::npos)
      << stored;
}

}  // namespace
