// Runs the agent: it connects to the Ombrel service, takes an inventory of the scanners, and then
// logs both the events the service delivers and the attribute reads that the schedules call for.
// Scheduled work and reloads go through RunScheduledTasks on the thread of the main loop, while
// service callbacks log events and change the inventory. The two sides share `scanners`,
// `configuration` and the logger, guarded by `agent_mutex`, which is not recursive. Scheduled
// reads work on a copy of the inventory and release the mutex around service calls. The event
// position moves after an event's lines are written.
#define TAVRIN_LOG_SOURCE_FILE "src/tavrin"

#include "utils/std_regex.h"

#include "src/tavrin.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "schedule/cron_expression.h"
#include "src/event_lines.h"
#include "src/event_position.h"
#include "src/pattern_search.h"
#include "service/service_xml.h"
#include "utils/source_log.h"

namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

constexpr int32_t kOpcodeRegisterForEvents = 1001;
constexpr int32_t kOpcodeAttributeGet = 5001;
constexpr int32_t kOpcodeHidExtendedAssetInfo = 5019;

// What a status variable holds before a service call: a call that never
// reaches the service leaves it untouched, and it must then read as failure.
constexpr int32_t kStatusNotReached = ombrel_status::kCallFailed;

// Upper bound of one wait in seconds: RunScheduledTasks waits for the earlier of a task's due time
// and the present time plus this value.
constexpr int64_t kMaxWaitSeconds = 2147483647;

const char kHidKeyboardType[] = "USBHIDKB";
// GetScannerData sorts the reply by id, not by position, so the order here is free, but an id
// added to this list also needs a case in its switch.
const char kAssetAttributeList[] = "533,534,535,616,20004";
// The configuration-name watch compares names with this text byte for byte. A scanner that newly
// reports it is asked again after a delay before a line is written.
const char kModifiedConfigName[] = "Modified";
const char kDeviceAttached[] = "Device Attached";
const char kDeviceDetached[] = "Device Detached";

bool IsEnabled(const AgentConfiguration& configuration, LogElementKind kind) {
  return configuration.elements[kind].enabled;
}

bool ListsAttribute(const std::vector<AttributeValue>& attributes, int32_t id) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [id](const AttributeValue& attribute) { return attribute.id == id; });
}

// Compares decimal text with decimal text, because the configured id is also sent to the service
// as text: 616 becomes "616", which a setting of "0616" would not match.
bool IsConfigNameAttribute(int32_t id) {
  return std::to_string(id) == config_name_attribute_id;
}

}  // namespace

// Fills the gaps in the environment first, then loads the configuration, sets up the logger and
// creates the client. A throw leaves no object, so the destructor does not run and no stop line is
// written for a failed start.
Tavrin::Tavrin(AgentEnvironment environment_in) : environment(std::move(environment_in)) {
  if (!environment.now) {
    environment.now = [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    };
  }
  if (!environment.wait_until) {
    // Without a timer of the platform: a bounded rest, after which the loop
    // reads the clock again.
    environment.wait_until = [now = environment.now](int64_t due) {
      // Rests for at most one second. A due time 30 seconds ahead gives 1, one that is reached or
      // past gives 0 or less and returns at once, and a negative due time (no task to wait for)
      // gives 1.
      const int64_t left = due < 0 ? 1 : std::min<int64_t>(due - now(), 1);
      if (left > 0) std::this_thread::sleep_for(std::chrono::seconds(left));
    };
  }
  // Doing nothing is enough beside the fallback wait above, which returns within about a second by
  // itself, so that the loop sees its flags.
  if (!environment.wake) environment.wake = [] {};
  if (!environment.sleep_milliseconds) {
    environment.sleep_milliseconds = [](uint32_t milliseconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    };
  }
  if (!environment.create_ombrel) {
    throw std::invalid_argument("Tavrin: no factory for the Ombrel service client");
  }

  register_events_xml = kRegisterEventsXml;
  attribute_get_head = kAttributeGetHead;
  attribute_get_middle = kAttributeGetMiddle;
  attribute_get_tail = kAttributeGetTail;
  scanner_command_head = kScannerCommandHead;
  scanner_command_tail = kScannerCommandTail;

  // Loaded before the client exists, so the first event delivered already finds the real
  // configuration and the published flags. An exception from here leaves nothing of the service to
  // stop.
  configuration.Load(ConfigFileName());
  PublishConfigurationFlags();
  if (environment.set_up_logger) environment.set_up_logger();

  TAVRIN_LOG_FIELDS(LogFields(LogEvent::kStart), info, "Tavrin::Tavrin", "Tavrin Starts");
  if (!environment.event_position_problem.empty()) {
    TAVRIN_LOG(spdlog::level::warn, "Tavrin::Tavrin",
               "No place to keep the event position ({}): events sent while the agent is away "
               "are not caught up",
               environment.event_position_problem);
  }
  // Must exist before the client is created: ResumePosition, BeginEvent and EndEvent use this
  // pointer without a null test.
  event_position = std::make_unique<EventPositionKeeper>(
      environment.event_position_file, environment.read_event_position,
      environment.write_event_position, environment.event_position_interval);
  ombrel = environment.create_ombrel(this);
  if (!ombrel) throw std::runtime_error("Tavrin: the Ombrel service client could not be created");
  // A second, non-owning pointer for the code that may run while the client is being destroyed.
  // `ombrel` is already null by then, and StopClient clears this one afterwards.
  client = ombrel.get();
  TAVRIN_LOG(debug, "Tavrin::Tavrin", "Ombrel created");

  // From here the client may deliver events: if start-up fails, stop them
  // before the members they would touch are unwound.
  try {
    // The inventory is read before registration, so that attach and detach events change a list
    // that is already filled. The start-up read comes last because it works on that list.
    Open();
    GetScanners();
    RegisterForEvents();
    if (IsEnabled(configuration, kOnAgentStartUp)) {
      GetAttributeData(configuration.elements[kOnAgentStartUp], "");
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the client has to be
    // ended here.
    StopClient();
    throw;
  }
}

Tavrin::~Tavrin() {
  // The client goes first, so that no further event moves the position, and then the keeper saves
  // the last one. Stop may have run already in OnProcessTerminating; calling it again is allowed.
  StopClient();
  event_position->Stop();
  TAVRIN_LOG_FIELDS(LogFields(LogEvent::kStop), info, "Tavrin::~Tavrin", "Tavrin Stops");
}

void Tavrin::StopClient() {
  // The client's event thread calls into this object: end it while every
  // member is still alive. `client` stays valid until the client is gone, for
  // a handler that is still running.
  std::unique_ptr<Ombrel> stopping = std::move(ombrel);
  stopping.reset();
  // Cleared after the client is gone. From here on ListScanners returns nullopt and
  // ExecAttributeGet leaves its status at failure. A second call of StopClient finds both pointers
  // null and changes nothing.
  client = nullptr;
}

void Tavrin::Open() {
  scanner_types.push_back(1);
  // The member `status` serves the calls of start-up and Close. The reads that can run beside
  // events use local status variables instead, so that they do not overwrite each other's result.
  status = kStatusNotReached;
  ombrel->Open(scanner_types, &status);
  if (status != 0) {
    TAVRIN_LOG(debug, "Tavrin::Open", "Ombrel could not be opened. Status: {}", status);
  } else {
    TAVRIN_LOG(debug, "Tavrin::Open", "Ombrel successfully opened");
  }
}

// A refused registration is logged at debug level and start-up goes on, so schedules still run.
// The call reuses `out_xml`, whose listing GetScanners has finished with by now.
void Tavrin::RegisterForEvents() {
  status = kStatusNotReached;
  ombrel->ExecCommand(kOpcodeRegisterForEvents, register_events_xml, &out_xml, &status);
  if (status != 0) {
    TAVRIN_LOG(debug, "Tavrin::RegisterForEvents",
               "Ombrel service, Register for events failed. Status: {}", status);
  } else {
    TAVRIN_LOG(debug, "Tavrin::RegisterForEvents",
               "Ombrel service, Register for events success.");
  }
}

// Uses `ombrel` without a null test, so it must come before StopClient. A failure is logged and
// not reported to the caller.
void Tavrin::Close() {
  status = kStatusNotReached;
  ombrel->Close(&status);
  if (status != 0) {
    TAVRIN_LOG(debug, "Tavrin::Close", "Ombrel could not be closed.  Status: {}", status);
  } else {
    TAVRIN_LOG(debug, "Tavrin::Close", "Ombrel service successfully closed.");
  }
}

// The environment's name wins over the configuration's own. The result is a reference that may
// point into `configuration`, so copy it if that object is about to be replaced, as Reload does.
const std::string& Tavrin::ConfigFileName() const {
  return environment.config_file_name.empty() ? configuration.config_file_name
                                              : environment.config_file_name;
}

// Keeps two switches in variables of their own, so that OnProcessTerminating and the first test in
// LogBarcodeData can read them without `agent_mutex`. Call it after each replacement of
// `configuration`, or these two go on with the old settings.
void Tavrin::PublishConfigurationFlags() {
  barcode_enabled = IsEnabled(configuration, kOnBarcode);
  shutdown_lines_enabled = IsEnabled(configuration, kOnSystemShutdown);
}

void Tavrin::OnReloadRequested() {
  // Set before the wake: a loop woken first could find no request and wait again. The reload
  // itself runs later, in RunScheduledTasks on the loop's thread.
  reload_requested = true;
  environment.wake();
}

void Tavrin::OnProcessTerminating(TerminateReason reason) {
  // Set before anything that can block, so that a loop which happens to finish its step now ends
  // without waiting for the wake at the bottom.
  stop_requested = true;
  // The process ends when this returns: what was logged must be the saved
  // position, or the next start would log it again.
  event_position->Stop();
  const char* text = nullptr;
  switch (reason) {
    case SystemShutdown:
      text = "EVENT:SYSTEM SHUTDOWN MESSAGE RECEIVED. SHUTTING DOWN..";
      break;
    case SessionEnd:
      text = "EVENT:SYSTEM SESSION END MESSAGE RECEIVED. SHUTTING DOWN..";
      break;
    case ApplicationClose:
      text = "EVENT:APPLICATION CLOSE MESSAGE RECEIVED. CLOSING..";
      break;
    case Interrupt:
      text = "EVENT:INTERRUPT RECEIVED. CLOSING..";
      break;
    // These reasons write no line of their own, but the agent stops and the position is saved just
    // the same.
    case Break:
    default:
      break;
  }
  // Reads the published flag instead of `configuration`, so this path does not itself take
  // `agent_mutex`, which another thread may hold during a service call.
  if (shutdown_lines_enabled && text != nullptr) {
    TAVRIN_LOG_FIELDS(LogFields(LogEvent::kStop), info, "Tavrin::OnProcessTerminating", "{}",
                      text);
  }
  // An idle loop waits for nothing else. Woken last: once woken it closes
  // and may end the process, which must not happen before the line above.
  environment.wake();
}

// ---------------------------------------------------------------------------
// The numbered stream

std::optional<JournalPosition> Tavrin::ResumePosition() { return event_position->Resume(); }

bool Tavrin::BeginEvent(const EventOrigin& origin) {
  // False means that the stop has begun and this event must not be logged. Nothing has been
  // changed at this point, so there is nothing to undo.
  if (!event_position->Begin()) return false;
  if (origin.replayed) {
    // `time_us` counts microseconds from the epoch of the system clock: 1500000 is one and a half
    // seconds after it. The cast is explicit because the clock's own unit may be coarser than a
    // microsecond.
    replayed_time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(origin.time_us)));
    // Filled for a replayed event and held until EndEvent resets it; a live event leaves it as it
    // is. Each BeginEvent that returned true therefore needs its EndEvent.
    replayed_lines.emplace(replayed_time);
  }
  return true;
}

