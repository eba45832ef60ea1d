#include "pattern/group_pattern.h"

#include <bitset>
#include <cstddef>
#include <iterator>
#include <locale>
#include <string_view>
#include <utility>
#include <vector>

#if TAVRIN_HAVE_RE2
#include <re2/re2.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// The bounded engine

// Thrown through std::regex's engine when a search has spent its budget.
struct BudgetSpent {};

// A text position for std::regex_search that counts what the engine does
// with it. Every step of the backtracking engine reads a character or
// compares a position (also the steps that consume nothing, such as a failed
// end-of-text assertion), so the count bounds the work.
class CountingPosition {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingPosition() = default;
  CountingPosition(const char* at, uint64_t* steps_left) : at_(at), steps_left_(steps_left) {}

  reference operator*() const {
    Step();
    return *at_;
  }
  CountingPosition& operator++() {
    ++at_;
    return *this;
  }
  CountingPosition operator++(int) {
    CountingPosition before = *this;
    ++at_;
    return before;
  }
  CountingPosition& operator--() {
    --at_;
    return *this;
  }
  CountingPosition operator--(int) {
    CountingPosition before = *this;
    --at_;
    return before;
  }
  bool operator==(const CountingPosition& other) const {
    Step();
    return at_ == other.at_;
  }
  bool operator!=(const CountingPosition& other) const { return !(*this == other); }

 private:
  void Step() const {
    if (*steps_left_ == 0) throw BudgetSpent{};
    --*steps_left_;
  }

  const char* at_ = nullptr;
  uint64_t* steps_left_ = nullptr;
};

}  // namespace

bool BudgetedRegexSearch(const std::string& text, const std::regex& pattern, uint64_t steps) {
  uint64_t steps_left = steps;
  const CountingPosition begin(text.data(), &steps_left);
  const CountingPosition end(text.data() + text.size(), &steps_left);
  try {
    return std::regex_search(begin, end, pattern);
  } catch (const BudgetSpent&) {
    throw std::regex_error(std::regex_constants::error_complexity);
  }
}

namespace {

// ---------------------------------------------------------------------------
// ECMAScript to RE2
//
// A recursive descent over the ECMAScript grammar that accepts only what it
// can write with the same meaning: every character class becomes an explicit
// set of bytes (so \s, \w, . and negated classes mean what they mean to
// std::regex in the "C" locale), every literal a \xHH escape unless it is a
// letter or a digit, every group a non-capturing one (a search has no use for
// captures), ^ and $ the text's ends (std::regex's default has no multiline
// mode). Anything else gives up.

using ByteSet = std::bitset<256>;

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

void AddRange(ByteSet& set, int first, int last) {
  for (int c = first; c <= last; ++c) set.set(static_cast<std::size_t>(c));
}

ByteSet DigitSet() {
  ByteSet set;
  AddRange(set, '0', '9');
  return set;
}

ByteSet WordSet() {
  ByteSet set = DigitSet();
  AddRange(set, 'A', 'Z');
  AddRange(set, 'a', 'z');
  set.set('_');
  return set;
}

ByteSet SpaceSet() {  // isspace in the "C" locale
  ByteSet set;
  for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) set.set(static_cast<unsigned char>(c));
  return set;
}

std::string HexByte(int c) {
  static const char kDigits[] = "0123456789abcdef";
  return std::string("\\x") + kDigits[(c >> 4) & 0xf] + kDigits[c & 0xf];
}

std::string Literal(unsigned char c) {
  return IsAsciiAlnum(c) ? std::string(1, static_cast<char>(c)) : HexByte(c);
}

std::string ClassText(const ByteSet& set) {
  std::string text = "[";
  for (int c = 0; c < 256;) {
    if (!set.test(static_cast<std::size_t>(c))) {
      ++c;
      continue;
    }
    int last = c;
    while (last + 1 < 256 && set.test(static_cast<std::size_t>(last + 1))) ++last;
    text += HexByte(c);
    if (last > c) text += "-" + HexByte(last);
    c = last + 1;
  }
  return text + "]";
}

// The control characters that ECMAScript's escapes \f \n \r \t \v name.
int ControlEscape(char c) {
  switch (c) {
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return -1;
  }
}

