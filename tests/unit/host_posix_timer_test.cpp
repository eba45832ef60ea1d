// The wall-clock timer and the reload request on Linux. Steps of the real
// clock need privileges and would disturb the machine: the timer's answer to
// them (the kernel cancels the timerfd) is left to the booted stage, and the
// agent's answer is tested in the component tests with an injected clock.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "host/reload_request.h"
#include "host/wall_clock_timer.h"
#include "tests/unit/host_posix_support.h"

namespace {

using host_test::ChildEnd;
using host_test::Pipe;
using host_test::RunInChild;
using host_test::WaitForChild;

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(PosixWallClockTimerTest, ReturnsWhenTheWallClockReachesTheDueTime) {
  const std::unique_ptr<WallClockTimer> timer = CreateWallClockTimer();
  // A due time in the past: at once.
  timer->WaitUntil(0);
  timer->WaitUntil(WallSeconds() - 5);
  // One in the future: not before the clock shows it. The loop allows for a
  // wake-up that the caller would answer by waiting again.
  const int64_t due = WallSeconds() + 1;
  while (WallSeconds() < due) timer->WaitUntil(due);
  EXPECT_GE(WallSeconds(), due);
}

TEST(PosixWallClockTimerTest, WakeEndsAWaitOrTheNextOne) {
  const std::unique_ptr<WallClockTimer> timer = CreateWallClockTimer();
  // Before the wait: the wait returns at once, even one without a due time.
  timer->Wake();
  timer->WaitUntil(-1);
  // During it, from another thread (a day away, so only the wake can end it).
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    timer->Wake();
  });
  timer->WaitUntil(WallSeconds() + 86400);
  waker.join();
  // Two wakes count as one: the wait after the woken one waits again.
  timer->Wake();
  timer->Wake();
  timer->WaitUntil(-1);
  const int64_t due = WallSeconds() + 1;
  timer->WaitUntil(due);
  EXPECT_GE(WallSeconds(), due);
}

class PipeReloadListener : public ReloadRequestListener {
 public:
  explicit PipeReloadListener(const Pipe& pipe) : pipe_(pipe) {}
  void OnReloadRequested() override { pipe_.WriteByte('L'); }

 private:
  const Pipe& pipe_;
};

TEST(PosixReloadRequestSourceTest, SigusrOneAsksForAReloadAndEndsNothing) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  const pid_t pid = RunInChild([&] {
    pipe.CloseRead();
    PrepareReloadRequestSource();
    // A request before the source listens waits for it.
    ::kill(::getpid(), SIGUSR1);
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    std::unique_ptr<ReloadRequestSource> source = CreateReloadRequestSource();
    PipeReloadListener listener(pipe);
    source->Start(&listener);
    pipe.WriteByte('R');
    for (;;) ::pause();
    return 0;
  });
  pipe.CloseWrite();
  // The early request and the start, in either order.
  const int first = pipe.ReadByte();
  const int second = pipe.ReadByte();
  EXPECT_TRUE((first == 'L' && second == 'R') || (first == 'R' && second == 'L'))
      << first << " " << second;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    EXPECT_EQ(pipe.ReadByte(), 'L');
  }
  ::kill(pid, SIGKILL);
  const ChildEnd end = WaitForChild(pid);
  EXPECT_TRUE(end.signaled);
  EXPECT_EQ(end.signal, SIGKILL);
}

}  // namespace
