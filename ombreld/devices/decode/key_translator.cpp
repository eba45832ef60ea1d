/*
 * Turns the evdev key events of a keyboard-type scanner into scan text, using an xkbcommon keymap
 * and a running modifier state. Create compiles the keymap, then parses suffix and prefix against
 * it. After that Feed takes key events in order: keypad digits under Alt build a character number,
 * and other non-modifier keys go to PressText, which strips the prefix, collects text_ and watches
 * for the suffix. A scan ends in EndScan, reached by a complete suffix or by the caller's TimeOut,
 * and ClearScan then prepares the next one. Modifier state outlives a scan; only Reset renews it.
 */
#include "ombreld/devices/decode/key_translator.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdarg>
#include <cctype>
#include <cstdio>

namespace ombrel_decode {
namespace {

constexpr uint32_t kEvdevOffset = 8;  // XKB keycode = evdev code + 8
constexpr uint16_t kKeyNumLock = 69;

// The evdev codes of the keypad digits 0-9 (KEY_KP0 ... KEY_KP9).
int KeypadDigit(uint16_t code) {
  // The codes follow the rows of the keypad, not the digits: 71-73 are 7 8 9, 75-77 are 4 5 6 and
  // 79-81 are 1 2 3. Codes 74 and 78 between the rows are minus and plus, so a plain subtraction
  // would not do.
  switch (code) {
    case 82: return 0;
    case 79: return 1;
    case 80: return 2;
    case 81: return 3;
    case 75: return 4;
    case 76: return 5;
    case 77: return 6;
    case 71: return 7;
    case 72: return 8;
    case 73: return 9;
    default: return -1;
  }
}

// Code pages for Alt+numpad, upper halves (0x80-0xFF) as Unicode. CP1252's
// five unassigned bytes map to the C1 controls of the same value, as Windows
// maps them.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// 0x80-0x9F; 0xA0-0xFF are Latin-1.
constexpr uint16_t kCp1252Low[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Three bytes are enough because the code page tables hold 16-bit values only. For example 0xE9
// becomes C3 A9 and 0x20AC becomes E2 82 AC.
std::string Utf8(uint32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// The character of an Alt+numpad number (already modulo 256).
std::string AltNumberText(int value, bool cp1252) {
  if (value == 0) return std::string();
  if (value < 0x80) return std::string(1, static_cast<char>(value));
  // A number without a leading zero uses the CP437 table: Alt+130 reads index 2, U+00E9. With the
  // zero it is CP1252: Alt+0128 reads index 0 of the other table, U+20AC.
  if (!cp1252) return Utf8(kCp437High[value - 0x80]);
  if (value < 0xA0) return Utf8(kCp1252Low[value - 0x80]);
  return Utf8(static_cast<uint32_t>(value));
}

// An empty name passes, since a variant may be empty; Create tests for an empty layout itself.
// Keeping commas out matters because xkbcommon would read them as a list of layouts, while the
// lookups here use layout index 0.
bool IsPlainName(const std::string& name) {
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Collects xkbcommon's messages while the keymap compiles, for the error
// text; silent afterwards (a daemon has no terminal to print to).
void CollectLog(xkb_context* context, enum xkb_log_level /*level*/, const char* format, va_list args) {
  auto* log = static_cast<std::string*>(xkb_context_get_user_data(context));
  // Create clears the user data once the keymap is compiled, so later messages end here.
  if (log == nullptr) return;
  char line[512];
  // A message longer than the buffer is cut to 511 characters, not overrun.
  std::vsnprintf(line, sizeof(line), format, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return;
  if (!log->empty()) *log += "; ";
  *log += text;
}

}  // namespace

std::unique_ptr<KeyTranslator> KeyTranslator::Create(const KeyTranslatorOptions& options,
                                                     std::string* error, KeyOption* failed) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  KeyOption ignored_option = KeyOption::kLayout;
  if (failed == nullptr) failed = &ignored_option;
  error->clear();
  *failed = KeyOption::kLayout;
  const std::string layout_text =
      "'" + options.layout + (options.variant.empty() ? "" : "(" + options.variant + ")") + "'";
  if (options.layout.empty() || !IsPlainName(options.layout) || !IsPlainName(options.variant)) {
    *error = "invalid keyboard layout " + layout_text +
             ": names have letters, digits, '_' and '-' only";
    return nullptr;
  }

  std::unique_ptr<KeyTranslator> translator(new KeyTranslator());
  // Held by a unique_ptr from the start, so each early return below releases the XKB objects
  // through the destructor.
  translator->options_ = options;
  // The flag keeps XKB_DEFAULT_* environment variables from changing which keymap is built.
  translator->context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (translator->context_ == nullptr) {
    *error = "cannot create an XKB context";
    return nullptr;
  }
  std::string log;
  xkb_context_set_user_data(translator->context_, &log);
  xkb_context_set_log_fn(translator->context_, CollectLog);
  xkb_context_set_log_level(translator->context_, XKB_LOG_LEVEL_ERROR);

  xkb_rule_names names{};
  names.rules = "evdev";
  names.model = "pc105";
  names.layout = options.layout.c_str();
  names.variant = options.variant.c_str();
  names.options = "";
  translator->keymap_ =
      xkb_keymap_new_from_names(translator->context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  // The log string is local to this call, so the context must not keep a pointer to it.
  xkb_context_set_user_data(translator->context_, nullptr);
  if (translator->keymap_ == nullptr) {
    *error = "unknown keyboard layout " + layout_text;
    if (!log.empty()) *error += " (xkbcommon: " + log + ")";
    return nullptr;
  }

  *failed = KeyOption::kSuffix;
  if (options.suffix.empty()) {
    *error = "the suffix is empty ('none' when scans end by the time-out only)";
    return nullptr;
  }
  // With "none" suffix_ stays empty, PressText skips its suffix matching, and only TimeOut ends a
  // scan.
  if (options.suffix != "none" &&
      !translator->ParseChords(options.suffix, "suffix", &translator->suffix_, error)) {
    *error += " in keyboard layout " + layout_text;
    return nullptr;
  }
  *failed = KeyOption::kPrefix;
  if (!translator->ParseChords(options.prefix, "prefix", &translator->prefix_, error)) {
    *error += " in keyboard layout " + layout_text;
    return nullptr;
  }
  *failed = KeyOption::kLayout;
  // A keymap may lack one of these modifiers; the index is then XKB_MOD_INVALID, which has to be
  // tested before each use.
  translator->num_lock_mod_ = xkb_keymap_mod_get_index(translator->keymap_, XKB_MOD_NAME_NUM);
  translator->alt_mod_ = xkb_keymap_mod_get_index(translator->keymap_, XKB_MOD_NAME_ALT);
  translator->ctrl_mod_ = xkb_keymap_mod_get_index(translator->keymap_, XKB_MOD_NAME_CTRL);
  translator->shift_mod_ = xkb_keymap_mod_get_index(translator->keymap_, XKB_MOD_NAME_SHIFT);
  translator->NewState();
  if (translator->state_ == nullptr) {
    *error = "cannot create an XKB state for keyboard layout " + layout_text;
    return nullptr;
  }
  translator->in_prefix_ = !translator->prefix_.empty();
  return translator;
}

// Splits the text at blanks and turns each word into one chord, so "Enter Ctrl+J" gives Return
// without modifiers, then j with ctrl set. Blank text gives no chords and succeeds. On an error
// the chords parsed before it stay in the vector; Create then gives up the whole translator.
bool KeyTranslator::ParseChords(const std::string& text, const char* what,
                                std::vector<Chord>* chords, std::string* error) const {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(" \t", at);
    if (begin == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t", begin);
    if (end == std::string::npos) end = text.size();
    at = end;
    const std::string word = text.substr(begin, end - begin);
    Chord chord;
    std::string name = word;
    for (;;) {
      const std::size_t plus = name.find('+');
      // "plus" itself is a key name; a '+' as the last character is too.
      if (plus == std::string::npos || plus + 1 == name.size()) break;
      // Modifiers are peeled off from the left until no separating '+' remains: "Ctrl+Shift+J"
      // sets ctrl, then shift, and leaves "J".
      std::string modifier = name.substr(0, plus);
      for (char& c : modifier) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (modifier == "ctrl" || modifier == "control") {
        chord.ctrl = true;
      } else if (modifier == "shift") {
        chord.shift = true;
      } else {
        *error = std::string("unknown modifier '") + name.substr(0, plus) + "' in " + what +
                 " key '" + word + "' (Ctrl or Shift)";
        return false;
      }
      name = name.substr(plus + 1);
    }
    // XKB names the main Enter key Return, so the common name has to be mapped before the lookup.
    if (name == "Enter" || name == "enter" || name == "ENTER") name = "Return";
    // Keysyms are lowered here and again wherever they are compared, so "J" and "j" mean the same
    // key and Shift must be asked for by name.
    const xkb_keysym_t sym = xkb_keysym_to_lower(
        xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE));
    // A keysym that no key of the layout gives could not be matched later, so it is refused now.
    // Every shift level is searched, which lets a suffix name a symbol that is only reached with
    // Shift.
    bool on_keymap = false;
    if (sym != XKB_KEY_NoSymbol) {
      for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap_);
           key <= xkb_keymap_max_keycode(keymap_) && !on_keymap; ++key) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, key, 0);
        for (xkb_level_index_t level = 0; level < levels && !on_keymap; ++level) {
          const xkb_keysym_t* syms = nullptr;
          const int n = xkb_keymap_key_get_syms_by_level(keymap_, key, 0, level, &syms);
          for (int i = 0; i < n && !on_keymap; ++i) on_keymap = xkb_keysym_to_lower(syms[i]) == sym;
        }
      }
    }
    if (!on_keymap) {
      *error = std::string("unknown ") + what + " key '" + word + "'";
      return false;
    }
    chord.sym = sym;
    chords->push_back(chord);
  }
  return true;
}

