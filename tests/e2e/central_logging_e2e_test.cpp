// The supported way to centralise Tavrin's logs, end to end on loopback:
// the agent writes JSON lines; rsyslog on the "workstation" reads them
// (imfile) and forwards them over RELP with TLS through a disk-assisted queue
// to a second rsyslog, the "central" collector, which writes one JSON object
// per line. Both run the configurations shipped in contrib/central-logging/,
// with only paths, the port and the collector's address changed, and with
// certificates made here by certtool: a CA, the collector's, the
// workstation's (a permitted name), and for the peers that must be kept out
// one of the same CA with a name that is not permitted and one of another CA
// with the permitted name. The README's own certificate recipes are run as
// they stand there, against a workstation's owner who tries to become a CA.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
using e2e::FreePort;
using e2e::Launch;
using e2e::Process;
using e2e::ReadText;
using e2e::WaitUntil;
using e2e::WriteBusConfig;
using e2e::WriteText;

constexpr char kScanners[] = R"(<scanners>
  <scanner type="OMLINK">
    <scannerID>1</scannerID><modelnumber>OM-E2E-100</modelnumber>
    <serialnumber>E2E0001</serialnumber><GUID>GUID-1</GUID><DoM>01Jan24</DoM>
    <firmware>FW-100</firmware>
    <attributes><attribute id="616">CFG-A</attribute><attribute id="20012">1234</attribute></attributes>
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

