#ifndef TAVRIN_UTILS_UTF8_H_
#define TAVRIN_UTILS_UTF8_H_

#include <cstddef>
#include <string_view>

// The first byte after the maximal subpart of an ill-formed UTF-8 sequence
// that starts at text[i] (Unicode's "maximal subpart": the longest prefix of
// a well-formed sequence, or the single byte when there is none), together
// with whether the whole sequence from i is well-formed (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF). text[i] must be a
// byte from 0x80 up. Writers that must put out valid UTF-8 replace each
// ill-formed subpart with one U+FFFD.
struct Utf8Scan {
  std::size_t end;
  bool well_formed;
};

inline Utf8Scan ScanUtf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {i + 1, false};
  }
  std::size_t k = 1;
  for (; k < length && i + k < text.size(); ++k) {
    const unsigned char next = byte(i + k);
    if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) break;
  }
  return {i + k, k == length};
}

#endif  // TAVRIN_UTILS_UTF8_H_
