#include "service/com/windows_ombrel.h"

#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>

#include <algorithm>
#include <new>
#include <utility>

#include "utils/source_log.h"

#include "service/com/com_event_sink.h"
#include "service/event_sink.h"
#include "service/ombrel_event_handler.h"

namespace {

constexpr HRESULT kNotReady = E_UNEXPECTED;  // no service object, or no stream

// Wakes the apartment thread to reconnect at once.
constexpr UINT kWakeUp = WM_APP + 1;


// The event registrations, which a reconnection repeats.
constexpr int32_t kOpcodeRegisterForEvents = 1001;
constexpr int32_t kOpcodeUnregisterForEvents = 1002;

int16_t Low16(HRESULT hr) { return static_cast<int16_t>(static_cast<uint32_t>(hr) & 0xFFFF); }

// Failures of the call's transport rather than of the service's work: the
// server process is gone or unreachable.
bool IsTransportFailure(HRESULT hr) {
  if (SUCCEEDED(hr)) return false;
  return HRESULT_FACILITY(hr) == FACILITY_RPC || hr == CO_E_OBJNOTCONNECTED ||
         hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
         hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) ||
         hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE);
}

// Owns a BSTR for one call; the service may replace what it points to.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(BSTR text) : text_(text) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text_); }
  BSTR* address() { return &text_; }
  BSTR get() const { return text_; }

 private:
  BSTR text_ = nullptr;
};

// Owns a SAFEARRAY for one call.
struct SafeArrayDeleter {
  void operator()(SAFEARRAY* array) const { SafeArrayDestroy(array); }
};
using SafeArrayPtr = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;

// Agent text to service text: up to the first zero byte, through the
// thread's ANSI code page.
BSTR ToServiceText(const std::string& text) {
  const int length = static_cast<int>(text.find('\0') == std::string::npos ? text.size()
                                                                           : text.find('\0'));
  if (length == 0) {
    // MultiByteToWideChar reports an empty text as a failure.
    BSTR empty = SysAllocStringLen(nullptr, 0);
    if (empty == nullptr) throw std::bad_alloc();
    return empty;
  }
  const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), length, nullptr, 0);
  if (units <= 0) throw std::bad_alloc();
  BSTR converted = SysAllocStringLen(nullptr, static_cast<UINT>(units));
  if (converted == nullptr) throw std::bad_alloc();
  if (MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), length, converted, units) != units) {
    SysFreeString(converted);
    throw std::bad_alloc();
  }
  return converted;
}

// Service text to agent text: one byte per UTF-16 unit (its low 8 bits), cut
// at the first zero unit; null is empty. The event sink narrows the same way.
std::string ToAgentText(BSTR text) {
  if (text == nullptr) return std::string();
  EventText wide;
  wide.value = std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text));
  return NarrowServiceText(wide);
}

SafeArrayPtr MakeShortArray(ULONG elements) {
  SafeArrayPtr array(SafeArrayCreateVector(VT_I2, 0, elements));
  if (!array) throw std::bad_alloc();
  return array;
}

}  // namespace

// What the apartment thread holds: the service object and the connection.
struct WindowsOmbrel::Apartment {
  IOmbrel* ombrel = nullptr;
  IConnectionPoint* point = nullptr;
  std::unique_ptr<ComEventSink> sink;
};

std::unique_ptr<Ombrel> CreateOmbrel(OmbrelEventHandler* handler) {
  return std::make_unique<WindowsOmbrel>(handler, ConfiguredOmbrelComIds());
}