class Translator {
 public:
  explicit Translator(std::string_view source) : s_(source) {}

  std::optional<std::string> Run() {
    std::string out;
    if (!Disjunction(&out) || at_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  bool More() const { return at_ < s_.size(); }
  char Peek(std::size_t ahead = 0) const {
    return at_ + ahead < s_.size() ? s_[at_ + ahead] : '\0';
  }

  bool Disjunction(std::string* out) {
    if (!Alternative(out)) return false;
    while (More() && Peek() == '|') {
      ++at_;
      *out += '|';
      if (!Alternative(out)) return false;
    }
    return true;
  }

  bool Alternative(std::string* out) {
    while (More() && Peek() != '|' && Peek() != ')') {
      if (!Term(out)) return false;
    }
    return true;
  }

  bool StartsQuantifier() const {
    const char c = Peek();
    return More() && (c == '*' || c == '+' || c == '?' || c == '{');
  }

  bool Term(std::string* out) {
    const char c = Peek();
    const char* assertion = nullptr;
    if (c == '^') {
      assertion = "\\A";
      at_ += 1;
    } else if (c == '$') {
      assertion = "\\z";
      at_ += 1;
    } else if (c == '\\' && (Peek(1) == 'b' || Peek(1) == 'B')) {
      // Word characters are [0-9A-Za-z_] for both engines.
      assertion = Peek(1) == 'b' ? "\\b" : "\\B";
      at_ += 2;
    }
    if (assertion != nullptr) {
      *out += assertion;
      return !StartsQuantifier();
    }
    std::string atom;
    if (!Atom(&atom)) return false;
    std::string quantifier;
    if (!Quantifier(&quantifier)) return false;
    if (!quantifier.empty() && StartsQuantifier()) return false;  // a** and the like
    *out += atom + quantifier;
    return true;
  }

  // *, +, ?, {n}, {n,}, {n,m}, each perhaps followed by ? (lazy: the same
  // texts are found). Empty when none follows.
  bool Quantifier(std::string* out) {
    if (!More()) return true;
    const char c = Peek();
    if (c == '*' || c == '+' || c == '?') {
      *out = std::string(1, c);
      ++at_;
    } else if (c == '{') {
      ++at_;
      int low = 0;
      int high = 0;
      if (!Count(&low)) return false;
      std::string text = "{" + std::to_string(low);
      if (Peek() == ',') {
        ++at_;
        text += ',';
        if (Peek() != '}') {
          if (!Count(&high) || high < low) return false;
          text += std::to_string(high);
        }
      }
      if (Peek() != '}') return false;
      ++at_;
      *out = text + "}";
    } else {
      return true;
    }
    if (Peek() == '?' && More()) ++at_;
    return true;
  }

  // A repetition count that RE2 takes (at most 1000).
  bool Count(int* value) {
    std::size_t digits = 0;
    *value = 0;
    while (More() && Peek() >= '0' && Peek() <= '9') {
      if (++digits > 4) return false;
      *value = *value * 10 + (Peek() - '0');
      ++at_;
    }
    return digits > 0 && *value <= 1000;
  }

  bool Atom(std::string* out) {
    const char c = Peek();
    switch (c) {
      case '.': {
        ByteSet set;
        set.set();
        set.reset('\n');
        set.reset('\r');
        ++at_;
        *out = ClassText(set);
        return true;
      }
      case '(': {
        ++at_;
        if (Peek() == '?') {
          if (Peek(1) != ':') return false;  // look-ahead and whatever else
          at_ += 2;
        }
        std::string inner;
        if (!Disjunction(&inner) || Peek() != ')' || !More()) return false;
        ++at_;
        *out = "(?:" + inner + ")";
        return true;
      }
      case '[':
        return CharacterClass(out);
      case '\\':
        return AtomEscape(out);
      case '*':
      case '+':
      case '?':
      case '{':
      case ')':
      case '|':
        return false;
      default:
        ++at_;
        *out = Literal(static_cast<unsigned char>(c));
        return true;
    }
  }

  bool AtomEscape(std::string* out) {
    ByteSet set;
    int single = -1;
    if (!Escape(/*in_class=*/false, &set, &single)) return false;
    *out = single >= 0 ? Literal(static_cast<unsigned char>(single)) : ClassText(set);
    return true;
  }

  // After a backslash: either one byte (*single) or a set of bytes.
  bool Escape(bool in_class, ByteSet* set, int* single) {
    ++at_;  // the backslash
    if (!More()) return false;
    const char c = Peek();
    ++at_;
    switch (c) {
      case 'd': *set = DigitSet(); return true;
      case 'w': *set = WordSet(); return true;
      case 's': *set = SpaceSet(); return true;
      case 'D': *set = ~DigitSet(); return !in_class;
      case 'W': *set = ~WordSet(); return !in_class;
      case 'S': *set = ~SpaceSet(); return !in_class;
      case 'x':
        if (!IsHexDigit(Peek()) || !IsHexDigit(Peek(1)) || at_ + 1 >= s_.size()) return false;
        *single = HexValue(Peek()) * 16 + HexValue(Peek(1));
        at_ += 2;
        return true;
      default:
        break;
    }
    const int control = ControlEscape(c);
    if (control >= 0) {
      *single = control;
      return true;
    }
    // A backslash before punctuation stands for that character; before a
    // letter, a digit or a byte above 127 its meaning varies (back-references,
    // \0, \c, \u, octal, backspace in a class, ...): not ours to guess.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20 || IsAsciiAlnum(byte)) return false;
    *single = byte;
    return true;
  }

  // One member of a class: a single byte, or a set (\d \w \s).
  bool ClassAtom(ByteSet* set, int* single) {
    const char c = Peek();
    if (c == '\\') return Escape(/*in_class=*/true, set, single);
    if (c == '[') return false;  // [:alpha:], [.x.], [=x=] and their look-alikes
    *single = static_cast<unsigned char>(c);
    ++at_;
    return true;
  }

  bool CharacterClass(std::string* out) {
    ++at_;  // [
    bool negated = false;
    if (Peek() == '^' && More()) {
      negated = true;
      ++at_;
    }
    if (!More() || Peek() == ']') return false;  // [] and [^] mean otherwise elsewhere
    ByteSet members;
    while (More() && Peek() != ']') {
      ByteSet set;
      int first = -1;
      if (!ClassAtom(&set, &first)) return false;
      if (Peek() == '-' && at_ + 1 < s_.size() && Peek(1) != ']') {
        // A range between two single ASCII characters, none of them '-';
        // any other use of '-' inside the class is left alone.
        ++at_;
        ByteSet unused;
        int last = -1;
        if (first < 0 || first == '-' || first >= 0x80) return false;
        if (!ClassAtom(&unused, &last)) return false;
        if (last < 0 || last == '-' || last >= 0x80 || last < first) return false;
        if (Peek() == '-' && Peek(1) != ']') return false;
        AddRange(members, first, last);
        continue;
      }
      if (first >= 0) {
        members.set(static_cast<std::size_t>(first));
      } else {
        members |= set;
      }
    }
    if (!More()) return false;
    ++at_;  // ]
    if (negated) members = ~members;
    if (members.none()) return false;
    *out = ClassText(members);
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string> TranslateToLinearSyntax(const std::string& source) {
  // Bytes above 127 in the pattern: std::regex reads them as signed chars, and
  // a search found a pattern of them that the translation did not match as
  // std::regex does. They stay on the bounded path, which is std::regex itself.
  for (const char c : source) {
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  }
  return Translator(source).Run();
}

bool HasNestedQuantifier(const std::string& source) {
  // For each open group: whether it holds a repetition. A repetition that
  // can repeat more than once (*, +, {n,}, {n,m} with m > 1) counts.
  std::vector<bool> holds_repetition{false};
  bool last_was_group_holding_repetition = false;
  const std::size_t size = source.size();
  auto repeating_quantifier_at = [&](std::size_t i, std::size_t* end) {
    const char c = source[i];
    *end = i + 1;
    if (c == '*' || c == '+') return true;
    if (c != '{') return false;
    std::size_t j = i + 1;
    std::size_t low_end = j;
    while (low_end < size && source[low_end] >= '0' && source[low_end] <= '9') ++low_end;
    if (low_end == j) return false;
    std::size_t k = low_end;
    bool repeats = std::stoul(source.substr(j, std::min<std::size_t>(low_end - j, 6))) > 1;
    if (k < size && source[k] == ',') {
      ++k;
      const std::size_t high_start = k;
      while (k < size && source[k] >= '0' && source[k] <= '9') ++k;
      repeats = repeats || k == high_start ||
                std::stoul(source.substr(high_start, std::min<std::size_t>(k - high_start, 6))) > 1;
    }
    if (k >= size || source[k] != '}') return false;
    *end = k + 1;
    return repeats;
  };
  for (std::size_t i = 0; i < size; ++i) {
    const char c = source[i];
    bool group_closed = false;
    std::size_t end = i + 1;
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      ++i;
      if (i < size && source[i] == '^') ++i;
      if (i < size && source[i] == ']') ++i;
      while (i < size && source[i] != ']') {
        if (source[i] == '\\') ++i;
        ++i;
      }
    } else if (c == '(') {
      holds_repetition.push_back(false);
    } else if (c == ')') {
      if (holds_repetition.size() > 1) {
        const bool inner = holds_repetition.back();
        holds_repetition.pop_back();
        holds_repetition.back() = holds_repetition.back() || inner;
        last_was_group_holding_repetition = inner;
        group_closed = true;
      }
    } else if (repeating_quantifier_at(i, &end)) {
      if (last_was_group_holding_repetition) return true;
      holds_repetition.back() = true;
      i = end - 1;
    }
    if (!group_closed) last_was_group_holding_repetition = false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// GroupPattern

#if TAVRIN_HAVE_RE2
struct GroupPattern::Linear {
  explicit Linear(const std::string& pattern) : regex(pattern, Options()) {}
  static RE2::Options Options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, as std::regex sees them
    options.set_log_errors(false);
    options.set_never_capture(true);
    return options;
  }
  RE2 regex;
};
#else
struct GroupPattern::Linear {};
#endif

bool LinearEngineAvailable() { return TAVRIN_HAVE_RE2 != 0; }

namespace {

// libstdc++'s regex compiler narrows each character of a pattern through the
// global locale's ctype<char> facet, which caches every answer on first use,
// without a lock: two threads compiling their first patterns at once (a
// scheduled read and an attach) write the same entries. Filled once, under
// the static's guard, the cache is only read afterwards.
void FillNarrowCache() {
  static const bool filled = [] {
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    char all[256];
    char narrowed[256];
    for (int c = 0; c < 256; ++c) all[c] = static_cast<char>(c);
    ctype.narrow(all, all + 256, '\0', narrowed);
    for (int c = 1; c < 256; ++c) ctype.narrow(all[c], '\0');
    return true;
  }();
  (void)filled;
}

}  // namespace

GroupPattern::GroupPattern(const std::string& source) {
  if (source.empty()) return;
  FillNarrowCache();
  bounded_ = std::regex(source);  // the configuration's grammar and its errors
  engine_ = Engine::kBounded;
#if TAVRIN_HAVE_RE2
  if (const std::optional<std::string> translated = TranslateToLinearSyntax(source)) {
    auto linear = std::make_unique<const Linear>(*translated);
    // RE2 refuses what exceeds its memory budget; such a pattern stays bounded.
    if (linear->regex.ok()) {
      linear_ = std::move(linear);
      engine_ = Engine::kLinear;
    }
  }
#endif
}

GroupPattern::~GroupPattern() = default;
GroupPattern::GroupPattern(GroupPattern&&) noexcept = default;
GroupPattern& GroupPattern::operator=(GroupPattern&&) noexcept = default;

bool GroupPattern::Search(const std::string& text) const {
  switch (engine_) {
    case Engine::kEmpty:
      return true;
#if TAVRIN_HAVE_RE2
    case Engine::kLinear:
      return RE2::PartialMatch(text, linear_->regex);
#endif
    default:
      return BudgetedRegexSearch(text, bounded_, kBoundedSearchSteps);
  }
}
