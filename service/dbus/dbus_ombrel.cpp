#include "service/dbus/dbus_ombrel.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "service/dbus/ombrel_proxies.h"
#include "service/event_sink.h"
#include "service/numbered_events.h"
#include "service/ombrel_event_handler.h"
#include "service/service_presence.h"
#include "service/service_xml.h"
#include "utils/source_log.h"

namespace {

constexpr int32_t kRegisterForEvents = 1001;
constexpr int32_t kUnregisterForEvents = 1002;
constexpr const char* kBusDaemon = "org.freedesktop.DBus";

// The status a caller sees when a call did not get an answer from the service.
int32_t StatusForError(const sdbus::Error& error) {
  const std::string& name = error.getName();
  auto is = [&](const char* suffix) { return name == std::string("org.freedesktop.DBus.Error.") + suffix; };
  if (is("ServiceUnknown") || is("NameHasNoOwner")) return ombrel_status::kServiceUnknown;
  if (is("Timeout") || is("TimedOut")) return ombrel_status::kTimeout;
  if (is("NoReply")) return ombrel_status::kNoReply;
  if (is("Disconnected") || is("NoServer") || is("FileNotFound") || is("NotConnected")) {
    return ombrel_status::kNotConnected;
  }
  return ombrel_status::kCallFailed;
}

// The message of an error that a service call ended with, fit for a log
// line: the service can put any text into an error reply.
std::string LoggableMessage(const sdbus::Error& error) {
  std::string message = error.getMessage();
  NeutraliseControls(message);
  return message;
}

}  // namespace

class DBusOmbrel::Impl {
 public:
  Impl(OmbrelEventHandler* handler, Options options);
  ~Impl();

  // Runs `call` on the call proxy under the call mutex. When the service
  // cannot be reached, sets *status to the reason, runs `on_failure` (which
  // clears the outputs of an attempted call) and returns the status's low
  // 16 bits; otherwise returns 0.
  template <typename Call, typename OnFailure>
  int16_t Run(int32_t* status, const char* operation, Call&& call, OnFailure&& on_failure);

  // Replay state, guarded by call_mutex_: the Open and the event
  // registrations that the caller asked for and that either succeeded or
  // never reached a service. Refusals by the service are not repeated.
  void RememberOpen(const std::vector<int16_t>& types, int32_t status);
  void RememberClose(int32_t status);
  void RememberCommand(int32_t opcode, const std::string& in_xml, int32_t status);

  // Called on the event thread for every signal of the service's interface.
  void Deliver(sdbus::Message& message);
  // The same for the numbered stream's Event.
  void DeliverNumbered(sdbus::Message& message);

  // Subscribes the call connection to the numbered stream; the caller holds
  // call_mutex_ and, once it has released it, hands the outcome to
  // ApplySubscription (the delivery's lock comes before call_mutex_).
  enum class Subscription { kNone, kSubscribed, kNoJournal };
  Subscription SubscribeLocked(std::string* instance_id, uint64_t* last_sequence);
  void ApplySubscription(Subscription subscription, const std::string& instance_id,
                         uint64_t last_sequence);
  // Reads what the journal holds after the handler's position and delivers
  // it; after a registration, with no lock held.
  void CatchUp();

 private:

  bool Connect();
  void Disconnect();
  void EventThread();
  void OnOwnerChanged(sdbus::Message& message);
  void Replay();
  // Tells the handler that the service is back; on the event thread.
  void NotifyReturned();
  void Notify(void (OmbrelEventHandler::*operation)());
  bool HasOwner();
  bool Stopping();

  const Options options_;
  OmbrelEventHandler* const handler_;
  const EventSink sink_;

  // Calls: the connection without a loop, used under call_mutex_ only.
  std::mutex call_mutex_;
  std::unique_ptr<sdbus::IConnection> call_connection_;
  std::unique_ptr<OmbrelCallProxy> call_proxy_;
  std::unique_ptr<JournalCallProxy> journal_proxy_;
  std::optional<std::vector<int16_t>> last_open_;
  std::vector<std::pair<int32_t, std::string>> registrations_;  // in order of request

  // Events: owned by the event thread (and by the constructor before it
  // starts). state_mutex_ guards the pointer for the destructor's wake-up.
  std::mutex state_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unique_ptr<sdbus::IConnection> event_connection_;
  sdbus::Slot event_match_;
  sdbus::Slot numbered_match_;
  sdbus::Slot owner_watch_;
  std::string owner_;  // unique name of the service's current instance, or empty
  ServicePresence presence_;

