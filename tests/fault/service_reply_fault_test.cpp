// Hostile service texts: event texts, scanner listings and attribute replies
// that are empty, not XML, nested hundreds of thousands of levels deep or
// megabytes long, and model and serial numbers of a megabyte. The agent must
// neither crash nor hang; what it cannot read it reports with its usual
// lines for unreadable replies (most at debug level, so nothing reaches the
// log) and goes on.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault_support.h"

namespace {

using fault::AgentConfig;
using fault::BarcodeLine;
using fault::SimScanner;

constexpr int kDeep = 200000;        // levels of nesting
constexpr size_t kMegabyte = 1 << 20;

std::string Nested(const std::string& head, const std::string& tail) {
  std::string xml = head;
  xml.reserve(head.size() + tail.size() + 7 * kDeep);
  for (int i = 0; i < kDeep; ++i) xml += "<a>";
  for (int i = 0; i < kDeep; ++i) xml += "</a>";
  return xml + tail;
}

// A comment of `size` bytes: makes a valid document huge without changing
// what it says.
std::string Padding(size_t size) { return "<!--" + std::string(size, 'p') + "-->"; }

// The event lines of the log (everything that starts with a tag), in order,
// without the scans that waited for the agent's registration.
std::vector<std::string> EventLines(const std::string& log) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if ((line.rfind("EVENT:", 0) == 0 || line.rfind("ERROR:", 0) == 0) &&
        line.find("Data: READY;") == std::string::npos) {
      lines.push_back(line);
    }
    at = end + 1;
  }
  return lines;
}

class ServiceReplyFaultTest : public fault::FaultTest {};

TEST_F(ServiceReplyFaultTest, UnreadableEventTextsAreDroppedAndTheNextEventIsLogged) {
  struct Case {
    const char* name;
    const char* kind;
    int event_type;
    std::string xml;
    std::vector<std::string> lines;  // what the agent logs for it
  };
  const std::string scandata = "<outArgs><scannerID>1</scannerID><arg-xml><scandata>";
  const std::string label_1mb = [] {
    std::string label;
    for (size_t i = 0; i < kMegabyte / 5; ++i) label += "0x41 ";
    return label;
  }();
  // 1,000 scanners, each nested in the one before; a detach reports each.
  const int kChain = 1000;
  std::string chain = "<outArgs><arg-xml><status>0</status><scanners>";
  std::vector<std::string> detached;
  for (int i = 1; i <= kChain; ++i) {
    chain += "<scanner type=\"OMLINK\"><scannerID>" + std::to_string(100 + i) +
             "</scannerID><modelnumber>NEST-" + std::to_string(i) +
             "</modelnumber><serialnumber>N" + std::to_string(i) + "</serialnumber>";
  }
  for (int i = kChain; i >= 1; --i) {
    chain += "</scanner>";
    detached.push_back("EVENT:DEVICE DETACHED:  ASSET INFO: Model = NEST-" + std::to_string(i) +
                       "; SN = N" + std::to_string(i) + ";");
  }
  chain += "</scanners></arg-xml></outArgs>";

  const std::vector<Case> cases = {
      {"empty barcode", "barcode", 1, "", {}},
      {"barcode that is not XML", "barcode", 1, "scandata: 0x41", {}},
      {"unclosed barcode", "barcode", 1, scandata + "<rawdata>0x41", {}},
      {"barcode with nothing in it", "barcode", 1, "<outArgs/>",
       {"EVENT:BARCODE:  Failed to get barcode data.( Model = ; SN = ; )"}},
      {"deeply nested barcode", "barcode", 1, Nested(scandata, "</scandata></arg-xml></outArgs>"),
       {"EVENT:BARCODE:  Failed to get barcode data.( Model = ; SN = ; )"}},
      {"deeply nested unclosed barcode", "barcode", 1, Nested(scandata, ""), {}},
      {"huge malformed barcode", "barcode", 1, scandata + std::string(8 * kMegabyte, 'x') + "<",
       {}},
      {"barcode with a megabyte label", "barcode", 1,
       scandata + "<modelnumber>M</modelnumber><serialnumber>S</serialnumber>"
                  "<datatype>3</datatype><datalabel>" + label_1mb + "</datalabel><rawdata>" +
           label_1mb + "</rawdata></scandata>" + Padding(4 * kMegabyte) + "</arg-xml></outArgs>",
       {BarcodeLine("M", "S", std::string(kMegabyte / 5, 'A'))}},
      {"empty plug-and-play", "pnp", 0, "", {}},
      {"malformed plug-and-play", "pnp", 0, "<outArgs><arg-xml><scanners><scanner>", {}},
      {"deeply nested plug-and-play", "pnp", 1,
       Nested("<outArgs><arg-xml><status>0</status><scanners>", "</scanners></arg-xml></outArgs>"),
       {}},
      {"scanners nested 1,000 deep", "pnp", 1, chain, detached},
      {"empty firmware progress", "rmd", 13, "", {}},
      {"malformed firmware progress", "rmd", 13, "<outArgs><arg-xml><dl_progress>", {}},
      {"deeply nested firmware end", "rmd", 15,
       Nested("<outArgs><arg-xml><sess_end>", "</sess_end></arg-xml></outArgs>"),
       {"EVENT:FIRMWARE DOWNLOAD SUCCESS. Status =   ASSET INFO: Model = ; SN = ;"}},
  };

  StartBus();
  StartService(fault::TwoScanners());
  AgentConfig config;
  config.on_agent_start_up = false;
  WriteConfig(config);
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLine("2 scanner(s) connected"));
  // The registration is done once a scan gets through.
  ASSERT_TRUE(e2e::WaitUntil([&] {
    Ctl({"sim", "scan", "1", "READY"});
    return CountLines(Log(), BarcodeLine("OM-F-100", "F0001", "READY")) > 0;
  }));
  const size_t start = Log().size();

  std::vector<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = File("event-" + std::to_string(i) + ".xml", c.xml);
    ASSERT_EQ(Ctl({"sim", "event", c.kind, "--type", std::to_string(c.event_type),
                   "--xml-file", file}),
              0)
        << last_ctl_output_;
    // The next ordinary event is logged after whatever the odd one gave.
    const std::string after = "AFTER-" + std::to_string(i);
    ASSERT_EQ(Ctl({"sim", "scan", "2", after}), 0);
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back(BarcodeLine("OM-F-200", "F0002", after));
    ASSERT_TRUE(WaitForLine(expected.back())) << agent->Output();
  }
  EXPECT_EQ(EventLines(Log().substr(start)), expected);
  EXPECT_FALSE(agent->Ended()) << agent->Output();
}

