// NextCronTime per call for schedules an administrator writes, and for the
// worst case, a schedule that never comes due (the search gives up after
// about five years). The reference is one UTC calendar round trip
// (gmtime_r, then timegm) of the same instants: the least work any search
// over calendar fields must do once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "schedule/cron_expression.h"

namespace {

struct Schedule {
  const char* label;
  const char* expression;
  bool never;  // true: NextCronTime must answer -1
};

const Schedule kSchedules[] = {
    {"every second", "* * * * * *", false},
    {"every 15 minutes", "0 */15 * * * *", false},
    {"08:30 and 16:30 on working days", "0 30 8,16 * * MON-FRI", false},
    {"02:00 on the 1st of each month", "0 0 2 1 * *", false},
    {"29 February", "0 0 0 29 FEB *", false},
    {"31 February (never)", "0 0 0 31 FEB *", true},
};

// 1,024 instants spread over 2026, the same in every run.
const std::vector<int64_t>& Instants() {
  static const std::vector<int64_t> instants = [] {
    std::mt19937_64 random(20260101);
    std::uniform_int_distribution<int64_t> offset(0, 365LL * 86400 - 1);
    std::vector<int64_t> values(1024);
    for (int64_t& value : values) value = 1767225600 + offset(random);
    return values;
  }();
  return instants;
}

void BM_NextCronTime(benchmark::State& state) {
  const Schedule& schedule = kSchedules[state.range(0)];
  CronExpression expression{};
  const char* error = nullptr;
  ParseCronExpression(schedule.expression, &expression, &error);
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  const std::vector<int64_t>& instants = Instants();
  size_t i = 0;
  bool wrong = false;
  for (auto _ : state) {
    const int64_t date = instants[i++ & 1023];
    const int64_t next = NextCronTime(&expression, date);
    wrong |= schedule.never ? next != -1 : next <= date;
    benchmark::DoNotOptimize(next);
  }
  state.SetLabel(schedule.label);
  state.SetItemsProcessed(state.iterations());
  if (wrong) state.SkipWithError("NextCronTime gave a wrong answer");
}

void BM_CalendarRoundTrip_Reference(benchmark::State& state) {
  const std::vector<int64_t>& instants = Instants();
  size_t i = 0;
  for (auto _ : state) {
    const time_t date = static_cast<time_t>(instants[i++ & 1023]);
    std::tm fields{};
    gmtime_r(&date, &fields);
    benchmark::DoNotOptimize(timegm(&fields));
  }
  state.SetLabel("gmtime_r + timegm");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_NextCronTime)->DenseRange(0, sizeof kSchedules / sizeof kSchedules[0] - 1);
BENCHMARK(BM_CalendarRoundTrip_Reference);

}  // namespace
