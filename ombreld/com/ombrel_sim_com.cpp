// ombrel_sim_com.dll: the simulated scanners of ombreld behind a COM front
// end, for running the Windows agent without a scanner maker's service.
//
// An in-process server (ThreadingModel "Both", the free-threaded marshaler):
// the object lives in the apartment that creates it, answers IOmbrel from
// the simulated backend, and fires _IOmbrelEvents into the advised sink on
// the advising thread, through a message-only window of that thread.
//
// The scanners come from the file that the environment variable
// OMBREL_SIM_FILE names. Tests drive the simulation through the named pipe
// \\.\pipe\ombrel-sim (one command line per connection, answered "ok" or
// "error: ..."; see ombrel_sim_ctl):
//   scan ID DATA [SYMBOLOGY]     attach FILE     detach ID
//   firmware ID STEPS [FAIL_STATUS]
// Events go out only for the codes that a client registered (opcode 1001).

#include <windows.h>

#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>
#include <oleauto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ombreld/service_event.h"
#include "ombreld/service_status.h"
#include "ombreld/sim/sim_backend.h"
#include "service/com/ombrel_com.h"

namespace {

// Runs one simulated scanner backend per process and lets both COM clients and text commands act
// on it. A client gets a SimOmbrel from SimFactory, advises a sink and registers event codes
// through ExecCommand; the first Advise also starts the pipe thread. That thread parses each line
// in Run, changes the backend and passes the resulting events to Fire, which sends them to the
// window of each connection, where FireWindowProcedure calls the sink. One mutex in Simulation
// guards the backend, the code mask and the connections, and it must be free whenever events go
// out.
constexpr UINT kFireEvent = WM_APP + 1;
constexpr const wchar_t* kFireWindowClass = L"ombrel_sim_com_fire";
constexpr const char* kPipeName = "\\\\.\\pipe\\ombrel-sim";

// Set by DllMain when the process loads the DLL; MakeFireWindow needs it to register the window
// class and create windows.
HMODULE g_module = nullptr;

std::wstring WideFromNarrow(const std::string& text) {
  // The simulator's texts are ASCII or UTF-8; the service speaks UTF-16.
  if (text.empty()) return std::wstring();
  // With no output buffer the first call only returns the size needed, in UTF-16 units; the second
  // fills exactly that much. The byte count leaves out the terminator, so none lands in the
  // result. A length of zero would make the call fail, hence the early return above.
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

// Takes the length from the BSTR itself instead of searching for a terminator, so embedded null
// characters survive. A null BSTR and an empty one both give an empty string. The argument stays
// the caller's to free.
std::string NarrowFromBstr(BSTR text) {
  if (text == nullptr) return std::string();
  const int length = static_cast<int>(SysStringLen(text));
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), bytes, nullptr, nullptr);
  return narrow;
}