// Tells whether pressing this key now is the chord. Ctrl must agree exactly, so a plain J chord
// rejects Ctrl+J. Shift is needed only when the chord asks for it, and an extra Shift is accepted,
// because some symbols cannot be typed without it. It must run before the press is entered into
// state_.
bool KeyTranslator::Matches(const Chord& chord, uint32_t key) const {
  const bool ctrl = ctrl_mod_ != XKB_MOD_INVALID &&
                    xkb_state_mod_index_is_active(state_, ctrl_mod_, XKB_STATE_MODS_EFFECTIVE) > 0;
  const bool shift = shift_mod_ != XKB_MOD_INVALID &&
                     xkb_state_mod_index_is_active(state_, shift_mod_, XKB_STATE_MODS_EFFECTIVE) > 0;
  if (ctrl != chord.ctrl || (chord.shift && !shift)) return false;
  const xkb_keysym_t* syms = nullptr;
  // The unshifted symbol is tried first, so a Tab chord still matches while Shift turns the key
  // into ISO_Left_Tab. The lookup through the state below finds symbols of higher levels, such as
  // plus on a US layout.
  int n = xkb_keymap_key_get_syms_by_level(keymap_, key, 0, 0, &syms);
  for (int i = 0; i < n; ++i) {
    if (xkb_keysym_to_lower(syms[i]) == chord.sym) return true;
  }
  n = xkb_state_key_get_syms(state_, key, &syms);
  for (int i = 0; i < n; ++i) {
    if (xkb_keysym_to_lower(syms[i]) == chord.sym) return true;
  }
  return false;
}