  NumberedEventDelivery numbered_;
  // Subscribed to the numbered stream: the ten signals, which another
  // client's registration may still bring, are not ours to deliver.
  std::atomic<bool> numbered_active_{false};
  // The journal, read on the call connection.
  class JournalSource final : public NumberedEventSource {
   public:
    explicit JournalSource(Impl& impl) : impl_(impl) {}
    bool ReadEvents(uint64_t after, NumberedEventPage* page) override;

   private:
    Impl& impl_;
  };
  JournalSource journal_source_{*this};
  // Registered for all six codes (the agent always is): every numbered event
  // is then sent to us, and a gap in the numbers is events lost on the way.
  // Written under call_mutex_ with registrations_.
  std::atomic<bool> every_kind_registered_{false};
  void NoteRegistrations();

  std::thread event_thread_;
};

namespace {

// The service's signals and the dispatch id of each. One bus match for the
// whole interface, read straight from the message: a generated proxy would
// add a match rule per signal (checked for every message the connection
// receives) and copy each text twice more on its way to the sink.
enum class Shape { kText, kImage, kVideo, kIo };
struct EventSignal {
  const char* member;
  int32_t dispatch_id;
  Shape shape;
};
constexpr EventSignal kEventSignals[] = {
    {"BarcodeEvent", 3, Shape::kText},  // the busiest first
    {"PnPEvent", 4, Shape::kText},
    {"ScanRMDEvent", 6, Shape::kText},
    {"CommandResponseEvent", 5, Shape::kText},
    {"ScannerNotificationEvent", 8, Shape::kText},
    {"IOEvent", 7, Shape::kIo},
    {"ImageEvent", 1, Shape::kImage},
    {"VideoEvent", 2, Shape::kVideo},
    {"BinaryDataEvent", 9, Shape::kImage},
    {"ParameterBarcodeEvent", 10, Shape::kImage},
};

const EventSignal* FindEventSignal(const std::string& member) {
  for (const EventSignal& signal : kEventSignals) {
    if (member == signal.member) return &signal;
  }
  return nullptr;
}

}  // namespace

DBusOmbrel::Impl::Impl(OmbrelEventHandler* handler, Options options)
    : options_(options), handler_(handler), sink_(handler), numbered_(handler) {
  Connect();
  event_thread_ = std::thread([this] { EventThread(); });
}

DBusOmbrel::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    stopping_ = true;
    if (event_connection_) event_connection_->leaveEventLoop();
  }
  wake_.notify_all();
  event_thread_.join();
  Disconnect();
}

bool DBusOmbrel::Impl::HasOwner() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return !owner_.empty();
}

void DBusOmbrel::Impl::NotifyReturned() { Notify(&OmbrelEventHandler::OnServiceReturned); }

void DBusOmbrel::Impl::Notify(void (OmbrelEventHandler::*operation)()) {
  if (handler_ == nullptr) return;
  try {
    (handler_->*operation)();
  } catch (const std::exception& e) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Notify", "Handler failed: {}", e.what());
  } catch (...) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Notify", "Handler failed");
  }
}

bool DBusOmbrel::Impl::Stopping() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return stopping_;
}

