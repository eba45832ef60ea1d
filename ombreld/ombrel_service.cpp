/*
 * Serves scanner commands and events on D-Bus from one thread. The adaptor objects only forward
 * bus calls to Impl, which holds the clients, the journal, a running burst and the references to
 * the backend. Commands go through ExecCommand to the backend unless the service handles them or
 * the simulator has a prepared answer. Events from the backend or the control interface meet in
 * Emit, which journals them first and then signals them if a client registered for their kind. Run
 * drives it all: it serves requests, advances the burst, then waits for the bus, the stop
 * descriptor and the backend together.
 */
#include "ombreld/ombrel_service.h"

#include <poll.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbus_glue/journal1_adaptor.h"
#include "dbus_glue/ombrel1_adaptor.h"
#include "dbus_glue/simulator1_adaptor.h"
#include "ombreld/scanner_backend.h"
#include "ombreld/service_status.h"
#include "ombreld/sim/sim_backend.h"

namespace st = service_status;

namespace {

// Declared ahead because Impl holds pointers to these classes, while their own bodies call Impl's
// methods and so need its full definition first.
class OmbrelObject;
class SimulatorObject;
class JournalObject;

// A page of ReadEvents holds at most so many events, and stops after the
// event that brings its payload to this many bytes: a page stays far below
// the bus's message size limit (128 MiB on dbus-daemon's system bus).
constexpr uint32_t kMaxPageEvents = 1000;
// Read stops after the event that reaches this sum, so a page can exceed it by part of one event.
constexpr std::size_t kMaxPageBytes = 4u * 1024 * 1024;

using JournalEventStruct = sdbus::Struct<uint64_t, int64_t, bool, int32_t, int16_t, int16_t,
                                         int16_t, std::vector<uint8_t>, std::string>;

// The registrations of one admitted client.
struct Client {
  // A bit set: registering adds bits with OR, unregistering clears them.
  int codes = 0;          // registered event codes (1001)
  bool numbered = false;  // receives org.ombrel.Journal1's Event instead of the ten signals
};

// Wall-clock time, which can be set back; the order of events is told by their sequence numbers,
// not by this value.
int64_t NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A burst in progress: its events are emitted from Run's loop, a chunk at a
// time and only while the connection has no output queued, so that requests
// keep being served and the outgoing queue stays short.
struct Burst {
  // The caller's pending reply, held here until the last event is out.
  sdbus::Result<int32_t, int32_t, double> result;
  int16_t scanner_id = 0;
  int32_t symbology = 0;
  int32_t count = 0;
  int32_t next = 1;  // the i-th event's label is the decimal text of i
  // Counts only events emitted while some client was registered for barcodes, so it can be lower
  // than count.
  int32_t sent = 0;
  std::chrono::steady_clock::time_point start;
};

}  // namespace

// Has no locks: calls from the bus, backend events and burst steps all run on the thread that is
// in Run, one after the other. The simulator methods use sim_ unchecked, which holds because only
// SimulatorObject calls them and it exists only when sim_ is set.
class OmbrelService::Impl {
 public:
  Impl(sdbus::IConnection& connection, ScannerBackend& backend, SimBackend* simulator,
       JournalLimits limits, bool journal_interface);
  ~Impl();

  void Run(int stop_fd);

  // org.ombrel.Ombrel1
  int32_t Open();
  int32_t Close();
  std::tuple<int16_t, std::vector<int16_t>, std::string, int32_t> GetScanners();
  std::tuple<std::string, int32_t> ExecCommand(int32_t opcode, const std::string& in_xml);

  // org.ombrel.Journal1
  std::tuple<int32_t, std::string, uint64_t> Subscribe();
  std::tuple<std::string, uint64_t, uint64_t, std::vector<JournalEventStruct>> ReadEvents(
      uint64_t after, uint32_t max_events);

