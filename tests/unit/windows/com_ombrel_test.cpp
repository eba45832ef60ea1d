/*
 * Runs the COM client against a fake service registered by the test itself. Operations go from a
 * worker thread through the client to the fake, which records each call for the test to inspect.
 * Events go the other way: the test fires them at the fake, the client's sink receives them on its
 * apartment thread, and a recording handler turns them into text lines to compare. The later tests
 * cover a service that disappears, cannot be created, or appears late. The system log kept here is
 * global to the process, so a test that reads it has to empty it first.
 */
#include <windows.h>

#include <oleauto.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/system_log.h"
#include "service/com/com_event_sink.h"
#include "service/com/ombrel_com.h"
#include "service/com/windows_ombrel.h"
#include "service/ombrel_event_handler.h"
#include "tests/unit/windows/fake_com_ombrel.h"

// This test's system log (linked in place of the host's event log): the
// client's reports of a lost service are kept instead of sent.
namespace {
std::mutex system_log_mutex;
std::vector<std::string> system_log;
std::vector<std::string> TakeSystemLog() {
  std::lock_guard<std::mutex> lock(system_log_mutex);
  std::vector<std::string> lines;
  // Swapping under the lock hands over each line once: a line logged during the call lands either
  // in this batch or in the next.
  lines.swap(system_log);
  return lines;
}
void KeepSystemLogLine(const std::string& line) noexcept {
  // The function is noexcept, so an exception from locking or from growing the vector would end
  // the process; the line is dropped instead.
  try {
    std::lock_guard<std::mutex> lock(system_log_mutex);
    system_log.push_back(line);
  } catch (...) {
  }
}
}  // namespace
// The W or N prefix is what lets a test tell a warning from a notice once both are in the same
// list.
void WriteSystemLogWarning(const std::string& text) noexcept { KeepSystemLogLine("W " + text); }
void WriteSystemLogNotice(const std::string& text) noexcept { KeepSystemLogLine("N " + text); }

namespace {

// The three ids differ just in their last byte. EXPECT_TRUE is used because ASSERT macros need a
// function that returns void.
OmbrelComIds TestIds() {
  OmbrelComIds ids{};
  EXPECT_TRUE(ParseComId("{3C0A1E52-8F5B-4D7E-9C41-2B6E0F9A7D13}", &ids.service_class));
  EXPECT_TRUE(ParseComId("{3C0A1E52-8F5B-4D7E-9C41-2B6E0F9A7D14}", &ids.ombrel));
  EXPECT_TRUE(ParseComId("{3C0A1E52-8F5B-4D7E-9C41-2B6E0F9A7D15}", &ids.ombrel_events));
  return ids;
}

// Records every event as one line, with the thread it arrived on.
class RecordingHandler final : public OmbrelEventHandler {
 public:
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<unsigned long> threads;
  std::vector<const void*> data;
  // Runs on the thread that delivered the event, before the handler operation returns.
  std::function<void(const std::string&)> on_event;  // runs inside the handler

  void OnBarcodeEvent(int16_t t, std::string text) override { Add("Barcode", t, text); }
  void OnPnPEvent(int16_t t, std::string text) override { Add("PnP", t, text); }
  void OnScanRmdEvent(int16_t t, std::string text) override { Add("ScanRmd", t, text); }
  void OnImageEvent(int16_t t, int32_t size, int16_t format, const void* d,
                    std::string text) override {
    AddData("Image", t, size, format, d, text);
  }
  void OnVideoEvent(int16_t t, int32_t size, const void* d, std::string text) override {
    // Video events carry no format, so 0 fills its place in the recorded line.
    AddData("Video", t, size, 0, d, text);
  }
  void OnCommandResponseEvent(int16_t t, std::string text) override {
    Add("CommandResponse", t, text);
  }
  void OnScannerNotificationEvent(int16_t t, std::string text) override {
    Add("Notification", t, text);
  }
  // The byte is promoted to int here, so it is recorded as a number: 44 gives "44" and not a
  // character.
  void OnIoEvent(int16_t t, uint8_t d) override { Add("Io", t, std::to_string(d)); }
  void OnBinaryDataEvent(int16_t t, int32_t size, int16_t format, const void* d,
                         std::string text) override {
    AddData("BinaryData", t, size, format, d, text);
  }
  void OnParameterBarcodeEvent(int16_t t, int32_t size, int16_t format, const void* d,
                               std::string text) override {
    AddData("ParameterBarcode", t, size, format, d, text);
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(events);
    return taken;
  }