bool DBusOmbrel::Impl::Connect() {
  try {
    std::unique_ptr<sdbus::IConnection> events = sdbus::createSystemBusConnection();
    std::unique_ptr<sdbus::IConnection> calls = sdbus::createSystemBusConnection();
    events->setMethodCallTimeout(options_.call_timeout);
    calls->setMethodCallTimeout(options_.call_timeout);
    sdbus::Slot event_match = events->addMatch(
        std::string("type='signal',sender='") + ombrel_bus::kBusName + "',path='" +
            ombrel_bus::kObjectPath + "',interface='" + ombrel_bus::kInterface + "'",
        [this](sdbus::Message& message) { Deliver(message); });
    sdbus::Slot numbered_match = events->addMatch(
        std::string("type='signal',sender='") + ombrel_bus::kBusName + "',path='" +
            ombrel_bus::kObjectPath + "',interface='" + ombrel_bus::kJournalInterface +
            "',member='Event'",
        [this](sdbus::Message& message) { DeliverNumbered(message); });
    sdbus::Slot owner_watch = events->addMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
            ombrel_bus::kBusName + "'",
        [this](sdbus::Message& message) { OnOwnerChanged(message); });
    // Asked on the event connection before its loop runs: an owner change
    // that happens meanwhile is queued behind this answer and applied after.
    std::string owner;
    try {
      auto bus = sdbus::createProxy(*events, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bus->callMethod("GetNameOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string(ombrel_bus::kBusName))
          .storeResultsTo(owner);
    } catch (const sdbus::Error& e) {
      if (e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner") throw;
    }
    auto call_proxy = std::make_unique<OmbrelCallProxy>(*calls);
    auto journal_proxy = std::make_unique<JournalCallProxy>(*calls);

    {
      std::lock_guard<std::mutex> lock(call_mutex_);
      call_connection_ = std::move(calls);
      call_proxy_ = std::move(call_proxy);
      journal_proxy_ = std::move(journal_proxy);
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    event_connection_ = std::move(events);
    event_match_ = std::move(event_match);
    numbered_match_ = std::move(numbered_match);
    owner_watch_ = std::move(owner_watch);
    owner_ = owner;
    if (!owner.empty()) presence_.Present();
    return true;
  } catch (const sdbus::Error& e) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Connect", "Cannot reach the bus: {}: {}",
               e.getName(), e.getMessage());
    return false;
  }
}

void DBusOmbrel::Impl::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(call_mutex_);
    journal_proxy_.reset();
    call_proxy_.reset();
    call_connection_.reset();
  }
  // Only the event thread (or the destructor after joining it) gets here, so
  // nothing runs on the event connection while it is torn down.
  sdbus::Slot events;
  sdbus::Slot numbered;
  std::unique_ptr<sdbus::IConnection> connection;
  sdbus::Slot watch;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    events = std::move(event_match_);
    numbered = std::move(numbered_match_);
    watch = std::move(owner_watch_);
    connection = std::move(event_connection_);
    owner_.clear();
  }
  events.reset();
  numbered.reset();
  watch.reset();
  connection.reset();
}

void DBusOmbrel::Impl::EventThread() {
  for (;;) {
    sdbus::IConnection* connection = nullptr;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (stopping_) return;
      connection = event_connection_.get();
    }
    if (connection != nullptr) {
      try {
        connection->enterEventLoop();
      } catch (const sdbus::Error& e) {
        TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::EventThread", "Event loop ended: {}: {}",
                   e.getName(), e.getMessage());
      } catch (const std::exception& e) {
        TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::EventThread", "Event loop ended: {}",
                   e.what());
      } catch (...) {
        TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::EventThread", "Event loop ended");
      }
      if (Stopping()) return;
      // Without the bus the service is out of reach too, and what it sends
      // meanwhile is not seen.
      presence_.Absent();
      numbered_.ConnectionLost();
      Disconnect();
    }
    // Lost (or never had) the bus: retry until it answers or we stop.
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(state_mutex_);
        wake_.wait_for(lock, options_.reconnect_interval, [this] { return stopping_; });
        if (stopping_) return;
      }
      if (Connect()) {
        Replay();
        // Only a service that answers has scanners to list again.
        if (HasOwner()) NotifyReturned();
        break;
      }
    }
  }
}

void DBusOmbrel::Impl::OnOwnerChanged(sdbus::Message& message) {
  try {
    // Any peer may send a look-alike straight to our connection, past the
    // match rule; only the bus itself can send with this name as sender.
    if (message.getSender() != kBusDaemon) return;
    std::string name, old_owner, new_owner;
    message >> name >> old_owner >> new_owner;
    if (name != ombrel_bus::kBusName) return;
    bool restarted = !new_owner.empty() && new_owner != owner_;
    // Every signal that the instance sent before it left came before this.
    if (!old_owner.empty() && old_owner == owner_) numbered_.InstanceLeft();
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      owner_ = new_owner;
    }
    // A name handed straight from one instance to the next is a loss too:
    // what happened between the two was not seen.
    if (!old_owner.empty() && old_owner != new_owner) presence_.Absent();
    if (restarted) {
      presence_.Present();
      Replay();
      NotifyReturned();
    }
  } catch (...) {
    // Nothing may escape into the library's loop.
  }
}