void Tavrin::EndEvent(const EventOrigin& origin) {
  // Ends the replay state first, then moves the position. Since the move comes after the event's
  // lines, a crash in between logs the event twice rather than not at all. `instance_id` must not
  // be null.
  replayed_lines.reset();
  event_position->Logged(*origin.instance_id, origin.sequence);
}

void Tavrin::OnPositionReached(const JournalPosition& position) {
  event_position->Logged(position.instance_id, position.sequence);
}

void Tavrin::OnCatchUp(const CatchUpResult& result) {
  // Goes beside the log for the cases in which events are or may be lost. The environment need not
  // supply this function; without it the agent's own log still gets the text.
  auto system_log = [this](const std::string& text) {
    if (environment.system_log_warning) environment.system_log_warning(text);
  };
  std::lock_guard<std::mutex> lock(agent_mutex);
  if (result.kind == CatchUpResult::Kind::kNoJournal) {
    TAVRIN_LOG(info, "Tavrin::OnCatchUp",
               "The Ombrel service keeps no journal of its events: events sent while the agent "
               "is not connected cannot be caught up");
    return;
  }
  // The checks from here on do not exclude each other: one result can report a lost earlier
  // instance, events gone from the journal and events caught up, each with its own line.
  if (result.position_ahead) {
    TAVRIN_LOG(spdlog::level::warn, "Tavrin::OnCatchUp",
               "The saved event position {} is ahead of the journal of service instance {}: "
               "going on from its newest event",
               result.from.sequence, result.instance_id);
  }
  if (result.earlier_instance_unknown) {
    const std::string text = fmt::format(
        "The Ombrel service restarted while the agent was away: the events that its earlier "
        "instance {} sent after event {} could not be logged, and their number is unknown",
        result.from.instance_id, result.from.sequence);
    TAVRIN_LOG_TEXT(err, "Tavrin::OnCatchUp", text);
    system_log("tavrin: " + text);
    LogFields fields(LogEvent::kEventsNotLogged);
    // The field is present but empty, as the number of lost events is unknown here. The branch
    // below fills the same field with a number.
    fields.Add("EVENT_COUNT", "");
    PublishLogFields(fields);
  }
  // With 3 events gone and 1 too large the line starts with 4 and names both parts, and
  // EVENT_COUNT is "4". A sum of 0 writes nothing.
  const uint64_t not_logged = result.gone + result.too_large;
  if (not_logged != 0) {
    const std::string text = fmt::format(
        "{} event(s) sent while the agent was away could not be logged: {} no longer in the "
        "journal of service instance {}, {} too large for it",
        not_logged, result.gone, result.instance_id, result.too_large);
    TAVRIN_LOG_TEXT(err, "Tavrin::OnCatchUp", text);
    system_log("tavrin: " + text);
    const std::string count = std::to_string(not_logged);
    LogFields fields(LogEvent::kEventsNotLogged);
    fields.Add("EVENT_COUNT", count);
    PublishLogFields(fields);
  }
  // No kEventsNotLogged record is published for this case: it is not known whether an event is
  // missing at all.
  if (result.read_failed) {
    const std::string text = fmt::format(
        "The journal of service instance {} could not be read to its end: events sent while "
        "the agent was away may be missing from the log",
        result.instance_id);
    TAVRIN_LOG_TEXT(err, "Tavrin::OnCatchUp", text);
    system_log("tavrin: " + text);
  }
  if (result.replayed != 0) {
    TAVRIN_LOG(info, "Tavrin::OnCatchUp",
               "Caught up with {} event(s) sent while the agent was away (service instance {})",
               result.replayed, result.instance_id);
  }
}

// ---------------------------------------------------------------------------
// Inventory

