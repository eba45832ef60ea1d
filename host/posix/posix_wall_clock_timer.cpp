#include "host/posix/posix_wall_clock_timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

namespace {

std::system_error LastError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::unique_ptr<WallClockTimer> CreateWallClockTimer() {
  return std::make_unique<PosixWallClockTimer>();
}

PosixWallClockTimer::PosixWallClockTimer() {
  timer_fd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd_ < 0) throw LastError("timerfd_create(CLOCK_REALTIME)");
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const std::system_error error = LastError("eventfd");
    close(timer_fd_);
    throw error;
  }
}

PosixWallClockTimer::~PosixWallClockTimer() {
  close(wake_fd_);
  close(timer_fd_);
}

void PosixWallClockTimer::WaitUntil(int64_t due) {
  if (due >= 0) {
    // Absolute, so that the kernel fires it when the wall clock reaches
    // `due` whatever steps come between; cancelled when the clock is set, so
    // that the caller sees a step at once. A `due` already past fires at
    // once.
    itimerspec expiry{};
    expiry.it_value.tv_sec = static_cast<time_t>(due);
    // An all-zero value would disarm the timer: the epoch itself is one
    // nanosecond later, still long past.
    if (due == 0) expiry.it_value.tv_nsec = 1;
    if (timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry,
                        nullptr) != 0) {
      // Without the timer, return: the caller reads the clock and waits
      // again, which would spin; this cannot fail for a valid descriptor and
      // an instant >= 0, so treat it as the system's fault.
      throw LastError("timerfd_settime");
    }
  }
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}};
  const nfds_t count = due >= 0 ? 2 : 1;
  for (;;) {
    const int ready = poll(fds, count, -1);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) throw LastError("poll");
  }
  // Consume what fired. A read of the timer after a clock step fails with
  // ECANCELED and re-arms nothing: the next wait sets it again.
  uint64_t value = 0;
  if (fds[0].revents != 0) (void)!read(wake_fd_, &value, sizeof value);
  if (count == 2 && fds[1].revents != 0) (void)!read(timer_fd_, &value, sizeof value);
  if (due >= 0) {
    const itimerspec off{};
    timerfd_settime(timer_fd_, 0, &off, nullptr);
  }
}

void PosixWallClockTimer::Wake() {
  const uint64_t one = 1;
  // A full counter (never, in practice) still leaves it readable: the wait
  // ends all the same.
  (void)!write(wake_fd_, &one, sizeof one);
}
