#ifndef TAVRIN_TESTS_SUPPORT_LABEL_REFERENCE_H_
#define TAVRIN_TESTS_SUPPORT_LABEL_REFERENCE_H_

#include <cstdint>
#include <ios>
#include <locale>
#include <sstream>
#include <string>

// The rule that DecodeDataLabel implements, written the slow and obvious way:
// unsigned 16-bit numbers extracted one after another from a string stream
// switched to hexadecimal, each written as its low byte, or "_" when that
// byte is a control character. Tests and the fuzz target compare with it.
inline std::string DecodeDataLabelWithStream(const std::string& label) {
  std::istringstream in(label);
  in.imbue(std::locale::classic());
  in >> std::hex;
  std::string decoded;
  uint16_t code = 0;
  while (in >> code) {
    const auto byte = static_cast<uint8_t>(code & 0xFF);
    decoded += (byte < 0x20 || byte == 0x7F) ? '_' : static_cast<char>(byte);
  }
  return decoded;
}

#endif  // TAVRIN_TESTS_SUPPORT_LABEL_REFERENCE_H_
