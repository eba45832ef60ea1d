/*
 * Stands in for a COM service inside the test process. A registration object puts a class factory
 * into COM; a creation request then reaches the factory, which builds a service, lets the test
 * prepare it and keeps a reference to it. The five scanner methods first record their arguments
 * and thread, then answer from scripted fields under the same mutex. Events travel the other way:
 * Advise stores the sink and makes a hidden window on the calling thread, and Fire sends a job to
 * that window so that the sink runs there. Advise therefore has to come before Fire, and Unadvise
 * ends the path.
 */
#include "tests/unit/windows/fake_com_ombrel.h"

#include <windows.h>

#include <oleauto.h>
#include <olectl.h>

#include <utility>

namespace {

constexpr UINT kRunJob = WM_APP + 1;
constexpr const wchar_t* kFireWindowClass = L"tavrin_fake_ombrel_fire";

// Runs on the thread that created the window. The job's address arrives in lparam and points at
// the sender's own std::function, so kRunJob must be sent, not posted: a posted message could be
// handled after that object is gone.
LRESULT CALLBACK FireWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunJob) {
    (*reinterpret_cast<std::function<void()>*>(lparam))();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND MakeFireWindow() {
  // A window class can be registered once per process under a given name, so the static
  // initializer does it on the first call and later windows reuse it.
  static const ATOM atom = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &FireWindowProcedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kFireWindowClass;
    return RegisterClassExW(&window_class);
  }();
  (void)atom;
  // HWND_MESSAGE makes a message-only window: it is invisible and gets no broadcasts, yet it still
  // receives messages sent to its handle.
  return CreateWindowExW(0, kFireWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

std::u16string FromBstr(BSTR text) {
  // A null BSTR means an empty string by convention. Taking the length from SysStringLen keeps
  // embedded null characters.
  if (text == nullptr) return std::u16string();
  return std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text));
}

}  // namespace

// The free-threaded marshaler, told that every destination is this process.
// COM hands a class object registered for local servers out through a
// stream marshalled for another process; the service lives in this test
// process, so its raw pointer is all any apartment here needs, whatever
// context COM names.
class ForcedInProcessMarshal final : public IMarshal {
 public:
  // Takes no reference on either pointer. The outer object owns this one and deletes it before
  // releasing the free-threaded marshaler, so both outlive it.
  ForcedInProcessMarshal(IUnknown* outer, IUnknown* free_threaded)
      : outer_(outer), free_threaded_(free_threaded) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    return outer_->QueryInterface(iid, object);
  }
  // Counting on the outer object lets an IMarshal pointer keep the whole object alive; this object
  // has no count of its own.
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }
  // The unnamed DWORD is the destination context chosen by COM. It is dropped here and in the next
  // two methods, and MSHCTX_INPROC is passed on instead. The three must agree, since class, size
  // and stream data describe one and the same marshalling.
  HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID iid, void* object, DWORD, void* reserved,
                                              DWORD flags, CLSID* clsid) override {
    return Inner()->GetUnmarshalClass(iid, object, MSHCTX_INPROC, reserved, flags, clsid);
  }
  HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID iid, void* object, DWORD, void* reserved,
                                              DWORD flags, DWORD* size) override {
    return Inner()->GetMarshalSizeMax(iid, object, MSHCTX_INPROC, reserved, flags, size);
  }
  HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* stream, REFIID iid, void* object, DWORD,
                                             void* reserved, DWORD flags) override {
    return Inner()->MarshalInterface(stream, iid, object, MSHCTX_INPROC, reserved, flags);
  }
  HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* stream, REFIID iid,
                                               void** object) override {
    return Inner()->UnmarshalInterface(stream, iid, object);
  }
  HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* stream) override {
    return Inner()->ReleaseMarshalData(stream);
  }
  HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD reserved) override {
    return Inner()->DisconnectObject(reserved);
  }

 private:
  // Fetches the marshaler's IMarshal on first use and caches it. That query adds a reference to
  // the outer object; keeping it would make the object hold itself alive, so it is given back at
  // once and inner_ is a borrowed pointer.
  IMarshal* Inner() {
    if (inner_ == nullptr) {
      free_threaded_->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&inner_));
      // The free-threaded marshaler's interfaces count on the outer object.
      if (inner_ != nullptr) outer_->Release();
    }
    return inner_;
  }
  IUnknown* outer_;
  IUnknown* free_threaded_;
  IMarshal* inner_ = nullptr;
};

