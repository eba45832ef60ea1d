// DBusOmbrel against a real ombreld on a private bus, and ombreld's own
// start-up, tools and policy file.

#include "service/dbus/dbus_ombrel.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grp.h>
#include <pwd.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "bus_fixture.h"
#include "host/system_log.h"
#include "service/ombrel_event_handler.h"
#include "service/service_xml.h"
#include "tests/support/system_bus_policy.h"

// This test's system log (linked in place of the host's): the client's
// reports of a lost service are kept instead of sent.
namespace {
// Guards system_log, which the two writers below fill while a test may be taking lines out.
std::mutex system_log_mutex;
std::vector<std::string> system_log;
// Empties the log as it reads it, so each line is handed out once. A test that polls has to gather
// the lines itself.
std::vector<std::string> TakeSystemLog() {
  std::lock_guard<std::mutex> lock(system_log_mutex);
  return std::exchange(system_log, {});
}
// An exception that left a noexcept function would end the test program, so a line that cannot be
// stored is dropped.
void KeepSystemLogLine(std::string line) noexcept {
  try {
    std::lock_guard<std::mutex> lock(system_log_mutex);
    system_log.push_back(std::move(line));
  } catch (...) {
  }
}
}  // namespace
// These two stand outside the unnamed namespace because the linker must find them under the names
// the client calls. The prefix keeps warnings and notices apart.
void WriteSystemLogWarning(const std::string& text) noexcept { KeepSystemLogLine("W " + text); }
void WriteSystemLogNotice(const std::string& text) noexcept { KeepSystemLogLine("N " + text); }

