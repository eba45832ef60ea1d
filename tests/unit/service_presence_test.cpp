// ServicePresence: one warning per loss, one notice with the outage's length
// when the service is back, nothing for a service that was never there.

#include "service/service_presence.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/system_log.h"

// This test's system log (linked in place of the host's): lines are kept.
namespace {
std::vector<std::string> system_log;
std::vector<std::string> TakeSystemLog() { return std::exchange(system_log, {}); }
}  // namespace
void WriteSystemLogWarning(const std::string& text) noexcept {
  system_log.push_back("warning: " + text);
}
void WriteSystemLogNotice(const std::string& text) noexcept {
  system_log.push_back("notice: " + text);
}

namespace {

using std::chrono::milliseconds;
using Clock = ServicePresence::Clock;

TEST(ServicePresenceTest, OneWarningPerLossAndOneNoticeWithTheOutage) {
  TakeSystemLog();
  ServicePresence presence;
  const Clock::time_point t0{};
  // The agent started before its service: not a loss.
  presence.Absent(t0);
  presence.Present(t0 + milliseconds(100));
  EXPECT_TRUE(TakeSystemLog().empty());

  // Lost (the bus and the name both say so), then back.
  presence.Absent(t0 + milliseconds(1000));
  presence.Absent(t0 + milliseconds(1500));
  presence.Present(t0 + milliseconds(75000));
  presence.Present(t0 + milliseconds(76000));
  EXPECT_EQ(TakeSystemLog(),
            (std::vector<std::string>{
                "warning: Lost the Ombrel service: no scanner events are logged until it is back",
                "notice: The Ombrel service is back after 1 min 14 s; scanner events are logged "
                "again"}));

  // A second outage is reported again, measured from its own start.
  presence.Absent(t0 + milliseconds(80000));
  presence.Present(t0 + milliseconds(80400));
  const std::vector<std::string> second = TakeSystemLog();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1],
            "notice: The Ombrel service is back after 0.4 s; scanner events are logged again");
}

TEST(ServicePresenceTest, OutageLengthsReadAsAPersonWouldSayThem) {
  const std::pair<long long, const char*> cases[] = {
      {-5, "0.0 s"},         {0, "0.0 s"},           {999, "0.9 s"},
      {9999, "9.9 s"},       {10000, "10 s"},        {59999, "59 s"},
      {60000, "1 min 0 s"},  {3599999, "59 min 59 s"}, {3600000, "1 h 0 min"},
      {90061000, "25 h 1 min"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(FormatOutage(milliseconds(ms)), text) << ms;
}

}  // namespace