WindowsOmbrel::WindowsOmbrel(OmbrelEventHandler* handler, const OmbrelComIds& ids,
                             std::chrono::milliseconds ready_timeout,
                             std::chrono::milliseconds probe_interval)
    : handler_(handler),
      ids_(ids),
      probe_interval_(probe_interval),
      apartment_(std::make_unique<Apartment>()) {
  ready_event_ = CreateEventA(nullptr, FALSE, FALSE, kReadyEventName);
  DWORD thread_id = 0;
  apartment_thread_ = CreateThread(nullptr, 0, &WindowsOmbrel::ApartmentMain, this, 0, &thread_id);
  apartment_thread_id_ = thread_id;
  if (apartment_thread_ == nullptr) {
    failed_.store(true);
    return;
  }

  // Waits for the thread's word: ready, failed (the thread ends), or the
  // time-out. A signal of the named event by another holder of the name
  // only makes the loop look again.
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
  while (!connected_.load() && !failed_.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Too late: whatever the thread achieves from now on is not used.
      failed_.store(true);
      break;
    }
    HANDLE handles[2] = {apartment_thread_, ready_event_};
    const DWORD count = ready_event_ != nullptr ? 2 : 1;
    const DWORD wait = static_cast<DWORD>(std::min<long long>(left.count(), 100));
    if (WaitForMultipleObjects(count, handles, FALSE, wait) == WAIT_OBJECT_0) {
      // The thread ended without getting ready.
      failed_.store(!connected_.load());
      break;
    }
  }
}

WindowsOmbrel::~WindowsOmbrel() {
  if (apartment_thread_ != nullptr) {
    // The thread made its message queue before it could be waited for, so
    // the quit message finds it (or the thread has ended already).
    PostThreadMessageA(apartment_thread_id_, WM_QUIT, 0, 0);
    WaitForSingleObject(apartment_thread_, INFINITE);
    CloseHandle(apartment_thread_);
  }
  if (ready_event_ != nullptr) CloseHandle(ready_event_);
}

unsigned long __stdcall WindowsOmbrel::ApartmentMain(void* self) {
  static_cast<WindowsOmbrel*>(self)->RunApartment();
  return 0;
}

void WindowsOmbrel::RunApartment() {
  MSG message;
  // The message queue exists from here on: the destructor's quit message
  // cannot get lost.
  PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

  const HRESULT entered = CoInitialize(nullptr);
  if (FAILED(entered)) {
    start_result_.store(entered);
    failed_.store(true);
    return;
  }

  const HRESULT hr = Connect();
  if (FAILED(hr)) {
    // Construction ends here; the ticks below go on trying.
    start_result_.store(hr);
    failed_.store(true);
  } else {
    connected_.store(true);
    presence_.Present();
    if (ready_event_ != nullptr) SetEvent(ready_event_);
  }

  // The service's calls into the sink arrive through this loop, and the
  // ticks that watch the connection. Only the destructor's quit message
  // ends it.
  const UINT_PTR timer = SetTimer(nullptr, 0, static_cast<UINT>(probe_interval_.count()), nullptr);
  BOOL result;
  while ((result = GetMessageA(&message, nullptr, 0, 0)) != 0) {
    if (result == -1) continue;
    if (message.hwnd == nullptr && (message.message == WM_TIMER || message.message == kWakeUp)) {
      Maintain();
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  if (timer != 0) KillTimer(nullptr, timer);
  ReleaseService(/*withdraw_sink=*/true);
  {
    std::lock_guard<std::mutex> lock(call_mutex_);
    if (stream_ != nullptr) {
      // Unmarshals to release the marshalled reference it holds.
      IOmbrel* held = nullptr;
      if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream_, ids_.ombrel,
                                                   reinterpret_cast<void**>(&held)))) {
        held->Release();
      }
      stream_ = nullptr;
    }
  }
  CoUninitialize();
}