namespace {

using bus_test::kDeadline;
using bus_test::WaitUntil;

constexpr int32_t kStale = 12345;  // a status value that no call produces

// Records each event as one line, "Operation type ..." plus the text.
class Recorder : public OmbrelEventHandler {
 public:
  // Returns a copy made under the lock, so the caller can go through it while further events come
  // in.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // True as soon as at least n lines are there, false at the deadline. It does not show that no
  // more will follow, so tests that need an exact number check the size afterwards.
  bool WaitForCount(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return lines_.size() >= n; });
  }

  void OnBarcodeEvent(int16_t t, std::string s) override { Add("Barcode", t, s); }
  void OnPnPEvent(int16_t t, std::string s) override { Add("PnP", t, s); }
  void OnScanRmdEvent(int16_t t, std::string s) override { Add("ScanRmd", t, s); }
  void OnImageEvent(int16_t t, int32_t size, int16_t format, const void* d, std::string s) override {
    AddData("Image", t, size, format, d, s);
  }
  void OnVideoEvent(int16_t t, int32_t size, const void* d, std::string s) override {
    // A video event carries no format. The 0 keeps its line in the same layout as the other data
    // events.
    AddData("Video", t, size, 0, d, s);
  }
  void OnCommandResponseEvent(int16_t t, std::string s) override { Add("CommandResponse", t, s); }
  void OnScannerNotificationEvent(int16_t t, std::string s) override {
    Add("ScannerNotification", t, s);
  }
  void OnIoEvent(int16_t t, uint8_t d) override {
    // The byte is widened to int, so it is written as a number and not as a character.
    Push("Io " + std::to_string(t) + " " + std::to_string(d));
  }
  void OnBinaryDataEvent(int16_t t, int32_t size, int16_t format, const void* d,
                         std::string s) override {
    AddData("BinaryData", t, size, format, d, s);
  }
  void OnParameterBarcodeEvent(int16_t t, int32_t size, int16_t format, const void* d,
                               std::string s) override {
    AddData("ParameterBarcode", t, size, format, d, s);
  }
  // Counted apart from the events, which the tests read by position.
  void OnServiceReturned() override { ++returns; }

  // Atomic because it is raised by the notifying thread and read by the test without the mutex.
  std::atomic<int> returns{0};

 protected:
  // Every line goes through here, in derived recorders too, so that a waiting test is always
  // woken.
  void Push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }

 private:
  void Add(const char* op, int16_t t, const std::string& s) {
    Push(std::string(op) + " " + std::to_string(t) + " " + s);
  }
  void AddData(const char* op, int16_t t, int32_t size, int16_t format, const void* d,
               const std::string& s) {
    // The size decides how much is read, not a terminating zero, so data with zero bytes is kept
    // whole.
    std::string bytes = d != nullptr ? std::string(static_cast<const char*>(d), size) : "(null)";
    Push(std::string(op) + " " + std::to_string(t) + " " + std::to_string(size) + " " +
         std::to_string(format) + " [" + bytes + "] " + s);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A line without a blank is returned whole, as find then gives npos.
std::string Operation(const std::string& line) { return line.substr(0, line.find(' ')); }

// A short retry interval, so that tests which restart the service or the bus do not spend their
// deadline waiting for the next attempt.
DBusOmbrel::Options FastReconnect() {
  DBusOmbrel::Options options;
  options.reconnect_interval = std::chrono::milliseconds(50);
  return options;
}

// Opens `client` and registers it for the given event codes.
void OpenAndRegister(Ombrel& client, const std::string& codes = "1,2,4,8,16,32") {
  // Starting from kStale shows that the call really wrote a status. A failed ASSERT leaves only
  // this helper, and the calling test goes on.
  int32_t status = kStale;
  ASSERT_EQ(client.Open({1}, &status), 0);
  ASSERT_EQ(status, 0);
  // The request carries the number of codes before the list itself: "1,2,4,8,16,32" has five
  // commas, so six.
  std::size_t n = 1 + std::count(codes.begin(), codes.end(), ',');
  std::string out;
  status = kStale;
  client.ExecCommand(1001,
                     "<inArgs><cmdArgs><arg-int>" + std::to_string(n) + "</arg-int><arg-int>" +
                         codes + "</arg-int></cmdArgs></inArgs>",
                     &out, &status);
  ASSERT_EQ(status, 0);
}

// Whether `client` can list scanners now: the service is there and holds
// the client's Open (a service that was not opened answers status 2).
bool ListsScanners(Ombrel& client) {
  uint16_t count = 0;
  std::vector<int32_t> ids;
  std::string xml;
  int32_t status = kStale;
  client.GetScanners(&count, &ids, &xml, &status);
  return status == 0;
}

class DBusTest : public ::testing::Test {
 protected:
  // The order matters: the address is known once the bus runs, and it has to be in the environment
  // before ombreld is started, as the child inherits it. Clients made by the tests look it up
  // there too.
  void SetUp() override {
    ASSERT_TRUE(bus_.Start()) << bus_.log();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    scanners_file_ = std::string(TAVRIN_TEST_DATA_DIR) + "/dbus/scanners.xml";
    StartService();
  }
  void TearDown() override {
    // A test may have ended the service already. Otherwise it must leave with status 0 on SIGTERM,
    // and it is stopped before the bus because it exits with 1 when the bus goes away under it.
    if (ombreld_.running()) {
      int status = ombreld_.Kill(SIGTERM);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ServiceLog();
    }
    bus_.Stop();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void StartService() {
    // A started process is not yet a reachable service, so this waits until the name is owned. The
    // tests also use it to bring up a new instance after a kill.
    ombreld_.Start({OMBRELD_PATH, "--sim", scanners_file_}, (dir_.path() / "ombreld.log").string());
    ASSERT_TRUE(WaitUntil([&] { return ServiceOwned(); })) << ServiceLog();
  }

  // Whether ombreld owns its name, asked over a connection of the test's own.
  bool ServiceOwned() {
    // A fresh connection for every question, since some tests take the bus down and up again. With
    // no bus to ask, the answer is simply that nobody owns the name.
    try {
      auto connection = sdbus::createSystemBusConnection();
      auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bool owned = false;
      // The bus daemon is asked and not the service, so this works while the service is gone.
      bus->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string("org.ombrel.Ombrel1"))
          .storeResultsTo(owned);
      return owned;
    } catch (const sdbus::Error&) {
      return false;
    }
  }

  std::string ServiceLog() { return bus_test::ReadText((dir_.path() / "ombreld.log").string()); }

  // Runs ombrelctl with `args`; fails the test unless it exits with `expected`.
  bus_test::CommandResult Ctl(const std::vector<std::string>& args, int expected = 0) {
    std::string command = bus_test::Quote(OMBRELCTL_PATH);
    // The pieces are joined into one command line, so each is quoted. Data such as "after restart"
    // would otherwise fall into two arguments.
    for (const auto& a : args) command += " " + bus_test::Quote(a);
    bus_test::CommandResult result = bus_test::RunCommand(command);
    EXPECT_EQ(result.exit_status, expected) << command << "\n" << result.output;
    return result;
  }

  // Declared before the bus, which is built from it. Members are destroyed in reverse, so the
  // directory also outlives the bus and the service.
  bus_test::TempDir dir_;
  bus_test::PrivateBus bus_{dir_};
  bus_test::Child ombreld_;
  std::string scanners_file_;
};

TEST_F(DBusTest, CallsFollowTheClientContract) {
  Recorder events;
  DBusOmbrel client(&events, DBusOmbrel::Options{});
  // Old contents in every output show which ones a call replaces and which it adds to.
  uint16_t count = 99;
  std::vector<int32_t> ids = {7};
  std::string xml = "stale";
  int32_t status = kStale;

  // Not opened yet: the service's own refusal, not a transport failure.
  EXPECT_EQ(client.GetScanners(&count, &ids, &xml, &status), 0);
  EXPECT_EQ(status, 2);

  status = kStale;
  EXPECT_EQ(client.Open({1, 1}, &status), 0);
  EXPECT_EQ(status, 0);

  // Ids are appended, never cleared; a negative 16-bit id stays negative.
  for (int round = 0; round < 2; ++round) {
    status = kStale;
    EXPECT_EQ(client.GetScanners(&count, &ids, &xml, &status), 0);
    EXPECT_EQ(status, 0);
    // The count is that of one call, while the id list keeps growing: after two rounds it holds
    // the old 7 plus twice four ids. The refused call before them added nothing.
    EXPECT_EQ(count, 4);
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{7, 1, 2, 4, -3, 1, 2, 4, -3}));
  // Unlike the ids, the XML is replaced, so two rounds still describe four scanners.
  EXPECT_EQ(GetScannersFromXml(xml).size(), 4u);

  struct Case {
    int32_t opcode;
    std::string in_xml;
    int32_t status;
  };
  // In every row the call itself returns 0, because it reached the service. What the service
  // thought of it is told by the status alone, as with scanner 9, which is not in the list and
  // gives 6.
  const Case cases[] = {
      {5001, AttributeGetXml("1", "616,534"), 0},
      {5019, ScannerCommandXml("-3"), 0},  // succeeds with no output: the text empties
      {5019, ScannerCommandXml("1"), 7},
      {5001, AttributeGetXml("9", "616"), 6},
      {4242, "<inArgs/>", 3},
      {5001, "<inArgs>", 4},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    status = kStale;
    EXPECT_EQ(client.ExecCommand(c.opcode, c.in_xml, &out, &status), 0);
    EXPECT_EQ(status, c.status) << c.opcode << " " << c.in_xml;
    if (c.opcode == 5001 && c.status == 0) {
      auto values = AttributeDataFromXml(out);
      // The values come back in the order asked for, 616 first and then 534, so they can be
      // checked by position.
      ASSERT_EQ(values.size(), 2u);
      EXPECT_EQ(values[0].value, "CFG1");
      EXPECT_EQ(values[1].value, "S1");
    } else {
      // A call without output, failed or not, must empty the text, or the caller would take
      // "stale" for an answer.
      EXPECT_EQ(out, "");
    }
  }
  status = kStale;
  EXPECT_EQ(client.SubmitCommand(5019, ScannerCommandXml("1"), &status), 0);
  // The same refusal as ExecCommand gave for this command, though here there is no output to fill.
  EXPECT_EQ(status, 7);

  // Injected failures reach the caller as the service's status.
  Ctl({"sim", "fail", "5001", "42"});
  std::string out;
  client.ExecCommand(5001, AttributeGetXml("1", "616"), &out, &status);
  EXPECT_EQ(status, 42);
  // An injected failure is used up by one call, so the same request works again.
  client.ExecCommand(5001, AttributeGetXml("1", "616"), &out, &status);
  EXPECT_EQ(status, 0);

  status = kStale;
  EXPECT_EQ(client.Close(&status), 0);
  EXPECT_EQ(status, 0);
  // The second Close still gets through, but the service answers 2 as for any client that is not
  // open.
  EXPECT_EQ(client.Close(&status), 0);
  EXPECT_EQ(status, 2);
}

