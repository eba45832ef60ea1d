// ombrel_sim_server.exe: the simulated scanners of ombreld behind a COM
// local server, for running the Windows agent without a scanner maker's
// service. Like an installed service it runs in a process of its own, so
// every call and every event crosses a process boundary: the standard
// automation marshaller carries them, described by the type library that is
// built into this program (resource TYPELIB 1).
//
//   ombrel_sim_server /RegServer [--sim FILE]   registers the class
//       (LocalServer32, with --sim FILE on its command line) and the type
//       library in HKLM, then ends
//   ombrel_sim_server /UnregServer              removes both
//   ombrel_sim_server [--sim FILE] [-Embedding] serves (COM adds -Embedding
//       when it starts the server for a client)
//
// The scanners come from FILE, else from the file that the environment
// variable OMBREL_SIM_FILE names. Objects live on the main thread, a
// single-threaded apartment; events go to the advised sinks from there.
// Tests drive the simulation through the named pipe \\.\pipe\ombrel-sim
// (one command line per connection, answered "ok" or "error: ..."; see
// ombrel_sim_ctl):
//   scan ID DATA [SYMBOLOGY]     attach FILE     detach ID
//   firmware ID STEPS [FAIL_STATUS]     set-attr ID ATTR VALUE
//   status     pid     quit
// Events go out only for the codes that a client registered (opcode 1001).
// Each client gets a server process of its own; a new one asks the previous
// one to quit, so the pipe always reaches the newest. The server ends by
// "quit", or when its last object is released.

#include <windows.h>

#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>
#include <oleauto.h>

#include <atomic>
#include <cstdio>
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

constexpr UINT kFireEvent = WM_APP + 1;
constexpr const wchar_t* kFireWindowClass = L"ombrel_sim_server_fire";
constexpr const char* kPipeName = "\\\\.\\pipe\\ombrel-sim";

HMODULE g_module = nullptr;
DWORD g_main_thread = 0;
std::string g_sim_file;  // --sim FILE

// Live objects and server locks: the server ends when the last one goes.
std::atomic<long> g_holds{0};
void Hold() { ++g_holds; }
void Unhold() {
  if (--g_holds == 0) PostThreadMessageW(g_main_thread, WM_QUIT, 0, 0);
}

std::wstring WideFromNarrow(const std::string& text) {
  // The simulator's texts are ASCII or UTF-8; the service speaks UTF-16.
  if (text.empty()) return std::wstring();
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

std::string NarrowFromBstr(BSTR text) {
  if (text == nullptr) return std::string();
  const int length = static_cast<int>(SysStringLen(text));
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), bytes, nullptr, nullptr);
  return narrow;
}

