// Scheduled tasks and the main loop step, with a clock that only the loop's
// own sleeps move.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/component/agent_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::IsEmpty;

// Values follow the field order of SimScanner, from id to config_name, with an empty attribute
// map. AddScanner derives 533 and 534 from these fields, so the groups below have something to
// read.
const SimScanner kImager{"1", "OH1", "42", "OMLINK", "G1", "D1", "F1", "CFG1", {}};

class ScheduleTest : public AgentTest {
 protected:
  // Counts over the whole log, not from a mark. With a start position of 0, rfind can match only
  // at the beginning of the line, so a prefix inside a line does not count.
  size_t CountLinesStartingWith(const std::string& prefix) {
    size_t count = 0;
    for (const LogLine& line : log_.Lines()) count += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
};

TEST_F(ScheduleTest, TenSecondStatisticsRunAboutSixTimesPerMinuteHealthRun) {
  service_.AddScanner(kImager);
  WriteConfig(Element("get-statistics", true, Group("", "", "*/10 * * * * *", "533")) +
              Element("check-health", true, Group("", "", "0 * * * * *", "534")));
  Start();
  agent_->CreateGetStatisticsTasks();
  agent_->CreateGetHealthTasks();
  // Stops at the first health line, due at 60 seconds. The limit of ten steps ends the test if
  // that line never comes.
  for (int step = 0; step < 10 && CountLinesStartingWith("EVENT:HEALTH:") == 0; ++step) {
    agent_->RunScheduledTasks();
  }
  EXPECT_EQ(CountLinesStartingWith("EVENT:HEALTH:"), 1u);
  const size_t statistics = CountLinesStartingWith("EVENT:STATISTICS:");
  // Statistics come due at 10, 20, 30, 40, 50 and 60 seconds, and health at 60 as well. Whichever
  // goes first in that tie decides between five and six.
  EXPECT_GE(statistics, 5u);
  EXPECT_LE(statistics, 6u);
  EXPECT_EQ(now_.load(), kStart + 60);
  EXPECT_THAT(waits_, Each(::testing::AnyOf(0, 10)));
}

TEST_F(ScheduleTest, PastDueTaskRunsAtOnceAndCountsItsNextRunFromTheEndOfTheRun) {
  service_.AddScanner(kImager);
  WriteConfig(Element("get-statistics", true, Group("", "", "0 * * * * *", "533")));
  Start();
  agent_->CreateGetStatisticsTasks();
  ASSERT_EQ(agent_->TasksSnapshot().at(0).next_run, kStart + 60);

  // Moves the clock past the due times at 60, 120 and 180 without a sleep, so the task is 140
  // seconds late when the step begins.
  now_ = kStart + 200;  // the machine was busy for three occurrences
  service_.SetCommandHook([this](const FakeCall&) { now_ += 25; });  // a slow read
  agent_->RunScheduledTasks();

  // A late task gives a wait of 0, not a negative one, and the three missed occurrences lead to a
  // single run.
  EXPECT_THAT(waits_, ElementsAre(0));
  EXPECT_EQ(CountLinesStartingWith("EVENT:STATISTICS:"), 1u);
  // The read moves the clock from 200 to 225, and the next whole minute after that is 240.
  EXPECT_EQ(agent_->TasksSnapshot().at(0).next_run, kStart + 240);
}

TEST_F(ScheduleTest, DisabledElementsStillWakeTheLoopAndReadNothing) {
  service_.AddScanner(kImager);
  for (bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "watch enabled" : "watch disabled");
    WriteConfig(Element("get-statistics", false, Group("", "", "*/10 * * * * *", "533")) +
                Element("check-health", false, Group("", "", "*/15 * * * * *", "533")) +
                Element("on-config-name-change", watch));
    Start();
    // Both passes share one fixture, so the calls and waits recorded up to here are dropped and
    // the log is marked before counting.
    service_.ClearCalls();
    waits_.clear();
    const size_t mark = log_.Mark();
    CreateTasksAndRun(3);

    // Three steps with two tasks make six waits, ending at 10, 15, 20, 30, 30 and 40 seconds: four
    // for statistics, two for health.
    EXPECT_EQ(waits_.size(), 6u);
    EXPECT_EQ(now_.load() % 5, 0);
    EXPECT_THAT(log_.LinesSince(mark), IsEmpty());
    // Health tasks came due at 15 and 30 seconds: the watch reads the name
    // each time, and only when it is enabled.
    EXPECT_EQ(service_.Commands(5001).size(), watch ? 2u : 0u);
    for (const FakeCall& call : service_.Commands(5001)) {
      // Matching the whole element means that 616 must be the only attribute asked for.
      EXPECT_NE(call.in_xml.find("<attrib_list>616</attrib_list>"), std::string::npos);
    }
    // The next pass builds a new agent, and the clock goes back so that its tasks come due at the
    // same offsets.
    agent_.reset();
    now_ = kStart;
  }
}