TEST_F(DBusTest, EveryEventKindReachesItsOperation) {
  Recorder events;
  DBusOmbrel client(&events, DBusOmbrel::Options{});
  // Registers for all six default codes, as the kinds of event sent below are spread over them.
  OpenAndRegister(client);
  std::string attach = dir_.Write("attach.xml",
                                  "<scanners><scanner type=\"OMLINK\"><scannerID>9</scannerID>"
                                  "<serialnumber>S9</serialnumber></scanner></scanners>");
  Ctl({"sim", "scan", "1", "AB", "--type", "8"});
  Ctl({"sim", "attach", attach});
  Ctl({"sim", "detach", "9"});
  Ctl({"sim", "firmware", "1", "--steps", "1"});
  Ctl({"sim", "event", "image", "--type", "5", "--format", "2", "--data", "img", "--xml", "<i/>"});
  Ctl({"sim", "event", "video", "--type", "6", "--data", "vid"});
  Ctl({"sim", "event", "command-response", "--type", "7", "--xml", "<r/>"});
  // The value is cut to one byte on its way: 300 - 256 = 44, as checked below.
  Ctl({"sim", "event", "io", "--type", "2", "--io", "300"});
  Ctl({"sim", "event", "notification", "--type", "8", "--xml", "<n/>"});
  Ctl({"sim", "event", "binary", "--type", "9", "--format", "1", "--data", "bin"});
  Ctl({"sim", "event", "parameter-barcode", "--type", "10", "--format", "3", "--data", "par"});
  Ctl({"sim", "event", "rmd", "--type", "20", "--xml", "<x/>"});
  // Each command has finished before the next begins, so the order of the lines can be checked as
  // well as their number.
  ASSERT_TRUE(events.WaitForCount(16));
  std::vector<std::string> lines = events.Lines();
  std::vector<std::string> ops;
  for (const auto& l : lines) ops.push_back(Operation(l));
  EXPECT_EQ(ops, (std::vector<std::string>{"Barcode", "PnP", "PnP", "ScanRmd", "ScanRmd", "ScanRmd",
                                           "ScanRmd", "ScanRmd", "Image", "Video",
                                           "CommandResponse", "Io", "ScannerNotification",
                                           "BinaryData", "ParameterBarcode", "ScanRmd"}))
      << ::testing::PrintToString(lines);
  ASSERT_GE(lines.size(), 16u);
  // Skips "Barcode 8 ", which is ten characters, to reach the XML. This works for types of one
  // digit only.
  EXPECT_EQ(BarcodeDataFromXml(lines[0].substr(10)).decoded_label, "AB");
  EXPECT_EQ(BarcodeDataFromXml(lines[0].substr(10)).barcode_type, "UPC-A");
  // Type 5, size 3, format 2, then the data in brackets and the text. The video line below ends in
  // a blank because it was sent without text.
  EXPECT_EQ(lines[8], "Image 5 3 2 [img] <i/>");
  EXPECT_EQ(lines[9], "Video 6 3 0 [vid] ");
  EXPECT_EQ(lines[11], "Io 2 44");
  EXPECT_EQ(lines[13], "BinaryData 9 3 1 [bin] ");
  EXPECT_EQ(lines[14], "ParameterBarcode 10 3 3 [par] ");
  EXPECT_EQ(lines[15], "ScanRmd 20 <x/>");
}

TEST_F(DBusTest, EventKindsGoOutOnlyWhileSomeClientIsRegisteredForThem) {
  // `observer` has opened the service but registered for nothing: it sees
  // whatever the service broadcasts, because the signals are broadcasts.
  Recorder observed, barcodes, pnp;
  DBusOmbrel observer(&observed, DBusOmbrel::Options{});
  int32_t status = kStale;
  observer.Open({1}, &status);
  ASSERT_EQ(status, 0);
  Ctl({"sim", "scan", "1", "A"});  // nobody registered: not sent

  // Held by pointer so that the client can be destroyed in the middle of the test.
  auto barcode_client = std::make_unique<DBusOmbrel>(&barcodes, DBusOmbrel::Options{});
  OpenAndRegister(*barcode_client, "1");
  Ctl({"sim", "scan", "1", "B"});
  // The barcode has to arrive before the client goes, or its registration could be gone before the
  // event is sent.
  ASSERT_TRUE(barcodes.WaitForCount(1));
  barcode_client.reset();  // leaves the bus: its registration goes with it

  DBusOmbrel pnp_client(&pnp, DBusOmbrel::Options{});
  OpenAndRegister(pnp_client, "16");
  Ctl({"sim", "scan", "1", "C"});  // not sent
  Ctl({"sim", "detach", "-3"});    // sent; arrives after C would have
  ASSERT_TRUE(observed.WaitForCount(2));
  std::vector<std::string> lines = observed.Lines();
  // Exactly two lines prove that A and C were never broadcast. The detach was sent after C, so C
  // could not still be on its way.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(BarcodeDataFromXml(lines[0].substr(10)).decoded_label, "B");
  EXPECT_EQ(Operation(lines[1]), "PnP");

  // Unregistering (1002) stops them as well.
  std::string out;
  // The arguments have the same form as for registering: one code, and that code is 16.
  pnp_client.ExecCommand(1002, "<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>16</arg-int></cmdArgs></inArgs>",
                         &out, &status);
  ASSERT_EQ(status, 0);
  OpenAndRegister(pnp_client, "8");
  Ctl({"sim", "detach", "4"});  // not sent
  Ctl({"sim", "firmware", "1", "--steps", "0"});
  // Two lines from before plus three from a firmware run with no steps. Had the detach been sent,
  // the third line would be a PnP event.
  ASSERT_TRUE(observed.WaitForCount(5));
  lines = observed.Lines();
  EXPECT_EQ(Operation(lines[2]), "ScanRmd") << ::testing::PrintToString(lines);
}

