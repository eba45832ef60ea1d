// PnPDataFromXml on arbitrary plug-and-play event texts.
#include "fuzz/service_xml_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const auto scanners =
      fuzz::ParseOrExpectedError(xml, "XML string is empty for PNP event Data",
                                 [](const std::string& text) { return PnPDataFromXml(text); });
  if (!scanners) return 0;
  // Every scanner of one event shares the event's state; a scanner with an
  // unknown pnp text has none.
  std::string state;
  for (const Scanner& scanner : *scanners) {
    for (const std::string* field : {&scanner.scanner_id, &scanner.model_number,
                                     &scanner.serial_number, &scanner.guid, &scanner.type}) {
      FUZZ_CHECK(fuzz::IsTrimmed(*field));
    }
    FUZZ_CHECK(scanner.pnp_state.empty() || scanner.pnp_state == "Device Attached" ||
               scanner.pnp_state == "Device Detached");
    if (!scanner.pnp_state.empty()) {
      if (state.empty()) state = scanner.pnp_state;
      FUZZ_CHECK(scanner.pnp_state == state);
    }
    FUZZ_CHECK(scanner.firmware_version.empty() && scanner.date_of_manufacture.empty() &&
               scanner.config_name.empty() && scanner.previous_config_name.empty());
  }
  return 0;
}