long WindowsOmbrel::Connect() {
  Apartment& a = *apartment_;
  HRESULT hr = CoCreateInstance(ids_.service_class, nullptr, CLSCTX_ALL, ids_.ombrel,
                                reinterpret_cast<void**>(&a.ombrel));
  if (SUCCEEDED(hr)) {
    std::lock_guard<std::mutex> lock(call_mutex_);
    if (stream_ != nullptr) stream_->Release();  // marshalled from a service that is gone
    stream_ = nullptr;
    hr = CoMarshalInterThreadInterfaceInStream(ids_.ombrel, a.ombrel, &stream_);
  }
  if (SUCCEEDED(hr)) {
    // One sink for the client's life: a reconnection advises it again.
    if (!a.sink) a.sink = std::make_unique<ComEventSink>(handler_, ids_.ombrel_events);
    a.sink->cookie = ComEventSink::kNotConnected;
    IConnectionPointContainer* container = nullptr;
    hr = a.ombrel->QueryInterface(IID_IConnectionPointContainer,
                                  reinterpret_cast<void**>(&container));
    if (SUCCEEDED(hr)) {
      hr = container->FindConnectionPoint(ids_.ombrel_events, &a.point);
      container->Release();
    }
    if (SUCCEEDED(hr)) hr = a.point->Advise(a.sink.get(), &a.sink->cookie);
  }
  if (FAILED(hr)) {
    ReleaseService(/*withdraw_sink=*/true);
    std::lock_guard<std::mutex> lock(call_mutex_);
    if (stream_ != nullptr) stream_->Release();
    stream_ = nullptr;
  }
  return hr;
}

void WindowsOmbrel::ReleaseService(bool withdraw_sink) {
  Apartment& a = *apartment_;
  if (a.point != nullptr) {
    if (withdraw_sink && a.sink && a.sink->cookie != ComEventSink::kNotConnected) {
      a.point->Unadvise(a.sink->cookie);
    }
    a.point->Release();
    a.point = nullptr;
  }
  if (a.sink) a.sink->cookie = ComEventSink::kNotConnected;
  if (a.ombrel != nullptr) {
    a.ombrel->Release();
    a.ombrel = nullptr;
  }
}

void WindowsOmbrel::MarkLost() {
  if (connected_.exchange(false)) {
    TAVRIN_LOG(spdlog::level::warn, "WindowsOmbrel", "Lost the Ombrel service; reconnecting");
    presence_.Absent();
  }
  // The stream holds the lost service's interface: nothing to hand out.
  if (stream_ != nullptr) stream_->Release();
  stream_ = nullptr;
  PostThreadMessageA(apartment_thread_id_, kWakeUp, 0, 0);
}

void WindowsOmbrel::Maintain() {
  Apartment& a = *apartment_;
  // A tick that COM's wait for an outgoing call dispatched inside a handler,
  // or inside this function, waits for the next one.
  if (maintaining_ || (a.sink && a.sink->busy())) return;
  maintaining_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{maintaining_};

  if (connected_.load() && a.ombrel != nullptr) {
    // One round trip that changes nothing (a query for an unknown interface
    // would not do: a proxy may answer it without asking). Whatever the
    // service answers, only a service process that is gone makes it fail in
    // transport.
    UINT count = 0;
    const HRESULT hr = a.ombrel->GetTypeInfoCount(&count);
    if (IsTransportFailure(hr)) {
      std::lock_guard<std::mutex> lock(call_mutex_);
      MarkLost();
    }
  }
  if (connected_.load()) return;

  ReleaseService(/*withdraw_sink=*/false);
  const HRESULT hr = Connect();
  if (FAILED(hr)) return;
  // Events that the service sends while Open and the registrations are
  // repeated wait: a handler would take the call mutex that Replay holds.
  a.sink->Defer();
  {
    std::lock_guard<std::mutex> lock(call_mutex_);
    Replay();
    connected_.store(true);
  }
  failed_.store(false);
  start_result_.store(0);
  TAVRIN_LOG(spdlog::level::info, "WindowsOmbrel", "Connected to the Ombrel service again");
  presence_.Present();
  // On the apartment thread, where the events are handled too, and before
  // the events that waited: they belong to the new instance.
  try {
    if (handler_ != nullptr) handler_->OnServiceReturned();
  } catch (...) {
    TAVRIN_LOG(spdlog::level::debug, "WindowsOmbrel", "Handler of the service's return failed");
  }
  a.sink->Resume();
}