// Replaces every `from`; there must be one at least.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("snippet has no \"" + from + "\"");
  for (; at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void RunCommand(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// A key and a certificate for `name` (as its common name and DNS name, for
// TLS clients and servers) at dir/stem.pem and dir/stem-key.pem, signed by
// the CA at ca_dir/ca.pem; a new self-signed CA there first when it has none.
void MakeCertificate(const fs::path& ca_dir, const fs::path& dir, const std::string& stem,
                     const std::string& name) {
  const std::string certtool = TAVRIN_CERTTOOL;
  const fs::path ca = ca_dir / "ca.pem";
  const fs::path ca_key = ca_dir / "ca-key.pem";
  if (!fs::exists(ca)) {
    WriteText(ca_dir / "ca.tmpl", "cn = \"Tavrin logging test CA\"\nca\ncert_signing_key\n"
                                  "expiration_days = 2\n");
    RunCommand(certtool + " --generate-privkey --key-type=rsa --bits=2048 --outfile " + ca_key.string());
    RunCommand(certtool + " --generate-self-signed --load-privkey " + ca_key.string() + " --template " +
        (ca_dir / "ca.tmpl").string() + " --outfile " + ca.string());
  }
  const fs::path key = dir / (stem + "-key.pem");
  const fs::path request = dir / (stem + ".tmpl");
  WriteText(request, "cn = \"" + name + "\"\ndns_name = \"" + name +
                         "\"\ntls_www_server\ntls_www_client\nsigning_key\nencryption_key\n"
                         "expiration_days = 2\n");
  RunCommand(certtool + " --generate-privkey --key-type=rsa --bits=2048 --outfile " + key.string());
  RunCommand(certtool + " --generate-certificate --load-privkey " + key.string() +
      " --load-ca-certificate " + ca.string() + " --load-ca-privkey " + ca_key.string() +
      " --template " + request.string() + " --outfile " + (dir / (stem + ".pem")).string());
  fs::copy_file(ca, dir / "ca.pem", fs::copy_options::skip_existing);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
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
    for (const char* name : {"work", "run", "logs", "workstation", "central", "store", "ca",
                             "central-certs", "forward-certs", "outsiders", "outsider-certs",
                             "other-ca"}) {
      fs::create_directory(root_.path() / name);
    }
    ::chmod((root_.path() / "run").c_str(), 0700);
    WriteText(root_.path() / "scanners.xml", kScanners);
    WriteText(root_.path() / "attached.xml", kAttached);
    socket_ = root_.path() / "bus.sock";
    WriteBusConfig(root_.path() / "bus.conf", socket_);
    json_file_ = root_.path() / "logs" / "ws-tavrin.jsonl";
    port_ = FreePort();

    const fs::path ca = root_.path() / "ca";
    MakeCertificate(ca, root_.path() / "central-certs", "collector", "collector.example.net");
    MakeCertificate(ca, root_.path() / "forward-certs", "workstation", "ws01.example.net");
    MakeCertificate(ca, root_.path() / "outsider-certs", "not-permitted", "intruder.example.net");
    MakeCertificate(root_.path() / "other-ca", root_.path() / "outsider-certs", "other-ca",
                    "ws01.example.net");

    // The agent's directory holds a link to a file that only root may read;
    // the forwarder runs as another user (the agent's, in a real
    // installation), as the shipped unit does.
    secret_ = root_.path() / "secret";
    WriteText(secret_, "{\"secret\":\"root only\"}\n");
    ::chmod(secret_.c_str(), ::geteuid() == 0 ? 0600 : 0);
    fs::create_symlink(secret_, root_.path() / "logs" / "secret-tavrin.jsonl");
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      forwarder_user_ = {TAVRIN_SETPRIV, "--reuid=" + std::to_string(nobody->pw_uid),
                         "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
      ::chmod(root_.path().c_str(), 0755);
      for (const char* name : {"workstation", "forward-certs"}) {
        ASSERT_EQ(::chown((root_.path() / name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        for (const auto& entry : fs::directory_iterator(root_.path() / name)) {
          ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
      }
    }

    const fs::path contrib = fs::path(TAVRIN_SOURCE_DIR) / "contrib" / "central-logging";
    std::string forward = ReadText(contrib / "tavrin-forward.conf");
    forward = Replace(forward, "/var/lib/tavrin-forward", (root_.path() / "workstation").string());
    forward = Replace(forward, "/var/log/tavrin/*-tavrin.jsonl",
                      (root_.path() / "logs" / "*-tavrin.jsonl").string());
    forward = Replace(forward, "target=\"collector.example.net\"", "target=\"127.0.0.1\"");
    forward = Replace(forward, "\"2514\"", "\"" + std::to_string(port_) + "\"");
    forward = Replace(forward, "/etc/tavrin/forward/", (root_.path() / "forward-certs").string() + "/");
    WriteText(root_.path() / "workstation.conf", forward);

    std::string central = ReadText(contrib / "tavrin-central.conf");
    central = Replace(central, "/var/log/tavrin-central/", (root_.path() / "store").string() + "/");
    central = Replace(central, "\"2514\"", "\"" + std::to_string(port_) + "\"");
    central = Replace(central, "address=\"192.0.2.10\"", "address=\"127.0.0.1\"");
    central = Replace(central, "/etc/tavrin-central/", (root_.path() / "central-certs").string() + "/");
    // The collector as the system's rsyslog would run it: its own work
    // directory, then the snippet as an rsyslog.d file.
    WriteText(root_.path() / "central.snippet", central);
    WriteText(root_.path() / "central.conf",
              "global(workDirectory=\"" + (root_.path() / "central").string() + "\")\n"
              "include(file=\"" + (root_.path() / "central.snippet").string() + "\")\n");

    // Peers that reach the port: each of its actions sends one line that
    // names the way it came, under the forged host name "../escaped".
    const fs::path certs = root_.path() / "outsider-certs";
    std::string outsiders = "global(workDirectory=\"" + (root_.path() / "outsiders").string() +
                            "\")\nmodule(load=\"imfile\")\nmodule(load=\"omrelp\")\n"
                            "input(type=\"imfile\" File=\"" +
                            (root_.path() / "outsiders.in").string() +
                            "\" Tag=\"tavrin\" Ruleset=\"outsiders\")\n"
                            "ruleset(name=\"outsiders\") {\n";
    for (const auto& [via, cert] : {std::pair<std::string, fs::path>{"not-permitted-name",
                                                                     certs / "not-permitted"},
                                    {"other-ca", certs / "other-ca"},
                                    {"permitted", root_.path() / "forward-certs" / "workstation"}}) {
      outsiders += "  action(type=\"omrelp\" target=\"127.0.0.1\" port=\"" + std::to_string(port_) +
                   "\" tls=\"on\" tls.caCert=\"" + (ca / "ca.pem").string() +
                   "\" tls.myCert=\"" + cert.string() + ".pem\" tls.myPrivKey=\"" +
                   cert.string() + "-key.pem\" tls.authMode=\"name\" "
                   "tls.permittedPeer=[\"collector.example.net\"] template=\"" + via +
                   "\" queue.type=\"LinkedList\" action.resumeRetryCount=\"-1\" "
                   "action.resumeInterval=\"1\")\n";
      outsiders = "template(name=\"" + via +
                  "\" type=\"string\" string=\"<134>1 2026-01-01T00:00:00Z ../escaped tavrin - - - "
                  "{\\\"via\\\":\\\"" + via + "\\\"}\\n\")\n" + outsiders;
    }
    WriteText(root_.path() / "outsiders.conf", outsiders + "}\n");
    WriteText(root_.path() / "outsiders.in", "go\n");
  }

  Launch With(std::vector<std::string> argv, const std::string& output_name) {
    Launch launch;
    launch.argv = std::move(argv);
    launch.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket_.string()},
                          {"XDG_RUNTIME_DIR", (root_.path() / "run").string()},
                          {"STATE_DIRECTORY", (root_.path() / "run").string()}};
    launch.output = root_.path() / (output_name + "-" + std::to_string(++outputs_) + ".out");
    return launch;
  }

  // rsyslogd with root_/NAME.conf; the workstation's as the forwarder's user.
  std::unique_ptr<Process> StartRsyslog(const std::string& name) {
    std::vector<std::string> argv;
    if (name == "workstation") argv = forwarder_user_;
    for (const std::string& arg :
         {std::string(TAVRIN_RSYSLOGD), std::string("-n"), std::string("-f"),
          (root_.path() / (name + ".conf")).string(), std::string("-i"),
          (root_.path() / name / "rsyslogd.pid").string()}) {
      argv.push_back(arg);
    }
    return std::make_unique<Process>(With(std::move(argv), name));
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
              "<spd_log><sinks>" +
                  ReadmeSink() + "</sinks></spd_log></settings></config>\n");
  }

  // The workstation's sink exactly as the README's recipe gives it, with
  // only its directory and host name changed.
  std::string ReadmeSink() const {
    const std::string readme = ReadText(fs::path(TAVRIN_SOURCE_DIR) / "README.md");
    const std::string start = "```xml\n<sink type=\"json_file_sink_mt\">";
    const std::size_t begin = readme.find(start);
    EXPECT_NE(begin, std::string::npos) << "no JSON-lines sink in the README's recipe";
    if (begin == std::string::npos) return "";
    const std::size_t end = readme.find("```", begin + 6);
    std::string sink = readme.substr(begin + 7, end - begin - 7);
    sink = Replace(sink, "\"/var/log/tavrin\"", "\"" + (root_.path() / "logs").string() + "\"");
    return Replace(sink, "%h-tavrin.jsonl", "ws-tavrin.jsonl");
  }

  e2e::TempDir root_;
  fs::path socket_;
  fs::path json_file_;
  fs::path secret_;
  std::vector<std::string> forwarder_user_;  // the command that runs it as another user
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
  // The longest line the agent can write: the largest scan that ombreld
  // accepts, every byte of it not UTF-8 (a \ufffd and two hex digits in the
  // message and again in BARCODE_DATA). It arrives whole, like every line.
  ASSERT_EQ(Ctl({"sim", "scan", "1", std::string(64 * 1024, '\xff')}), 0);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Local(), "\"TAVRIN_EVENT\":\"barcode\"") == 14; }))
      << agent.Output();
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

  // What arrived is the agent's lines, byte for byte, with their fields, and
  // nothing of the file behind the link in the agent's directory.
  const std::string stored = Central();
  EXPECT_EQ(stored.find("root only"), std::string::npos) << stored;
  for (const std::string& line : Lines(stored)) {
    EXPECT_NE(std::find(local.begin(), local.end(), line), local.end()) << line;
  }
  EXPECT_EQ(CountOf(Local(), "\"TAVRIN_EVENT\":\"barcode\""), 14);
  size_t longest = 0;
  for (const std::string& line : Lines(stored)) longest = std::max(longest, line.size());
  EXPECT_GT(longest, 1000000u);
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
                        "\"SCANNER_MODE\":\"OMLINK\",\"ATTRIBUTE_535\":\"03Mar24\"}"),
            std::string::npos)
      << stored;
  EXPECT_NE(stored.find("\"TAVRIN_EVENT\":\"health\",\"SCANNER_MODEL\":\"OM-E2E-100\","
                        "\"SCANNER_SERIAL\":\"E2E0001\",\"SCANNER_CFG_NAME\":\"CFG-A\","
                        "\"SCANNER_FIRMWARE\":\"FW-100\",\"SCANNER_DOM\":\"01Jan24\","
                        "\"SCANNER_MODE\":\"OMLINK\",\"ATTRIBUTE_20012\":\"1234\"}"),
            std::string::npos)
      << stored;
  EXPECT_NE(stored.find("\"message\":\"EVENT:APPLICATION CLOSE MESSAGE RECEIVED. CLOSING..\","
                        "\"MESSAGE_ID\":\"08d729872ba8493dbfd5943e0b373d44\""),
            std::string::npos)
      << stored;
}

