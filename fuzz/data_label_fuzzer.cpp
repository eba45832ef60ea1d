// DecodeDataLabel on arbitrary labels, against the rule it implements:
// extracting one unsigned 16-bit number after another from a string stream
// switched to hexadecimal, each number written as its low byte, or "_" when
// that byte is a control character.
#include "fuzz/service_xml_fuzz.h"
#include "tests/support/label_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string label(reinterpret_cast<const char*>(data), size);
  const std::string decoded = DecodeDataLabel(label);
  // Every decoded character needs at least one digit of input.
  FUZZ_CHECK(decoded.size() <= label.size());
  FUZZ_CHECK(fuzz::HasNoControlCharacters(decoded));
  FUZZ_CHECK(decoded == DecodeDataLabelWithStream(label));
  return 0;
}
