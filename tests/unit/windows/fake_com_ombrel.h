#ifndef TAVRIN_TESTS_UNIT_WINDOWS_FAKE_COM_OMBREL_H_
#define TAVRIN_TESTS_UNIT_WINDOWS_FAKE_COM_OMBREL_H_

// An Ombrel service object for the COM client's tests, in the test process:
// it answers IOmbrel from a script, records each call with its thread, is a
// connection-point container for the events interface, and fires events
// into the advised sink on the thread that advised it (the client's
// apartment thread), as a service in that apartment would. It aggregates the
// free-threaded marshaler, so it needs no proxy: the client's stream
// marshalling hands its pointer from thread to thread.

#include <oaidl.h>
#include <objbase.h>
#include <ocidl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/com/ombrel_com.h"

class ForcedInProcessMarshal;

struct FakeOmbrelCall {
  std::string method;
  unsigned long thread_id = 0;
  std::vector<int> scanner_types;  // Open
  int opcode = 0;                  // ExecCommand, SubmitCommand
  std::u16string in_xml;
  bool out_xml_was_null = false;   // ExecCommand: *out_xml on entry
  bool xml_was_empty = false;      // GetScanners: *xml on entry
  long array_size = 0;             // GetScanners: elements of the id array
};

class FakeOmbrelService final : public IOmbrel,
                                public IConnectionPointContainer,
                                public IConnectionPoint {
 public:
  explicit FakeOmbrelService(const OmbrelComIds& ids);
  ~FakeOmbrelService();

  // --- The script, set before the calls.
  std::mutex mutex;  // guards the script and the record
  LONG status = 0;
  std::vector<SHORT> scanner_ids;  // GetScanners fills these
  SHORT scanner_count = -1;        // the count it reports; -1: the ids' number
  const wchar_t* scanners_xml = L"<scanners/>";  // null: leaves *xml alone
  std::u16string exec_out_xml;     // ExecCommand's answer ...
  bool exec_out_null = false;      // ... or none at all
  HRESULT method_result = S_OK;    // what every method returns
  std::function<void()> during_get_scanners;  // runs inside GetScanners
  std::vector<FakeOmbrelCall> calls;

  // Fires one event: `arguments` first to last (the sink gets them last
  // first, as dispatch calls pass them). Runs on the advising thread and
  // returns the sink's answer; E_UNEXPECTED when no sink is advised.
  HRESULT Fire(DISPID id, std::vector<VARIANT> arguments);
  // The same, already on the advising thread (from inside a call).
  HRESULT FireHere(DISPID id, std::vector<VARIANT> arguments);
  IDispatch* sink() const { return sink_; }
  unsigned long advising_thread() const { return advising_thread_; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // IDispatch: none of it is used by the client.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
  // IOmbrel
  HRESULT STDMETHODCALLTYPE Open(LONG reserved, SAFEARRAY* types, SHORT count,
                                 LONG* status) override;
  HRESULT STDMETHODCALLTYPE Close(LONG reserved, LONG* status) override;
  HRESULT STDMETHODCALLTYPE GetScanners(SHORT* count, SAFEARRAY* ids, BSTR* xml,
                                        LONG* status) override;
  HRESULT STDMETHODCALLTYPE ExecCommand(LONG opcode, BSTR* in_xml, BSTR* out_xml,
                                        LONG* status) override;
  HRESULT STDMETHODCALLTYPE SubmitCommand(LONG opcode, BSTR* in_xml, LONG* status) override;
  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;
  // IConnectionPoint
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** c) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

 private:
  void Record(FakeOmbrelCall call);

  OmbrelComIds ids_;
  std::atomic<ULONG> references_{1};
  IUnknown* free_threaded_marshaler_ = nullptr;
  IMarshal* marshal_ = nullptr;  // a ForcedInProcessMarshal, owned
  IDispatch* sink_ = nullptr;
  unsigned long advising_thread_ = 0;
  void* fire_window_ = nullptr;  // HWND on the advising thread
};

// Registers a class object for ids.service_class in this process, so that
// CoCreateInstance finds it; each creation makes a new FakeOmbrelService
// (the last one is kept for the test). Revoked when destroyed. The calling
// thread must be in the multithreaded apartment.
class FakeOmbrelRegistration {
 public:
  explicit FakeOmbrelRegistration(const OmbrelComIds& ids);
  ~FakeOmbrelRegistration();
  bool registered() const { return cookie_ != 0; }
  // The service object made by the last creation, or null.
  FakeOmbrelService* service();
  // Keeps `prepare` to run on every new service object before it is handed out.
  std::function<void(FakeOmbrelService&)> prepare;

 private:
  class Factory;
  Factory* factory_ = nullptr;
  DWORD cookie_ = 0;
};

// VARIANT builders for Fire.
VARIANT I2(SHORT value);
VARIANT I4(LONG value);
// A VT_BSTR|VT_BYREF variant pointing at `*text` (which the caller keeps).
VARIANT BstrRef(BSTR* text);
// A VT_VARIANT|VT_BYREF variant pointing at `*inner`.
VARIANT VariantRef(VARIANT* inner);

#endif  // TAVRIN_TESTS_UNIT_WINDOWS_FAKE_COM_OMBREL_H_
