#ifndef TAVRIN_HOST_WALL_CLOCK_TIMER_H_
#define TAVRIN_HOST_WALL_CLOCK_TIMER_H_

#include <cstdint>
#include <memory>

// Waits for an instant of the wall clock (the system's time of day), not for
// a duration: schedules name instants, and the wall clock may be stepped
// (NTP on a machine that was off, an administrator, a virtual machine
// resumed) while the agent waits. A wait that measured a duration would then
// wake an hour late after a step forward, or early after a step back.
//
// Thread contract: WaitUntil on one thread at a time (the main loop); Wake
// from any thread, also from a signal-receiving thread, at any time.
class WallClockTimer {
 public:
  WallClockTimer() = default;
  WallClockTimer(const WallClockTimer&) = delete;
  WallClockTimer& operator=(const WallClockTimer&) = delete;
  virtual ~WallClockTimer() = default;

  // Returns once the wall clock has reached `due` (seconds since 1970-01-01
  // 00:00:00 UTC), once Wake was called, or once the clock was set, whichever
  // comes first; `due` < 0 waits for Wake alone. It may also return early for
  // reasons of its own (the Windows side re-checks at least once a minute),
  // so the caller reads the clock again and waits again when it is not due.
  // A Wake that comes while no wait runs makes the next wait return at once.
  // No time passes in polling: between those events the thread sleeps.
  virtual void WaitUntil(int64_t due) = 0;

  // Ends the current wait, or the next one if none runs.
  virtual void Wake() = 0;
};

// Linux: a timerfd on CLOCK_REALTIME (absolute, cancelled when the clock is
// set) and an eventfd for Wake. Windows: a condition variable, re-checked at
// least once a minute. Throws std::system_error when the system refuses the
// descriptors.
std::unique_ptr<WallClockTimer> CreateWallClockTimer();

#endif  // TAVRIN_HOST_WALL_CLOCK_TIMER_H_
