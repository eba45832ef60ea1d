#ifndef TAVRIN_SERVICE_DBUS_DBUS_OMBREL_H_
#define TAVRIN_SERVICE_DBUS_DBUS_OMBREL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/ombrel.h"

class OmbrelEventHandler;

// The Ombrel client over D-Bus: org.ombrel.Ombrel1 at /org/ombrel/Ombrel1 on
// the system bus (DBUS_SYSTEM_BUS_ADDRESS selects another bus).
//
// Two bus connections. Calls go over one without an event loop, one at a
// time under the call mutex, on the caller's thread. Events arrive over the
// other, whose loop runs on the client's own event thread; every handler
// operation runs there, one event at a time. A handler may call the client:
// the next event then waits in the event connection's queue until the
// handler returns, so a nested delivery cannot happen.
//
// Events are accepted only from the current owner of the service's name. When
// the service restarts (a new owner of the name), the client repeats on the
// new instance the last successful Open (unless Closed since) and the event
// registrations (opcodes 1001/1002) made since, so events keep flowing.
//
// When the bus goes away, nothing ends the process: operations fail fast
// with ombrel_status::kNotConnected while the event thread rebuilds both
// connections, retrying until a bus answers again, then replays as above.
//
// Thread contract: every operation may be called from any thread, including
// the event thread from inside a handler; operations are serialised. No
// operation may be started on a thread that is already inside one.
class DBusOmbrel final : public Ombrel {
 public:
  struct Options {
    // Longest wait for one service call's answer; then kTimeout.
    std::chrono::milliseconds call_timeout{std::chrono::seconds(10)};
    // Pause between attempts to reach the bus again after losing it.
    std::chrono::milliseconds reconnect_interval{std::chrono::milliseconds(200)};
  };

  // Connects and subscribes to the events before returning (subscribing
  // works before the service appears). A bus that cannot be reached does not
  // delay it: the client then starts disconnected and keeps trying.
  // `handler` is not owned, may be null, and must outlive the client.
  DBusOmbrel(OmbrelEventHandler* handler, Options options);
  // Stops the event thread; must not be called from inside a handler.
  ~DBusOmbrel() override;

  int16_t Open(std::vector<int32_t> scanner_types, int32_t* status) override;
  int16_t Close(int32_t* status) override;
  int16_t GetScanners(uint16_t* count, std::vector<int32_t>* scanner_ids, std::string* out_xml,
                      int32_t* status) override;
  int16_t ExecCommand(int32_t opcode, std::string in_xml, std::string* out_xml,
                      int32_t* status) override;
  int16_t SubmitCommand(int32_t opcode, std::string in_xml, int32_t* status) override;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

#endif  // TAVRIN_SERVICE_DBUS_DBUS_OMBREL_H_