void Tavrin::GetScanners() {
  status = kStatusNotReached;
  ombrel->GetScanners(&scanner_count, &scanner_ids, &out_xml, &status);
  // A failed call that also reports no scanners falls through to the branch below. There
  // `scanners_listed` stays false, so the first good listing later becomes the inventory without
  // attach lines.
  if (status != 0 && scanner_count != 0) {
    TAVRIN_LOG(debug, "Tavrin::GetScanners",
               "Ombrel service, Get connected scanners Failed. Status: {}", status);
    return;
  }
  if (scanner_count == 0) {
    TAVRIN_LOG(debug, "Tavrin::GetScanners", "GetScanners : No scanners connected");
    if (status == 0) {
      std::lock_guard<std::mutex> lock(agent_mutex);
      scanners_listed = true;
    }
    return;
  }
  TAVRIN_LOG(info, "Tavrin::GetScanners", "{} scanner(s) connected", scanner_count);
  TAVRIN_LOG(debug, "Tavrin::GetScanners", "Get connected scanners completed. {} connected",
             scanner_count);
  // Events are not registered yet, but the service's events are broadcast:
  // another client's registration can deliver a plug-and-play event already.
  std::lock_guard<std::mutex> lock(agent_mutex);
  try {
    scanners = GetScannersFromXml(out_xml);
    scanners_listed = status == 0;
    // Bounded by all three sources, which come separately from the service: with a count of 3, two
    // parsed records and three ids, two scanners are read.
    for (size_t i = 0; i < scanner_count && i < scanners.size() && i < scanner_ids.size();
         ++i) {
      // Called with `agent_mutex` held, which works because GetScannerData does not take the mutex
      // itself.
      GetScannerData(scanners[i], kEnumerateScannersTag);
      TAVRIN_LOG(debug, "Tavrin::GetScanners", "Scanner Asset Info: ");
      TAVRIN_LOG(debug, "Tavrin::GetScanners", "{}", scanner_ids[i]);
      TAVRIN_LOG(debug, "Tavrin::GetScanners", "{}", scanners[i].type);
    }
    // The metrics' connected and info series start from the inventory.
    for (const Scanner& scanner : scanners) PublishScanner(LogEvent::kInventory, scanner);
  } catch (const std::exception& error) {
    TAVRIN_LOG(debug, "Tavrin::GetScanners",
               "GetScanners: GetScannersFromXml : XML Parsing error: result parsing error. "
               "Exception occurred :  {}",
               error.what());
  }
}

// Replaces listing values with the scanner's own answers. It takes no lock: GetScanners calls it
// under `agent_mutex`, LogPnPData and OnServiceReturned without it, and it changes just the record
// passed in.
void Tavrin::GetScannerData(Scanner& scanner, const std::string& event_tag) {
  // A scanner in HID keyboard mode is not sent the attribute command; its record keeps what the
  // listing or event said.
  if (scanner.type == kHidKeyboardType) return;
  std::string reply;
  int32_t command_status = kStatusNotReached;
  ExecAttributeGet(scanner.scanner_id, kAssetAttributeList, &reply, &command_status);
  if (command_status != 0) {
    TAVRIN_LOG(debug, "Tavrin::GetScannerData", "{}", command_status);
    LogFields fields(EventOfTag(event_tag));
    TAVRIN_LOG_FIELDS(fields.Model(scanner.model_number).Serial(scanner.serial_number), err,
                      "Tavrin::GetScannerData", "{}", JoinText(event_tag, kAssetInfoFailure));
    return;
  }
  try {
    // The reply is parsed completely before the first assignment, so a reply that does not parse
    // leaves the record unchanged. An attribute absent from the reply keeps its earlier value,
    // while one present with an empty value overwrites it.
    for (const AttributeValue& attribute : AttributeDataFromXml(reply)) {
      switch (attribute.id) {
        case 533:
          scanner.model_number = attribute.value;
          break;
        case 534:
          scanner.serial_number = attribute.value;
          break;
        case 535:
          scanner.date_of_manufacture = attribute.value;
          break;
        case 616:
          scanner.config_name = attribute.value;
          break;
        case 20004:
          scanner.firmware_version = attribute.value;
          break;
        default:
          break;
      }
    }
  } catch (const std::exception& error) {
    TAVRIN_LOG(debug, "Tavrin::GetScannerData", "{}", error.what());
  }
}

namespace {

// Ids are handed out by the service at attach and change when it restarts;
// the serial number with the model number stays.
bool SameScanner(const Scanner& known, const Scanner& listed) {
  // Once either record has a serial number, serial and model must both match, and an equal GUID
  // does not help: a record without a serial and one with "A1" are different. The GUID decides
  // when both serials are empty.
  if (!known.serial_number.empty() || !listed.serial_number.empty()) {
    return known.serial_number == listed.serial_number &&
           known.model_number == listed.model_number;
  }
  return !known.guid.empty() && known.guid == listed.guid;
}

// Pairs a listing with the known records: for each listed scanner, the
// first known record of it not paired yet, or known.size() for a new one.
std::vector<size_t> PairWithKnown(const std::vector<Scanner>& known,
                                  const std::vector<Scanner>& listed) {
  // Marks known records already used, so that two listed scanners cannot share one. With known A,
  // A, B and listed A, C the result is 0, 3, where 3 is the size and means new; listed A, A gives
  // 0, 1.
  std::vector<bool> taken(known.size(), false);
  std::vector<size_t> pairs;
  pairs.reserve(listed.size());
  for (const Scanner& fresh : listed) {
    size_t i = 0;
    while (i < known.size() && (taken[i] || !SameScanner(known[i], fresh))) ++i;
    if (i < known.size()) taken[i] = true;
    pairs.push_back(i);
  }
  return pairs;
}

}  // namespace

// The two empty answers differ: nullopt means that no usable listing was obtained and the
// inventory must stay, while an empty vector means that the service has no scanners, so that
// ReconcileScanners treats the known ones as gone. Results stay in locals, leaving the members
// used at start-up alone.
std::optional<std::vector<Scanner>> Tavrin::ListScanners() {
  Ombrel* service = client;
  if (service == nullptr) return std::nullopt;
  uint16_t count = 0;
  std::vector<int32_t> ids;
  std::string xml;
  int32_t listing_status = kStatusNotReached;
  service->GetScanners(&count, &ids, &xml, &listing_status);
  if (listing_status != 0) {
    TAVRIN_LOG(debug, "Tavrin::OnServiceReturned",
               "Ombrel service is back, Get connected scanners Failed. Status: {}",
               listing_status);
    return std::nullopt;
  }
  std::vector<Scanner> listed;
  // With a count of 0 the text is not parsed, and the empty list is returned as a valid answer.
  if (count != 0) {
    try {
      listed = GetScannersFromXml(xml);
    } catch (const std::exception& error) {
      TAVRIN_LOG(debug, "Tavrin::OnServiceReturned",
                 "GetScannersFromXml : XML Parsing error: result parsing error. Exception "
                 "occurred :  {}",
                 error.what());
      return std::nullopt;
    }
  }
  return listed;
}

void Tavrin::OnServiceReturned() {
  // What the agent knew stays until a listing says otherwise.
  std::optional<std::vector<Scanner>> listed = ListScanners();
  if (!listed) return;
  // As at start-up: the scanners' own asset values, read without the lock.
  for (Scanner& scanner : *listed) GetScannerData(scanner, kEnumerateScannersTag);
  ReconcileScanners(std::move(*listed));
}

// Gives the known records their new service ids and does nothing more: no asset reads, no lines,
// no records added or removed. That keeps it to one service call, and commands sent afterwards
// carry ids that the restarted service knows.
void Tavrin::OnServiceReturning() {
  std::optional<std::vector<Scanner>> listed = ListScanners();
  if (!listed) return;
  std::lock_guard<std::mutex> lock(agent_mutex);
  const std::vector<size_t> pairs = PairWithKnown(scanners, *listed);
  std::vector<bool> listed_now(scanners.size(), false);
  for (size_t j = 0; j < pairs.size(); ++j) {
    // A pair equal to the size stands for a scanner without a known record. Adding it is left to
    // ReconcileScanners, which also logs the attach.
    if (pairs[j] == scanners.size()) continue;
    listed_now[pairs[j]] = true;
    scanners[pairs[j]].scanner_id = (*listed)[j].scanner_id;
  }
  // Commands for one not listed now fail, as they would once it is gone.
  for (size_t i = 0; i < scanners.size(); ++i) {
    if (!listed_now[i]) scanners[i].scanner_id.clear();
  }
}