  // org.ombrel.Simulator1
  int32_t Scan(int16_t id, const std::vector<uint8_t>& data, int32_t symbology);
  void StartBurst(sdbus::Result<int32_t, int32_t, double>&& result, int16_t id, int32_t count,
                  int32_t symbology);
  int32_t Attach(const std::string& xml);
  int32_t Detach(int16_t id);
  int32_t SetAttribute(int16_t id, int32_t attribute_id, const std::string& value);
  int32_t Fail(int32_t opcode, int32_t status, int32_t times);
  int32_t RawReply(int32_t opcode, const std::string& xml, int32_t times);
  int32_t Hang(int32_t opcode);
  int32_t Firmware(int16_t id, int32_t steps, int32_t fail_status);
  int32_t Event(const std::string& kind, int16_t event_type, int16_t format, int16_t io_data,
                const std::vector<uint8_t>& data, const std::string& xml);

 private:
  std::string Caller() const;
  // The codes registered by clients of the ten signals / of the numbered stream.
  int RegisteredCodes() const;
  int NumberedCodes() const;
  void Emit(const ServiceEvent& event);
  void StepBurst(bool output_pending);
  [[noreturn]] void HangUntilStopped(int32_t opcode);

  sdbus::IConnection& connection_;
  ScannerBackend& backend_;
  SimBackend* sim_;  // null without --sim
  std::unique_ptr<OmbrelObject> object_;
  std::unique_ptr<SimulatorObject> simulator_;
  std::unique_ptr<JournalObject> journal_object_;
  sdbus::Slot name_watch_;
  std::map<std::string, Client> clients_;  // by unique name
  EventJournal journal_;
  std::optional<Burst> burst_;
  std::optional<int32_t> hang_opcode_;  // the command that will never be answered
  int stop_fd_ = -1;                    // Run's stop descriptor
};

namespace {

// Puts the main interface on the bus. Registration is done in this final class's constructor, when
// the overrides below are in place to receive calls.
class OmbrelObject final : public sdbus::AdaptorInterfaces<org::ombrel::Ombrel1_adaptor> {
 public:
  OmbrelObject(sdbus::IConnection& connection, OmbrelService::Impl& service)
      : AdaptorInterfaces(connection, OmbrelService::kObjectPath), service_(service) {
    registerAdaptor();
  }
  // Unregisters while this class's overrides and service_ still exist, so no call can arrive at a
  // half-destroyed object.
  ~OmbrelObject() { unregisterAdaptor(); }

  // The call being served, for its sender.
  const sdbus::Message* CurrentMessage() { return getObject().getCurrentlyProcessedMessage(); }

 private:
  int32_t Open(const std::vector<int16_t>&) override { return service_.Open(); }
  int32_t Close() override { return service_.Close(); }
  std::tuple<int16_t, std::vector<int16_t>, std::string, int32_t> GetScanners() override {
    return service_.GetScanners();
  }
  std::tuple<std::string, int32_t> ExecCommand(const int32_t& opcode,
                                               const std::string& in_xml) override {
    return service_.ExecCommand(opcode, in_xml);
  }
  // Runs the command to its end just as ExecCommand does and drops only the output XML.
  int32_t SubmitCommand(const int32_t& opcode, const std::string& in_xml) override {
    return std::get<1>(service_.ExecCommand(opcode, in_xml));
  }

  OmbrelService::Impl& service_;
};

class SimulatorObject final : public sdbus::AdaptorInterfaces<org::ombrel::Simulator1_adaptor> {
 public:
  SimulatorObject(sdbus::IConnection& connection, OmbrelService::Impl& service)
      : AdaptorInterfaces(connection, OmbrelService::kObjectPath), service_(service) {
    registerAdaptor();
  }
  ~SimulatorObject() { unregisterAdaptor(); }

