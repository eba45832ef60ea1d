// DecodeDataLabel on arbitrary labels, against the rule it implements:
// extracting one unsigned 16-bit number after another from a string stream
// switched to hexadecimal, each number written as its low byte, or "_" when
// that byte is a control character.
#include <ios>
#include <locale>
#include <sstream>

#include "fuzz/service_xml_fuzz.h"

namespace {

std::string ReferenceDecode(const std::string& label) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string label(reinterpret_cast<const char*>(data), size);
  const std::string decoded = DecodeDataLabel(label);
  // Every decoded character needs at least one digit of input.
  FUZZ_CHECK(decoded.size() <= label.size());
  FUZZ_CHECK(fuzz::HasNoControlCharacters(decoded));
  FUZZ_CHECK(decoded == ReferenceDecode(label));
  return 0;
}
