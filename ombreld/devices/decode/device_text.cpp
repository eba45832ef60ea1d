#include "ombreld/devices/decode/device_text.h"

#include <cstdio>

#include "utils/utf8.h"

namespace ombrel_decode {
namespace {

void AppendEscaped(const std::string& text, std::size_t at, std::size_t length, std::string* out) {
  for (std::size_t k = 0; k < length; ++k) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X",
                  static_cast<unsigned>(static_cast<unsigned char>(text[at + k])));
    *out += escaped;
  }
}

}  // namespace

std::string SafeDeviceText(const std::string& text) {
  std::string safe;
  safe.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7F) {
        AppendEscaped(text, at, 1, &safe);
      } else {
        safe += text[at];
      }
      ++at;
      continue;
    }
    // Every byte of an ill-formed subpart, and both of a C1 control
    // (U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F), is escaped.
    const Utf8Scan scan = ScanUtf8(text, at);
    const bool c1 = scan.well_formed && lead == 0xC2 &&
                    static_cast<unsigned char>(text[at + 1]) <= 0x9F;
    if (!scan.well_formed || c1) {
      AppendEscaped(text, at, scan.end - at, &safe);
    } else {
      safe.append(text, at, scan.end - at);
    }
    at = scan.end;
  }
  return safe;
}

}  // namespace ombrel_decode
