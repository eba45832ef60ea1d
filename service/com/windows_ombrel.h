#ifndef TAVRIN_SERVICE_COM_WINDOWS_OMBREL_H_
#define TAVRIN_SERVICE_COM_WINDOWS_OMBREL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/com/ombrel_com.h"
#include "service/ombrel.h"
#include "service/service_presence.h"

class ComEventSink;

// The Ombrel client over COM.
//
// Construction starts the apartment thread, a single-threaded apartment that
// creates the service object (CoCreateInstance, every server context),
// marshals it into a stream, connects a ComEventSink to the service's
// _IOmbrelEvents connection point and then runs a message loop until the
// client is destroyed; the service's events reach the sink through that
// loop. The constructor returns once the thread is ready, or has failed, or
// `ready_timeout` has passed; in the last two cases every operation fails
// without calling the service (status ombrel_status::kNotConnected) until a
// later attempt connects (below).
// Readiness is signalled with the auto-reset event "InitializedEvent"; the
// constructor trusts only the thread's own word, so a signal from anyone
// else holding that name cannot end the wait early.
//
// Every operation, on the thread that calls it: the thread enters a
// single-threaded apartment (a thread already in a multithreaded one
// fails: the operation returns that failure's low 16 bits and the status is
// kNotConnected); under the call mutex the service interface is taken from
// the stream (a proxy for this thread), the method is called, and the proxy
// is marshalled into a new stream for the next operation. The result is 0
// when the service was reached and handed back, else the low 16 bits of the
// failing platform result. A method that fails in transport (the service
// went away) sets the status to kNoReply.
//
// Losing the service: the service runs in a process of its own, which may
// end. A call that fails in transport, a proxy that cannot be unmarshalled
// from the stream, or the apartment thread's liveness probe (a
// GetTypeInfoCount round trip every `probe_interval`) marks the connection
// lost; operations then fail at once with
// kNotConnected, and every `probe_interval` the apartment thread creates the
// service object again (which starts the service when COM can), connects the
// same sink and repeats the last Open (unless Closed since) and the event
// registrations (opcodes 1001/1002) made since, as the D-Bus client does.
// Events that arrive meanwhile wait until the repetition is done.
//
// Texts: agent texts become BSTRs through the thread's ANSI code page
// (cut at the first zero byte; a failed conversion throws std::bad_alloc
// after the mutex is released); service texts become one byte per UTF-16
// unit, its low 8 bits, cut at the first zero unit; a null text is empty.
//
// Thread contract: operations from any thread, one at a time (the call
// mutex); none may be started on a thread that is already inside one.
// Events are delivered on the apartment thread, one at a time.
class WindowsOmbrel final : public Ombrel {
 public:
  static constexpr uint16_t kScannerIdCapacity = 255;
  static constexpr const char* kReadyEventName = "InitializedEvent";

  WindowsOmbrel(OmbrelEventHandler* handler, const OmbrelComIds& ids,
                std::chrono::milliseconds ready_timeout = std::chrono::seconds(60),
                std::chrono::milliseconds probe_interval = std::chrono::seconds(1));
  // Ends the apartment thread (its sink's connection is withdrawn and the
  // service object released); operations must have returned.
  ~WindowsOmbrel() override;

  int16_t Open(std::vector<int32_t> scanner_types, int32_t* status) override;
  int16_t Close(int32_t* status) override;
  int16_t GetScanners(uint16_t* count, std::vector<int32_t>* scanner_ids, std::string* out_xml,
                      int32_t* status) override;
  int16_t ExecCommand(int32_t opcode, std::string in_xml, std::string* out_xml,
                      int32_t* status) override;
  int16_t SubmitCommand(int32_t opcode, std::string in_xml, int32_t* status) override;

  // True while the apartment thread holds a service object with the sink
  // connected (false after a loss until the connection is made again).
  bool connected() const { return connected_.load(); }
  // The platform result of the apartment thread's start (0 when connected):
  // which step failed, for diagnostics.
  long start_result() const { return start_result_.load(); }
  // The apartment thread's id (events arrive there).
  unsigned long apartment_thread_id() const { return apartment_thread_id_; }

 private:
  struct Apartment;
  // `remember(answered)` runs under the call mutex at the end: answered is
  // false when the call did not reach a service that answered.
  template <typename Call, typename Remember>
  int16_t CallService(int32_t* status, Call&& call, Remember&& remember);
  static unsigned long __stdcall ApartmentMain(void* self);
  void RunApartment();
  // Apartment thread: creates the service object, hands it to the stream
  // and connects the sink.
  long Connect();
  // Apartment thread: releases the service object and the connection point.
  void ReleaseService(bool withdraw_sink);
  // Apartment thread, at every tick: probes a live connection, reconnects a
  // lost one.
  void Maintain();
  // Apartment thread, after a reconnection: repeats Open and the event
  // registrations. Requires call_mutex_.
  void Replay();
  // Requires call_mutex_: forgets the stream and wakes the apartment thread.
  void MarkLost();
  // What Replay repeats; require call_mutex_. Callers pass status 0 for a
  // call that never reached a service: it counts like a successful one; a
  // refusal by the service does not.
  void RememberOpen(const std::vector<int16_t>& types, int32_t status);
  void RememberClose(int32_t status);
  void RememberCommand(int32_t opcode, const std::string& in_xml, int32_t status);

  unsigned long apartment_thread_id_ = 0;
  OmbrelEventHandler* handler_;
  OmbrelComIds ids_;
  IStream* stream_ = nullptr;  // guarded by call_mutex_
  void* ready_event_ = nullptr;
  void* apartment_thread_ = nullptr;
  std::chrono::milliseconds probe_interval_;
  std::mutex call_mutex_;
  std::optional<std::vector<int16_t>> last_open_;               // guarded by call_mutex_
  std::vector<std::pair<int32_t, std::string>> registrations_;  // guarded by call_mutex_
  bool maintaining_ = false;  // apartment thread only
  std::atomic<bool> connected_{false};
  std::atomic<bool> failed_{false};
  std::atomic<long> start_result_{0};
  ServicePresence presence_;
  std::unique_ptr<Apartment> apartment_;  // used by the apartment thread only
};

#endif  // TAVRIN_SERVICE_COM_WINDOWS_OMBREL_H_