 private:
  void Add(const char* name, int16_t type, const std::string& text) {
    const std::string line = std::string(name) + " " + std::to_string(type) + " [" + text + "]";
    {
      // The lock ends with this block, before on_event runs. The callback may therefore call
      // Take() or set off another event; with the lock still held, either would lock the same
      // non-recursive mutex again.
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(line);
      threads.push_back(GetCurrentThreadId());
    }
    if (on_event) on_event(line);
  }
  void AddData(const char* name, int16_t type, int32_t size, int16_t format, const void* d,
               const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Records the address, not the bytes, so a test can check which memory was handed on without
      // reading it. Size, format and text are joined with spaces: 4, 2 and an empty text become "4
      // 2 ", with the trailing space.
      data.push_back(d);
    }
    Add(name, type, std::to_string(size) + " " + std::to_string(format) + " " + text);
  }
};

// The test's main thread stays in the multithreaded apartment, where the
// fake service's class object is registered; operations run on worker
// threads, which the client makes single-threaded apartments.
class WindowsOmbrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: COM must be initialised before anything is registered, and the class must
    // be registered before the client is built, because the checks below expect it to be connected
    // once its constructor returns.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    registration_ = std::make_unique<FakeOmbrelRegistration>(ids_);
    ASSERT_TRUE(registration_->registered());
    client_ = std::make_unique<WindowsOmbrel>(&handler_, ids_);
    ASSERT_TRUE(client_->connected()) << std::hex << client_->start_result();
    service_ = registration_->service();
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    // The reverse of SetUp: the client lets go of the service while that is still registered, and
    // both are gone before COM is shut down on this thread.
    client_.reset();
    registration_.reset();
    CoUninitialize();
  }

  // Runs `work` on a new thread and waits for it.
  static void OnWorker(const std::function<void()>& work) { std::thread(work).join(); }

  std::vector<FakeOmbrelCall> Calls() {
    // Returns a copy taken under the service's lock, so the caller can inspect it while other
    // threads go on making calls.
    std::lock_guard<std::mutex> lock(service_->mutex);
    return service_->calls;
  }

  OmbrelComIds ids_ = TestIds();
  // Declared before client_, which holds a pointer to it: members are destroyed in reverse order,
  // so the handler outlives the client.
  RecordingHandler handler_;
  std::unique_ptr<FakeOmbrelRegistration> registration_;
  std::unique_ptr<WindowsOmbrel> client_;
  // Not owned. When the service is created again this still points to the old object, so a test
  // that causes that must set it anew before using Calls().
  FakeOmbrelService* service_ = nullptr;
};

TEST_F(WindowsOmbrelTest, SinkIsConnectedOnTheApartmentThreadAndAnswersIdentityQueries) {
  EXPECT_EQ(service_->advising_thread(), client_->apartment_thread_id());
  IDispatch* sink = service_->sink();
  ASSERT_NE(sink, nullptr);

  for (const IID& iid : {IID_IUnknown, IID_IDispatch, ids_.ombrel_events}) {
    void* object = nullptr;
    EXPECT_EQ(sink->QueryInterface(iid, &object), S_OK);
    EXPECT_EQ(object, static_cast<void*>(sink));
  }
  for (const IID& iid : {GUID_NULL, IID_IClassFactory, ids_.ombrel}) {
    // Starts non-null so that the check below proves a refused query clears the pointer.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(iid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
  }
  // Both report 1 although three successful queries above were not released, so the returned
  // number is not a running count of references.
  EXPECT_EQ(sink->AddRef(), 1u);
  EXPECT_EQ(sink->Release(), 1u);
  UINT count = 0;
  ITypeInfo* info = nullptr;
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(L"OnBarcodeEvent");
  EXPECT_EQ(sink->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(sink->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), E_NOTIMPL);
}

