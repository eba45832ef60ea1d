#ifndef TAVRIN_OMBRELD_SCANNER_BACKEND_H_
#define TAVRIN_OMBRELD_SCANNER_BACKEND_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ombreld/service_event.h"

// What the service serves on the bus: a set of scanners, the commands they
// answer and the events they produce. The simulated scanners and the real
// devices are two backends behind this one interface; the service owns the
// bus, the clients and their event registrations, and never sees a device.
//
// A backend that waits on descriptors (devices, the udev monitor) joins the
// service's poll loop: before each wait the service asks which descriptors
// to watch for input and how long it may sleep at most; after the wait it
// hands back the descriptors that are ready. Events go out through the sink
// that the service sets, from inside those calls.
//
// Thread contract: single-threaded; every call comes from the service's bus
// thread, the one that runs its loop.
class ScannerBackend {
 public:
  // The listing of GetScanners: ids in the order of the XML's scanners.
  struct Listing {
    std::vector<int16_t> ids;
    std::string xml;
  };
  // The answer to ExecCommand: a status (0 success) and the output XML.
  struct CommandResult {
    int32_t status = 0;
    std::string out_xml;
  };
  using EventSink = std::function<void(const ServiceEvent&)>;

  ScannerBackend() = default;
  virtual ~ScannerBackend() = default;
  ScannerBackend(const ScannerBackend&) = delete;
  ScannerBackend& operator=(const ScannerBackend&) = delete;
  ScannerBackend(ScannerBackend&&) = default;
  ScannerBackend& operator=(ScannerBackend&&) = default;

  virtual Listing GetScanners() const = 0;
  // Scanner commands (5001, 5019, ...); event registration is the
  // service's own business and never reaches a backend.
  virtual CommandResult ExecCommand(int32_t opcode, const std::string& in_xml) = 0;

  // Where events the backend produces on its own go (plug and play, scans).
  // Set once, before the loop starts.
  virtual void SetEventSink(EventSink sink) { (void)sink; }
  // Appends the descriptors to watch for input to `fds`; returns the longest
  // wait in milliseconds before OnReady must run again, or -1 for no limit.
  virtual int PrepareWait(std::vector<int>* fds) {
    (void)fds;
    return -1;
  }
  // After the wait: the watched descriptors that are readable, hung up or in
  // error (possibly none, when the time-out ran out).
  virtual void OnReady(const std::vector<int>& ready) { (void)ready; }
};

#endif  // TAVRIN_OMBRELD_SCANNER_BACKEND_H_
