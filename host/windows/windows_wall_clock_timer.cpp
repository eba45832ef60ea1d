// WallClockTimer for Windows: a condition variable. The wait re-checks the
// wall clock at least once a minute, so a step of the clock delays a due
// instant by a minute at most (Windows announces steps only to windows that
// listen for WM_TIMECHANGE, which this agent's loop has none of).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/wall_clock_timer.h"

namespace {

constexpr int64_t kRecheckSeconds = 60;

class WindowsWallClockTimer final : public WallClockTimer {
 public:
  void WaitUntil(int64_t due) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!woken_) {
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      if (due < 0) {
        wake_.wait(lock, [this] { return woken_; });
      } else if (due > now) {
        // Measured on the steady clock, in pieces no longer than the
        // re-check: the caller reads the wall clock after each piece.
        wake_.wait_for(lock, std::chrono::seconds(std::min(due - now, kRecheckSeconds)),
                       [this] { return woken_; });
      }
    }
    woken_ = false;
  }

  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<WallClockTimer> CreateWallClockTimer() {
  return std::make_unique<WindowsWallClockTimer>();
}
