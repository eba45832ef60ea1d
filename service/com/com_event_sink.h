#ifndef TAVRIN_SERVICE_COM_COM_EVENT_SINK_H_
#define TAVRIN_SERVICE_COM_COM_EVENT_SINK_H_

#include <oaidl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "service/event_sink.h"

class OmbrelEventHandler;

// The dispatch object that the service calls with its events
// (_IOmbrelEvents): it converts each call's VARIANT arguments and hands them
// to the transport-neutral EventSink, which calls the handler.
//
//   QueryInterface  IUnknown, IDispatch and the events interface give the
//                   sink itself; the null identifier and all others fail
//   AddRef/Release  always 1: the sink is not reference-counted; its owner
//                   keeps it for the life of the connection
//   GetTypeInfoCount, GetTypeInfo, GetIDsOfNames   E_NOTIMPL
//   Invoke          positional arguments arrive last-first, named ones by
//                   position; more than 8 arguments, or a named position of
//                   8 or more, answer E_FAIL; an unknown dispatch id answers
//                   S_OK and delivers nothing; a call whose arguments do not
//                   fit its id answers DISP_E_BADPARAMCOUNT or
//                   DISP_E_TYPEMISMATCH and delivers nothing
//
// Arguments: 16- and 32-bit integers (coerced like dispatch calls do), a text
// by reference (or by value; a null text is empty, each UTF-16 unit becomes
// its low 8 bits), a VARIANT by reference holding a byte SAFEARRAY (its data
// address is handed on, valid during the handler call; no array gives null).
//
// Nested delivery: when an event arrives while a handler runs on the same
// thread (the apartment dispatches incoming calls while a handler waits in
// an outgoing service call), it is copied and queued, and delivered after
// the outer handler returns, in order. A handler therefore never runs inside
// another and never meets a lock that its own thread already holds.
//
// Thread contract: COM calls it on the apartment thread that advised it,
// one call at a time.
class ComEventSink final : public IDispatch {
 public:
  ComEventSink(OmbrelEventHandler* handler, const IID& events_iid);
  ComEventSink(const ComEventSink&) = delete;
  ComEventSink& operator=(const ComEventSink&) = delete;
  virtual ~ComEventSink() = default;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID locale, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                   UINT* argument_error) override;

  // Holds deliveries back, queued as nested ones are, until Resume
  // delivers them in order: for the client's own service calls on this
  // thread, which hold the call mutex that a handler would take.
  void Defer() { deferred_ = true; }
  void Resume();
  // True while a handler runs or deliveries are held back.
  bool busy() const { return delivering_ || deferred_; }

  // The connection's cookie; kNotConnected until the client connects it.
  static constexpr DWORD kNotConnected = 0xFEFEFEFE;
  DWORD cookie = kNotConnected;

 private:
  // An event with its own copies of the texts and bytes, for the queue.
  struct QueuedEvent {
    int32_t dispatch_id = 0;
    std::vector<EventArgument> arguments;  // EventBytes point into `bytes`
    std::deque<std::vector<uint8_t>> bytes;
  };

  // `byte_count`: the length of the byte array that an EventBytes argument
  // points to (needed only to copy a nested event).
  void Deliver(int32_t dispatch_id, const std::vector<EventArgument>& arguments,
               std::size_t byte_count);

  EventSink sink_;
  IID events_iid_;
  bool delivering_ = false;
  bool deferred_ = false;
  std::deque<QueuedEvent> pending_;
};

#endif  // TAVRIN_SERVICE_COM_COM_EVENT_SINK_H_
