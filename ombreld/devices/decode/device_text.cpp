#include "ombreld/devices/decode/device_text.h"

#include <cstdint>
#include <cstdio>

namespace ombrel_decode {
namespace {

// The length of the valid UTF-8 sequence at `at` (strict: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
std::size_t Utf8Length(const std::string& text, std::size_t at, uint32_t* code_point) {
  const auto first = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  uint32_t code = 0;
  if (first < 0x80) {
    *code_point = first;
    return 1;
  } else if (first >= 0xC2 && first <= 0xDF) {
    length = 2, code = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, code = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, code = first & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    return 0;
  }
  *code_point = code;
  return length;
}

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
    uint32_t code = 0;
    const std::size_t length = Utf8Length(text, at, &code);
    if (length == 0) {
      AppendEscaped(text, at, 1, &safe);
      ++at;
      continue;
    }
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      AppendEscaped(text, at, length, &safe);
    } else {
      safe.append(text, at, length);
    }
    at += length;
  }
  return safe;
}

}  // namespace ombrel_decode