VARIANT I2(SHORT value) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I2;
  V_I2(&v) = value;
  return v;
}

VARIANT I4(LONG value) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I4;
  V_I4(&v) = value;
  return v;
}

// The variant borrows the caller's BSTR slot and owns nothing, so the slot must stay valid until
// the event has been delivered.
VARIANT BstrRef(BSTR* text) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR | VT_BYREF;
  V_BSTRREF(&v) = text;
  return v;
}

VARIANT VariantRef(VARIANT* inner) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_VARIANT | VT_BYREF;
  V_VARIANTREF(&v) = inner;
  return v;
}

FakeOmbrelService::FakeOmbrelService(const OmbrelComIds& ids) : ids_(ids) {
  // The cast to IOmbrel picks one of the several IUnknown bases, the same one that QueryInterface
  // returns for IID_IUnknown.
  CoCreateFreeThreadedMarshaler(static_cast<IOmbrel*>(this), &free_threaded_marshaler_);
  marshal_ = new ForcedInProcessMarshal(static_cast<IOmbrel*>(this), free_threaded_marshaler_);
}

FakeOmbrelService::~FakeOmbrelService() {
  // Deleted through its concrete type because IMarshal has no virtual destructor.
  delete static_cast<ForcedInProcessMarshal*>(marshal_);
  if (free_threaded_marshaler_ != nullptr) free_threaded_marshaler_->Release();
}

