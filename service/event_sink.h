#ifndef TAVRIN_SERVICE_EVENT_SINK_H_
#define TAVRIN_SERVICE_EVENT_SINK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

class OmbrelEventHandler;

// The text argument of an event as a transport delivers it: absent (a null
// text), a narrow text (D-Bus strings, UTF-8) or a UTF-16 text (the service's
// native form on platforms that have one).
struct EventText {
  std::variant<std::monostate, std::string, std::u16string> value;
};

// The byte-array argument of an event. `array` is null when the event carries
// no array; otherwise it must stay alive until Invoke returns. A transport
// whose arrays live in storage of its own (a COM SAFEARRAY) leaves `array`
// null and hands the storage's address as `data` instead, valid until
// Invoke returns; the handler then receives that address.
struct EventBytes {
  const std::vector<uint8_t>* array = nullptr;
  const void* data = nullptr;
};

// One positional argument of an event, in the service's types.
using EventArgument = std::variant<int16_t, int32_t, EventText, EventBytes>;

// Turns a service text into the agent's text: a UTF-16 text becomes one byte
// per code unit (its low 8 bits, no code page); every text is cut at its
// first zero unit; a null text becomes empty.
std::string NarrowServiceText(const EventText& text);
// The same, taking a narrow text's storage over instead of copying it.
std::string NarrowServiceText(EventText&& text);

// Routes the service's events to an OmbrelEventHandler. Transport-neutral:
// a transport maps each of its events to a dispatch id and calls Invoke with
// the event's arguments, first argument first.
//
//   id  arguments                                        handler operation
//   1   int16 type, int32 size, int16 format, bytes, text  OnImageEvent
//   2   int16 type, int32 size, bytes, text                OnVideoEvent
//   3   int16 type, text                                   OnBarcodeEvent
//   4   int16 type, text                                   OnPnPEvent
//   5   int16 type, text                                   OnCommandResponseEvent
//   6   int16 type, text                                   OnScanRmdEvent
//   7   int16 type, int16 data                             OnIoEvent (low 8 bits of data)
//   8   int16 type, text                                   OnScannerNotificationEvent
//   9   as 1                                               OnBinaryDataEvent
//   10  as 1                                               OnParameterBarcodeEvent
//
// The data pointer handed to the handler is the array's own storage and is
// valid only during the handler call.
//
// Thread contract: the sink holds no mutable state and takes no lock; the
// transport must call Invoke on one thread at a time, which is what gives the
// handler its one-event-at-a-time guarantee.
class EventSink {
 public:
  enum class InvokeResult {
    kOk,                // delivered, or nothing to deliver (unknown id, no handler)
    kArgumentMismatch,  // wrong number or types of arguments: nothing delivered
  };

  // `handler` is not owned and may be null, in which case events are
  // accepted and dropped.
  explicit EventSink(OmbrelEventHandler* handler) : handler_(handler) {}
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Delivers one event. An id outside the table is answered kOk and nothing
  // happens. Arguments are checked against the id's entry before anything is
  // read; a mismatch delivers nothing. Whatever the handler throws passes to
  // the caller.
  InvokeResult Invoke(int32_t dispatch_id, const std::vector<EventArgument>& arguments) const;
  // The same; narrow texts are handed to the handler without a copy (the
  // busiest events carry a few hundred bytes of XML each).
  InvokeResult Invoke(int32_t dispatch_id, std::vector<EventArgument>&& arguments) const;

 private:
  template <typename Args>
  InvokeResult Dispatch(int32_t dispatch_id, Args& arguments) const;

  OmbrelEventHandler* const handler_;
};

#endif  // TAVRIN_SERVICE_EVENT_SINK_H_
