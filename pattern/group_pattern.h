#ifndef TAVRIN_PATTERN_GROUP_PATTERN_H_
#define TAVRIN_PATTERN_GROUP_PATTERN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/std_regex.h"

// A group's model or serial pattern: the configuration's grammar is
// ECMAScript as std::regex reads it, and std::regex alone says whether a
// pattern is valid (its errors keep their texts). Searching must not let one
// pattern hold the thread that logs events, so a pattern is searched by one
// of two engines:
//
// - linear: a pattern that has the same meaning in RE2's syntax is searched
//   by RE2, in time linear in the text whatever the pattern (the great
//   majority: literals, classes, groups, alternatives, repetitions, anchors);
// - bounded: a pattern that uses what RE2 lacks or means otherwise there
//   (back-references, look-ahead, control and Unicode escapes, POSIX
//   classes, ...) is searched by std::regex with a budget of steps; a search
//   that spends it gives up with std::regex_error (error_complexity). Builds
//   without RE2 (Windows) search every pattern this way.
//
// Thread contract: a constructed GroupPattern is immutable; Search may run
// on several threads at once.
class GroupPattern {
 public:
  enum class Engine { kEmpty, kLinear, kBounded };

  // Compiles `source`. Throws std::regex_error when std::regex refuses it.
  explicit GroupPattern(const std::string& source);
  ~GroupPattern();
  GroupPattern(GroupPattern&&) noexcept;
  GroupPattern& operator=(GroupPattern&&) noexcept;
  GroupPattern(const GroupPattern&) = delete;
  GroupPattern& operator=(const GroupPattern&) = delete;

  // Whether the pattern is found somewhere in `text` (a search, not a match
  // of the whole text; the empty pattern is found in every text). Throws
  // std::regex_error (error_complexity) when the bounded engine gives up.
  bool Search(const std::string& text) const;

  Engine engine() const { return engine_; }

 private:
  struct Linear;
  Engine engine_ = Engine::kEmpty;
  std::regex bounded_;
  std::unique_ptr<const Linear> linear_;
};

// Steps (character reads and position comparisons of std::regex's
// backtracking engine) that one bounded search may take: a few milliseconds
// at most on these machines. A search of an ordinary pattern in a model or
// serial number takes a few hundred.
constexpr uint64_t kBoundedSearchSteps = 50000;

// The pattern in RE2's syntax (Latin-1, bytes as std::regex sees them) that
// finds a match in exactly the texts where `source` does, or nothing when
// `source` uses a construct whose meaning is not certainly the same. Only
// for a pattern that std::regex accepts.
std::optional<std::string> TranslateToLinearSyntax(const std::string& source);

// Whether a repetition applies to a group that itself holds a repetition,
// as in (a+)+ or (\w*x)*: the shape that makes a backtracking engine take
// exponential time.
bool HasNestedQuantifier(const std::string& source);

// std::regex_search of `text` with `pattern`, giving up with std::regex_error
// (error_complexity) after `steps` steps: the bounded engine with a budget of
// the caller's (tests compare the engines with it).
bool BudgetedRegexSearch(const std::string& text, const std::regex& pattern, uint64_t steps);

// Whether this build has the linear engine (false on Windows).
bool LinearEngineAvailable();

#endif  // TAVRIN_PATTERN_GROUP_PATTERN_H_
