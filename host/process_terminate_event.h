#ifndef TAVRIN_HOST_PROCESS_TERMINATE_EVENT_H_
#define TAVRIN_HOST_PROCESS_TERMINATE_EVENT_H_

#include <memory>

// Why the process is about to end.
enum TerminateReason : int {
  SystemShutdown = 0,
  SessionEnd = 1,
  Break = 2,
  ApplicationClose = 3,
  Interrupt = 4,
};

// Receives termination notifications. May be called on a thread of the
// notification source, concurrently with anything else, and more than once:
// implementations only set flags and log.
class ProcessTerminateEventListener {
 public:
  virtual void OnProcessTerminating(TerminateReason reason) = 0;
  virtual ~ProcessTerminateEventListener() = default;
};

// Turns the host's interrupt, close, log-off and shut-down notifications
// into OnProcessTerminating calls. Lives until the process ends.
class ProcessTerminateEvent {
 public:
  ProcessTerminateEvent() = default;
  ProcessTerminateEvent(const ProcessTerminateEvent&) = delete;
  ProcessTerminateEvent& operator=(const ProcessTerminateEvent&) = delete;

  // Starts listening; `listener` is not owned and must outlive the source.
  // Called once.
  virtual void Start(ProcessTerminateEventListener* listener) = 0;

  // Called by the thread that ends the run, after its clean-up. While a
  // notification that ends the process is being handled, waits for the
  // source to end it as the host would (a signal's own end, seen by whoever
  // waits for the process), so that the run's plain exit cannot come first.
  // Returns at once when none is, and when the host will not end the process
  // (the caller then ends it). The default waits for nothing.
  virtual void AwaitTermination() {}

  virtual ~ProcessTerminateEvent() = default;
};

std::unique_ptr<ProcessTerminateEvent> CreateProcessTerminateEvent();

// Call first thing in main, before any thread exists: arranges the process
// so that only the source's own thread receives the termination
// notifications (threads inherit the arrangement when they are created),
// and so that writing to a closed pipe (a console read by a program that
// has ended) fails with an error instead of ending the process.
// Safe to call more than once.
void PrepareProcessTerminateEvent();

#endif  // TAVRIN_HOST_PROCESS_TERMINATE_EVENT_H_
