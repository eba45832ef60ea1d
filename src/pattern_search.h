#ifndef TAVRIN_SRC_PATTERN_SEARCH_H_
#define TAVRIN_SRC_PATTERN_SEARCH_H_

#include <cstddef>
#include <optional>
#include <string>

#include "config/agent_configuration.h"
#include "pattern/group_pattern.h"
#include "utils/std_regex.h"

// The model and serial patterns of the configuration's groups: compiling
// them, searching scanner texts with them, and the texts of their errors.

extern const char kRepeatPatternError[];
extern const char kOtherPatternError[];

// Longest model or serial number that a non-empty pattern is searched in.
// libstdc++'s regex engine recurses once for each character that a
// repetition consumes and tries every start position in turn: a text of a
// megabyte from the service would overflow the stack of the thread that
// searches it (or keep it busy for hours). Model and serial numbers are a
// few dozen characters; this leaves room for ten times that.
constexpr std::size_t kMaxSearchedTextLength = 256;

// Whether a quantifier (*, +, ?, {n}, {n,}, {n,m}) stands where there is
// nothing to repeat: at the start, after an opening parenthesis, an
// alternative bar or an assertion. libstdc++ reports that case as a
// mismatched parenthesis instead of error_badrepeat, so it is recognised
// from the pattern; only called for a pattern that failed to compile.
bool HasQuantifierWithNothingToRepeat(const std::string& pattern);

// The message text of a pattern error: the repeat text for a quantifier with
// nothing to repeat, the general text for every other fault.
const char* PatternErrorText(const std::regex_error& error, const std::string* pattern);

// Whether `pattern` (compiled from `source`) finds a match somewhere in
// `text`. An empty pattern matches every text, without the engine. A longer
// text than kMaxSearchedTextLength is not searched: the engine gives up on
// it as a bounded engine does, with std::regex_error (error_complexity),
// which the caller reports like any other failed search; so does a bounded
// search that spends its budget (GroupPattern).
bool SearchText(const std::string& text, const GroupPattern& pattern, const std::string& source);

// A group's model and serial expressions, compiled once for a walk over the
// inventory. A compile failure is kept and reported for every scanner, as a
// compile per scanner would.
struct GroupPatterns {
  explicit GroupPatterns(const LogGroup& group);

  std::optional<GroupPattern> model;
  std::optional<GroupPattern> serial;
  const char* error_text = nullptr;  // set when a pattern did not compile
};

#endif  // TAVRIN_SRC_PATTERN_SEARCH_H_