TEST_F(WindowsOmbrelTest, OperationsReachTheServiceFromAnyThreadWithConvertedArguments) {
  service_->status = 0;
  service_->scanner_ids = {5, -3};
  service_->scanners_xml = L"<scanners><scanner/></scanners>";
  unsigned long worker_thread = 0;
  OnWorker([&] {
    worker_thread = GetCurrentThreadId();
    // 77 is no expected result; finding 0 afterwards proves that the client wrote the status.
    int32_t status = 77;
    // Scanner types keep their low 16 bits.
    EXPECT_EQ(client_->Open({1, 0x10002}, &status), 0);
    EXPECT_EQ(status, 0);

    uint16_t count = 99;
    // The 42 already present shows that found ids are added behind the caller's own and do not
    // replace them.
    std::vector<int32_t> ids = {42};
    std::string xml = "old";
    EXPECT_EQ(client_->GetScanners(&count, &ids, &xml, &status), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(xml, "<scanners><scanner/></scanners>");
    // Appended, the negative id with its sign; a second call appends again.
    EXPECT_EQ(client_->GetScanners(&count, &ids, &xml, &status), 0);
    EXPECT_EQ(ids, (std::vector<int32_t>{42, 5, -3, 5, -3}));
  });
  // Another thread, after the first one ended: the stream carried over.
  OnWorker([&] {
    int32_t status = 77;
    EXPECT_EQ(client_->SubmitCommand(2011, "<inArgs/>", &status), 0);
    EXPECT_EQ(client_->Close(&status), 0);
    EXPECT_EQ(status, 0);
  });

  const std::vector<FakeOmbrelCall> calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].method, "Open");
  // 0x10002 without its upper 16 bits is 2, so the types arrive as 1 and 2.
  EXPECT_EQ(calls[0].scanner_types, (std::vector<int>{1, 2}));
  EXPECT_EQ(calls[0].opcode, 0);  // reserved
  // The fake saw the worker's own thread id: the operation was made on the calling thread and not
  // passed to the client's apartment thread.
  EXPECT_EQ(calls[0].thread_id, worker_thread);
  EXPECT_EQ(calls[1].method, "GetScanners");
  EXPECT_EQ(calls[1].array_size, 255);
  // The caller's "old" text is not sent along; the service starts from an empty string.
  EXPECT_TRUE(calls[1].xml_was_empty);
  // Index 2 is the second GetScanners, so the commands from the second worker start at 3.
  EXPECT_EQ(calls[3].method, "SubmitCommand");
  EXPECT_EQ(calls[3].opcode, 2011);
  EXPECT_EQ(calls[3].in_xml, u"<inArgs/>");
  EXPECT_EQ(calls[4].method, "Close");
}

