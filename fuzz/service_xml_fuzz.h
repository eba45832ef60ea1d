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
// character that could break or forge a line.
inline bool HasNoControlCharacters(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace fuzz

#endif  // TAVRIN_FUZZ_SERVICE_XML_FUZZ_H_