// Each interface needs its own cast, as the bases have separate vtables. IMarshal is answered with
// the helper object, whose count is this object's, so the one AddRef below fits every branch.
HRESULT FakeOmbrelService::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
      IsEqualIID(iid, ids_.ombrel)) {
    *object = static_cast<IOmbrel*>(this);
  } else if (IsEqualIID(iid, IID_IConnectionPointContainer)) {
    *object = static_cast<IConnectionPointContainer*>(this);
  } else if (IsEqualIID(iid, IID_IConnectionPoint)) {
    *object = static_cast<IConnectionPoint*>(this);
  } else if (IsEqualIID(iid, IID_IMarshal) && free_threaded_marshaler_ != nullptr) {
    *object = static_cast<IMarshal*>(marshal_);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG FakeOmbrelService::AddRef() { return ++references_; }

ULONG FakeOmbrelService::Release() {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

// Takes the mutex itself, so callers must not hold it: std::mutex is not recursive. That is why
// the methods call this first and lock again for their answer.
void FakeOmbrelService::Record(FakeOmbrelCall call) {
  call.thread_id = GetCurrentThreadId();
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back(std::move(call));
}

HRESULT FakeOmbrelService::Open(LONG reserved, SAFEARRAY* types, SHORT count, LONG* out_status) {
  FakeOmbrelCall call;
  call.method = "Open";
  call.opcode = reserved;
  // Reads indexes 0 to count - 1 and skips elements that cannot be read. With count 3 and a
  // two-element array, two types are recorded.
  for (LONG i = 0; i < count; ++i) {
    SHORT type = 0;
    if (SUCCEEDED(SafeArrayGetElement(types, &i, &type))) call.scanner_types.push_back(type);
  }
  Record(std::move(call));
  std::lock_guard<std::mutex> lock(mutex);
  *out_status = status;
  return method_result;
}

HRESULT FakeOmbrelService::Close(LONG reserved, LONG* out_status) {
  FakeOmbrelCall call;
  call.method = "Close";
  call.opcode = reserved;
  Record(std::move(call));
  std::lock_guard<std::mutex> lock(mutex);
  *out_status = status;
  return method_result;
}

HRESULT FakeOmbrelService::GetScanners(SHORT* count, SAFEARRAY* ids, BSTR* xml,
                                       LONG* out_status) {
  FakeOmbrelCall call;
  call.method = "GetScanners";
  call.xml_was_empty = *xml != nullptr && SysStringLen(*xml) == 0;
  // Starting at -1 gives size 0 when no bound is obtained. For a zero-based array, an upper bound
  // of 254 gives 255 elements.
  LONG upper = -1;
  SafeArrayGetUBound(ids, 1, &upper);
  call.array_size = upper + 1;
  Record(std::move(call));
  std::function<void()> during;
  {
    // The hook is copied under the lock and run without it, so it can change the script or make
    // calls that record themselves. The answer below is read afterwards and sees such changes.
    std::lock_guard<std::mutex> lock(mutex);
    during = during_get_scanners;
  }
  if (during) during();
  std::lock_guard<std::mutex> lock(mutex);
  // A failing result returns before any output is written; Open, Close and SubmitCommand set the
  // status even then.
  if (method_result != S_OK && FAILED(method_result)) return method_result;
  // The ids written and the count reported are independent: two ids with scanner_count 5 fill two
  // elements and report 5. With scanner_count -1 the report is 2.
  for (LONG i = 0; i < static_cast<LONG>(scanner_ids.size()); ++i) {
    SafeArrayPutElement(ids, &i, &scanner_ids[i]);
  }
  *count = scanner_count >= 0 ? scanner_count : static_cast<SHORT>(scanner_ids.size());
  if (scanners_xml != nullptr) {
    // The string is an in/out argument, so the caller's BSTR is freed before its slot is
    // overwritten.
    SysFreeString(*xml);
    *xml = SysAllocString(scanners_xml);
  }
  *out_status = status;
  return method_result;
}

HRESULT FakeOmbrelService::ExecCommand(LONG opcode, BSTR* in_xml, BSTR* out_xml,
                                       LONG* out_status) {
  FakeOmbrelCall call;
  call.method = "ExecCommand";
  call.opcode = opcode;
  call.in_xml = FromBstr(*in_xml);
  call.out_xml_was_null = *out_xml == nullptr;
  Record(std::move(call));
  std::lock_guard<std::mutex> lock(mutex);
  if (FAILED(method_result)) return method_result;
  // With exec_out_null set, the caller's slot keeps what it held on entry.
  if (!exec_out_null) {
    *out_xml = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(exec_out_xml.data()),
                                 static_cast<UINT>(exec_out_xml.size()));
  }
  *out_status = status;
  return method_result;
}

HRESULT FakeOmbrelService::SubmitCommand(LONG opcode, BSTR* in_xml, LONG* out_status) {
  FakeOmbrelCall call;
  call.method = "SubmitCommand";
  call.opcode = opcode;
  call.in_xml = FromBstr(*in_xml);
  Record(std::move(call));
  std::lock_guard<std::mutex> lock(mutex);
  *out_status = status;
  return method_result;
}

HRESULT FakeOmbrelService::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  if (!IsEqualIID(iid, ids_.ombrel_events)) return CONNECT_E_NOCONNECTION;
  *point = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

HRESULT FakeOmbrelService::GetConnectionInterface(IID* iid) {
  *iid = ids_.ombrel_events;
  return S_OK;
}

HRESULT FakeOmbrelService::GetConnectionPointContainer(IConnectionPointContainer** container) {
  *container = static_cast<IConnectionPointContainer*>(this);
  AddRef();
  return S_OK;
}

// Accepts one sink at a time, under the fixed cookie 1. The reference gained by the query is held
// in sink_ until Unadvise.
HRESULT FakeOmbrelService::Advise(IUnknown* sink, DWORD* cookie) {
  if (sink_ != nullptr) return CONNECT_E_ADVISELIMIT;
  // As a real connection point does: the sink must answer the events
  // interface.
  IDispatch* dispatch = nullptr;
  if (FAILED(sink->QueryInterface(ids_.ombrel_events, reinterpret_cast<void**>(&dispatch)))) {
    return CONNECT_E_CANNOTCONNECT;
  }
  sink_ = dispatch;
  advising_thread_ = GetCurrentThreadId();
  // The window belongs to the thread that creates it, which is what brings Fire's jobs back to the
  // advising thread.
  fire_window_ = MakeFireWindow();
  *cookie = 1;
  return S_OK;
}

// Must run on the advising thread, because DestroyWindow fails for a window of another thread.
HRESULT FakeOmbrelService::Unadvise(DWORD cookie) {
  if (cookie != 1 || sink_ == nullptr) return CONNECT_E_NOCONNECTION;
  sink_->Release();
  sink_ = nullptr;
  if (fire_window_ != nullptr) DestroyWindow(static_cast<HWND>(fire_window_));
  fire_window_ = nullptr;
  return S_OK;
}

HRESULT FakeOmbrelService::FireHere(DISPID id, std::vector<VARIANT> arguments) {
  if (sink_ == nullptr) return E_UNEXPECTED;
  // DISPPARAMS holds arguments last first: {a, b, c} is passed as {c, b, a}.
  std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  VARIANT result;
  VariantInit(&result);
  return sink_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                       nullptr, nullptr);
}