TEST_F(DBusTest, CallsFromThreeThreadsAtOnceAllSucceed) {
  DBusOmbrel client(nullptr, DBusOmbrel::Options{});
  int32_t status = kStale;
  client.Open({1}, &status);
  ASSERT_EQ(status, 0);
  // Each scanner has its own serial number, so an answer given to the wrong thread is noticed.
  const std::vector<std::pair<std::string, std::string>> scanners = {{"1", "S1"}, {"2", "S2"}, {"4", "S4"}};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const auto& [id, serial] : scanners) {
    // The id and serial are copied into the thread, since the loop's own variables are gone while
    // it runs. The client and the failure count are shared by reference.
    threads.emplace_back([&, id = id, serial = serial] {
      for (int i = 0; i < 100; ++i) {
        std::string out;
        int32_t s = kStale;
        if (client.ExecCommand(5001, AttributeGetXml(id, "534"), &out, &s) != 0 || s != 0) {
          // Threads only count what went wrong, and the test judges the total after joining them.
          ++failures;
          continue;
        }
        auto values = AttributeDataFromXml(out);
        if (values.size() != 1 || values[0].value != serial) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Calls the service from inside the first barcode handler, after the rest of
// a burst has been sent; records depth and labels.
class CallingHandler : public Recorder {
 public:
  Ombrel* client = nullptr;
  // The depth rises on entry and falls on exit. A maximum above 1 means that two handler calls
  // overlapped or that one was nested in another.
  std::atomic<int> depth{0}, max_depth{0}, call_failures{0};
  std::mutex mutex;
  std::condition_variable burst_sent_cv;
  bool burst_sent = false;

  void OnBarcodeEvent(int16_t, std::string text) override {
    int d = ++depth;
    if (d > max_depth) max_depth = d;
    // Lines are pushed at the end of the handler, so the list is empty only during the first
    // event.
    if (Count() == 0) {
      std::unique_lock<std::mutex> lock(mutex);
      // Holds the first event until the whole burst has been sent, so later events are waiting
      // while the calls below are made. The deadline stops a failed test from hanging.
      burst_sent_cv.wait_for(lock, kDeadline, [&] { return burst_sent; });
      // These calls can succeed only if their replies are taken in while this handler is still
      // running.
      for (int i = 0; i < 5; ++i) {
        std::string out;
        int32_t status = kStale;
        client->ExecCommand(5001, AttributeGetXml("1", "616"), &out, &status);
        if (status != 0 || AttributeDataFromXml(out).size() != 1) ++call_failures;
      }
    }
    // Pushed last, so an event that overtook the first one would appear ahead of it in the list.
    Push(BarcodeDataFromXml(text).decoded_label);
    --depth;
  }
};

TEST_F(DBusTest, HandlerMayCallAndLaterEventsWaitForItInOrder) {
  CallingHandler handler;
  DBusOmbrel client(&handler, DBusOmbrel::Options{});
  // Set before registering, because the handler uses the pointer as soon as the first barcode
  // comes. The handler is declared first and so outlives the client.
  handler.client = &client;
  OpenAndRegister(client, "1");
  Ctl({"sim", "burst", "1", "50"});
  {
    // The flag changes under the mutex. Without it, the change could fall between the handler's
    // check and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(handler.mutex);
    handler.burst_sent = true;
  }
  handler.burst_sent_cv.notify_all();
  ASSERT_TRUE(handler.WaitForCount(50));
  std::vector<std::string> expected;
  for (int i = 1; i <= 50; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(handler.Lines(), expected);
  EXPECT_EQ(handler.max_depth.load(), 1);
  EXPECT_EQ(handler.call_failures.load(), 0);
}

TEST_F(DBusTest, WithoutServiceEveryCallFailsWithItsOwnStatus) {
  ombreld_.Kill(SIGTERM);
  // Waits for the bus to drop the name, so the calls below cannot meet the old instance.
  ASSERT_TRUE(WaitUntil([&] { return !ServiceOwned(); }));
  DBusOmbrel client(nullptr, DBusOmbrel::Options{});
  int32_t status = 0;  // a stale success must not survive
  EXPECT_NE(client.Open({1}, &status), 0);
  EXPECT_EQ(status, ombrel_status::kServiceUnknown);
  uint16_t count = 5;
  std::vector<int32_t> ids = {3};
  std::string xml = "stale";
  status = 0;
  EXPECT_NE(client.GetScanners(&count, &ids, &xml, &status), 0);
  EXPECT_EQ(status, ombrel_status::kServiceUnknown);
  // The count and the XML are cleared when a call fails, but the caller's ids stay, in line with
  // their being only appended to.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(xml, "");
  EXPECT_EQ(ids, std::vector<int32_t>{3});
  status = 0;
  client.ExecCommand(5001, AttributeGetXml("1", "616"), &xml, &status);
  EXPECT_EQ(status, ombrel_status::kServiceUnknown);
  status = 0;
  client.SubmitCommand(5001, "", &status);
  EXPECT_EQ(status, ombrel_status::kServiceUnknown);
}

TEST_F(DBusTest, WithoutBusConstructionReturnsAndCallsFail) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "nobus.sock").string()).c_str(), 1);
  // Nothing listens at that address, and the constructor still has to return. The service keeps
  // running on its own bus, where TearDown ends it.
  DBusOmbrel client(nullptr, FastReconnect());
  int32_t status = 0;
  EXPECT_NE(client.Open({1}, &status), 0);
  // A missing bus has its own status, different from the one for a bus on which the service is
  // absent.
  EXPECT_EQ(status, ombrel_status::kNotConnected);
  std::string out = "stale";
  status = 0;
  client.ExecCommand(5001, "", &out, &status);
  EXPECT_EQ(status, ombrel_status::kNotConnected);
}

TEST_F(DBusTest, ServiceRestartReplaysOpenAndRegistration) {
  Recorder events;
  DBusOmbrel client(&events, FastReconnect());
  OpenAndRegister(client, "1");
  // SIGKILL gives the service no chance to sign off, so the client has to notice the loss by
  // itself.
  ombreld_.Kill(SIGKILL);
  StartService();
  // Without the replayed Open the new instance would answer "not opened" (2).
  ASSERT_TRUE(WaitUntil([&] { return ListsScanners(client); }));
  Ctl({"sim", "scan", "1", "after restart"});
  ASSERT_TRUE(events.WaitForCount(1));
  EXPECT_EQ(BarcodeDataFromXml(events.Lines()[0].substr(10)).decoded_label, "after restart");
  // The handler heard of it once, before the new instance's first event.
  EXPECT_EQ(events.returns.load(), 1);
}

// Marks the return's two notifications among the events and, at the first,
// has a scan made: the new instance journals it, so the catch-up between
// the two must deliver it, after the ids were renewed and before the
// inventory is reconciled.
class ReturnRecorder : public Recorder {
 public:
  explicit ReturnRecorder(std::function<void()> at_returning)
      : at_returning_(std::move(at_returning)) {}
  void OnBarcodeEvent(int16_t, std::string s) override {
    Push("Barcode " + BarcodeDataFromXml(s).decoded_label);
  }
  void OnServiceReturning() override {
    // The line goes in before the callback runs, and the callback ends before this notification
    // returns. The scan it makes is thus finished before the client goes on to catch up.
    Push("Returning");
    at_returning_();
  }
  void OnServiceReturned() override { Push("Returned"); }

 private:
  std::function<void()> at_returning_;
};

TEST_F(DBusTest, ServiceRestartRenewsIdsBeforeTheCatchUpAndReconcilesAfterIt) {
  std::atomic<bool> restarted{false};
  ReturnRecorder events([&] {
    // Only a notification that comes after the restart makes a scan. The flag is set between the
    // kill and the start, and is atomic because the handler need not run on the test's thread.
    if (restarted) Ctl({"sim", "scan", "1", "while away"});
  });
  DBusOmbrel client(&events, FastReconnect());
  OpenAndRegister(client, "1");
  ombreld_.Kill(SIGKILL);
  restarted = true;
  StartService();
  // Three lines make up the whole return. The live scan is sent only after them, so it cannot be
  // picked up by the catch-up.
  ASSERT_TRUE(events.WaitForCount(3)) << ::testing::PrintToString(events.Lines());
  Ctl({"sim", "scan", "1", "live"});
  ASSERT_TRUE(events.WaitForCount(4));
  // The live signal of the scan read back from the journal is not delivered again.
  const std::vector<std::string> expected = {"Returning", "Barcode while away", "Returned",
                                             "Barcode live"};
  // Comparing the whole list also shows that "while away" came once and not twice.
  EXPECT_EQ(events.Lines(), expected);
}

// The administrator hears of the outage in the system log, once when the
// service goes and once when it is back; the agent's log gets nothing above
// debug from the client, so its files keep the lines they always had.
TEST_F(DBusTest, LostServiceAndBusEachGiveOneWarningAndOneNoticeInTheSystemLog) {
  std::ostringstream agent_log;
  auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(agent_log));
  // Debug lines are let go, while anything from info upwards lands in agent_log and fails the last
  // check.
  capture->set_level(spdlog::level::info);
  spdlog::set_default_logger(capture);
  // Puts the old logger back even when an ASSERT leaves the test early. The sink keeps a reference
  // to agent_log, so the default logger must not outlive that stream.
  struct Restore {
    std::shared_ptr<spdlog::logger> logger;
    ~Restore() { spdlog::set_default_logger(logger); }
  } restore{previous};
  // Throws away what earlier tests in this process left behind.
  TakeSystemLog();

  // There must be exactly two lines, warning first. The notice is compared only up to "after ",
  // since the text behind it differs from run to run.
  const auto one_outage = [](const std::vector<std::string>& lines) {
    return lines.size() == 2 &&
           lines[0] ==
               "W Lost the Ombrel service: no scanner events are logged until it is back" &&
           lines[1].rfind("N The Ombrel service is back after ", 0) == 0;
  };
  Recorder events;
  DBusOmbrel client(&events, FastReconnect());
  OpenAndRegister(client, "1");
  // The first connection is no outage and leaves no line.
  EXPECT_TRUE(TakeSystemLog().empty());

  // The service killed, then started again.
  ombreld_.Kill(SIGKILL);
  // Makes sure that the loss has really happened on the bus before the service returns.
  ASSERT_TRUE(WaitUntil([&] { return !ServiceOwned(); }));
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return ListsScanners(client); }));
  std::vector<std::string> lines;
  // Each look empties the log, so the lines are gathered over several rounds. A surplus line that
  // came too late for this check would turn up in the next one.
  ASSERT_TRUE(WaitUntil([&] {
    for (std::string& line : TakeSystemLog()) lines.push_back(std::move(line));
    return lines.size() >= 2;
  }));
  EXPECT_TRUE(one_outage(lines)) << ::testing::PrintToString(lines);

  // The whole bus gone (and the service with it), then both back.
  bus_.Stop();
  int status = 0;
  // The service ends by itself when its bus is gone. Its exit is awaited before a new instance is
  // started in the same Child.
  ASSERT_TRUE(WaitUntil([&] { return ombreld_.Exited(&status); }));
  ASSERT_TRUE(bus_.Start()) << bus_.log();
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return ListsScanners(client); }));
  lines.clear();
  ASSERT_TRUE(WaitUntil([&] {
    for (std::string& line : TakeSystemLog()) lines.push_back(std::move(line));
    return lines.size() >= 2;
  }));
  EXPECT_TRUE(one_outage(lines)) << ::testing::PrintToString(lines);

  Ctl({"sim", "scan", "1", "after the outages"});
  ASSERT_TRUE(events.WaitForCount(1));
  EXPECT_TRUE(TakeSystemLog().empty());
  EXPECT_EQ(agent_log.str(), "");
}

