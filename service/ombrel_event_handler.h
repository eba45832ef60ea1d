#ifndef TAVRIN_SERVICE_OMBREL_EVENT_HANDLER_H_
#define TAVRIN_SERVICE_OMBREL_EVENT_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>

// A place in a service's numbered event stream: the service instance that
// numbered the events and the number of the last one handled.
struct JournalPosition {
  std::string instance_id;
  uint64_t sequence = 0;
};

// Where an event being delivered comes from: its number, its time, and
// whether it is read back from the service's journal (replayed) rather than
// received as it happened.
struct EventOrigin {
  const std::string* instance_id = nullptr;  // valid for the call only
  uint64_t sequence = 0;
  int64_t time_us = 0;  // microseconds since 1970-01-01 00:00:00 UTC
  bool replayed = false;
};

// What one catch-up with the service's journal came to.
struct CatchUpResult {
  enum class Kind {
    kNoJournal,  // the service keeps no journal: events sent while away are not caught up
    kCaughtUp,   // the journal was read up to its end
  };
  Kind kind = Kind::kCaughtUp;
  std::string instance_id;  // the journal's service instance
  JournalPosition from;     // the position caught up from (empty instance: none)
  uint64_t replayed = 0;    // events delivered from the journal
  // Events that were numbered after the position but are no longer (or never
  // were) in the journal with their payload: gone before they were read,
  // and too large to keep. Exact counts.
  uint64_t gone = 0;
  uint64_t too_large = 0;
  // The service restarted since the position: whatever its earlier instance
  // numbered after `from` cannot be known any more (a count is unknown).
  bool earlier_instance_unknown = false;
  // The position is ahead of the journal's newest event (a position file
  // that does not belong to this journal): the catch-up went on from the end.
  bool position_ahead = false;
  // The journal could not be read to its end: what follows `from` (or the
  // last replayed event) up to the first live event was not caught up.
  bool read_failed = false;
};

// The ten events of the Ombrel service, as the agent receives them.
//
// Thread contract: every operation is called on the service client's event
// thread, one event at a time, never on two threads at once. A handler may
// call the service client; the next event then waits until it returns, so a
// nested delivery cannot happen.
//
// Texts are the service's XML payloads. `data` points to the event's bytes
// (or is null) and is valid only for the duration of the call.
class OmbrelEventHandler {
 public:
  OmbrelEventHandler() = default;
  OmbrelEventHandler(const OmbrelEventHandler&) = delete;
  OmbrelEventHandler& operator=(const OmbrelEventHandler&) = delete;

  virtual void OnBarcodeEvent(int16_t event_type, std::string text) = 0;
  virtual void OnPnPEvent(int16_t event_type, std::string text) = 0;
  virtual void OnScanRmdEvent(int16_t event_type, std::string text) = 0;
  virtual void OnImageEvent(int16_t event_type, int32_t size, int16_t format,
                            const void* data, std::string text) = 0;
  virtual void OnVideoEvent(int16_t event_type, int32_t size, const void* data,
                            std::string text) = 0;
  virtual void OnCommandResponseEvent(int16_t event_type, std::string text) = 0;
  virtual void OnScannerNotificationEvent(int16_t event_type, std::string text) = 0;
  virtual void OnIoEvent(int16_t type, uint8_t data) = 0;
  virtual void OnBinaryDataEvent(int16_t event_type, int32_t size, int16_t format,
                                 const void* data, std::string text) = 0;
  virtual void OnParameterBarcodeEvent(int16_t event_type, int32_t size, int16_t format,
                                       const void* data, std::string text) = 0;

  // The numbered stream, for clients of a service that keeps a journal
  // (others never call these). All of them run where events run: one at a
  // time, on the thread that delivers.
  //
  // The position to catch up from, asked once, at the first subscription:
  // nullopt to begin with the live events, an empty instance id to read all
  // that the journal holds.
  virtual std::optional<JournalPosition> ResumePosition() { return std::nullopt; }
  // Around each numbered event's operation above. BeginEvent returns false
  // to have the event left out (the handler is stopping and will not log
  // it); EndEvent follows only a BeginEvent that returned true.
  virtual bool BeginEvent(const EventOrigin& /*origin*/) { return true; }
  virtual void EndEvent(const EventOrigin& /*origin*/) {}
  // The stream's position moved without an event handled (the first
  // subscription without a saved position; events skipped as not
  // loggable): the handler keeps it as it keeps a handled event's.
  virtual void OnPositionReached(const JournalPosition& /*position*/) {}
  // After each catch-up, before any live event that follows it; kNoJournal
  // once per client at most.
  virtual void OnCatchUp(const CatchUpResult& /*result*/) {}

  // The service is reachable again after the client lost it (a new instance
  // of the service, or the bus back after a disconnection), and the client
  // has repeated its Open and event registrations there; also when a service
  // appears that was not there when the client started. Called on the event
  // thread like the events, after the repetition; the new instance's events
  // wait until it returns. What the agent knew of the old instance (its
  // scanner ids above all) may no longer hold. The default does nothing.
  virtual void OnServiceReturned() {}
  // The same return, seen earlier: after the repetition but before the
  // client catches up with the journal of the service it reached, which may
  // take a while. Events read back from the journal come after it, and
  // OnServiceReturned after them. Scanner ids of an earlier instance may
  // name other scanners of this one: a handler that sends commands by id
  // brings its ids up to date here. Called by clients of services that keep
  // a journal; the default does nothing.
  virtual void OnServiceReturning() {}
  virtual ~OmbrelEventHandler() = default;
};

#endif  // TAVRIN_SERVICE_OMBREL_EVENT_HANDLER_H_
