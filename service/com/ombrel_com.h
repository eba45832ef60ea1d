#ifndef TAVRIN_SERVICE_COM_OMBREL_COM_H_
#define TAVRIN_SERVICE_COM_OMBREL_COM_H_

// The Ombrel service's COM contract as the client (and any server that
// answers it) sees it: IOmbrel and _IOmbrelEvents as ombrel.idl defines
// them (ombrel_idl.h is generated from it by widl), and the identifiers.
//
// The identifiers of the service's class and of both interfaces are not
// constants: an installation points the agent at the service it has with
// the build settings TAVRIN_OMBREL_CLSID, TAVRIN_OMBREL_IID and
// TAVRIN_OMBREL_EVENTS_IID ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}").

#include <oaidl.h>
#include <objbase.h>

#include <string>

#include "ombrel_idl.h"

// The identifiers of one Ombrel service.
struct OmbrelComIds {
  CLSID service_class;
  IID ombrel;         // IOmbrel
  IID ombrel_events;  // _IOmbrelEvents
  GUID type_library;  // the library that describes both interfaces
};

// The identifiers this build was configured with. Throws std::invalid_argument
// naming the setting when one of them is not a valid identifier.
OmbrelComIds ConfiguredOmbrelComIds();

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; false when `text` is not
// one.
bool ParseComId(const std::string& text, GUID* id);

#endif  // TAVRIN_SERVICE_COM_OMBREL_COM_H_
