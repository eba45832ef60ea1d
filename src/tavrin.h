#ifndef TAVRIN_SRC_TAVRIN_H_
#define TAVRIN_SRC_TAVRIN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "config/agent_configuration.h"
#include "host/event_position_file.h"
#include "host/process_terminate_event.h"
#include "host/reload_request.h"
#include "service/ombrel.h"
#include "service/ombrel_event_handler.h"
#include "src/scanner.h"
#include "utils/log_fields.h"

struct BarcodeData;
class EventPositionKeeper;
struct FirmwareDownloadData;

// Which element a scheduled task reads when it comes due.
enum TaskKind : int32_t {
  Statistics = 0,  // the get-statistics element
  Health = 1,      // the check-health element, then the configuration-name watch
};

// One schedule of a get-statistics or check-health group.
struct ScheduledTask {
  std::string schedule;  // the group's schedule text, as configured
  TaskKind kind = Statistics;
  int64_t next_run = 0;  // seconds since 1970-01-01 00:00:00 UTC
};

// Priority-queue order of ScheduledTask. With `reverse` set a task ranks
// below another when its next_run is later, so the earliest task is on top;
// with `reverse` clear the latest is on top. Equal next_run: unspecified.
class ScheduledTaskOrder {
 public:
  explicit ScheduledTaskOrder(bool reverse = false) : reverse(reverse) {}
  bool operator()(const ScheduledTask& lhs, const ScheduledTask& rhs) const {
    return reverse ? lhs.next_run > rhs.next_run : lhs.next_run < rhs.next_run;
  }

 private:
  bool reverse;
};

// What the agent takes from its surroundings. DefaultAgentEnvironment()
// gives the production values; tests replace what they need. An empty
// function member falls back to the production behaviour where that needs
// no platform library (clock and sleeps) or to doing without (reload
// steps); `create_ombrel` and `set_up_logger` must be set.
struct AgentEnvironment {
  // Creates the service client with `handler` receiving its events.
  std::function<std::unique_ptr<Ombrel>(OmbrelEventHandler* handler)> create_ombrel;
  // Builds the logger from the configuration file and makes it spdlog's
  // default logger. May throw; the exception leaves the agent's constructor.
  std::function<void()> set_up_logger;
  // The configuration file to load; empty: AgentConfiguration's own name.
  std::string config_file_name;
  // The current time in seconds since 1970 UTC (default: the system clock).
  std::function<int64_t()> now;
  // The main loop's wait: returns when the wall clock (`now`) reaches `due`,
  // when `wake` is called, or earlier (a step of the clock, a spurious
  // wake-up); `due` < 0: only `wake` ends it. The loop reads `now` again
  // after each return. Default: sleeps at most a second at a time, and
  // `wake` does nothing.
  std::function<void(int64_t due)> wait_until;
  // Ends the current or next `wait_until` early; any thread.
  std::function<void()> wake;
  // The configuration-name watch's delay before its second read, on the
  // watch's worker thread, in milliseconds (default: sleeps that thread).
  std::function<void(uint32_t milliseconds)> sleep_milliseconds;
  // Reload, first step: builds the logger of the configuration file without
  // installing it; may throw (the reload is then refused). Returns the second
  // step, which installs it as the default logger and must not throw. Empty:
  // a reload keeps the running logger.
  std::function<std::function<void()>()> prepare_logger;
  // Reload: the findings that make the configuration file unacceptable, one
  // line each (tavrin-check's error lines); none: acceptable. Empty: only a
  // file that does not load is refused.
  std::function<std::vector<std::string>(const std::string& config_file_name)> check_config;
  // The agent's position in the service's numbered event stream: the file
  // (for messages), how it is read and written (empty: no position is kept,
  // and every start begins with the live events), why no file could be
  // chosen (logged once), and the longest time between two saves while
  // events flow.
  std::string event_position_file;
  std::function<EventPositionRead(EventPositionRecord*, std::string*)> read_event_position;
  std::function<bool(const EventPositionRecord&, std::string*)> write_event_position;
  std::string event_position_problem;
  std::chrono::milliseconds event_position_interval{std::chrono::seconds(1)};
  // Writes a warning to the host's system log (default: none).
  std::function<void(const std::string&)> system_log_warning;
};

// The production environment: CreateOmbrel, the logger set-up from
// "Tavrin-Config.xml", the system clock and real sleeps. Defined in the
// tavrin_agent_defaults library, beside Tavrin().
AgentEnvironment DefaultAgentEnvironment();

