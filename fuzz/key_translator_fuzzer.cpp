// KeyTranslator on arbitrary key event streams. Input: a layout choice
// (byte: "us" with the suffix Enter Ctrl+J and the prefix Ctrl+B, "de" with
// Tab, "fr" with KP_Enter; each with a 64-byte scan cap, so the cap is
// reached), then events of 3 bytes: a key code (16-bit, up to 0x2FF like
// evdev's KEY_MAX) and a value (0 release, 1 press, 2 repeat, 3 the
// inter-key time-out passed, others as they are).
//
// Properties: every scan is non-empty, at most the cap, valid UTF-8, and
// not control characters alone; a time-out leaves nothing pending. The
// translators are built once (a keymap takes milliseconds) and Reset() per
// input, so an input replays the same way.
#include <memory>

#include "fuzz/fuzz_check.h"
#include "ombreld/devices/decode/key_translator.h"

namespace {

constexpr std::size_t kCap = 64;

ombrel_decode::KeyTranslator* Translator(int which) {
  static std::unique_ptr<ombrel_decode::KeyTranslator> translators[3];
  static const char* const kLayouts[3] = {"us", "de", "fr"};
  static const char* const kSuffixes[3] = {"Enter Ctrl+J", "Tab", "KP_Enter"};
  static const char* const kPrefixes[3] = {"Ctrl+B", "", ""};
  if (!translators[which]) {
    ombrel_decode::KeyTranslatorOptions options;
    options.layout = kLayouts[which];
    options.suffix = kSuffixes[which];
    options.prefix = kPrefixes[which];
    options.max_scan_bytes = kCap;
    std::string error;
    translators[which] = ombrel_decode::KeyTranslator::Create(options, &error);
    if (!translators[which]) {
      std::fprintf(stderr, "cannot build the %s keymap: %s\n", kLayouts[which], error.c_str());
      std::abort();
    }
  }
  return translators[which].get();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, code = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

void CheckScan(const std::string& scan) {
  FUZZ_CHECK(!scan.empty());
  FUZZ_CHECK(scan.size() <= kCap);
  FUZZ_CHECK(ValidUtf8(scan));
  bool text = false;
  for (const char c : scan) text = text || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  FUZZ_CHECK(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  ombrel_decode::KeyTranslator* translator = Translator(input.Take<uint8_t>() % 3);
  translator->Reset();
  int64_t time = 0;
  while (!input.empty()) {
    const uint16_t code = input.Take<uint16_t>() % 0x300;
    const uint8_t value = input.Take<uint8_t>();
    if (value == 3) {
      if (const auto scan = translator->TimeOut().scan) CheckScan(*scan);
      FUZZ_CHECK(!translator->pending());
      continue;
    }
    const auto result = translator->Feed(code, value, ++time);
    if (result.scan) CheckScan(*result.scan);
    FUZZ_CHECK(translator->last_event_time_us() == time);
  }
  return 0;
}
