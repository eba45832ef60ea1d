#ifndef TAVRIN_FUZZ_SERVICE_XML_FUZZ_H_
#define TAVRIN_FUZZ_SERVICE_XML_FUZZ_H_

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_check.h"
#include "service/service_xml.h"

namespace fuzz {

// Runs one service XML parser on `xml`. The parser may fail only with
// std::runtime_error carrying its empty-text message (for the empty text
// alone) or "Could not parse XML"; anything else escapes and ends the run.
// Returns the parser's result when it succeeded.
template <typename Parse>
auto ParseOrExpectedError(const std::string& xml, const char* empty_message, Parse parse)
    -> std::optional<decltype(parse(xml))> {
  try {
    auto result = parse(xml);
    FUZZ_CHECK(!xml.empty());
    return result;
  } catch (const std::runtime_error& error) {
    if (xml.empty()) {
      FUZZ_CHECK(std::strcmp(error.what(), empty_message) == 0);
    } else {
      FUZZ_CHECK(std::strcmp(error.what(), "Could not parse XML") == 0);
    }
    return std::nullopt;
  }
}

// A decoded label goes into log lines as it is: it must hold no control
// character that could break or forge a line or reach a terminal: no byte
// below 0x20, no 0x7F, no C1 control in UTF-8 (0xC2 0x80 to 0xC2 0x9F), and
// a byte 0x80 to 0x9F only as the continuation of a multi-byte character.
inline bool HasNoControlCharacters(const std::string& text) {
  bool after_lead = false;  // the previous byte may start a UTF-8 character
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte >= 0x80 && byte <= 0x9F) {
      const auto previous = i > 0 ? static_cast<unsigned char>(text[i - 1]) : 0;
      if (!after_lead || previous == 0xC2) return false;
    }
    after_lead = byte >= 0xC2 || (after_lead && byte >= 0x80 && byte <= 0xBF);
  }
  return true;
}

}  // namespace fuzz

#endif  // TAVRIN_FUZZ_SERVICE_XML_FUZZ_H_