 private:
  int32_t Scan(const int16_t& id, const std::vector<uint8_t>& data,
               const int32_t& symbology) override {
    return service_.Scan(id, data, symbology);
  }
  // Unlike its neighbours this method returns no value: the reply goes out through result,
  // possibly many loop passes later, so other requests are served meanwhile.
  void Burst(sdbus::Result<int32_t, int32_t, double>&& result, int16_t id, int32_t count,
             int32_t symbology) override {
    service_.StartBurst(std::move(result), id, count, symbology);
  }
  int32_t Attach(const std::string& xml) override { return service_.Attach(xml); }
  int32_t Detach(const int16_t& id) override { return service_.Detach(id); }
  int32_t SetAttribute(const int16_t& id, const int32_t& attribute_id,
                       const std::string& value) override {
    return service_.SetAttribute(id, attribute_id, value);
  }
  int32_t Fail(const int32_t& opcode, const int32_t& status, const int32_t& times) override {
    return service_.Fail(opcode, status, times);
  }
  int32_t RawReply(const int32_t& opcode, const std::string& xml, const int32_t& times) override {
    return service_.RawReply(opcode, xml, times);
  }
  int32_t Hang(const int32_t& opcode) override { return service_.Hang(opcode); }
  int32_t Firmware(const int16_t& id, const int32_t& steps, const int32_t& fail_status) override {
    return service_.Firmware(id, steps, fail_status);
  }
  int32_t Event(const std::string& kind, const int16_t& event_type, const int16_t& format,
                const int16_t& io_data, const std::vector<uint8_t>& data,
                const std::string& xml) override {
    return service_.Event(kind, event_type, format, io_data, data, xml);
  }

  OmbrelService::Impl& service_;
};

class JournalObject final : public sdbus::AdaptorInterfaces<org::ombrel::Journal1_adaptor> {
 public:
  JournalObject(sdbus::IConnection& connection, OmbrelService::Impl& service)
      : AdaptorInterfaces(connection, OmbrelService::kObjectPath), service_(service) {
    registerAdaptor();
  }
  ~JournalObject() { unregisterAdaptor(); }

  // Impl::Caller needs this as well, because a Subscribe call is current on this object and not on
  // OmbrelObject.
  const sdbus::Message* CurrentMessage() { return getObject().getCurrentlyProcessedMessage(); }

 private:
  std::tuple<int32_t, std::string, uint64_t> Subscribe() override { return service_.Subscribe(); }
  std::tuple<std::string, uint64_t, uint64_t, std::vector<JournalEventStruct>> ReadEvents(
      const uint64_t& after, const uint32_t& max_events) override {
    return service_.ReadEvents(after, max_events);
  }

  OmbrelService::Impl& service_;
};

}  // namespace

// The order matters. journal_ is ready before the body runs, so the objects and the event sink can
// use it at once. The two optional objects share the main object's path and must be there before
// the name is requested, or an early caller could miss their interfaces.
OmbrelService::Impl::Impl(sdbus::IConnection& connection, ScannerBackend& backend,
                          SimBackend* simulator, JournalLimits limits,
                          bool journal_interface)
    : connection_(connection),
      backend_(backend),
      sim_(simulator),
      journal_(limits, EventJournal::NewInstanceId()) {
  object_ = std::make_unique<OmbrelObject>(connection_, *this);
  if (journal_interface) journal_object_ = std::make_unique<JournalObject>(connection_, *this);
  if (sim_ != nullptr) simulator_ = std::make_unique<SimulatorObject>(connection_, *this);
  backend_.SetEventSink([this](const ServiceEvent& event) { Emit(event); });
  // A client that leaves the bus loses its admission and its registrations.
  name_watch_ = connection_.addMatch(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''",
      [this](sdbus::Message& message) {
        // For NameOwnerChanged an empty new owner means that the name is gone. Well-known names
        // arrive here too, but clients_ is keyed by unique name, so erasing them does nothing.
        std::string name, old_owner, new_owner;
        message >> name >> old_owner >> new_owner;
        if (new_owner.empty()) clients_.erase(name);
      });
  // Last: once the name is ours, clients may call, and the object is ready.
  connection_.requestName(kBusName);
}

// Defined here, where the object classes are complete, as the unique_ptr members need in order to
// delete them.
OmbrelService::Impl::~Impl() = default;

