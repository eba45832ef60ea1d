#ifndef TAVRIN_OMBRELD_DEVICES_DEVICE_CONFIG_H_
#define TAVRIN_OMBRELD_DEVICES_DEVICE_CONFIG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// ombreld's configuration file: which devices are scanners and how each is
// read. The format (ombreld/README.md has the full list of keys):
//
//   # a comment; blank lines are ignored
//   hidpos = yes                  # serve every HID point-of-sale scanner
//
//   [keyboard front-desk]         # a section: kind and a name (letters,
//                                 # digits, '.', '_', '-')
//   match-usb = 1209:000b         # VID:PID, hexadecimal
//   match-name = Scanner Keyboard # the input device's name, exactly
//   layout = de                   # the scanner's keyboard country
//   attribute.616 = FRONT         # a fixed attribute for attribute get
//
// Kinds: `hidpos` (adds settings to the HID point-of-sale scanners it
// matches), `keyboard` (an input device that is a scanner: only these are
// ever opened) and `serial` (a tty: CDC-ACM by VID:PID or a fixed path).
//
// Thread contract: pure functions.

// A configuration that cannot be used: what() is "FILE:LINE: problem" (or
// "FILE: problem" when no line applies).
class DeviceConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UsbId {
  uint16_t vendor = 0;
  uint16_t product = 0;
  bool operator==(const UsbId& other) const {
    return vendor == other.vendor && product == other.product;
  }
};

enum class ScannerKind { kHidPos, kKeyboard, kSerial };

// The configuration's word for `kind` ("hidpos", "keyboard", "serial").
const char* ScannerKindName(ScannerKind kind);

// One [kind name] section.
struct ScannerSection {
  ScannerKind kind = ScannerKind::kHidPos;
  std::string name;
  int line = 0;  // of the section header

  // Matches: every one given must hold. keyboard and serial sections have at
  // least one.
  std::optional<UsbId> match_usb;
  std::string match_name;  // keyboard: the input device's name
  std::string device;      // serial: a tty path (symbolic links resolved when matching)

  // keyboard
  std::string layout = "us";
  std::string variant;
  int layout_line = 0;  // where the layout was given (0: the default)
  // The keys that end every scan and the keys that start it, as the
  // scanner is programmed to send them: blank-separated XKB key names with
  // optional modifiers ("Enter Ctrl+J" for CR LF); `suffix` "none" when
  // scans end by the time-out only, `prefix` empty when there is none.
  // Neither ever reaches the data.
  std::string suffix = "Enter";
  int suffix_line = 0;  // where it was given (0: the default)
  std::string prefix;
  int prefix_line = 0;
  bool grab = true;
  // keyboard: the inter-key time-out that ends a scan without suffix;
  // serial: 0 (no time-out) or the pause that ends a line without one.
  int timeout_ms = 100;

  // keyboard and serial: the data starts with an AIM identifier ("]E0"),
  // which gives the barcode type and is removed from the data.
  bool aim_prefix = false;

  // Listing facts that replace what the device tells (empty: the device's).
  std::string model, serial, firmware;
  // Fixed attributes for attribute get (5001), for example 616.
  std::map<int32_t, std::string> attributes;
};

struct DeviceConfig {
  std::string path;     // the file it came from, for messages
  bool hidpos = true;   // serve HID point-of-sale scanners found by udev
  // The bound on each scanner's scans: `scan_rate` a second once a burst of
  // `scan_burst` is spent (0: no bound). What is dropped is summed up in one
  // log line.
  int scan_rate = 50;
  int scan_burst = 500;
  // The bounds of the event journal (see JournalLimits): events, bytes, and
  // the largest event whose payload is kept.
  int journal_events = 100000;
  int journal_bytes = 32 * 1024 * 1024;
  int journal_event_max_bytes = 64 * 1024;
  std::vector<ScannerSection> sections;
};

// Parses the text of a configuration file named `path` (for messages).
// Throws DeviceConfigError at the first problem: a control character
// anywhere (tabs and CR LF line ends aside), a line that is neither a
// section, a key nor a comment, a section name outside letters, digits, '.',
// '_' and '-', an unknown kind or key, a key given twice in
// a section, a value of the wrong form, a keyboard or serial section without
// a match, two sections of one name.
DeviceConfig ParseDeviceConfig(const std::string& text, const std::string& path);

// Reads and parses `path`; a file that cannot be read is a DeviceConfigError
// too.
DeviceConfig LoadDeviceConfig(const std::string& path);

#endif  // TAVRIN_OMBRELD_DEVICES_DEVICE_CONFIG_H_
