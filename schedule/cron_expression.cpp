#include "schedule/cron_expression.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Everything here is a pure function over its arguments and locals: no
// statics that change, no locale, no time zone. Text work uses std::string
// and std::vector (released on every path); an allocation failure is caught
// at the function that allocates and turned into that step's error, so no
// exception leaves this file.

namespace {

// ---------------------------------------------------------------------------
// Error texts.

constexpr const char kErrNullExpression[] = "Invalid NULL expression";
constexpr const char kErrNullTarget[] = "Invalid NULL target";
constexpr const char kErrFieldCount[] =
    "Invalid number of fields, expression must consist of 6 fields";
constexpr const char kErrCommaSplit[] = "Comma split error";
constexpr const char kErrIncrementerFields[] = "Incrementer must have two fields";
constexpr const char kErrNumber1[] = "Unsigned integer parse error 1";
constexpr const char kErrRangeFields[] = "Specified range requires two fields";
constexpr const char kErrNumber2[] = "Unsigned integer parse error 2";
constexpr const char kErrNumber3[] = "Unsigned integer parse error 3";
constexpr const char kErrNumber4[] = "Unsigned integer parse error 4";
constexpr const char kErrZeroIncrementer[] = "Incrementer may not be zero";
constexpr const char kErrAboveMaximum[] = "Specified range exceeds maximum";
constexpr const char kErrBelowMinimum[] = "Specified range is less than minimum";
constexpr const char kErrStartAfterEnd[] = "Specified range start exceeds range end";
constexpr const char kErrMonthFormat[] = "Invalid month format";
constexpr const char kErrDayFormat[] = "Invalid day format";

// ---------------------------------------------------------------------------
// Bit sets.

void SetBit(uint8_t* bits, int value) {
  bits[value / 8] = static_cast<uint8_t>(bits[value / 8] | (1u << (value % 8)));
}

void ClearBit(uint8_t* bits, int value) {
  bits[value / 8] = static_cast<uint8_t>(bits[value / 8] & ~(1u << (value % 8)));
}

bool GetBit(const uint8_t* bits, int value) {
  return (bits[value / 8] & (1u << (value % 8))) != 0;
}

// The smallest value in [from, bound) whose bit is set, or -1.
int NextSetBit(const uint8_t* bits, int bound, int from) {
  for (int v = from < 0 ? 0 : from; v < bound; ++v) {
    if (GetBit(bits, v)) return v;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Text work.

constexpr std::size_t kMaxTextLength = 255;

// The "C" locale's isspace, so that parsing never depends on the process's
// locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Cuts `text` at every `separator`, drops every other white-space character
// wherever it stands, and drops empty pieces. A text longer than 255
// characters, or one that cannot be copied for lack of memory, gives no
// pieces.
std::vector<std::string> SplitText(const std::string& text, char separator) noexcept {
  std::vector<std::string> pieces;
  if (text.size() > kMaxTextLength) return pieces;
  try {
    std::string piece;
    for (char c : text) {
      if (c == separator) {
        if (!piece.empty()) pieces.push_back(piece);
        piece.clear();
      } else if (!IsSpace(c)) {
        piece.push_back(c);
      }
    }
    if (!piece.empty()) pieces.push_back(piece);
  } catch (const std::bad_alloc&) {
    pieces.clear();
  }
  return pieces;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Reads `text` as strtol with base 0 would ("12", "0x1E", "010" octal, an
// optional sign) and accepts it only if the whole text is used, the value is
// not negative and it fits a signed 32-bit integer.
bool ParseNumber(const std::string& text, int32_t* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      DigitValue(text[i + 2]) < 16) {
    // strtol takes "0x" as a prefix only when a hex digit follows; "0x"
    // alone reads as 0 followed by an unused "x", which is refused below.
    base = 16;
    i += 2;
  } else if (i < text.size() && text[i] == '0') {
    base = 8;
  }
  const std::size_t first_digit = i;
  int64_t result = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit >= base) return false;
    result = result * base + digit;
    if (result > INT32_MAX) return false;  // also stops before int64 overflow
  }
  if (i == first_digit) return false;  // no digits at all
  if (negative && result != 0) return false;
  *value = static_cast<int32_t>(result);
  return true;
}

void ToUpper(std::string* text) {
  for (char& c : *text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

struct Name {
  const char* name;
  const char* number;
};

constexpr Name kMonthNames[] = {
    {"JAN", "1"}, {"FEB", "2"}, {"MAR", "3"}, {"APR", "4"},  {"MAY", "5"},  {"JUN", "6"},
    {"JUL", "7"}, {"AUG", "8"}, {"SEP", "9"}, {"OCT", "10"}, {"NOV", "11"}, {"DEC", "12"},
};

constexpr Name kDayNames[] = {
    {"SUN", "0"}, {"MON", "1"}, {"TUE", "2"}, {"WED", "3"},
    {"THU", "4"}, {"FRI", "5"}, {"SAT", "6"},
};

// Replaces every occurrence of each name by its number, names in table order,
// as plain text replacement ("JANUARY" becomes "1UARY"). False only when
// memory runs out.
template <std::size_t N>
bool ReplaceNames(std::string* text, const Name (&names)[N]) noexcept {
  try {
    for (const Name& entry : names) {
      const std::size_t name_length = std::strlen(entry.name);
      const std::size_t number_length = std::strlen(entry.number);
      std::size_t at = text->find(entry.name);
      while (at != std::string::npos) {
        text->replace(at, name_length, entry.number);
        at = text->find(entry.name, at + number_length);
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Fields.

struct Range {
  int32_t start = 0;
  int32_t end = 0;
};

const char* ParseRange(const std::string& element, int minimum, int bound, Range* range) {
  if (element == "*") {
    range->start = minimum;
    range->end = bound - 1;
  } else if (element.find('-') != std::string::npos) {
    const std::vector<std::string> parts = SplitText(element, '-');
    if (parts.size() != 2) return kErrRangeFields;
    if (!ParseNumber(parts[0], &range->start)) return kErrNumber2;
    if (!ParseNumber(parts[1], &range->end)) return kErrNumber3;
  } else {
    if (!ParseNumber(element, &range->start)) return kErrNumber1;
    range->end = range->start;
  }
  if (range->start >= bound || range->end >= bound) return kErrAboveMaximum;
  if (range->start < minimum || range->end < minimum) return kErrBelowMinimum;
  if (range->start > range->end) return kErrStartAfterEnd;
  return nullptr;
}

const char* ParseField(const std::string& piece, uint8_t* bits, int minimum, int bound) {
  const std::vector<std::string> elements = SplitText(piece, ',');
  if (elements.empty()) return kErrCommaSplit;
  for (const std::string& element : elements) {
    Range range;
    if (element.find('/') == std::string::npos) {
      if (const char* error = ParseRange(element, minimum, bound, &range)) return error;
      for (int v = range.start; v <= range.end; ++v) SetBit(bits, v);
      continue;
    }
    const std::vector<std::string> parts = SplitText(element, '/');
    if (parts.size() != 2) return kErrIncrementerFields;
    if (const char* error = ParseRange(parts[0], minimum, bound, &range)) return error;
    if (parts[0].find('-') == std::string::npos) range.end = bound - 1;
    int32_t step = 0;
    if (!ParseNumber(parts[1], &step)) return kErrNumber4;
    if (step == 0) return kErrZeroIncrementer;
    // 64-bit so that a step near INT32_MAX cannot overflow the counter.
    for (int64_t v = range.start; v <= range.end; v += step) SetBit(bits, static_cast<int>(v));
  }
  return nullptr;
}

const char* ParseAll(const char* expression, CronExpression* target) noexcept {
  if (expression == nullptr) return kErrNullExpression;
  if (target == nullptr) return kErrNullTarget;

  // Measure at most one character past the limit: the text need not be
  // short to be refused, nor copied whole.
  std::size_t length = 0;
  while (length <= kMaxTextLength && expression[length] != '\0') ++length;
  if (length > kMaxTextLength) return kErrFieldCount;

  std::vector<std::string> pieces;
  try {
    pieces = SplitText(std::string(expression, length), ' ');
  } catch (const std::bad_alloc&) {
    pieces.clear();
  }
  if (pieces.size() != 6) return kErrFieldCount;

  std::memset(target, 0, sizeof(*target));

  if (const char* error = ParseField(pieces[0], target->seconds, 0, 60)) return error;
  if (const char* error = ParseField(pieces[1], target->minutes, 0, 60)) return error;
  if (const char* error = ParseField(pieces[2], target->hours, 0, 24)) return error;

  std::string& day_of_month = pieces[3];
  if (day_of_month == "?") day_of_month = "*";
  if (const char* error = ParseField(day_of_month, target->days_of_month, 1, 32)) return error;

  std::string& month = pieces[4];
  ToUpper(&month);
  if (!ReplaceNames(&month, kMonthNames)) return kErrMonthFormat;
  uint8_t months[2] = {0, 0};  // 1..12 as written, stored as 0..11
  if (const char* error = ParseField(month, months, 1, 13)) return error;
  for (int v = 1; v <= 12; ++v) {
    if (GetBit(months, v)) SetBit(target->months, v - 1);
  }

  std::string& day_of_week = pieces[5];
  if (day_of_week == "?") day_of_week = "*";
  ToUpper(&day_of_week);
  if (!ReplaceNames(&day_of_week, kDayNames)) return kErrDayFormat;
  if (const char* error = ParseField(day_of_week, target->days_of_week, 0, 8)) return error;
  if (GetBit(target->days_of_week, 7)) {
    ClearBit(target->days_of_week, 7);
    SetBit(target->days_of_week, 0);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// UTC calendar.
//
// Proleptic Gregorian arithmetic on 64-bit integers; the valid range is the
// years a struct tm can hold (a 32-bit year count from 1900), as for gmtime.

constexpr int64_t kMinYear = static_cast<int64_t>(INT_MIN) + 1900;
constexpr int64_t kMaxYear = static_cast<int64_t>(INT_MAX) + 1900;
constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to the first day of `month` (1..12) of `year`.
int64_t DaysFromCivil(int64_t year, int64_t month) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Calendar fields as the search moves them. Between operations they may
// overflow (second 60, day 32, month 12); Normalize carries them over.
struct Calendar {
  int64_t year = 1970;
  int64_t month = 0;  // 0 = January
  int64_t day = 1;    // day of month, from 1
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  int64_t day_of_week = 4;  // 0 = Sunday; derived, set by Normalize
};

// Valid instants: the first second of kMinYear to the last of kMaxYear.
int64_t MinInstant() { return DaysFromCivil(kMinYear, 1) * kSecondsPerDay; }
int64_t MaxInstant() { return DaysFromCivil(kMaxYear + 1, 1) * kSecondsPerDay - 1; }

bool BreakDown(int64_t instant, Calendar* calendar) {
  if (instant < MinInstant() || instant > MaxInstant()) return false;
  const int64_t days = FloorDiv(instant, kSecondsPerDay);
  const int64_t seconds_of_day = instant - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;  // 1..12
  calendar->year = year_of_era + era * 400 + (month <= 2);
  calendar->month = month - 1;
  calendar->day = day_of_year - (153 * mp + 2) / 5 + 1;
  calendar->hour = seconds_of_day / 3600;
  calendar->minute = seconds_of_day / 60 % 60;
  calendar->second = seconds_of_day % 60;
  calendar->day_of_week = days + 4 - FloorDiv(days + 4, 7) * 7;  // 1970-01-01 was a Thursday
  return true;
}

// Converts possibly overflowing fields to an instant; false outside the range.
bool ToInstant(const Calendar& calendar, int64_t* instant) {
  // Fields stay small between operations (at most one step past their range),
  // except the year; check it before any arithmetic that could overflow.
  const int64_t year = calendar.year + FloorDiv(calendar.month, 12);
  if (year < kMinYear - 1 || year > kMaxYear + 1) return false;
  const int64_t month = calendar.month - FloorDiv(calendar.month, 12) * 12;
  const int64_t days = DaysFromCivil(year, month + 1) + calendar.day - 1;
  const int64_t result =
      days * kSecondsPerDay + calendar.hour * 3600 + calendar.minute * 60 + calendar.second;
  if (result < MinInstant() || result > MaxInstant()) return false;
  *instant = result;
  return true;
}

bool Normalize(Calendar* calendar) {
  int64_t instant = 0;
  return ToInstant(*calendar, &instant) && BreakDown(instant, calendar);
}

// ---------------------------------------------------------------------------
// Search.

enum CalendarField {
  kSecond = 0,
  kMinute = 1,
  kHour = 2,
  kDayOfWeek = 3,
  kDayOfMonth = 4,
  kMonth = 5,
  kYear = 6,
};

// Up to seven fields without repeats, in the order added.
class ResetList {
 public:
  void Add(CalendarField field) {
    for (int i = 0; i < count_; ++i) {
      if (fields_[i] == field) return;
    }
    if (count_ < 7) fields_[count_++] = field;
  }
  int size() const { return count_; }
  CalendarField operator[](int i) const { return fields_[i]; }

 private:
  CalendarField fields_[7] = {};
  int count_ = 0;
};

// The raw field operations leave the calendar unnormalised; the caller
// normalises once after a batch (see FindNext).
void AddRaw(Calendar* calendar, CalendarField field, int64_t amount) {
  switch (field) {
    case kSecond: calendar->second += amount; break;
    case kMinute: calendar->minute += amount; break;
    case kHour: calendar->hour += amount; break;
    case kDayOfWeek:
    case kDayOfMonth: calendar->day += amount; break;
    case kMonth: calendar->month += amount; break;
    case kYear: calendar->year += amount; break;
  }
}

void ResetRaw(Calendar* calendar, CalendarField field) {
  switch (field) {
    case kSecond: calendar->second = 0; break;
    case kMinute: calendar->minute = 0; break;
    case kHour: calendar->hour = 0; break;
    case kDayOfWeek:
    case kDayOfMonth: calendar->day = 1; break;
    case kMonth: calendar->month = 0; break;
    case kYear: break;  // never reset
  }
}

void SetRaw(Calendar* calendar, CalendarField field, int64_t value) {
  switch (field) {
    case kSecond: calendar->second = value; break;
    case kMinute: calendar->minute = value; break;
    case kHour: calendar->hour = value; break;
    case kDayOfWeek:
    case kDayOfMonth: calendar->day = value; break;
    case kMonth: calendar->month = value; break;
    case kYear: calendar->year = value; break;
  }
}

void ResetAllRaw(Calendar* calendar, const ResetList& fields) {
  for (int i = 0; i < fields.size(); ++i) ResetRaw(calendar, fields[i]);
}

// Moves `field` to its next allowed value at or after `current`, rolling the
// next larger field over when there is none, and resets the fields in
// `resets` when it moved. Stores the value taken in *value.
//
// The field is set and the smaller fields reset before the calendar is
// normalised: normalising in between would let 31 January moved to February
// spill over into March (and the search then skip a whole year).
bool FindNext(const uint8_t* bits, int bound, int64_t current, Calendar* calendar,
              CalendarField field, CalendarField next_field, const ResetList& resets,
              int* value) {
  int v = NextSetBit(bits, bound, static_cast<int>(current));
  bool rolled = false;
  if (v < 0) {
    AddRaw(calendar, next_field, 1);
    ResetRaw(calendar, field);
    v = NextSetBit(bits, bound, 0);
    if (v < 0) v = 0;
    rolled = true;
  }
  if (rolled || v != current) {
    SetRaw(calendar, field, v);
    ResetAllRaw(calendar, resets);
    if (!Normalize(calendar)) return false;
  }
  *value = v;
  return true;
}

constexpr int kMaxDaySteps = 366;
constexpr int64_t kMaxYearsAhead = 4;

// Moves `calendar` forward to the first instant at or after it that the
// expression matches. Fails when the calendar leaves its range or the search
// runs more than kMaxYearsAhead years past `start_year`.
//
// Whenever a field had to move, the search starts over from the seconds with
// the moved calendar; a pass that moves nothing has found the match.
bool SearchNext(const CronExpression& expression, Calendar* calendar, int64_t start_year) {
  for (;;) {
    ResetList resets;
    const ResetList none;
    int v = 0;

    const int64_t second = calendar->second;
    if (!FindNext(expression.seconds, 60, second, calendar, kSecond, kMinute, none, &v)) {
      return false;
    }
    // Seconds are reset whenever a larger field moves, also when they moved
    // here: the value found belongs to this minute, and a later minute must
    // start again from its first allowed second.
    resets.Add(kSecond);

    const int64_t minute = calendar->minute;
    if (!FindNext(expression.minutes, 60, minute, calendar, kMinute, kHour, resets, &v)) {
      return false;
    }
    if (v != minute) continue;
    resets.Add(kMinute);

    const int64_t hour = calendar->hour;
    if (!FindNext(expression.hours, 24, hour, calendar, kHour, kDayOfWeek, resets, &v)) {
      return false;
    }
    if (v != hour) continue;
    resets.Add(kHour);

    // A day must be in both sets. The search walks day by day, at most
    // kMaxDaySteps per pass; it asks whether any day was added, not whether
    // the day of month is the same, because 366 days can lead back to the
    // same day of month without having found a match.
    int days_added = 0;
    auto day_matches = [&expression, calendar] {
      return GetBit(expression.days_of_month, static_cast<int>(calendar->day)) &&
             GetBit(expression.days_of_week, static_cast<int>(calendar->day_of_week));
    };
    while (!day_matches() && days_added < kMaxDaySteps) {
      AddRaw(calendar, kDayOfMonth, 1);
      if (!Normalize(calendar)) return false;
      ++days_added;
      Calendar reset = *calendar;
      ResetAllRaw(&reset, resets);
      if (Normalize(&reset)) *calendar = reset;
    }
    if (days_added > 0) {
      if (!day_matches() && calendar->year - start_year > kMaxYearsAhead) return false;
      continue;
    }
    resets.Add(kDayOfMonth);

    const int64_t month = calendar->month;
    if (!FindNext(expression.months, 12, month, calendar, kMonth, kYear, resets, &v)) {
      return false;
    }
    if (v != month) {
      if (calendar->year - start_year > kMaxYearsAhead) return false;
      continue;
    }
    return true;
  }
}

}  // namespace

void ParseCronExpression(const char* expression, CronExpression* target,
                         const char** error) {
  const char* own_error = nullptr;
  if (error == nullptr) error = &own_error;
  *error = ParseAll(expression, target);
}

int64_t NextCronTime(const CronExpression* expression, int64_t date) {
  if (expression == nullptr) return -1;
  Calendar calendar;
  if (!BreakDown(date, &calendar)) return -1;
  int64_t start = 0;
  if (!ToInstant(calendar, &start)) return -1;
  const int64_t start_year = calendar.year;

  if (!SearchNext(*expression, &calendar, start_year)) return -1;
  int64_t found = 0;
  if (!ToInstant(calendar, &found)) return -1;
  if (found == start) {
    // The instant itself matches; the answer must be strictly later.
    AddRaw(&calendar, kSecond, 1);
    if (!Normalize(&calendar)) return -1;
    if (!SearchNext(*expression, &calendar, start_year)) return -1;
    if (!ToInstant(calendar, &found)) return -1;
  }
  return found;
}
