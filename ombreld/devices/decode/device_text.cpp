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

// The code point of the well-formed sequence text[at, end).
char32_t CodePoint(const std::string& text, std::size_t at, std::size_t end) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = end - at;
  char32_t point = length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
  for (std::size_t k = 1; k < length; ++k) {
    point = (point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
  }
  return point;
}

// Characters that change how the text around them reads without showing
// themselves: C1 controls, the line and paragraph separators, zero-width
// characters and the byte order mark, the bidirectional marks, embeddings,
// overrides and isolates (a name could show its end first), and the
// noncharacters.
bool IsHidden(char32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x061C ||
         (point >= 0x200B && point <= 0x200F) || (point >= 0x2028 && point <= 0x202E) ||
         (point >= 0x2060 && point <= 0x2069) || point == 0xFEFF ||
         (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFEu) == 0xFFFEu;
}

}  // namespace

std::string SafeDeviceText(const std::string& text) {
  std::string safe;
  safe.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      // The backslash too, so that a literal "\x0A" cannot pass for an
      // escaped line feed.
      if (lead < 0x20 || lead == 0x7F || lead == '\\') {
        AppendEscaped(text, at, 1, &safe);
      } else {
        safe += text[at];
      }
      ++at;
      continue;
    }
    // Every byte of an ill-formed subpart, and of a hidden character, is
    // escaped.
    const Utf8Scan scan = ScanUtf8(text, at);
    if (!scan.well_formed || IsHidden(CodePoint(text, at, scan.end))) {
      AppendEscaped(text, at, scan.end - at, &safe);
    } else {
      safe.append(text, at, scan.end - at);
    }
    at = scan.end;
  }
  return safe;
}

}  // namespace ombrel_decode