TEST_F(ScheduleTest, WithoutGroupsNoTaskExistsAndTheStepReturnsAtOnce) {
  WriteConfig(Element("get-statistics", true) + Element("check-health", true));
  Start();
  CreateTasksAndRun(3);
  EXPECT_THAT(agent_->TasksSnapshot(), IsEmpty());
  // With no task there is no due time to sleep until, so a step must return without waiting at
  // all.
  EXPECT_THAT(waits_, IsEmpty());
}

TEST_F(ScheduleTest, EachParsableScheduleBecomesATaskEarliestFirst) {
  // The two identical hourly groups must stay two tasks, and disabled elements must still produce
  // theirs.
  WriteConfig(Element("get-statistics", false,
                      Group("", "", "0 0 * * * *", "1") + Group("", "", "0 0 * * * *", "1") +
                          Group("", "", "* * * * * *", "1")) +
              Element("check-health", false, Group("", "", "30 * * * * *", "1")));
  Start();
  agent_->CreateGetStatisticsTasks();
  agent_->CreateGetHealthTasks();
  const std::vector<ScheduledTask> tasks = agent_->TasksSnapshot();
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0].next_run, kStart + 1);
  EXPECT_EQ(tasks[0].kind, Statistics);
  EXPECT_EQ(tasks[1].next_run, kStart + 30);
  EXPECT_EQ(tasks[1].kind, Health);
  EXPECT_EQ(tasks[1].schedule, "30 * * * * *");
  // The start time is itself on a whole hour, yet the hourly tasks are due 3600 seconds later: the
  // next run is strictly after the current time.
  EXPECT_EQ(tasks[2].next_run, kStart + 3600);
  EXPECT_EQ(tasks[3].next_run, kStart + 3600);
}

// The element decides which of the two Create methods must log, and the line is compared in full,
// source included.
struct BadScheduleCase {
  const char* name;
  const char* element;
  const char* schedule;
  LogLine line;
};

class BadScheduleTest : public ScheduleTest,
                        public ::testing::WithParamInterface<BadScheduleCase> {};

TEST_P(BadScheduleTest, LogsOneErrorAndCreatesNoTaskForThatGroup) {
  const BadScheduleCase& c = GetParam();
  // The bad group comes first, so the valid one after it shows that a parse failure does not end
  // the processing of the element.
  WriteConfig(Element(c.element, true,
                      Group("", "", c.schedule, "533") + Group("", "", "0 * * * * *", "533")));
  Start();
  const size_t mark = log_.Mark();
  // Both methods run in every case. The one whose element is absent from the file must stay
  // silent, since exactly one line is accepted.
  agent_->CreateGetStatisticsTasks();
  agent_->CreateGetHealthTasks();
  EXPECT_THAT(log_.LinesSince(mark), ElementsAre(c.line));
  ASSERT_EQ(agent_->TasksSnapshot().size(), 1u);
  EXPECT_EQ(agent_->TasksSnapshot()[0].schedule, "0 * * * * *");
}

// The first three schedules fail to parse: five fields, none, and a second above 59. The last one
// parses, but February has no 31st, so it must be refused for having no next run.
INSTANTIATE_TEST_SUITE_P(
    Schedules, BadScheduleTest,
    ::testing::Values(
        BadScheduleCase{"FiveFields", "get-statistics", "0 * * * *",
                        Error("Tavrin::CreateGetStatisticsTasks",
                              "  Unable to parse the schedule expression in STATISTICS. Invalid "
                              "number of fields, expression must consist of 6 fields")},
        BadScheduleCase{"Empty", "check-health", "",
                        Error("Tavrin::CreateGetHealthTasks",
                              "  Unable to parse the schedule expression in HEALTH. Invalid "
                              "number of fields, expression must consist of 6 fields")},
        BadScheduleCase{"OutOfRange", "check-health", "61 * * * * *",
                        Error("Tavrin::CreateGetHealthTasks",
                              "  Unable to parse the schedule expression in HEALTH. Specified "
                              "range exceeds maximum")},
        BadScheduleCase{"NeverComesDue", "get-statistics", "0 0 0 31 2 *",
                        Error("Tavrin::CreateGetStatisticsTasks",
                              "  The schedule expression in STATISTICS never comes due. "
                              "0 0 0 31 2 *")}),
    [](const ::testing::TestParamInfo<BadScheduleCase>& info) { return info.param.name; });

