// The metrics file: label escaping, the exposition kept from the events'
// fields, its bounds, and the file's atomic replacement.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "host/system_information.h"
#include "tavrin_version.h"
#include "utils/log_fields.h"
#include "utils/spdlog_config/prometheus_file_sink.h"
#include "utils/spdlog_config/spdlog_configuration.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test its own directory, removed at scope end. The tests declare it before the sink,
// so the sink is destroyed first and never loses its directory during clean-up. The random suffix
// keeps test processes running side by side apart.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("tavrin-metrics-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing, since an
    // exception leaving a destructor would end the test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps the bytes as written, so the result can be compared exactly with Render(). A
// missing file gives an empty string, which shows up as a failed expectation in the caller.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// One line through the sink, with `fields` bound as the agent binds them.
void Line(PrometheusFileSink& sink, const LogFields& fields,
          spdlog::level::level_enum level = spdlog::level::info) {
  // The message itself carries only "text"; the sink gets the fields through this scope, which
  // therefore has to stay alive until log() returns.
  const LogFieldsScope scope(fields);
  sink.log(spdlog::details::log_msg(spdlog::source_loc{}, "test", level, "text"));
}

// The full set of asset fields, the same for every scanner except model and serial. The expected
// info series below rely on these values; SCANNER_DOM is given too, but has no label there.
void Asset(LogFields& fields, const char* model, const char* serial) {
  fields.Model(model)
      .Serial(serial)
      .Add("SCANNER_CFG_NAME", "CFG1")
      .Add("SCANNER_FIRMWARE", "OMFW-050-R01")
      .Add("SCANNER_DOM", "01JAN24")
      .Add("SCANNER_MODE", "USBHIDPOS");
}

// Hands the event to the sink directly, without a log line. The route matters: an attach published
// this way is counted, while attach lines sent through Line() are not.
void Publish(PrometheusFileSink& sink, LogEvent event, const char* model, const char* serial) {
  LogFields fields(event);
  Asset(fields, model, serial);
  sink.Publish(fields);
}

// A successful read, sent as a log line. The default data is a value the exposition test looks for
// and must not find, so only the type may reach the metrics.
void Barcode(PrometheusFileSink& sink, const char* serial, const char* type,
             const char* data = "4006381333931") {
  LogFields fields(LogEvent::kBarcode);
  fields.Model("OM-OH50").Serial(serial).Add("BARCODE_TYPE", type).Add("BARCODE_DATA", data);
  Line(sink, fields);
}

// Carries no asset fields, so whatever the sink still shows about the scanner's firmware or
// configuration comes from earlier events.
void Detach(PrometheusFileSink& sink, const std::string& serial) {
  LogFields fields(LogEvent::kDetach);
  fields.Model("OM-OH50").Serial(serial);
  Line(sink, fields);
}

// Polls until the sink has written at least `count` times since it was built. The constructor's
// own write counts as the first, so a test waits for 2 to see its first change. Returns false
// after ten seconds, so a stuck writer fails the test rather than hanging it.
bool WaitForWrites(PrometheusFileSink& sink, uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink.writes() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// --- Label values

struct LabelCase {
  const char* name;
  std::string text;
  std::string label;
};

class LabelValueTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelValueTest, IsEscapedAndAlwaysValidUtf8) {
  std::string out;
  // The function appends, so `out` starts empty; the expected labels include the surrounding
  // quotes it adds.
  AppendPrometheusLabelValue(GetParam().text, out);
  EXPECT_EQ(out, GetParam().label);
}

