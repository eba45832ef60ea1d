#include "service/com/windows_ombrel.h"

#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>

#include <algorithm>
#include <new>
#include <utility>

#include "service/com/com_event_sink.h"
#include "service/event_sink.h"

namespace {

constexpr HRESULT kNotReady = E_UNEXPECTED;  // no service object, or no stream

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
                             std::chrono::milliseconds ready_timeout)
    : handler_(handler), ids_(ids), apartment_(std::make_unique<Apartment>()) {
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
  Apartment& a = *apartment_;
  auto release_all = [&] {
    if (a.point != nullptr) {
      if (a.sink && a.sink->cookie != ComEventSink::kNotConnected) a.point->Unadvise(a.sink->cookie);
      a.point->Release();
      a.point = nullptr;
    }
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
    if (a.ombrel != nullptr) {
      a.ombrel->Release();
      a.ombrel = nullptr;
    }
  };

  HRESULT hr = CoCreateInstance(ids_.service_class, nullptr, CLSCTX_ALL, ids_.ombrel,
                                reinterpret_cast<void**>(&a.ombrel));
  if (SUCCEEDED(hr)) {
    std::lock_guard<std::mutex> lock(call_mutex_);
    hr = CoMarshalInterThreadInterfaceInStream(ids_.ombrel, a.ombrel, &stream_);
  }
  if (SUCCEEDED(hr)) {
    a.sink = std::make_unique<ComEventSink>(handler_, ids_.ombrel_events);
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
    start_result_.store(hr);
    release_all();
    CoUninitialize();
    failed_.store(true);
    return;
  }

  connected_.store(true);
  if (ready_event_ != nullptr) SetEvent(ready_event_);

  // The service's calls into the sink arrive through this loop. Only the
  // destructor's quit message ends it.
  BOOL result;
  while ((result = GetMessageA(&message, nullptr, 0, 0)) != 0) {
    if (result == -1) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  release_all();
  CoUninitialize();
}

template <typename Call>
int16_t WindowsOmbrel::CallService(int32_t* status, Call&& call) {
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
  if (!connected_.load() || failed_.load() || stream_ == nullptr) {
    *status = ombrel_status::kNotConnected;
    return Low16(kNotReady);
  }
  IStream* stream = stream_;
  stream_ = nullptr;
  IOmbrel* ombrel = nullptr;
  hr = CoGetInterfaceAndReleaseStream(stream, ids_.ombrel, reinterpret_cast<void**>(&ombrel));
  if (FAILED(hr)) {
    *status = ombrel_status::kNotConnected;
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
  if (IsTransportFailure(call_result)) *status = ombrel_status::kNoReply;
  const HRESULT marshal_result = hand_back();
  return Low16(marshal_result);
}

int16_t WindowsOmbrel::Open(std::vector<int32_t> scanner_types, int32_t* status) {
  SafeArrayPtr types = MakeShortArray(static_cast<ULONG>(scanner_types.size()));
  for (LONG i = 0; i < static_cast<LONG>(scanner_types.size()); ++i) {
    SHORT type = static_cast<SHORT>(scanner_types[i]);  // the low 16 bits
    SafeArrayPutElement(types.get(), &i, &type);
  }
  const SHORT count = static_cast<SHORT>(scanner_types.size());
  return CallService(status, [&](IOmbrel* ombrel) {
    return ombrel->Open(0, types.get(), count, reinterpret_cast<LONG*>(status));
  });
}

int16_t WindowsOmbrel::Close(int32_t* status) {
  return CallService(status, [&](IOmbrel* ombrel) {
    return ombrel->Close(0, reinterpret_cast<LONG*>(status));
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
  });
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
  });
}

int16_t WindowsOmbrel::SubmitCommand(int32_t opcode, std::string in_xml, int32_t* status) {
  Bstr in(ToServiceText(in_xml));
  return CallService(status, [&](IOmbrel* ombrel) {
    return ombrel->SubmitCommand(opcode, in.address(), reinterpret_cast<LONG*>(status));
  });
}
