// Scheduled reads when the wall clock is stepped: each due time runs once,
// when the clock reaches it, however the clock gets there.

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "tests/component/agent_fixture.h"

namespace {

using ::testing::ElementsAreArray;

constexpr int64_t kReachDue = std::numeric_limits<int64_t>::min();

struct ClockStepCase {
  const char* name;
  // Where each wait leaves the clock, in seconds from the start: kReachDue
  // for a wait that lasts until the due time, any other value for a step of
  // the clock that ends the wait (as the platform's timer is cancelled).
  std::vector<int64_t> waits;
  int64_t step_during_read;  // seconds the clock moves during the read
  std::vector<int64_t> reads_at;  // the clock at each read, from the start
  int64_t next_run;               // after the step, from the start
};

void PrintTo(const ClockStepCase& c, std::ostream* out) { *out << c.name; }

class ClockStepTest : public AgentTest, public ::testing::WithParamInterface<ClockStepCase> {};

TEST_P(ClockStepTest, EachDueTimeRunsOnceWhenTheClockReachesIt) {
  const ClockStepCase& c = GetParam();
  service_.AddScanner({"1", "OH1", "42", "OMLINK", "G1", "D1", "F1", "CFG1", {}});
  // Hourly, from 2026-01-01T00:00:00Z: first due at +3600.
  WriteConfig(Element("get-statistics", true, Group("", "", "0 0 * * * *", "533")));
  AgentEnvironment environment = Environment();
  size_t wait = 0;
  std::vector<int64_t> dues;
  environment.wait_until = [&](int64_t due) {
    dues.push_back(due - kStart);
    const int64_t to = wait < c.waits.size() ? c.waits[wait++] : kReachDue;
    now_ = to == kReachDue ? std::max(now_.load(), due) : kStart + to;
  };
  agent_ = std::make_unique<Tavrin>(environment);
  // From here on, only the scheduled read asks for attributes.
  std::vector<int64_t> reads;
  service_.SetCommandHook([&](const FakeCall& call) {
    if (call.opcode != 5001) return;
    reads.push_back(now_ - kStart);
    now_ += c.step_during_read;
  });
  agent_->CreateGetStatisticsTasks();
  agent_->RunScheduledTasks();

  EXPECT_THAT(reads, ElementsAreArray(c.reads_at));
  // Every wait was for the same instant: a step never moves a due time.
  for (const int64_t due : dues) EXPECT_EQ(due, 3600);
  ASSERT_EQ(agent_->TasksSnapshot().size(), 1u);
  EXPECT_EQ(agent_->TasksSnapshot()[0].next_run - kStart, c.next_run);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ClockStepTest,
    ::testing::Values(
        // No step: the read runs at its due time.
        ClockStepCase{"NoStep", {kReachDue}, 0, {3600}, 7200},
        // An hour ahead during the wait: past the due time, it runs at once.
        ClockStepCase{"ForwardPastDue", {3600 + 1200}, 0, {4800}, 7200},
        // Ahead, but not to the due time: it waits on for the rest.
        ClockStepCase{"ForwardNotPastDue", {3000, kReachDue}, 0, {3600}, 7200},
        // An hour back during the wait: never early, it waits again.
        ClockStepCase{"BackAnHour", {-3600, kReachDue}, 0, {3600}, 7200},
        // 30 s back right after the read: the same due time does not come
        // round a second time.
        ClockStepCase{"Back30SecondsAfterARun", {kReachDue}, -30, {3600}, 7200},
        // An hour back after the read: the next due time is still the next
        // one, not the one that just ran.
        ClockStepCase{"BackAnHourAfterARun", {kReachDue}, -3600, {3600}, 7200}),
    [](const ::testing::TestParamInfo<ClockStepCase>& info) { return info.param.name; });

}  // namespace
