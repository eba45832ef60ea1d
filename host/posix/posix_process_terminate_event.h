#ifndef TAVRIN_HOST_POSIX_POSIX_PROCESS_TERMINATE_EVENT_H_
#define TAVRIN_HOST_POSIX_POSIX_PROCESS_TERMINATE_EVENT_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/process_terminate_event.h"

// ProcessTerminateEvent for Linux: the termination signals, taken by one
// thread of the source with sigwait (never in an asynchronous handler):
//
//   SIGINT -> Interrupt        SIGQUIT -> Break        SIGHUP -> SessionEnd
//   SIGTERM -> ApplicationClose                        SIGPWR -> SystemShutdown
//
// After the listener returns, the process ends as the signal would have
// ended it (default action; SIGQUIT may leave a core dump), just as the
// console events of other hosts end the process after their handlers.
//
// A signal that is ignored when the process starts (nohup ignores SIGHUP, a
// shell ignores SIGINT and SIGQUIT for background jobs) stays ignored: it is
// neither blocked nor waited for.
//
// The signals must be blocked in every thread, or one that does not block
// them receives them and dies without a notification: main calls
// PrepareProcessTerminateEvent() (which blocks them in the calling thread)
// before any thread starts. Start blocks them in its calling thread too.
//
// Thread contract: Start and the destructor on one thread; the listener is
// called on the source's own thread, one notification at a time;
// AwaitTermination on any other thread.
class PosixProcessTerminateEvent final : public ProcessTerminateEvent {
 public:
  PosixProcessTerminateEvent() = default;
  // Stops the signal thread (a run never gets here: the source lives until
  // the process ends). A signal that arrives while it stops may be lost.
  ~PosixProcessTerminateEvent() override;

  // Starts the signal thread. Later calls do nothing.
  void Start(ProcessTerminateEventListener* listener) override;

  // Waits while a signal's notification runs and its default action is
  // taken; returns only when the system discarded the signal.
  void AwaitTermination() override;

 private:
  void WaitForSignals();

  ProcessTerminateEventListener* listener_ = nullptr;
  std::mutex ending_mutex_;
  std::condition_variable ending_changed_;
  bool ending_ = false;  // from before the listener until the signal is discarded
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

#endif  // TAVRIN_HOST_POSIX_POSIX_PROCESS_TERMINATE_EVENT_H_
