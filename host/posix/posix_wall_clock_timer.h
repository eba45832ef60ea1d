#ifndef TAVRIN_HOST_POSIX_POSIX_WALL_CLOCK_TIMER_H_
#define TAVRIN_HOST_POSIX_POSIX_WALL_CLOCK_TIMER_H_

#include <cstdint>

#include "host/wall_clock_timer.h"

// WallClockTimer for Linux: a timerfd on CLOCK_REALTIME armed with
// TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET for the due instant, and an
// eventfd for Wake, both waited for with one poll. The kernel wakes the wait
// when the clock reaches the instant (also right after a step forward past
// it) and when the clock is set (a step back, which the caller answers by
// waiting again for the same instant). Nothing wakes in between.
//
// Thread contract as WallClockTimer's.
class PosixWallClockTimer final : public WallClockTimer {
 public:
  // Throws std::system_error when the descriptors cannot be created.
  PosixWallClockTimer();
  ~PosixWallClockTimer() override;

  void WaitUntil(int64_t due) override;
  void Wake() override;

 private:
  int timer_fd_ = -1;
  int wake_fd_ = -1;
};

#endif  // TAVRIN_HOST_POSIX_POSIX_WALL_CLOCK_TIMER_H_