void DBusOmbrel::Impl::Replay() {
  Subscription subscription = Subscription::kNone;
  std::string instance_id;
  uint64_t last_sequence = 0;
  {
    std::lock_guard<std::mutex> lock(call_mutex_);
    if (!call_proxy_ || !last_open_) return;
    try {
      int32_t status = call_proxy_->Open(*last_open_);
      TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Replay", "Open repeated. Status: {}", status);
      if (status == 0) subscription = SubscribeLocked(&instance_id, &last_sequence);
      for (const auto& [opcode, in_xml] : registrations_) {
        status = std::get<1>(call_proxy_->ExecCommand(opcode, in_xml));
        TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Replay", "Command {} repeated. Status: {}",
                   opcode, status);
      }
    } catch (const sdbus::Error& e) {
      TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Replay", "Replay failed: {}: {}",
                 e.getName(), LoggableMessage(e));
    }
  }
  ApplySubscription(subscription, instance_id, last_sequence);
  // Ids first: the replayed events may set off commands by id.
  if (HasOwner()) Notify(&OmbrelEventHandler::OnServiceReturning);
  // Also without a registration: a subscription holds live events back
  // until a catch-up.
  CatchUp();
}

DBusOmbrel::Impl::Subscription DBusOmbrel::Impl::SubscribeLocked(std::string* instance_id,
                                                                  uint64_t* last_sequence) {
  if (!journal_proxy_) return Subscription::kNone;
  try {
    auto [status, instance, last] = journal_proxy_->Subscribe();
    if (status != 0) return Subscription::kNone;
    *instance_id = std::move(instance);
    *last_sequence = last;
    return Subscription::kSubscribed;
  } catch (const sdbus::Error& e) {
    const std::string& name = e.getName();
    // A service without the journal's interface (an older ombreld, another
    // implementation), or a bus policy that does not let us read it.
    if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.AccessDenied") {
      TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Subscribe", "No journal: {}: {}", name,
                 LoggableMessage(e));
      return Subscription::kNoJournal;
    }
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Subscribe", "Subscription failed: {}: {}",
               name, LoggableMessage(e));
    return Subscription::kNone;
  }
}

void DBusOmbrel::Impl::ApplySubscription(Subscription subscription,
                                         const std::string& instance_id,
                                         uint64_t last_sequence) {
  if (subscription == Subscription::kSubscribed) {
    numbered_active_ = true;
    numbered_.Subscribed(instance_id, last_sequence);
  }
  if (subscription == Subscription::kNoJournal) {
    numbered_active_ = false;
    numbered_.NoJournal();
  }
}

bool DBusOmbrel::Impl::JournalSource::ReadEvents(uint64_t after, NumberedEventPage* page) {
  std::lock_guard<std::mutex> lock(impl_.call_mutex_);
  if (!impl_.journal_proxy_) return false;
  try {
    auto [instance, first, last, events] =
        impl_.journal_proxy_->ReadEvents(after, NumberedEventDelivery::kPageEvents);
    page->instance_id = std::move(instance);
    page->first = first;
    page->last = last;
    page->events.reserve(events.size());
    for (auto& e : events) {
      NumberedEvent event;
      event.sequence = e.get<0>();
      event.time_us = e.get<1>();
      event.kept = e.get<2>();
      event.dispatch_id = e.get<3>();
      event.event_type = e.get<4>();
      event.format = e.get<5>();
      event.io_data = e.get<6>();
      event.data = std::move(e.get<7>());
      event.xml = std::move(e.get<8>());
      page->events.push_back(std::move(event));
    }
    return true;
  } catch (const sdbus::Error& e) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::CatchUp", "Journal read failed: {}: {}",
               e.getName(), LoggableMessage(e));
    return false;
  }
}

void DBusOmbrel::Impl::CatchUp() {
  try {
    numbered_.CatchUp(journal_source_);
  } catch (const std::exception& e) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::CatchUp", "Event handler failed: {}", e.what());
  } catch (...) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::CatchUp", "Event handler failed");
  }
}

void DBusOmbrel::Impl::DeliverNumbered(sdbus::Message& message) {
  try {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (owner_.empty() || message.getSender() != owner_) return;
    }
    if (!message.getDestination().empty()) return;
    NumberedEvent event;
    try {
      message >> event.sequence >> event.time_us >> event.dispatch_id >> event.event_type >>
          event.format >> event.io_data >> event.data >> event.xml;
    } catch (const sdbus::Error&) {
      return;
    }
    numbered_.Live(std::move(event),
                   every_kind_registered_.load(std::memory_order_relaxed) ? &journal_source_
                                                                           : nullptr);
  } catch (const std::exception& e) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::DeliverNumbered", "Event handler failed: {}",
               e.what());
  } catch (...) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::DeliverNumbered", "Event handler failed");
  }
}

