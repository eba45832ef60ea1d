#ifndef TAVRIN_OMBRELD_DEVICES_RATE_LIMIT_H_
#define TAVRIN_OMBRELD_DEVICES_RATE_LIMIT_H_

#include <cstdint>
#include <string>

// A token bucket: `rate` tokens a second, held up to `burst`; it starts
// full. A rate of 0 means no bound. Times are the caller's (milliseconds of
// a monotonic clock), so tests drive it with a clock of their own.
//
// Thread contract: single-threaded.
class TokenBucket {
 public:
  TokenBucket(double rate_per_second, double burst);
  // Takes one token when there is one.
  bool Take(int64_t now_ms);
  // Whether Take would succeed now, without taking.
  bool Ready(int64_t now_ms) const;

 private:
  double rate_;
  double burst_;
  double tokens_;
  int64_t last_ms_ = -1;
};

// The bound on what one scanner may put out: its scans and its problem
// lines (bad reports, scans too long), so that a device sending thousands of
// reports a second cannot roll the agent's logs over or make the journal
// suppress ombreld's own lines. What it drops is told in one summary line
// per interval: "dropped 1200 scans and 3 problem lines in the last 10 s
// (rate limit: ...)".
//
// Thread contract: single-threaded.
class DeviceRateLimit {
 public:
  struct Limits {
    int scans_per_second = 50;  // 0: no bound on scans
    int scan_burst = 500;
    int problems_per_second = 1;
    int problem_burst = 20;
    int64_t summary_interval_ms = 10000;
  };

  explicit DeviceRateLimit(const Limits& limits);

  bool AdmitScan(int64_t now_ms);
  bool AdmitProblem(int64_t now_ms);

  // The summary of what was dropped since the last one, when an interval
  // has passed since the first drop it covers, or at once with `final` (the
  // device left); empty when nothing is due.
  std::string Summary(int64_t now_ms, bool final);
  // When the next summary is due, or -1 when nothing was dropped.
  int64_t SummaryDue() const;

 private:
  Limits limits_;
  TokenBucket scans_;
  TokenBucket problems_;
  int64_t dropped_scans_ = 0;
  int64_t dropped_problems_ = 0;
  int64_t first_drop_ms_ = -1;
};

#endif  // TAVRIN_OMBRELD_DEVICES_RATE_LIMIT_H_