// Turns a complete listing into changes of the inventory: known scanners are updated, missing ones
// logged as detached, new ones as attached. The pairs are indices into `scanners`, so the vector
// must keep its order and size until the records that left have been dealt with.
void Tavrin::ReconcileScanners(std::vector<Scanner> listed) {
  std::lock_guard<std::mutex> lock(agent_mutex);
  // No listing has succeeded so far, so there is nothing to compare with: the scanners become the
  // inventory and are published as such, without attach lines.
  if (!scanners_listed) {
    scanners = std::move(listed);
    scanners_listed = true;
    for (const Scanner& scanner : scanners) PublishScanner(LogEvent::kInventory, scanner);
    TAVRIN_LOG(debug, "Tavrin::OnServiceReturned", "{} scanner(s) listed", scanners.size());
    return;
  }
  std::vector<bool> stayed(scanners.size(), false);
  std::vector<Scanner> added;
  const std::vector<size_t> pairs = PairWithKnown(scanners, listed);
  for (size_t j = 0; j < listed.size(); ++j) {
    Scanner& fresh = listed[j];
    const size_t i = pairs[j];
    if (i == scanners.size()) {
      // Set aside instead of appended, because an append now would shift the size that marks a new
      // scanner in `pairs`.
      added.push_back(std::move(fresh));
      continue;
    }
    stayed[i] = true;
    Scanner& known = scanners[i];
    known.scanner_id = fresh.scanner_id;
    known.type = fresh.type;
    known.guid = fresh.guid;
    known.parent_serial = fresh.parent_serial;
    // An empty value here may mean that the asset read failed or did not return the attribute, so
    // it does not erase what is already known.
    if (!fresh.firmware_version.empty()) known.firmware_version = fresh.firmware_version;
    if (!fresh.date_of_manufacture.empty()) {
      known.date_of_manufacture = fresh.date_of_manufacture;
    }
    // The configuration names stay: the name watch compares them with what
    // it reads next.
    PublishScanner(LogEvent::kInventory, known);
  }
  size_t left = 0;
  for (size_t i = 0; i < scanners.size(); ++i) {
    if (stayed[i]) continue;
    const Scanner& gone = scanners[i];
    // A second record of a scanner that stayed (attached twice) goes quietly.
    bool duplicate = false;
    // With known A, A and listed A, the first record is paired and stays. The second equals it, so
    // it is dropped without a detach line and is not counted in `left`.
    for (size_t j = 0; j < scanners.size() && !duplicate; ++j) {
      duplicate = stayed[j] && SameScanner(scanners[j], gone);
    }
    if (duplicate) continue;
    ++left;
    LogFields fields(LogEvent::kDetach);
    fields.Model(gone.model_number).Serial(gone.serial_number);
    if (IsEnabled(configuration, kOnDetach)) {
      TAVRIN_LOG_FIELDS(fields, info, "Tavrin::LogPnPData",
                        fmt::runtime(JoinText(kDeviceDetachedTag, kModelSerialFormat)),
                        gone.model_number, gone.serial_number);
    } else {
      PublishLogFields(fields);  // no line, but the metrics learn it is gone
    }
  }
  // Runs after the loop above because that loop compares with records that stayed; moving them out
  // earlier would leave it empty strings to compare.
  std::vector<Scanner> kept;
  for (size_t i = 0; i < scanners.size(); ++i) {
    if (stayed[i]) kept.push_back(std::move(scanners[i]));
  }
  scanners = std::move(kept);
  for (Scanner& scanner : added) {
    if (IsEnabled(configuration, kOnAttach)) {
      // This overload expects `agent_mutex` to be held, as it is here. It may also set the
      // configuration names of `scanner`, so it runs before the record is published and moved into
      // the inventory.
      GetAttributeData(configuration.elements[kOnAttach], scanner, kDeviceAttachedTag);
      PublishScanner(LogEvent::kAttach, scanner);
    } else {
      PublishScanner(LogEvent::kInventory, scanner);
    }
    scanners.push_back(std::move(scanner));
  }
  // `scanners` already includes the new records: 2 that stayed and 1 new give a size of 3, and 3 -
  // 1 reports 2 stayed. `added` keeps its size although its elements were moved from.
  TAVRIN_LOG(debug, "Tavrin::OnServiceReturned",
             "Scanners listed again: {} stayed, {} left, {} new", scanners.size() - added.size(),
             left, added.size());
}

void Tavrin::ExecAttributeGet(const std::string& scanner_id, const std::string& attribute_ids,
                              std::string* reply, int32_t* command_status) {
  // Ids from the service and the configuration are escaped so that neither
  // can add elements to the command.
  std::string in_xml = attribute_get_head + EscapeXmlText(scanner_id) + attribute_get_middle +
                       EscapeXmlText(attribute_ids) + attribute_get_tail;
  *command_status = kStatusNotReached;
  // Without a client the status stays at kStatusNotReached, which callers handle like a refused
  // command. No lock is taken here; each caller decides whether the call may run under
  // `agent_mutex`.
  Ombrel* service = client;
  if (service != nullptr) {
    service->ExecCommand(kOpcodeAttributeGet, std::move(in_xml), reply, command_status);
  }
}

// ---------------------------------------------------------------------------
// Attribute reads of a log element

void Tavrin::GetAttributeData(LogElement element, std::string event_tag) {
  // Call this overload without `agent_mutex`, since it locks the mutex several times itself. The
  // failure and success formats share the tag and asset part, so the lines of one read differ just
  // in their tail.
  const std::string asset_format = JoinText(event_tag, kAssetFormat);
  const std::string success_format = JoinText(asset_format, "{}");
  const std::string failure_format = JoinText(asset_format, kAttributeDataFailure);
  const LogEvent event = EventOfTag(event_tag);
  // The service calls run with `agent_mutex` released, so that a service that
  // never answers delays event logging by one call at most, not one per
  // scanner. The read works on a copy of the inventory taken when it starts
  // and writes configuration names back to the live records it finds.
  std::vector<Scanner> snapshot = ScannersSnapshot();
  for (const LogGroup& group : element.groups) {
    // Writes one line for the whole element and returns, even if more groups follow. An element
    // without groups does not get here and logs nothing.
    if (snapshot.empty()) {
      std::lock_guard<std::mutex> lock(agent_mutex);
      TAVRIN_LOG_FIELDS(LogFields(event), info, "Tavrin::GetAttributeData", "{}",
                        JoinText(event_tag, kNoScanners));
      return;
    }
    const GroupPatterns patterns(group);
    for (Scanner& scanner : snapshot) {
      try {
        // Must come before the search below: after a failed compile `model` or `serial` is empty
        // and must not be dereferenced.
        if (patterns.error_text != nullptr) {
          std::lock_guard<std::mutex> lock(agent_mutex);
          TAVRIN_LOG_FIELDS(LogFields(event), err, "Tavrin::GetAttributeData", "{}",
                            JoinText(event_tag, patterns.error_text));
          continue;
        }
        // The serial is searched when the model matched, and a group without attribute ids reads
        // nothing. A scanner that fits two groups is read once for each of them.
        if (!SearchText(scanner.model_number, *patterns.model, group.model) ||
            !SearchText(scanner.serial_number, *patterns.serial, group.serial) ||
            group.attribute_ids.empty()) {
          continue;
        }
        if (scanner.type == kHidKeyboardType) {
          // No lock may be held here, because the callee takes `agent_mutex` itself.
          LogDataForHidScanners(element, scanner, event_tag);
          continue;
        }
        std::string reply;
        int32_t command_status = kStatusNotReached;
        ExecAttributeGet(scanner.scanner_id, group.attribute_ids, &reply, &command_status);
        // Taken after the service call and kept to the end of this scanner's turn, so that the
        // line and the stored names form one step. The inner handler logs parse errors under this
        // same lock.
        std::lock_guard<std::mutex> lock(agent_mutex);
        if (command_status != 0) {
          TAVRIN_LOG(debug, "Tavrin::GetAttributeData",
                     "Ombrel service, failed to get attribute data. Status: {}", command_status);
          LogAttributeReadFailure(event, failure_format, scanner);
          continue;
        }
        try {
          std::string attribute_list = kAttributeDataHead;
          std::vector<LogAttribute> listed;
          for (const AttributeValue& attribute : AttributeDataFromXml(reply)) {
            // Limits the line to the attributes that the group lists; each adds a piece such as
            // "533 = ABC; ". The name test further down is separate and also sees an attribute
            // that the group does not list.
            if (ListsAttribute(group.attributes, attribute.id)) {
              attribute_list +=
                  std::to_string(attribute.id) + " = " + attribute.value + "; ";
              if (StructuredLogFieldsWanted()) listed.push_back({attribute.id, attribute.value});
            }
            if (IsConfigNameAttribute(attribute.id)) {
              // Shifted on each read, also when the name is the same: reads of "A", "A", "B" leave
              // the pairs A/A and then B/A, and the watch reports the second. `scanner` is a copy,
              // hence the write back to the live record.
              scanner.previous_config_name = scanner.config_name;
              scanner.config_name = attribute.value;
              StoreConfigNames(scanner);
            }
          }
          LogAttributeReadSuccess(event, success_format, scanner, attribute_list, listed);
        } catch (const std::exception& error) {
          TAVRIN_LOG(debug, "Tavrin::GetAttributeData",
                     "GetAttributeData for Log elements : AttributeDataFromXml : ExecCommand "
                     "result parsing error.Exception occurred : {}",
                     error.what());
          LogAttributeReadFailure(event, failure_format, scanner);
        }
      } catch (const std::regex_error& error) {
        // A search that the engine gives up on (complexity, stack).
        std::lock_guard<std::mutex> lock(agent_mutex);
        // No pattern is passed because both expressions compiled, so the error code alone chooses
        // the text. The lock is free at this point: the searches run before it is taken.
        TAVRIN_LOG_FIELDS(LogFields(event), err, "Tavrin::GetAttributeData", "{}",
                          JoinText(event_tag, PatternErrorText(error, nullptr)));
      }
    }
  }
}

