#ifndef TAVRIN_HOST_WINDOWS_WINDOWS_PROCESS_TERMINATE_EVENT_H_
#define TAVRIN_HOST_WINDOWS_WINDOWS_PROCESS_TERMINATE_EVENT_H_

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

#include "host/process_terminate_event.h"

// ProcessTerminateEvent for Windows. Two paths call the listener:
//
//   console control handler        CTRL_C_EVENT -> Interrupt
//                                  CTRL_BREAK_EVENT -> Break
//                                  CTRL_CLOSE_EVENT -> ApplicationClose
//                                  CTRL_LOGOFF_EVENT -> SessionEnd
//                                  CTRL_SHUTDOWN_EVENT -> SystemShutdown
//   hidden window "myclass",       WM_QUERYENDSESSION -> SystemShutdown (answers 1)
//   titled "title", on a thread    WM_CLOSE -> ApplicationClose (answers 1; the
//   of its own                       window stays)
//
// The console handler answers FALSE, so the system's default handler ends
// the process right after the listener returns (interrupt, break, console
// close). The window path ends nothing: the agent's loop stops by itself.
//
// The handler and the window procedure take no context, so they reach the
// source through one process-wide pointer, written by Start (and by the
// window thread, to the same object) before either path can fire.
//
// Thread contract: Start and the destructor on one thread. The listener is
// called on the window thread and on the system's console-event threads,
// possibly at the same time and more than once.
class WindowsProcessTerminateEvent final : public ProcessTerminateEvent {
 public:
  WindowsProcessTerminateEvent() = default;
  // Removes the console handler, ends the window thread (its window goes with
  // it) and unregisters the class. A run never gets here.
  ~WindowsProcessTerminateEvent() override;

  // Keeps the listener, launches the window thread and installs the console
  // handler. Later calls do nothing.
  void Start(ProcessTerminateEventListener* listener) override;

  // The console handler's mapping, for the handler itself and for tests:
  // calls the listener for the five control types above and answers FALSE
  // (0) for every type.
  static int HandleConsoleControl(unsigned long control_type);

  // The window once created (HWND), else null; for tests.
  void* window() const;
  // Blocks until the window thread has created its window or given up
  // trying; true when the window exists. For tests.
  bool WaitUntilWindowReady();

 private:
  void RunWindowThread();
  void Notify(TerminateReason reason);

  // Window procedure and console handler: plain functions of the platform's
  // signatures, defined in the .cpp.
  friend struct WindowsTerminateCallbacks;

  std::future<void> window_thread_;
  ProcessTerminateEventListener* listener_ = nullptr;
  void* window_ = nullptr;  // HWND
  uint16_t class_atom_ = 0;

  // Readiness of the window thread, for the destructor and the tests.
  mutable std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool window_thread_settled_ = false;  // window made, or the thread gave up
  unsigned long window_thread_id_ = 0;
  bool started_ = false;
};

#endif  // TAVRIN_HOST_WINDOWS_WINDOWS_PROCESS_TERMINATE_EVENT_H_
