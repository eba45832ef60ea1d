#ifndef TAVRIN_OMBRELD_EVENT_JOURNAL_H_
#define TAVRIN_OMBRELD_EVENT_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ombreld/service_event.h"

// The bounds of the journal. An event is kept while the journal holds at most
// `max_events` events and `max_bytes` bytes (payload plus a fixed cost per
// entry); the oldest go first. An event whose payload is above
// `max_event_bytes` is numbered but its payload is not kept.
struct JournalLimits {
  std::size_t max_events = 100000;
  std::size_t max_bytes = 32u * 1024 * 1024;
  std::size_t max_event_bytes = 64u * 1024;
};

// One numbered event. `kept` is false for an event whose payload was too large
// to keep: `event` then holds its kind and event type only.
struct JournalEntry {
  uint64_t sequence = 0;
  int64_t time_us = 0;  // microseconds since 1970-01-01 00:00:00 UTC
  bool kept = true;
  ServiceEvent event;
};

// A page of the journal as a reader gets it.
struct JournalPage {
  std::string instance_id;
  uint64_t first = 0;  // the oldest sequence number still held (last + 1 when none is)
  uint64_t last = 0;   // the newest sequence number given (0: none yet)
  std::vector<JournalEntry> entries;  // in order, all after the number asked for
};

// ombreld's memory of the events it had for its clients: every event gets the
// next sequence number of this instance, from 1, whether or not anybody
// receives it; the most recent are kept within the limits.
//
// Thread contract: none; the service uses it from its one thread.
class EventJournal {
 public:
  // Per-entry bytes counted on top of the payload: the entry's own storage.
  static constexpr std::size_t kEntryOverhead = sizeof(JournalEntry) + 16;

  EventJournal(JournalLimits limits, std::string instance_id);
  EventJournal(const EventJournal&) = delete;
  EventJournal& operator=(const EventJournal&) = delete;

  // A new instance id: 32 lower-case hexadecimal digits from the kernel's
  // random source (a fresh one for every start of the service).
  static std::string NewInstanceId();

  // Numbers `event`, keeps it (or only its number, when too large) and
  // evicts the oldest beyond the bounds. Returns the entry's number.
  uint64_t Append(const ServiceEvent& event, int64_t time_us);

  // The events after `after`, oldest first: at most `max_events`, and no more
  // after the one that brings the page's payload to `max_bytes` or above (a
  // page holds at least one event when one is there).
  JournalPage Read(uint64_t after, std::size_t max_events, std::size_t max_bytes) const;

  const std::string& instance_id() const { return instance_id_; }
  uint64_t last() const { return next_ - 1; }
  uint64_t first() const { return entries_.empty() ? next_ : entries_.front().sequence; }
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

  // The bytes that `entry` counts for.
  static std::size_t EntryBytes(const JournalEntry& entry);

 private:
  const JournalLimits limits_;
  const std::string instance_id_;
  uint64_t next_ = 1;
  std::size_t bytes_ = 0;
  std::deque<JournalEntry> entries_;
};

#endif  // TAVRIN_OMBRELD_EVENT_JOURNAL_H_
