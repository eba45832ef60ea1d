#include "pattern/group_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Engine = GroupPattern::Engine;

// Texts that tell the constructs apart: letter case, digits, the line
// terminators that "." refuses and a negated class takes, the other white
// space, bytes above 127 (UTF-8 and Latin-1), word boundaries, brackets and
// braces as plain characters.
const std::vector<std::string> kTexts = {
    "",
    "OM-OH4608-SR",
    "om-ds4608-sr",
    "OH9208",
    "OM-OL30 ",
    "21345678901234",
    "213456789012345",
    "S/N 77-12",
    "a\nb",
    "a\rb",
    "\t\v\f",
    "x y",
    "caf\xc3\xa9",
    "caf\xe9",
    "\xff\x80",
    std::string("nul\0byte", 8),
    "a]b}c",
    "[x]{2}",
    "word_9 -",
    "aaaa",
    "abab",
    "ABC-abc",
    "a.b*c+d?e|f(g)h^i$j\\k",
};

struct PatternCase {
  const char* name;
  std::string pattern;
  bool linear;  // taken by the linear engine where the build has one
};

const std::vector<PatternCase> kPatterns = {
    // Translated: the same texts are found.
    {"literal", "OH", true},
    {"anchored_start", "^OM-OH", true},
    {"anchored_both", "^2[0-9]{13}$", true},
    {"dollar_is_end_of_text", "a$", true},
    {"caret_is_start_of_text", "^b", true},
    {"class_and_plus", "OH[0-9]+", true},
    {"alternatives_in_group", "^OM-(OL|KB|OH)", true},
    {"non_capturing_group", "(?:ab)+", true},
    {"empty_alternative", "(|x)y", true},
    {"dot_refuses_line_ends", "a.b", true},
    {"dot_star", "^.*$", true},
    {"negated_class_takes_line_ends", "a[^x]b", true},
    {"digit_escape", "\\d{4}", true},
    {"non_digit_escape", "^\\D+$", true},
    {"word_escape", "^\\w+", true},
    {"non_word_escape", "\\W", true},
    {"space_escape_has_vertical_tab", "\\s", true},
    {"non_space_escape", "^\\S+$", true},
    {"word_boundary", "\\bab", true},
    {"not_word_boundary", "\\Bb", true},
    {"escaped_punctuation", "\\.\\*\\+\\?\\|\\(\\)\\^\\$\\\\", true},
    {"escaped_slash_and_dash", "S\\/N \\d\\d\\-", true},
    {"control_escapes", "[\\t\\v\\f]", true},
    {"line_feed_escape", "a\\nb", true},
    {"hex_escape", "\\x41BC", true},
    {"hex_escape_high_byte", "\\xe9", true},
    // Bytes above 127 in a pattern stay with std::regex.
    {"utf8_literal", "caf\xc3\xa9", false},
    {"latin1_literal", "\xe9", false},
    {"high_byte_in_class", "[\xe9\xff]", false},
    {"negated_high_byte_class", "^[^\xe9]+$", false},
    {"class_with_escapes", "[\\d\\s_]", true},
    {"class_range_and_dash_at_end", "[a-c-]", true},
    {"class_dash_at_start", "[-x]", true},
    {"class_escaped_bracket", "[\\]\\[]", true},
    {"plain_close_bracket_and_brace", "a]b}", true},
    {"counted_ranges", "a{2,3}", true},
    {"counted_at_least", "(ab){2,}", true},
    {"lazy_quantifiers", "a+?b*?c??", true},
    {"nested_quantifier", "^(a+)+$", true},
    {"nested_star", "^(a|aa)*$", true},
    {"exact_repeat_of_group", "^(ab){2}$", true},
    // Bounded: RE2 lacks them or reads them otherwise.
    {"back_reference", "(a)\\1", false},
    {"back_reference_word", "^(\\w+)\\1$", false},
    {"look_ahead", "^(?=.*OH)OM", false},
    {"negative_look_ahead", "^(?!OM)", false},
    {"control_letter", "\\cJ", false},
    {"unicode_escape", "\\u0041", false},
    {"nul_escape", "\\0", false},
    {"posix_class", "[[:digit:]]+", false},
    {"negated_escape_in_class", "[\\D]", false},
    {"backspace_in_class", "[\\b]", false},
    {"large_count", "a{1001}", false},
    // Bytes above 127 are negative chars to std::regex: this range is all
    // of them there ([a-\xe9] does not even compile).
    {"range_of_high_bytes", "^[\x80-\xff]+$", false},
};

void PrintTo(const PatternCase& row, std::ostream* out) { *out << row.name; }

class GroupPatternTable : public ::testing::TestWithParam<PatternCase> {};