// Modifier presses must stay out of PressText: in the suffix "Enter Ctrl+J" the Ctrl press comes
// between the two chords and would otherwise reset the match. The first range also covers Control,
// Caps Lock, Alt, Meta and Super.
bool KeyTranslator::IsModifierKey(uint32_t key) const {
  const xkb_keysym_t* syms = nullptr;
  const int n = xkb_keymap_key_get_syms_by_level(keymap_, key, 0, 0, &syms);
  for (int i = 0; i < n; ++i) {
    const xkb_keysym_t sym = syms[i];
    if ((sym >= XKB_KEY_Shift_L && sym <= XKB_KEY_Hyper_R) ||
        (sym >= XKB_KEY_ISO_Lock && sym <= XKB_KEY_ISO_Level5_Lock) ||
        sym == XKB_KEY_Mode_switch || sym == XKB_KEY_Num_Lock) {
      return true;
    }
  }
  return false;
}

KeyTranslator::~KeyTranslator() {
  xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
  xkb_context_unref(context_);
}

// A fresh state forgets keys and modifiers that were held down. Keymap and options are kept, so
// the keymap must exist before this is called.
void KeyTranslator::NewState() {
  xkb_state_unref(state_);
  state_ = xkb_state_new(keymap_);
  if (state_ == nullptr) return;
  // NumLock on, by its key, so the state stays consistent.
  xkb_state_update_key(state_, kKeyNumLock + kEvdevOffset, XKB_KEY_DOWN);
  xkb_state_update_key(state_, kKeyNumLock + kEvdevOffset, XKB_KEY_UP);
}

// Goes further than ClearScan, which leaves the modifiers alone because keys may still be held
// when a scan ends. control_only_reported_ survives both, so its message is given once per
// translator.
void KeyTranslator::Reset() {
  NewState();
  ClearScan();
  last_event_time_us_ = 0;
}

