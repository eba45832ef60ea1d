#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/posix/posix_process_terminate_event.h"
#include "tests/unit/host_posix_support.h"

namespace {

using host_test::ChildEnd;
using host_test::Pipe;
using host_test::RunInChild;
using host_test::WaitForChild;

// Writes each reason as one digit to a pipe.
class PipeListener : public ProcessTerminateEventListener {
 public:
  PipeListener(const Pipe& pipe, bool throws) : pipe_(pipe), throws_(throws) {}
  void OnProcessTerminating(TerminateReason reason) override {
    pipe_.WriteByte(static_cast<char>('0' + reason));
    if (throws_) throw std::runtime_error("listener failed");
  }

 private:
  const Pipe& pipe_;
  bool throws_;
};

struct ChildOptions {
  std::function<void()> before_prepare;  // runs first in the child
  bool listener_throws = false;
};

// A child arranged as the program is: signals prepared first, another thread
// started afterwards (as the service client's is), then the source started.
// It reports 'R' once listening, then waits for ever. The parent keeps only
// the read end, so a dead child shows as end of file.
pid_t StartListeningChild(Pipe& pipe, const ChildOptions& options) {
  const pid_t pid = RunInChild([&] {
    pipe.CloseRead();
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump core
    if (options.before_prepare) options.before_prepare();
    PrepareProcessTerminateEvent();
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    std::unique_ptr<ProcessTerminateEvent> source = CreateProcessTerminateEvent();
    PipeListener listener(pipe, options.listener_throws);
    source->Start(&listener);
    pipe.WriteByte('R');
    for (;;) ::pause();
    return 0;
  });
  pipe.CloseWrite();
  return pid;
}

TEST(PosixProcessTerminateEventTest, EachSignalNotifiesItsReasonThenEndsTheProcessByIt) {
  struct Case {
    int signal;
    TerminateReason reason;
  };
  const Case cases[] = {
      {SIGINT, Interrupt},         {SIGQUIT, Break},           {SIGHUP, SessionEnd},
      {SIGTERM, ApplicationClose}, {SIGPWR, SystemShutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    Pipe pipe;
    const pid_t child = StartListeningChild(pipe, {});
    ASSERT_EQ(pipe.ReadByte(), 'R');
    ASSERT_EQ(::kill(child, c.signal), 0);
    // Exactly one notification, then the child is gone.
    EXPECT_EQ(pipe.ReadAll(), std::string(1, static_cast<char>('0' + c.reason)));
    const ChildEnd end = WaitForChild(child);
    EXPECT_TRUE(end.signaled);
    EXPECT_EQ(end.signal, c.signal);
  }
}

TEST(PosixProcessTerminateEventTest, ListenerThatThrowsStillEndsTheProcess) {
  Pipe pipe;
  ChildOptions options;
  options.listener_throws = true;
  const pid_t child = StartListeningChild(pipe, options);
  ASSERT_EQ(pipe.ReadByte(), 'R');
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_EQ(pipe.ReadAll(), "3");
  const ChildEnd end = WaitForChild(child);
  EXPECT_TRUE(end.signaled);
  EXPECT_EQ(end.signal, SIGTERM);
}

// nohup ignores SIGHUP, a shell ignores SIGINT for background jobs: such a
// signal must neither notify nor end the process.
TEST(PosixProcessTerminateEventTest, SignalIgnoredAtStartStaysIgnored) {
  for (const int ignored : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(ignored));
    Pipe pipe;
    ChildOptions options;
    options.before_prepare = [ignored] { ::signal(ignored, SIG_IGN); };
    const pid_t child = StartListeningChild(pipe, options);
    ASSERT_EQ(pipe.ReadByte(), 'R');
    // An ignored signal is discarded when sent, so the SIGTERM after it is
    // the first one the child can see.
    ASSERT_EQ(::kill(child, ignored), 0);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(pipe.ReadAll(), "3");
    const ChildEnd end = WaitForChild(child);
    EXPECT_TRUE(end.signaled);
    EXPECT_EQ(end.signal, SIGTERM);
  }
}

// The run's own end races the signal's: the listener wakes the main loop,
// which cleans up and returns. Waiting for the source must let the signal end
// the process, however slow the notification is to finish.
TEST(PosixProcessTerminateEventTest, RunThatEndsOnTheNotificationStillEndsByTheSignal) {
  // Sets the flag, then takes its time, as a listener that logs may.
  class SlowListener : public ProcessTerminateEventListener {
   public:
    void OnProcessTerminating(TerminateReason) override {
      notified.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::atomic<bool> notified{false};
  };
  for (const bool signalled : {true, false}) {
    SCOPED_TRACE(signalled ? "stopped by SIGTERM" : "no signal");
    Pipe pipe;
    const pid_t child = RunInChild([&] {
      pipe.CloseRead();
      PrepareProcessTerminateEvent();
      SlowListener listener;
      std::unique_ptr<ProcessTerminateEvent> source = CreateProcessTerminateEvent();
      source->Start(&listener);
      pipe.WriteByte('R');
      while (signalled && !listener.notified.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      source->AwaitTermination();
      // As the program's main returns: the source is never destroyed (its
      // destructor would wait for the notification itself).
      ::_exit(7);
      return 0;
    });
    pipe.CloseWrite();
    ASSERT_EQ(pipe.ReadByte(), 'R');
    if (signalled) ASSERT_EQ(::kill(child, SIGTERM), 0);
    const ChildEnd end = WaitForChild(child);
    if (signalled) {
      EXPECT_TRUE(end.signaled);
      EXPECT_EQ(end.signal, SIGTERM);
    } else {
      EXPECT_TRUE(end.exited);
      EXPECT_EQ(end.exit_code, 7);
    }
  }
}

TEST(PosixProcessTerminateEventTest, DestroyingTheSourceStopsItsThreadQuietly) {
  for (const bool term_ignored : {false, true}) {
    SCOPED_TRACE(term_ignored ? "SIGTERM ignored" : "default dispositions");
    Pipe pipe;
    const pid_t child = RunInChild([&] {
      pipe.CloseRead();
      if (term_ignored) ::signal(SIGTERM, SIG_IGN);
      PrepareProcessTerminateEvent();
      PipeListener listener(pipe, false);
      auto source = CreateProcessTerminateEvent();
      source->Start(&listener);
      source->Start(&listener);  // a second start changes nothing
      source.reset();
      return 0;
    });
    pipe.CloseWrite();
    EXPECT_EQ(pipe.ReadAll(), "");  // no notification
    const ChildEnd end = WaitForChild(child);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_code, 0);
  }
}

}  // namespace