// Only the object whose method is running has a current message, so at most one of the two
// answers. Calls on the simulator object are not looked up; its methods do not ask who called.
// Outside a call the result is empty.
std::string OmbrelService::Impl::Caller() const {
  const sdbus::Message* message = object_->CurrentMessage();
  if (message == nullptr && journal_object_) message = journal_object_->CurrentMessage();
  return message != nullptr ? message->getSender() : std::string();
}

// The union over the clients: with codes 1 and 4 registered by two of them the result is 5. A
// signal is emitted once for all of them, so it matters only whether anybody wants it.
int OmbrelService::Impl::RegisteredCodes() const {
  int codes = 0;
  for (const auto& [name, client] : clients_) {
    if (!client.numbered) codes |= client.codes;
  }
  return codes;
}

int OmbrelService::Impl::NumberedCodes() const {
  int codes = 0;
  for (const auto& [name, client] : clients_) {
    if (client.numbered) codes |= client.codes;
  }
  return codes;
}

// emplace leaves an existing entry alone, so a second Open succeeds and keeps the client's
// registrations. They are reset by Close followed by Open.
int32_t OmbrelService::Impl::Open() {
  clients_.emplace(Caller(), Client{});
  return st::kSuccess;
}

// Moves the caller from the ten signals to the numbered stream; its registered codes stay and now
// select what that stream carries. The returned last number is where the stream begins for this
// client, and anything up to it can be fetched with ReadEvents. Nothing but Close or leaving the
// bus undoes the switch.
std::tuple<int32_t, std::string, uint64_t> OmbrelService::Impl::Subscribe() {
  auto client = clients_.find(Caller());
  if (client == clients_.end()) return {st::kNotOpened, journal_.instance_id(), journal_.last()};
  client->second.numbered = true;
  return {st::kSuccess, journal_.instance_id(), journal_.last()};
}

// A reader detects a gap from the returned bounds: having asked for events after 10 and got a
// first of 15, it has lost 11 to 14. A different instance id means that the numbering began anew.
// With max_events 0 the page is empty but the bounds are still filled in.
std::tuple<std::string, uint64_t, uint64_t, std::vector<JournalEventStruct>>
OmbrelService::Impl::ReadEvents(uint64_t after, uint32_t max_events) {
  JournalPage page =
      journal_.Read(after, std::min(max_events, kMaxPageEvents), kMaxPageBytes);
  std::vector<JournalEventStruct> events;
  events.reserve(page.entries.size());
  for (JournalEntry& entry : page.entries) {
    ServiceEvent& e = entry.event;
    // The page holds copies, so moving the payload out of it leaves the journal intact.
    events.emplace_back(entry.sequence, entry.time_us, entry.kept, DispatchId(e.kind),
                        e.event_type, e.format, e.io_data, std::move(e.data), std::move(e.xml));
  }
  return {std::move(page.instance_id), page.first, page.last, std::move(events)};
}

int32_t OmbrelService::Impl::Close() {
  return clients_.erase(Caller()) != 0 ? st::kSuccess : st::kNotOpened;
}

std::tuple<int16_t, std::vector<int16_t>, std::string, int32_t>
OmbrelService::Impl::GetScanners() {
  if (clients_.count(Caller()) == 0) return {int16_t{0}, {}, "", st::kNotOpened};
  ScannerBackend::Listing listing = backend_.GetScanners();
  if (sim_ != nullptr) {
    // Replaces only the XML; the ids and their count remain the backend's.
    if (auto raw = sim_->TakeRawReply(SimBackend::kListingOpcode)) listing.xml = std::move(*raw);
  }
  // Taken before the ids are moved into the reply.
  auto count = static_cast<int16_t>(listing.ids.size());
  return {count, std::move(listing.ids), std::move(listing.xml), st::kSuccess};
}

