#include "host/posix/posix_process_terminate_event.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <system_error>

namespace {

struct SignalReason {
  int signal;
  TerminateReason reason;
};

constexpr SignalReason kSignalReasons[] = {
    {SIGINT, Interrupt},         {SIGQUIT, Break},           {SIGHUP, SessionEnd},
    {SIGTERM, ApplicationClose}, {SIGPWR, SystemShutdown},
};

// The termination signals that are not ignored. Dispositions do not change
// between PrepareProcessTerminateEvent and the thread's start, so every
// caller computes the same set.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const SignalReason& entry : kSignalReasons) {
    struct sigaction current;
    if (sigaction(entry.signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      continue;
    }
    sigaddset(&set, entry.signal);
  }
  return set;
}

void BlockInThisThread(const sigset_t& set) { pthread_sigmask(SIG_BLOCK, &set, nullptr); }

// Ends the process as `signal` would have: default action, unblocked in this
// thread only, raised at this thread. Raising it while it stays blocked would
// leave it pending for ever. Returns only when the system discards the
// signal (as it does for the first process of a PID namespace); the signal
// is then blocked again and the run ends through the listener's stop.
void EndProcessAsSignalWould(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

}  // namespace

void PrepareProcessTerminateEvent() {
  const sigset_t set = WatchedSignals();
  BlockInThisThread(set);
  // A console that goes away (`tavrin --show | head -1`) is no reason to
  // end: the write fails with EPIPE instead, and the other sinks still get
  // the line.
  signal(SIGPIPE, SIG_IGN);
}

std::unique_ptr<ProcessTerminateEvent> CreateProcessTerminateEvent() {
  return std::make_unique<PosixProcessTerminateEvent>();
}

PosixProcessTerminateEvent::~PosixProcessTerminateEvent() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // A thread-directed signal of the waited set wakes sigwait in that thread
  // only; the flag tells the thread that it is no notification. The thread
  // keeps SIGTERM blocked, so this cannot end it or the process.
  pthread_kill(thread_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  thread_.join();
}

void PosixProcessTerminateEvent::Start(ProcessTerminateEventListener* listener) {
  if (thread_.joinable()) return;
  listener_ = listener;
  const sigset_t watched = WatchedSignals();
  // The new thread inherits the mask it is created with, so nothing that it
  // waits for can slip through before its first sigwait. That includes the
  // destructor's wake-up SIGTERM, which an ignored SIGTERM would otherwise
  // discard; this thread keeps SIGTERM blocked only when it is watched.
  sigset_t thread_mask = watched;
  sigaddset(&thread_mask, SIGTERM);
  sigset_t caller_mask;
  pthread_sigmask(SIG_BLOCK, &thread_mask, &caller_mask);
  try {
    thread_ = std::thread(&PosixProcessTerminateEvent::WaitForSignals, this);
  } catch (const std::system_error&) {
    // Nobody would take the signals: let this thread receive them with their
    // default action, so that they still end the process (without a
    // notification) instead of staying pending for ever.
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
    return;
  }
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  BlockInThisThread(watched);
}

void PosixProcessTerminateEvent::WaitForSignals() {
  const sigset_t watched = WatchedSignals();
  // Blocked since this thread's creation (Start). When SIGTERM is ignored for
  // the process it is blocked in this thread only, so the only SIGTERM that
  // can be pending here is the destructor's, directed at this thread.
  sigset_t wait_set = watched;
  sigaddset(&wait_set, SIGTERM);
  for (;;) {
    int signal = 0;
    if (sigwait(&wait_set, &signal) != 0) continue;
    if (stopping_.load()) return;
    if (sigismember(&watched, signal) != 1) continue;
    // Set before the listener runs: the listener is what lets the run end.
    {
      std::lock_guard<std::mutex> lock(ending_mutex_);
      ending_ = true;
    }
    for (const SignalReason& entry : kSignalReasons) {
      if (entry.signal != signal || listener_ == nullptr) continue;
      try {
        listener_->OnProcessTerminating(entry.reason);
      } catch (...) {
        // The process ends all the same; nothing may escape this thread.
      }
    }
    EndProcessAsSignalWould(signal);
    {
      std::lock_guard<std::mutex> lock(ending_mutex_);
      ending_ = false;
    }
    ending_changed_.notify_all();
  }
}

void PosixProcessTerminateEvent::AwaitTermination() {
  std::unique_lock<std::mutex> lock(ending_mutex_);
  ending_changed_.wait(lock, [this] { return !ending_; });
}
