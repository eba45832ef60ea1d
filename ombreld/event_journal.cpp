/*
 * Numbers service events and holds the newest in a deque for readers who ask by sequence number.
 * Append adds at the back and evicts at the front, so the numbers held are contiguous, and Read
 * finds its start by arithmetic instead of a search. bytes_ has to stay the sum of EntryBytes over
 * the deque, or eviction would stop too early or too late.
 */
#include "ombreld/event_journal.h"

#include <fstream>
#include <random>
#include <utility>

EventJournal::EventJournal(JournalLimits limits, std::string instance_id)
    : limits_(limits), instance_id_(std::move(instance_id)) {}

std::string EventJournal::NewInstanceId() {
  // The kernel's UUID source gives 122 random bits; without /proc,
  // random_device (getrandom) is the same source.
  std::string id;
  std::ifstream uuid("/proc/sys/kernel/random/uuid");
  std::string text;
  if (uuid && std::getline(uuid, text)) {
    for (char c : text) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) id.push_back(c);
    }
  }
  // A UUID's 36 characters without their four dashes make 32; any other length, also after a
  // failed read, starts again from random_device.
  if (id.size() != 32) {
    id.clear();
    std::random_device random;
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) id.push_back(kDigits[random() & 15u]);
  }
  return id;
}

std::size_t EventJournal::EntryBytes(const JournalEntry& entry) {
  return kEntryOverhead + entry.event.xml.size() + entry.event.data.size();
}

uint64_t EventJournal::Append(const ServiceEvent& event, int64_t time_us) {
  JournalEntry entry;
  entry.sequence = next_++;
  entry.time_us = time_us;
  if (event.xml.size() + event.data.size() > limits_.max_event_bytes) {
    entry.kept = false;
    entry.event.kind = event.kind;
    entry.event.event_type = event.event_type;
  } else {
    entry.event = event;
  }
  // Measured before the move, which can leave the payload strings empty and the size too small.
  const std::size_t size = EntryBytes(entry);
  bytes_ += size;
  entries_.push_back(std::move(entry));
  // An entry that alone exceeds max_bytes evicts everything, itself included; its number stays
  // used and first() becomes last() + 1.
  while (!entries_.empty() &&
         (entries_.size() > limits_.max_events || bytes_ > limits_.max_bytes)) {
    bytes_ -= EntryBytes(entries_.front());
    entries_.pop_front();
  }
  return next_ - 1;
}

JournalPage EventJournal::Read(uint64_t after, std::size_t max_events,
                               std::size_t max_bytes) const {
  JournalPage page;
  page.instance_id = instance_id_;
  page.first = first();
  page.last = last();
  // Returning here also keeps after + 1 below from wrapping at the largest uint64_t.
  if (entries_.empty() || after >= page.last) return page;
  // With first 5 and after 7 the index is 3, the entry numbered 8; with after 2 reading starts at
  // the oldest held.
  std::size_t index = after < page.first ? 0 : static_cast<std::size_t>(after + 1 - page.first);
  std::size_t bytes = 0;
  for (; index < entries_.size() && page.entries.size() < max_events && bytes < max_bytes;
       ++index) {
    page.entries.push_back(entries_[index]);
    bytes += EntryBytes(entries_[index]);
  }
  return page;
}