void Tavrin::StoreConfigNames(const Scanner& scanner) {
  // Attach appends and detach erases: the record is looked up again each
  // time, never kept across an unlock. A scanner detached meanwhile is gone.
  auto live = std::find_if(scanners.begin(), scanners.end(), [&scanner](const Scanner& kept) {
    // Requires both id and serial. If the service restarted during the read and the live record
    // has a new id, nothing is found and that record keeps its old names. The caller holds
    // `agent_mutex`.
    return kept.scanner_id == scanner.scanner_id && kept.serial_number == scanner.serial_number;
  });
  if (live == scanners.end()) return;
  live->config_name = scanner.config_name;
  live->previous_config_name = scanner.previous_config_name;
}

void Tavrin::LogDataForHidScanners(LogElement element, Scanner scanner, std::string event_tag) {
  LogFields fields(EventOfTag(event_tag));
  fields.Model(scanner.model_number).Serial(scanner.serial_number).Add("SCANNER_MODE",
                                                                       scanner.type);
  // Statistics and the start-up read log what is already known about the scanner. A health check
  // first sends it a command, so that the line shows whether it answers. Other element kinds log
  // nothing here.
  switch (element.kind) {
    case kGetStatistics:
    case kOnAgentStartUp: {
      std::lock_guard<std::mutex> lock(agent_mutex);
      TAVRIN_LOG_FIELDS(fields, info, "Tavrin::LogDataForHidScanners",
                        fmt::runtime(JoinText(event_tag, kHidAssetFormat)), scanner.model_number,
                        scanner.serial_number, scanner.type);
      break;
    }
    case kCheckHealth: {
      std::string in_xml =
          scanner_command_head + EscapeXmlText(scanner.scanner_id) + scanner_command_tail;
      // The content of the reply is not used; the status alone decides between the normal line and
      // the failure line.
      std::string reply;
      int32_t command_status = kStatusNotReached;
      Ombrel* service = client;
      if (service != nullptr) {
        service->ExecCommand(kOpcodeHidExtendedAssetInfo, std::move(in_xml), &reply,
                             &command_status);
      }
      std::lock_guard<std::mutex> lock(agent_mutex);
      if (command_status == 0) {
        TAVRIN_LOG_FIELDS(fields, info, "Tavrin::LogDataForHidScanners",
                          fmt::runtime(JoinText(event_tag, kHidAssetFormat)),
                          scanner.model_number, scanner.serial_number, scanner.type);
      } else {
        TAVRIN_LOG(debug, "Tavrin::LogDataForHidScanners",
                   "Ombrel failed to get extended asset info for HID Scanner.Status: {}",
                   command_status);
        TAVRIN_LOG_FIELDS(fields, err, "Tavrin::LogDataForHidScanners", "{}",
                          JoinText(event_tag, kHidFailure));
      }
      break;
    }
    default:
      break;
  }
}

// The overload for one scanner that has just appeared. Callers hold `agent_mutex`, so nothing in
// here may lock it, and the service call runs with it held.
void Tavrin::GetAttributeData(LogElement element, Scanner& scanner, std::string event_tag) {
  const std::string asset_format = JoinText(event_tag, kAssetFormat);
  const std::string failure_format = JoinText(asset_format, kAttributeDataFailure);
  const LogEvent event = EventOfTag(event_tag);
  // A copy of the group, because the values read are written into its attribute list below and
  // must not change the caller's configuration.
  for (LogGroup group : element.groups) {
    try {
      // Compiled outside the inner try: a fault in the model expression goes to the handler at the
      // end of the loop, which passes the model text on. A fault in the serial expression is
      // handled in place with the serial text.
      const GroupPattern model(group.model);
      std::optional<GroupPattern> serial;
      try {
        serial.emplace(group.serial);
      } catch (const std::regex_error& error) {
        TAVRIN_LOG_FIELDS(LogFields(event), err, "Tavrin::GetAttributeData", "{}",
                          JoinText(event_tag, PatternErrorText(error, &group.serial)));
        continue;
      }
      if (!SearchText(scanner.model_number, model, group.model) ||
          !SearchText(scanner.serial_number, *serial, group.serial) ||
          group.attribute_ids.empty()) {
        continue;
      }
      if (scanner.type == kHidKeyboardType) {
        LogFields fields(event);
        fields.Model(scanner.model_number).Serial(scanner.serial_number).Add("SCANNER_MODE",
                                                                             scanner.type);
        TAVRIN_LOG_FIELDS(fields, info, "Tavrin::GetAttributeData",
                          fmt::runtime(JoinText(event_tag, kHidAssetFormat)),
                          scanner.model_number, scanner.serial_number, scanner.type);
        // Ends the whole read: such a scanner gets one line from the first group that fits it,
        // while the scheduled overload goes on with the next group.
        return;
      }
      std::string reply;
      int32_t command_status = kStatusNotReached;
      ExecAttributeGet(scanner.scanner_id, group.attribute_ids, &reply, &command_status);
      if (command_status != 0) {
        TAVRIN_LOG(debug, "Tavrin::GetAttributeData",
                   "Ombrel ATTR_GET failed on PnP events., failed to get attribute data.Status: "
                   "{}",
                   command_status);
        LogAttributeReadFailure(event, failure_format, scanner);
        continue;
      }
      try {
        std::string attribute_list = kAttributeDataHead;
        std::vector<LogAttribute> listed;
        for (const AttributeValue& attribute : AttributeDataFromXml(reply)) {
          auto entry = std::find_if(
              group.attributes.begin(), group.attributes.end(),
              [&attribute](const AttributeValue& listed) { return listed.id == attribute.id; });
          if (entry != group.attributes.end()) {
            entry->value = attribute.value;
            attribute_list += std::to_string(attribute.id) + " = " + attribute.value + "; ";
            if (StructuredLogFieldsWanted()) listed.push_back({attribute.id, attribute.value});
          }
          if (IsConfigNameAttribute(attribute.id)) {
            // Changes the caller's record directly, so the names reach the inventory when the
            // caller stores it. No lookup of a live record is needed as in the scheduled overload.
            scanner.previous_config_name = scanner.config_name;
            scanner.config_name = attribute.value;
          }
        }
        LogAttributeReadSuccess(event, JoinText(asset_format, "{}"), scanner, attribute_list,
                                listed);
      } catch (const std::exception& error) {
        TAVRIN_LOG(debug, "Tavrin::GetAttributeData",
                   "GetAttributeData on PnP events: Get Attribute Data : In Get attribute data "
                   "from xml, ExecCommand result parsing error.  Exception occurred : {}",
                   error.what());
        LogAttributeReadFailure(event, failure_format, scanner);
      }
    } catch (const std::regex_error& error) {
      // The model pattern did not compile, or a search gave up (then the
      // pattern itself is sound).
      const bool search_gave_up = error.code() == std::regex_constants::error_complexity;
      TAVRIN_LOG_FIELDS(LogFields(event), err, "Tavrin::GetAttributeData", "{}",
                        JoinText(event_tag, PatternErrorText(error, search_gave_up
                                                                        ? nullptr
                                                                        : &group.model)));
    }
  }
}

