// AttributeDataFromXml on arbitrary service replies to opcode 5001.
#include "fuzz/service_xml_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  // With no result there is nothing to check and the input ends here. An empty list also passes;
  // otherwise each value must have no white space at either end.
  const auto attributes = fuzz::ParseOrExpectedError(
      xml, "XML string is empty for Attribute Get command response",
      [](const std::string& text) { return AttributeDataFromXml(text); });
  if (!attributes) return 0;
  for (const AttributeValue& attribute : *attributes) FUZZ_CHECK(fuzz::IsTrimmed(attribute.value));
  return 0;
}