// The literals are split after hex escapes because an escape takes every hex digit that follows:
// "\xBD" joined to "b" would be one escape. The explicit length 7 in OtherControls keeps the text
// beyond its NUL. C1Controls marks the upper bound: U+0085 and U+009F are replaced, U+00A0 is
// kept. In Surrogate, A0 cannot follow ED, so each of the three bytes is replaced on its own,
// while the cut-off E2 82 is one replacement. The lambda turns the case names into test names, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelValueTest,
    ::testing::Values(
        LabelCase{"Plain", "OM-OH50", "\"OM-OH50\""},
        LabelCase{"Empty", "", "\"\""},
        LabelCase{"Quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
        LabelCase{"Backslash", "C:\\cfg\\", "\"C:\\\\cfg\\\\\""},
        LabelCase{"LineFeed", "a\nb", "\"a\\nb\""},
        LabelCase{"OtherControls", std::string("a\rb\x01" "c\0d", 7),
                  "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\""},
        LabelCase{"C1Controls", "a\xC2\x85" "b\xC2\x9F" "c\xC2\xA0",
                  "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xC2\xA0\""},
        LabelCase{"Utf8Kept", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x93\xA6",
                  "\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x93\xA6\""},
        // Each maximal ill-formed subsequence: one U+FFFD.
        LabelCase{"Latin1Bytes", "Gr\xFC\xDF", "\"Gr\xEF\xBF\xBD\xEF\xBF\xBD\""},
        LabelCase{"TruncatedSequence", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
        LabelCase{"TruncatedThenValid", "\xF0\x9F\x93" "b\xC3\xA9", "\"\xEF\xBF\xBD" "b\xC3\xA9\""},
        LabelCase{"Overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        LabelCase{"Surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

// --- The exposition

TEST(PrometheusFileSinkTest, KeepsTheFleetStateFromTheEventsFields) {
  TempDir dir;
  PrometheusFileSink sink((dir.path() / "tavrin.prom").string());
  sink.Publish(LogFields(LogEvent::kServiceConnected));
  Publish(sink, LogEvent::kInventory, "OM-OH50", "S1");
  Publish(sink, LogEvent::kAttach, "OM-OT80", "S2");
  // Two EAN-13 reads with different data must add up to one series with the value 2; the data may
  // not split it or appear in it.
  Barcode(sink, "S1", "EAN-13", "SECRET-LABEL");
  Barcode(sink, "S1", "EAN-13");
  Barcode(sink, "S1", "QR CODE");
  {
    // A barcode without data: no barcode was read.
    LogFields failed(LogEvent::kBarcode);
    // With no BARCODE_DATA this line must leave the counts at 2 for EAN-13 and 1 for QR CODE.
    failed.Model("OM-OH50").Serial("S1");
    Line(sink, failed, spdlog::level::err);
  }
  {
    // Attach lines (one per matching group) count no attach.
    LogFields line(LogEvent::kAttach);
    // S2 was attached once through Publish above, so its total has to stay 1 after both of these
    // lines.
    Asset(line, "OM-OT80", "S2");
    Line(sink, line);
    Line(sink, line);
  }
  {
    // Only finite decimal numbers become samples: 95, -1.5 and 2e3, which is rendered as 2000.
    // Text, hexadecimal, infinity and an empty value give no series at all, rather than a zero.
    const LogAttribute attributes[] = {
        {17, "95"}, {18, "n/a"}, {19, "-1.5"}, {20, "0x1F"}, {21, "inf"}, {22, ""}, {23, "2e3"}};
    LogFields health(LogEvent::kHealth);
    Asset(health, "OM-OH50", "S1");
    health.Attributes(attributes, std::size(attributes));
    Line(sink, health);
  }
  {
    // Comes after the health line, which still names CFG1, so the CFG2 expected below is the last
    // name reported for S1.
    LogFields renamed(LogEvent::kConfigNameChanged);
    renamed.Model("OM-OH50").Serial("S1").Add("SCANNER_CFG_NAME", "CFG2").Add(
        "SCANNER_PREV_CFG_NAME", "CFG1");
    Line(sink, renamed);
  }
  {
    // One failure also brings out the success series for S2, at 0, so both results are present
    // from the first download on.
    LogFields failure(LogEvent::kFirmwareDownloadFailure);
    failure.Model("OM-OT80").Serial("S2").Add("FIRMWARE_STATUS", "7");
    Line(sink, failure);
  }
  // A detached scanner stays in the exposition: its info series remains and its connected gauge
  // drops to 0.
  Detach(sink, "S2");
  sink.Publish(LogFields(LogEvent::kLogWriteFailure));
  // A line without fields changes nothing.
  sink.log(spdlog::details::log_msg(spdlog::source_loc{}, "test", spdlog::level::info, "plain"));

  // Render() shows the state at once, so this test need not wait for the background writer.
  const std::string text = sink.Render();
  // Each expected line ends in a line feed, which fixes the whole value: without it, a count of 1
  // would also match 10.
  for (const char* line : {
           "# TYPE tavrin_agent_info gauge\n",
           "tavrin_agent_info{version=\"" TAVRIN_VERSION "\"} 1\n",
           "tavrin_agent_service_connected 1\n",
           "tavrin_log_write_failures_total 1\n",
           "# TYPE tavrin_scanner_info gauge\n",
           "tavrin_scanner_info{serial=\"S1\",model=\"OM-OH50\",firmware=\"OMFW-050-R01\","
           "config_name=\"CFG2\",mode=\"USBHIDPOS\"} 1\n",
           "tavrin_scanner_info{serial=\"S2\",model=\"OM-OT80\",firmware=\"OMFW-050-R01\","
           "config_name=\"CFG1\",mode=\"USBHIDPOS\"} 1\n",
           "tavrin_scanner_connected{serial=\"S1\"} 1\n",
           "tavrin_scanner_connected{serial=\"S2\"} 0\n",
           "tavrin_scanner_attaches_total{serial=\"S1\"} 0\n",
           "tavrin_scanner_attaches_total{serial=\"S2\"} 1\n",
           "tavrin_scanner_detaches_total{serial=\"S2\"} 1\n",
           "# TYPE tavrin_scanner_barcodes_total counter\n",
           "tavrin_scanner_barcodes_total{serial=\"S1\",type=\"EAN-13\"} 2\n",
           "tavrin_scanner_barcodes_total{serial=\"S1\",type=\"QR CODE\"} 1\n",
           "tavrin_scanner_attribute_value{serial=\"S1\",attribute=\"17\"} 95\n",
           "tavrin_scanner_attribute_value{serial=\"S1\",attribute=\"19\"} -1.5\n",
           "tavrin_scanner_attribute_value{serial=\"S1\",attribute=\"23\"} 2000\n",
           "tavrin_scanner_firmware_downloads_total{serial=\"S2\",result=\"failure\"} 1\n",
           "tavrin_scanner_firmware_downloads_total{serial=\"S2\",result=\"success\"} 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr("SECRET-LABEL")));
  EXPECT_THAT(text, Not(HasSubstr("4006381333931")));
  // The quotes are part of the search text, so 18 cannot match inside a longer attribute number.
  for (const char* id : {"\"18\"", "\"20\"", "\"21\"", "\"22\""}) {
    EXPECT_THAT(text, Not(HasSubstr(std::string("attribute=") + id)));
  }

  sink.Publish(LogFields(LogEvent::kServiceLost));
  EXPECT_THAT(sink.Render(), HasSubstr("tavrin_agent_service_connected 0\n"));
}

TEST(PrometheusFileSinkTest, KeepsTheLastDetachedScannersAndEveryConnectedOne) {
  TempDir dir;
  PrometheusFileSink sink((dir.path() / "tavrin.prom").string());
  // Seen before all the others and never detached, so it would be the first to go if the limit
  // went by age alone.
  Publish(sink, LogEvent::kInventory, "OM-OH50", "BENCH");
  // Each scanner is detached before the next attaches, so they leave in number order. With 200 of
  // them and R136 the oldest one kept, 200 - 136 = 64 remain, which has to agree with
  // kMaxOtherScanners.
  for (int i = 0; i < 200; ++i) {
    const std::string serial = "R" + std::to_string(i);
    Publish(sink, LogEvent::kAttach, "OM-OH50", serial.c_str());
    Barcode(sink, serial.c_str(), "EAN-13");
    Detach(sink, serial);
  }
  // A line about a scanner that is gone does not bring it back.
  {
    LogFields stale(LogEvent::kStatistics);
    Asset(stale, "OM-OH50", "R0");
    Line(sink, stale);
  }
  const std::string text = sink.Render();
  EXPECT_THAT(text, HasSubstr("tavrin_scanner_connected{serial=\"BENCH\"} 1\n"));
  std::size_t detached = 0;
  // The open-ended serial matches every R scanner but not BENCH. Searching for a single metric
  // counts each scanner once, however many series it has.
  const std::string kept = "tavrin_scanner_connected{serial=\"R";
  for (std::size_t at = text.find(kept); at != std::string::npos; at = text.find(kept, at + 1)) {
    ++detached;
  }
  EXPECT_EQ(detached, PrometheusFileSink::kMaxOtherScanners);
  EXPECT_THAT(text, HasSubstr("tavrin_scanner_connected{serial=\"R199\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("tavrin_scanner_connected{serial=\"R136\"} 0\n"));
  // Without a metric name, this covers every series of the dropped scanner, its barcode counters
  // included.
  EXPECT_THAT(text, Not(HasSubstr("serial=\"R135\"")));
  EXPECT_THAT(text, Not(HasSubstr("serial=\"R0\"")));
}

// --- The file

TEST(PrometheusFileSinkTest, ReplacesTheFileWholeAndOnlyAfterAChange) {
  TempDir dir;
  const fs::path file = dir.path() / "tavrin.prom";
  PrometheusFileSink sink(file.string());
  // Written at once, so that the collector has the agent before any event.
  EXPECT_EQ(sink.writes(), 1u);
  const std::string first = ReadFile(file);
  // No event came between the write and this call, so the two texts can be equal only if nothing
  // in the exposition depends on the moment of rendering.
  EXPECT_EQ(first, sink.Render());

#ifndef _WIN32
  // A reader that has the file open keeps the old one whole (a rename, not a
  // rewrite in place).
  std::ifstream reader(file, std::ios::binary);
#endif
  Publish(sink, LogEvent::kInventory, "OM-OH50", "S1");
  ASSERT_TRUE(WaitForWrites(sink, 2));
  EXPECT_EQ(ReadFile(file), sink.Render());
  EXPECT_THAT(ReadFile(file), HasSubstr("serial=\"S1\""));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
#ifndef _WIN32
  std::ostringstream old;
  // The first read through this stream, after the replacement: it must still give the complete
  // earlier text.
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), first);
#endif

  // Nothing changes, nothing is written: the writer has no timer.
  std::this_thread::sleep_for(PrometheusFileSink::kMinWriteInterval * 3);
  // The two writes are the constructor's and the one for S1; three idle intervals may not add
  // another.
  EXPECT_EQ(sink.writes(), 2u);

  // A burst is written a bounded number of times: once per interval.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) Barcode(sink, "S1", "EAN-13");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WaitForWrites(sink, 3));
  std::this_thread::sleep_for(PrometheusFileSink::kMinWriteInterval * 2);
  // The 3 stands for the two earlier writes and the burst's first; each full interval of the burst
  // allows one more, and the last 1 allows for the changes left at its end. A burst lasting 2.5
  // intervals gives 3 + 2 + 1 = 6 writes at most, for 20000 changes.
  EXPECT_LE(sink.writes(), 3u + static_cast<uint64_t>(elapsed / PrometheusFileSink::kMinWriteInterval) + 1);
  // Spacing out the writes may delay counts but not lose them: the last write holds the full
  // total.
  EXPECT_THAT(ReadFile(file),
              HasSubstr("tavrin_scanner_barcodes_total{serial=\"S1\",type=\"EAN-13\"} 20000\n"));
}

// The file outlives the agent: its stop line is in the file before the
// process can end, and says the agent no longer logs scanner events.
TEST(PrometheusFileSinkTest, TheStopLineIsWrittenAtOnceAsNotConnected) {
  TempDir dir;
  const fs::path file = dir.path() / "tavrin.prom";
  PrometheusFileSink sink(file.string());
  sink.Publish(LogFields(LogEvent::kServiceConnected));
  // Waiting for this write puts the events below inside the writer's minimum interval, where an
  // ordinary change would be held back.
  ASSERT_TRUE(WaitForWrites(sink, 2));
  ASSERT_THAT(ReadFile(file), HasSubstr("tavrin_agent_service_connected 1\n"));
  // Fresh from a write, the writer would wait a whole interval for this one.
  Barcode(sink, "S1", "EAN-13");
  Line(sink, LogFields(LogEvent::kStop));
  // Read without WaitForWrites on purpose: the stop line has to be in the file by the time log()
  // returns, and the barcode still pending has to go out with it.
  const std::string text = ReadFile(file);
  EXPECT_THAT(text, HasSubstr("tavrin_agent_service_connected 0\n"));
  EXPECT_THAT(text, HasSubstr("tavrin_scanner_barcodes_total{serial=\"S1\",type=\"EAN-13\"} 1\n"));
}

#ifndef _WIN32
// node_exporter reads the file as another user, whatever the agent's umask.
TEST(PrometheusFileSinkTest, TheFileIsReadableByTheCollectorUnderAStrictUmask) {
  TempDir dir;
  const fs::path file = dir.path() / "tavrin.prom";
  // This mask strips all group and other permissions from newly created files. It applies to the
  // whole process, so the old value is kept and put back.
  const mode_t saved = ::umask(077);
  {
    PrometheusFileSink sink(file.string());
    Publish(sink, LogEvent::kInventory, "OM-OH50", "S1");
    // The second write replaces the file, so the permissions checked below are those given by the
    // writer's replacement, not just by the constructor.
    ASSERT_TRUE(WaitForWrites(sink, 2));
  }
  ::umask(saved);
  const fs::perms perms = fs::status(file).permissions();
  EXPECT_NE(perms & fs::perms::others_read, fs::perms::none);
  EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}
#endif

#ifndef _WIN32
// Whatever another writer of the directory placed beside the file, or at
// its name, is never opened through: a link's target keeps its content and
// mode, a FIFO does not block the start, and a directory where the file
// goes fails at once with the reason.
TEST(PrometheusFileSinkTest, ThingsPlantedBesideTheFileAreNeitherFollowedNorWaitedFor) {
  enum class Planted { kLink, kFifo, kDirectory };
  struct Case {
    const char* what;
    const char* name;  // relative to the directory
    Planted planted;
    bool built;        // whether the sink starts (and writes its file)
  } cases[] = {
      {"link at the old temporary name", "tavrin.prom.tmp", Planted::kLink, true},
      {"FIFO at the old temporary name", "tavrin.prom.tmp", Planted::kFifo, true},
      {"directory at the old temporary name", "tavrin.prom.tmp", Planted::kDirectory, true},
      {"link at the file's name", "tavrin.prom", Planted::kLink, true},
      {"FIFO at the file's name", "tavrin.prom", Planted::kFifo, true},
      {"directory at the file's name", "tavrin.prom", Planted::kDirectory, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path victim = dir.path() / "agent.log";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the sink starts.
    std::ofstream(victim) << "the agent's log\n";
    // Owner-only access, so that making the metrics file readable through a planted link would
    // show up as a changed mode here.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path planted = dir.path() / c.name;
    switch (c.planted) {
      case Planted::kLink: fs::create_symlink(victim, planted); break;
      // Nothing has the other end open, so a plain blocking open of this FIFO would hang the test.
      case Planted::kFifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0) << c.what; break;
      case Planted::kDirectory: fs::create_directory(planted); break;
    }
    const fs::path file = dir.path() / "tavrin.prom";
    try {
      PrometheusFileSink sink(file.string());
      EXPECT_TRUE(c.built) << c.what << ": started";
      // symlink_status does not follow links: a link left in place would fail here even though its
      // target is a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.what;
      EXPECT_THAT(ReadFile(file), HasSubstr("tavrin_agent_start_time_seconds")) << c.what;
    } catch (const spdlog::spdlog_ex& error) {
      EXPECT_FALSE(c.built) << c.what << ": " << error.what();
      // The system's text for EISDIR, which shows that the reason reaches the caller.
      EXPECT_THAT(error.what(), HasSubstr("Is a directory")) << c.what;
    }
    EXPECT_EQ(ReadFile(victim), "the agent's log\n") << c.what;
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.what;
    // Only the file (and what was planted) is left: no temporary files.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // A name containing .tmp passes only if it is the planted one itself. The sink is already
    // destroyed here, so leftovers from its shutdown would be seen as well.
    EXPECT_THAT(names, ::testing::Each(::testing::AnyOf(Not(HasSubstr(".tmp")), ::testing::StrEq(c.name))))
        << c.what;
  }
}

#endif

TEST(PrometheusFileSinkTest, RefusesADirectoryItCannotWriteIn) {
  TempDir dir;
  // The parent does not exist and the sink is expected to refuse it, not create it. The error must
  // name the full path so that the setting can be found.
  const fs::path file = dir.path() / "missing" / "tavrin.prom";
  try {
    PrometheusFileSink sink(file.string());
    FAIL() << "built a sink for " << file;
  } catch (const spdlog::spdlog_ex& error) {
    EXPECT_THAT(error.what(), HasSubstr(file.string()));
  }
}

TEST(PrometheusFileSinkTest, TriesAgainWhenItsDirectoryComesBack) {
  TempDir dir;
  const fs::path sub = dir.path() / "textfile";
  fs::create_directories(sub);
  const fs::path file = sub / "tavrin.prom";
  PrometheusFileSink sink(file.string());
  // Removed only after the constructor has succeeded; with no directory at that point, building
  // the sink would throw instead.
  fs::remove_all(sub);
  Publish(sink, LogEvent::kInventory, "OM-OH50", "S1");
  // The failed write is retried later without a new event.
  std::this_thread::sleep_for(PrometheusFileSink::kMinWriteInterval * 3);
  fs::create_directories(sub);
  // Allows three retry intervals, because the directory may come back just after a failed attempt.
  const auto deadline = std::chrono::steady_clock::now() + PrometheusFileSink::kRetryInterval * 3;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(WaitForWrites(sink, 2));
  // S1 was published while the directory was gone, so a failed write must leave the change pending
  // for the retry.
  EXPECT_THAT(ReadFile(file), HasSubstr("serial=\"S1\""));
}

// --- The set-up

struct NoHost : SystemInformation {
  // Fixed values keep the set-up independent of the machine running the test.
  std::string GetHostName() override { return "WS01"; }
  std::string GetAdapterName() override { return "eth0"; }
  std::string GetAccountName() override { return "user"; }
  std::string GetAccountAtDomain() override { return "user@domain"; }
};

TEST(PrometheusSinkSettingsTest, TheSetUpBuildsTheSinkForEveryEvent) {
  TempDir dir;
  const fs::path config = dir.path() / "Tavrin-Config.xml";
  // The stream is a temporary, closed at the end of the statement, so the set-up reads a complete
  // file. The path given is a directory; the name tavrin.prom is added by the sink's set-up.
  std::ofstream(config) << "<config><settings><spd_log><sinks>"
                           "<sink type=\"prometheus_file_sink_mt\"><property key=\"log_file_path\" "
                           "value=\""
                        << dir.path().string()
                        << "\"/></sink></sinks></spd_log></settings></config>";
  // The spdlog registry is shared by the whole process, so a logger left by another test has to go
  // first.
  ResetSpdLogRegistry();
  {
    // The set-up object ends with this block, while the logger it registered stays available to
    // the lookup below.
    SpdLogConfiguration setup(config.string(), std::make_shared<NoHost>());
  }
  const auto logger = spdlog::get(SpdLogConfiguration::kLoggerName);
  ASSERT_NE(logger, nullptr);
  // The configuration names one sink but the logger holds two; the configured one is second.
  ASSERT_EQ(logger->sinks().size(), 2u);
  const auto sink = std::dynamic_pointer_cast<PrometheusFileSink>(logger->sinks()[1]);
  ASSERT_NE(sink, nullptr);
  // At any higher level, lower-level events would be filtered out before the sink could count
  // them.
  EXPECT_EQ(sink->level(), spdlog::level::trace);
  EXPECT_EQ(fs::path(sink->file_name()).filename(), "tavrin.prom");
  EXPECT_TRUE(fs::exists(dir.path() / "tavrin.prom"));
  EXPECT_TRUE(StructuredLogFieldsWanted());
  EXPECT_TRUE(LogStateWanted());

  // Records reach it through the default logger.
  LogFields fields(LogEvent::kInventory);
  Asset(fields, "OM-OH50", "S9");
  PublishLogFields(fields);
  EXPECT_THAT(sink->Render(), HasSubstr("tavrin_scanner_connected{serial=\"S9\"} 1\n"));
  ResetSpdLogRegistry();
  // The local pointers still hold the logger and the sink here, so this must turn false through
  // the reset itself, not through their destruction.
  EXPECT_FALSE(LogStateWanted());
}

}  // namespace
