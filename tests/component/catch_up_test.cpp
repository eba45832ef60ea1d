// The agent's position in the service's numbered stream: saved at the stop,
// read at the start, and the catch-up from it through the journal, against
// a journaling client of its own (the shared fake service has no journal).

#include <fstream>
#include <sstream>

#include "host/event_position_file.h"
#include "service/numbered_events.h"
#include "tests/component/agent_fixture.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr int64_t kEventTimeBase = 1767225600000000;  // 2026-01-01, microseconds

// A label whose data is the decimal text of `n`, as the barcode line shows it.
std::string Label(uint64_t n) {
  std::string codes;
  for (char c : std::to_string(n)) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X ", static_cast<unsigned>(c));
    codes += code;
  }
  return codes;
}

std::string BarcodeLineText(uint64_t n) {
  return "EVENT:BARCODE:  ASSET INFO: Model = OH1; SN = 42; Data: " + std::to_string(n) +
         "; BarcodeType: CODE 128;";
}

// The service side: one instance's journal, read in pages of three.
struct FakeJournal {
  std::mutex mutex;
  std::string instance = "feed";
  std::vector<NumberedEvent> held;
  uint64_t first = 1;
  uint64_t last = 0;

  NumberedEvent Append(bool kept = true) {
    std::lock_guard<std::mutex> lock(mutex);
    NumberedEvent event;
    event.sequence = ++last;
    event.time_us = kEventTimeBase + static_cast<int64_t>(event.sequence) * 1000000;
    event.dispatch_id = 3;
    event.event_type = 1;
    event.kept = kept;
    if (kept) event.xml = BarcodeXml("OH1", "42", "3", Label(event.sequence), "x");
    held.push_back(event);
    return event;
  }
  void EvictThrough(uint64_t sequence) {
    std::lock_guard<std::mutex> lock(mutex);
    while (!held.empty() && held.front().sequence <= sequence) held.erase(held.begin());
    first = sequence + 1;
  }
};

// A client of a service with that journal (or, with `journal` false, of one
// without any), driving the real NumberedEventDelivery.
class JournalingClient final : public Ombrel, public NumberedEventSource {
 public:
  JournalingClient(OmbrelEventHandler* handler, FakeJournal* journal)
      : delivery_(handler), journal_(journal) {}

  int16_t Open(std::vector<int32_t>, int32_t* status) override {
    *status = 0;
    Subscribe();
    return 0;
  }
  int16_t Close(int32_t* status) override {
    *status = 0;
    return 0;
  }
  int16_t GetScanners(uint16_t* count, std::vector<int32_t>*, std::string* out_xml,
                      int32_t* status) override {
    *count = 0;
    *out_xml = "<scanners></scanners>";
    *status = 0;
    return 0;
  }
  int16_t ExecCommand(int32_t opcode, std::string, std::string* out_xml,
                      int32_t* status) override {
    out_xml->clear();
    *status = 0;
    if (opcode == 1001) {
      if (journal_ == nullptr) {
        delivery_.NoJournal();  // said once however often it is found
      } else {
        delivery_.CatchUp(*this);
      }
    }
    return 0;
  }
  int16_t SubmitCommand(int32_t, std::string, int32_t* status) override {
    *status = 0;
    return 0;
  }

  bool ReadEvents(uint64_t after, NumberedEventPage* page) override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    page->instance_id = journal_->instance;
    page->first = journal_->first;
    page->last = journal_->last;
    for (const NumberedEvent& event : journal_->held) {
      if (event.sequence > after && page->events.size() < 3) page->events.push_back(event);
    }
    return true;
  }

  // Registered for every kind, as the agent is, a client reads the journal
  // after a gap; for some kinds only it does not.
  void Live(NumberedEvent event) {
    delivery_.Live(std::move(event), every_kind_registered ? this : nullptr);
  }
  bool every_kind_registered = true;

 private:
  void Subscribe() {
    if (journal_ == nullptr) {
      delivery_.NoJournal();
    } else {
      delivery_.Subscribed(journal_->instance, journal_->last);
    }
  }

  NumberedEventDelivery delivery_;
  FakeJournal* journal_;
};

