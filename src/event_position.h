#ifndef TAVRIN_SRC_EVENT_POSITION_H_
#define TAVRIN_SRC_EVENT_POSITION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/event_position_file.h"
#include "service/ombrel_event_handler.h"

// Keeps the agent's position in the service's numbered event stream: the
// last event logged, saved from a thread of its own at most once per
// interval while events flow and once more at the stop, never on the event
// path. A crash (SIGKILL, power loss) thus logs again at most one interval's
// events after the restart; a stop logs none twice.
//
// Thread contract: Begin and Logged run on the thread that delivers events
// (one at a time); Resume before the first of them; Stop on any thread,
// once or more.
class EventPositionKeeper {
 public:
  using Read = std::function<EventPositionRead(EventPositionRecord*, std::string*)>;
  using Write = std::function<bool(const EventPositionRecord&, std::string*)>;

  // `where` names the file in messages. Empty `read`/`write`: no position is
  // kept (every position is then "none").
  EventPositionKeeper(std::string where, Read read, Write write,
                      std::chrono::milliseconds interval);
  ~EventPositionKeeper();
  EventPositionKeeper(const EventPositionKeeper&) = delete;
  EventPositionKeeper& operator=(const EventPositionKeeper&) = delete;

  // The saved position, read once and logged when it cannot be used: a
  // missing file gives nullopt (begin with the live events), an unreadable
  // one an empty instance (read all that the journal holds: rather twice
  // than never).
  std::optional<JournalPosition> Resume();

  // Before an event is logged: false once stopped (the event is left for
  // the next start to read from the journal).
  bool Begin();
  // After it was logged, and when the position moved without an event.
  void Logged(const std::string& instance_id, uint64_t sequence);

  // Waits for the event being logged (if any), lets no other begin, saves.
  void Stop();

 private:
  void SaveLoop();
  // Writes `record`; logs a failure once until a write succeeds again.
  void Save(const EventPositionRecord& record);

  const std::string where_;
  const Read read_;
  const Write write_;
  const std::chrono::milliseconds interval_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool saver_idle_ = false;  // the saver waits for a position to save
  bool in_event_ = false;
  bool dirty_ = false;
  EventPositionRecord latest_;
  std::mutex save_mutex_;  // one write at a time
  bool failing_ = false;   // under save_mutex_
  std::thread saver_;
};

#endif  // TAVRIN_SRC_EVENT_POSITION_H_