void KeyTranslator::ClearScan() {
  text_.clear();
  discarding_ = false;
  started_ = false;
  in_prefix_ = !prefix_.empty();
  prefix_matched_ = 0;
  prefix_text_.clear();
  suffix_matched_ = 0;
  suffix_start_ = 0;
  // -1 means that no number is being typed; 0 is a number already begun.
  alt_number_ = -1;
  alt_number_leading_zero_ = false;
}

// Adds a piece of text whole or not at all, so a UTF-8 sequence is never split at the limit. With
// a limit of 10 and 9 bytes held, a 2-byte character drops the scan. From then on discarding_
// swallows further text until ClearScan, while prefix and suffix keys are still followed so that
// the end is found.
void KeyTranslator::AppendUtf8(const std::string& text, Result* result) {
  if (text.empty() || discarding_) return;
  if (text.size() > options_.max_scan_bytes - std::min(options_.max_scan_bytes, text_.size())) {
    result->problem = "keyboard scan longer than " + std::to_string(options_.max_scan_bytes) +
                      " bytes dropped";
    text_.clear();
    text_.shrink_to_fit();
    discarding_ = true;
    return;
  }
  text_ += text;
}

// Adds the character of a finished Alt+numpad number. Prefix text held back so far goes in first
// to keep the typing order, and a half-matched suffix is void because this character came between
// its keys.
void KeyTranslator::EndAltNumber(Result* result) {
  if (alt_number_ < 0) return;
  if (in_prefix_) {  // not the prefix after all: what it gave is data
    in_prefix_ = false;
    AppendUtf8(prefix_text_, result);
    prefix_text_.clear();
  }
  suffix_matched_ = 0;
  AppendUtf8(AltNumberText(static_cast<int>(alt_number_), alt_number_leading_zero_), result);
  alt_number_ = -1;
  alt_number_leading_zero_ = false;
}