void WindowsOmbrel::Replay() {
  IOmbrel* ombrel = apartment_->ombrel;
  if (last_open_) {
    SafeArrayPtr types = MakeShortArray(static_cast<ULONG>(last_open_->size()));
    for (LONG i = 0; i < static_cast<LONG>(last_open_->size()); ++i) {
      SHORT type = (*last_open_)[static_cast<std::size_t>(i)];
      SafeArrayPutElement(types.get(), &i, &type);
    }
    LONG status = ombrel_status::kCallFailed;
    ombrel->Open(0, types.get(), static_cast<SHORT>(last_open_->size()), &status);
    TAVRIN_LOG(spdlog::level::debug, "WindowsOmbrel::Replay", "Open repeated. Status: {}",
               status);
  }
  for (const auto& [opcode, in_xml] : registrations_) {
    Bstr in(ToServiceText(in_xml));
    Bstr out;
    LONG status = ombrel_status::kCallFailed;
    ombrel->ExecCommand(opcode, in.address(), out.address(), &status);
    TAVRIN_LOG(spdlog::level::debug, "WindowsOmbrel::Replay", "Command {} repeated. Status: {}",
               opcode, status);
  }
}

void WindowsOmbrel::RememberOpen(const std::vector<int16_t>& types, int32_t status) {
  if (status == 0) last_open_ = types;
}

void WindowsOmbrel::RememberClose(int32_t status) {
  if (status != 0) return;
  last_open_.reset();
  registrations_.clear();
}

void WindowsOmbrel::RememberCommand(int32_t opcode, const std::string& in_xml, int32_t status) {
  if (status != 0 || (opcode != kOpcodeRegisterForEvents && opcode != kOpcodeUnregisterForEvents)) {
    return;
  }
  // A repeated command moves to the end: applying it last gives the same
  // registrations as the full history, and the list stays short.
  auto entry = std::make_pair(opcode, in_xml);
  registrations_.erase(std::remove(registrations_.begin(), registrations_.end(), entry),
                       registrations_.end());
  registrations_.push_back(std::move(entry));
}

template <typename Call, typename Remember>
int16_t WindowsOmbrel::CallService(int32_t* status, Call&& call, Remember&& remember) {
  // A thread that is in a multithreaded apartment cannot enter a
  // single-threaded one: fail without a call. A thread already in one keeps
  // a single initialisation (the extra one is undone at once).
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) {
    *status = ombrel_status::kNotConnected;
    return Low16(hr);
  }
  if (hr == S_FALSE) CoUninitialize();

  std::lock_guard<std::mutex> lock(call_mutex_);
  if (!connected_.load()) {
    *status = ombrel_status::kNotConnected;
    remember(/*answered=*/false);
    return Low16(kNotReady);
  }
  hr = kNotReady;
  IOmbrel* ombrel = nullptr;
  if (stream_ != nullptr) {
    IStream* stream = stream_;
    stream_ = nullptr;
    hr = CoGetInterfaceAndReleaseStream(stream, ids_.ombrel, reinterpret_cast<void**>(&ombrel));
  }
  if (FAILED(hr)) {
    // Unmarshalling asks the service process for a reference, so a service
    // that is gone shows here first. Either way the client has no interface
    // to hand out until it connects again.
    *status = ombrel_status::kNotConnected;
    remember(/*answered=*/false);
    MarkLost();
    return Low16(hr);
  }

  // Hands the proxy back in a new stream on every way out, exceptions
  // included, so that one failed conversion does not cut the client off.
  auto hand_back = [this, ombrel] {
    IStream* next = nullptr;
    const HRESULT result = CoMarshalInterThreadInterfaceInStream(ids_.ombrel, ombrel, &next);
    if (SUCCEEDED(result)) stream_ = next;
    ombrel->Release();
    return result;
  };
  HRESULT call_result = S_OK;
  try {
    call_result = call(ombrel);
  } catch (...) {
    hand_back();
    throw;
  }
  const HRESULT marshal_result = hand_back();
  if (FAILED(call_result)) {
  }
  if (IsTransportFailure(call_result)) {
    // Whatever the proxy left in *status is not the service's word.
    *status = ombrel_status::kNoReply;
    remember(/*answered=*/false);
    MarkLost();
  } else {
    remember(/*answered=*/true);
  }
  return Low16(marshal_result);
}