// ---------------------------------------------------------------------------
// Schedules

void Tavrin::CreateGetStatisticsTasks() {
  CreateTasks(configuration.elements[kGetStatistics], Statistics, "STATISTICS",
              "Tavrin::CreateGetStatisticsTasks");
}

void Tavrin::CreateGetHealthTasks() {
  CreateTasks(configuration.elements[kCheckHealth], Health, "HEALTH",
              "Tavrin::CreateGetHealthTasks");
}

// Queues one task for each group whose schedule parses and comes due. A bad schedule is logged and
// skipped, and the other groups of the element are still queued.
void Tavrin::CreateTasks(const LogElement& element, TaskKind kind, const char* element_name,
                         const char* operation) {
  // Read once, so that all groups of the element count from the same instant.
  const int64_t now = environment.now();
  for (const LogGroup& group : element.groups) {
    CronExpression expression{};
    const char* error = nullptr;
    ParseCronExpression(group.schedule.c_str(), &expression, &error);
    if (error != nullptr) {
      TAVRIN_LOG_FIELDS(LogFields(LogEvent::kSchedule), err, operation,
                        "  Unable to parse the schedule expression in {}. {}", element_name,
                        error);
      continue;
    }
    const int64_t next_run = NextCronTime(&expression, now);
    if (next_run < 0) {
      // Queued, it would be due at once on every step and run back to back.
      TAVRIN_LOG_FIELDS(LogFields(LogEvent::kSchedule), err, operation,
                        "  The schedule expression in {} never comes due. {}", element_name,
                        group.schedule);
      continue;
    }
    // The task keeps the schedule text, which is parsed again after each run, and the kind of
    // element. It does not name a group: when it runs, the whole element is read.
    tasks.push(ScheduledTask{group.schedule, kind, next_run});
  }
}

void Tavrin::RunScheduledTasks() {
  // The exchange clears the request before the reload starts, so one that arrives during the
  // reload stays set and brings another reload at the next step.
  if (reload_requested.exchange(false)) Reload();
  // Fixed before the loop, as tasks are pushed back while it runs. One call thus makes at most
  // this many runs and then returns to the caller, which checks for a stop.
  const size_t count = tasks.size();
  for (size_t i = 0; i < count && !tasks.empty(); ++i) {
    ScheduledTask task = tasks.top();
    tasks.pop();

    // The due time is an instant of the wall clock: wait for the clock to
    // reach it, however it gets there. The wait returns early when the clock
    // is stepped or a reload is asked for; a step forward past the due time
    // then runs the task at once, a step back waits again for the same
    // instant.
    const int64_t due = std::min(task.next_run, kMaxWaitSeconds + environment.now());
    bool interrupted = false;
    for (;;) {
      environment.wait_until(due);
      // The clock decides, not the return of the wait, which may come early. A stop request is not
      // tested here.
      if (environment.now() >= due) break;
      // Just looked at, not cleared: the exchange at the top of the next call has to find it.
      if (reload_requested) {
        interrupted = true;
        break;
      }
    }
    if (interrupted) {
      // Unchanged: the reload builds the queue anew.
      tasks.push(std::move(task));
      return;
    }

    if (task.kind == Statistics) {
      // Read without `agent_mutex`, which is sound on this thread: after start-up `configuration`
      // is replaced in Reload, and that runs on this same thread.
      if (IsEnabled(configuration, kGetStatistics)) {
        GetAttributeData(configuration.elements[kGetStatistics], kStatisticsTag);
      }
    } else if (task.kind == Health) {
      if (IsEnabled(configuration, kCheckHealth)) {
        GetAttributeData(configuration.elements[kCheckHealth], kHealthTag);
      }
      // The name watch has no schedule of its own and follows the health task, also when the
      // health read is switched off. It runs second so that it can compare the names that the
      // health read has just stored.
      if (IsEnabled(configuration, kOnConfigNameChange)) LogScannerConfigurationChange();
    }

    // Counted from the end of the read, as missed occurrences are not made
    // up; but never from before the due time that just ran: a clock set back
    // during or after the read would bring that same due time round again.
    const int64_t after = std::max(environment.now(), task.next_run);
    // For a due time of 1000, a read that ends at 1130 counts on from 1130 and skips what fell in
    // between, while a clock set back to 940 still counts from 1000.
    CronExpression expression{};
    const char* error = nullptr;
    ParseCronExpression(task.schedule.c_str(), &expression, &error);
    const int64_t next_run = error == nullptr ? NextCronTime(&expression, after) : -1;
    if (next_run < 0) {
      TAVRIN_LOG_FIELDS(LogFields(LogEvent::kSchedule), err, "Tavrin::RunScheduledTasks",
                        "  The schedule expression in {} never comes due. {}",
                        task.kind == Health ? "HEALTH" : "STATISTICS", task.schedule);
      // The task is not pushed back and is gone until a reload builds the queue anew. The queue
      // can become empty this way.
      continue;
    }
    task.next_run = next_run;
    tasks.push(std::move(task));
  }
}

void Tavrin::WaitWhileIdle() {
  // Both flags are read again because a request may have come after the last step. The -1 stands
  // for no due time, so the wait lasts until a wake or, with the fallback, about a second.
  if (reload_requested || stop_requested) return;
  environment.wait_until(-1);
}

// Prepares everything beside the running state and swaps it in after all parts have succeeded. An
// error at any stage leaves configuration, logger and task queue as they were.
void Tavrin::Reload() {
  // Copied because ConfigFileName can return a reference into `configuration`, which is replaced
  // before the name is used in the success line.
  const std::string file_name = ConfigFileName();
  // The checker first: for a file that does not load it also says why.
  std::vector<std::string> errors;
  if (environment.check_config) {
    try {
      errors = environment.check_config(file_name);
    } catch (const std::exception& error) {
      errors.push_back(file_name + ": error: cannot be checked: " + error.what());
    }
  }
  AgentConfiguration loaded;
  if (errors.empty()) {
    try {
      loaded.Load(file_name);
    } catch (const std::exception& error) {
      errors.push_back(file_name + ": error: " + error.what());
    }
  }
  std::function<void()> install_logger;
  // Split in two: the part that can fail runs here without the mutex and returns a function, and
  // that function is called under the mutex once nothing else can refuse the reload.
  if (errors.empty() && environment.prepare_logger) {
    try {
      install_logger = environment.prepare_logger();
    } catch (const std::exception& error) {
      errors.push_back(file_name + ": error: " + error.what());
    }
  }
  if (!errors.empty()) {
    std::lock_guard<std::mutex> lock(agent_mutex);
    TAVRIN_LOG(err, "Tavrin::Reload",
               "Configuration not reloaded: {} has errors; the running configuration stays.",
               file_name);
    for (const std::string& error : errors) TAVRIN_LOG(err, "Tavrin::Reload", "{}", error);
    return;
  }

  {
    // Every line of an event is written under the mutex with the
    // configuration it read under the mutex: an event is logged wholly under
    // the old configuration or wholly under the new one.
    std::lock_guard<std::mutex> lock(agent_mutex);
    // The logger changes first, so that the line about the reload goes to the new log. The flags
    // follow the configuration under the same lock, so the second check in LogBarcodeData cannot
    // see a mixture.
    if (install_logger) install_logger();
    configuration = std::move(loaded);
    PublishConfigurationFlags();
    TAVRIN_LOG(info, "Tavrin::Reload", "Configuration reloaded from {}", file_name);
    // A metrics file that the new logger writes for the first time learns
    // the inventory as the start-up's does; one carried over just sees it
    // again.
    for (const Scanner& scanner : scanners) PublishScanner(LogEvent::kInventory, scanner);
  }

  // Needs no lock, as the queue belongs to the loop's thread. Old tasks are dropped with their due
  // times, and the new ones count from now.
  tasks = TaskQueue(ScheduledTaskOrder(true));
  CreateGetStatisticsTasks();
  CreateGetHealthTasks();
}

