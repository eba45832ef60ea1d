#ifndef TAVRIN_SERVICE_NUMBERED_EVENTS_H_
#define TAVRIN_SERVICE_NUMBERED_EVENTS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/event_sink.h"
#include "service/ombrel_event_handler.h"

// One event of a service's numbered stream, live or read from its journal.
// `dispatch_id` is the EventSink's; the arguments that the kind does not
// carry are 0 or empty. `kept` false: the journal did not keep the payload.
struct NumberedEvent {
  uint64_t sequence = 0;
  int64_t time_us = 0;
  bool kept = true;
  int32_t dispatch_id = 0;
  int16_t event_type = 0;
  int16_t format = 0;
  int16_t io_data = 0;
  std::vector<uint8_t> data;
  std::string xml;
};

// One page of a service's journal: events after the number asked for,
// oldest first; `first` the oldest number held (last + 1 when none is),
// `last` the newest number given.
struct NumberedEventPage {
  std::string instance_id;
  uint64_t first = 0;
  uint64_t last = 0;
  std::vector<NumberedEvent> events;
};

// How a transport reads its service's journal.
class NumberedEventSource {
 public:
  // Fills `page` with events after `after`; false when the call failed
  // (the catch-up then ends and is tried again at the next subscription).
  virtual bool ReadEvents(uint64_t after, NumberedEventPage* page) = 0;

 protected:
  ~NumberedEventSource() = default;
};

// Delivers a numbered stream to an OmbrelEventHandler in order, each event
// once: live events and those read back from the journal after the
// handler's position. Transport-neutral; a client drives it:
//
//   Subscribed(instance, last)
//                          the client subscribed to the stream of a service
//                          instance whose newest event is `last`; when there
//                          is a position to catch up from (the handler's
//                          ResumePosition, asked at the first subscription,
//                          or the last event delivered), live events are
//                          held back (they are in the journal) until the
//                          next CatchUp; without one, `last` becomes it
//   CatchUp(source)        after the event registration: reads the journal
//                          from the position on, delivers it, reports
//   Live(event, gap_source)
//                          a live event of the subscribed instance; after a
//                          gap in the numbers the journal is read first
//                          from `gap_source`, as at CatchUp, so that what is
//                          missing is logged or counted. Given by a client
//                          registered for every kind, which receives every
//                          event: a gap is then events dropped on their way
//                          (dbus-daemon drops them, without a word, for a
//                          receiver whose queue is full). Null for a client
//                          registered for some kinds, whose gaps are the
//                          others' events.
//   InstanceLeft()         the instance left while the client was receiving
//                          all of its live events: nothing of it is unknown
//   ConnectionLost()       the client lost its own connection
//   NoJournal()            the service has no journal (reported once)
//
// Thread contract: every member may be called from any thread; deliveries
// are serialised by one mutex, held across a whole catch-up, so a live event
// waits for the catch-up before it. None may be called from inside a handler
// operation that this object runs.
class NumberedEventDelivery {
 public:
  // Pages are asked for with this many events at most.
  static constexpr uint32_t kPageEvents = 1000;

  // `handler` is not owned and may be null.
  explicit NumberedEventDelivery(OmbrelEventHandler* handler);
  NumberedEventDelivery(const NumberedEventDelivery&) = delete;
  NumberedEventDelivery& operator=(const NumberedEventDelivery&) = delete;

  void Subscribed(const std::string& instance_id, uint64_t last_sequence);
  void CatchUp(NumberedEventSource& source);
  void Live(NumberedEvent&& event, NumberedEventSource* gap_source);
  void InstanceLeft();
  void ConnectionLost();
  void NoJournal();

 private:
  // Runs one event through the handler; the caller holds mutex_.
  void Deliver(NumberedEvent& event, bool replayed);
  // CatchUp's work; the caller holds mutex_.
  void CatchUpLocked(NumberedEventSource& source);

  OmbrelEventHandler* const handler_;
  const EventSink sink_;

  std::mutex mutex_;
  std::string instance_;  // the subscribed instance; empty: none
  bool holding_ = false;  // live events dropped until the catch-up
  bool resume_asked_ = false;
  // The last event delivered (or the handler's position until then).
  std::optional<JournalPosition> position_;
  // Every live event of position_'s instance up to its end was delivered.
  bool earlier_complete_ = false;
  bool no_journal_reported_ = false;
};

#endif  // TAVRIN_SERVICE_NUMBERED_EVENTS_H_
