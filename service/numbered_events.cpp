#include "service/numbered_events.h"

#include <utility>

NumberedEventDelivery::NumberedEventDelivery(OmbrelEventHandler* handler)
    : handler_(handler), sink_(handler) {}

void NumberedEventDelivery::Subscribed(const std::string& instance_id, uint64_t last_sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  instance_ = instance_id;
  if (!resume_asked_) {
    resume_asked_ = true;
    if (handler_ != nullptr) position_ = handler_->ResumePosition();
    if (!position_) {
      // Nothing to catch up from: the events from now on are the
      // beginning, and now is a position worth keeping (a restart before
      // the first event then misses nothing).
      position_ = JournalPosition{instance_id, last_sequence};
      holding_ = false;
      if (handler_ != nullptr) handler_->OnPositionReached(*position_);
      return;
    }
  }
  holding_ = true;
}

void NumberedEventDelivery::InstanceLeft() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The bus delivers an instance's signals before the news that it left:
  // when every live event of it was taken, nothing of it is missing.
  earlier_complete_ = !holding_ && !instance_.empty() && position_ &&
                      position_->instance_id == instance_;
  instance_.clear();
}

void NumberedEventDelivery::ConnectionLost() {
  std::lock_guard<std::mutex> lock(mutex_);
  earlier_complete_ = false;
  instance_.clear();
}

void NumberedEventDelivery::NoJournal() {
  std::lock_guard<std::mutex> lock(mutex_);
  instance_.clear();
  holding_ = false;
  if (no_journal_reported_ || handler_ == nullptr) return;
  no_journal_reported_ = true;
  CatchUpResult result;
  result.kind = CatchUpResult::Kind::kNoJournal;
  handler_->OnCatchUp(result);
}

void NumberedEventDelivery::Deliver(NumberedEvent& event, bool replayed) {
  EventOrigin origin;
  origin.instance_id = &instance_;
  origin.sequence = event.sequence;
  origin.time_us = event.time_us;
  origin.replayed = replayed;
  // Whatever happens to the event in the handler, it counts as handled: a
  // failing one would otherwise be retried for ever.
  // In place: a copy of the instance id per event would cost an allocation
  // on the event path.
  if (position_ && position_->instance_id == instance_) {
    position_->sequence = event.sequence;
  } else {
    position_ = JournalPosition{instance_, event.sequence};
  }
  if (handler_ == nullptr || !handler_->BeginEvent(origin)) return;
  std::vector<EventArgument> arguments;
  arguments.reserve(5);
  arguments.emplace_back(event.event_type);
  switch (event.dispatch_id) {
    case 1: case 9: case 10:
      arguments.emplace_back(static_cast<int32_t>(event.data.size()));
      arguments.emplace_back(event.format);
      arguments.emplace_back(EventBytes{&event.data});
      break;
    case 2:
      arguments.emplace_back(static_cast<int32_t>(event.data.size()));
      arguments.emplace_back(EventBytes{&event.data});
      break;
    case 7: arguments.emplace_back(event.io_data); break;
    default: break;
  }
  if (event.dispatch_id != 7) arguments.emplace_back(EventText{std::move(event.xml)});
  try {
    sink_.Invoke(event.dispatch_id, std::move(arguments));
  } catch (...) {
    handler_->EndEvent(origin);
    throw;
  }
  handler_->EndEvent(origin);
}

void NumberedEventDelivery::Live(NumberedEvent&& event, NumberedEventSource* gap_source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Held back: the catch-up that follows reads it from the journal.
  if (instance_.empty() || holding_) return;
  if (position_ && position_->instance_id == instance_) {
    if (event.sequence <= position_->sequence) return;  // already delivered by the catch-up
    if (gap_source != nullptr && event.sequence > position_->sequence + 1) {
      // The journal holds the missing events and this one, or counts those
      // it no longer holds.
      CatchUpLocked(*gap_source);
      if (position_ && position_->instance_id == instance_ &&
          event.sequence <= position_->sequence) {
        return;
      }
    }
  }
  Deliver(event, false);
}

void NumberedEventDelivery::CatchUp(NumberedEventSource& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  CatchUpLocked(source);
}

void NumberedEventDelivery::CatchUpLocked(NumberedEventSource& source) {
  if (instance_.empty() || !position_) return;
  NumberedEventPage page;
  CatchUpResult result;
  if (position_) result.from = *position_;

  // The first page tells where the journal stands.
  const bool same_instance = position_ && position_->instance_id == instance_;
  uint64_t after = same_instance ? position_->sequence : 0;
  if (!source.ReadEvents(after, &page)) {
    // The journal cannot be read now: go on with the live events rather
    // than hold them back, and say what could not be caught up.
    holding_ = false;
    result.instance_id = instance_;
    result.read_failed = true;
    if (handler_ != nullptr) handler_->OnCatchUp(result);
    return;
  }
  if (page.instance_id != instance_) {
    // Another instance answers than the one subscribed to: the service
    // restarted in between; the next subscription catches up.
    return;
  }
  result.instance_id = instance_;
  if (!same_instance) {
    result.earlier_instance_unknown = !position_->instance_id.empty() && !earlier_complete_;
  } else if (after > page.last) {
    result.position_ahead = true;
    after = page.last;
  }
  earlier_complete_ = false;
  position_ = JournalPosition{instance_, after};
  for (;;) {
    if (page.first > after + 1) {
      result.gone += page.first - (after + 1);
      after = page.first - 1;
      position_->sequence = after;
    }
    bool progressed = false;
    for (NumberedEvent& event : page.events) {
      if (event.sequence <= after) continue;
      progressed = true;
      after = event.sequence;
      if (!event.kept) {
        ++result.too_large;
        position_->sequence = after;
        continue;
      }
      Deliver(event, true);
      ++result.replayed;
    }
    if (!progressed || after >= page.last) break;
    page = NumberedEventPage{};
    if (!source.ReadEvents(after, &page) || page.instance_id != instance_) {
      result.read_failed = true;
      break;
    }
  }
  holding_ = false;
  if (handler_ != nullptr) {
    // Events skipped (gone, too large) move the position too.
    handler_->OnPositionReached(*position_);
    handler_->OnCatchUp(result);
  }
}
