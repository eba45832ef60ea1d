#ifndef TAVRIN_OMBRELD_DEVICES_DECODE_KEY_TRANSLATOR_H_
#define TAVRIN_OMBRELD_DEVICES_DECODE_KEY_TRANSLATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombreld/devices/decode/scan_limits.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace ombrel_decode {

struct KeyTranslatorOptions {
  // The scanner's keyboard layout (its configured keyboard country, not the
  // desktop's): an XKB layout name ("us", "de", "fr"), and optionally a
  // variant ("nodeadkeys"). Letters, digits, '_' and '-' only.
  std::string layout = "us";
  std::string variant;
  // The keys that the scanner sends after every scan, blank-separated, each
  // an XKB key symbol name with optional modifiers: "Enter" (taken as
  // "Return"), "Tab", "KP_Enter", "Ctrl+M", "Enter Ctrl+J" (CR LF); names are
  // case-insensitive. "none": scans end by the time-out only.
  std::string suffix = "Enter";
  // The keys that the scanner sends before every scan, the same way; empty
  // when it sends none.
  std::string prefix;
  // Text beyond this ends the scan in error (see Feed).
  std::size_t max_scan_bytes = kMaxScanBytes;
};

// Which option KeyTranslator::Create refused.
enum class KeyOption { kLayout, kSuffix, kPrefix };

// Keyboard-mode scanners: turns the evdev key events of one grabbed scanner
// into the UTF-8 text it typed, one scan per suffix.
//
// It keeps its own XKB state (rules "evdev", model "pc105"), so the
// desktop's Caps Lock or layout never changes what a scanner reads; NumLock
// is held on in that state, so keypad keys give digits. On top of XKB:
//  - Alt + keypad digits, Alt released: the character of that number, as
//    Windows types it: with a leading 0 in CP1252 (Alt+0228 "ä"), without
//    in CP437 (Alt+132 "ä"); numbers above 255 wrap modulo 256. 1-31 and
//    127 give the control character itself in both (scanners send GS as
//    Alt+029), 0 gives nothing.
//  - Control transformation as XKB does it: Ctrl+] gives GS (0x1D) on "us".
//  - Key repeats (value 2) give nothing: a scanner never holds a key.
//  - Dead keys give nothing (no compose tables).
//
// Prefix and suffix: a key of either matches a key press when the pressed
// key gives that key symbol (at its first level or the level in force, case
// ignored), Ctrl is held exactly when the key names it, and Shift is held
// when the key names it (otherwise Shift does not matter: "Ctrl+J" matches
// Ctrl+Shift+J). Modifier keys themselves are neither data nor part of a
// match. The suffix ends the scan when its last key comes; a suffix begun
// and not finished stays data unless the time-out comes right after it. The
// prefix is stripped when the scan starts with all of it, and is data
// otherwise. A scan of nothing but control characters (what is left after a
// longer suffix than the configured one, such as the Ctrl+J of CR LF) is not
// a scan: the first one is reported as a problem, later ones are dropped
// silently.
//
// The inter-key time-out is the caller's: when it passes, it calls
// TimeOut().
//
// Thread contract: not thread-safe; one translator per device, used from
// one thread or under the caller's lock.
class KeyTranslator {
 public:
  // Compiles the keymap (a few milliseconds). On failure returns nullptr
  // and sets *error to what failed ("unknown keyboard layout 'xx'",
  // "unknown suffix key 'Foo' in keyboard layout 'us'") and *failed to the
  // option at fault; `error` and `failed` may be null.
  static std::unique_ptr<KeyTranslator> Create(const KeyTranslatorOptions& options,
                                               std::string* error,
                                               KeyOption* failed = nullptr);
  ~KeyTranslator();
  KeyTranslator(const KeyTranslator&) = delete;
  KeyTranslator& operator=(const KeyTranslator&) = delete;

  struct Result {
    // Set when this event completed a scan (never an empty one).
    std::optional<std::string> scan;
    // Non-empty when a scan was dropped for exceeding max_scan_bytes (once
    // per dropped scan; the rest of it, up to the suffix or TimeOut(), is
    // dropped silently), and for the first scan of control characters only.
    std::string problem;
  };

  // One EV_KEY event: `code` the evdev key code (KEY_A), `value` 1 press,
  // 0 release, 2 repeat; `time_us` its time stamp, kept for
  // last_event_time_us(). Other values are ignored.
  Result Feed(uint16_t code, int32_t value, int64_t time_us = 0);

  // The inter-key time-out passed: completes the scan in progress, if any
  // (a pending Alt+numpad number is dropped, a suffix begun right before is
  // stripped), and ends any dropping.
  Result TimeOut();

  // True when a scan is in progress (text, or a part of the prefix or the
  // suffix): the caller then owes a TimeOut() after the inter-key time-out.
  bool pending() const { return started_; }
  // The time stamp of the last event fed (0 before any).
  int64_t last_event_time_us() const { return last_event_time_us_; }

  // Starts over as if just created: no text, no key down (for a device that
  // was reopened).
  void Reset();

  const KeyTranslatorOptions& options() const { return options_; }

 private:
  // One key of a prefix or suffix.
  struct Chord {
    uint32_t sym = 0;  // lower case
    bool ctrl = false;
    bool shift = false;
  };

  KeyTranslator() = default;
  void NewState();
  bool ParseChords(const std::string& text, const char* what, std::vector<Chord>* chords,
                   std::string* error) const;
  bool Matches(const Chord& chord, uint32_t key) const;
  bool IsModifierKey(uint32_t key) const;
  void PressText(uint32_t key, const std::string& text, Result* result);
  void AppendUtf8(const std::string& text, Result* result);
  void EndAltNumber(Result* result);
  void EndScan(std::string scan, Result* result);
  // Forgets the scan in progress (text, prefix and suffix matches, Alt
  // number); the XKB state and the time stamps stay.
  void ClearScan();

  KeyTranslatorOptions options_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::vector<Chord> suffix_;
  std::vector<Chord> prefix_;
  uint32_t num_lock_mod_ = 0;
  uint32_t alt_mod_ = 0;
  uint32_t ctrl_mod_ = 0;
  uint32_t shift_mod_ = 0;

  std::string text_;
  bool discarding_ = false;
  // A key (other than a modifier) came since the last scan ended.
  bool started_ = false;
  // While the scan so far is a part of the prefix: the prefix keys matched
  // and the text they gave (data after all when the prefix is not
  // completed).
  bool in_prefix_ = false;
  std::size_t prefix_matched_ = 0;
  std::string prefix_text_;
  // The suffix keys matched so far at the end of the text, and where in the
  // text the first of them begins.
  std::size_t suffix_matched_ = 0;
  std::size_t suffix_start_ = 0;
  bool control_only_reported_ = false;
  // Alt+numpad: digits typed while Alt is held, -1 when none.
  int64_t alt_number_ = -1;
  bool alt_number_leading_zero_ = false;
  int64_t last_event_time_us_ = 0;
};

}  // namespace ombrel_decode

#endif  // TAVRIN_OMBRELD_DEVICES_DECODE_KEY_TRANSLATOR_H_
