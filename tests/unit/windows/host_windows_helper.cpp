// A second process for the host tests under Wine.
//
//   host_windows_helper hold-mutex NAME   takes the single-instance mutex NAME,
//                                         prints "held" (or "refused") and waits
//   host_windows_helper listen            starts the termination source, prints
//                                         "ready", then "reason N" for each
//                                         notification; ends on its own after
//                                         a "close" notification's loop step
//
// Every line is flushed at once: the tests read them while the helper runs.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/windows/windows_instance_manager.h"
#include "host/windows/windows_process_terminate_event.h"
#include "src/tavrin.h"  // the agent type that the manager hands out

namespace {

class PrintingListener final : public ProcessTerminateEventListener {
 public:
  void OnProcessTerminating(TerminateReason reason) override {
    std::printf("reason %d\n", static_cast<int>(reason));
    std::fflush(stdout);
    stop.store(true);
  }
  std::atomic<bool> stop{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold-mutex") == 0) {
    WindowsInstanceManager manager(nullptr, argv[2]);
    std::puts(manager.IsAnotherInstanceRunning() ? "refused" : "held");
    std::fflush(stdout);
    Sleep(INFINITE);
  }
  if (argc == 2 && std::strcmp(argv[1], "listen") == 0) {
    static PrintingListener listener;
    static WindowsProcessTerminateEvent* source = new WindowsProcessTerminateEvent();
    source->Start(&listener);
    source->WaitUntilWindowReady();
    std::puts("ready");
    std::fflush(stdout);
    // The agent's loop in small: a close request ends it, and the process
    // ends normally.
    while (!listener.stop.load()) Sleep(50);
    std::puts("stopped");
    std::fflush(stdout);
    return 0;
  }
  std::fputs("usage: host_windows_helper hold-mutex NAME | listen\n", stderr);
  return 2;
}
