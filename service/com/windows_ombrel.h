#ifndef TAVRIN_SERVICE_COM_WINDOWS_OMBREL_H_
#define TAVRIN_SERVICE_COM_WINDOWS_OMBREL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/com/ombrel_com.h"
#include "service/ombrel.h"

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
// without calling the service (status ombrel_status::kNotConnected).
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
                std::chrono::milliseconds ready_timeout = std::chrono::seconds(60));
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

  // True when the apartment thread created the service object and connected
  // the sink.
  bool connected() const { return connected_.load(); }
  // The platform result of the apartment thread's start (0 when connected):
  // which step failed, for diagnostics.
  long start_result() const { return start_result_.load(); }
  // The apartment thread's id (events arrive there).
  unsigned long apartment_thread_id() const { return apartment_thread_id_; }

 private:
  struct Apartment;
  template <typename Call>
  int16_t CallService(int32_t* status, Call&& call);
  static unsigned long __stdcall ApartmentMain(void* self);
  void RunApartment();

  unsigned long apartment_thread_id_ = 0;
  OmbrelEventHandler* handler_;
  OmbrelComIds ids_;
  IStream* stream_ = nullptr;  // guarded by call_mutex_
  void* ready_event_ = nullptr;
  void* apartment_thread_ = nullptr;
  std::mutex call_mutex_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> failed_{false};
  std::atomic<long> start_result_{0};
  std::unique_ptr<Apartment> apartment_;  // used by the apartment thread only
};

#endif  // TAVRIN_SERVICE_COM_WINDOWS_OMBREL_H_
