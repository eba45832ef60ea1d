#ifndef TAVRIN_OMBRELD_OMBREL_SERVICE_H_
#define TAVRIN_OMBRELD_OMBREL_SERVICE_H_

#include <memory>

#include "ombreld/event_journal.h"

class ScannerBackend;
class SimBackend;

namespace sdbus {
class IConnection;
}

// The Ombrel service on one bus connection: the object /org/ombrel/Ombrel1
// with org.ombrel.Ombrel1 and, for simulated scanners, org.ombrel.Simulator1.
//
// Clients are bus connections, known by their unique names: Open admits one,
// Close or leaving the bus forgets it with its event registrations. An event
// kind is broadcast only while some admitted client is registered (1001) for
// its code: as the ten signals of org.ombrel.Ombrel1 for clients that did not
// subscribe to the numbered stream, as org.ombrel.Journal1's Event for those
// that did. Every event is numbered and journaled (org.ombrel.Journal1),
// whoever receives it.
//
// Thread contract: single-threaded. Every method call, every emission and
// every timer runs on the thread that calls Run; nothing else may touch the
// connection meanwhile (emission from another thread stalls once the socket
// buffer is full).
class OmbrelService {
 public:
  static constexpr const char* kBusName = "org.ombrel.Ombrel1";
  static constexpr const char* kObjectPath = "/org/ombrel/Ombrel1";

  // Registers the object on `connection` (not owned) and takes the service's
  // well-known name; serves the scanners of `backend` (not owned). A
  // `simulator` (not owned; the same object as `backend`, or null) adds
  // org.ombrel.Simulator1 and its failure injection. Throws sdbus::Error
  // when the name cannot be owned.
  // `limits` bound the event journal. Without `journal_interface` the journal
  // is kept but org.ombrel.Journal1 is not served, so clients see a service
  // without it (benchmarks and tests compare the ten signals against the
  // numbered stream this way).
  OmbrelService(sdbus::IConnection& connection, ScannerBackend& backend, SimBackend* simulator,
                JournalLimits limits = JournalLimits{}, bool journal_interface = true);
  ~OmbrelService();
  OmbrelService(const OmbrelService&) = delete;
  OmbrelService& operator=(const OmbrelService&) = delete;

  // Serves requests and the backend's descriptors until `stop_fd` becomes
  // readable (returns normally) or the bus connection is lost (throws
  // sdbus::Error). Sleeps in poll() whenever there is nothing to do.
  void Run(int stop_fd);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

#endif  // TAVRIN_OMBRELD_OMBREL_SERVICE_H_
