// Compiles the model and serial expressions of a configuration group, searches scanner texts with
// them, and picks the message text for a pattern that fails. GroupPatterns keeps a compile failure
// as text instead of throwing, while SearchText throws std::regex_error for a search that cannot
// be finished, so a caller handles both cases. PatternErrorText serves both: it goes by the error
// code and, when it is given the pattern, by a scan of that pattern.
#define TAVRIN_LOG_SOURCE_FILE "src/tavrin"

#include "src/pattern_search.h"

#include "utils/source_log.h"

namespace {
using spdlog::level::debug;
}  // namespace

const char kRepeatPatternError[] =
    "  Model number or the Serial number is not a valid expression in the configuration for "
    "this element";
const char kOtherPatternError[] = "  Invalid expression in the configuration for this element";

// Scans once from left to right, with `can_repeat` telling whether the token just passed can take
// a quantifier. In "(*a)" the parenthesis clears it and the star returns true; in "a{2}" the
// letter sets it, the braces are skipped and the result is false.
bool HasQuantifierWithNothingToRepeat(const std::string& pattern) {
  const size_t size = pattern.size();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Tells a quantifier from a literal brace: "{2}", "{2,}" and "{2,5}" qualify, while "{,5}" and
  // "{x}" do not, as a digit must come first.
  auto brace_quantifier_at = [&](size_t i) {
    size_t j = i + 1;
    if (j >= size || !is_digit(pattern[j])) return false;
    while (j < size && is_digit(pattern[j])) ++j;
    if (j < size && pattern[j] == ',') {
      ++j;
      while (j < size && is_digit(pattern[j])) ++j;
    }
    return j < size && pattern[j] == '}';
  };
  bool can_repeat = false;  // the previous token is something a quantifier applies to
  for (size_t i = 0; i < size; ++i) {
    const char c = pattern[i];
    switch (c) {
      case '\\':
        if (i + 1 < size) {
          ++i;
          can_repeat = pattern[i] != 'b' && pattern[i] != 'B';
        } else {
          can_repeat = false;
        }
        break;
      case '[':
        // Skips the whole class, so that a star or parenthesis inside it is not read as an
        // operator. An escaped "]" does not end it.
        ++i;
        while (i < size && pattern[i] != ']') {
          if (pattern[i] == '\\') ++i;
          ++i;
        }
        can_repeat = true;
        break;
      case '(':
        // Steps over the "?" of "(?:", "(?=" and "(?!", which would otherwise count as a
        // quantifier right after the parenthesis.
        if (i + 2 < size && pattern[i + 1] == '?' &&
            (pattern[i + 2] == ':' || pattern[i + 2] == '=' || pattern[i + 2] == '!')) {
          i += 2;
        }
        can_repeat = false;
        break;
      case '|':
      case '^':
      case '$':
        can_repeat = false;
        break;
      case '*':
      case '+':
      case '?':
        // The flag stays set after a quantifier, so the "?" of the lazy form "a+?" is not
        // reported.
        if (!can_repeat) return true;
        break;
      case '{':
        if (brace_quantifier_at(i)) {
          if (!can_repeat) return true;
          while (pattern[i] != '}') ++i;
        } else {
          can_repeat = true;
        }
        break;
      default:
        can_repeat = true;
        break;
    }
  }
  return false;
}

const char* PatternErrorText(const std::regex_error& error, const std::string* pattern) {
  if (error.code() == std::regex_constants::error_badrepeat ||
      (pattern != nullptr && HasQuantifierWithNothingToRepeat(*pattern))) {
    return kRepeatPatternError;
  }
  return kOtherPatternError;
}

bool SearchText(const std::string& text, const GroupPattern& pattern, const std::string& source) {
  // Comes before the length check: an empty expression also matches a text of 300 bytes. With any
  // other expression 256 bytes are searched and 257 throw.
  if (source.empty()) return true;
  if (text.size() > kMaxSearchedTextLength) {
    TAVRIN_LOG(debug, "Tavrin::GetAttributeData",
               "A model or serial number of {} bytes is too long to be searched with \"{}\"",
               text.size(), source);
    throw std::regex_error(std::regex_constants::error_complexity);
  }
  try {
    return pattern.Search(text);
  } catch (const std::regex_error&) {
    TAVRIN_LOG(debug, "Tavrin::GetAttributeData",
               "The search of \"{}\" in \"{}\" gave up after {} steps", source, text,
               kBoundedSearchSteps);
    throw;
  }
}

GroupPatterns::GroupPatterns(const LogGroup& group) {
  // Follows the expression being compiled, so that the handler examines the one that threw. If the
  // serial fails, `model` is already filled and `serial` is empty: test `error_text` before using
  // either.
  const std::string* compiling = &group.model;
  try {
    model.emplace(group.model);
    compiling = &group.serial;
    serial.emplace(group.serial);
  } catch (const std::regex_error& error) {
    error_text = PatternErrorText(error, compiling);
  }
}