HRESULT FakeOmbrelService::Fire(DISPID id, std::vector<VARIANT> arguments) {
  if (fire_window_ == nullptr) return E_UNEXPECTED;
  HRESULT hr = E_UNEXPECTED;
  std::function<void()> job = [&] { hr = FireHere(id, std::move(arguments)); };
  // SendMessageW returns after the job has run, so the captured references stay valid and hr holds
  // the sink's answer. From another thread, this waits until the advising thread handles sent
  // messages.
  SendMessageW(static_cast<HWND>(fire_window_), kRunJob, 0, reinterpret_cast<LPARAM>(&job));
  return hr;
}

class FakeOmbrelRegistration::Factory final : public IClassFactory {
 public:
  Factory(const OmbrelComIds& ids, FakeOmbrelRegistration& owner) : ids_(ids), owner_(owner) {
    CoCreateFreeThreadedMarshaler(this, &free_threaded_marshaler_);
    marshal_ = new ForcedInProcessMarshal(this, free_threaded_marshaler_);
  }
  ~Factory() {
    delete marshal_;
    if (last_ != nullptr) last_->Release();
    if (free_threaded_marshaler_ != nullptr) free_threaded_marshaler_->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    if (IsEqualIID(iid, IID_IMarshal) && free_threaded_marshaler_ != nullptr) {
      *object = static_cast<IMarshal*>(marshal_);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The new service starts with one reference, which last_ takes over; the query adds the
    // client's. The test can thus still inspect the service after the client lets go, until the
    // next creation or the factory's end.
    auto* service = new FakeOmbrelService(ids_);
    if (owner_.prepare) owner_.prepare(*service);
    const HRESULT hr = service->QueryInterface(iid, object);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (last_ != nullptr) last_->Release();
      last_ = service;  // keeps the first reference
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  // Returns a borrowed pointer without adding a reference.
  FakeOmbrelService* last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  OmbrelComIds ids_;
  FakeOmbrelRegistration& owner_;
  std::atomic<ULONG> references_{1};
  IUnknown* free_threaded_marshaler_ = nullptr;
  ForcedInProcessMarshal* marshal_ = nullptr;
  std::mutex mutex_;
  FakeOmbrelService* last_ = nullptr;
};

FakeOmbrelRegistration::FakeOmbrelRegistration(const OmbrelComIds& ids)
    : factory_(new Factory(ids, *this)) {
  if (FAILED(CoRegisterClassObject(ids.service_class, factory_,
                                   CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie_))) {
    // Cookie 0 marks a failed registration, which registered() reports and the destructor checks.
    cookie_ = 0;
  }
}

FakeOmbrelRegistration::~FakeOmbrelRegistration() {
  // Revoking first makes COM drop its reference to the factory, which refers back to this object;
  // then the registration's own reference goes.
  if (cookie_ != 0) CoRevokeClassObject(cookie_);
  factory_->Release();
}

FakeOmbrelService* FakeOmbrelRegistration::service() { return factory_->last(); }
