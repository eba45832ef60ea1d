// FirmwareDownloadDataFromXml on arbitrary remote-management event texts,
// each text read as every event type that selects an element and one that
// selects none.
#include "fuzz/service_xml_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  // Types 11 to 16 may fill the model, serial, GUID and status fields; 10 and 17 lie just outside
  // and must leave them empty.
  for (int16_t type = 10; type <= 17; ++type) {
    const auto firmware = fuzz::ParseOrExpectedError(
        xml, "XML string is empty for RSM event for firmware download",
        [type](const std::string& text) { return FirmwareDownloadDataFromXml(type, text); });
    // Ends the whole input, not just this type, so the remaining types are not tried on a text
    // that gave no result.
    if (!firmware) return 0;
    for (const std::string* field : {&firmware->scanner_id, &firmware->model_number,
                                     &firmware->serial_number, &firmware->guid,
                                     &firmware->status}) {
      FUZZ_CHECK(fuzz::IsTrimmed(*field));
    }
    // The counters belong to single types: max_count to 11, progress and software_component to 13.
    if (type != 11) FUZZ_CHECK(firmware->max_count.empty());
    if (type != 13) FUZZ_CHECK(firmware->progress.empty() && firmware->software_component.empty());
    if (type < 11 || type > 16) {
      FUZZ_CHECK(firmware->model_number.empty() && firmware->serial_number.empty() &&
                 firmware->guid.empty() && firmware->status.empty());
    }
  }
  return 0;
}