TEST_F(WindowsOmbrelTest, ExecCommandTextsAreConvertedBothWays) {
  struct Case {
    std::u16string service_reply;
    bool no_reply;
    std::string expected;
  };
  // In the third case U+0141 keeps 0x41, which is 'A', and U+00E9 keeps 0xE9. The explicit length
  // 5 in the fourth puts the zero unit inside the string; without it the literal would already end
  // at "ab".
  const Case cases[] = {
      {u"<outArgs>ok</outArgs>", false, "<outArgs>ok</outArgs>"},
      {u"", true, ""},                          // no reply text: empty, not kept
      {u"\u0141\u00e9", false, "A\xe9"},        // each unit becomes its low byte
      {std::u16string(u"ab\0cd", 5), false, "ab"},  // cut at a zero unit
  };
  OnWorker([&] {
    for (const Case& c : cases) {
      {
        std::lock_guard<std::mutex> lock(service_->mutex);
        service_->exec_out_xml = c.service_reply;
        service_->exec_out_null = c.no_reply;
      }
      std::string out = "previous";
      int32_t status = 77;
      // The length 15 covers 10 characters of XML, the zero byte and the 4 of "tail", so the
      // client really receives text beyond the zero.
      EXPECT_EQ(client_->ExecCommand(5001, std::string("<in>x</in>\0tail", 15), &out, &status), 0);
      EXPECT_EQ(out, c.expected);
      EXPECT_EQ(status, 0);
    }
    std::string out;
    int32_t status = 77;
    EXPECT_EQ(client_->ExecCommand(5001, "", &out, &status), 0);  // an empty input is sent
  });
  const std::vector<FakeOmbrelCall> calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].in_xml, u"<in>x</in>");  // up to the first zero byte
  // The earlier content of out, "previous", is not passed to the service: it gets a null string to
  // fill.
  EXPECT_TRUE(calls[0].out_xml_was_null);
  EXPECT_EQ(calls[4].in_xml, u"");
}

TEST_F(WindowsOmbrelTest, ThreadInAMultithreadedApartmentFailsWithoutACall) {
  // This test's own thread is in the multithreaded apartment.
  int32_t status = 0;
  EXPECT_NE(client_->Close(&status), 0);
  EXPECT_EQ(status, ombrel_status::kNotConnected);  // never a stale success
  EXPECT_TRUE(Calls().empty());
  // The client is unharmed for other threads.
  OnWorker([&] {
    int32_t worker_status = 77;
    EXPECT_EQ(client_->Close(&worker_status), 0);
    EXPECT_EQ(worker_status, 0);
  });
}

TEST_F(WindowsOmbrelTest, ServiceGoneDuringACallGivesAFailureStatusAndEmptyOutputs) {
  // From here the fake answers with the error COM gives when the object behind a proxy is gone.
  service_->method_result = RPC_E_DISCONNECTED;
  OnWorker([&] {
    // Starts at the success value, so a client that left it alone would be caught.
    int32_t status = 0;
    uint16_t count = 7;
    std::vector<int32_t> ids = {1};
    std::string xml = "old";
    client_->GetScanners(&count, &ids, &xml, &status);
    EXPECT_EQ(status, ombrel_status::kNoReply);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(xml, "");
    // Unlike the count and the XML, the id list is not cleared on failure; it keeps what the
    // caller had, with nothing appended.
    EXPECT_EQ(ids, std::vector<int32_t>{1});
  });
}

