// DecodeDataLabel on arbitrary labels.
#include "fuzz/service_xml_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string label(reinterpret_cast<const char*>(data), size);
  const std::string decoded = DecodeDataLabel(label);
  // Every decoded character needs at least one digit of input.
  FUZZ_CHECK(decoded.size() <= label.size());
  FUZZ_CHECK(fuzz::HasNoControlCharacters(decoded));
  return 0;
}
