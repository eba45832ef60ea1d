/*
 * Turns the text of a configuration file into a DeviceConfig, or throws DeviceConfigError at the
 * first problem with the file and line in front. Loading reads the whole file and hands its text
 * to a fresh Parser, which goes through it line by line. Each line is checked for control
 * characters, cut at its comment and then handled as a section header or a key. Keys before the
 * first header set the global options; after it they go to the section opened last, so the order
 * of lines matters. A section's required matches are checked only once the whole text is read.
 */
#include "ombreld/devices/device_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "ombreld/devices/udev_rules.h"

namespace {

constexpr const char* kBlanks = " \t";

// Trims blanks and tabs at both ends only. Text made of nothing else gives "", and the early
// return keeps npos out of the substr arithmetic.
std::string Strip(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// One parser reads one text: Parse moves config_ out at its end, and the line counter, names and
// keys are never reset for a second run.
class Parser {
 public:
  explicit Parser(std::string path) { config_.path = std::move(path); }

  DeviceConfig Parse(const std::string& text) {
    std::istringstream lines(text);
    std::string raw;
    while (std::getline(lines, raw)) {
      ++line_;
      // A file written with CR LF line ends reads the same; any other control
      // character is refused, comments included: a lone CR ends a line for
      // udev's rule reader, so a name holding one could smuggle a rule into
      // the output of --print-udev-rules.
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      CheckNoControls(raw);
      raw_ = raw;
      // A '#' starts a comment only at the start of a line or after a blank,
      // so values such as "Scanner #2" stay whole when written without one.
      std::string content = raw;
      // The scan stops at the first '#' that counts as a comment: "layout = de # German" is cut to
      // "layout = de ", while in "a#b" the '#' stays. The blank left before the comment goes with
      // the Strip that follows.
      for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '#' && (i == 0 || content[i - 1] == ' ' || content[i - 1] == '\t')) {
          content.resize(i);
          break;
        }
      }
      content = Strip(content);
      if (content.empty()) continue;
      if (content.front() == '[') {
        Section(content);
      } else {
        KeyValue(content);
      }
    }
    // This has to wait for the end of the text, since a section's keys may come in any order and
    // nothing but the next header or the end closes it.
    for (const ScannerSection& s : config_.sections) CheckComplete(s);
    // A member is not moved implicitly on return, so without std::move the whole configuration
    // would be copied.
    return std::move(config_);
  }

 private:
  // A negative `line` means the line being read. Because this never returns, callers go on after
  // it as if the checked condition holds, without an else or a return.
  [[noreturn]] void Fail(const std::string& problem, int line = -1) const {
    throw DeviceConfigError(config_.path + ":" + std::to_string(line < 0 ? line_ : line) + ": " +
                            problem);
  }