// The caller owns the result and has to free it or hand it on. Empty text gives an allocated BSTR
// of length zero, not a null pointer.
BSTR Bstr(const std::string& text) {
  const std::wstring wide = WideFromNarrow(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// These numbers are the dispatch ids that FireInto passes to the sink's Invoke, so they must match
// the client's event interface. Zero comes back only for a value outside the listed kinds.
DISPID DispatchId(ServiceEvent::Kind kind) {
  switch (kind) {
    case ServiceEvent::Kind::kImage: return 1;
    case ServiceEvent::Kind::kVideo: return 2;
    case ServiceEvent::Kind::kBarcode: return 3;
    case ServiceEvent::Kind::kPnP: return 4;
    case ServiceEvent::Kind::kCommandResponse: return 5;
    case ServiceEvent::Kind::kScanRmd: return 6;
    case ServiceEvent::Kind::kIo: return 7;
    case ServiceEvent::Kind::kScannerNotification: return 8;
    case ServiceEvent::Kind::kBinaryData: return 9;
    case ServiceEvent::Kind::kParameterBarcode: return 10;
  }
  return 0;
}

// Calls the sink with one event's arguments, as a service does: positional,
// last argument first, texts and the byte array by reference.
void FireInto(IDispatch* sink, const ServiceEvent& e) {
  BSTR xml = Bstr(e.xml);
  // Built for every kind, even with no data: the result is then an array of zero elements, so a
  // sink that takes the data argument still receives an array.
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(e.data.size()));
  if (bytes != nullptr && !e.data.empty()) {
    void* storage = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(bytes, &storage))) {
      std::memcpy(storage, e.data.data(), e.data.size());
      SafeArrayUnaccessData(bytes);
    }
  }
  VARIANT array_holder;
  VariantInit(&array_holder);
  // The holder owns the byte array from here on, and the VariantClear at the end destroys both.
  V_VT(&array_holder) = VT_ARRAY | VT_UI1;
  V_ARRAY(&array_holder) = bytes;

  std::vector<VARIANT> args;  // first to last
  auto i2 = [&](SHORT v) { VARIANT x; VariantInit(&x); V_VT(&x) = VT_I2; V_I2(&x) = v; args.push_back(x); };
  auto i4 = [&](LONG v) { VARIANT x; VariantInit(&x); V_VT(&x) = VT_I4; V_I4(&x) = v; args.push_back(x); };
  // The two by-reference arguments point at the locals xml and array_holder and own nothing. Those
  // locals must therefore outlive Invoke, and the argument vectors need no clearing of their own.
  auto text = [&] { VARIANT x; VariantInit(&x); V_VT(&x) = VT_BSTR | VT_BYREF; V_BSTRREF(&x) = &xml; args.push_back(x); };
  auto data = [&] { VARIANT x; VariantInit(&x); V_VT(&x) = VT_VARIANT | VT_BYREF; V_VARIANTREF(&x) = &array_holder; args.push_back(x); };
  const auto size = static_cast<LONG>(e.data.size());
  switch (e.kind) {
    case ServiceEvent::Kind::kImage:
    case ServiceEvent::Kind::kBinaryData:
    case ServiceEvent::Kind::kParameterBarcode:
      i2(e.event_type); i4(size); i2(e.format); data(); text();
      break;
    case ServiceEvent::Kind::kVideo: i2(e.event_type); i4(size); data(); text(); break;
    case ServiceEvent::Kind::kIo: i2(e.event_type); i2(e.io_data); break;
    // Barcode, PnP and the other kinds not listed above carry their content in the XML, so the
    // byte array is not passed for them.
    default: i2(e.event_type); text(); break;
  }
  // DISPPARAMS holds positional arguments backwards. An image event collects type, size, format,
  // data and XML; after the reversal the XML is element 0 and the type is element 4.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  VARIANT result;
  VariantInit(&result);
  sink->Invoke(DispatchId(e.kind), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
               &result, nullptr, nullptr);
  VariantClear(&array_holder);
  SysFreeString(xml);
}

LRESULT CALLBACK FireWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The simulation shared by every object of the process, and the sinks to
// fire into.
class Simulation {
 public:
  // The first call builds the simulation and so reads the environment variable; later changes to
  // that variable have no effect. Static initialisation runs once even when two threads arrive
  // together. The object is never destroyed, so the pipe thread can use it for as long as it runs.
  static Simulation& Get() {
    static Simulation* simulation = new Simulation();  // lives with the process
    return *simulation;
  }

  std::mutex mutex;
  std::optional<SimBackend> backend;  // guarded by mutex
  // Written only by the constructor; empty when the scanner file loaded. The "status" command
  // reports it, since the COM calls give no sign of a failed load.
  std::string load_error;
  // One bit mask for the whole process, not one per client: what any object registers or
  // unregisters applies to every connection.
  int registered_codes = 0;           // guarded by mutex

  // Holds one reference on the sink, released by Unadvise, which then leaves a null sink in place.
  // The window belongs to the thread that called Advise and leads events back to it.
  struct Connection {
    IDispatch* sink;
    HWND window;
  };
  // Entries are appended and never removed, because a cookie is the entry's position plus one.
  std::vector<Connection> connections;  // guarded by mutex

