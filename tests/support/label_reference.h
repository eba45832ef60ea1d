#ifndef TAVRIN_TESTS_SUPPORT_LABEL_REFERENCE_H_
#define TAVRIN_TESTS_SUPPORT_LABEL_REFERENCE_H_

#include <cstdint>
#include <ios>
#include <locale>
#include <sstream>
#include <string>

#include "service/service_xml.h"

// The rule that DecodeDataLabel implements, written the slow and obvious way:
// unsigned 16-bit numbers extracted one after another from a string stream
// switched to hexadecimal, each written as its low byte, then every control
// character made "_" (NeutraliseControls, tested on its own). Tests and the
// fuzz target compare with it.
inline std::string DecodeDataLabelWithStream(const std::string& label) {
  std::istringstream in(label);
  in.imbue(std::locale::classic());
  in >> std::hex;
  std::string decoded;
  uint16_t code = 0;
  while (in >> code) decoded += static_cast<char>(code & 0xFF);
  NeutraliseControls(decoded);
  return decoded;
}

#endif  // TAVRIN_TESTS_SUPPORT_LABEL_REFERENCE_H_