// The text comes by value because ClearScan empties text_. The discard flag must be read before
// that call as well, since it is reset there.
void KeyTranslator::EndScan(std::string scan, Result* result) {
  const bool dropped = discarding_;
  ClearScan();
  if (dropped || scan.empty()) return;
  // A scanner that sends CR LF while the suffix is Enter alone leaves the LF behind as a scan of
  // its own; this test catches such leftovers.
  const bool control_only = std::all_of(scan.begin(), scan.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (!control_only) {
    result->scan = std::move(scan);
    return;
  }
  if (control_only_reported_) return;
  control_only_reported_ = true;
  std::string bytes;
  for (const char c : scan.substr(0, 8)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%s0x%02X", bytes.empty() ? "" : " ",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    bytes += hex;
  }
  result->problem = "a scan of nothing but control characters (" + bytes +
                    ") is not reported: does the scanner send more keys after each scan than "
                    "the suffix '" + options_.suffix + "' (CR LF is 'suffix = Enter Ctrl+J')? "
                    "Later ones are dropped without a line";
}

// A key press that is not a modifier nor a part of an Alt+numpad number,
// with the text it gives (possibly none).
void KeyTranslator::PressText(uint32_t key, const std::string& text, Result* result) {
  started_ = true;
  // While the prefix is still matching, its text is held in prefix_text_ and not in text_. A
  // complete match throws it away; a mismatch hands it over as data, and the current key then goes
  // on to the suffix test like any other.
  if (in_prefix_) {
    if (Matches(prefix_[prefix_matched_], key)) {
      prefix_text_ += text;
      if (++prefix_matched_ == prefix_.size()) {
        in_prefix_ = false;
        prefix_text_.clear();
      }
      return;
    }
    // Not the prefix after all: what it gave is data.
    in_prefix_ = false;
    AppendUtf8(prefix_text_, result);
    prefix_text_.clear();
  }
  if (!suffix_.empty()) {
    // A key that breaks the match may itself start the suffix, so it is tried again as the first
    // chord. With "Enter Ctrl+J", the keys A Enter Enter Ctrl+J give the scan A and CR: the second
    // Enter restarts the match and sets suffix_start_ to 2.
    if (suffix_matched_ > 0 && !Matches(suffix_[suffix_matched_], key)) suffix_matched_ = 0;
    if (Matches(suffix_[suffix_matched_], key)) {
      // Suffix text is appended like data and only its start is remembered, so a match that fails
      // later needs no repair.
      if (suffix_matched_ == 0) suffix_start_ = text_.size();
      AppendUtf8(text, result);
      if (++suffix_matched_ == suffix_.size()) {
        // Going over the size limit empties text_ and can leave suffix_start_ beyond its end,
        // hence the min.
        EndScan(text_.substr(0, std::min(suffix_start_, text_.size())), result);
      }
      return;
    }
  }
  AppendUtf8(text, result);
}

KeyTranslator::Result KeyTranslator::Feed(uint16_t code, int32_t value, int64_t time_us) {
  Result result;
  // Set before repeats are filtered out, so a held key also counts as activity.
  last_event_time_us_ = time_us;
  if (value != 0 && value != 1) return result;  // repeats and anything else
  const xkb_keycode_t key = code + kEvdevOffset;

  if (value == 0) {
    // The state is updated first so that the Alt test sees the result of this release. Letting go
    // of a keypad digit leaves Alt active and the number open; letting go of the last Alt key
    // closes it.
    xkb_state_update_key(state_, key, XKB_KEY_UP);
    // Alt released: the number typed on the keypad becomes its character.
    if (alt_number_ >= 0 &&
        (alt_mod_ == XKB_MOD_INVALID ||
         xkb_state_mod_index_is_active(state_, alt_mod_, XKB_STATE_MODS_EFFECTIVE) <= 0)) {
      EndAltNumber(&result);
    }
  } else {
    const bool alt_down =
        alt_mod_ != XKB_MOD_INVALID &&
        xkb_state_mod_index_is_active(state_, alt_mod_, XKB_STATE_MODS_EFFECTIVE) > 0;
    const int digit = KeypadDigit(code);
    const xkb_keysym_t* syms = nullptr;
    const bool has_symbol = xkb_keymap_key_get_syms_by_level(keymap_, key, 0, 0, &syms) > 0;
    // Digits are recognised by key code, not by symbol, so neither the layout nor NumLock affects
    // them.
    if (alt_down && digit >= 0) {
      started_ = true;
      if (alt_number_ < 0) {
        alt_number_ = 0;
        alt_number_leading_zero_ = digit == 0;
      }
      // Reducing at each digit gives the same result as reducing the whole number and keeps it
      // small: Alt+300 goes 3, 30, 44 and yields a comma.
      alt_number_ = (alt_number_ * 10 + digit) % 256;  // Windows wraps the same way
    } else if (has_symbol && !IsModifierKey(key)) {
      char utf8[64];
      // The return value is the full length needed, even when the buffer is too small, so text
      // that did not fit counts as none. PressText is still called without text, because a
      // function key can be part of the prefix or suffix.
      const int n = xkb_state_key_get_utf8(state_, key, utf8, sizeof(utf8));
      const std::string text =
          n > 0 && static_cast<std::size_t>(n) < sizeof(utf8) ? std::string(utf8, static_cast<std::size_t>(n))
                                                               : std::string();
      PressText(key, text, &result);
    }
    // The press is entered only after the key was translated, so a key cannot change the modifiers
    // it is read with.
    xkb_state_update_key(state_, key, XKB_KEY_DOWN);
  }

  // A NumLock key from the scanner would turn the keypad into arrows: keep
  // NumLock on.
  if (num_lock_mod_ != XKB_MOD_INVALID &&
      xkb_state_mod_index_is_active(state_, num_lock_mod_, XKB_STATE_MODS_LOCKED) <= 0 &&
      !(code == kKeyNumLock && value == 1)) {
    xkb_state_update_key(state_, kKeyNumLock + kEvdevOffset, XKB_KEY_DOWN);
    xkb_state_update_key(state_, kKeyNumLock + kEvdevOffset, XKB_KEY_UP);
  }
  return result;
}

// Ends the scan by a pause instead of a complete suffix. With the suffix "Enter Ctrl+J", the keys
// 123 and Enter leave 123 and CR in text_ with suffix_start_ at 3, so the scan is 123. With
// nothing collected the result is empty.
KeyTranslator::Result KeyTranslator::TimeOut() {
  Result result;
  // A suffix begun right before the pause is the scanner's end of the scan
  // (it sends less of it than configured); a prefix begun and not finished
  // is data.
  if (suffix_matched_ > 0) text_.resize(std::min(suffix_start_, text_.size()));
  // text_ is still empty while the prefix is open, so the scan is then just the prefix keys' text.
  if (in_prefix_ && !discarding_) text_ = prefix_text_ + text_;
  EndScan(std::move(text_), &result);
  return result;
}

}  // namespace ombrel_decode