  // Sends the events to every connection, each on its advising thread.
  // Called without the mutex: a handler may call back into the service.
  void Fire(const std::vector<ServiceEvent>& events) {
    // Windows and mask are copied under the lock and used after it, so a client that registers
    // while events are going out affects the next call, not this one.
    std::vector<HWND> windows;
    int codes = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const Connection& c : connections) windows.push_back(c.window);
      codes = registered_codes;
    }
    for (const ServiceEvent& e : events) {
      if ((codes & EventCode(e.kind)) == 0) continue;
      for (HWND window : windows) {
        // SendMessageW returns only after the window's thread has handled the message, so the
        // pointer to the event stays valid throughout. It also means that the advising thread must
        // process messages, or the sender waits here.
        SendMessageW(window, kFireEvent, 0, reinterpret_cast<LPARAM>(&e));
      }
    }
  }

  // The exchange succeeds for the first caller only, so later Advise calls start no second thread.
  // Until the first Advise there is no pipe; ombrel_sim_ctl bridges that gap by retrying for about
  // 20 seconds (200 tries, 100 ms apart).
  void StartControlPipe() {
    bool expected = false;
    if (!pipe_started_.compare_exchange_strong(expected, true)) return;
    CreateThread(nullptr, 0, &Simulation::ServePipe, this, 0, nullptr);
  }

 private:
  Simulation() {
    const char* file = std::getenv("OMBREL_SIM_FILE");
    try {
      if (file == nullptr) throw std::runtime_error("OMBREL_SIM_FILE is not set");
      backend.emplace(SimBackend::FromFile(file));
    } catch (const std::exception& error) {
      load_error = error.what();
      // The backend is filled on both paths, so the other methods can dereference it without a
      // check. After a failed load it starts from an empty scanner list.
      backend.emplace(std::vector<SimBackend::Scanner>{});
    }
  }

  static DWORD WINAPI ServePipe(void* self) {
    static_cast<Simulation*>(self)->ServePipe();
    return 0;
  }

  // Serves one connection at a time, each on a fresh pipe instance, so commands run strictly one
  // after another. If the pipe cannot be created the thread ends, and nothing starts it again.
  void ServePipe() {
    for (;;) {
      HANDLE pipe = CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096,
                                     4096, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) return;
      // A client may connect between the creation of the pipe and this call. ConnectNamedPipe then
      // returns false with ERROR_PIPE_CONNECTED, which counts as a connection too.
      if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        std::string line;
        char c;
        DWORD read = 0;
        while (ReadFile(pipe, &c, 1, &read, nullptr) && read == 1 && c != '\n') line.push_back(c);
        const std::string reply = Run(line) + "\n";
        DWORD written = 0;
        WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
        // Waits until the client has read the reply; disconnecting earlier would discard bytes
        // still in the pipe.
        FlushFileBuffers(pipe);
      }
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
    }
  }

  // Parses and executes one command line and returns the reply without its newline. The lock lasts
  // only for the try block, so it is free again when Fire runs. Because Fire waits for the sinks,
  // "ok" reaches the control program after they have handled the events.
  std::string Run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::vector<ServiceEvent> events;
    int32_t status = service_status::kSuccess;
    try {
      std::lock_guard<std::mutex> lock(mutex);
      if (command == "scan") {
        int id = 0, symbology = 3;
        std::string data;
        if (!(words >> id >> data)) return "error: usage: scan ID DATA [SYMBOLOGY]";
        // Without a third word the default of 3 stays; a word that is not a number sets it to 0.
        // DATA is a single word, so it cannot contain spaces.
        words >> symbology;
        ServiceEvent e;
        status = backend->Scan(static_cast<int16_t>(id), std::vector<uint8_t>(data.begin(), data.end()),
                               symbology, &e);
        events.push_back(std::move(e));
      } else if (command == "attach") {
        std::string path;
        // Takes the rest of the line after leading blanks, so a path may contain spaces.
        std::getline(words >> std::ws, path);
        std::ifstream in(path, std::ios::binary);
        std::ostringstream xml;
        // Streaming an empty file inserts no characters and sets the fail bit, so an empty file is
        // reported as unreadable too.
        if (!in || !(xml << in.rdbuf())) return "error: cannot read " + path;
        ServiceEvent e;
        status = backend->Attach(xml.str(), &e);
        events.push_back(std::move(e));
      } else if (command == "detach") {
        int id = 0;
        if (!(words >> id)) return "error: usage: detach ID";
        ServiceEvent e;
        status = backend->Detach(static_cast<int16_t>(id), &e);
        events.push_back(std::move(e));
      } else if (command == "firmware") {
        int id = 0, steps = 0, fail = 0;
        if (!(words >> id >> steps)) return "error: usage: firmware ID STEPS [FAIL_STATUS]";
        words >> fail;
        // May add several events, which Fire later sends in the order of the vector.
        status = backend->Firmware(static_cast<int16_t>(id), steps, fail, &events);
      } else if (command == "status") {
        return load_error.empty() ? "ok" : "error: " + load_error;
      } else {
        return "error: unknown command '" + command + "'";
      }
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
    // Scan, attach and detach store their event whatever the status; returning here drops it, so a
    // refused command fires nothing.
    if (status != service_status::kSuccess) {
      return "error: status " + std::to_string(status);
    }
    // The mutex has to be free here: FireWindowProcedure takes it on another thread while this one
    // waits in SendMessageW, so holding it would deadlock.
    Fire(events);
    return "ok";
  }

  std::atomic<bool> pipe_started_{false};
};