TEST_F(DBusTest, OpenAndRegistrationMadeBeforeTheServiceAppearsAreAppliedWhenItDoes) {
  ombreld_.Kill(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return !ServiceOwned(); }));
  Recorder events;
  DBusOmbrel client(&events, FastReconnect());
  int32_t status = 0;
  // This call and the registration after it both fail, yet the client has to remember them for
  // when the service appears.
  client.Open({1}, &status);
  EXPECT_EQ(status, ombrel_status::kServiceUnknown);
  std::string out;
  status = 0;
  client.ExecCommand(1001, "<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>1</arg-int></cmdArgs></inArgs>",
                     &out, &status);
  EXPECT_EQ(status, ombrel_status::kServiceUnknown);
  StartService();
  // Without the Open made on the caller's behalf the service would answer
  // "not opened" (2), and without the registration no barcode would come.
  ASSERT_TRUE(WaitUntil([&] { return ListsScanners(client); }));
  Ctl({"sim", "scan", "1", "late service"});
  ASSERT_TRUE(events.WaitForCount(1));
  EXPECT_EQ(BarcodeDataFromXml(events.Lines()[0].substr(10)).decoded_label, "late service");
  // The first appearance counts as a return too, since the client had been waiting for it.
  EXPECT_EQ(events.returns.load(), 1);
}