// ---------------------------------------------------------------------------
// Events

void Tavrin::OnBarcodeEvent(int16_t /*event_type*/, std::string text) {
  // A text that does not parse is noted at debug level and the event ends there; no exception
  // reaches the service client from here.
  try {
    LogBarcodeData(BarcodeDataFromXml(std::move(text)));
  } catch (const std::exception& error) {
    TAVRIN_LOG(debug, "Tavrin::OnBarcodeEvent", "{}", error.what());
  }
}

void Tavrin::LogBarcodeData(BarcodeData barcode) {
  // Checked again under the mutex: a reload may change it meanwhile.
  if (!barcode_enabled) return;
  if (!barcode.raw_data.empty()) {
    // Gets the mutex and the flag to do the locking and the second check itself, so `agent_mutex`
    // must not be held at this call.
    LogBarcodeLine(barcode, agent_mutex, barcode_enabled);
  } else {
    // A barcode without raw data gets an error line with model and serial. Format and fields are
    // built before the lock, to hold it briefly.
    const std::string format = JoinText(kBarcodeTag, kBarcodeFailureFormat);
    LogFields fields(LogEvent::kBarcode);
    fields.Model(barcode.model_number).Serial(barcode.serial_number);
    std::lock_guard<std::mutex> lock(agent_mutex);
    if (!barcode_enabled) return;
    TAVRIN_LOG_FIELDS(fields, err, "Tavrin::LogBarcodeData", fmt::runtime(format),
                      barcode.model_number, barcode.serial_number);
  }
}

void Tavrin::OnPnPEvent(int16_t /*event_type*/, std::string text) {
  try {
    // One event can name several scanners, handled in their order. An exception from one of them
    // ends the loop, and those after it are not handled.
    for (const Scanner& scanner : PnPDataFromXml(std::move(text))) {
      TAVRIN_LOG(debug, "Tavrin::OnPnPEvent", "{}", scanner.scanner_id);
      LogPnPData(scanner);
    }
  } catch (const std::exception& error) {
    TAVRIN_LOG(debug, "Tavrin::OnPnPEvent", "{}", error.what());
  }
}

// The answer can be out of date as soon as the lock is released. It serves to decide whether a
// slow read is worth starting; LogPnPData checks again under its own lock.
bool Tavrin::ElementEnabled(LogElementKind kind) {
  std::lock_guard<std::mutex> lock(agent_mutex);
  return IsEnabled(configuration, kind);
}

void Tavrin::LogPnPData(Scanner scanner) {
  if (scanner.pnp_state == kDeviceAttached && ElementEnabled(kOnAttach)) {
    // Runs before the lock, so that this service call does not hold up other logging.
    GetScannerData(scanner, kDeviceAttachedTag);
    std::lock_guard<std::mutex> lock(agent_mutex);
    // The configuration of this moment: a reload may have come during the
    // asset read.
    if (IsEnabled(configuration, kOnAttach)) {
      GetAttributeData(configuration.elements[kOnAttach], scanner, kDeviceAttachedTag);
    }
    PublishScanner(LogEvent::kAttach, scanner);
    // The start-up listing already holds a scanner whose attach the journal
    // replays (it came while the agent was away): one record, not two, or
    // every scheduled read would log it twice.
    auto listed = std::find_if(scanners.begin(), scanners.end(), [&scanner](const Scanner& kept) {
      return kept.scanner_id == scanner.scanner_id && SameScanner(kept, scanner);
    });
    // The move comes last because the attribute read, the published record and the search above
    // still need the values.
    if (listed == scanners.end()) scanners.push_back(std::move(scanner));
  } else if (scanner.pnp_state == kDeviceDetached) {
    const std::string format = JoinText(kDeviceDetachedTag, kModelSerialFormat);
    LogFields fields(LogEvent::kDetach);
    fields.Model(scanner.model_number).Serial(scanner.serial_number);
    std::lock_guard<std::mutex> lock(agent_mutex);
    if (!IsEnabled(configuration, kOnDetach)) return;
    TAVRIN_LOG_FIELDS(fields, info, "Tavrin::LogPnPData", fmt::runtime(format),
                      scanner.model_number, scanner.serial_number);
    // Takes the first record with this serial number, whatever its id or model; a second record
    // with the same serial stays.
    auto found = std::find_if(scanners.begin(), scanners.end(), [&scanner](const Scanner& kept) {
      return kept.serial_number == scanner.serial_number;
    });
    if (found != scanners.end()) scanners.erase(found);
  }
}

void Tavrin::OnScanRmdEvent(int16_t event_type, std::string text) {
  TAVRIN_LOG(debug, "Tavrin::OnScanRmdEvent", "EVENT:SCAN RMD:");
  try {
    FirmwareDownloadData data = FirmwareDownloadDataFromXml(event_type, std::move(text));
    LogElementKind kind = kOnFirmwareDownloadStart;
    const char* format = nullptr;
    // The event type picks two things that must fit together: the configuration switch that
    // permits the line, and the format that words it. Other types end here without a line.
    switch (event_type) {
      case 11:
        kind = kOnFirmwareDownloadStart;
        format = kFirmwareStartFormat;
        break;
      case 13:
        kind = kOnFirmwareDownloadProgress;
        format = kFirmwareProgressFormat;
        break;
      case 15:
        kind = kOnFirmwareDownloadEnd;
        format = kFirmwareSuccessFormat;
        break;
      case 16:
        kind = kOnFirmwareDownloadError;
        format = kFirmwareFailureFormat;
        break;
      default:
        return;
    }
    LogFirmwareDownloadStatus(kind, format, std::move(data));
  } catch (const std::exception& error) {
    TAVRIN_LOG(debug, "Tavrin::OnScanRmdEvent", "{}", error.what());
  }
}

void Tavrin::LogFirmwareDownloadStatus(LogElementKind kind, std::string format,
                                       FirmwareDownloadData data) {
  const std::string full_format = JoinText(format, kModelSerialFormat);
  // An event with progress shows that, any other its status, and the field name below makes the
  // same choice. This is a reference into `data`, which lives until the end of the call.
  const std::string& first_value = data.progress.empty() ? data.status : data.progress;
  LogFields fields(FirmwareEventOfFormat(format));
  fields.Model(data.model_number)
      .Serial(data.serial_number)
      .Add(data.progress.empty() ? "FIRMWARE_STATUS" : "FIRMWARE_PROGRESS", first_value);
  // Covers the switch and the line together, so that a reload cannot come between the two. The
  // full format takes three values in this order: progress or status, model, serial.
  std::lock_guard<std::mutex> lock(agent_mutex);
  if (!IsEnabled(configuration, kind)) return;
  TAVRIN_LOG_FIELDS(fields, info, "Tavrin::LogFirmwareDownloadStatus", fmt::runtime(full_format),
                    first_value, data.model_number, data.serial_number);
}