int16_t WindowsOmbrel::Open(std::vector<int32_t> scanner_types, int32_t* status) {
  SafeArrayPtr types = MakeShortArray(static_cast<ULONG>(scanner_types.size()));
  for (LONG i = 0; i < static_cast<LONG>(scanner_types.size()); ++i) {
    SHORT type = static_cast<SHORT>(scanner_types[i]);  // the low 16 bits
    SafeArrayPutElement(types.get(), &i, &type);
  }
  const SHORT count = static_cast<SHORT>(scanner_types.size());
  std::vector<int16_t> remembered(scanner_types.begin(), scanner_types.end());
  return CallService(
      status,
      [&](IOmbrel* ombrel) {
        return ombrel->Open(0, types.get(), count, reinterpret_cast<LONG*>(status));
      },
      [&](bool answered) { RememberOpen(remembered, answered ? *status : 0); });
}

int16_t WindowsOmbrel::Close(int32_t* status) {
  return CallService(
      status, [&](IOmbrel* ombrel) { return ombrel->Close(0, reinterpret_cast<LONG*>(status)); },
      [&](bool answered) {
        if (answered) RememberClose(*status);
      });
}

int16_t WindowsOmbrel::GetScanners(uint16_t* count, std::vector<int32_t>* scanner_ids,
                                   std::string* out_xml, int32_t* status) {
  SafeArrayPtr ids = MakeShortArray(kScannerIdCapacity);
  return CallService(status, [&](IOmbrel* ombrel) {
    Bstr xml(SysAllocStringLen(nullptr, 0));
    if (xml.get() == nullptr) throw std::bad_alloc();
    SHORT local_count = 0;
    const HRESULT hr =
        ombrel->GetScanners(&local_count, ids.get(), xml.address(), reinterpret_cast<LONG*>(status));
    *count = static_cast<uint16_t>(local_count);
    *out_xml = ToAgentText(xml.get());
    // Only as many ids as the array holds, whatever count the service gave.
    for (LONG i = 0; i < local_count && i < static_cast<LONG>(kScannerIdCapacity); ++i) {
      SHORT id = 0;
      if (FAILED(SafeArrayGetElement(ids.get(), &i, &id))) break;
      scanner_ids->push_back(static_cast<int32_t>(id));
    }
    return hr;
  }, [](bool) {});
}

int16_t WindowsOmbrel::ExecCommand(int32_t opcode, std::string in_xml, std::string* out_xml,
                                   int32_t* status) {
  Bstr in(ToServiceText(in_xml));
  return CallService(status, [&](IOmbrel* ombrel) {
    Bstr out;
    const HRESULT hr = ombrel->ExecCommand(opcode, in.address(), out.address(),
                                           reinterpret_cast<LONG*>(status));
    *out_xml = ToAgentText(out.get());
    return hr;
  }, [&](bool answered) { RememberCommand(opcode, in_xml, answered ? *status : 0); });
}

int16_t WindowsOmbrel::SubmitCommand(int32_t opcode, std::string in_xml, int32_t* status) {
  Bstr in(ToServiceText(in_xml));
  return CallService(
      status,
      [&](IOmbrel* ombrel) {
        return ombrel->SubmitCommand(opcode, in.address(), reinterpret_cast<LONG*>(status));
      },
      [](bool) {});
}
