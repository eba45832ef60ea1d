#ifndef TAVRIN_SERVICE_SERVICE_PRESENCE_H_
#define TAVRIN_SERVICE_SERVICE_PRESENCE_H_

#include <chrono>
#include <mutex>
#include <string>

// Tells the system log when the Ombrel service goes away and when it is
// back: while it is gone no scanner event is logged, and the agent's own log
// files say nothing of it (they keep their lines as they are). One warning
// per loss, one notice when it is back with how long it was gone.
//
// A client reports what its transport sees: Present when the service
// answers (a connection, a new owner of its name), Absent when it is gone.
// Absent before the service was ever present is no loss: the agent may start
// before its service, which the bus starts on the first call. Each report
// is also published to the sinks that keep state (the metrics' connected
// gauge).
//
// Thread contract: safe for concurrent use.
class ServicePresence {
 public:
  using Clock = std::chrono::steady_clock;

  void Present(Clock::time_point now = Clock::now());
  void Absent(Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  bool seen_ = false;
  bool lost_ = false;
  Clock::time_point lost_at_;
};

// An outage's length for a person: "0.4 s", "42 s", "3 min 5 s", "2 h 7 min".
std::string FormatOutage(std::chrono::milliseconds length);

#endif  // TAVRIN_SERVICE_SERVICE_PRESENCE_H_