BSTR Bstr(const std::string& text) {
  const std::wstring wide = WideFromNarrow(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// Calls the sink with one event's arguments, as a service does: positional,
// last argument first, texts and the byte array by reference.
void FireInto(IDispatch* sink, const ServiceEvent& e) {
  BSTR xml = Bstr(e.xml);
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
  V_VT(&array_holder) = VT_ARRAY | VT_UI1;
  V_ARRAY(&array_holder) = bytes;

  std::vector<VARIANT> args;  // first to last
  auto i2 = [&](SHORT v) { VARIANT x; VariantInit(&x); V_VT(&x) = VT_I2; V_I2(&x) = v; args.push_back(x); };
  auto i4 = [&](LONG v) { VARIANT x; VariantInit(&x); V_VT(&x) = VT_I4; V_I4(&x) = v; args.push_back(x); };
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
    default: i2(e.event_type); text(); break;
  }
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  VARIANT result;
  VariantInit(&result);
  sink->Invoke(static_cast<DISPID>(DispatchId(e.kind)), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
               &result, nullptr, nullptr);
  VariantClear(&array_holder);
  SysFreeString(xml);
}

LRESULT CALLBACK FireWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The simulation shared by every object of the process, and the sinks to
// fire into.
class Simulation {
 public:
  static Simulation& Get() {
    static Simulation* simulation = new Simulation();  // lives with the process
    return *simulation;
  }

  std::mutex mutex;
  std::optional<SimBackend> backend;  // guarded by mutex
  std::string load_error;
  int registered_codes = 0;           // guarded by mutex

  struct Connection {
    IDispatch* sink;
    HWND window;
  };
  std::vector<Connection> connections;  // guarded by mutex

  // Sends the events to every connection, each on its advising thread.
  // Called without the mutex: a handler may call back into the service.
  void Fire(const std::vector<ServiceEvent>& events) {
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
        SendMessageW(window, kFireEvent, 0, reinterpret_cast<LPARAM>(&e));
      }
    }
  }

  void StartControlPipe() {
    bool expected = false;
    if (!pipe_started_.compare_exchange_strong(expected, true)) return;
    CreateThread(nullptr, 0, &Simulation::ServePipe, this, 0, nullptr);
  }

 private:
  Simulation() {
    const char* file = g_sim_file.empty() ? std::getenv("OMBREL_SIM_FILE") : g_sim_file.c_str();
    try {
      if (file == nullptr) throw std::runtime_error("no --sim FILE and OMBREL_SIM_FILE is not set");
      backend.emplace(SimBackend::FromFile(file));
    } catch (const std::exception& error) {
      load_error = error.what();
      backend.emplace(std::vector<SimBackend::Scanner>{});
    }
  }

  static DWORD WINAPI ServePipe(void* self) {
    static_cast<Simulation*>(self)->ServePipe();
    return 0;
  }

  // One simulation per session answers the control program: a new server
  // (started for a new client) takes over from one left behind by a client
  // that has gone, asking it to quit.
  static HANDLE TakeOverPipe() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      HANDLE pipe = CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096,
                                     4096, 0, nullptr);
      if (pipe != INVALID_HANDLE_VALUE) return pipe;
      HANDLE other = CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
      if (other != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        WriteFile(other, "quit\n", 5, &done, nullptr);
        char reply[16];
        ReadFile(other, reply, sizeof(reply), &done, nullptr);
        CloseHandle(other);
      }
      Sleep(50);
    }
    return INVALID_HANDLE_VALUE;
  }

  void ServePipe() {
    HANDLE pipe = TakeOverPipe();
    for (;;) {
      if (pipe == INVALID_HANDLE_VALUE) {
        pipe = CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                nullptr);
      }
      if (pipe == INVALID_HANDLE_VALUE) return;
      if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        std::string line;
        char c;
        DWORD read = 0;
        while (ReadFile(pipe, &c, 1, &read, nullptr) && read == 1 && c != '\n') line.push_back(c);
        const std::string reply = Run(line) + "\n";
        DWORD written = 0;
        WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
        FlushFileBuffers(pipe);
        if (quit_requested) {
          // Ends whoever still holds objects: their calls then fail as they
          // would after a crash. The main thread withdraws the class first
          // when it can.
          DisconnectNamedPipe(pipe);
          CloseHandle(pipe);
          PostThreadMessageW(g_main_thread, WM_QUIT, 0, 0);
          Sleep(2000);
          ExitProcess(0);
        }
      }
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
    }
  }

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
        words >> symbology;
        ServiceEvent e;
        status = backend->Scan(static_cast<int16_t>(id), std::vector<uint8_t>(data.begin(), data.end()),
                               symbology, &e);
        events.push_back(std::move(e));
      } else if (command == "attach") {
        std::string path;
        std::getline(words >> std::ws, path);
        std::ifstream in(path, std::ios::binary);
        std::ostringstream xml;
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
        status = backend->Firmware(static_cast<int16_t>(id), steps, fail, &events);
      } else if (command == "set-attr") {
        int id = 0, attribute = 0;
        std::string value;
        if (!(words >> id >> attribute >> value)) return "error: usage: set-attr ID ATTR VALUE";
        status = backend->SetAttribute(static_cast<int16_t>(id), attribute, value);
      } else if (command == "status") {
        return load_error.empty() ? "ok" : "error: " + load_error;
      } else if (command == "pid") {
        return "ok " + std::to_string(GetCurrentProcessId());
      } else if (command == "quit") {
        quit_requested = true;
        return "ok";
      } else {
        return "error: unknown command '" + command + "'";
      }
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
    if (status != service_status::kSuccess) {
      return "error: status " + std::to_string(status);
    }
    Fire(events);
    return "ok";
  }

  std::atomic<bool> pipe_started_{false};
  bool quit_requested = false;  // on the pipe thread only
};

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

class SimOmbrel final : public IOmbrel, public IConnectionPointContainer, public IConnectionPoint {
 public:
  explicit SimOmbrel(const OmbrelComIds& ids) : ids_(ids) { Hold(); }
  ~SimOmbrel() { Unhold(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        IsEqualIID(iid, ids_.ombrel)) {
      *object = static_cast<IOmbrel*>(this);
    } else if (IsEqualIID(iid, IID_IConnectionPointContainer)) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else if (IsEqualIID(iid, IID_IConnectionPoint)) {
      *object = static_cast<IConnectionPoint*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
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
    LONG upper = -1;
    SafeArrayGetUBound(ids, 1, &upper);
    LONG stored = 0;
    for (; stored < static_cast<LONG>(listing.ids.size()) && stored <= upper; ++stored) {
      SHORT id = listing.ids[stored];
      SafeArrayPutElement(ids, &stored, &id);
    }
    *count = static_cast<SHORT>(stored);
    SysFreeString(*xml);
    *xml = Bstr(listing.xml);
    *status = service_status::kSuccess;
    return S_OK;
  }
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
          simulation.registered_codes &= ~codes;
        }
      }
      return S_OK;
    }
    const SimBackend::CommandResult result = simulation.backend->ExecCommand(opcode, in);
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
    return S_OK;
  }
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
};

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
    service->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      Hold();
    } else {
      Unhold();
    }
    return S_OK;
  }
};

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring Braced(const GUID& id) {
  wchar_t text[39];
  StringFromGUID2(id, text, 39);
  return text;
}

