/*
 * Exercises the numbered event journal: how Append counts and evicts, and how Read pages entries
 * out. The tests build a journal from three limits, in the order entry count, total bytes and
 * largest payload, and fill it with events whose times are passed in by hand. The caller keeps the
 * reading position: Read returns entries numbered above it, with the first and last numbers held,
 * and the caller then moves on to the last entry it got.
 */
#include "ombreld/event_journal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

ServiceEvent Barcode(const std::string& xml) {
  ServiceEvent event;
  event.kind = ServiceEvent::Kind::kBarcode;
  event.xml = xml;
  return event;
}

// The bytes an entry of a barcode with `xml_size` bytes of text counts for.
std::size_t EntryBytes(std::size_t xml_size) { return EventJournal::kEntryOverhead + xml_size; }

TEST(EventJournalTest, NumbersFromOneAndBoundsByCountAndBytes) {
  struct Case {
    const char* name;
    JournalLimits limits;
    int appended;
    uint64_t first;  // oldest still held
  };
  // The byte limit covers overhead plus text, so it is set in multiples of EntryBytes(100). Room
  // for three entries leaves 8, 9 and 10 of ten appended; one byte less holds two, so 9 is the
  // oldest.
  const std::string xml(100, 'x');
  const Case cases[] = {
      {"within bounds", {10, 1u << 20, 1024}, 7, 1},
      {"count bound", {5, 1u << 20, 1024}, 12, 8},
      {"byte bound", {100, 3 * EntryBytes(100), 1024}, 10, 8},
      {"byte bound one short", {100, 3 * EntryBytes(100) - 1, 1024}, 10, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventJournal journal(c.limits, "id");
    for (int i = 1; i <= c.appended; ++i) {
      EXPECT_EQ(journal.Append(Barcode(xml), i), static_cast<uint64_t>(i));
    }
    EXPECT_EQ(journal.last(), static_cast<uint64_t>(c.appended));
    EXPECT_EQ(journal.first(), c.first);
    // Held numbers run unbroken from first to last: 12 appended with 8 the oldest leaves 12 + 1 -
    // 8 = 5.
    EXPECT_EQ(journal.size(), c.appended + 1 - c.first);
    EXPECT_EQ(journal.bytes(), journal.size() * EntryBytes(100));
    EXPECT_LE(journal.bytes(), c.limits.max_bytes);
  }
}

TEST(EventJournalTest, AnOversizedEventIsNumberedButItsPayloadIsNotKept) {
  EventJournal journal({10, 1u << 20, 50}, "id");
  journal.Append(Barcode("small"), 1);
  ServiceEvent image;
  image.kind = ServiceEvent::Kind::kImage;
  image.event_type = 4;
  // 60 bytes against a payload limit of 50. The entry still takes number 2 and keeps its kind,
  // type and time, so a reader sees a dropped payload and not a hole in the numbering.
  image.data.assign(60, 7);
  EXPECT_EQ(journal.Append(image, 2), 2u);
  journal.Append(Barcode("after"), 3);

  JournalPage page = journal.Read(0, 10, 1u << 20);
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_TRUE(page.entries[0].kept);
  EXPECT_FALSE(page.entries[1].kept);
  EXPECT_EQ(page.entries[1].sequence, 2u);
  EXPECT_EQ(page.entries[1].time_us, 2);
  EXPECT_EQ(page.entries[1].event.kind, ServiceEvent::Kind::kImage);
  EXPECT_EQ(page.entries[1].event.event_type, 4);
  EXPECT_TRUE(page.entries[1].event.data.empty());
  EXPECT_EQ(page.entries[2].event.xml, "after");
}

TEST(EventJournalTest, PagesFollowOnWithoutGapOrRepeat) {
  EventJournal journal({1000, 1u << 20, 1024}, "inst");
  for (int i = 1; i <= 25; ++i) journal.Append(Barcode(std::to_string(i)), i * 10);
  uint64_t after = 0;
  std::vector<uint64_t> read;
  // 25 entries in pages of 7 come as 7, 7, 7 and 4; the fifth read is empty and ends the loop. The
  // bound of 10 stops the test if Read keeps returning the same page.
  for (int pages = 0; pages < 10; ++pages) {
    JournalPage page = journal.Read(after, 7, 1u << 20);
    EXPECT_EQ(page.instance_id, "inst");
    EXPECT_EQ(page.first, 1u);
    EXPECT_EQ(page.last, 25u);
    if (page.entries.empty()) break;
    EXPECT_LE(page.entries.size(), 7u);
    for (const JournalEntry& e : page.entries) {
      read.push_back(e.sequence);
      EXPECT_EQ(e.event.xml, std::to_string(e.sequence));
      EXPECT_EQ(e.time_us, static_cast<int64_t>(e.sequence) * 10);
    }
    after = page.entries.back().sequence;
  }
  ASSERT_EQ(read.size(), 25u);
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], i + 1);
}

TEST(EventJournalTest, ReadEdges) {
  EventJournal journal({5, 1u << 20, 1024}, "id");
  // With nothing appended, first is the number the next event will get, so last + 1 - first still
  // gives the size, 0.
  JournalPage empty = journal.Read(0, 10, 1u << 20);
  EXPECT_EQ(empty.first, 1u);
  EXPECT_EQ(empty.last, 0u);
  EXPECT_TRUE(empty.entries.empty());

  // Nine events against a count limit of 5 leave 5 to 9, which the rows below read from.
  for (int i = 1; i <= 9; ++i) journal.Append(Barcode(std::string(10, 'a')), i);
  struct Case {
    const char* name;
    uint64_t after;
    std::size_t max_events;
    std::size_t max_bytes;
    std::vector<uint64_t> sequences;
  };
  const Case cases[] = {
      // Before what is held: from the oldest held on; the reader sees
      // first = 5 and knows 2..4 are gone.
      {"evicted position", 1, 10, 1u << 20, {5, 6, 7, 8, 9}},
      {"middle", 6, 10, 1u << 20, {7, 8, 9}},
      {"at the end", 9, 10, 1u << 20, {}},
      {"ahead of the journal", 50, 10, 1u << 20, {}},
      {"byte bound stops after the event that reaches it", 4, 10, 2 * EntryBytes(10), {5, 6}},
      {"a page holds one event however small the byte bound", 4, 10, 1, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalPage page = journal.Read(c.after, c.max_events, c.max_bytes);
    EXPECT_EQ(page.first, 5u);
    EXPECT_EQ(page.last, 9u);
    std::vector<uint64_t> got;
    for (const JournalEntry& e : page.entries) got.push_back(e.sequence);
    EXPECT_EQ(got, c.sequences);
  }
}

TEST(EventJournalTest, EveryStartHasItsOwnInstanceId) {
  std::set<std::string> ids;
  // The set drops duplicates, so a size below 20 shows a repeated id.
  for (int i = 0; i < 20; ++i) {
    std::string id = EventJournal::NewInstanceId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
}

}  // namespace
