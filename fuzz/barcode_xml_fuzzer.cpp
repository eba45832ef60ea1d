// BarcodeDataFromXml on arbitrary barcode event texts.
#include "fuzz/service_xml_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const auto barcode =
      fuzz::ParseOrExpectedError(xml, "XML string is empty for Barcode Data",
                                 [](const std::string& text) { return BarcodeDataFromXml(text); });
  if (!barcode) return 0;
  // decoded_label is left out because it may rightly start or end with a blank: the label "0x20
  // 0x41" decodes to " A".
  for (const std::string* field : {&barcode->model_number, &barcode->serial_number, &barcode->guid,
                                   &barcode->data_type, &barcode->data_label, &barcode->raw_data}) {
    FUZZ_CHECK(fuzz::IsTrimmed(*field));
  }
  // Decoding the returned data_label again must give the same text, which ties the two fields
  // together.
  FUZZ_CHECK(barcode->decoded_label == DecodeDataLabel(barcode->data_label));
  FUZZ_CHECK(fuzz::HasNoControlCharacters(barcode->decoded_label));
  return 0;
}