class CatchUpTest : public AgentTest {
 protected:
  // The agent saves its position when it goes, through position_path_: it
  // must go before this class's members do.
  ~CatchUpTest() override { agent_.reset(); }

  void StartAgent(bool with_journal = true) {
    WriteConfig(Element("on-barcode", true));
    AgentEnvironment environment = Environment();
    environment.create_ombrel = [this, with_journal](OmbrelEventHandler* handler) {
      auto client = std::make_unique<JournalingClient>(handler, with_journal ? &journal_ : nullptr);
      client_ = client.get();
      return std::unique_ptr<Ombrel>(std::move(client));
    };
    environment.event_position_file = position_path_;
    environment.read_event_position = [this](EventPositionRecord* record, std::string* problem) {
      return ReadEventPositionFile(position_path_, record, problem);
    };
    environment.write_event_position = [this](const EventPositionRecord& record,
                                              std::string* problem) {
      return WriteEventPositionFile(position_path_, record, problem);
    };
    // Only the stop saves: no timing in the test.
    environment.event_position_interval = std::chrono::hours(1);
    environment.system_log_warning = [this](const std::string& text) {
      system_log_.push_back(text);
    };
    agent_ = std::make_unique<Tavrin>(std::move(environment));
  }
  void WritePosition(const std::string& text) {
    std::ofstream(position_path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string ReadPosition() {
    std::ifstream file(position_path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::vector<LogLine> LinesAbove(spdlog::level::level_enum level) {
    std::vector<LogLine> lines;
    for (const LogLine& line : log_.Lines()) {
      if (line.level >= level && line.source != "Tavrin::LogBarcodeData") lines.push_back(line);
    }
    return lines;
  }

  std::string position_path_ = (dir_ / "event-position").string();
  FakeJournal journal_;
  JournalingClient* client_ = nullptr;
  std::vector<std::string> system_log_;
};

struct CatchUpCase {
  const char* name;
  const char* file;               // the position file before the start; null: none
  uint64_t journal_last;          // the journal numbered 1..journal_last,
  uint64_t evicted_through;       // and no longer holds 1..evicted_through
  uint64_t too_large;             // one event too large to keep (0: none)
  std::vector<uint64_t> replayed; // logged from the journal, in order
  const char* notice;             // a part of the warning or error said (empty: none)
  bool system_log;                // and it reached the system log
};

void PrintTo(const CatchUpCase& c, std::ostream* out) { *out << c.name; }

class CatchUpCaseTest : public CatchUpTest, public ::testing::WithParamInterface<CatchUpCase> {};

TEST_P(CatchUpCaseTest, LogsWhatTheJournalHoldsAfterThePositionThenLiveAndSavesAtTheStop) {
  const CatchUpCase& c = GetParam();
  if (c.file != nullptr) WritePosition(c.file);
  for (uint64_t n = 1; n <= c.journal_last; ++n) journal_.Append(n != c.too_large);
  if (c.evicted_through != 0) journal_.EvictThrough(c.evicted_through);

  StartAgent();
  // A live event after the catch-up, and one that the catch-up already gave.
  client_->Live(journal_.Append());
  if (!c.replayed.empty()) {
    NumberedEvent again = journal_.held[journal_.held.size() - 2];
    client_->Live(again);
  }

  std::vector<LogLine> barcodes = log_.LinesFrom("Tavrin::LogBarcodeData");
  std::vector<LogLine> expected;
  for (uint64_t n : c.replayed) expected.push_back(Info("Tavrin::LogBarcodeData", BarcodeLineText(n)));
  expected.push_back(Info("Tavrin::LogBarcodeData", BarcodeLineText(journal_.last)));
  ASSERT_THAT(barcodes, ElementsAreArray(expected));
  for (std::size_t i = 0; i < c.replayed.size(); ++i) {
    EXPECT_TRUE(barcodes[i].replayed);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(
                  barcodes[i].time.time_since_epoch())
                  .count(),
              kEventTimeBase + static_cast<int64_t>(c.replayed[i]) * 1000000);
  }
  EXPECT_FALSE(barcodes.back().replayed);

  std::string notices;
  for (const LogLine& line : LinesAbove(spdlog::level::warn)) notices += line.text + "\n";
  if (*c.notice == '\0') {
    EXPECT_EQ(notices, "");
  } else {
    EXPECT_THAT(notices, HasSubstr(c.notice));
  }
  EXPECT_EQ(system_log_.size(), c.system_log ? 1u : 0u);

  agent_.reset();
  EXPECT_EQ(ReadPosition(),
            "tavrin event position 1\nfeed\n" + std::to_string(journal_.last) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Positions, CatchUpCaseTest,
    ::testing::Values(
        CatchUpCase{"NoFileBeginsWithTheLiveEvents", nullptr, 4, 0, 0, {}, "", false},
        CatchUpCase{"PositionInTheJournal", "tavrin event position 1\nfeed\n3\n", 7, 0, 0,
                    {4, 5, 6, 7}, "", false},
        CatchUpCase{"PositionAtTheEnd", "tavrin event position 1\nfeed\n5\n", 5, 0, 0, {}, "",
                    false},
        CatchUpCase{"TornFileReadsAllTheJournalHolds", "tavrin event position 1\nfe", 3, 0, 0,
                    {1, 2, 3}, "The saved event position cannot be used", false},
        CatchUpCase{"EmptyFile", "", 2, 0, 0, {1, 2}, "The saved event position cannot be used",
                    false},
        CatchUpCase{"AnotherInstanceLogsTheNewOneFromItsStart",
                    "tavrin event position 1\nbeef\n9\n", 3, 0, 0, {1, 2, 3},
                    "restarted while the agent was away: the events that its earlier instance "
                    "beef sent after event 9 could not be logged, and their number is unknown",
                    true},
        CatchUpCase{"AheadOfTheJournal", "tavrin event position 1\nfeed\n50\n", 4, 0, 0, {},
                    "The saved event position 50 is ahead of the journal of service instance "
                    "feed",
                    false},
        CatchUpCase{"GoneFromTheJournal", "tavrin event position 1\nfeed\n1\n", 6, 3, 0,
                    {4, 5, 6},
                    "2 event(s) sent while the agent was away could not be logged: 2 no longer "
                    "in the journal of service instance feed, 0 too large for it",
                    true},
        CatchUpCase{"TooLargeToKeep", "tavrin event position 1\nfeed\n3\n", 6, 0, 5, {4, 6},
                    "1 event(s) sent while the agent was away could not be logged: 0 no longer "
                    "in the journal of service instance feed, 1 too large for it",
                    true}),
    [](const ::testing::TestParamInfo<CatchUpCase>& info) { return std::string(info.param.name); });

// Live events 2 to 4 lost on the bus (dbus-daemon drops what no longer fits
// a receiver's queue); the next one shows the gap.
struct GapCase {
  const char* name;
  bool every_kind_registered;
  uint64_t evicted_through;       // the journal no longer holds 1..evicted_through
  std::vector<uint64_t> replayed; // logged from the journal after the gap
  const char* notice;             // a part of the error said (empty: none)
};

void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

class GapCaseTest : public CatchUpTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(GapCaseTest, EventsMissingFromTheLiveStreamAreReadFromTheJournalOrCounted) {
  const GapCase& c = GetParam();
  StartAgent();
  client_->every_kind_registered = c.every_kind_registered;
  client_->Live(journal_.Append());
  for (int i = 0; i < 3; ++i) journal_.Append();
  NumberedEvent after_gap = journal_.Append();
  if (c.evicted_through != 0) journal_.EvictThrough(c.evicted_through);
  client_->Live(after_gap);
  client_->Live(after_gap);  // once only
  client_->Live(journal_.Append());

  std::vector<LogLine> expected{Info("Tavrin::LogBarcodeData", BarcodeLineText(1))};
  for (uint64_t n : c.replayed) expected.push_back(Info("Tavrin::LogBarcodeData", BarcodeLineText(n)));
  if (c.replayed.empty()) expected.push_back(Info("Tavrin::LogBarcodeData", BarcodeLineText(5)));
  expected.push_back(Info("Tavrin::LogBarcodeData", BarcodeLineText(6)));
  std::vector<LogLine> barcodes = log_.LinesFrom("Tavrin::LogBarcodeData");
  ASSERT_THAT(barcodes, ElementsAreArray(expected));
  for (std::size_t i = 1; i <= c.replayed.size(); ++i) EXPECT_TRUE(barcodes[i].replayed);
  EXPECT_FALSE(barcodes.back().replayed);

  std::string notices;
  for (const LogLine& line : LinesAbove(spdlog::level::warn)) notices += line.text + "\n";
  if (*c.notice == '\0') {
    EXPECT_EQ(notices, "");
    EXPECT_THAT(system_log_, ::testing::IsEmpty());
  } else {
    EXPECT_THAT(notices, HasSubstr(c.notice));
    ASSERT_EQ(system_log_.size(), 1u);
    EXPECT_THAT(system_log_[0], HasSubstr(c.notice));
  }
  agent_.reset();
  EXPECT_EQ(ReadPosition(), "tavrin event position 1\nfeed\n6\n");
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, GapCaseTest,
    ::testing::Values(
        GapCase{"HeldByTheJournal", true, 0, {2, 3, 4, 5}, ""},
        GapCase{"PartlyGoneFromTheJournal", true, 3, {4, 5},
                "2 event(s) sent while the agent was away could not be logged: 2 no longer in "
                "the journal of service instance feed, 0 too large for it"},
        // Its gaps are the events of kinds it did not register for.
        GapCase{"SomeKindsRegisteredOnly", false, 0, {}, ""}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

TEST_F(CatchUpTest, AServiceWithoutJournalIsSaidOnceAndEventsAreLoggedAsToday) {
  StartAgent(/*with_journal=*/false);
  int32_t status = 0;
  std::string out;
  client_->ExecCommand(1001, "", &out, &status);  // a reconnection
  EXPECT_EQ(log_.Count("The Ombrel service keeps no journal of its events: events sent while "
                       "the agent is not connected cannot be caught up"),
            1u);
  EXPECT_THAT(LinesAbove(spdlog::level::warn), ::testing::IsEmpty());
  agent_.reset();
  EXPECT_EQ(ReadPosition(), "");  // nothing numbered, nothing saved
}

TEST_F(CatchUpTest, AFirstStartKeepsItsStartingPointSoARestartBeforeAnyEventMissesNothing) {
  journal_.Append();
  journal_.Append();
  StartAgent();
  agent_.reset();
  EXPECT_EQ(ReadPosition(), "tavrin event position 1\nfeed\n2\n");
  journal_.Append();
  journal_.Append();
  StartAgent();
  EXPECT_THAT(log_.LinesFrom("Tavrin::LogBarcodeData"),
              ElementsAreArray({Info("Tavrin::LogBarcodeData", BarcodeLineText(3)),
                                Info("Tavrin::LogBarcodeData", BarcodeLineText(4))}));
}

TEST_F(CatchUpTest, AStopSavesWhatWasLoggedAndTheNextStartLogsNothingTwice) {
  StartAgent();
  for (int i = 0; i < 3; ++i) client_->Live(journal_.Append());
  agent_->OnProcessTerminating(ApplicationClose);
  // After the stop nothing more is logged; the journal keeps it for the next start.
  client_->Live(journal_.Append());
  EXPECT_EQ(ReadPosition(), "tavrin event position 1\nfeed\n3\n");
  agent_.reset();
  EXPECT_EQ(log_.LinesFrom("Tavrin::LogBarcodeData").size(), 3u);

  const size_t mark = log_.Mark();
  StartAgent();
  client_->Live(journal_.Append());
  std::vector<LogLine> second;
  for (const LogLine& line : log_.LinesSince(mark)) {
    if (line.source == "Tavrin::LogBarcodeData") second.push_back(line);
  }
  EXPECT_THAT(second, ElementsAreArray({Info("Tavrin::LogBarcodeData", BarcodeLineText(4)),
                                        Info("Tavrin::LogBarcodeData", BarcodeLineText(5))}));
}

}  // namespace
