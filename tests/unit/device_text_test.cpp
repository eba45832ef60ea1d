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
  EXPECT_EQ(ombrel_decode::SafeDeviceText(GetParam().raw), GetParam().safe);
}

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
        TextCase{"empty", "", ""}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

}  // namespace