// The agent: loads the configuration, builds the logger, connects to the
// Ombrel service, keeps the scanner inventory, runs the scheduled attribute
// reads and logs the service's events.
//
// Thread contract:
// - The constructor, CreateGetStatisticsTasks, CreateGetHealthTasks,
//   RunScheduledTasks and Close run on one thread, the main thread.
// - The OmbrelEventHandler operations run on the service client's event
//   thread, one at a time, from the event registration in the constructor on.
// - OnProcessTerminating and OnReloadRequested may run on any thread, at any
//   time, concurrently with anything else; they only set a flag, wake the
//   main loop and (the first) log.
// - `configuration` is replaced by a reload on the main thread while it
//   holds `agent_mutex`; the main thread reads it freely, every other thread
//   only while it holds `agent_mutex` (the two flags that are read without it
//   are atomic copies).
// - `agent_mutex` (not recursive) serialises logging and guards `scanners`.
//   The scheduled and start-up reads and the configuration-name watch make
//   their service calls without it (they run on the main thread only, so
//   they never overlap one another); the attach read holds it. No path takes
//   it while its own thread already holds it.
class Tavrin : public OmbrelEventHandler,
               public ProcessTerminateEventListener,
               public ReloadRequestListener {
 public:
  // The whole start-up in the production environment. Throws what loading
  // the configuration or building the logger throws.
  Tavrin();
  // The same start-up with another environment (tests).
  explicit Tavrin(AgentEnvironment environment);
  // Not part of a normal run (the process ends with the agent alive). Stops
  // the service client's events first, then logs "Tavrin Stops". Termination
  // notifications must no longer reach the agent. Does not close the service.
  ~Tavrin() override;

  // The service events (thread contract above).
  void OnBarcodeEvent(int16_t event_type, std::string text) override;
  void OnPnPEvent(int16_t event_type, std::string text) override;
  void OnScanRmdEvent(int16_t event_type, std::string text) override;
  void OnImageEvent(int16_t event_type, int32_t size, int16_t format, const void* data,
                    std::string text) override;
  void OnVideoEvent(int16_t event_type, int32_t size, const void* data,
                    std::string text) override;
  void OnCommandResponseEvent(int16_t event_type, std::string text) override;
  void OnScannerNotificationEvent(int16_t event_type, std::string text) override;
  void OnIoEvent(int16_t type, uint8_t data) override;
  void OnBinaryDataEvent(int16_t event_type, int32_t size, int16_t format, const void* data,
                         std::string text) override;
  void OnParameterBarcodeEvent(int16_t event_type, int32_t size, int16_t format,
                               const void* data, std::string text) override;
  // Reads the scanner list again and reconciles the inventory with it
  // (ReconcileScanners).
  void OnServiceReturned() override;
  // Before the catch-up: gives each known scanner the id that the listing
  // has for it now, and takes the id of one that is not listed (its id may
  // be another scanner's), so that nothing sent by id while the journal is
  // replayed reaches the wrong scanner. Logs nothing: the replayed events
  // and OnServiceReturned tell what came and went.
  void OnServiceReturning() override;

  // The numbered stream: the saved position, each event's origin (a
  // replayed event's lines take its time and are marked replayed), the
  // catch-up's outcome (what could not be logged is said and counted).
  std::optional<JournalPosition> ResumePosition() override;
  bool BeginEvent(const EventOrigin& origin) override;
  void EndEvent(const EventOrigin& origin) override;
  void OnPositionReached(const JournalPosition& position) override;
  void OnCatchUp(const CatchUpResult& result) override;

  // Sets `stop_requested`, saves the event position (waiting for an event
  // being logged; no other is logged after), then logs the reason when
  // on-system-shutdown is enabled. Takes no other lock, calls nothing else.
  void OnProcessTerminating(TerminateReason reason) override;

  // Asks the main loop to read the configuration file again (Reload). Takes
  // no lock; any thread.
  void OnReloadRequested() override;

  // Turn every get-statistics / check-health group's schedule into a task,
  // whether or not the element is enabled. Called once each, in this order,
  // after construction. Main thread.
  void CreateGetStatisticsTasks();
  void CreateGetHealthTasks();
  // One step of the main loop: first a requested reload; then, for each task
  // queued when it starts, waits until the wall clock reaches the earliest
  // one's due time, reads its element, and requeues it with the next due
  // time after both the end of the read and the one it ran for (so that a
  // clock set back after a run does not run the same due time twice).
  // A step of the clock wakes the wait, which then waits again: a due time
  // runs when the clock reaches it, never before. A reload request ends the
  // step early, the waiting task requeued as it was; a stop request does
  // not. Returns at once when no task is queued. A schedule that never comes
  // due again is dropped with an error line. Exceptions from a read leave
  // it. Main thread.
  void RunScheduledTasks();
  // The main loop's rest while no task is queued: returns when a reload or a
  // stop is requested (or spuriously). Main thread.
  void WaitWhileIdle();
  // Closes the service. Main thread, once, at the end of the run.
  void Close();

  // Copies of the inventory and of the queued tasks (earliest first), for
  // inspection. ScannersSnapshot takes `agent_mutex`: never call it from an
  // event handler. TasksSnapshot: main thread only.
  std::vector<Scanner> ScannersSnapshot();
  std::vector<ScheduledTask> TasksSnapshot() const;
  const AgentConfiguration& Configuration() const { return configuration; }

  // Set by OnProcessTerminating; the main loop stops when it reads true.
  std::atomic<bool> stop_requested{false};

 private:
  using TaskQueue = std::priority_queue<ScheduledTask, std::vector<ScheduledTask>,
                                        ScheduledTaskOrder>;
  // Ends the client, and with it event delivery; main thread.
  void StopClient();

  // Reads the configuration file again and applies all of it: the logger
  // (sinks), log elements, filters and schedules. A file that does not load,
  // or that environment.check_config finds errors in, or whose logger cannot
  // be built, changes nothing: the errors are logged and the agent goes on
  // with the configuration it has. Main thread.
  void Reload();
  // Copies the flags that threads read without `agent_mutex`; the caller
  // holds it (or no other thread runs yet).
  void PublishConfigurationFlags();
  const std::string& ConfigFileName() const;

  // Start-up steps.
  void Open();
  void GetScanners();
  void RegisterForEvents();

  // Inventory.
  void GetScannerData(Scanner& scanner, const std::string& event_tag);
  // Brings the inventory in line with `listed`, a listing of the service
  // after it came back (asset values read). A scanner is the same scanner
  // when its serial and model numbers are (its GUID when it has no serial
  // number): one that stayed keeps its record and takes its new id without
  // a line, one that left gets a detach line, a new one attach lines, as
  // on-detach and on-attach are enabled; the inventory follows the listing
  // either way. Before any listing succeeded, `listed` is taken as the
  // start-up listing. Takes `agent_mutex`.
  void ReconcileScanners(std::vector<Scanner> listed);
  // The service's scanner list now; nullopt when it could not be read.
  std::optional<std::vector<Scanner>> ListScanners();

  // Attribute reads of a log element over a copy of the inventory; takes
  // `agent_mutex` itself, only to log and to store names (not across calls).
  void GetAttributeData(LogElement element, std::string event_tag);
  // Copies `scanner`'s configuration names to its live record, when it is
  // still in the inventory; the caller holds `agent_mutex`.
  void StoreConfigNames(const Scanner& scanner);
  void LogDataForHidScanners(LogElement element, Scanner scanner, std::string event_tag);
  // The attach read of one scanner; the caller holds `agent_mutex`.
  void GetAttributeData(LogElement element, Scanner& scanner, std::string event_tag);

  // Schedules.
  void CreateTasks(const LogElement& element, TaskKind kind, const char* element_name,
                   const char* operation);

  // Event logging.
  void LogBarcodeData(BarcodeData barcode);
  void LogPnPData(Scanner scanner);
  // Logs when `kind` is enabled.
  void LogFirmwareDownloadStatus(LogElementKind kind, std::string format,
                                 FirmwareDownloadData data);
  // `kind`'s `enabled`, read under `agent_mutex` (taken here).
  bool ElementEnabled(LogElementKind kind);

  // Configuration-name watch; takes `agent_mutex` itself.
  void LogScannerConfigurationChange();
  std::string GetScannerConfigurationName(Scanner scanner);
  void GetScannerConfigurationNameAfterDelay(Scanner scanner, std::promise<std::string>& name);

  // Runs one attribute-get (5001) for `scanner_id` and `attribute_ids`;
  // `*command_status` starts nonzero so that a call that never reached the
  // service (or came before the client existed) counts as a failure.
  void ExecAttributeGet(const std::string& scanner_id, const std::string& attribute_ids,
                        std::string* reply, int32_t* command_status);

  AgentEnvironment environment;

  AgentConfiguration configuration;
  std::unique_ptr<Ombrel> ombrel;  // main thread only
  // The client for the event and worker threads: events may arrive while the
  // factory still runs, before `ombrel` is set; until then their commands
  // count as calls that did not reach the service.
  std::atomic<Ombrel*> client{nullptr};
  int32_t status = 0;
  std::vector<int32_t> scanner_types;
  uint16_t scanner_count = 0;
  std::vector<int32_t> scanner_ids;
  std::vector<Scanner> scanners;
  // Whether the service ever answered a listing, so that `scanners` is what
  // it served; guarded by `agent_mutex`.
  bool scanners_listed = false;
  TaskQueue tasks{ScheduledTaskOrder(true)};
  std::string out_xml;
  std::string register_events_xml;
  std::string attribute_get_head;
  std::string attribute_get_middle;
  std::string attribute_get_tail;
  std::string scanner_command_head;
  std::string scanner_command_tail;
  std::mutex agent_mutex;
  std::atomic<bool> reload_requested{false};
  // Copies of the on-barcode and on-system-shutdown elements' `enabled`,
  // for the checks made without `agent_mutex`.
  std::atomic<bool> barcode_enabled{false};
  std::atomic<bool> shutdown_lines_enabled{false};

  // The event position; created before the client, gone after it.
  std::unique_ptr<EventPositionKeeper> event_position;
  // The time of the event being replayed, and the scope that gives it to
  // the lines (thread that delivers events only, from BeginEvent to
  // EndEvent).
  std::chrono::system_clock::time_point replayed_time;
  std::optional<ReplayedLineScope> replayed_lines;
};

#endif  // TAVRIN_SRC_TAVRIN_H_