// Checks run from the outside in: admission, a requested hang, an injected failure, a raw reply,
// the service's own registration commands, and last the backend. An injected failure or raw reply
// therefore also hits the registration opcodes, and the registrations then stay as they were.
std::tuple<std::string, int32_t> OmbrelService::Impl::ExecCommand(int32_t opcode,
                                                                  const std::string& in_xml) {
  auto client = clients_.find(Caller());
  if (client == clients_.end()) return {"", st::kNotOpened};
  // An unset hang_opcode_ compares unequal to every opcode.
  if (hang_opcode_ == opcode) HangUntilStopped(opcode);
  if (sim_ != nullptr) {
    if (auto failure = sim_->TakeInjectedFailure(opcode)) return {"", *failure};
    if (auto raw = sim_->TakeRawReply(opcode)) return {std::move(*raw), st::kSuccess};
  }
  if (opcode == service_opcode::kRegisterForEvents ||
      opcode == service_opcode::kUnregisterForEvents) {
    int codes = 0;
    int32_t status = ParseEventCodes(in_xml, &codes);
    // Leaves before the client's codes are touched, so a rejected list changes nothing.
    if (status != st::kSuccess) return {"", status};
    if (opcode == service_opcode::kRegisterForEvents) {
      client->second.codes |= codes;
    } else {
      // For example, codes 5 without 4 leaves 1; bits that were not registered are ignored.
      client->second.codes &= ~codes;
    }
    return {"", st::kSuccess};
  }
  ScannerBackend::CommandResult result = backend_.ExecCommand(opcode, in_xml);
  return {std::move(result.out_xml), result.status};
}

void OmbrelService::Impl::Emit(const ServiceEvent& e) {
  // Numbered whether or not anybody listens now: a client that is away (an
  // agent restarting) reads it from the journal when it is back.
  const int64_t time_us = NowMicroseconds();
  const uint64_t sequence = journal_.Append(e, time_us);
  const int code = EventCode(e.kind);
  // journal_object_ needs no null check: a client becomes numbered only through Subscribe, which
  // is reached only through that object.
  if ((NumberedCodes() & code) != 0) {
    journal_object_->emitEvent(sequence, time_us, DispatchId(e.kind), e.event_type, e.format,
                               e.io_data, e.data, e.xml);
  }
  // Numbered clients are not counted here, so when all interested clients use the journal stream
  // the older signal is not sent at all.
  if ((RegisteredCodes() & code) == 0) return;
  auto size = static_cast<int32_t>(e.data.size());
  switch (e.kind) {
    case ServiceEvent::Kind::kImage: object_->emitImageEvent(e.event_type, size, e.format, e.data, e.xml); break;
    case ServiceEvent::Kind::kVideo: object_->emitVideoEvent(e.event_type, size, e.data, e.xml); break;
    case ServiceEvent::Kind::kBarcode: object_->emitBarcodeEvent(e.event_type, e.xml); break;
    case ServiceEvent::Kind::kPnP: object_->emitPnPEvent(e.event_type, e.xml); break;
    case ServiceEvent::Kind::kCommandResponse: object_->emitCommandResponseEvent(e.event_type, e.xml); break;
    case ServiceEvent::Kind::kScanRmd: object_->emitScanRMDEvent(e.event_type, e.xml); break;
    case ServiceEvent::Kind::kIo: object_->emitIOEvent(e.event_type, e.io_data); break;
    case ServiceEvent::Kind::kScannerNotification: object_->emitScannerNotificationEvent(e.event_type, e.xml); break;
    case ServiceEvent::Kind::kBinaryData: object_->emitBinaryDataEvent(e.event_type, size, e.format, e.data, e.xml); break;
    case ServiceEvent::Kind::kParameterBarcode: object_->emitParameterBarcodeEvent(e.event_type, size, e.format, e.data, e.xml); break;
  }
}

// The simulator fills in the event but does not send it; that happens here, and only on success.
// Attach and Detach work the same way.
int32_t OmbrelService::Impl::Scan(int16_t id, const std::vector<uint8_t>& data, int32_t symbology) {
  ServiceEvent event;
  int32_t status = sim_->Scan(id, data, symbology, &event);
  if (status == st::kSuccess) Emit(event);
  return status;
}