void DBusOmbrel::Impl::Deliver(sdbus::Message& message) {
  if (numbered_active_.load(std::memory_order_relaxed)) return;
  try {
    {
      // owner_ is written on this thread only; the lock orders it against the
      // constructor's and Connect's writes.
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (owner_.empty() || message.getSender() != owner_) return;
    }
    // The service only broadcasts: an event addressed to one connection is
    // a forgery, whoever claims to send it.
    if (!message.getDestination().empty()) return;
    const EventSignal* signal = FindEventSignal(message.getMemberName());
    if (signal == nullptr) return;

    int16_t type = 0;
    int16_t format = 0;
    int16_t io_data = 0;
    int32_t size = 0;
    std::vector<uint8_t> data;
    std::string xml;
    std::vector<EventArgument> arguments;
    try {
      // A signal whose arguments are not the interface's is dropped.
      switch (signal->shape) {
        case Shape::kText: message >> type >> xml; break;
        case Shape::kImage: message >> type >> size >> format >> data >> xml; break;
        case Shape::kVideo: message >> type >> size >> data >> xml; break;
        case Shape::kIo: message >> type >> io_data; break;
      }
    } catch (const sdbus::Error&) {
      return;
    }
    arguments.reserve(5);
    arguments.emplace_back(type);
    switch (signal->shape) {
      case Shape::kText: break;
      case Shape::kImage:
        arguments.emplace_back(size);
        arguments.emplace_back(format);
        arguments.emplace_back(EventBytes{&data});
        break;
      case Shape::kVideo:
        arguments.emplace_back(size);
        arguments.emplace_back(EventBytes{&data});
        break;
      case Shape::kIo: arguments.emplace_back(io_data); break;
    }
    if (signal->shape != Shape::kIo) arguments.emplace_back(EventText{std::move(xml)});
    if (sink_.Invoke(signal->dispatch_id, std::move(arguments)) != EventSink::InvokeResult::kOk) {
      TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Deliver",
                 "Event {} with unexpected arguments dropped", signal->dispatch_id);
    }
  } catch (const std::exception& e) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Deliver", "Event handler failed: {}", e.what());
  } catch (...) {
    TAVRIN_LOG(spdlog::level::debug, "DBusOmbrel::Deliver", "Event handler failed");
  }
}

template <typename Call, typename OnFailure>
int16_t DBusOmbrel::Impl::Run(int32_t* status, const char* operation, Call&& call,
                              OnFailure&& on_failure) {
  std::lock_guard<std::mutex> lock(call_mutex_);
  if (!call_proxy_) {
    *status = ombrel_status::kNotConnected;
    on_failure();
    return static_cast<int16_t>(*status);
  }
  try {
    call(*call_proxy_);
    return 0;
  } catch (const sdbus::Error& e) {
    *status = StatusForError(e);
    TAVRIN_LOG(spdlog::level::debug, operation, "Service call failed: {}: {}", e.getName(),
               LoggableMessage(e));
    on_failure();
    return static_cast<int16_t>(*status);
  }
}

void DBusOmbrel::Impl::RememberOpen(const std::vector<int16_t>& types, int32_t status) {
  if (status == 0) last_open_ = types;
}

void DBusOmbrel::Impl::RememberClose(int32_t status) {
  if (status != 0) return;
  last_open_.reset();
  registrations_.clear();
  NoteRegistrations();
}

void DBusOmbrel::Impl::RememberCommand(int32_t opcode, const std::string& in_xml, int32_t status) {
  if (status != 0 || (opcode != kRegisterForEvents && opcode != kUnregisterForEvents)) return;
  // A repeated command moves to the end: applying it last gives the same
  // registrations as the full history, and the list stays short.
  auto entry = std::make_pair(opcode, in_xml);
  registrations_.erase(std::remove(registrations_.begin(), registrations_.end(), entry),
                       registrations_.end());
  registrations_.push_back(std::move(entry));
  NoteRegistrations();
}

