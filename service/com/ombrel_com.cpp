/*
 * Turns the identifier texts set by the build into GUIDs, refusing a malformed one with an
 * exception that names its setting.
 */
#include "service/com/ombrel_com.h"

#include <stdexcept>

#ifndef TAVRIN_OMBREL_CLSID
#error "TAVRIN_OMBREL_CLSID must be set by the build"
#endif

namespace {

GUID Configured(const char* setting, const char* text) {
  GUID id;
  if (!ParseComId(text, &id)) {
    throw std::invalid_argument(std::string(setting) + " is not a COM identifier: " + text);
  }
  return id;
}

}  // namespace

bool ParseComId(const std::string& text, GUID* id) {
  // CLSIDFromString would also accept a ProgID and look it up in the
  // registry; IIDFromString takes only the braced form.
  if (text.size() != 38) return false;
  // 38 characters, braces included, plus the terminator that IIDFromString needs.
  wchar_t wide[39];
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9 instead of sign-extending it
    // where char is signed.
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  }
  wide[38] = L'\0';
  return SUCCEEDED(IIDFromString(wide, id));
}

OmbrelComIds ConfiguredOmbrelComIds() {
  return OmbrelComIds{Configured("TAVRIN_OMBREL_CLSID", TAVRIN_OMBREL_CLSID),
                      Configured("TAVRIN_OMBREL_IID", TAVRIN_OMBREL_IID),
                      Configured("TAVRIN_OMBREL_EVENTS_IID", TAVRIN_OMBREL_EVENTS_IID),
                      Configured("TAVRIN_OMBREL_LIBID", TAVRIN_OMBREL_LIBID)};
}