// Checks in order for a running burst, a negative count and, by a trial scan whose event is thrown
// away, an unusable scanner or symbology. A refusal is answered at once; otherwise only the state
// is stored and Run's loop sends the events.
void OmbrelService::Impl::StartBurst(sdbus::Result<int32_t, int32_t, double>&& result, int16_t id,
                                     int32_t count, int32_t symbology) {
  ServiceEvent probe;
  int32_t status = burst_ ? st::kBusy
                   : count < 0 ? st::kInvalidArgument
                               : sim_->Scan(id, {}, symbology, &probe);
  if (status != st::kSuccess) {
    result.returnResults(status, 0, 0.0);
    return;
  }
  burst_ = Burst{std::move(result), id, symbology, count, 1, 0, std::chrono::steady_clock::now()};
}

// Sends up to 256 events per pass, and none while output is queued: 600 events take three passes,
// of 256, 256 and 88. A count of 0 skips the loop and is answered in the first pass.
void OmbrelService::Impl::StepBurst(bool output_pending) {
  if (!burst_) return;
  Burst& b = *burst_;
  if (!output_pending) {
    const int code = EventCode(ServiceEvent::Kind::kBarcode);
    // Computed once per pass, as registrations change only while Run processes bus messages, not
    // during this loop.
    const bool wanted = ((RegisteredCodes() | NumberedCodes()) & code) != 0;
    ServiceEvent event;
    for (int i = 0; i < 256 && b.next <= b.count; ++i, ++b.next) {
      std::string label = std::to_string(b.next);
      sim_->Scan(b.scanner_id, std::vector<uint8_t>(label.begin(), label.end()), b.symbology,
                    &event);
      Emit(event);
      if (wanted) ++b.sent;
    }
  }
  if (b.next > b.count) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - b.start;
    b.result.returnResults(st::kSuccess, b.sent, took.count());
    // Frees the slot, without which every later burst would be answered as busy.
    burst_.reset();
  }
}

int32_t OmbrelService::Impl::Attach(const std::string& xml) {
  ServiceEvent event;
  int32_t status = sim_->Attach(xml, &event);
  if (status == st::kSuccess) Emit(event);
  return status;
}

int32_t OmbrelService::Impl::Detach(int16_t id) {
  ServiceEvent event;
  int32_t status = sim_->Detach(id, &event);
  if (status == st::kSuccess) Emit(event);
  return status;
}

int32_t OmbrelService::Impl::SetAttribute(int16_t id, int32_t attribute_id,
                                          const std::string& value) {
  return sim_->SetAttribute(id, attribute_id, value);
}

// Nothing fails yet: ExecCommand collects the prepared status when this opcode arrives. RawReply
// prepares an answer in the same way.
int32_t OmbrelService::Impl::Fail(int32_t opcode, int32_t status, int32_t times) {
  return sim_->Fail(opcode, status, times);
}

int32_t OmbrelService::Impl::RawReply(int32_t opcode, const std::string& xml, int32_t times) {
  return sim_->SetRawReply(opcode, xml, times);
}

// Takes effect when an admitted client next sends this opcode. Another call replaces the opcode,
// but nothing clears it.
int32_t OmbrelService::Impl::Hang(int32_t opcode) {
  hang_opcode_ = opcode;
  return st::kSuccess;
}

void OmbrelService::Impl::HangUntilStopped(int32_t opcode) {
  // The caller's command stays unanswered: nothing is served any more, as
  // in a service that hangs. A stop signal ends the process at once (there
  // is no way back into the bus loop from inside a method call).
  std::fprintf(stderr, "ombreld: command %d arrived; it is not answered, as asked\n", opcode);
  std::fflush(stderr);
  for (;;) {
    pollfd stop = {stop_fd_, POLLIN, 0};
    // A poll interrupted by a signal returns -1 and is simply repeated. Without a stop descriptor
    // there would be nothing to wait for, so the process ends at once.
    if (stop_fd_ < 0 || (poll(&stop, 1, -1) > 0 && (stop.revents & POLLIN) != 0)) _exit(0);
  }
}