// The service gone (its process ended) and back: the client creates the
// object again by itself, repeats Open and the event registrations (not
// other commands), connects the same sink, and calls and events flow again.
TEST_F(WindowsOmbrelTest, LostServiceIsCreatedAgainWithOpenAndRegistrationsRepeated) {
  const std::string registration = "<inArgs><cmdArgs><arg-int>1</arg-int></cmdArgs></inArgs>";
  // Drops lines left by earlier tests, since the exact number of lines is checked below.
  TakeSystemLog();
  OnWorker([&] {
    int32_t status = 77;
    std::string out;
    client_->Open({1, 2}, &status);
    // This command, 1001, is the event registration the client has to remember. The 5001 that
    // follows is an ordinary command and must not turn up at the new service.
    client_->ExecCommand(1001, registration, &out, &status);
    client_->ExecCommand(5001, "<in/>", &out, &status);
    EXPECT_EQ(status, 0);
  });
  FakeOmbrelService* gone = service_;
  gone->method_result = RPC_E_DISCONNECTED;
  OnWorker([&] {
    int32_t status = 0;
    std::string out;
    // The client learns of the loss from this failing call, which is itself not retried: its
    // status is a failure.
    client_->ExecCommand(5001, "<in/>", &out, &status);
    EXPECT_EQ(status, ombrel_status::kNoReply);
  });

  FakeOmbrelService* back = nullptr;
  // Waits up to about 10 seconds (1000 times 10 ms) for both conditions, because a new service
  // object can exist before the client has finished connecting to it. The old service is used just
  // as an address to compare with.
  for (int i = 0; i < 1000 && (back == nullptr || !client_->connected()); ++i) {
    Sleep(10);
    if (registration_->service() != gone) back = registration_->service();
  }
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(client_->connected());
  service_ = back;
  // The event log heard of it: once lost, once back.
  std::vector<std::string> system_lines;
  // The notice may arrive after connected() turns true, so this waits up to about 5 seconds more.
  // Taking empties the log, so the lines are gathered across rounds.
  for (int i = 0; i < 500 && system_lines.size() < 2; ++i) {
    for (const std::string& line : TakeSystemLog()) system_lines.push_back(line);
    if (system_lines.size() < 2) Sleep(10);
  }
  ASSERT_EQ(system_lines.size(), 2u);
  EXPECT_EQ(system_lines[0],
            "W Lost the Ombrel service: no scanner events are logged until it is back");
  // Just the start is compared, as the rest of the line varies from run to run.
  EXPECT_EQ(system_lines[1].rfind("N The Ombrel service is back after ", 0), 0u)
      << system_lines[1];
  std::vector<FakeOmbrelCall> calls = Calls();
  // Exactly two calls: Open, then the registration. Neither of the 5001 commands sent earlier was
  // repeated.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Open");
  EXPECT_EQ(calls[0].scanner_types, (std::vector<int>{1, 2}));
  EXPECT_EQ(calls[1].method, "ExecCommand");
  EXPECT_EQ(calls[1].opcode, 1001);
  // Widening character by character is enough because the registration text is plain ASCII.
  EXPECT_EQ(calls[1].in_xml, std::u16string(registration.begin(), registration.end()));

  BSTR text = SysAllocString(L"<scandata/>");
  // The event arrives although the test did nothing to reconnect the sink to the new service.
  EXPECT_EQ(back->Fire(3, {I2(1), BstrRef(&text)}), S_OK);
  EXPECT_EQ(handler_.Take(), std::vector<std::string>{"Barcode 1 [<scandata/>]"});
  SysFreeString(text);
  OnWorker([&] {
    int32_t status = 77;
    std::string out;
    EXPECT_EQ(client_->ExecCommand(5001, "<in/>", &out, &status), 0);
    EXPECT_EQ(status, 0);
  });
}

TEST_F(WindowsOmbrelTest, EventsReachTheirHandlerOperationsOnTheApartmentThread) {
  BSTR text = SysAllocString(L"<scandata>\u0141</scandata>");
  BSTR null_text = nullptr;
  struct Case {
    DISPID id;
    std::vector<VARIANT> arguments;
    std::vector<std::string> expected;
  };
  // Each row gives an event id, its arguments and the expected lines. The Io event keeps the low
  // byte of its value: 300 is 256 + 44, hence 44, and -1 has all bits set, hence 255. Ids 11 and 0
  // have no handler operation; they are accepted with S_OK and record nothing.
  const Case cases[] = {
      {3, {I2(1), BstrRef(&text)}, {"Barcode 1 [<scandata>A</scandata>]"}},
      {4, {I2(0), BstrRef(&text)}, {"PnP 0 [<scandata>A</scandata>]"}},
      {5, {I2(2), BstrRef(&null_text)}, {"CommandResponse 2 []"}},
      {6, {I2(3), BstrRef(&null_text)}, {"ScanRmd 3 []"}},
      {8, {I2(4), BstrRef(&null_text)}, {"Notification 4 []"}},
      {7, {I2(1), I2(300)}, {"Io 1 [44]"}},
      {7, {I2(1), I4(-1)}, {"Io 1 [255]"}},  // coerced to 16 bits like a dispatch call
      {11, {I2(1), BstrRef(&text)}, {}},
      {0, {}, {}},
      {3, {I2(1)}, {}},  // too few arguments: refused, nothing read beyond
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const HRESULT hr = service_->Fire(c.id, c.arguments);
    EXPECT_EQ(hr, c.id == 3 && c.arguments.size() == 1 ? DISP_E_BADPARAMCOUNT : S_OK);
    EXPECT_EQ(handler_.Take(), c.expected);
  }
  // The handler's thread list is not emptied by Take(), so this covers the events of every row
  // above.
  for (unsigned long thread : handler_.threads) EXPECT_EQ(thread, client_->apartment_thread_id());
  SysFreeString(text);
}

