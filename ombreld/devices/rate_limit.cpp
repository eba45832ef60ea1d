/*
 * Bounds how many scans and problem lines are let through and keeps count of the rest. Scans and
 * problems draw on separate token buckets, so a flood of one does not use up the other's
 * allowance. The first refusal of either kind starts the summary interval; Summary then reports
 * both counts in one line and clears them, which ends the interval. Times passed in must come from
 * one clock, since refills are computed from the difference between calls.
 */
#include "ombreld/devices/rate_limit.h"

#include <algorithm>

// A burst below 1 is raised to 1, because Take needs a whole token and would otherwise refuse
// everything.
TokenBucket::TokenBucket(double rate_per_second, double burst)
    : rate_(rate_per_second), burst_(std::max(burst, 1.0)), tokens_(burst_) {}

bool TokenBucket::Take(int64_t now_ms) {
  if (rate_ <= 0) return true;
  if (last_ms_ >= 0 && now_ms > last_ms_) {
    // At 50 tokens a second, 30 ms add 1.5; fractions are kept for later calls.
    tokens_ = std::min(burst_, tokens_ + rate_ * static_cast<double>(now_ms - last_ms_) / 1000.0);
  }
  // A time earlier than the last one adds nothing and does not move the mark back, so no period is
  // credited twice.
  if (last_ms_ < 0 || now_ms > last_ms_) last_ms_ = now_ms;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

bool TokenBucket::Ready(int64_t now_ms) const {
  if (rate_ <= 0 || last_ms_ < 0) return true;
  const double elapsed = now_ms > last_ms_ ? static_cast<double>(now_ms - last_ms_) : 0.0;
  return std::min(burst_, tokens_ + rate_ * elapsed / 1000.0) >= 1.0;
}

DeviceRateLimit::DeviceRateLimit(const Limits& limits)
    : limits_(limits),
      scans_(limits.scans_per_second, limits.scan_burst),
      problems_(limits.problems_per_second, limits.problem_burst) {}

bool DeviceRateLimit::AdmitScan(int64_t now_ms) {
  if (scans_.Take(now_ms)) return true;
  if (first_drop_ms_ < 0) first_drop_ms_ = now_ms;
  ++dropped_scans_;
  return false;
}

bool DeviceRateLimit::AdmitProblem(int64_t now_ms) {
  if (problems_.Take(now_ms)) return true;
  if (first_drop_ms_ < 0) first_drop_ms_ = now_ms;
  ++dropped_problems_;
  return false;
}

int64_t DeviceRateLimit::SummaryDue() const {
  return first_drop_ms_ < 0 ? -1 : first_drop_ms_ + limits_.summary_interval_ms;
}

std::string DeviceRateLimit::Summary(int64_t now_ms, bool final) {
  if (first_drop_ms_ < 0 || (!final && now_ms < SummaryDue())) return "";
  const auto plural = [](int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string what;
  if (dropped_scans_ > 0) what = plural(dropped_scans_, "scan", "scans");
  if (dropped_problems_ > 0) {
    if (!what.empty()) what += " and ";
    what += plural(dropped_problems_, "problem line", "problem lines");
  }
  // Rounds up: 9200 ms gives 10 s, and a drop in the current millisecond gives 1.
  const int64_t seconds = std::max<int64_t>(1, (now_ms - first_drop_ms_ + 999) / 1000);
  std::string summary = "dropped " + what + " in the last " + std::to_string(seconds) +
                        " s (rate limit: " + std::to_string(limits_.scans_per_second) +
                        " scans a second after a burst of " + std::to_string(limits_.scan_burst) +
                        ", " + std::to_string(limits_.problems_per_second) +
                        " problem line a second after " + std::to_string(limits_.problem_burst) + ")";
  dropped_scans_ = 0;
  dropped_problems_ = 0;
  first_drop_ms_ = -1;
  return summary;
}
