// GroupPattern against std::regex on arbitrary patterns and texts. Input:
// one length byte and the pattern (at most 32 bytes), then the text (at most
// 12 bytes, so that std::regex's own backtracking stays quick).
//
// Properties: GroupPattern refuses exactly the patterns that std::regex
// refuses, with the same error code; a pattern that the linear engine takes
// finds a match in exactly the texts where std::regex does (where std::regex
// answers within a large budget); the bounded
// engine answers as std::regex does or gives up with error_complexity.
#include "fuzz/fuzz_check.h"
#include "pattern/group_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::string source = input.TakeText(32);
  std::string text = input.TakeRest();
  if (text.size() > 12) text.resize(12);

  std::optional<std::regex> reference;
  std::regex_constants::error_type reference_error{};
  try {
    reference.emplace(source);
  } catch (const std::regex_error& error) {
    reference_error = error.code();
  }
  std::optional<GroupPattern> pattern;
  try {
    pattern.emplace(source);
  } catch (const std::regex_error& error) {
    FUZZ_CHECK(!reference && error.code() == reference_error);
    return 0;
  }
  FUZZ_CHECK(reference || source.empty());
  if (source.empty()) {
    FUZZ_CHECK(pattern->Search(text));
    return 0;
  }
  // std::regex itself backtracks for ever on some patterns (a***): the
  // reference gets a budget of its own, far above the agent's.
  bool expected = false;
  try {
    expected = BudgetedRegexSearch(text, *reference, 200 * kBoundedSearchSteps);
  } catch (const std::regex_error&) {
    return 0;
  }
  try {
    FUZZ_CHECK(pattern->Search(text) == expected);
  } catch (const std::regex_error& error) {
    FUZZ_CHECK(pattern->engine() == GroupPattern::Engine::kBounded &&
               error.code() == std::regex_constants::error_complexity);
  }
  return 0;
}