TEST_F(WindowsOmbrelTest, ByteArrayEventsHandOnTheArraysDataAddress) {
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 4);
  void* storage = nullptr;
  // Access is used just to learn the data address. It stays the same after unaccess, as the array
  // owns its storage until it is destroyed.
  ASSERT_EQ(SafeArrayAccessData(bytes, &storage), S_OK);
  SafeArrayUnaccessData(bytes);
  VARIANT holder;
  VariantInit(&holder);
  V_VT(&holder) = VT_ARRAY | VT_UI1;
  // The variant now owns the array, so clearing the variant at the end frees both and no separate
  // destroy call is made.
  V_ARRAY(&holder) = bytes;
  VARIANT empty_holder;
  VariantInit(&empty_holder);
  BSTR empty_text = SysAllocString(L"");

  EXPECT_EQ(service_->Fire(1, {I2(1), I4(4), I2(2), VariantRef(&holder), BstrRef(&empty_text)}),
            S_OK);
  // This holder has no array in it. The event is still delivered, with a null data pointer beside
  // the size of 4.
  EXPECT_EQ(service_->Fire(2, {I2(1), I4(4), VariantRef(&empty_holder), BstrRef(&empty_text)}),
            S_OK);
  EXPECT_EQ(service_->Fire(9, {I2(1), I4(4), I2(2), VariantRef(&holder), BstrRef(&empty_text)}),
            S_OK);
  EXPECT_EQ(service_->Fire(10, {I2(1), I4(4), I2(2), VariantRef(&holder), BstrRef(&empty_text)}),
            S_OK);
  EXPECT_EQ(handler_.Take(), (std::vector<std::string>{"Image 1 [4 2 ]", "Video 1 [4 0 ]",
                                                       "BinaryData 1 [4 2 ]",
                                                       "ParameterBarcode 1 [4 2 ]"}));
  // In firing order: the three events given the array hand on its own storage address, with no
  // copy in between, and the video event hands on null.
  EXPECT_EQ(handler_.data, (std::vector<const void*>{storage, nullptr, storage, storage}));
  SysFreeString(empty_text);
  VariantClear(&holder);
}

TEST_F(WindowsOmbrelTest, NamedArgumentsGoToTheirPositions) {
  BSTR text = SysAllocString(L"named");
  // Arguments passed by position are stored last first in DISPPARAMS. Naming each one gives its
  // position explicitly, so here they can stand in reading order.
  VARIANT arguments[2] = {I2(6), BstrRef(&text)};  // named: type at 0, text at 1
  DISPID positions[2] = {0, 1};
  DISPPARAMS params{arguments, positions, 2, 2};
  IDispatch* sink = service_->sink();
  // Invoked directly: the sink takes no lock and these calls are one at a time.
  EXPECT_EQ(sink->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(handler_.Take(), std::vector<std::string>{"Barcode 6 [named]"});
  // Position 8 is beyond the parameters of this event, so the call must be refused before the
  // handler runs.
  DISPID beyond[2] = {0, 8};
  DISPPARAMS too_far{arguments, beyond, 2, 2};
  EXPECT_EQ(sink->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &too_far, nullptr, nullptr, nullptr),
            E_FAIL);
  EXPECT_TRUE(handler_.Take().empty());
  SysFreeString(text);
}

