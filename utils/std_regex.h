#ifndef TAVRIN_UTILS_STD_REGEX_H_
#define TAVRIN_UTILS_STD_REGEX_H_

// <regex> for our code. GCC 12 at -O1 with sanitizers reports a false
// -Wmaybe-uninitialized inside libstdc++'s std::regex (the std::function
// members of its automaton). Only the library's own code is exempted;
// including files keep the warning for their own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <functional>
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // TAVRIN_UTILS_STD_REGEX_H_