  void CheckNoControls(const std::string& raw) const {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Plain char may be signed; without the cast every byte from 0x80 up would be negative, pass
      // the test for < 0x20 and make UTF-8 text fail.
      const auto c = static_cast<unsigned char>(raw[i]);
      // 0x100 lies above every byte value and so stands for "nothing found".
      unsigned control = 0x100;
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        control = c;
      } else if (c == 0xC2 && i + 1 < raw.size() &&
                 static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(raw[i + 1]) <= 0x9F) {
        control = static_cast<unsigned char>(raw[i + 1]);  // a C1 control, U+0080 to U+009F
      }
      if (control != 0x100) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", control);
        Fail(std::string("control character ") + code + " at column " + std::to_string(i + 1) +
             " (only tabs and line ends are allowed)");
      }
    }
  }

  // A value that goes into a generated udev rule must say there exactly
  // what it says here: a character that the rule cannot hold literally
  // would become a wildcard ("/dev/tty*" would give the text consoles to
  // ombreld's group). The column counts bytes from the line's start.
  void CheckUdevLiteral(const std::string& key, const std::string& value) const {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (IsUdevRuleLiteral(value[i])) continue;
      // The value is looked for after the first '=', so that the same text inside the key is not
      // taken for it. For "device = /dev/tty*" the value starts at offset 9 and '*' is at 8 within
      // it, which gives column 9 + 8 + 1 = 18.
      const std::size_t equals = raw_.find('=');
      const std::size_t at = raw_.find(value, equals == std::string::npos ? 0 : equals + 1);
      const std::size_t column = (at == std::string::npos ? 0 : at) + i + 1;
      const auto byte = static_cast<unsigned char>(value[i]);
      char shown[16];
      // A byte from 0x80 up is usually one part of a UTF-8 character and would be broken text in
      // the message if printed alone, hence the hexadecimal form.
      if (byte >= 0x80) {
        std::snprintf(shown, sizeof shown, "byte 0x%02X", byte);
      } else {
        std::snprintf(shown, sizeof shown, "'%c'", value[i]);
      }
      Fail(key + ": " + shown + " at column " + std::to_string(column) +
           " cannot be written literally in a udev rule (only printable ASCII without "
           "\" \\ * ? [ ] | % $): the generated rule would match more than '" + value + "'");
    }
  }

  // Explicit ranges keep the answer independent of the locale, which isalnum would not. An empty
  // name is refused too.
  static bool IsSectionName(const std::string& name) {
    for (const char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
      if (!ok) return false;
    }
    return !name.empty();
  }

  void Section(const std::string& content) {
    if (content.back() != ']') Fail("a section header ends with ']'");
    // The content starts with '[' and ends with ']', so it has at least two characters and size()
    // - 2 cannot wrap. "[]" gives an empty kind, which is refused below as unknown.
    const std::string inner = Strip(content.substr(1, content.size() - 2));
    const std::size_t blank = inner.find_first_of(" \t");
    const std::string kind = inner.substr(0, blank);
    // Everything after the first blank is the name: "[keyboard a b]" gives "a b", which the name
    // check refuses for its blank.
    const std::string name = blank == std::string::npos ? "" : Strip(inner.substr(blank));
    ScannerSection s;
    if (kind == "hidpos") {
      s.kind = ScannerKind::kHidPos;
    } else if (kind == "keyboard") {
      s.kind = ScannerKind::kKeyboard;
    } else if (kind == "serial") {
      s.kind = ScannerKind::kSerial;
      // Replaces the struct's default of 100, which is meant for keyboards; a serial section has
      // no time-out unless timeout-ms sets one.
      s.timeout_ms = 0;
    } else {
      Fail("unknown kind of scanner '" + kind + "' (hidpos, keyboard or serial)");
    }
    if (name.empty()) Fail("the section [" + kind + "] needs a name: [" + kind + " NAME]");
    if (!IsSectionName(name)) {
      Fail("section name '" + name + "': only letters, digits, '.', '_' and '-' are allowed");
    }
    // Names are shared by all kinds, so [hidpos desk] and [serial desk] cannot both exist.
    if (!names_.insert(name).second) Fail("a second section named '" + name + "'");
    s.name = name;
    s.line = line_;
    config_.sections.push_back(std::move(s));
    // Duplicates are counted per section, so each section may give the same keys again.
    keys_.clear();
  }

  // The words are matched exactly, in lower case: "Yes" is refused. `out` is left alone when the
  // result is false.
  static bool Boolean(const std::string& value, bool* out) {
    if (value == "yes" || value == "true" || value == "on" || value == "1") {
      *out = true;
    } else if (value == "no" || value == "false" || value == "off" || value == "0") {
      *out = false;
    } else {
      return false;
    }
    return true;
  }

  int WholeNumberOrFail(const std::string& key, const std::string& value, long low, long high) {
    // strtol sets errno on overflow but never clears it, so an old error would otherwise refuse a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    // The empty test is needed because strtol leaves `end` at the terminator for "", just as it
    // does after a complete number. A rest such as the "x" in "50x" fails the *end test.
    if (value.empty() || *end != '\0' || errno != 0 || number < low || number > high) {
      Fail(key + ": '" + value + "' is not a whole number from " + std::to_string(low) + " to " +
           std::to_string(high));
    }
    // The cast loses nothing as long as callers keep both bounds within int; the largest one used
    // is 1073741824.
    return static_cast<int>(number);
  }

  bool BooleanOrFail(const std::string& key, const std::string& value) {
    bool result = false;
    if (!Boolean(value, &result)) Fail(key + ": '" + value + "' is not yes or no");
    return result;
  }

  static bool Hex16(const std::string& text, uint16_t* out) {
    // Four digits fill exactly 16 bits, so the final cast drops nothing: "1209" builds up as 0x1,
    // 0x12, 0x120, 0x1209. Shorter text is accepted, and `out` is written only on success.
    if (text.empty() || text.size() > 4) return false;
    unsigned value = 0;
    for (char c : text) {
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *out = static_cast<uint16_t>(value);
    return true;
  }

  void KeyValue(const std::string& content) {
    const std::size_t equals = content.find('=');
    if (equals == std::string::npos) Fail("expected 'key = value' or '[kind name]'");
    // Only the first '=' splits the line, so a value may contain more of them: "match-name = A=B"
    // gives "A=B".
    const std::string key = Strip(content.substr(0, equals));
    const std::string value = Strip(content.substr(equals + 1));
    if (key.empty()) Fail("a key is missing before '='");

    // No section yet means a global key. Once a header has been read this branch is never taken
    // again, so a global key placed further down is treated as a section key and refused.
    if (config_.sections.empty()) {
      if (!keys_.insert(key).second) Fail("'" + key + "' given twice");
      if (key == "hidpos") {
        config_.hidpos = BooleanOrFail(key, value);
      } else if (key == "scan-rate") {
        config_.scan_rate = WholeNumberOrFail(key, value, 0, 100000);
      } else if (key == "scan-burst") {
        config_.scan_burst = WholeNumberOrFail(key, value, 1, 100000);
      } else if (key == "journal-events") {
        config_.journal_events = WholeNumberOrFail(key, value, 1, 10000000);
      } else if (key == "journal-bytes") {
        config_.journal_bytes = WholeNumberOrFail(key, value, 65536, 1073741824);
      } else if (key == "journal-event-max-bytes") {
        config_.journal_event_max_bytes = WholeNumberOrFail(key, value, 0, 16777216);
      } else {
        Fail("unknown key '" + key + "' before the first section (only 'hidpos', 'scan-rate', "
             "'scan-burst', 'journal-events', 'journal-bytes' and 'journal-event-max-bytes')");
      }
      return;
    }
    ScannerSection& s = config_.sections.back();
    if (!keys_.insert(key).second) Fail("'" + key + "' given twice in this section");
    const ScannerKind kind = s.kind;
    const bool keyboard = kind == ScannerKind::kKeyboard;
    const bool serial = kind == ScannerKind::kSerial;
    // Called before the value is looked at, so a key in the wrong kind of section is reported as
    // that and not as a bad value.
    auto only = [&](bool allowed) {
      if (!allowed) {
        Fail("'" + key + "' is not a key of a " + ScannerKindName(kind) + " section");
      }
    };

    if (key == "match-usb") {
      // "1209:000b" gives vendor 0x1209 and product 0x000b. A second colon or a blank beside the
      // colon ends up in the text given to Hex16, which refuses it.
      const std::size_t colon = value.find(':');
      UsbId id;
      if (colon == std::string::npos || !Hex16(value.substr(0, colon), &id.vendor) ||
          !Hex16(value.substr(colon + 1), &id.product)) {
        Fail("match-usb: '" + value + "' is not VID:PID in hexadecimal (1209:000b)");
      }
      s.match_usb = id;
    } else if (key == "match-name") {
      only(keyboard);
      if (value.empty()) Fail("match-name: the name is empty");
      CheckUdevLiteral(key, value);
      s.match_name = value;
    } else if (key == "device") {
      only(serial);
      if (value.empty() || value.front() != '/') Fail("device: '" + value + "' is not an absolute path");
      CheckUdevLiteral(key, value);
      s.device = value;
    } else if (key == "layout") {
      only(keyboard);
      if (value.empty()) Fail("layout: the layout is empty");
      s.layout = value;
      s.layout_line = line_;
    } else if (key == "variant") {
      only(keyboard);
      s.variant = value;
    } else if (key == "suffix" || key == "terminator") {
      only(keyboard);
      // `terminator` is the older name, from when a scan ended at one key.
      if (keys_.count(key == "suffix" ? "terminator" : "suffix") != 0) {
        Fail("'suffix' and 'terminator' both given: 'terminator' is the older name of 'suffix'");
      }
      if (value.empty()) Fail(key + ": no keys given ('none' when scans end by the time-out only)");
      s.suffix = value;
      s.suffix_line = line_;
    } else if (key == "prefix") {
      only(keyboard);
      if (value.empty()) Fail("prefix: no keys given");
      s.prefix = value;
      s.prefix_line = line_;
    } else if (key == "grab") {
      only(keyboard);
      s.grab = BooleanOrFail(key, value);
    } else if (key == "timeout-ms") {
      only(keyboard || serial);
      errno = 0;
      char* end = nullptr;
      const long ms = std::strtol(value.c_str(), &end, 10);
      // The lower bound depends on the kind: 0 means no time-out for a serial section, but a
      // keyboard section needs at least 1.
      if (value.empty() || *end != '\0' || errno != 0 || ms < (keyboard ? 1 : 0) || ms > 60000) {
        Fail("timeout-ms: '" + value + "' is not a whole number of milliseconds from " +
             (keyboard ? "1" : "0") + " to 60000");
      }
      s.timeout_ms = static_cast<int>(ms);
    } else if (key == "aim-prefix") {
      only(keyboard || serial);
      s.aim_prefix = BooleanOrFail(key, value);
    } else if (key == "model") {
      // An empty value is accepted here and for the next two keys, and is the same as leaving the
      // key out: the device's own fact is used.
      s.model = value;
    } else if (key == "serial") {
      s.serial = value;
    } else if (key == "firmware") {
      s.firmware = value;
    } else if (key.rfind("attribute.", 0) == 0) {
      const std::string id_text = key.substr(10);
      errno = 0;
      char* end = nullptr;
      // long long holds ids above 2147483647 even where long has 32 bits, so they reach the range
      // test.
      const long long id = std::strtoll(id_text.c_str(), &end, 10);
      if (id_text.empty() || *end != '\0' || errno != 0 || id < 0 || id > 0x7fffffff) {
        Fail("'" + key + "': the attribute id is not a whole number from 0 to 2147483647");
      }
      if (id == 533 || id == 534 || id == 20004) {
        Fail("'" + key + "': attributes 533, 534 and 20004 come from the device; set 'model', "
             "'serial' or 'firmware' to replace them");
      }
      s.attributes[static_cast<int32_t>(id)] = value;
    } else {
      Fail("unknown key '" + key + "'");
    }
  }

  // Passes the header's line to Fail, because line_ is at the end of the text by the time this
  // runs.
  void CheckComplete(const ScannerSection& s) const {
    if (s.kind == ScannerKind::kKeyboard && !s.match_usb && s.match_name.empty()) {
      Fail("[keyboard " + s.name + "] needs match-usb or match-name: ombreld opens no keyboard "
           "that is not named here", s.line);
    }
    if (s.kind == ScannerKind::kSerial && !s.match_usb && s.device.empty()) {
      Fail("[serial " + s.name + "] needs match-usb or device", s.line);
    }
    if (s.kind == ScannerKind::kHidPos && !s.match_usb) {
      Fail("[hidpos " + s.name + "] needs match-usb", s.line);
    }
  }

  DeviceConfig config_;
  // Raised before a line is handled, so the first line is 1.
  int line_ = 0;
  std::string raw_;  // the line being read, for columns
  std::set<std::string> names_;
  std::set<std::string> keys_;  // given in the current section (or before the first)
};

}  // namespace

// The words must stay the same as those Section compares with, so that messages name a kind as the
// file writes it. The return after the switch covers a value outside the enumerators.
const char* ScannerKindName(ScannerKind kind) {
  switch (kind) {
    case ScannerKind::kHidPos: return "hidpos";
    case ScannerKind::kKeyboard: return "keyboard";
    case ScannerKind::kSerial: return "serial";
  }
  return "?";
}

DeviceConfig ParseDeviceConfig(const std::string& text, const std::string& path) {
  return Parser(path).Parse(text);
}

DeviceConfig LoadDeviceConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DeviceConfigError(path + ": cannot be read");
  std::ostringstream text;
  // An empty file inserts nothing and sets failbit on `text`, not on `in`; the empty string then
  // parses to the defaults with no sections.
  text << in.rdbuf();
  if (in.bad()) throw DeviceConfigError(path + ": cannot be read");
  return ParseDeviceConfig(text.str(), path);
}