TEST_F(WindowsOmbrelTest, HandlerMayCallTheServiceAndANestedEventWaitsForIt) {
  BSTR attach = SysAllocString(L"attach");
  BSTR nested = SysAllocString(L"nested");
  // The service fires a barcode event while it answers the handler's call.
  service_->during_get_scanners = [&] {
    service_->FireHere(3, {I2(1), BstrRef(&nested)});
  };
  std::vector<std::string> order;
  handler_.on_event = [&](const std::string& line) {
    order.push_back("begin " + line);
    // The service is called just for the PnP event. Calling it for the barcode event too would
    // fire another nested event each time.
    if (line.rfind("PnP", 0) == 0) {
      uint16_t count = 0;
      std::vector<int32_t> ids;
      std::string xml;
      int32_t status = 77;
      EXPECT_EQ(client_->GetScanners(&count, &ids, &xml, &status), 0);
      EXPECT_EQ(status, 0);
    }
    order.push_back("end " + line);
  };
  EXPECT_EQ(service_->Fire(4, {I2(0), BstrRef(&attach)}), S_OK);
  // The barcode event begins after the PnP handler has ended, although it was fired during it, and
  // it is finished by the time Fire returns.
  EXPECT_EQ(order, (std::vector<std::string>{"begin PnP 0 [attach]", "end PnP 0 [attach]",
                                             "begin Barcode 1 [nested]",
                                             "end Barcode 1 [nested]"}));
  ASSERT_EQ(Calls().size(), 1u);
  // The handler's own call is made from the apartment thread, where events are delivered, and
  // still succeeds without a deadlock.
  EXPECT_EQ(Calls()[0].thread_id, client_->apartment_thread_id());
  SysFreeString(attach);
  SysFreeString(nested);
}

TEST(WindowsOmbrelStartTest, ServiceThatCannotBeCreatedEndsConstructionAndFailsEveryCall) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  OmbrelComIds ids = TestIds();
  // Flips the low 16 bits of Data1, turning 3C0A1E52 into 3C0AE1AD, so creating the class fails.
  ids.service_class.Data1 ^= 0xFFFF;  // registered nowhere
  RecordingHandler handler;
  {
    // The inner block destroys the client before CoUninitialize runs. The constructor has to
    // return even though there is nothing to connect to.
    WindowsOmbrel client(&handler, ids, std::chrono::seconds(30));
    EXPECT_FALSE(client.connected());
    std::thread([&] {
      int32_t status = 0;
      std::string out = "kept?";
      EXPECT_NE(client.ExecCommand(5001, "<in/>", &out, &status), 0);
      EXPECT_EQ(status, ombrel_status::kNotConnected);
    }).join();
  }
  CoUninitialize();
}

// A service that can be created only after the client started: the client
// connects by itself and makes the Open that never reached a service.
TEST(WindowsOmbrelStartTest, ServiceThatAppearsLaterIsConnectedAndOpened) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  OmbrelComIds ids = TestIds();
  // Turns 3C0A1E52 into 3C0A4408, an id of this test's own that stays unregistered until the
  // registration below.
  ids.service_class.Data1 ^= 0x5A5A;
  RecordingHandler handler;
  {
    WindowsOmbrel client(&handler, ids, std::chrono::seconds(30), std::chrono::milliseconds(50));
    EXPECT_FALSE(client.connected());
    std::thread([&] {
      int32_t status = 0;
      // Fails for the caller, but the client keeps the scanner types so that it can open the
      // service once there is one.
      client.Open({3}, &status);
      EXPECT_EQ(status, ombrel_status::kNotConnected);
    }).join();

    FakeOmbrelRegistration registration(ids);
    ASSERT_TRUE(registration.registered());
    // Polls for up to about 10 seconds while the client retries by itself; the test makes no call
    // that could prompt it.
    for (int i = 0; i < 1000 && !client.connected(); ++i) Sleep(10);
    ASSERT_TRUE(client.connected());
    FakeOmbrelService* service = registration.service();
    ASSERT_NE(service, nullptr);
    std::lock_guard<std::mutex> lock(service->mutex);
    // Exactly one call: the failed Open reached no service, so the one the client makes after
    // connecting is the first the fake sees.
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].method, "Open");
    EXPECT_EQ(service->calls[0].scanner_types, std::vector<int>{3});
  }
  CoUninitialize();
}

}  // namespace
