/*
 * Feeds key events into KeyTranslator and checks the scans, problem messages and pending state
 * that come out. Small builders turn key codes into press and release lists, and the parameterized
 * tables nest these into whole scanner transmissions. One table varies layout and suffix, one
 * varies suffix and prefix and plays pauses as time-outs, and one expects Create to fail with a
 * given message. The plain tests at the end cover the time-out, the size limit, Reset and odd
 * input. Each table case creates its own translator, so no held key or leftover text passes from
 * one case to the next.
 */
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
  // Follows the Linux key event values: 1 is down, 0 is up, 2 is a repeat. Other numbers occur on
  // purpose: kPause uses -100 as a marker, and the last test feeds 7 and -1.
  int32_t value;
};
using Keys = std::vector<Key>;

Keys Tap(uint16_t code) { return {{code, 1}, {code, 0}}; }
// Releases each key before the next goes down. Overlapping sequences such as kRolloverAbc
// therefore have to be spelled out event by event.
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
  // Holding(KEY_LEFTSHIFT, Tap(KEY_A)) gives Shift down, A down, A up, Shift up. Calls can nest,
  // and the inner modifier then comes up first.
  Keys keys{{modifier, 1}};
  keys.insert(keys.end(), inner.begin(), inner.end());
  keys.push_back({modifier, 0});
  return keys;
}
// Takes the first list by value and extends that copy, so a shared constant such as k12qzA can be
// passed as it is.
Keys Then(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Alt + keypad digits of `number` (as written, leading zeros included).
Keys AltNumpad(const std::string& number) {
  // Indexed by digit. A table is needed because the keypad codes do not run in digit order:
  // KEY_KP7 is 71, KEY_KP4 is 75, KEY_KP1 is 79 and KEY_KP0 is 82.
  static const uint16_t kPad[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                    KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
  Keys digits;
  // `number` may hold only the characters '0' to '9', since each one indexes kPad directly. "0228"
  // becomes taps of KP0, KP2, KP2 and KP8, all inside a single Alt hold, which is what makes them
  // one number.
  for (const char c : number) digits = Then(digits, Tap(kPad[c - '0']));
  return Holding(KEY_LEFTALT, digits);
}

// "12qz-A" as a scanner set to "us" types it: the same keys read
// differently in other layouts.
const Keys k12qzA =
    Then(Taps({KEY_1, KEY_2, KEY_Q, KEY_Z, KEY_MINUS}), Holding(KEY_LEFTSHIFT, Tap(KEY_A)));

// One row of the layout table: the settings, the events to feed and what must come out of them.
struct TypeCase {
  const char* name;
  const char* layout;
  const char* suffix;
  Keys keys;
  // Expected text as UTF-8 bytes, in the order in which the scans complete.
  std::vector<std::string> scans;
  // Whether text still waits for a terminator after the last event. Only `no_terminator_yet`
  // expects true: it types A without Enter, so there is text but no scan.
  bool pending_after;
};

class Type : public testing::TestWithParam<TypeCase> {};

// Prefix, variant and size limit keep their defaults here. Scans are gathered over the whole event
// list and compared as a list, so a missing, extra or wrongly split scan fails the case.
TEST_P(Type, KeysBecomeScans) {
  const TypeCase& c = GetParam();
  KeyTranslatorOptions options;
  options.layout = c.layout;
  options.suffix = c.suffix;
  std::string error;
  const auto translator = KeyTranslator::Create(options, &error);
  // Stops the case on failure, because the loop below dereferences the translator.
  ASSERT_TRUE(translator) << error;
  std::vector<std::string> scans;
  for (const Key& key : c.keys) {
    const KeyTranslator::Result result = translator->Feed(key.code, key.value);
    // No row of this table may raise a problem, not even those that expect no scan, such as
    // `enter_alone_is_no_scan`.
    EXPECT_TRUE(result.problem.empty()) << result.problem;
    if (result.scan) scans.push_back(*result.scan);
  }
  EXPECT_EQ(scans, c.scans);
  EXPECT_EQ(translator->pending(), c.pending_after);
}

// Some strings are split in two because a hex escape would swallow a following hex digit: "\x9f"
// "A" is the byte 9F and then the letter A. A leading zero selects the code page: Alt+0228 is read
// as cp1252 and Alt+132 as cp437, and both give the same letter. Alt+321 wraps to 321 - 256 = 65,
// which is 'A'. `repeats_give_nothing` stops at Enter's press, so a scan has to complete on key
// down. The row name becomes part of the test name, so it must be unique and use only letters,
// digits and underscores.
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
        // (A scan of control characters alone is none: an x comes first.)
        TypeCase{"alt_numbers_below_32_are_controls", "us", "Enter",
                 Then(Then(Then(Then(Tap(KEY_X), AltNumpad("029")), AltNumpad("0030")),
                           AltNumpad("4")),
                      Tap(KEY_ENTER)),
                 {"x\x1d\x1e\x04"}, false},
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

// Scanners as they send their prefix and suffix: modifiers pressed and
// released around keys, key-up events after the next key-down, repeats, and
// pauses (the inter-key time-out, kPause) between scans.
constexpr Key kPause{0, -100};

// Ctrl (and Shift) held around J the way captured scanners send LF.
const Keys kCtrlJ = Holding(KEY_LEFTCTRL, Tap(KEY_J));
// The rows that send this still configure the suffix as "Ctrl+J", so the extra Shift must not
// prevent the match.
const Keys kCtrlShiftJ = Holding(KEY_LEFTCTRL, Holding(KEY_LEFTSHIFT, Tap(KEY_J)));
// Enter, then Ctrl+J with each key released only after the next one went
// down.
const Keys kCrLfInterleaved = {{KEY_ENTER, 1}, {KEY_LEFTCTRL, 1}, {KEY_ENTER, 0},
                               {KEY_J, 1},     {KEY_LEFTCTRL, 0}, {KEY_J, 0}};
// "abc" typed in rollover: each key goes down before the previous comes up.
const Keys kRolloverAbc = {{KEY_A, 1}, {KEY_B, 1}, {KEY_A, 0}, {KEY_C, 1}, {KEY_B, 0}, {KEY_C, 0}};
// Joins several parts in order. A pause goes in as the one-element list {kPause}.
Keys All(std::initializer_list<Keys> parts) {
  Keys keys;
  for (const Keys& part : parts) keys.insert(keys.end(), part.begin(), part.end());
  return keys;
}

// One row of the scanner table. The layout is not a field, because the rows are written for the
// default one.
struct AffixCase {
  const char* name;
  // Key names separated by spaces, to be matched in that order, each optionally with a modifier as
  // in "Ctrl+J". With "none" only a pause ends a scan.
  const char* suffix;
  const char* prefix;
  Keys keys;  // a final pause is added
  std::vector<std::string> scans;
  // Counts results that carry a problem, not scans lost: `cr_lf_read_with_enter_suffix` leaves
  // three stray line feeds behind and expects 1.
  int problems;  // lines about scans of control characters only
};

class Affixes : public testing::TestWithParam<AffixCase> {};

// Both Feed and TimeOut can return a scan or a problem, so the results of both go through the same
// checks.
TEST_P(Affixes, OneScanPerScanWithoutPrefixOrSuffix) {
  const AffixCase& c = GetParam();
  KeyTranslatorOptions options;
  options.suffix = c.suffix;
  options.prefix = c.prefix;
  std::string error;
  const auto translator = KeyTranslator::Create(options, &error);
  ASSERT_TRUE(translator) << error;
  std::vector<std::string> scans;
  int problems = 0;
  // The added pause flushes what no complete suffix has ended.
  // `cr_only_from_a_cr_lf_configuration` sends Enter without the Ctrl+J that should follow, and
  // "ab" must still come out, without the Enter.
  for (const Key& key : Then(c.keys, {kPause})) {
    // A pause is recognised by its value alone and becomes a TimeOut call, so the marker itself
    // never reaches Feed.
    const KeyTranslator::Result r = key.value == kPause.value ? translator->TimeOut()
                                                              : translator->Feed(key.code, key.value);
    if (r.scan) scans.push_back(*r.scan);
    if (!r.problem.empty()) ++problems;
  }
  EXPECT_EQ(scans, c.scans);
  EXPECT_EQ(problems, c.problems);
  // After the final pause nothing may be left over, whether the last input was a scan, a partial
  // prefix or stray control keys.
  EXPECT_FALSE(translator->pending());
}

// A prefix is stripped only when it arrives whole. With prefix "Ctrl+B x", the keys Ctrl+B, 1,
// Enter give "\x02" "1", because the x never came and the begun prefix goes back into the data;
// Ctrl+B, X, 2, Enter gives just "2". Likewise an Enter not followed by Ctrl+J stays in the text
// as "\r" when the suffix is "Enter Ctrl+J". `prefix_and_suffix_alone_are_no_scan` expects no
// problem, while `control_keys_alone_are_no_scan` expects one.
INSTANTIATE_TEST_SUITE_P(
    RealScanners, Affixes,
    testing::Values(
        AffixCase{"enter", "Enter", "", All({Taps({KEY_1, KEY_2, KEY_ENTER}), {kPause},
                                               Taps({KEY_3, KEY_ENTER})}),
                  {"12", "3"}, 0},
        AffixCase{"cr_lf_as_enter_ctrl_j", "Enter Ctrl+J", "",
                  All({Taps({KEY_1, KEY_2, KEY_ENTER}), kCtrlJ, Taps({KEY_3, KEY_ENTER}), kCtrlJ}),
                  {"12", "3"}, 0},
        AffixCase{"cr_lf_as_enter_ctrl_shift_j", "Enter Ctrl+J", "",
                  All({Taps({KEY_1, KEY_ENTER}), kCtrlShiftJ, Taps({KEY_2, KEY_ENTER}), kCtrlShiftJ}),
                  {"1", "2"}, 0},
        AffixCase{"cr_lf_with_key_ups_late", "Enter Ctrl+J", "",
                  All({kRolloverAbc, kCrLfInterleaved, Taps({KEY_D}), kCrLfInterleaved}),
                  {"abc", "d"}, 0},
        AffixCase{"cr_lf_with_repeats", "Enter Ctrl+J", "",
                  Keys{{KEY_A, 1}, {KEY_A, 2}, {KEY_A, 0}, {KEY_ENTER, 1}, {KEY_ENTER, 2},
                       {KEY_ENTER, 0}, {KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 2}, {KEY_J, 1},
                       {KEY_J, 2}, {KEY_J, 0}, {KEY_LEFTCTRL, 0}},
                  {"a"}, 0},
        // Configured for Enter alone: what CR LF leaves over (LF) is no scan,
        // and said once.
        AffixCase{"cr_lf_read_with_enter_suffix", "Enter", "",
                  All({Taps({KEY_1, KEY_ENTER}), kCtrlShiftJ, {kPause}, Taps({KEY_2, KEY_ENTER}),
                       kCtrlJ, {kPause}, Taps({KEY_3, KEY_ENTER}), kCtrlJ}),
                  {"1", "2", "3"}, 1},
        AffixCase{"cr_only_from_a_cr_lf_configuration", "Enter Ctrl+J", "",
                  Taps({KEY_A, KEY_B, KEY_ENTER}), {"ab"}, 0},
        AffixCase{"enter_inside_data_before_cr_lf", "Enter Ctrl+J", "",
                  All({Taps({KEY_A, KEY_ENTER, KEY_B, KEY_ENTER}), kCtrlJ}), {"a\rb"}, 0},
        AffixCase{"ctrl_m", "Ctrl+M", "",
                  All({Taps({KEY_A, KEY_ENTER, KEY_B}), Holding(KEY_RIGHTCTRL, Tap(KEY_M))}),
                  {"a\rb"}, 0},
        AffixCase{"tab", "Tab", "", All({Taps({KEY_A, KEY_TAB}), {kPause}, Taps({KEY_B, KEY_TAB})}),
                  {"a", "b"}, 0},
        AffixCase{"none_ends_at_the_pause", "none", "",
                  All({kRolloverAbc, {kPause}, Holding(KEY_LEFTSHIFT, Taps({KEY_D, KEY_E}))}),
                  {"abc", "DE"}, 0},
        AffixCase{"control_keys_alone_are_no_scan", "Enter", "",
                  All({Holding(KEY_LEFTCTRL, Tap(KEY_RIGHTBRACE)), Tap(KEY_ENTER), Tap(KEY_TAB)}),
                  {}, 1},
        // '#' (Shift+3 on "us") before every scan.
        AffixCase{"prefix_stripped", "Enter Ctrl+J", "numbersign",
                  All({Holding(KEY_LEFTSHIFT, Tap(KEY_3)), Taps({KEY_1, KEY_2, KEY_ENTER}), kCtrlJ,
                       Holding(KEY_RIGHTSHIFT, Tap(KEY_3)), Taps({KEY_3, KEY_ENTER}), kCtrlJ}),
                  {"12", "3"}, 0},
        AffixCase{"prefix_of_two_keys_half_sent_is_data", "Enter", "Ctrl+B x",
                  All({Holding(KEY_LEFTCTRL, Tap(KEY_B)), Taps({KEY_1, KEY_ENTER}),
                       Holding(KEY_LEFTCTRL, Tap(KEY_B)), Taps({KEY_X, KEY_2, KEY_ENTER})}),
                  {"\x02" "1", "2"}, 0},
        AffixCase{"prefix_missing_is_no_loss", "Enter", "numbersign", Taps({KEY_3, KEY_ENTER}),
                  {"3"}, 0},
        AffixCase{"prefix_begun_then_alt_numpad_is_data", "Enter", "Ctrl+B x",
                  All({Holding(KEY_LEFTCTRL, Tap(KEY_B)), AltNumpad("065"), Tap(KEY_ENTER)}),
                  {"\x02" "A"}, 0},
        AffixCase{"prefix_and_suffix_alone_are_no_scan", "Enter Ctrl+J", "numbersign",
                  All({Holding(KEY_LEFTSHIFT, Tap(KEY_3)), Tap(KEY_ENTER), kCtrlJ}), {}, 0}),
    [](const testing::TestParamInfo<AffixCase>& info) { return info.param.name; });

// One set of options that Create must refuse, with the message and the option it must blame.
struct BadOptionsCase {
  const char* name;
  const char* layout;
  const char* variant;
  const char* suffix;
  const char* error;  // a part of the message
  // This default and the next suit the rows about the suffix. Initialisation is positional, so a
  // row that blames another option has to give the prefix too.
  const char* prefix = "";
  ombrel_decode::KeyOption failed = ombrel_decode::KeyOption::kSuffix;
};

class BadOptions : public testing::TestWithParam<BadOptionsCase> {};

TEST_P(BadOptions, FailCleanlyNamingTheProblem) {
  const BadOptionsCase& c = GetParam();
  KeyTranslatorOptions options;
  options.layout = c.layout;
  options.variant = c.variant;
  options.suffix = c.suffix;
  options.prefix = c.prefix;
  std::string error;
  // Starts as kLayout, so the rows that expect kSuffix or kPrefix show that Create sets it.
  ombrel_decode::KeyOption failed = ombrel_decode::KeyOption::kLayout;
  EXPECT_EQ(KeyTranslator::Create(options, &error, &failed), nullptr);
  // A substring match, so a row may quote just the start of a message, as `two_layouts` does.
  EXPECT_NE(error.find(c.error), std::string::npos) << error;
  EXPECT_EQ(failed, c.failed);
}

// The messages keep two kinds of bad layout apart: "invalid" for a name of unacceptable form, such
// as a path or the list "us,de", and "unknown" for a well-formed name that does not exist. A
// variant is reported joined to its layout, as 'us(nosuchvariant)'. When a suffix has several
// keys, the message names the one that failed: "Enter Ctrl+Foo" blames 'Ctrl+Foo'.
INSTANTIATE_TEST_SUITE_P(
    Options, BadOptions,
    testing::Values(
        BadOptionsCase{"unknown_layout", "xx", "", "Enter", "unknown keyboard layout 'xx'", "",
                       ombrel_decode::KeyOption::kLayout},
        BadOptionsCase{"unknown_variant", "us", "nosuchvariant", "Enter",
                       "unknown keyboard layout 'us(nosuchvariant)'", "",
                       ombrel_decode::KeyOption::kLayout},
        BadOptionsCase{"path_in_layout", "../../etc/passwd", "", "Enter",
                       "invalid keyboard layout '../../etc/passwd'", "",
                       ombrel_decode::KeyOption::kLayout},
        BadOptionsCase{"two_layouts", "us,de", "", "Enter", "invalid keyboard layout", "",
                       ombrel_decode::KeyOption::kLayout},
        BadOptionsCase{"empty_layout", "", "", "Enter", "invalid keyboard layout ''", "",
                       ombrel_decode::KeyOption::kLayout},
        BadOptionsCase{"unknown_suffix_key", "us", "", "Foo",
                       "unknown suffix key 'Foo' in keyboard layout 'us'"},
        BadOptionsCase{"empty_suffix", "us", "", "", "the suffix is empty"},
        // A real key symbol that no key of the layout gives.
        BadOptionsCase{"suffix_key_not_on_layout", "us", "", "Cyrillic_a",
                       "unknown suffix key 'Cyrillic_a'"},
        BadOptionsCase{"second_suffix_key_unknown", "us", "", "Enter Ctrl+Foo",
                       "unknown suffix key 'Ctrl+Foo'"},
        BadOptionsCase{"unknown_modifier", "us", "", "Enter Hyper+J",
                       "unknown modifier 'Hyper' in suffix key 'Hyper+J' (Ctrl or Shift)"},
        BadOptionsCase{"unknown_prefix_key", "us", "", "Enter", "unknown prefix key 'Nope'",
                       "A Nope", ombrel_decode::KeyOption::kPrefix}),
    [](const testing::TestParamInfo<BadOptionsCase>& info) { return info.param.name; });

// Leaves layout, suffix and prefix at their defaults; the tests below count on Enter ending a
// scan.
std::unique_ptr<KeyTranslator> Us(std::size_t max_scan_bytes = ombrel_decode::kMaxScanBytes) {
  KeyTranslatorOptions options;
  options.max_scan_bytes = max_scan_bytes;
  std::string error;
  auto translator = KeyTranslator::Create(options, &error);
  // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns a
  // pointer.
  EXPECT_TRUE(translator) << error;
  return translator;
}

TEST(KeyTranslator, TimeOutCompletesThePendingScanOnce) {
  auto t = Us();
  // The third argument is the event's time, which last_event_time_us() hands back for the latest
  // event.
  for (const Key& key : Taps({KEY_A, KEY_B})) t->Feed(key.code, key.value, 1000);
  EXPECT_EQ(t->last_event_time_us(), 1000);
  EXPECT_EQ(t->TimeOut().scan, "ab");
  // The first time-out took the text, so a second one has nothing to complete and must not repeat
  // the scan.
  EXPECT_EQ(t->TimeOut().scan, std::nullopt);
  EXPECT_FALSE(t->pending());
}

// With a limit of 4 bytes, E is the byte too many. F and the first Enter belong to the dropped
// scan and must give neither text nor a second problem; that Enter also ends the dropping, so X
// and Y are read as a new scan.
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
  // Neither key is released before the Reset, so it has both pending text and a held Shift to
  // forget.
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
  // Code 0 is reserved and 0xFFFF lies above KEY_MAX, so neither is a real key. KEY_A is a real
  // key, but with 7 or -1 the event is no press, release or repeat, so it must not type an "a".
  for (const Key& key : Keys{{0, 1}, {0xFFFF, 1}, {0xFFFF, 0}, {KEY_A, 7}, {KEY_A, -1}}) {
    const auto result = t->Feed(key.code, key.value);
    EXPECT_FALSE(result.scan);
  }
  // Checked as well as the scans, because text taken in by mistake would otherwise show up only in
  // the next scan.
  EXPECT_FALSE(t->pending());
}

}  // namespace