TEST_F(DBusTest, LostBusFailsCallsAndIsRebuiltWhenABusReturns) {
  Recorder events;
  DBusOmbrel client(&events, FastReconnect());
  OpenAndRegister(client, "1");
  bus_.Stop();
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return ombreld_.Exited(&status); }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << ServiceLog();
  // The client may need a moment to notice the loss, so Open is repeated until it reports that
  // there is no connection.
  ASSERT_TRUE(WaitUntil([&] {
    int32_t status = 0;
    client.Open({1}, &status);
    return status == ombrel_status::kNotConnected;
  }));
  // The environment still holds the address from SetUp, so the new bus has to be reachable under
  // that same address for the service and the client to find it.
  ASSERT_TRUE(bus_.Start()) << bus_.log();
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return ListsScanners(client); }));
  Ctl({"sim", "scan", "1", "new bus"});
  ASSERT_TRUE(events.WaitForCount(1));
  EXPECT_EQ(BarcodeDataFromXml(events.Lines()[0].substr(10)).decoded_label, "new bus");
  EXPECT_EQ(events.returns.load(), 1);
}

TEST_F(DBusTest, LookAlikeSignalsFromOtherSendersAreIgnored) {
  Recorder events;
  DBusOmbrel client(&events, DBusOmbrel::Options{});
  OpenAndRegister(client, "1");

  auto connection = sdbus::createSystemBusConnection();
  auto object = sdbus::createObject(*connection, "/org/ombrel/Ombrel1");
  // Copies the path, interface, name and argument types of a real barcode event, so only the
  // sender tells the two apart. An empty destination makes it a broadcast.
  auto fake = [&](const std::string& destination) {
    sdbus::Signal signal = object->createSignal("org.ombrel.Ombrel1", "BarcodeEvent");
    if (!destination.empty()) signal.setDestination(destination);
    signal << int16_t{1} << std::string("<fake/>");
    object->emitSignal(signal);
  };
  fake("");  // broadcast
  // Sent straight to every connection on the bus, past any match rule.
  auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::vector<std::string> names;
  bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  for (const auto& name : names) {
    // Names that begin with a colon are the connections' unique names, so each connection is
    // reached once. The sender leaves itself out.
    if (name.rfind(":", 0) == 0 && name != connection->getUniqueName()) fake(name);
  }
  Ctl({"sim", "scan", "1", "real"});
  ASSERT_TRUE(events.WaitForCount(1));
  std::vector<std::string> lines = events.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(BarcodeDataFromXml(lines[0].substr(10)).decoded_label, "real");
}

TEST_F(DBusTest, BurstOfManyEventsArrivesComplete) {
  Recorder events;
  DBusOmbrel client(&events, DBusOmbrel::Options{});
  OpenAndRegister(client, "1");
  bus_test::CommandResult burst = Ctl({"sim", "burst", "1", "2000"});
  // The tool's own report shows that all events were sent, so a shortfall below is a loss on the
  // way to the handler.
  EXPECT_NE(burst.output.find("sent 2000 events"), std::string::npos) << burst.output;
  ASSERT_TRUE(events.WaitForCount(2000));
  // Catches events delivered twice, which the wait for at least 2000 would let pass.
  EXPECT_EQ(events.Count(), 2000u);
}

