// A log file that cannot be written: the agent runs on, says so, and its
// other sinks keep every line.
//
// The tests run as root, for whom no directory permission is a barrier, so
// the two faults are made with what root cannot write either: a log file
// that is a link to /dev/full (every write fails with "no space left", at
// run time), and a log directory below a regular file (it cannot be created,
// at start).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault_support.h"

namespace {

namespace fs = std::filesystem;
using fault::AgentConfig;
using fault::BarcodeLine;

class LogFileFaultTest : public fault::FaultTest {
 protected:
  // Runs the agent with `config` (a console sink added) and --show, scans
  // `scans` barcodes, and checks that the console saw every line in order.
  // Returns the agent's console output.
  std::string RunWithConsole(AgentConfig config, int scans) {
    StartBus();
    StartService(fault::TwoScanners());
    config.console_sink = true;
    WriteConfig(config);
    auto agent = StartAgent({"--show"});
    const std::string start_up =
        "  ASSET INFO: Model = OM-F-200; SN = F0002; CFGName = CFG-B; FWver = FW-2; "
        "DOM = 01Jan24; Mode = OMSER;  ATTRIBUTE DATA: 533 = OM-F-200; 534 = F0002; ";
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return agent->Output().find(start_up) != std::string::npos; }))
        << agent->Output();
    std::vector<std::string> expected = {"Tavrin Starts", "2 scanner(s) connected", start_up};
    for (int i = 1; i <= scans; ++i) {
      const std::string data = "SCAN-" + std::to_string(i);
      EXPECT_EQ(Ctl({"sim", "scan", "1", data}), 0);
      expected.push_back(BarcodeLine("OM-F-100", "F0001", data));
    }
    EXPECT_TRUE(e2e::WaitUntil([&] {
      return agent->Output().find(expected.back()) != std::string::npos;
    })) << agent->Output();
    EXPECT_FALSE(agent->Ended()) << agent->Output();

    const std::string output = agent->Output();
    size_t at = 0;
    for (const std::string& line : expected) {
      const size_t found = output.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                          << output;
      if (found != std::string::npos) at = found + line.size();
    }
    return output;
  }
};

TEST_F(LogFileFaultTest, WritesThatFailAtRunTimeAreReportedAndTheConsoleKeepsEveryLine) {
  fs::create_directory(logs_);
  fs::create_symlink("/dev/full", logs_ / "tavrin.log");
  const std::string output = RunWithConsole(AgentConfig{}, 20);
  // spdlog's error handler reports the failed write on standard error (at
  // most once a second, so one report at least).
  EXPECT_NE(output.find("[*** LOG ERROR"), std::string::npos) << output;
  EXPECT_NE(output.find("tavrin.log"), std::string::npos) << output;
  EXPECT_NE(output.find("No space left on device"), std::string::npos) << output;
  // The link is still there: nothing was rotated onto the device.
  EXPECT_TRUE(fs::is_symlink(logs_ / "tavrin.log"));
}

TEST_F(LogFileFaultTest, ALogDirectoryThatCannotBeCreatedLeavesThatSinkOutAndIsReported) {
  e2e::WriteText(root_.path() / "not-a-directory", "a file\n");
  AgentConfig config;
  config.file_path = root_.path() / "not-a-directory" / "logs";
  const std::string output = RunWithConsole(config, 5);
  // The sink's failure, through the console logger that is still the
  // default while the set-up runs.
  EXPECT_NE(output.find("not-a-directory/logs"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(logs_));
}

// logrotate's default style renames the file and leaves an empty one in its
// place: the agent follows the path within about a second, and every line
// after that is in the new file.
TEST_F(LogFileFaultTest, ALogFileRenamedByLogrotateIsFollowedToTheNewFile) {
  StartBus();
  StartService(fault::TwoScanners());
  WriteConfig(AgentConfig{});
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLine("2 scanner(s) connected"));
  fs::rename(logs_ / "tavrin.log", logs_ / "tavrin.log.1");
  e2e::WriteText(logs_ / "tavrin.log", "");
  int probes = 0;
  ASSERT_TRUE(e2e::WaitUntil([&] {
    EXPECT_EQ(Ctl({"sim", "scan", "1", "PROBE-" + std::to_string(++probes)}), 0);
    return Log().find("PROBE-") != std::string::npos;
  }));
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(Ctl({"sim", "scan", "1", "AFTER-" + std::to_string(i)}), 0);
  ASSERT_TRUE(WaitForLine(BarcodeLine("OM-F-100", "F0001", "AFTER-20")));
  const std::string log = Log();
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(CountLines(log, BarcodeLine("OM-F-100", "F0001", "AFTER-" + std::to_string(i))), 1)
        << log;
  }
  // Nothing lost: each probe is in one of the two files.
  const std::string both = e2e::ReadText(logs_ / "tavrin.log.1") + log;
  for (int i = 1; i <= probes; ++i) {
    EXPECT_EQ(CountLines(both, BarcodeLine("OM-F-100", "F0001", "PROBE-" + std::to_string(i))), 1)
        << both;
  }
  EXPECT_FALSE(agent->Ended());
}

// Some supervisors and nohup set-ups start a program with descriptors 0-2
// closed: the first files it opens would take those numbers, and the
// console lines (--show) would land in the instance lock file or a log.
TEST_F(LogFileFaultTest, StartedWithTheStandardDescriptorsClosedTheConsoleGoesNowhere) {
  StartBus();
  StartService(fault::TwoScanners());
  AgentConfig config;
  config.console_sink = true;
  WriteConfig(config);
  e2e::Launch launch =
      With({"/bin/sh", "-c", "exec \"$0\" --show <&- >&- 2>&-", TAVRIN_PROGRAM}, "tavrin");
  launch.working_dir = work_;
  e2e::Process agent(launch);
  ASSERT_TRUE(WaitForLine("2 scanner(s) connected"));
  EXPECT_EQ(Ctl({"sim", "scan", "1", "CLOSED-FDS"}), 0);
  const std::string line = BarcodeLine("OM-F-100", "F0001", "CLOSED-FDS");
  ASSERT_TRUE(WaitForLine(line));
  EXPECT_FALSE(agent.Ended());
  // Each line once in the log (the console's copy went to /dev/null).
  EXPECT_EQ(CountLines(Log(), line), 1) << Log();
  EXPECT_EQ(CountLines(Log(), "Tavrin Starts"), 1) << Log();
  for (const auto& entry : fs::directory_iterator(run_)) {
    EXPECT_EQ(e2e::ReadText(entry.path()), "") << entry.path();
  }
}

}  // namespace
