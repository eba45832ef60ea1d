// Reload of the configuration while the agent runs: everything applied at
// once, a bad file changing nothing, and no event lost or logged twice while
// events flow during reloads.

#include <atomic>
#include <fstream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/component/agent_fixture.h"

namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const SimScanner kImager{"1", "OH1", "42", "OMLINK", "G1", "D1", "F1", "CFG1", {}};

std::string BarcodeLine(const std::string& serial) {
  return "EVENT:BARCODE:  ASSET INFO: Model = OH1; SN = " + serial +
         "; Data: A; BarcodeType: CODE 128;";
}

// The agent with a second captured log that a reload installs as its logger.
class ReloadTest : public AgentTest {
 protected:
  AgentEnvironment ReloadEnvironment() {
    AgentEnvironment environment = Environment();
    environment.prepare_logger = [this]() -> std::function<void()> {
      ++prepared_;
      if (!logger_error_.empty()) throw std::runtime_error(logger_error_);
      CapturedLog* next = reloads_installed_ % 2 == 0 ? &reloaded_log_ : &log_;
      return [this, next] {
        ++reloads_installed_;
        next->Install();
      };
    };
    environment.check_config = [this](const std::string&) { return check_errors_; };
    return environment;
  }
  void StartReloadable() { agent_ = std::make_unique<Tavrin>(ReloadEnvironment()); }
  // Asks for a reload and runs the loop step that applies it.
  void Reload() {
    agent_->OnReloadRequested();
    agent_->RunScheduledTasks();
  }
  std::vector<std::string> Schedules() {
    std::vector<std::string> schedules;
    for (const ScheduledTask& task : agent_->TasksSnapshot()) schedules.push_back(task.schedule);
    return schedules;
  }

  CapturedLog reloaded_log_;
  int prepared_ = 0;
  int reloads_installed_ = 0;
  std::string logger_error_;
  std::vector<std::string> check_errors_;
};

TEST_F(ReloadTest, AReloadAppliesSinksElementsFiltersAndSchedules) {
  service_.AddScanner(kImager);
  service_.AddScanner({"2", "OTHER7", "77", "OMLINK", "G1", "D1", "F1", "CFG1", {}});
  WriteConfig(Element("get-statistics", true, Group("^OH", "", "0 0 * * * *", "533")) +
              Element("on-barcode", false));
  StartReloadable();
  agent_->CreateGetStatisticsTasks();
  agent_->CreateGetHealthTasks();
  service_.Barcode(BarcodeXml("OH1", "42", "3", "0x41", "41"));
  service_.WaitForEvents();

  WriteConfig(Element("get-statistics", true, Group("^OTHER", "", "*/10 * * * * *", "534")) +
              Element("check-health", true, Group("", "", "0 * * * * *", "535")) +
              Element("on-barcode", true));
  const size_t mark = log_.Mark();
  agent_->OnReloadRequested();
  agent_->RunScheduledTasks();  // the reload, then the first runs of the new schedules

  // The new logger took over: the old one got nothing more.
  EXPECT_THAT(log_.LinesSince(mark), IsEmpty());
  EXPECT_EQ(reloaded_log_.Count("Configuration reloaded from " + config_path_), 1u);
  // New filter and attributes: the other scanner only, attribute 534.
  std::vector<std::string> statistics;
  for (const LogLine& line : reloaded_log_.Lines()) {
    if (line.text.rfind("EVENT:STATISTICS:", 0) == 0) statistics.push_back(line.text);
  }
  EXPECT_THAT(statistics, Not(IsEmpty()));
  EXPECT_THAT(statistics, Each(AllOf(HasSubstr("SN = 77;"), HasSubstr("ATTRIBUTE DATA: 534 = 77; "))));
  // New schedules, counted from the reload.
  EXPECT_THAT(Schedules(), ElementsAre("*/10 * * * * *", "0 * * * * *"));
  // Barcodes are now logged; the one before the reload was not.
  service_.Barcode(BarcodeXml("OH1", "42", "3", "0x41", "41"));
  service_.WaitForEvents();
  EXPECT_EQ(reloaded_log_.Count(BarcodeLine("42")), 1u);
  EXPECT_EQ(log_.Count(BarcodeLine("42")), 0u);
}

struct RefusedReloadCase {
  const char* name;
  const char* file;                  // nullptr: a valid file
  std::vector<std::string> findings;  // the checker's errors
  const char* logger_error;          // "" : the logger builds
  const char* expected_error;        // in the error lines
};

void PrintTo(const RefusedReloadCase& c, std::ostream* out) { *out << c.name; }

class RefusedReloadTest : public ReloadTest,
                          public ::testing::WithParamInterface<RefusedReloadCase> {};