// Anyone who reaches the port: a certificate of the same CA with a name that
// is not permitted and one of another CA with a permitted name store nothing;
// a permitted peer that calls itself "../escaped" is stored under its
// source address (no reverse DNS name), inside the store directory.
TEST_F(CentralLoggingE2ETest, OnlyPermittedPeersAreStoredUnderTheirSourceAddressNotAClaimedOrLookedUpName) {
  auto central = StartRsyslog("central");
  ASSERT_TRUE(WaitUntil([&] { return Listening(port_); })) << central->Output();
  auto outsiders = StartRsyslog("outsiders");
  // Both refused peers have tried (they retry every second), and the
  // permitted one has been stored (or has escaped, which the checks below
  // report).
  ASSERT_TRUE(WaitUntil([&] {
    if (fs::exists(root_.path() / "escaped.jsonl")) return true;
    const std::string refusals = central->Output();
    return refusals.find("no permited name found") != std::string::npos &&
           refusals.find("certificate validation failed") != std::string::npos &&
           CountOf(Central(), "{\"via\":\"permitted\"}") >= 1;
  })) << central->Output() << "\nstored:\n" << Central() << "\n" << outsiders->Output();
  outsiders->Signal(SIGTERM);
  ASSERT_TRUE(outsiders->WaitForEnd());
  central->Signal(SIGTERM);
  ASSERT_TRUE(central->WaitForEnd());

  EXPECT_EQ(Central(), "{\"via\":\"permitted\"}\n");
  std::vector<std::string> stored_files;
  for (const auto& entry : fs::directory_iterator(root_.path() / "store")) {
    stored_files.push_back(entry.path().filename().string());
  }
  // The source address itself: 127.0.0.1's reverse name (localhost) is
  // not the collector's to trust.
  EXPECT_EQ(stored_files, std::vector<std::string>{"127.0.0.1.jsonl"});
  // Nothing was written anywhere else in the test's tree.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("escaped"), std::string::npos) << entry.path();
    if (entry.path().extension() == ".jsonl" && entry.path().parent_path() != root_.path() / "logs") {
      EXPECT_EQ(entry.path().parent_path(), root_.path() / "store") << entry.path();
    }
  }
}

