#ifndef TAVRIN_SERVICE_OMBREL_EVENT_HANDLER_H_
#define TAVRIN_SERVICE_OMBREL_EVENT_HANDLER_H_

#include <cstdint>
#include <string>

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

  // The service is reachable again after the client lost it (a new instance
  // of the service, or the bus back after a disconnection), and the client
  // has repeated its Open and event registrations there; also when a service
  // appears that was not there when the client started. Called on the event
  // thread like the events, after the repetition; the new instance's events
  // wait until it returns. What the agent knew of the old instance (its
  // scanner ids above all) may no longer hold. The default does nothing.
  virtual void OnServiceReturned() {}
  virtual ~OmbrelEventHandler() = default;
};

#endif  // TAVRIN_SERVICE_OMBREL_EVENT_HANDLER_H_