TEST_F(ServiceReplyFaultTest, UnreadableListingsAndAttributeRepliesGiveTheirFailureLines) {
  const std::string attributes = "<outArgs><scannerID>1</scannerID><arg-xml><response>"
                                 "<opcode>5001</opcode><attrib_list>";
  const std::string big_model(kMegabyte, 'M');
  const std::string big_serial(kMegabyte, 'S');
  auto asset = [](const std::string& model, const std::string& serial, int id,
                  const std::string& mode, const std::string& list) {
    return "  ASSET INFO: Model = " + model + "; SN = " + serial + "; CFGName = ; FWver = FW-" +
           std::to_string(id) + "; DOM = 01Jan24; Mode = " + mode + ";  ATTRIBUTE DATA: " + list;
  };
  const std::string unreadable = "Unable to retrieve attribute data";
  struct Case {
    const char* name;
    const char* what;  // "scanners" or an opcode
    std::string reply;
    int times;
    std::vector<std::string> lines;  // the start-up lines after "N scanner(s) connected"
  };
  const std::vector<Case> cases = {
      {"empty listing", "scanners", "", 1, {"  No scanners connected."}},
      {"listing that is not XML", "scanners", "<scanners><scanner type=", 1,
       {"  No scanners connected."}},
      {"deeply nested listing", "scanners", Nested("<scanners>", "</scanners>"), 1,
       // One record with nothing in it, which no command can read.
       {"EVENT:ENUMERATE SCANNERS:  ASSET INFO: Unable to retrieve asset Info",
        "  ASSET INFO: Model = ; SN = ; CFGName = ; FWver = ; DOM = ; Mode = ;  ATTRIBUTE DATA: " +
            unreadable}},
      {"huge listing", "scanners",
       Padding(8 * kMegabyte) + fault::ScannersXml(fault::TwoScanners()), 1,
       {"  ASSET INFO: Model = OM-F-100; SN = F0001; CFGName = CFG-A; FWver = FW-1; "
        "DOM = 01Jan24; Mode = OMLINK;  ATTRIBUTE DATA: 533 = OM-F-100; 534 = F0001; ",
        "  ASSET INFO: Model = OM-F-200; SN = F0002; CFGName = CFG-B; FWver = FW-2; "
        "DOM = 01Jan24; Mode = OMSER;  ATTRIBUTE DATA: 533 = OM-F-200; 534 = F0002; "}},
      // Two asset reads (nothing logged when they fail), then the two
      // start-up reads.
      {"empty attribute replies", "5001", "", 4,
       {asset("OM-F-100", "F0001", 1, "OMLINK", unreadable),
        asset("OM-F-200", "F0002", 2, "OMSER", unreadable)}},
      {"attribute replies that are not XML", "5001", attributes + "<attribute><id>533", 4,
       {asset("OM-F-100", "F0001", 1, "OMLINK", unreadable),
        asset("OM-F-200", "F0002", 2, "OMSER", unreadable)}},
      {"deeply nested attribute replies", "5001",
       Nested(attributes, "</attrib_list></response></arg-xml></outArgs>"), 4,
       {asset("OM-F-100", "F0001", 1, "OMLINK", ""), asset("OM-F-200", "F0002", 2, "OMSER", "")}},
      {"megabyte model and serial numbers", "5001",
       attributes + "<attribute><id>533</id><value>" + big_model +
           "</value></attribute><attribute><id>534</id><value>" + big_serial +
           "</value></attribute></attrib_list></response></arg-xml>" + Padding(4 * kMegabyte) +
           "</outArgs>",
       4,
       {asset(big_model, big_serial, 1, "OMLINK",
              "533 = " + big_model + "; 534 = " + big_serial + "; "),
        asset(big_model, big_serial, 2, "OMSER",
              "533 = " + big_model + "; 534 = " + big_serial + "; ")}},
  };

  StartBus();
  StartService(fault::TwoScanners());
  WriteConfig(AgentConfig{});
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs_);
    // Each case is a first start: no position, so the scans of the cases
    // before (the agent was killed after them) are not logged again.
    std::filesystem::remove(run_ / "event-position");
    ASSERT_EQ(Ctl({"sim", "raw", c.what, File("reply-" + std::to_string(i) + ".xml", c.reply),
                   "--times", std::to_string(c.times)}),
              0)
        << last_ctl_output_;
    auto agent = StartAgent();
    ASSERT_TRUE(WaitForLine(c.lines.back())) << agent->Output();
    // The agent registered for events after its start-up reads: a scan
    // shows that it is still at work.
    ASSERT_EQ(Ctl({"sim", "scan", "1", "ALIVE"}), 0);
    ASSERT_TRUE(WaitForLine(BarcodeLine("OM-F-100", "F0001", "ALIVE")));
    std::vector<std::string> expected = {
        "Tavrin Starts",
        "No saved event position in " + (run_ / "event-position").string() +
            ": logging begins with the events from now on",
        "2 scanner(s) connected"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back(BarcodeLine("OM-F-100", "F0001", "ALIVE"));
    std::vector<std::string> lines;
    const std::string log = Log();
    size_t at = 0;
    while (at < log.size()) {
      const size_t end = log.find('\n', at);
      lines.push_back(log.substr(at, end - at));
      at = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_EQ(lines, expected);
    agent->Signal(SIGKILL);
    agent->WaitForEnd();
  }
}

