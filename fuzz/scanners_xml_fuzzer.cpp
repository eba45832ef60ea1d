// GetScannersFromXml on arbitrary GetScanners results.
#include "fuzz/service_xml_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Built from pointer and length, so zero bytes inside the input reach the parser, and an empty
  // input becomes the empty text that must bring the message below.
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const auto scanners =
      fuzz::ParseOrExpectedError(xml, "XML string is empty for GetScanners command",
                                 [](const std::string& text) { return GetScannersFromXml(text); });
  // Empty after an expected parser error, whose text has been checked by then; a result with no
  // scanners simply skips the loop.
  if (!scanners) return 0;
  for (const Scanner& scanner : *scanners) {
    for (const std::string* field :
         {&scanner.scanner_id, &scanner.model_number, &scanner.serial_number, &scanner.guid,
          &scanner.date_of_manufacture, &scanner.firmware_version, &scanner.type}) {
      FUZZ_CHECK(fuzz::IsTrimmed(*field));
    }
    // A listing says nothing about plug-and-play, configuration names or
    // parents.
    FUZZ_CHECK(scanner.pnp_state.empty() && scanner.config_name.empty() &&
               scanner.previous_config_name.empty() && scanner.parent_serial.empty());
  }
  return 0;
}