TEST_P(RefusedReloadTest, ABadFileChangesNothingAndSaysWhy) {
  const RefusedReloadCase& c = GetParam();
  service_.AddScanner(kImager);
  WriteConfig(Element("get-statistics", true, Group("", "", "0 0 * * * *", "533")) +
              Element("on-barcode", true));
  StartReloadable();
  agent_->CreateGetStatisticsTasks();

  if (c.file != nullptr) {
    std::ofstream(config_path_, std::ios::trunc) << c.file;
  } else {
    WriteConfig(Element("get-statistics", true, Group("", "", "*/5 * * * * *", "533")) +
                Element("on-barcode", false));
  }
  check_errors_ = c.findings;
  logger_error_ = c.logger_error;
  const size_t mark = log_.Mark();
  agent_->OnReloadRequested();
  on_sleep_ = [this](int64_t) { service_.Barcode(BarcodeXml("OH1", "42", "3", "0x41", "41")); };
  agent_->RunScheduledTasks();
  service_.WaitForEvents();

  EXPECT_EQ(reloads_installed_, 0);
  const std::vector<LogLine> lines = log_.LinesSince(mark);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], Error("Tavrin::Reload", "Configuration not reloaded: " + config_path_ +
                                                  " has errors; the running configuration "
                                                  "stays."));
  EXPECT_THAT(lines[1].text, HasSubstr(c.expected_error));
  // The old configuration goes on: its schedule (one hour), its barcodes.
  EXPECT_THAT(Schedules(), ElementsAre("0 0 * * * *"));
  EXPECT_EQ(waits_.back(), 3600);
  EXPECT_EQ(log_.Count(BarcodeLine("42")), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedReloadTest,
    ::testing::Values(
        RefusedReloadCase{"NotWellFormed", "<config><settings>", {}, "",
                          "Could not load the Tavrin configuration file."},
        RefusedReloadCase{"CheckerErrors",
                          nullptr,
                          {"Tavrin-Config.xml:3: error: get-statistics group 1: schedule "
                           "\"*/5 * *\" does not parse"},
                          "",
                          "error: get-statistics group 1: schedule"},
        RefusedReloadCase{"LoggerCannotBeBuilt", nullptr, {}, "sinks unreadable",
                          "error: sinks unreadable"}),
    [](const ::testing::TestParamInfo<RefusedReloadCase>& info) { return info.param.name; });

TEST_F(ReloadTest, ARequestDuringAWaitEndsItAndRequeuesTheNewSchedules) {
  WriteConfig(Element("get-statistics", true, Group("", "", "0 0 0 * * *", "533")));
  AgentEnvironment environment = ReloadEnvironment();
  int waits = 0;
  // The first wait is woken by the request, as the platform's timer is, with
  // the clock where it was; later waits reach their due time.
  environment.wait_until = [&](int64_t due) {
    if (++waits == 1) {
      agent_->OnReloadRequested();
    } else if (due > now_) {
      now_ = due;
    }
  };
  agent_ = std::make_unique<Tavrin>(environment);
  agent_->CreateGetStatisticsTasks();
  WriteConfig(Element("get-statistics", true, Group("", "", "0 0 * * * *", "533")));

  agent_->RunScheduledTasks();  // woken: returns without running the daily task
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(now_.load(), kStart);
  EXPECT_THAT(Schedules(), ElementsAre("0 0 0 * * *"));
  EXPECT_EQ(reloaded_log_.Count("Configuration reloaded from " + config_path_), 0u);

  agent_->RunScheduledTasks();  // the reload first, then the hourly task
  EXPECT_EQ(reloaded_log_.Count("Configuration reloaded from " + config_path_), 1u);
  EXPECT_EQ(now_.load(), kStart + 3600);
  const std::vector<ScheduledTask> tasks = agent_->TasksSnapshot();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].schedule, "0 0 * * * *");
  EXPECT_EQ(tasks[0].next_run, kStart + 7200);
}

TEST_F(ReloadTest, EventsDuringReloadsAreEachLoggedOnceInOrder) {
  constexpr int kBarcodes = 3000;
  constexpr int kReloads = 60;
  service_.AddScanner(kImager);
  WriteConfig(Element("on-barcode", true) + Element("on-detach", true));
  StartReloadable();

  std::atomic<bool> done{false};
  std::thread events([&] {
    for (int i = 0; i < kBarcodes; ++i) {
      service_.Barcode(BarcodeXml("OH1", std::to_string(i), "3", "0x41", "41"));
      if (i % 50 == 0) std::this_thread::yield();
    }
    done = true;
  });
  int reloads = 0;
  while (!done || reloads < kReloads) {
    Reload();
    ++reloads;
  }
  events.join();
  service_.WaitForEvents();

  EXPECT_EQ(reloads_installed_, reloads);
  // Every barcode exactly once across the two logs, and each log in order.
  std::map<int, int> seen;
  for (const CapturedLog* log : {&log_, &reloaded_log_}) {
    int last = -1;
    for (const LogLine& line : log->LinesFrom("Tavrin::LogBarcodeData")) {
      const size_t at = line.text.find("SN = ") + 5;
      const int serial = std::stoi(line.text.substr(at));
      ++seen[serial];
      EXPECT_GT(serial, last);
      last = serial;
    }
  }
  ASSERT_EQ(seen.size(), size_t{kBarcodes});
  for (const auto& [serial, count] : seen) EXPECT_EQ(count, 1) << "barcode " << serial;
}

}  // namespace
