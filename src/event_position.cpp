// Carries the position of the last logged event across restarts without a write for each event.
// Resume fetches the saved record; after that an event passes through Begin and then Logged, which
// leaves the newest position in latest_ and marks it dirty. A saver thread writes it at intervals,
// and Stop saves what remains. mutex_ guards the position and the flags, save_mutex_ the write and
// failing_.
#define TAVRIN_LOG_SOURCE_FILE "src/event_position"

#include "src/event_position.h"

#include <utility>

#include "utils/source_log.h"

EventPositionKeeper::EventPositionKeeper(std::string where, Read read, Write write,
                                         std::chrono::milliseconds interval)
    : where_(std::move(where)), read_(std::move(read)), write_(std::move(write)),
      interval_(interval) {
  if (write_) saver_ = std::thread([this] { SaveLoop(); });
}

EventPositionKeeper::~EventPositionKeeper() { Stop(); }

// No value means there is nothing to resume from; a default JournalPosition means a record exists
// but is unusable, where repeated events are preferred to lost ones.
std::optional<JournalPosition> EventPositionKeeper::Resume() {
  if (!read_) return std::nullopt;
  EventPositionRecord record;
  std::string problem;
  switch (read_(&record, &problem)) {
    case EventPositionRead::kLoaded:
      TAVRIN_LOG(spdlog::level::debug, "EventPositionKeeper::Resume",
                 "Event position {} of service instance {} read from {}", record.sequence,
                 record.instance_id, where_);
      return JournalPosition{record.instance_id, record.sequence};
    case EventPositionRead::kMissing:
      TAVRIN_LOG(spdlog::level::info, "EventPositionKeeper::Resume",
                 "No saved event position in {}: logging begins with the events from now on",
                 where_);
      return std::nullopt;
    case EventPositionRead::kUnreadable:
      break;
  }
  TAVRIN_LOG(spdlog::level::warn, "EventPositionKeeper::Resume",
             "The saved event position cannot be used ({}): every event that the service's "
             "journal holds is logged, some perhaps a second time",
             problem);
  return JournalPosition{};
}

// After true the caller owes a call of Logged: until then in_event_ stays set and Stop waits its
// full 30 seconds. It is a flag, not a count, so events must come one at a time.
bool EventPositionKeeper::Begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  in_event_ = true;
  return true;
}

void EventPositionKeeper::Logged(const std::string& instance_id, uint64_t sequence) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_event_ = false;
    if (latest_.instance_id != instance_id) latest_.instance_id = instance_id;
    latest_.sequence = sequence;
    dirty_ = true;
    // Only an idle saver or a waiting Stop needs to hear of it: a wake-up
    // per event would cost the event path a context switch.
    wake = saver_idle_ || stopped_;
  }
  if (wake) changed_.notify_all();
}

void EventPositionKeeper::Stop() {
  EventPositionRecord record;
  bool dirty = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopped_) {
      // Set before the wait, so that Begin admits no new event and Logged knows to notify.
      stopped_ = true;
      // An event being logged finishes first; a handler waits at most for
      // its service call's time-out.
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !in_event_; });
    }
    dirty = dirty_;
    dirty_ = false;
    record = latest_;
  }
  changed_.notify_all();
  // Joined before the last save, or an older record still being written by the saver could land on
  // top of the newest.
  if (saver_.joinable()) saver_.join();
  if (dirty && write_) Save(record);
}

void EventPositionKeeper::SaveLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    // No wake-up while no event moves the position: an idle agent sleeps.
    saver_idle_ = true;
    changed_.wait(lock, [this] { return stopped_ || dirty_; });
    saver_idle_ = false;
    if (stopped_) break;
    // At most one save per interval: the events of the interval gather first.
    changed_.wait_for(lock, interval_, [this] { return stopped_; });
    // On a stop the position stays dirty here, and Stop writes it.
    if (stopped_ || !dirty_) continue;
    EventPositionRecord record = latest_;
    // Cleared before unlocking: an event logged during the write sets it again, and the next round
    // saves that position.
    dirty_ = false;
    lock.unlock();
    Save(record);
    lock.lock();
  }
}

void EventPositionKeeper::Save(const EventPositionRecord& record) {
  std::lock_guard<std::mutex> lock(save_mutex_);
  std::string problem;
  if (write_(record, &problem)) {
    if (failing_) {
      TAVRIN_LOG(spdlog::level::info, "EventPositionKeeper::Save",
                 "The event position is saved again in {}", where_);
    }
    failing_ = false;
    return;
  }
  // A run of failures gives one error line, and the first success after it one info line.
  if (failing_) return;
  failing_ = true;
  TAVRIN_LOG(spdlog::level::err, "EventPositionKeeper::Save",
             "The event position cannot be saved: {}. After a restart, events may be logged a "
             "second time",
             problem);
}