// The shell block of the README whose first line is `first_line`.
std::string ReadmeBlock(const std::string& first_line) {
  const std::string readme = ReadText(fs::path(TAVRIN_SOURCE_DIR) / "README.md");
  const std::string open = "```sh\n" + first_line + "\n";
  const size_t start = readme.find(open);
  const size_t end = start == std::string::npos ? start : readme.find("\n```\n", start);
  if (end == std::string::npos) throw std::runtime_error("README has no block " + first_line);
  return readme.substr(start + 6, end + 1 - (start + 6));
}

// What ws01.example.net's owner does with its key: with the OpenSSL recipe it
// first asks for a CA (a request with CA:TRUE that the recipe's sign_cert
// signs); then it signs certificates for the collector's name and for another
// workstation's, and shows each with its own certificate as the chain.
constexpr char kForgery[] = R"(
if command -v sign_cert >/dev/null; then
  openssl req -new -key ws01.example.net-key.pem -out ws01.example.net.csr \
    -subj /CN=ws01.example.net -addext 'basicConstraints=critical,CA:TRUE' \
    -addext 'keyUsage=critical,keyCertSign,digitalSignature,keyEncipherment'
  sign_cert ws01.example.net clientAuth
fi
forge() {  # NAME serverAuth|clientAuth
  printf '%s\n' 'basicConstraints = critical, CA:FALSE' "extendedKeyUsage = $2" \
    'keyUsage = critical, digitalSignature, keyEncipherment' "subjectAltName = DNS:$1" \
    >"forged-$1.ext"
  openssl req -new -newkey rsa:2048 -nodes -keyout "forged-$1-key.pem" -out "forged-$1.csr" \
    -subj "/CN=$1"
  openssl x509 -req -in "forged-$1.csr" -CA ws01.example.net.pem \
    -CAkey ws01.example.net-key.pem -CAcreateserial -days 2 -extfile "forged-$1.ext" \
    -out "forged-$1-leaf.pem"
  cat "forged-$1-leaf.pem" ws01.example.net.pem >"forged-$1.pem"
}
forge collector.example.net serverAuth
forge ws02.example.net clientAuth
)";