int32_t OmbrelService::Impl::Firmware(int16_t id, int32_t steps, int32_t fail_status) {
  std::vector<ServiceEvent> events;
  int32_t status = sim_->Firmware(id, steps, fail_status, &events);
  // Emitted whatever the status is, so that the events produced before a failure reach the clients
  // too.
  for (const auto& e : events) Emit(e);
  return status;
}

int32_t OmbrelService::Impl::Event(const std::string& kind, int16_t event_type, int16_t format,
                                   int16_t io_data, const std::vector<uint8_t>& data,
                                   const std::string& xml) {
  std::optional<ServiceEvent::Kind> k = EventKindFromName(kind);
  // An unknown kind is refused before anything is journaled, so it uses up no sequence number.
  if (!k) return st::kInvalidArgument;
  ServiceEvent e;
  e.kind = *k;
  e.event_type = event_type;
  e.format = format;
  e.io_data = io_data;
  e.data = data;
  e.xml = xml;
  Emit(e);
  return st::kSuccess;
}

// Each pass first empties the queue of bus requests, then lets the burst send a chunk, and only
// then computes what to wait for. Returns when the stop descriptor is readable; throws if poll
// fails for a reason other than an interruption.
void OmbrelService::Impl::Run(int stop_fd) {
  stop_fd_ = stop_fd;
  std::vector<int> backend_fds;
  std::vector<pollfd> fds;
  std::vector<int> ready;
  for (;;) {
    while (connection_.processPendingRequest()) {
    }
    StepBurst((connection_.getEventLoopPollData().events & POLLOUT) != 0);
    // Read again because the burst step may just have queued output, which changes the events to
    // wait for.
    sdbus::IConnection::PollData poll_data = connection_.getEventLoopPollData();
    // A burst with room to send more must not wait for the bus.
    const bool burst_can_go_on = burst_ && (poll_data.events & POLLOUT) == 0;
    int timeout = burst_can_go_on ? 0 : poll_data.getPollTimeout();
    backend_fds.clear();
    const int backend_timeout = backend_.PrepareWait(&backend_fds);
    // A negative time-out means no deadline, so the backend's wins over it. Otherwise the smaller
    // counts: 500 from the bus and 200 from the backend give 200, while a burst's 0 stays 0.
    if (backend_timeout >= 0 && (timeout < 0 || backend_timeout < timeout)) {
      timeout = backend_timeout;
    }
    // The bus must stay at index 0 and the stop descriptor at 1, since the code below finds the
    // backend's descriptors from 2 on.
    fds.assign({{poll_data.fd, poll_data.events, 0}, {stop_fd, POLLIN, 0}});
    for (int fd : backend_fds) fds.push_back({fd, POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      throw sdbus::Error("org.ombrel.Error.Poll", "poll failed");
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    // The backend runs after every wait that it asked to be woken from
    // (its descriptors or its time-out); a bus wake-up alone leaves it be.
    ready.clear();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0) ready.push_back(fds[i].fd);
    }
    // n is also 0 when the bus's deadline or a burst's zero time-out ended the wait, so an empty
    // list does not prove that the backend's own time has passed.
    if (!ready.empty() || (n == 0 && backend_timeout >= 0)) backend_.OnReady(ready);
  }
}

OmbrelService::OmbrelService(sdbus::IConnection& connection, ScannerBackend& backend,
                             SimBackend* simulator, JournalLimits limits,
                             bool journal_interface)
    : impl_(std::make_unique<Impl>(connection, backend, simulator, limits, journal_interface)) {}

// Defined in this file because deleting impl_ needs the complete Impl.
OmbrelService::~OmbrelService() = default;

void OmbrelService::Run(int stop_fd) { impl_->Run(stop_fd); }