TEST_F(DBusTest, OmbrelctlPrintsWhatTheServiceAnswersAndReportsErrors) {
  EXPECT_EQ(GetScannersFromXml(Ctl({"scanners"}).output).size(), 4u);
  auto values = AttributeDataFromXml(Ctl({"attr-get", "2", "534"}).output);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, "S2");

  struct Case {
    std::vector<std::string> args;
    int exit_status;
    const char* message;
  };
  // Exit status 1 means that the service refused or a file could not be read, and 2 that the
  // command line was wrong. A failure with status 0 is refused because 0 stands for success.
  const Case cases[] = {
      {{"attr-get", "8", "534"}, 1, "unknown scanner (status 6)"},
      {{"sim", "detach", "8"}, 1, "unknown scanner (status 6)"},
      {{"sim", "scan", "x", "D"}, 2, "scanner id 'x' is not a number"},
      {{"sim", "scan", "1"}, 2, "usage: ombrelctl sim scan ID DATA"},
      {{"sim", "fail", "5001", "0"}, 2, "status must not be 0"},
      {{"sim", "event", "smell"}, 2, "unknown event kind 'smell'"},
      {{"sim", "attach", scanners_file_ + ".missing"}, 1, "cannot be read"},
      {{"nonsense"}, 2, "unknown command 'nonsense'"},
  };
  for (const Case& c : cases) {
    bus_test::CommandResult r = Ctl(c.args, c.exit_status);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

TEST(OmbreldStartTest, BadScannerFileIsRefusedWithItsNameAndFault) {
  bus_test::TempDir dir;
  struct Case {
    std::string file;
    const char* fault;
  };
  const Case cases[] = {
      {dir.Write("bad.xml", "<scanners><scanner><scannerID>x</scannerID></scanner></scanners>"),
       "scannerID 'x' is not an integer"},
      {dir.Write("broken.xml", "<scanners>"), "not well-formed XML"},
      {(dir.path() / "missing.xml").string(), "cannot be read"},
  };
  for (const Case& c : cases) {
    // No bus is set up for this test: the file has to be refused with a message that names it, and
    // the program has to end by itself.
    bus_test::CommandResult r =
        bus_test::RunCommand(bus_test::Quote(OMBRELD_PATH) + " --sim " + bus_test::Quote(c.file));
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("ombreld: " + c.file + ": "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.fault), std::string::npos) << r.output;
  }
}

const std::string kSystemBusPolicy =
    SystemBusPolicy(TAVRIN_OMBRELD_SOURCE_DIR "/org.ombrel.Ombrel1.conf");

// A directory that other users may pass through, for a system-type bus
// socket that an unprivileged peer must reach.
void LetOthersIn(const bus_test::TempDir& dir) {
  // Execute without read lets other users reach a path they know, but not list the directory.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
}

// Drops a forked child to the user nobody, outside every group.
bool BecomeNobody() {
  // The groups and the group id go first, because after setuid the process may no longer change
  // them. It cannot be undone, so it is called only in a forked child.
  passwd* nobody = getpwnam("nobody");
  return nobody != nullptr && setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
         setuid(nobody->pw_uid) == 0;
}

// The shipped policy file in a system-type bus: it loads; root owns the name
// and calls; a user outside the group "ombrel" can do neither.
TEST(OmbreldPolicyTest, ShippedPolicyLetsRootServeAndDeniesOthers) {
  bus_test::TempDir dir;
  LetOthersIn(dir);
  bus_test::PrivateBus bus(dir, "system", kSystemBusPolicy);
  ASSERT_TRUE(bus.Start()) << bus.log();
  std::string address = bus.address();
  std::string env = "DBUS_SYSTEM_BUS_ADDRESS=" + bus_test::Quote(address) + " ";
  std::string scanners = std::string(TAVRIN_TEST_DATA_DIR) + "/dbus/scanners.xml";

  // An ordinary user can only be denied: ombreld asks for its name, gets AccessDenied and exits
  // with 1.
  if (geteuid() != 0) {
    // Without root we can still show that the policy loads and guards the name.
    bus_test::CommandResult r = bus_test::RunCommand(env + bus_test::Quote(OMBRELD_PATH));
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("AccessDenied"), std::string::npos) << r.output << bus.log();
    GTEST_SKIP() << "not root: the allowed and denied callers need root to arrange";
  }
  // Set just long enough for the child to inherit it. The commands run below carry the address in
  // their own prefix.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  bus_test::Child service({OMBRELD_PATH, "--sim", scanners}, (dir.path() / "ombreld.log").string());
  // Serves two ends: it waits for the service to be ready and shows that root may call it.
  bool served = WaitUntil([&] {
    return bus_test::RunCommand(env + bus_test::Quote(OMBRELCTL_PATH) + " scanners").exit_status == 0;
  });
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(served) << bus_test::ReadText((dir.path() / "ombreld.log").string()) << bus.log();

  const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  bus_test::CommandResult r =
      bus_test::RunCommand(env + as_nobody + bus_test::Quote(OMBRELCTL_PATH) + " scanners");
  EXPECT_EQ(r.exit_status, 1) << r.output;
  EXPECT_NE(r.output.find("AccessDenied"), std::string::npos) << r.output;
  // The name is already taken at this point, so AccessDenied, and not a complaint about the owner,
  // shows that the policy is what refused it.
  r = bus_test::RunCommand(env + as_nobody + bus_test::Quote(OMBRELD_PATH));
  EXPECT_EQ(r.exit_status, 1) << r.output;
  EXPECT_NE(r.output.find("AccessDenied"), std::string::npos) << r.output;

  // Barcode signals do not reach a listener outside the group, while a
  // registered root client gets them. The listener stops at a marker signal
  // sent after root's client has its event, and reports what it saw.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  pid_t listener = fork();
  if (listener == 0) {
    close(report[0]);
    // Privileges are dropped before connecting, because the bus judges a connection by the user
    // who opened it.
    if (!BecomeNobody()) _exit(3);
    try {
      auto connection = sdbus::createSystemBusConnection();
      std::string seen;
      // Matches every signal, so the listener would also see one from the service that the policy
      // let through.
      auto slot = connection->addMatch("type='signal'", [&](sdbus::Message& m) {
        if (m.getInterfaceName() == "org.ombrel.Ombrel1") seen += m.getMemberName() + " ";
        if (m.getMemberName() == "Marker") {
          seen += "Marker";
          connection->leaveEventLoop();
        }
      });
      if (write(report[1], "R", 1) != 1) _exit(4);  // subscribed
      connection->enterEventLoop();
      if (write(report[1], seen.data(), seen.size()) < 0) _exit(4);
      _exit(0);
    } catch (...) {
      // The child leaves by _exit so that it does not run the parent's test clean-up. The
      // different codes tell which step failed.
      _exit(5);
    }
  }
  // With the parent's copy closed, reading ends when the child exits. If the child dies early, the
  // read below returns 0 and the test fails without hanging.
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  bus_test::Child monitor({OMBRELCTL_PATH, "monitor", "--count", "1", "--codes", "1"},
                          (dir.path() / "monitor.log").string());
  std::string monitor_log = (dir.path() / "monitor.log").string();
  // The scan must wait until the monitor is listening, or its only event would be missed.
  ASSERT_TRUE(WaitUntil([&] {
    return bus_test::ReadText(monitor_log).find("monitoring") != std::string::npos;
  }));
  bus_test::RunCommand(env + bus_test::Quote(OMBRELCTL_PATH) + " sim scan 1 secret");
  // The monitor ends after one event, so by now the barcode has been delivered to root and the
  // marker can follow it.
  int monitor_status = monitor.Wait();
  EXPECT_TRUE(WIFEXITED(monitor_status) && WEXITSTATUS(monitor_status) == 0)
      << bus_test::ReadText(monitor_log);
  {
    auto connection = sdbus::createSystemBusConnection();
    auto object = sdbus::createObject(*connection, "/org/tavrin/Test");
    object->emitSignal(object->createSignal("org.tavrin.Test", "Marker"));
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string seen;
  char buffer[256];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof buffer)) > 0) seen.append(buffer, n);
  close(report[0]);
  int listener_status = 0;
  waitpid(listener, &listener_status, 0);
  EXPECT_TRUE(WIFEXITED(listener_status) && WEXITSTATUS(listener_status) == 0) << listener_status;
  // Any signal seen from the service would stand in front of the marker, as in "BarcodeEvent
  // Marker".
  EXPECT_EQ(seen, "Marker");
}