void DBusOmbrel::Impl::NoteRegistrations() {
  // The list is in order of request: a later unregistration may take some
  // code back (counted as taking any; the codes of other lists are not read).
  bool every_kind = false;
  for (const auto& [opcode, in_xml] : registrations_) {
    if (opcode == kRegisterForEvents && in_xml == kRegisterEventsXml) every_kind = true;
    if (opcode == kUnregisterForEvents) every_kind = false;
  }
  every_kind_registered_.store(every_kind, std::memory_order_relaxed);
}

DBusOmbrel::DBusOmbrel(OmbrelEventHandler* handler, Options options)
    : impl_(std::make_unique<Impl>(handler, options)) {}

DBusOmbrel::~DBusOmbrel() = default;

int16_t DBusOmbrel::Open(std::vector<int32_t> scanner_types, int32_t* status) {
  std::vector<int16_t> types;
  types.reserve(scanner_types.size());
  for (int32_t type : scanner_types) types.push_back(static_cast<int16_t>(type));
  Impl::Subscription subscription = Impl::Subscription::kNone;
  std::string instance_id;
  uint64_t last_sequence = 0;
  int16_t result = impl_->Run(
      status, "DBusOmbrel::Open",
      [&](OmbrelCallProxy& proxy) {
        *status = proxy.Open(types);
        impl_->RememberOpen(types, *status);
        if (*status == 0) subscription = impl_->SubscribeLocked(&instance_id, &last_sequence);
      },
      // The service was not reached: keep the request, so that it is made
      // as soon as a service appears (an agent started before its service
      // would otherwise never receive an event).
      [&] { impl_->RememberOpen(types, ombrel_status::kSuccess); });
  impl_->ApplySubscription(subscription, instance_id, last_sequence);
  return result;
}

int16_t DBusOmbrel::Close(int32_t* status) {
  return impl_->Run(
      status, "DBusOmbrel::Close",
      [&](OmbrelCallProxy& proxy) {
        *status = proxy.Close();
        impl_->RememberClose(*status);
      },
      [&] { impl_->RememberClose(ombrel_status::kSuccess); });
}

int16_t DBusOmbrel::GetScanners(uint16_t* count, std::vector<int32_t>* scanner_ids,
                                std::string* out_xml, int32_t* status) {
  return impl_->Run(
      status, "DBusOmbrel::GetScanners",
      [&](OmbrelCallProxy& proxy) {
        auto [n, ids, xml, service_status] = proxy.GetScanners();
        *count = static_cast<uint16_t>(n);
        *out_xml = std::move(xml);
        // Only the first `count` ids count, and never more than were sent.
        std::size_t take = std::min<std::size_t>(static_cast<uint16_t>(n), ids.size());
        for (std::size_t i = 0; i < take; ++i) scanner_ids->push_back(ids[i]);
        *status = service_status;
      },
      [&] {
        *count = 0;
        out_xml->clear();
      });
}

int16_t DBusOmbrel::ExecCommand(int32_t opcode, std::string in_xml, std::string* out_xml,
                                int32_t* status) {
  bool reached = false;
  int16_t result = impl_->Run(
      status, "DBusOmbrel::ExecCommand",
      [&](OmbrelCallProxy& proxy) {
        auto [xml, service_status] = proxy.ExecCommand(opcode, in_xml);
        *out_xml = std::move(xml);
        *status = service_status;
        reached = true;
        impl_->RememberCommand(opcode, in_xml, service_status);
      },
      [&] {
        out_xml->clear();
        impl_->RememberCommand(opcode, in_xml, ombrel_status::kSuccess);
      });
  // Registered: what came while we were away goes before the live events.
  if (reached && opcode == kRegisterForEvents && *status == 0) impl_->CatchUp();
  return result;
}

int16_t DBusOmbrel::SubmitCommand(int32_t opcode, std::string in_xml, int32_t* status) {
  bool reached = false;
  int16_t result = impl_->Run(
      status, "DBusOmbrel::SubmitCommand",
      [&](OmbrelCallProxy& proxy) {
        *status = proxy.SubmitCommand(opcode, in_xml);
        reached = true;
        impl_->RememberCommand(opcode, in_xml, *status);
      },
      [&] { impl_->RememberCommand(opcode, in_xml, ombrel_status::kSuccess); });
  if (reached && opcode == kRegisterForEvents && *status == 0) impl_->CatchUp();
  return result;
}

std::unique_ptr<Ombrel> CreateOmbrel(OmbrelEventHandler* handler) {
  return std::make_unique<DBusOmbrel>(handler, DBusOmbrel::Options{});
}
