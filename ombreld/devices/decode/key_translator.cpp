#include "ombreld/devices/decode/key_translator.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace ombrel_decode {
namespace {

constexpr uint32_t kEvdevOffset = 8;  // XKB keycode = evdev code + 8
constexpr uint16_t kKeyNumLock = 69;

// The evdev codes of the keypad digits 0-9 (KEY_KP0 ... KEY_KP9).
int KeypadDigit(uint16_t code) {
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
  if (!cp1252) return Utf8(kCp437High[value - 0x80]);
  if (value < 0xA0) return Utf8(kCp1252Low[value - 0x80]);
  return Utf8(static_cast<uint32_t>(value));
}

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
  if (log == nullptr) return;
  char line[512];
  std::vsnprintf(line, sizeof(line), format, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return;
  if (!log->empty()) *log += "; ";
  *log += text;
}

bool KeyHasSym(xkb_keymap* keymap, xkb_keycode_t key, xkb_keysym_t wanted) {
  const xkb_keysym_t* syms = nullptr;
  const int n = xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &syms);
  for (int i = 0; i < n; ++i) {
    if (syms[i] == wanted) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<KeyTranslator> KeyTranslator::Create(const KeyTranslatorOptions& options,
                                                     std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  error->clear();
  const std::string layout_text =
      "'" + options.layout + (options.variant.empty() ? "" : "(" + options.variant + ")") + "'";
  if (options.layout.empty() || !IsPlainName(options.layout) || !IsPlainName(options.variant)) {
    *error = "invalid keyboard layout " + layout_text +
             ": names have letters, digits, '_' and '-' only";
    return nullptr;
  }

  std::unique_ptr<KeyTranslator> translator(new KeyTranslator());
  translator->options_ = options;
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
  xkb_context_set_user_data(translator->context_, nullptr);
  if (translator->keymap_ == nullptr) {
    *error = "unknown keyboard layout " + layout_text;
    if (!log.empty()) *error += " (xkbcommon: " + log + ")";
    return nullptr;
  }

  const std::string terminator = options.terminator == "Enter" ? "Return" : options.terminator;
  const xkb_keysym_t sym =
      terminator.empty() ? XKB_KEY_NoSymbol
                         : xkb_keysym_from_name(terminator.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
  bool on_keymap = false;
  if (sym != XKB_KEY_NoSymbol) {
    for (xkb_keycode_t key = xkb_keymap_min_keycode(translator->keymap_);
         key <= xkb_keymap_max_keycode(translator->keymap_) && !on_keymap; ++key) {
      on_keymap = KeyHasSym(translator->keymap_, key, sym);
    }
  }
  if (!on_keymap) {
    *error = "unknown terminator key '" + options.terminator + "' in keyboard layout " +
             layout_text;
    return nullptr;
  }
  translator->terminator_sym_ = sym;
  translator->num_lock_mod_ = xkb_keymap_mod_get_index(translator->keymap_, XKB_MOD_NAME_NUM);
  translator->alt_mod_ = xkb_keymap_mod_get_index(translator->keymap_, XKB_MOD_NAME_ALT);
  translator->NewState();
  if (translator->state_ == nullptr) {
    *error = "cannot create an XKB state for keyboard layout " + layout_text;
    return nullptr;
  }
  return translator;
}

KeyTranslator::~KeyTranslator() {
  xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
  xkb_context_unref(context_);
}

void KeyTranslator::NewState() {
  xkb_state_unref(state_);
  state_ = xkb_state_new(keymap_);
  if (state_ == nullptr) return;
  // NumLock on, by its key, so the state stays consistent.
  xkb_state_update_key(state_, kKeyNumLock + kEvdevOffset, XKB_KEY_DOWN);
  xkb_state_update_key(state_, kKeyNumLock + kEvdevOffset, XKB_KEY_UP);
}

void KeyTranslator::Reset() {
  NewState();
  text_.clear();
  discarding_ = false;
  alt_number_ = -1;
  alt_number_leading_zero_ = false;
  last_event_time_us_ = 0;
}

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

void KeyTranslator::EndAltNumber(Result* result) {
  if (alt_number_ < 0) return;
  AppendUtf8(AltNumberText(static_cast<int>(alt_number_), alt_number_leading_zero_), result);
  alt_number_ = -1;
  alt_number_leading_zero_ = false;
}

KeyTranslator::Result KeyTranslator::Feed(uint16_t code, int32_t value, int64_t time_us) {
  Result result;
  last_event_time_us_ = time_us;
  if (value != 0 && value != 1) return result;  // repeats and anything else
  const xkb_keycode_t key = code + kEvdevOffset;

  if (value == 0) {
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
    if (alt_down && digit >= 0) {
      if (alt_number_ < 0) {
        alt_number_ = 0;
        alt_number_leading_zero_ = digit == 0;
      }
      alt_number_ = (alt_number_ * 10 + digit) % 256;  // Windows wraps the same way
    } else if (KeyHasSym(keymap_, key, terminator_sym_)) {
      const bool complete = !text_.empty() && !discarding_;
      discarding_ = false;
      alt_number_ = -1;
      if (complete) {
        result.scan = std::move(text_);
        text_.clear();
      }
    } else {
      char utf8[64];
      const int n = xkb_state_key_get_utf8(state_, key, utf8, sizeof(utf8));
      if (n > 0 && static_cast<std::size_t>(n) < sizeof(utf8)) {
        AppendUtf8(std::string(utf8, static_cast<std::size_t>(n)), &result);
      }
    }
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

std::optional<std::string> KeyTranslator::TimeOut() {
  const bool complete = !text_.empty() && !discarding_;
  discarding_ = false;
  alt_number_ = -1;
  alt_number_leading_zero_ = false;
  if (!complete) return std::nullopt;
  std::string scan = std::move(text_);
  text_.clear();
  return scan;
}

}  // namespace ombrel_decode