// A peer outside the group "ombrel" may still send signals to any
// connection. It tells the client's connections that it now owns the
// service's name, sends them a barcode, then says that the name has no owner:
// the client must believe none of it and go on taking the real service's
// events.
TEST(OmbreldPolicyTest, ForgedOwnerChangesAndEventsFromAPeerAreIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: the unprivileged peer needs root to arrange";
  bus_test::TempDir dir;
  LetOthersIn(dir);
  bus_test::PrivateBus bus(dir, "system", kSystemBusPolicy);
  ASSERT_TRUE(bus.Start()) << bus.log();
  const std::string env = "DBUS_SYSTEM_BUS_ADDRESS=" + bus_test::Quote(bus.address()) + " ";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  bus_test::Child service({OMBRELD_PATH, "--sim", std::string(TAVRIN_TEST_DATA_DIR) + "/dbus/scanners.xml"},
                          (dir.path() / "ombreld.log").string());
  ASSERT_TRUE(WaitUntil([&] {
    return bus_test::RunCommand(env + bus_test::Quote(OMBRELCTL_PATH) + " scanners").exit_status == 0;
  })) << bus_test::ReadText((dir.path() / "ombreld.log").string()) << bus.log();

  // The forger is forked before the client starts its threads, and waits.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t forger = fork();
  if (forger == 0) {
    close(go[1]);
    close(done[0]);
    char start = 0;
    if (!BecomeNobody()) _exit(3);
    // Waits for the parent's byte, which comes once the client is open and registered. Only then
    // does the list of names include the client's connection.
    if (read(go[0], &start, 1) != 1) _exit(4);
    try {
      auto connection = sdbus::createSystemBusConnection();
      const std::string self = connection->getUniqueName();
      auto bus_object = sdbus::createObject(*connection, "/org/freedesktop/DBus");
      auto service_object = sdbus::createObject(*connection, "/org/ombrel/Ombrel1");
      auto daemon = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      std::vector<std::string> names;
      daemon->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
      // Built like the bus daemon's own announcement: the name, its old owner and its new owner,
      // where an empty text means none.
      auto owner_changed = [&](const std::string& to, const std::string& old_owner,
                               const std::string& new_owner) {
        sdbus::Signal signal = bus_object->createSignal("org.freedesktop.DBus", "NameOwnerChanged");
        signal.setDestination(to);
        signal << std::string("org.ombrel.Ombrel1") << old_owner << new_owner;
        bus_object->emitSignal(signal);
      };
      for (const auto& name : names) {
        if (name.rfind(":", 0) != 0 || name == self) continue;
        // The order makes the forgery believable: first the peer claims the name, then it sends a
        // barcode as its owner, and last it says that the name is free.
        owner_changed(name, "", self);
        sdbus::Signal barcode = service_object->createSignal("org.ombrel.Ombrel1", "BarcodeEvent");
        barcode.setDestination(name);
        barcode << int16_t{1} << std::string("<forged/>");
        service_object->emitSignal(barcode);
        owner_changed(name, self, "");
      }
      // The bus handles one connection's messages in order: once it has
      // answered this, every forgery is in its recipient's queue.
      std::string id;
      daemon->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
    } catch (...) {
      _exit(5);
    }
    if (write(done[1], "D", 1) != 1) _exit(6);
    _exit(0);
  }
  // The ends that belong to the forger are closed here, so the read below returns 0 if the forger
  // dies before it reports.
  close(go[0]);
  close(done[1]);

  Recorder events;
  DBusOmbrel client(&events, DBusOmbrel::Options{});
  OpenAndRegister(client, "1");
  ASSERT_EQ(write(go[1], "G", 1), 1);
  char finished = 0;
  EXPECT_EQ(read(done[0], &finished, 1), 1);
  close(go[1]);
  close(done[0]);
  int forger_status = 0;
  waitpid(forger, &forger_status, 0);
  // Codes 3 to 6 tell which step of the forger failed. Without a complete forgery the check below
  // would prove nothing.
  ASSERT_TRUE(WIFEXITED(forger_status) && WEXITSTATUS(forger_status) == 0) << forger_status;

  bus_test::RunCommand(env + bus_test::Quote(OMBRELCTL_PATH) + " sim scan 1 real");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A client that believed the last message would think the service gone and drop this event. One
  // that believed the first would have a line for the forged barcode, which the exact count below
  // rules out.
  ASSERT_TRUE(events.WaitForCount(1)) << "the real event was dropped";
  std::vector<std::string> lines = events.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(BarcodeDataFromXml(lines[0].substr(10)).decoded_label, "real");
}

}  // namespace
