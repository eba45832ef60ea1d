#include "ombreld/devices/decode/key_translator.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cstdint>
#include <string>
#include <vector>

using ombrel_decode::KeyTranslator;
using ombrel_decode::KeyTranslatorOptions;

namespace {

struct Key {
  uint16_t code;
  int32_t value;
};
using Keys = std::vector<Key>;

Keys Tap(uint16_t code) { return {{code, 1}, {code, 0}}; }
Keys Taps(std::initializer_list<uint16_t> codes) {
  Keys keys;
  for (const uint16_t code : codes) {
    keys.push_back({code, 1});
    keys.push_back({code, 0});
  }
  return keys;
}
// `modifier` held around `inner`.
Keys Holding(uint16_t modifier, const Keys& inner) {
  Keys keys{{modifier, 1}};
  keys.insert(keys.end(), inner.begin(), inner.end());
  keys.push_back({modifier, 0});
  return keys;
}
Keys Then(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Alt + keypad digits of `number` (as written, leading zeros included).
Keys AltNumpad(const std::string& number) {
  static const uint16_t kPad[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                    KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
  Keys digits;
  for (const char c : number) digits = Then(digits, Tap(kPad[c - '0']));
  return Holding(KEY_LEFTALT, digits);
}

// "12qz-A" as a scanner set to "us" types it: the same keys read
// differently in other layouts.
const Keys k12qzA =
    Then(Taps({KEY_1, KEY_2, KEY_Q, KEY_Z, KEY_MINUS}), Holding(KEY_LEFTSHIFT, Tap(KEY_A)));

struct TypeCase {
  const char* name;
  const char* layout;
  const char* terminator;
  Keys keys;
  std::vector<std::string> scans;
  bool pending_after;
};

class Type : public testing::TestWithParam<TypeCase> {};

TEST_P(Type, KeysBecomeScans) {
  const TypeCase& c = GetParam();
  KeyTranslatorOptions options;
  options.layout = c.layout;
  options.terminator = c.terminator;
  std::string error;
  const auto translator = KeyTranslator::Create(options, &error);
  ASSERT_TRUE(translator) << error;
  std::vector<std::string> scans;
  for (const Key& key : c.keys) {
    const KeyTranslator::Result result = translator->Feed(key.code, key.value);
    EXPECT_TRUE(result.problem.empty()) << result.problem;
    if (result.scan) scans.push_back(*result.scan);
  }
  EXPECT_EQ(scans, c.scans);
  EXPECT_EQ(translator->pending(), c.pending_after);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Type,
    testing::Values(
        TypeCase{"us", "us", "Enter", Then(k12qzA, Tap(KEY_ENTER)), {"12qz-A"}, false},
        TypeCase{"de", "de", "Enter", Then(k12qzA, Tap(KEY_ENTER)), {"12qy\xc3\x9f" "A"}, false},
        TypeCase{"fr", "fr", "Enter", Then(k12qzA, Tap(KEY_ENTER)),
                 {"&\xc3\xa9" "aw)Q"}, false},
        // AltGr is not Alt: no Alt+numpad, its own level.
        TypeCase{"de_altgr", "de", "Enter",
                 Then(Holding(KEY_RIGHTALT, Taps({KEY_Q, KEY_KP1})), Tap(KEY_ENTER)), {"@1"},
                 false},
        TypeCase{"two_scans", "us", "Enter",
                 Then(Then(Taps({KEY_A, KEY_ENTER}), Taps({KEY_B, KEY_C})), Tap(KEY_ENTER)),
                 {"a", "bc"}, false},
        TypeCase{"enter_alone_is_no_scan", "us", "Enter", Taps({KEY_ENTER, KEY_ENTER}), {},
                 false},
        TypeCase{"no_terminator_yet", "us", "Enter", Taps({KEY_A}), {}, true},
        TypeCase{"repeats_give_nothing", "us", "Enter",
                 Keys{{KEY_A, 1}, {KEY_A, 2}, {KEY_A, 2}, {KEY_A, 0}, {KEY_ENTER, 1}},
                 {"a"}, false},
        TypeCase{"scanner_caps_lock_is_its_own", "us", "Enter",
                 Then(Taps({KEY_CAPSLOCK, KEY_A, KEY_CAPSLOCK, KEY_B}), Tap(KEY_ENTER)),
                 {"Ab"}, false},
        TypeCase{"keypad_digits_with_numlock_held_on", "us", "Enter",
                 Then(Taps({KEY_KP1, KEY_KP2, KEY_NUMLOCK, KEY_KP3, KEY_KPDOT}), Tap(KEY_ENTER)),
                 {"123."}, false},
        TypeCase{"ctrl_bracket_is_gs_on_us", "us", "Enter",
                 Then(Then(Tap(KEY_A), Holding(KEY_LEFTCTRL, Tap(KEY_RIGHTBRACE))),
                      Taps({KEY_B, KEY_ENTER})),
                 {"a\x1d" "b"}, false},
        TypeCase{"alt_0nnn_is_cp1252", "us", "Enter",
                 Then(Then(AltNumpad("0228"), AltNumpad("0128")), Tap(KEY_ENTER)),
                 {"\xc3\xa4\xe2\x82\xac"}, false},
        TypeCase{"alt_nnn_is_cp437", "us", "Enter",
                 Then(Then(AltNumpad("132"), AltNumpad("156")), Tap(KEY_ENTER)),
                 {"\xc3\xa4\xc2\xa3"}, false},
        TypeCase{"alt_numbers_below_32_are_controls", "us", "Enter",
                 Then(Then(Then(AltNumpad("029"), AltNumpad("0030")), AltNumpad("4")),
                      Tap(KEY_ENTER)),
                 {"\x1d\x1e\x04"}, false},
        TypeCase{"alt_number_wraps_at_256", "us", "Enter",
                 Then(AltNumpad("321"), Tap(KEY_ENTER)), {"A"}, false},
        TypeCase{"alt_zero_gives_nothing", "us", "Enter",
                 Then(Then(AltNumpad("0"), Tap(KEY_X)), Tap(KEY_ENTER)), {"x"}, false},
        TypeCase{"alt_numpad_on_de", "de", "Enter",
                 Then(AltNumpad("0252"), Tap(KEY_ENTER)), {"\xc3\xbc"}, false},
        TypeCase{"tab_terminator", "us", "Tab",
                 Then(Taps({KEY_A, KEY_ENTER, KEY_B}), Tap(KEY_TAB)), {"a\rb"}, false},
        TypeCase{"keypad_enter_terminator", "us", "KP_Enter",
                 Taps({KEY_A, KEY_ENTER, KEY_KPENTER}), {"a\r"}, false},
        TypeCase{"terminator_name_case_insensitive", "us", "return",
                 Taps({KEY_A, KEY_ENTER}), {"a"}, false},
        TypeCase{"shifted_terminator_still_ends", "us", "Enter",
                 Then(Tap(KEY_A), Holding(KEY_LEFTSHIFT, Tap(KEY_ENTER))), {"a"}, false}),
    [](const testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

struct BadOptionsCase {
  const char* name;
  const char* layout;
  const char* variant;
  const char* terminator;
  const char* error;  // a part of the message
};

class BadOptions : public testing::TestWithParam<BadOptionsCase> {};

TEST_P(BadOptions, FailCleanlyNamingTheProblem) {
  const BadOptionsCase& c = GetParam();
  KeyTranslatorOptions options;
  options.layout = c.layout;
  options.variant = c.variant;
  options.terminator = c.terminator;
  std::string error;
  EXPECT_EQ(KeyTranslator::Create(options, &error), nullptr);
  EXPECT_NE(error.find(c.error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadOptions,
    testing::Values(
        BadOptionsCase{"unknown_layout", "xx", "", "Enter", "unknown keyboard layout 'xx'"},
        BadOptionsCase{"unknown_variant", "us", "nosuchvariant", "Enter",
                       "unknown keyboard layout 'us(nosuchvariant)'"},
        BadOptionsCase{"path_in_layout", "../../etc/passwd", "", "Enter",
                       "invalid keyboard layout '../../etc/passwd'"},
        BadOptionsCase{"two_layouts", "us,de", "", "Enter", "invalid keyboard layout"},
        BadOptionsCase{"empty_layout", "", "", "Enter", "invalid keyboard layout ''"},
        BadOptionsCase{"unknown_terminator", "us", "", "Foo",
                       "unknown terminator key 'Foo' in keyboard layout 'us'"},
        BadOptionsCase{"empty_terminator", "us", "", "", "unknown terminator key ''"},
        // A real key symbol that no key of the layout gives.
        BadOptionsCase{"terminator_not_on_layout", "us", "", "Cyrillic_a",
                       "unknown terminator key 'Cyrillic_a'"}),
    [](const testing::TestParamInfo<BadOptionsCase>& info) { return info.param.name; });

std::unique_ptr<KeyTranslator> Us(std::size_t max_scan_bytes = ombrel_decode::kMaxScanBytes) {
  KeyTranslatorOptions options;
  options.max_scan_bytes = max_scan_bytes;
  std::string error;
  auto translator = KeyTranslator::Create(options, &error);
  EXPECT_TRUE(translator) << error;
  return translator;
}

TEST(KeyTranslator, TimeOutCompletesThePendingScanOnce) {
  auto t = Us();
  for (const Key& key : Taps({KEY_A, KEY_B})) t->Feed(key.code, key.value, 1000);
  EXPECT_EQ(t->last_event_time_us(), 1000);
  EXPECT_EQ(t->TimeOut(), "ab");
  EXPECT_EQ(t->TimeOut(), std::nullopt);
  EXPECT_FALSE(t->pending());
}

TEST(KeyTranslator, OverlongScanIsDroppedOnceThenTheNextScanReads) {
  auto t = Us(4);
  std::vector<std::string> problems;
  std::vector<std::string> scans;
  for (const Key& key : Then(Taps({KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_ENTER}),
                             Taps({KEY_X, KEY_Y, KEY_ENTER}))) {
    auto result = t->Feed(key.code, key.value);
    if (!result.problem.empty()) problems.push_back(result.problem);
    if (result.scan) scans.push_back(*result.scan);
  }
  EXPECT_EQ(problems, std::vector<std::string>{"keyboard scan longer than 4 bytes dropped"});
  EXPECT_EQ(scans, std::vector<std::string>{"xy"});
}

TEST(KeyTranslator, ResetForgetsTextAndHeldKeys) {
  auto t = Us();
  t->Feed(KEY_LEFTSHIFT, 1);
  t->Feed(KEY_A, 1);
  t->Reset();
  EXPECT_FALSE(t->pending());
  std::vector<std::string> scans;
  for (const Key& key : Taps({KEY_A, KEY_ENTER})) {
    auto result = t->Feed(key.code, key.value);
    if (result.scan) scans.push_back(*result.scan);
  }
  EXPECT_EQ(scans, std::vector<std::string>{"a"});  // Shift no longer held
}

TEST(KeyTranslator, UnknownCodesAndValuesAreHarmless) {
  auto t = Us();
  for (const Key& key : Keys{{0, 1}, {0xFFFF, 1}, {0xFFFF, 0}, {KEY_A, 7}, {KEY_A, -1}}) {
    const auto result = t->Feed(key.code, key.value);
    EXPECT_FALSE(result.scan);
  }
  EXPECT_FALSE(t->pending());
}

}  // namespace
