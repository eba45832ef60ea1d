#ifndef TAVRIN_OMBRELD_DEVICES_DECODE_KEY_TRANSLATOR_H_
#define TAVRIN_OMBRELD_DEVICES_DECODE_KEY_TRANSLATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
  // The key that ends a scan, by its XKB key symbol name in this layout
  // ("Return", "Tab", "KP_Enter", "F12"; case-insensitive); "Enter" is taken
  // as "Return". Every key of the layout that gives this symbol without
  // modifiers ends a scan, and is not part of the data.
  std::string terminator = "Enter";
  // Text beyond this ends the scan in error (see Feed).
  std::size_t max_scan_bytes = kMaxScanBytes;
};

// Keyboard-mode scanners: turns the evdev key events of one grabbed scanner
// into the UTF-8 text it typed, one scan per terminator key.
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
// The inter-key time-out is the caller's: when it passes, it calls
// TimeOut().
//
// Thread contract: not thread-safe; one translator per device, used from
// one thread or under the caller's lock.
class KeyTranslator {
 public:
  // Compiles the keymap (a few milliseconds). On failure returns nullptr
  // and sets *error to what failed ("unknown keyboard layout 'xx'",
  // "unknown terminator key 'Foo' in layout 'us'"); `error` may be null.
  static std::unique_ptr<KeyTranslator> Create(const KeyTranslatorOptions& options,
                                               std::string* error);
  ~KeyTranslator();
  KeyTranslator(const KeyTranslator&) = delete;
  KeyTranslator& operator=(const KeyTranslator&) = delete;

  struct Result {
    // Set when this event completed a scan (never an empty one).
    std::optional<std::string> scan;
    // Non-empty when a scan was dropped for exceeding max_scan_bytes (once
    // per dropped scan; the rest of it, up to the terminator or TimeOut(),
    // is dropped silently).
    std::string problem;
  };

  // One EV_KEY event: `code` the evdev key code (KEY_A), `value` 1 press,
  // 0 release, 2 repeat; `time_us` its time stamp, kept for
  // last_event_time_us(). Other values are ignored.
  Result Feed(uint16_t code, int32_t value, int64_t time_us = 0);

  // The inter-key time-out passed: completes the scan in progress, if any
  // (a pending Alt+numpad number is dropped), and ends any dropping.
  std::optional<std::string> TimeOut();

  // True when text is waiting for its terminator.
  bool pending() const { return !text_.empty(); }
  // The time stamp of the last event fed (0 before any).
  int64_t last_event_time_us() const { return last_event_time_us_; }

  // Starts over as if just created: no text, no key down (for a device that
  // was reopened).
  void Reset();

  const KeyTranslatorOptions& options() const { return options_; }

 private:
  KeyTranslator() = default;
  void NewState();
  void AppendUtf8(const std::string& text, Result* result);
  void EndAltNumber(Result* result);

  KeyTranslatorOptions options_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  uint32_t terminator_sym_ = 0;
  uint32_t num_lock_mod_ = 0;
  uint32_t alt_mod_ = 0;

  std::string text_;
  bool discarding_ = false;
  // Alt+numpad: digits typed while Alt is held, -1 when none.
  int64_t alt_number_ = -1;
  bool alt_number_leading_zero_ = false;
  int64_t last_event_time_us_ = 0;
};

}  // namespace ombrel_decode

#endif  // TAVRIN_OMBRELD_DEVICES_DECODE_KEY_TRANSLATOR_H_
