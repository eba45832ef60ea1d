/*
 * Checks how text reported by a device is made fit to print: each row of a table pairs raw bytes
 * with the exact expected output, and one parameterised test runs them all. Readable UTF-8 has to
 * come through unchanged, while control, invisible, direction-changing and malformed sequences
 * turn into \xNN, one escape per byte.
 */
#include "ombreld/devices/decode/device_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCase {
  const char* name;
  std::string raw;
  std::string safe;
};

class SafeDeviceText : public testing::TestWithParam<TextCase> {};

TEST_P(SafeDeviceText, ControlCharactersAndBrokenUtf8BecomeVisibleEscapes) {
  // The namespace is required: inside the fixture the bare name means the fixture class itself.
  EXPECT_EQ(ombrel_decode::SafeDeviceText(GetParam().raw), GetParam().safe);
}

// A backslash is escaped too, as \x5C, so a device that sends the characters \x0A cannot imitate
// an escaped line feed. Literals are split after some escapes, as in "\x85" "b", because a
// following b would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Strings, SafeDeviceText,
    testing::Values(
        TextCase{"plain", "Scanner 2000 (USB) #1", "Scanner 2000 (USB) #1"},
        TextCase{"utf8_kept", "Lecteur \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6 \xc2\xa0",
                 "Lecteur \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6 \xc2\xa0"},
        TextCase{"new_line_forging_a_log_line", "Scanner\nombreld: scanner 9 attached",
                 "Scanner\\x0Aombreld: scanner 9 attached"},
        TextCase{"cr_tab_escape", "a\rb\tc\x1b[2J", "a\\x0Db\\x09c\\x1B[2J"},
        TextCase{"del", "a\x7f", "a\\x7F"},
        TextCase{"c1_next_line", "a\xc2\x85" "b\xc2\x9f", "a\\xC2\\x85b\\xC2\\x9F"},
        TextCase{"invalid_byte", "a\xff" "b", "a\\xFFb"},
        TextCase{"truncated_sequence_at_end", "a\xc3", "a\\xC3"},
        TextCase{"overlong_slash", "\xc0\xaf", "\\xC0\\xAF"},
        TextCase{"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        TextCase{"backslash", "a\\x0Ab\\", "a\\x5Cx0Ab\\x5C"},
        TextCase{"right_to_left_override", "scan\xe2\x80\xaegpj.exe",
                 "scan\\xE2\\x80\\xAEgpj.exe"},
        TextCase{"bidi_isolate_and_arabic_mark", "\xe2\x81\xa7x\xe2\x81\xa9\xd8\x9c",
                 "\\xE2\\x81\\xA7x\\xE2\\x81\\xA9\\xD8\\x9C"},
        TextCase{"line_and_paragraph_separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9",
                 "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},
        TextCase{"zero_width_space_and_bom", "a\xe2\x80\x8b" "b\xef\xbb\xbf",
                 "a\\xE2\\x80\\x8Bb\\xEF\\xBB\\xBF"},
        TextCase{"noncharacters", "\xef\xb7\x90\xef\xbf\xbe\xf4\x8f\xbf\xbf",
                 "\\xEF\\xB7\\x90\\xEF\\xBF\\xBE\\xF4\\x8F\\xBF\\xBF"},
        TextCase{"neighbours_kept", "\xe2\x80\x90\xe2\x80\xaf\xef\xbf\xbd",
                 "\xe2\x80\x90\xe2\x80\xaf\xef\xbf\xbd"},
        TextCase{"empty", "", ""}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

}  // namespace
