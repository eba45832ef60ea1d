// The tavrin program: reads the command line, then either prints the help or
// the invalid-option text, or runs the agent until a stop is requested. Every
// path that returns returns 0; a stop signal ends the process as that signal
// does. Everything here runs on the main thread.

#include <chrono>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "host/append_file.h"
#include "host/instance_manager.h"
#include "host/process_terminate_event.h"
#include "host/reload_request.h"
#include "host/system_log.h"
#include "src/tavrin.h"
#include "utils/source_log.h"
#include "utils/spdlog_config/spdlog_configuration.h"

namespace {

constexpr const char* kHelpText[] = {
    "\nNAME:\ttavrin\n\n",
    "DESCRIPTION:\n\tLogs scanner events defined in the configuration file to a text file.\n",
    "OPTIONS:\n\t[--help] | [-h]\tdisplay this help and exit\n",
    "\t[--show] | [-s]\tdisplay the console while logging. Log is printed to the console and "
    "the file\n\n",
};
constexpr const char* kInvalidOptionText = "\ntavrin: Invalid Option.\n\n";

enum class Command { kRun, kHelp, kInvalidOption };

struct CommandLine {
  Command command = Command::kRun;
  bool show_console = false;
};

// Options are compared byte for byte: no other case, no abbreviation, no
// "=value" form, and at most one argument.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  if (argc <= 1) return line;
  if (argc > 2) {
    line.command = Command::kInvalidOption;
    return line;
  }
  const std::string_view option = argv[1];
  if (option == "--help" || option == "-h") {
    line.command = Command::kHelp;
  } else if (option == "--show" || option == "-s") {
    line.show_console = true;
  } else {
    line.command = Command::kInvalidOption;
  }
  return line;
}

// Holds an object whose destructor never runs. The agent and the
// termination-event source stay alive until the process ends: a notification
// or a service event that arrives while the process winds down must still
// find them. Static storage keeps them reachable for leak checkers.
template <typename T>
class KeptUntilExit {
 public:
  template <typename... Args>
  explicit KeptUntilExit(Args&&... args) {
    new (&storage_) T(std::forward<Args>(args)...);
  }
  KeptUntilExit(const KeptUntilExit&) = delete;
  KeptUntilExit& operator=(const KeptUntilExit&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(&storage_)); }

 private:
  std::aligned_storage_t<sizeof(T), alignof(T)> storage_;
};

// Hands termination notifications to the agent once it exists. Before that
// (a slow start-up: a hung service, a configuration file that takes long to
// read) and after a failed run (the "Press Enter" prompt) they reach nobody,
// and the process ends as it would without a handler instead of waiting for
// the start-up to finish.
class ForwardingListener final : public ProcessTerminateEventListener {
 public:
  void ForwardTo(ProcessTerminateEventListener* listener) { target_.store(listener); }
  void OnProcessTerminating(TerminateReason reason) override {
    ProcessTerminateEventListener* target = target_.load();
    if (target != nullptr) target->OnProcessTerminating(reason);
  }

 private:
  std::atomic<ProcessTerminateEventListener*> target_{nullptr};
};

// The termination-event source; it stays until the process ends.
ProcessTerminateEvent& TerminationSource() {
  static KeptUntilExit<std::unique_ptr<ProcessTerminateEvent>> source(
      CreateProcessTerminateEvent());
  return *source.get();
}

// Starts the termination-event source on its first call; the listener stays
// until the process ends.
ForwardingListener& ListenForTermination() {
  static ForwardingListener listener;
  static const bool started = (TerminationSource().Start(&listener), true);
  (void)started;
  return listener;
}

// A sink that cannot write reports through the logger's error handler (the
// log files count, pace and report their own failures and recoveries, see
// RotatingLogFile; this is for the console, the journal and the others). The library's own handler prints to
// standard error, which goes nowhere while the console is hidden, so an
// unattended agent would lose its log without a trace. The error also goes to
// the system log. Both are limited to one report a second, as the library's
// own handler is, so that a failing sink cannot flood either. Every failure
// is counted for the metrics: one per sink that failed to write a line.
void ReportLoggingError(const std::string& message) {
  // Counted for the metrics on every failure, before the reports are thinned.
  PublishLogFields(LogFields(LogEvent::kLogWriteFailure));
  static std::atomic<int64_t> last_report_second{-1};
  static std::atomic<uint64_t> suppressed{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_report_second.load();
  if (last == now || !last_report_second.compare_exchange_strong(last, now)) {
    ++suppressed;
    return;
  }
  const uint64_t skipped = suppressed.exchange(0);
  std::string text = "Log write failed: " + message;
  if (skipped > 0) text += " (" + std::to_string(skipped) + " more suppressed)";
  std::fprintf(stderr, "[*** LOG ERROR ***] %s\n", text.c_str());
  WriteSystemLogError(text);
}

void Run(InstanceManager& manager, bool show_console) {
  manager.ShowConsole(show_console);
  ForwardingListener& termination = ListenForTermination();
  // Also for every logger built later, at start and at each reload.
  SetLogErrorHandler(ReportLoggingError);
  static KeptUntilExit<std::unique_ptr<Tavrin>> agent_holder(manager.CreateAgent());
  Tavrin& agent = *agent_holder.get();

  termination.ForwardTo(&agent);
  // Started only now: a request that came during the start-up waits
  // (blocked) until the agent can act on it.
  static KeptUntilExit<std::unique_ptr<ReloadRequestSource>> reload(CreateReloadRequestSource());
  reload.get()->Start(&agent);

  agent.CreateGetStatisticsTasks();
  agent.CreateGetHealthTasks();
  // The flag is read only between steps: a step that waits for its next task
  // finishes that wait first. A reload request ends a step early.
  while (!agent.stop_requested) {
    agent.RunScheduledTasks();
    if (!agent.stop_requested && agent.TasksSnapshot().empty()) agent.WaitWhileIdle();
  }
  agent.Close();
  // A stop signal wakes this loop before the signal's own end is taken; the
  // process must end by that signal (systemd and shells read it), not by
  // returning first.
  TerminationSource().AwaitTermination();
}

void ShowError(InstanceManager& manager, const std::exception& error) {
  manager.ShowConsole(true);
  ListenForTermination();
  std::cout << error.what();
  std::cout << "\nPress Enter to exit" << std::endl;
  std::cin.get();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a descriptor 0-2 that the caller left
  // closed would go to the first file opened (the instance lock, a log), and
  // console output would land in it.
  OpenMissingStandardStreams();
  // Before any thread exists, so that every thread inherits the arrangement.
  PrepareProcessTerminateEvent();
  PrepareReloadRequestSource();

  const CommandLine line = ParseCommandLine(argc, argv);
  if (line.command == Command::kInvalidOption) {
    std::cout << kInvalidOptionText << std::flush;
    return 0;
  }
  if (line.command == Command::kHelp) {
    for (const char* text : kHelpText) std::cout << text;
    std::cout << std::flush;
    return 0;
  }

  std::shared_ptr<InstanceManager> manager = CreateInstanceManager();
  try {
    Run(*manager, line.show_console);
  } catch (const std::exception& error) {
    ShowError(*manager, error);
  }
  // Releases the single-instance lock.
  manager.reset();
  return 0;
}
