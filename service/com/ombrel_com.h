#ifndef TAVRIN_SERVICE_COM_OMBREL_COM_H_
#define TAVRIN_SERVICE_COM_OMBREL_COM_H_

// The Ombrel service's COM contract as the client (and any server that
// answers it) sees it: the command interface IOmbrel, dispatch-capable, with
// its five methods after IDispatch's seven, and the event dispinterface
// _IOmbrelEvents, which has no vtable methods of its own (events arrive as
// IDispatch::Invoke with the dispatch ids 1 to 10).
//
// The identifiers of the service's class and of both interfaces are not
// constants: an installation points the agent at the service it has with
// the build settings TAVRIN_OMBREL_CLSID, TAVRIN_OMBREL_IID and
// TAVRIN_OMBREL_EVENTS_IID ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}").

#include <oaidl.h>
#include <objbase.h>

#include <string>

struct IOmbrel : public IDispatch {
  // Every method's HRESULT only tells whether the call reached the service;
  // the service's verdict is *status (0 = success).
  virtual HRESULT STDMETHODCALLTYPE Open(LONG reserved, SAFEARRAY* scanner_types, SHORT count,
                                         LONG* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE Close(LONG reserved, LONG* status) = 0;
  // Fills `scanner_ids` (VT_I2, 255 elements) in place and replaces *xml,
  // which the caller passes in empty and frees.
  virtual HRESULT STDMETHODCALLTYPE GetScanners(SHORT* count, SAFEARRAY* scanner_ids, BSTR* xml,
                                                LONG* status) = 0;
  // *in_xml is read only; *out_xml is passed in null and freed by the caller.
  virtual HRESULT STDMETHODCALLTYPE ExecCommand(LONG opcode, BSTR* in_xml, BSTR* out_xml,
                                                LONG* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE SubmitCommand(LONG opcode, BSTR* in_xml, LONG* status) = 0;
};

// The identifiers of one Ombrel service.
struct OmbrelComIds {
  CLSID service_class;
  IID ombrel;         // IOmbrel
  IID ombrel_events;  // _IOmbrelEvents
};

// The identifiers this build was configured with. Throws std::invalid_argument
// naming the setting when one of them is not a valid identifier.
OmbrelComIds ConfiguredOmbrelComIds();

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; false when `text` is not
// one.
bool ParseComId(const std::string& text, GUID* id);

#endif  // TAVRIN_SERVICE_COM_OMBREL_COM_H_