// This and the handlers that follow note the arrival of the event at debug level and drop its
// content.
void Tavrin::OnImageEvent(int16_t, int32_t, int16_t, const void*, std::string) {
  TAVRIN_LOG(debug, "Tavrin::OnImageEvent", "EVENT:IMAGE:");
}

void Tavrin::OnVideoEvent(int16_t, int32_t, const void*, std::string) {
  TAVRIN_LOG(debug, "Tavrin::OnVideoEvent", "EVENT:VIDEO:");
}

void Tavrin::OnCommandResponseEvent(int16_t, std::string) {
  TAVRIN_LOG(debug, "Tavrin::OnCommandResponseEvent", "EVENT:COMMAND RESPONSE:");
}

void Tavrin::OnScannerNotificationEvent(int16_t, std::string) {
  TAVRIN_LOG(debug, "Tavrin::OnScannerNotificationEvent", "EVENT:SCANNER NOTIFICATION:");
}

void Tavrin::OnIoEvent(int16_t, uint8_t) {
  TAVRIN_LOG(debug, "Tavrin::OnIoEvent", "EVENT:IO:");
}

void Tavrin::OnBinaryDataEvent(int16_t, int32_t, int16_t, const void*, std::string) {
  TAVRIN_LOG(debug, "Tavrin::OnBinaryDataEvent", "EVENT:BINARY DATA:");
}

void Tavrin::OnParameterBarcodeEvent(int16_t, int32_t, int16_t, const void*, std::string) {
  TAVRIN_LOG(debug, "Tavrin::OnParameterBarcodeEvent", "EVENT:PARAMETER BARCODE EVENT:");
}

// ---------------------------------------------------------------------------
// Configuration-name watch

void Tavrin::LogScannerConfigurationChange() {
  // Read once for the whole pass: it decides below whether the names stored by the health read can
  // be compared as they are.
  const bool health_enabled = IsEnabled(configuration, kCheckHealth);
  const std::string format_tail = kConfigNameFormat;
  // As in the attribute reads: service calls without `agent_mutex`, on a copy
  // of the inventory; names go back to the live records.
  for (Scanner& scanner : ScannersSnapshot()) {
    if (scanner.type == kHidKeyboardType) continue;
    // Asks the scanner here when a name is lacking or the health read is off. After a listing with
    // "A" and no previous name, a read of "A" gives A/A and no line; a later "B" gives B/A and a
    // change line.
    if (scanner.config_name.empty() || scanner.previous_config_name.empty() || !health_enabled) {
      std::string name = GetScannerConfigurationName(scanner);
      scanner.previous_config_name = scanner.config_name;
      scanner.config_name = std::move(name);
    }
    const char* tag = nullptr;
    // A name that was already "Modified" on the last read is logged as such at once. One that has
    // newly become so is read a second time after a delay, because the scanner may still report
    // its final name.
    if (scanner.config_name == kModifiedConfigName) {
      if (scanner.previous_config_name == kModifiedConfigName) {
        tag = kConfigNameModifiedTag;
      } else {
        // The worker gets a copy of the scanner but just a reference to this promise, so it must
        // be joined before this block is left.
        std::promise<std::string> promise;
        std::future<std::string> future = promise.get_future();
        std::thread worker(&Tavrin::GetScannerConfigurationNameAfterDelay, this, scanner,
                           std::ref(promise));
        std::string name;
        try {
          name = future.get();
        } catch (...) {
          // Needed before the exception goes on: destroying a thread that is still joinable ends
          // the process.
          worker.join();
          throw;
        }
        worker.join();
        // Evaluated before `name` is moved away below. A second read that gives "B" counts as a
        // change; an empty result or "Modified" again keeps the modified tag.
        tag = !name.empty() && name != kModifiedConfigName ? kConfigChangedTag
                                                            : kConfigNameModifiedTag;
        // The line then shows the step out of the intermediate state: with "A" before and "B"
        // after the delay it names "B" as current and "Modified" as previous.
        scanner.previous_config_name = scanner.config_name;
        scanner.config_name = std::move(name);
      }
    } else if (scanner.config_name != scanner.previous_config_name) {
      tag = kConfigChangedTag;
    }
    std::lock_guard<std::mutex> lock(agent_mutex);
    // Done for scanners without a line too, since the next pass compares with what is stored here.
    StoreConfigNames(scanner);
    if (tag != nullptr) {
      // Compares addresses, not texts. This works because `tag` is assigned from these same two
      // constants above.
      LogFields fields(tag == kConfigChangedTag ? LogEvent::kConfigNameChanged
                                                : LogEvent::kConfigNameModified);
      fields.Model(scanner.model_number)
          .Serial(scanner.serial_number)
          .Add("SCANNER_CFG_NAME", scanner.config_name)
          .Add("SCANNER_PREV_CFG_NAME", scanner.previous_config_name);
      TAVRIN_LOG_FIELDS(fields, info, "Tavrin::LogScannerConfigurationChange",
                        fmt::runtime(JoinText(tag, format_tail)), scanner.model_number,
                        scanner.serial_number, scanner.config_name,
                        scanner.previous_config_name);
    }
  }
}

// Returns an empty string for a refused command, a reply that does not parse or a reply without
// attributes; the caller cannot tell these apart from a scanner whose name is empty.
std::string Tavrin::GetScannerConfigurationName(Scanner scanner) {
  std::string name;
  std::string reply;
  int32_t command_status = kStatusNotReached;
  ExecAttributeGet(scanner.scanner_id, config_name_attribute_id, &reply, &command_status);
  if (command_status != 0) {
    TAVRIN_LOG(debug, "Tavrin::GetScannerConfigurationName",
               "Ombrel service, failed to get attribute data. Status: {}", command_status);
    return name;
  }
  try {
    std::vector<AttributeValue> attributes = AttributeDataFromXml(reply);
    // One id was asked for, so the first attribute is taken as the answer without checking its id.
    if (!attributes.empty()) name = attributes.front().value;
  } catch (const std::exception& error) {
    TAVRIN_LOG(debug, "Tavrin::GetScannerConfigurationName",
               "GetAttributeData for Log elements : AttributeDataFromXml : ExecCommand result "
               "parsing error.Exception occurred : {}",
               error.what());
  }
  return name;
}

void Tavrin::GetScannerConfigurationNameAfterDelay(Scanner scanner,
                                                   std::promise<std::string>& name) {
  // Whatever fails here must reach the waiting watch: a promise left unset
  // would keep it, and the agent mutex it holds, waiting for ever.
  try {
    // Read on the worker thread without a lock. The loop's thread, which is the one that reloads,
    // is waiting for this promise meanwhile, so the configuration cannot be replaced here.
    uint32_t delay = configuration.elements[kOnConfigNameChange].timeout;
    // A timeout of 0 means that the element sets none, so the general default applies. The value
    // is in milliseconds.
    if (delay == 0) delay = configuration.default_config_name_timeout;
    environment.sleep_milliseconds(delay);
    name.set_value(GetScannerConfigurationName(std::move(scanner)));
  } catch (...) {
    try {
      name.set_exception(std::current_exception());
    } catch (...) {
      // Already satisfied: the watch has its value.
    }
  }
}

// ---------------------------------------------------------------------------
// Inspection

std::vector<Scanner> Tavrin::ScannersSnapshot() {
  // The copy is complete before the lock is released. Do not call this with `agent_mutex` held.
  std::lock_guard<std::mutex> lock(agent_mutex);
  return scanners;
}

std::vector<ScheduledTask> Tavrin::TasksSnapshot() const {
  // The queue shows just its top, so a copy is emptied to list the tasks in the order in which
  // they would run. No lock is taken: call it on the thread that runs the tasks.
  TaskQueue copy = tasks;
  std::vector<ScheduledTask> ordered;
  ordered.reserve(copy.size());
  while (!copy.empty()) {
    ordered.push_back(copy.top());
    copy.pop();
  }
  return ordered;
}