TEST_F(ServiceReplyFaultTest, MegabyteModelAndSerialNumbersAgainstGroupPatterns) {
  const std::string big_model = "OM-F-" + std::string(kMegabyte, 'X');
  const std::string big_serial = "F" + std::string(kMegabyte, '9');
  std::vector<SimScanner> scanners = fault::TwoScanners();
  scanners.push_back({3, "OMLINK", big_model, big_serial, "CFG-C", "9999"});
  StartBus();
  StartService(scanners);
  e2e::WriteText(root_.path() / "attach.xml",
                 fault::ScannersXml({{4, "OMLINK", big_model, big_serial, "CFG-D", "4444"}}));
  AgentConfig config;
  // Patterns whose search would recurse once per character of a long text.
  config.model = "^OM-F-.*";
  config.serial = "(F|G)[0-9]+";
  config.statistics_schedule = "*/2 * * * * *";
  WriteConfig(config);
  auto agent = StartAgent();

  const std::string refused = "  Invalid expression in the configuration for this element";
  ASSERT_TRUE(WaitForLine(refused)) << agent->Output();
  ASSERT_TRUE(WaitForLine("EVENT:STATISTICS:" + refused)) << agent->Output();
  ASSERT_TRUE(WaitForLine(
      "EVENT:STATISTICS:  ASSET INFO: Model = OM-F-200; SN = F0002; CFGName = CFG-B; "
      "FWver = FW-2; DOM = 01Jan24; Mode = OMSER;  ATTRIBUTE DATA: 20012 = 5678; "));
  ASSERT_EQ(Ctl({"sim", "attach", (root_.path() / "attach.xml").string()}), 0);
  ASSERT_TRUE(WaitForLine("EVENT:DEVICE ATTACHED:" + refused)) << agent->Output();
  ASSERT_EQ(Ctl({"sim", "scan", "3", "BIG"}), 0);
  ASSERT_TRUE(WaitForLine(BarcodeLine(big_model, big_serial, "BIG")));
  EXPECT_FALSE(agent->Ended()) << agent->Output();
}

}  // namespace
