// The bound on each scanner's scans and problem lines, on a clock of the
// test's own.

#include "ombreld/devices/rate_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TokenBucket, ABurstThenTheRateAndNeverMoreThanTheBurstSaved) {
  TokenBucket bucket(10, 5);  // 10 a second, 5 at once
  int taken = 0;
  for (int i = 0; i < 8; ++i) taken += bucket.Take(1000);
  EXPECT_EQ(taken, 5);
  EXPECT_FALSE(bucket.Take(1099));  // 0.99 of a token
  EXPECT_TRUE(bucket.Take(1100));
  EXPECT_FALSE(bucket.Take(1100));
  // A long pause saves no more than the burst.
  taken = 0;
  for (int i = 0; i < 20; ++i) taken += bucket.Take(60000);
  EXPECT_EQ(taken, 5);
  // A clock that steps back gives nothing back nor takes anything.
  EXPECT_FALSE(bucket.Take(59000));
  EXPECT_TRUE(bucket.Take(60100));
}

TEST(TokenBucket, RateZeroIsNoBound) {
  TokenBucket bucket(0, 1);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(bucket.Take(0));
}

TEST(DeviceRateLimit, DropsPastTheBoundAndSumsThemUpOncePerInterval) {
  DeviceRateLimit::Limits limits;
  limits.scans_per_second = 2;
  limits.scan_burst = 3;
  limits.problems_per_second = 1;
  limits.problem_burst = 1;
  limits.summary_interval_ms = 10000;
  DeviceRateLimit limit(limits);
  EXPECT_EQ(limit.SummaryDue(), -1);

  // A flood of 100 scans and 4 problems within 1 ms at t = 5 s.
  int scans = 0, problems = 0;
  for (int i = 0; i < 100; ++i) scans += limit.AdmitScan(5000);
  for (int i = 0; i < 4; ++i) problems += limit.AdmitProblem(5001);
  EXPECT_EQ(scans, 3);
  EXPECT_EQ(problems, 1);
  EXPECT_EQ(limit.SummaryDue(), 15000);
  EXPECT_EQ(limit.Summary(14999, false), "");  // not yet: one line per interval
  // The flood goes on, at the rate: 2 scans a second pass.
  scans = 0;
  for (int t = 5001; t <= 14999; t += 10) scans += limit.AdmitScan(t);
  EXPECT_EQ(scans, 19);
  EXPECT_EQ(limit.Summary(15000, false),
            "dropped 1078 scans and 3 problem lines in the last 10 s (rate limit: 2 scans a "
            "second after a burst of 3, 1 problem line a second after 1)");
  EXPECT_EQ(limit.Summary(15000, true), "");  // said once
  EXPECT_EQ(limit.SummaryDue(), -1);

  // The device leaves in the middle of the next interval: said at once.
  while (limit.AdmitScan(15001)) {
  }
  EXPECT_EQ(limit.Summary(15500, true),
            "dropped 1 scan in the last 1 s (rate limit: 2 scans a second after a burst of 3, "
            "1 problem line a second after 1)");
}

}  // namespace
