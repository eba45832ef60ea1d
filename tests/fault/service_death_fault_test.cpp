// The service dies in the middle of a command, and the bus daemon dies: the
// agent runs on, logs the reads that fail, and takes up its work again when
// they come back. (A service that is absent at start or restarted between
// commands is covered by the end-to-end tests.)

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault_support.h"

namespace {

using fault::AgentConfig;
using fault::BarcodeLine;
using fault::SimScanner;

const std::vector<SimScanner> kOneScanner = {{1, "OMLINK", "OM-F-100", "F0001", "CFG-A", "1234"}};
const char kStatisticsRead[] =
    "EVENT:STATISTICS:  ASSET INFO: Model = OM-F-100; SN = F0001; CFGName = CFG-A; FWver = FW-1; "
    "DOM = 01Jan24; Mode = OMLINK;  ATTRIBUTE DATA: 20012 = 1234; ";
const char kStatisticsFailure[] =
    "EVENT:STATISTICS:  ASSET INFO: Model = OM-F-100; SN = F0001; CFGName = CFG-A; FWver = FW-1; "
    "DOM = 01Jan24; Mode = OMLINK;  ATTRIBUTE DATA: Unable to retrieve attribute data";

class ServiceDeathFaultTest : public fault::FaultTest {
 protected:
  // Scans until a scan is logged: once the client has found the service (or
  // the bus) again and repeated its registration, events flow again.
  ::testing::AssertionResult ScansGetThrough(const std::string& prefix) {
    int scans = 0;
    const bool logged = e2e::WaitUntil(
        [&] {
          Ctl({"sim", "scan", "1", prefix + std::to_string(++scans)});
          return Log().find("Data: " + prefix) != std::string::npos;
        },
        std::chrono::milliseconds(200));
    if (logged) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no scan " << prefix << "* logged:\n" << Log();
  }

  // Once the attribute get that the service was told to hang in has
  // arrived, kills the service: the call in flight never gets its answer.
  void KillServiceWhenHung() {
    ASSERT_TRUE(e2e::WaitUntil([&] {
      return service_->Output().find("command 5001 arrived") != std::string::npos;
    })) << service_->Output();
    service_->Signal(SIGKILL);
    ASSERT_TRUE(service_->WaitForEnd());
  }
};

TEST_F(ServiceDeathFaultTest, ServiceDyingDuringAScheduledReadFailsThatReadOnly) {
  StartBus();
  StartService(kOneScanner);
  AgentConfig config;
  config.on_agent_start_up = false;
  config.statistics_schedule = "* * * * * *";
  WriteConfig(config);
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLine(kStatisticsRead)) << agent->Output();

  ASSERT_EQ(Ctl({"sim", "hang", "5001"}), 0) << last_ctl_output_;
  KillServiceWhenHung();
  // The read in flight fails, and so does every read while the service is
  // away.
  ASSERT_TRUE(WaitForLine(kStatisticsFailure, 2)) << agent->Output();

  StartService();
  const int reads = CountLines(Log(), kStatisticsRead);
  EXPECT_TRUE(WaitForLine(kStatisticsRead, reads + 2)) << agent->Output();
  EXPECT_TRUE(ScansGetThrough("BACK-"));
  EXPECT_FALSE(agent->Ended()) << agent->Output();
}

TEST_F(ServiceDeathFaultTest, ServiceDyingDuringAnAttachReadLeavesTheEventThreadWorking) {
  StartBus();
  StartService(kOneScanner);
  e2e::WriteText(root_.path() / "attach.xml",
                 fault::ScannersXml({{3, "OMLINK", "OM-F-300", "F0003", "CFG-C", "1"}}));
  AgentConfig config;
  config.on_agent_start_up = false;
  WriteConfig(config);
  auto agent = StartAgent();
  ASSERT_TRUE(ScansGetThrough("BEFORE-"));

  // The attach event's asset read hangs on the agent's event thread.
  ASSERT_EQ(Ctl({"sim", "hang", "5001"}), 0);
  ASSERT_EQ(Ctl({"sim", "attach", (root_.path() / "attach.xml").string()}), 0);
  KillServiceWhenHung();
  // The asset read in flight fails, then the attach read finds no service.
  EXPECT_TRUE(WaitForLine("EVENT:DEVICE ATTACHED:  ASSET INFO: Unable to retrieve asset Info"));
  EXPECT_TRUE(WaitForLine("EVENT:DEVICE ATTACHED:  ASSET INFO: Model = OM-F-300; SN = F0003; "
                          "CFGName = ; FWver = ; DOM = ; Mode = OMLINK;  ATTRIBUTE DATA: Unable to "
                          "retrieve attribute data"));

  StartService();
  EXPECT_TRUE(ScansGetThrough("AFTER-"));
  EXPECT_FALSE(agent->Ended()) << agent->Output();
}

TEST_F(ServiceDeathFaultTest, BusDaemonDyingIsSurvivedAndEverythingResumesWhenItReturns) {
  StartBus();
  StartService(kOneScanner);
  AgentConfig config;
  config.on_agent_start_up = false;
  config.statistics_schedule = "* * * * * *";
  WriteConfig(config);
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLine(kStatisticsRead)) << agent->Output();
  ASSERT_TRUE(ScansGetThrough("BEFORE-"));

  bus_->Signal(SIGKILL);
  ASSERT_TRUE(bus_->WaitForEnd());
  // ombreld ends when it loses the bus.
  ASSERT_TRUE(service_->WaitForEnd());
  ASSERT_TRUE(WaitForLine(kStatisticsFailure, 2)) << agent->Output();
  EXPECT_FALSE(agent->Ended()) << agent->Output();

  StartBus();
  StartService();
  EXPECT_TRUE(ScansGetThrough("AFTER-"));
  const int reads = CountLines(Log(), kStatisticsRead);
  EXPECT_TRUE(WaitForLine(kStatisticsRead, reads + 2)) << agent->Output();
  EXPECT_FALSE(agent->Ended()) << agent->Output();
}

}  // namespace