class CertificateRecipeE2ETest : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<Process> StartRsyslog(const std::string& name) {
    Launch launch;
    launch.argv = {TAVRIN_RSYSLOGD, "-n", "-f", (root_.path() / (name + ".conf")).string(), "-i",
                   (root_.path() / name / "rsyslogd.pid").string()};
    launch.output = root_.path() / (name + ".out");
    return std::make_unique<Process>(launch);
  }
  std::string Stored(const std::string& directory) const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(root_.path() / directory)) {
      if (entry.path().extension() == ".jsonl") all += ReadText(entry.path());
    }
    return all;
  }

  e2e::TempDir root_;
};

// A chain through a workstation's certificate is refused by the collector
// (a forged ws02) and by a workstation (a forged collector), while the
// genuine certificates from the same recipe get through.
TEST_P(CertificateRecipeE2ETest, AWorkstationCannotBecomeACA) {
  const fs::path pki = root_.path() / "pki";
  for (const char* name : {"pki", "central", "central-certs", "store", "impostor",
                           "impostor-store", "clients"}) {
    fs::create_directory(root_.path() / name);
  }
  WriteText(pki / "recipe.sh", ReadmeBlock(GetParam()) + kForgery);
  RunCommand("cd " + pki.string() + " && bash -e recipe.sh");
  const fs::path certs = root_.path() / "central-certs";
  fs::copy_file(pki / "ca.pem", certs / "ca.pem");
  fs::copy_file(pki / "collector.example.net.pem", certs / "collector.pem");
  fs::copy_file(pki / "collector.example.net-key.pem", certs / "collector-key.pem");

  const int port = FreePort();
  int impostor_port = FreePort();
  while (impostor_port == port) impostor_port = FreePort();
  const fs::path contrib = fs::path(TAVRIN_SOURCE_DIR) / "contrib" / "central-logging";
  std::string central = ReadText(contrib / "tavrin-central.conf");
  central = Replace(central, "/var/log/tavrin-central/", (root_.path() / "store").string() + "/");
  central = Replace(central, "\"2514\"", "\"" + std::to_string(port) + "\"");
  central = Replace(central, "address=\"192.0.2.10\"", "address=\"127.0.0.1\"");
  central = Replace(central, "/etc/tavrin-central/", certs.string() + "/");
  WriteText(root_.path() / "central.snippet", central);
  WriteText(root_.path() / "central.conf",
            "global(workDirectory=\"" + (root_.path() / "central").string() + "\")\n"
            "include(file=\"" + (root_.path() / "central.snippet").string() + "\")\n");
  // The collector's name with the forged certificate, letting ws01 in.
  WriteText(root_.path() / "impostor.conf",
            "global(workDirectory=\"" + (root_.path() / "impostor").string() + "\")\n"
            "module(load=\"imrelp\")\n"
            "input(type=\"imrelp\" port=\"" + std::to_string(impostor_port) +
            "\" ruleset=\"impostor\" tls=\"on\" tls.caCert=\"" + (pki / "ca.pem").string() +
            "\" tls.myCert=\"" + (pki / "forged-collector.example.net.pem").string() +
            "\" tls.myPrivKey=\"" + (pki / "forged-collector.example.net-key.pem").string() +
            "\" tls.authMode=\"name\" tls.permittedPeer=[\"ws01.example.net\"])\n"
            "ruleset(name=\"impostor\") { action(type=\"omfile\" file=\"" +
            (root_.path() / "impostor-store" / "got.jsonl").string() + "\") }\n");
  // Senders with the workstation's settings: ws01 to the collector and to
  // the impostor, the forged ws02 to the collector.
  std::string clients = "global(workDirectory=\"" + (root_.path() / "clients").string() +
                        "\")\nmodule(load=\"imfile\")\nmodule(load=\"omrelp\")\n"
                        "input(type=\"imfile\" File=\"" + (root_.path() / "clients.in").string() +
                        "\" Tag=\"tavrin\" Ruleset=\"clients\")\nruleset(name=\"clients\") {\n";
  struct Sender {
    std::string via;
    int port;
    std::string cert;
  };
  for (const Sender& sender : {Sender{"genuine", port, "ws01.example.net"},
                               Sender{"forged-ws02", port, "forged-ws02.example.net"},
                               Sender{"to-impostor", impostor_port, "ws01.example.net"}}) {
    clients += "  action(type=\"omrelp\" target=\"127.0.0.1\" port=\"" +
               std::to_string(sender.port) + "\" tls=\"on\" tls.caCert=\"" +
               (pki / "ca.pem").string() + "\" tls.myCert=\"" +
               (pki / (sender.cert + ".pem")).string() + "\" tls.myPrivKey=\"" +
               (pki / (sender.cert + "-key.pem")).string() +
               "\" tls.authMode=\"name\" tls.permittedPeer=[\"collector.example.net\"] "
               "template=\"" + sender.via + "\" queue.type=\"LinkedList\" "
               "action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\")\n";
    clients = "template(name=\"" + sender.via +
              "\" type=\"string\" string=\"<134>1 2026-01-01T00:00:00Z ws tavrin - - - "
              "{\\\"via\\\":\\\"" + sender.via + "\\\"}\\n\")\n" + clients;
  }
  WriteText(root_.path() / "clients.conf", clients + "}\n");
  WriteText(root_.path() / "clients.in", "go\n");

  auto collector = StartRsyslog("central");
  auto impostor = StartRsyslog("impostor");
  ASSERT_TRUE(WaitUntil([&] { return Listening(port) && Listening(impostor_port); }))
      << collector->Output() << impostor->Output();
  auto senders = StartRsyslog("clients");
  // The genuine line is stored, and each forged chain has been tried and
  // refused in the handshake (the senders retry every second).
  ASSERT_TRUE(WaitUntil([&] {
    return CountOf(Stored("store"), "{\"via\":\"genuine\"}") >= 1 &&
           CountOf(collector->Output(), "certificate validation failed") >= 1 &&
           CountOf(senders->Output(), "certificate validation failed") >= 1;
  })) << "collector:\n" << collector->Output() << "\nimpostor:\n" << impostor->Output()
      << "\nsenders:\n" << senders->Output() << "\nstored:\n" << Stored("store");
  senders->Signal(SIGTERM);
  ASSERT_TRUE(senders->WaitForEnd());
  EXPECT_EQ(Stored("store"), "{\"via\":\"genuine\"}\n");
  EXPECT_EQ(Stored("impostor-store"), "");
}

INSTANTIATE_TEST_SUITE_P(ReadmeRecipes, CertificateRecipeE2ETest,
                         ::testing::Values("# The CA and the certificates with certtool",
                                           "# The CA and the certificates with OpenSSL"));

}  // namespace