bool SetDefaultValue(const std::wstring& key, const std::wstring& value) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS result =
      RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return result == ERROR_SUCCESS;
}

std::wstring ClassKey(const OmbrelComIds& ids) {
  return L"Software\\Classes\\CLSID\\" + Braced(ids.service_class);
}

// The class under HKLM (Wine reads classes only from there) and the type
// library, whose registration makes the automation marshaller the proxy of
// IOmbrel and of _IOmbrelEvents.
int Register(const OmbrelComIds& ids, const std::wstring& sim_file) {
  const std::wstring path = ModulePath();
  std::wstring command = L"\"" + path + L"\"";
  if (!sim_file.empty()) command += L" --sim \"" + sim_file + L"\"";
  if (!SetDefaultValue(ClassKey(ids), L"Ombrel simulated scanner service") ||
      !SetDefaultValue(ClassKey(ids) + L"\\LocalServer32", command)) {
    std::fputs("ombrel_sim_server: cannot write the class registration\n", stderr);
    return 1;
  }
  ITypeLib* library = nullptr;
  const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &library);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ombrel_sim_server: cannot register the type library (0x%08lx)\n",
                 static_cast<unsigned long>(hr));
    return 1;
  }
  library->Release();
  return 0;
}

int Unregister(const OmbrelComIds& ids) {
  UnRegisterTypeLib(ids.type_library, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
  const LSTATUS result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassKey(ids).c_str());
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND ? 0 : 1;
}

std::wstring Wide(const char* text) {
  const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 1), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), units);
  wide.resize(wide.size() - 1);
  return wide;
}

bool IsOption(const char* argument, const char* name) {
  // Registration options come as /Name or -Name, in any case.
  return (argument[0] == '/' || argument[0] == '-') && _stricmp(argument + 1, name) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_module = GetModuleHandleW(nullptr);
  g_main_thread = GetCurrentThreadId();
  enum class Mode { kServe, kRegister, kUnregister } mode = Mode::kServe;
  for (int i = 1; i < argc; ++i) {
    if (IsOption(argv[i], "RegServer")) {
      mode = Mode::kRegister;
    } else if (IsOption(argv[i], "UnregServer")) {
      mode = Mode::kUnregister;
    } else if (std::strcmp(argv[i], "--sim") == 0 && i + 1 < argc) {
      g_sim_file = argv[++i];
    } else if (!IsOption(argv[i], "Embedding")) {
      std::fprintf(stderr,
                   "usage: ombrel_sim_server [/RegServer | /UnregServer] [--sim FILE] "
                   "[-Embedding]\n");
      return 2;
    }
  }
  OmbrelComIds ids;
  try {
    ids = ConfiguredOmbrelComIds();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ombrel_sim_server: %s\n", error.what());
    return 1;
  }
  if (FAILED(CoInitialize(nullptr))) return 1;
  int result = 0;
  if (mode == Mode::kRegister) {
    result = Register(ids, g_sim_file.empty() ? std::wstring() : Wide(g_sim_file.c_str()));
  } else if (mode == Mode::kUnregister) {
    result = Unregister(ids);
  } else {
    Simulation::Get().StartControlPipe();
    static SimFactory factory;
    DWORD cookie = 0;
    // Single use: every client gets a server process of its own, which COM
    // starts for it. (It also keeps a killed server from shadowing its
    // successor: Wine's class table keeps a dead process's multiple-use
    // registration and hands it out for ever.)
    const HRESULT hr = CoRegisterClassObject(ids.service_class, &factory, CLSCTX_LOCAL_SERVER,
                                             REGCLS_SINGLEUSE, &cookie);
    if (FAILED(hr)) {
      std::fprintf(stderr, "ombrel_sim_server: cannot register the class object (0x%08lx)\n",
                   static_cast<unsigned long>(hr));
      result = 1;
    } else {
      // Objects, their calls and the events they fire all run through this
      // loop; the last object's release ends it.
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      CoRevokeClassObject(cookie);
    }
  }
  CoUninitialize();
  return result;
}