TEST_F(ScheduleTest, StopRequestDuringAWaitIsSeenAfterTheStepsTasksHaveRun) {
  service_.AddScanner(kImager);
  WriteConfig(Element("get-statistics", true, Group("", "", "*/10 * * * * *", "533")) +
              Element("check-health", true, Group("", "", "*/20 * * * * *", "533")));
  Start();
  // The request arrives inside the first wait, before either task has run.
  on_sleep_ = [this](int64_t) { agent_->OnProcessTerminating(Interrupt); };
  CreateTasksAndRun(1);
  EXPECT_TRUE(agent_->stop_requested);
  EXPECT_EQ(waits_.size(), 2u);
  // The first wait ends at 10 seconds with statistics. At 20 both kinds are due, so only the sum
  // of the lines is checked, not which kind ran second.
  EXPECT_EQ(CountLinesStartingWith("EVENT:STATISTICS:") + CountLinesStartingWith("EVENT:HEALTH:"),
            2u);
}

TEST_F(ScheduleTest, ExceptionFromAReadLeavesTheStepWithTheMutexReleased) {
  service_.AddScanner(kImager);
  WriteConfig(Element("get-statistics", true, Group("", "", "* * * * * *", "533")) +
              Element("on-barcode", true));
  Start();
  // The hook runs on the caller's thread, so the exception passes through the client call into the
  // agent's read and out of the step.
  service_.SetCommandHook([](const FakeCall&) { throw std::runtime_error("service exploded"); });
  agent_->CreateGetStatisticsTasks();
  EXPECT_THROW(agent_->RunScheduledTasks(), std::runtime_error);

  // A barcode line needs the agent mutex.
  service_.Barcode(BarcodeXml("OH1", "42", "3", "0x41", "41"));
  // If the step had kept the mutex, the event thread would block on it and this call would not
  // return.
  service_.WaitForEvents();
  EXPECT_EQ(log_.LinesFrom("Tavrin::LogBarcodeData").size(), 1u);
}

TEST_F(ScheduleTest, EventsAreLoggedWhileAScheduledReadWaitsForTheService) {
  service_.AddScanner(kImager);
  service_.AddScanner({"2", "OH1", "43", "OMLINK", "G1", "D1", "F1", "CFG1", {}});
  service_.AddScanner({"3", "OH1", "44", "OMLINK", "G1", "D1", "F1", "CFG1", {}});
  WriteConfig(Element("get-statistics", true, Group("", "", "* * * * * *", "533")) +
              Element("on-barcode", true));
  Start();
  agent_->CreateGetStatisticsTasks();

  // Each attribute get hangs like a service that does not answer, until the
  // barcode fired during the first one is logged (or for a long while, so
  // that a failing run ends).
  std::atomic<bool> fired{false};
  // The hook holds up the loop's thread while the barcode is delivered on the service's event
  // thread. The locals captured by reference outlive the step that uses them.
  service_.SetCommandHook([&](const FakeCall& call) {
    if (call.opcode != 5001) return;
    // exchange returns the previous value, so only the first of the three gets fires a barcode.
    if (!fired.exchange(true)) service_.Barcode(BarcodeXml("OH1", "42", "3", "0x41", "41"));
    // Waits at most 500 times 10 ms, about five seconds per get. An agent that held its mutex
    // during the read would use up that time, as the barcode could not be logged.
    for (int i = 0; i < 500 && log_.LinesFrom("Tavrin::LogBarcodeData").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  agent_->RunScheduledTasks();
  service_.WaitForEvents();

  std::vector<std::string> order;
  for (const LogLine& line : log_.Lines()) {
    if (line.source == "Tavrin::LogBarcodeData") order.push_back("barcode");
    if (line.text.rfind("EVENT:STATISTICS:", 0) == 0) order.push_back(line.text);
  }
  const auto statistics = ::testing::StartsWith("EVENT:STATISTICS:");
  // The first read does not return until the barcode is logged, so that line must precede the
  // statistics lines, one for each scanner.
  EXPECT_THAT(order, ElementsAre("barcode", statistics, statistics, statistics));
}

}  // namespace