// Runs on the thread that created the window, which is how a sink gets called on its advising
// thread. The sink is looked up under the lock but called after it, since a handler that calls
// ExecCommand or GetScanners takes the same non-recursive mutex. An unadvised connection has a
// null sink and is skipped.
LRESULT CALLBACK FireWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kFireEvent) return DefWindowProcW(window, message, wparam, lparam);
  Simulation& simulation = Simulation::Get();
  IDispatch* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(simulation.mutex);
    for (const auto& c : simulation.connections) {
      if (c.window == window) sink = c.sink;
    }
  }
  if (sink != nullptr) FireInto(sink, *reinterpret_cast<const ServiceEvent*>(lparam));
  return 0;
}

HWND MakeFireWindow() {
  // The static initialiser registers the window class once per process, before the first window is
  // created.
  static const ATOM atom = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &FireWindowProcedure;
    window_class.hInstance = g_module;
    window_class.lpszClassName = kFireWindowClass;
    return RegisterClassExW(&window_class);
  }();
  (void)atom;
  return CreateWindowExW(0, kFireWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, g_module,
                         nullptr);
}

// Keeps no scanner state of its own: the calls work on the shared Simulation, so all objects see
// the same scanners. It is its own connection point, for the one event interface in ids_.
class SimOmbrel final : public IOmbrel, public IConnectionPointContainer, public IConnectionPoint {
 public:
  explicit SimOmbrel(const OmbrelComIds& ids) : ids_(ids) {
    // The marshaler is aggregated with this object as its outer unknown. It lets other apartments
    // of the process call the object directly instead of through a proxy.
    CoCreateFreeThreadedMarshaler(static_cast<IOmbrel*>(this), &free_threaded_);
  }
  ~SimOmbrel() {
    if (free_threaded_ != nullptr) free_threaded_->Release();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Three bases each bring an IUnknown. COM compares objects by that pointer, so it must always
    // come from the same base, here IOmbrel.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        IsEqualIID(iid, ids_.ombrel)) {
      *object = static_cast<IOmbrel*>(this);
    } else if (IsEqualIID(iid, IID_IConnectionPointContainer)) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else if (IsEqualIID(iid, IID_IConnectionPoint)) {
      *object = static_cast<IConnectionPoint*>(this);
    } else if (IsEqualIID(iid, IID_IMarshal) && free_threaded_ != nullptr) {
      // Returns without the AddRef below, because the aggregated marshaler already counts the new
      // reference on this object.
      return free_threaded_->QueryInterface(iid, object);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // The count is atomic because direct calls can come from several threads.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // The IDispatch part is not provided, so clients have to call IOmbrel through its vtable and not
  // by name or dispatch id.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE Open(LONG, SAFEARRAY*, SHORT, LONG* status) override {
    *status = service_status::kSuccess;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close(LONG, LONG* status) override {
    *status = service_status::kSuccess;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetScanners(SHORT* count, SAFEARRAY* ids, BSTR* xml,
                                        LONG* status) override {
    Simulation& simulation = Simulation::Get();
    std::lock_guard<std::mutex> lock(simulation.mutex);
    const SimBackend::Listing listing = simulation.backend->GetScanners();
    // Stays -1 if the bound cannot be read, and then no id is stored. With three scanners and an
    // upper bound of 1 the loop stores two ids and the count is 2, while the XML is still the full
    // listing.
    LONG upper = -1;
    SafeArrayGetUBound(ids, 1, &upper);
    LONG stored = 0;
    for (; stored < static_cast<LONG>(listing.ids.size()) && stored <= upper; ++stored) {
      SHORT id = listing.ids[stored];
      SafeArrayPutElement(ids, &stored, &id);
    }
    *count = static_cast<SHORT>(stored);
    // The XML argument is in and out: the caller's old string is freed before it is replaced, so
    // it must be null or a valid BSTR.
    SysFreeString(*xml);
    *xml = Bstr(listing.xml);
    *status = service_status::kSuccess;
    return S_OK;
  }
  // The outcome of the command travels in *status, while the HRESULT is S_OK on every path. Event
  // registration is handled here on the shared mask; every other opcode goes to the backend.
  HRESULT STDMETHODCALLTYPE ExecCommand(LONG opcode, BSTR* in_xml, BSTR* out_xml,
                                        LONG* status) override {
    const std::string in = NarrowFromBstr(*in_xml);
    Simulation& simulation = Simulation::Get();
    std::lock_guard<std::mutex> lock(simulation.mutex);
    if (opcode == service_opcode::kRegisterForEvents ||
        opcode == service_opcode::kUnregisterForEvents) {
      int codes = 0;
      *status = ParseEventCodes(in, &codes);
      if (*status == service_status::kSuccess) {
        if (opcode == service_opcode::kRegisterForEvents) {
          simulation.registered_codes |= codes;
        } else {
          // Clears only the named bits: a mask of 5 with 4 unregistered leaves 1.
          simulation.registered_codes &= ~codes;
        }
      }
      return S_OK;
    }
    const SimBackend::CommandResult result = simulation.backend->ExecCommand(opcode, in);
    // With no output the caller's string is left as it was.
    if (!result.out_xml.empty()) *out_xml = Bstr(result.out_xml);
    *status = result.status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SubmitCommand(LONG, BSTR*, LONG* status) override {
    *status = service_status::kSuccess;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    if (!IsEqualIID(iid, ids_.ombrel_events)) return CONNECT_E_NOCONNECTION;
    *point = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    *iid = ids_.ombrel_events;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** c) override {
    *c = static_cast<IConnectionPointContainer*>(this);
    AddRef();
    return S_OK;
  }
  // The reference from QueryInterface passes to the connection entry. The window must be created
  // on the calling thread, since that decides where the events arrive. The first connection gets
  // cookie 1, so 0 is never a valid cookie.
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    IDispatch* dispatch = nullptr;
    if (FAILED(sink->QueryInterface(ids_.ombrel_events, reinterpret_cast<void**>(&dispatch)))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    HWND window = MakeFireWindow();
    Simulation& simulation = Simulation::Get();
    {
      std::lock_guard<std::mutex> lock(simulation.mutex);
      simulation.connections.push_back({dispatch, window});
      *cookie = static_cast<DWORD>(simulation.connections.size());
    }
    // Started after the connection is stored, so the first command from the pipe already finds
    // this sink.
    simulation.StartControlPipe();
    return S_OK;
  }
  // Releases the sink but keeps the entry, so the other cookies stay valid. Repeating the call
  // with the same cookie does nothing and returns S_OK.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    Simulation& simulation = Simulation::Get();
    std::lock_guard<std::mutex> lock(simulation.mutex);
    if (cookie == 0 || cookie > simulation.connections.size()) return CONNECT_E_NOCONNECTION;
    auto& c = simulation.connections[cookie - 1];
    if (c.sink != nullptr) c.sink->Release();
    c.sink = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

 private:
  OmbrelComIds ids_;
  std::atomic<ULONG> references_{1};
  IUnknown* free_threaded_ = nullptr;
};

// One static instance serves the whole process, so its reference counts are constants and
// QueryInterface does not need to count.
class SimFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // static object
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* service = new SimOmbrel(ConfiguredOmbrelComIds());
    const HRESULT hr = service->QueryInterface(iid, object);
    // Drops the creator's reference. After a successful query the count goes from 2 to 1 and the
    // caller owns the object; after a failed one it goes from 1 to 0 and the object deletes
    // itself.
    service->Release();
    return hr;
  }
  // Needs no lock count, because DllCanUnloadNow never agrees to unloading.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid,
                                                                          REFIID iid,
                                                                          void** object) {
  static SimFactory factory;
  if (!IsEqualCLSID(clsid, ConfiguredOmbrelComIds().service_class)) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return factory.QueryInterface(iid, object);
}

// Keeps the DLL loaded: the pipe thread, the window procedure and the static factory all need its
// code and data after the last object has gone.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