TEST_P(GroupPatternTable, FindsWhatStdRegexFinds) {
  const PatternCase& row = GetParam();
  const std::regex reference(row.pattern);
  const GroupPattern pattern(row.pattern);
  const Engine expected =
      row.linear && LinearEngineAvailable() ? Engine::kLinear : Engine::kBounded;
  EXPECT_EQ(pattern.engine(), expected);
  for (const std::string& text : kTexts) {
    EXPECT_EQ(pattern.Search(text), std::regex_search(text, reference))
        << "text \"" << text << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, GroupPatternTable, ::testing::ValuesIn(kPatterns),
                         [](const ::testing::TestParamInfo<PatternCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(GroupPatternTest, EmptyPatternIsFoundEverywhereWithoutAnEngine) {
  const GroupPattern pattern("");
  EXPECT_EQ(pattern.engine(), Engine::kEmpty);
  EXPECT_TRUE(pattern.Search(""));
  EXPECT_TRUE(pattern.Search("anything"));
}

TEST(GroupPatternTest, RefusesWhatStdRegexRefusesWithItsCode) {
  for (const auto& [source, code] :
       {std::pair<const char*, std::regex_constants::error_type>{"[", std::regex_constants::error_brack},
        {"a{2", std::regex_constants::error_brace},
        {"(a", std::regex_constants::error_paren}}) {
    try {
      GroupPattern pattern(source);
      ADD_FAILURE() << source << " compiled";
    } catch (const std::regex_error& error) {
      EXPECT_EQ(error.code(), code) << source;
    }
  }
}

// Patterns that backtrack for minutes on this text: whichever engine takes
// them, the search ends, either with its answer (linear) or by giving up
// (bounded).
TEST(GroupPatternTest, CatastrophicPatternsEndWithAnAnswerOrGiveUp) {
  const std::string text = std::string(30, 'a') + "!";
  struct Row {
    const char* pattern;
    bool linear;
  };
  for (const Row& row : {Row{"^(a+)+$", true}, Row{"^(a|aa)*$", true},
                         Row{"^(?=(a+)+$)", false}, Row{"^(a+)+\\1$", false}}) {
    const GroupPattern pattern(row.pattern);
    if (row.linear && LinearEngineAvailable()) {
      EXPECT_FALSE(pattern.Search(text)) << row.pattern;
      continue;
    }
    try {
      pattern.Search(text);
      ADD_FAILURE() << row.pattern << " did not give up";
    } catch (const std::regex_error& error) {
      EXPECT_EQ(error.code(), std::regex_constants::error_complexity) << row.pattern;
    }
  }
}

// An assertion that fails without reading a character still counts: an
// exponential walk over empty alternatives gives up too.
TEST(GroupPatternTest, BoundedSearchCountsStepsThatReadNothing) {
  std::string source = "(?=x)";
  for (int i = 0; i < 40; ++i) source += "(|)";
  source += "$";
  const GroupPattern pattern(source);
  ASSERT_EQ(pattern.engine(), Engine::kBounded);
  EXPECT_THROW(pattern.Search("xy"), std::regex_error);
  EXPECT_TRUE(GroupPattern("^(\\w)\\1").Search("AAB"));  // an ordinary one is answered
}

TEST(GroupPatternTest, TranslationWritesBytesAndTextEnds) {
  EXPECT_EQ(TranslateToLinearSyntax("^OH.$"), std::string("\\AOH[\\x00-\\x09\\x0b-\\x0c\\x0e-\\xff]\\z"));
  EXPECT_EQ(TranslateToLinearSyntax("(a|b)+?"), std::string("(?:a|b)+"));
  EXPECT_EQ(TranslateToLinearSyntax("\\s"), std::string("[\\x09-\\x0d\\x20]"));
  EXPECT_EQ(TranslateToLinearSyntax("\\1"), std::nullopt);
}

TEST(GroupPatternTest, NestedQuantifiers) {
  struct Row {
    const char* pattern;
    bool nested;
  };
  for (const Row& row : {Row{"^(a+)+$", true}, Row{"(\\d+-)*", true}, Row{"((a)+)+", true},
                         Row{"(a*b){2,}", true}, Row{"(?:x|y+)*", true},
                         Row{"^OM-(OL|KB)", false}, Row{"(a+)?", false}, Row{"(a+){1}", false},
                         Row{"a+b+", false}, Row{"[(a+)]+", false}, Row{"\\(a+\\)+", false},
                         Row{"(ab)+", false}}) {
    EXPECT_EQ(HasNestedQuantifier(row.pattern), row.nested) << row.pattern;
  }
}

}  // namespace
