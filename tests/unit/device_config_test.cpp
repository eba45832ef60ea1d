// ombreld's configuration file: what a good file gives, and the file, line
// and problem of every kind of bad one.

#include "ombreld/devices/device_config.h"
#include "ombreld/devices/udev_rules.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The input mixes forms the parser has to accept: LF and CRLF line ends, a comment after a blank,
// blank lines, sections of two kinds. Each value is then read back, and after that come smaller
// inputs for the defaults and the lowest accepted limits.
TEST(DeviceConfigTest, AGoodFileGivesItsSectionsWithDefaultsForWhatItLeavesOut) {
  const DeviceConfig c = ParseDeviceConfig(
      "# scanners of the front desk\n"
      "hidpos = no\n"
      "\n"
      "[keyboard front-desk_2.a]   # a comment after a blank\r\n"
      "match-usb = 1209:000B\r\n"
      "match-name = Scanner Keyboard#2\n"
      "layout = de\n"
      "variant = nodeadkeys\n"
      "terminator = Tab\n"
      "grab = no\n"
      "timeout-ms = 30\n"
      "aim-prefix = yes\n"
      "attribute.616 = FRONT\n"
      "\n"
      "[keyboard gun]\n"
      "match-name = Gun\n"
      "prefix = Ctrl+B\n"
      "suffix = Enter   Ctrl+J\n"
      "\n"
      "[serial till]\n"
      "device = /dev/ttyS0\n"
      "model = Till Scanner\n"
      "serial = T-1\n",
      "f.conf");
  // The file says no, while the empty file further down gives true, so this shows the key was read
  // and not just left at its default.
  EXPECT_FALSE(c.hidpos);
  // An assertion that ends the test here, because the checks below index sections 0 to 2 and would
  // read past the end of a shorter list.
  ASSERT_EQ(c.sections.size(), 3u);
  EXPECT_EQ(c.sections[1].prefix, "Ctrl+B");
  EXPECT_EQ(c.sections[1].prefix_line, 17);
  // The three blanks between the two keys survive; the parser keeps the value as written and trims
  // just its ends.
  EXPECT_EQ(c.sections[1].suffix, "Enter   Ctrl+J");
  const ScannerSection& k = c.sections[0];
  EXPECT_EQ(k.kind, ScannerKind::kKeyboard);
  EXPECT_EQ(k.name, "front-desk_2.a");
  EXPECT_EQ(k.line, 4);
  // Must hold before the two lines below dereference the optional; an empty one would make them
  // undefined behaviour.
  ASSERT_TRUE(k.match_usb.has_value());
  EXPECT_EQ(k.match_usb->vendor, 0x1209);
  // Written as 000B with a CRLF line end: upper-case hex digits are accepted and the CR does not
  // become part of the value.
  EXPECT_EQ(k.match_usb->product, 0x000b);
  // The '#' follows a letter, not a blank, so it belongs to the value. The header of the same
  // section shows the other case, where a '#' after a blank starts a comment.
  EXPECT_EQ(k.match_name, "Scanner Keyboard#2");
  EXPECT_EQ(k.layout, "de");
  EXPECT_EQ(k.layout_line, 7);
  EXPECT_EQ(k.variant, "nodeadkeys");
  EXPECT_EQ(k.suffix, "Tab");  // `terminator`, the older name of `suffix`
  // The line kept is that of the `terminator` entry, so the older name fills both the value and
  // its position.
  EXPECT_EQ(k.suffix_line, 9);
  EXPECT_FALSE(k.grab);
  EXPECT_EQ(k.timeout_ms, 30);
  EXPECT_TRUE(k.aim_prefix);
  // at() throws when id 616 is missing, so a lost attribute fails the test, where operator[] would
  // not even compile on a const map.
  EXPECT_EQ(k.attributes.at(616), "FRONT");

  const ScannerSection& s = c.sections[2];
  EXPECT_EQ(s.kind, ScannerKind::kSerial);
  EXPECT_EQ(s.device, "/dev/ttyS0");
  // A serial section may be matched by its device path alone, and the USB id then stays unset
  // instead of becoming 0:0.
  EXPECT_FALSE(s.match_usb.has_value());
  EXPECT_EQ(s.model, "Till Scanner");
  EXPECT_EQ(s.serial, "T-1");
  // A serial section without timeout-ms gives 0, although a keyboard section without it gives 100
  // (checked at the end of this test): the default depends on the kind.
  EXPECT_EQ(s.timeout_ms, 0);
  EXPECT_FALSE(s.aim_prefix);

  // An empty text is a valid configuration: no sections, and top-level settings at their defaults.
  const DeviceConfig empty = ParseDeviceConfig("", "e.conf");
  EXPECT_TRUE(empty.hidpos);
  EXPECT_TRUE(empty.sections.empty());
  EXPECT_EQ(empty.scan_rate, 50);
  EXPECT_EQ(empty.scan_burst, 500);
  // A rate of 0 is accepted although a burst of 0 is refused: the range of scan-rate starts at 0,
  // that of scan-burst at 1, as the messages in kBadCases state.
  const DeviceConfig limits = ParseDeviceConfig("scan-rate = 0\nscan-burst = 20\n", "l.conf");
  EXPECT_EQ(limits.scan_rate, 0);
  EXPECT_EQ(limits.scan_burst, 20);
  EXPECT_EQ(empty.journal_events, 100000);
  EXPECT_EQ(empty.journal_bytes, 32 * 1024 * 1024);
  // 65536 is the lowest journal-bytes the parser takes, so this pins the inclusive end of the
  // range; 1000 is refused in kBadCases. The per-event maximum may be 0.
  const DeviceConfig journal = ParseDeviceConfig(
      "journal-events = 5\njournal-bytes = 65536\njournal-event-max-bytes = 0\n", "j.conf");
  EXPECT_EQ(journal.journal_events, 5);
  EXPECT_EQ(journal.journal_bytes, 65536);
  EXPECT_EQ(journal.journal_event_max_bytes, 0);
  // Copies the section out of the temporary configuration. A reference here would dangle once the
  // statement ends, since the temporary owns the list.
  const ScannerSection defaults =
      ParseDeviceConfig("[keyboard k]\nmatch-name = K\n", "d.conf").sections[0];
  EXPECT_EQ(defaults.layout, "us");
  EXPECT_EQ(defaults.suffix, "Enter");
  EXPECT_EQ(defaults.prefix, "");
  EXPECT_TRUE(defaults.grab);
  EXPECT_EQ(defaults.timeout_ms, 100);
}

// One rejected file. The file path is the same for each case and is therefore spelled out inside
// the expected messages.
struct BadCase {
  // Becomes the suffix of the generated test's name, so it has to be unique in the table and made
  // of letters, digits or underscores.
  const char* name;
  // A std::string and not a C string, because NulInValue holds a zero byte in the middle of its
  // text.
  std::string text;
  std::string error;  // the whole message
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failure would show the struct as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class DeviceConfigErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DeviceConfigErrorTest, NamesTheFileTheLineAndTheProblem) {
  // A try block instead of EXPECT_THROW, as the message must be compared as well as the type. An
  // exception of another type is not caught here and GoogleTest reports it as a failure.
  try {
    ParseDeviceConfig(GetParam().text, "/etc/ombrel/ombreld.conf");
    // Reached when the parser returns normally; without it a bad file that was accepted would pass
    // the test unnoticed.
    FAIL() << "accepted";
  } catch (const DeviceConfigError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().error);
  }
}

// Columns count from 1 in the raw line, not in the value: in "device  =  /dev/tty*" the value
// starts at column 12 and '*' stands at 20. In CrInValue the second CR belongs to the line end, so
// the first, at column 15, is reported. NulInValue passes its length, 13 + 17 = 30 bytes, since
// the literal would otherwise stop at the zero. A missing match key is reported at the section's
// header, as it has no line of its own. Names are unique across kinds: [serial a] and [keyboard a]
// collide.
const BadCase kBadCases[] = {
    {"NotAKeyValue", "hidpos\n", "/etc/ombrel/ombreld.conf:1: expected 'key = value' or '[kind name]'"},
    {"UnknownTopKey", "# c\nlayout = us\n",
     "/etc/ombrel/ombreld.conf:2: unknown key 'layout' before the first section (only 'hidpos', "
     "'scan-rate', 'scan-burst', 'journal-events', 'journal-bytes' and "
     "'journal-event-max-bytes')"},
    {"BadJournalBytes", "journal-bytes = 1000\n",
     "/etc/ombrel/ombreld.conf:1: journal-bytes: '1000' is not a whole number from 65536 to "
     "1073741824"},
    {"BadScanRate", "scan-rate = -1\n",
     "/etc/ombrel/ombreld.conf:1: scan-rate: '-1' is not a whole number from 0 to 100000"},
    {"BadScanBurst", "scan-burst = 0\n",
     "/etc/ombrel/ombreld.conf:1: scan-burst: '0' is not a whole number from 1 to 100000"},
    // A lone CR ends a line for udev's rule reader: never accepted, nor any
    // other control character, comments included.
    {"LoneCrInSectionName", "[keyboard a\rRUN+=\"/bin/sh\"]\nmatch-name = K\n",
     "/etc/ombrel/ombreld.conf:1: control character 0x0D at column 12 (only tabs and line ends "
     "are allowed)"},
    {"CrInValue", "[keyboard k]\nmatch-name = K\r\r\n",
     "/etc/ombrel/ombreld.conf:2: control character 0x0D at column 15 (only tabs and line ends "
     "are allowed)"},
    {"EscapeInComment", "# \x1b[2J\n", "/etc/ombrel/ombreld.conf:1: control character 0x1B at "
     "column 3 (only tabs and line ends are allowed)"},
    {"NulInValue", std::string("[keyboard k]\nmatch-name = K\0L\n", 30),
     "/etc/ombrel/ombreld.conf:2: control character 0x00 at column 15 (only tabs and line ends "
     "are allowed)"},
    {"Del", "hidpos = yes\x7f\n", "/etc/ombrel/ombreld.conf:1: control character 0x7F at "
     "column 13 (only tabs and line ends are allowed)"},
    {"C1NextLine", "[keyboard k]\nmodel = A\xc2\x85" "B\n",
     "/etc/ombrel/ombreld.conf:2: control character 0x85 at column 10 (only tabs and line ends "
     "are allowed)"},
    {"QuoteInSectionName", "[serial a\"b]\ndevice = /dev/ttyS0\n",
     "/etc/ombrel/ombreld.conf:1: section name 'a\"b': only letters, digits, '.', '_' and '-' "
     "are allowed"},
    {"PercentInSectionName", "[serial a%sb]\ndevice = /dev/ttyS0\n",
     "/etc/ombrel/ombreld.conf:1: section name 'a%sb': only letters, digits, '.', '_' and '-' "
     "are allowed"},
    {"BlankInSectionName", "[serial front desk]\ndevice = /dev/ttyS0\n",
     "/etc/ombrel/ombreld.conf:1: section name 'front desk': only letters, digits, '.', '_' and "
     "'-' are allowed"},
    {"SuffixAndTerminator", "[keyboard k]\nmatch-name = K\nsuffix = Tab\nterminator = Enter\n",
     "/etc/ombrel/ombreld.conf:4: 'suffix' and 'terminator' both given: 'terminator' is the "
     "older name of 'suffix'"},
    {"EmptySuffix", "[keyboard k]\nmatch-name = K\nsuffix =\n",
     "/etc/ombrel/ombreld.conf:3: suffix: no keys given ('none' when scans end by the time-out "
     "only)"},
    {"PrefixOfASerialSection", "[serial s]\ndevice = /dev/ttyS0\nprefix = A\n",
     "/etc/ombrel/ombreld.conf:3: 'prefix' is not a key of a serial section"},
    {"UnknownKind", "[usb x]\n",
     "/etc/ombrel/ombreld.conf:1: unknown kind of scanner 'usb' (hidpos, keyboard or serial)"},
    {"NoName", "[keyboard]\n",
     "/etc/ombrel/ombreld.conf:1: the section [keyboard] needs a name: [keyboard NAME]"},
    {"Unclosed", "[keyboard k\n", "/etc/ombrel/ombreld.conf:1: a section header ends with ']'"},
    {"SameName", "[serial a]\ndevice = /dev/ttyS0\n[keyboard a]\n",
     "/etc/ombrel/ombreld.conf:3: a second section named 'a'"},
    {"UnknownKey", "[keyboard k]\nmatch-name = K\nlayuot = de\n",
     "/etc/ombrel/ombreld.conf:3: unknown key 'layuot'"},
    {"KeyOfAnotherKind", "[serial s]\ndevice = /dev/ttyS0\nlayout = de\n",
     "/etc/ombrel/ombreld.conf:3: 'layout' is not a key of a serial section"},
    {"TwiceInASection", "[keyboard k]\nmatch-name = K\nmatch-name = L\n",
     "/etc/ombrel/ombreld.conf:3: 'match-name' given twice in this section"},
    {"BadUsbId", "[keyboard k]\nmatch-usb = 1209-000b\n",
     "/etc/ombrel/ombreld.conf:2: match-usb: '1209-000b' is not VID:PID in hexadecimal (1209:000b)"},
    {"UsbIdTooLong", "[keyboard k]\nmatch-usb = 11209:000b\n",
     "/etc/ombrel/ombreld.conf:2: match-usb: '11209:000b' is not VID:PID in hexadecimal (1209:000b)"},
    {"BadBoolean", "[keyboard k]\nmatch-name = K\ngrab = maybe\n",
     "/etc/ombrel/ombreld.conf:3: grab: 'maybe' is not yes or no"},
    {"BadTimeout", "[keyboard k]\nmatch-name = K\ntimeout-ms = 0\n",
     "/etc/ombrel/ombreld.conf:3: timeout-ms: '0' is not a whole number of milliseconds from 1 to "
     "60000"},
    // A generated udev rule would turn these into '?', a wider match.
    {"GlobInDevice", "[serial s]\ndevice  =  /dev/tty*\n",
     "/etc/ombrel/ombreld.conf:2: device: '*' at column 20 cannot be written literally in a udev "
     "rule (only printable ASCII without \" \\ * ? [ ] | % $): the generated rule would match "
     "more than '/dev/tty*'"},
    {"BracketInDevice", "[serial s]\ndevice = /dev/ttyS[0-3]\n",
     "/etc/ombrel/ombreld.conf:2: device: '[' at column 19 cannot be written literally in a udev "
     "rule (only printable ASCII without \" \\ * ? [ ] | % $): the generated rule would match "
     "more than '/dev/ttyS[0-3]'"},
    {"AlternativeInName", "[keyboard k]\nmatch-name = A|B\n",
     "/etc/ombrel/ombreld.conf:2: match-name: '|' at column 15 cannot be written literally in a "
     "udev rule (only printable ASCII without \" \\ * ? [ ] | % $): the generated rule would "
     "match more than 'A|B'"},
    {"NonAsciiName", "[keyboard k]\nmatch-name = Lecteur \xc3\xa9\n",
     "/etc/ombrel/ombreld.conf:2: match-name: byte 0xC3 at column 22 cannot be written literally "
     "in a udev rule (only printable ASCII without \" \\ * ? [ ] | % $): the generated rule would "
     "match more than 'Lecteur \xc3\xa9'"},
    {"RelativeDevice", "[serial s]\ndevice = ttyS0\n",
     "/etc/ombrel/ombreld.conf:2: device: 'ttyS0' is not an absolute path"},
    {"BadAttributeId", "[serial s]\ndevice = /dev/ttyS0\nattribute.x = 1\n",
     "/etc/ombrel/ombreld.conf:3: 'attribute.x': the attribute id is not a whole number from 0 to "
     "2147483647"},
    {"DeviceFact", "[serial s]\ndevice = /dev/ttyS0\nattribute.534 = 1\n",
     "/etc/ombrel/ombreld.conf:3: 'attribute.534': attributes 533, 534 and 20004 come from the "
     "device; set 'model', 'serial' or 'firmware' to replace them"},
    {"KeyboardWithoutMatch", "\n[keyboard k]\nlayout = de\n",
     "/etc/ombrel/ombreld.conf:2: [keyboard k] needs match-usb or match-name: ombreld opens no "
     "keyboard that is not named here"},
    {"SerialWithoutMatch", "[serial s]\naim-prefix = yes\n",
     "/etc/ombrel/ombreld.conf:1: [serial s] needs match-usb or device"},
    {"HidPosWithoutMatch", "[hidpos h]\nattribute.616 = X\n",
     "/etc/ombrel/ombreld.conf:1: [hidpos h] needs match-usb"},
};

// A new case needs just a row in the table; ValuesIn turns each row into a test of its own, so one
// failure does not hide the others.
INSTANTIATE_TEST_SUITE_P(BadFiles, DeviceConfigErrorTest, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                           // Names the test after the case, so that a single one can be picked
                           // with a filter ending in, say, /BadScanRate, instead of by its index.
                           return std::string(info.param.name);
                         });

// The message has the path but no line part, because the failure comes before there is any line to
// point at.
TEST(DeviceConfigTest, AFileThatCannotBeReadIsAnErrorNamingIt) {
  try {
    LoadDeviceConfig("/nonexistent/ombreld.conf");
    FAIL() << "accepted";
  } catch (const DeviceConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "/nonexistent/ombreld.conf: cannot be read");
  }
}

// Searches the generated text for the rule of each section instead of comparing the whole, so that
// comments and the order of the rules may change without breaking the test.
TEST(DeviceConfigTest, UdevRulesMatchTheConfiguredKeyboardAndSerialScannersTheSameWay) {
  // Covers each way to match: USB id with name, USB id alone, a plain device node and a link below
  // /dev/serial/by-id. Product 000B comes out as 000b, since udev compares the attribute's text
  // and sysfs writes these ids in lower case.
  const std::string rules = UdevRulesFor(ParseDeviceConfig(
      "[hidpos h]\nmatch-usb = 1209:0001\n"
      "[keyboard gun]\nmatch-usb = 1209:000B\nmatch-name = Gun (1)#A\n"
      "[serial till]\nmatch-usb = 1209:000a\n"
      "[serial fixed]\ndevice = /dev/ttyS0\n"
      "[serial by-id]\ndevice = /dev/serial/by-id/usb-Scanner\n",
      "o.conf"));
  // The nodes are for ombreld alone: its own group, which no one else is in.
  const std::string tail = "GROUP=\"ombreld\", MODE=\"0660\"";
  // Tells ModemManager to leave the port alone, as it may otherwise probe a tty with modem
  // commands. The line end is included, so a match also proves that nothing follows it in the
  // rule; the keyboard rule ends right after the mode.
  const std::string no_modem = ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
  // The section gets no labelled entry in the output, although its USB id is as complete as those
  // of the others.
  EXPECT_EQ(rules.find("[hidpos h]"), std::string::npos) << rules;
  // The name as written (quotes and globs are refused when the file is read).
  EXPECT_NE(rules.find("ACTION==\"add|change\", SUBSYSTEM==\"input\", KERNEL==\"event*\", "
                       "ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"000b\", "
                       "ATTRS{name}==\"Gun (1)#A\", " + tail + "\n"),
            std::string::npos) << rules;
  EXPECT_NE(rules.find("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"000a\", " +
                       tail + no_modem),
            std::string::npos) << rules;
  // udev's KERNEL key compares the bare node name, so the /dev/ part has to go: /dev/ttyS0 becomes
  // ttyS0.
  EXPECT_NE(rules.find("SUBSYSTEM==\"tty\", KERNEL==\"ttyS0\", " + tail + no_modem),
            std::string::npos) << rules;
  // A by-id path is a link made by udev and not a kernel name, so it is matched with SYMLINK,
  // whose value is relative to /dev but keeps its inner directories.
  EXPECT_NE(rules.find("SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-id/usb-Scanner\", " + tail + no_modem),
            std::string::npos) << rules;
}

// A text and the exact result expected of UdevRuleText, which is tested here apart from the rule
// generator.
struct RuleTextCase {
  const char* name;
  std::string text;
  std::string safe;
};

class UdevRuleTextTest : public ::testing::TestWithParam<RuleTextCase> {};

TEST_P(UdevRuleTextTest, LeavesNothingThatEndsALineOrBendsARule) {
  EXPECT_EQ(UdevRuleText(GetParam().text), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UdevRuleTextTest,
    ::testing::Values(
        RuleTextCase{"Plain", "Scanner 2000 (USB) #1 /dev/ttyS0", "Scanner 2000 (USB) #1 /dev/ttyS0"},
        RuleTextCase{"LoneCr", "a\rRUN+=\"/bin/sh\"", "a?RUN+=?/bin/sh?"},
        RuleTextCase{"Lf", "a\nRUN+=\"/bin/sh\"", "a?RUN+=?/bin/sh?"},
        RuleTextCase{"Quotes", "Gun \"1\" 'x'", "Gun ?1? 'x'"},
        RuleTextCase{"Substitutions", "%k %E{HOME} $kernel $$", "?k ?E{HOME} ?kernel ??"},
        RuleTextCase{"GlobsAndAlternatives", "a*b?c[d]e|f", "a?b?c?d?e?f"},
        RuleTextCase{"BackslashContinuesALine", "name\\", "name?"},
        RuleTextCase{"NonAscii", "\xc3\xa9\x7f", "???"}),
    [](const ::testing::TestParamInfo<RuleTextCase>& info) { return std::string(info.param.name); });

// Builds the configuration by hand, which skips the parser's checks and leaves the generator as
// the one layer under test.
TEST(DeviceConfigTest, UdevRulesFromHostileTextsHoldOnlyCommentsAndOurRules) {
  // What the parser refuses can still come from elsewhere (the path of
  // --config): every text goes through the same sanitiser.
  DeviceConfig config;
  // Holds a CR, quotes and an LF; if copied as it is, the text after either line end would stand
  // as a rule of its own.
  config.path = "/tmp/x\rACTION==\"add\", RUN+=\"/bin/sh -c id\"\n.conf";
  ScannerSection keyboard;
  keyboard.kind = ScannerKind::kKeyboard;
  keyboard.name = "k\rRUN+=\"/bin/sh\"";
  keyboard.match_name = "Gun\", RUN+=\"/bin/sh\" %k";
  ScannerSection serial;
  serial.kind = ScannerKind::kSerial;
  serial.name = "s\nRUN+=\"/bin/sh\"";
  serial.device = "/dev/tty\"S0\r%p";
  config.sections = {keyboard, serial};
  const std::string rules = UdevRulesFor(config);
  EXPECT_EQ(rules.find('\r'), std::string::npos) << rules;
  EXPECT_EQ(rules.find('%'), std::string::npos) << rules;
  std::size_t begin = 0;
  int rule_lines = 0;
  // Walks the output line by line, splitting at LF alone. That is sufficient because the check
  // above has ruled out CR, the other line end.
  while (begin < rules.size()) {
    const std::size_t end = rules.find('\n', begin);
    // Has to stop the test: with no LF left, end is npos and end + 1 wraps to 0, which would start
    // the loop over for ever.
    ASSERT_NE(end, std::string::npos) << rules;
    const std::string line = rules.substr(begin, end - begin);
    begin = end + 1;
    // rfind with position 0 is a starts-with test; it looks at the first character and does not
    // search the rest of the line.
    if (line.rfind("#", 0) == 0) continue;
    ++rule_lines;
    EXPECT_EQ(line.rfind("ACTION==\"add|change\", SUBSYSTEM==", 0), 0u) << line;
    // The hostile texts stay inside their quotes: no assignment of theirs.
    EXPECT_EQ(line.find("RUN+=\""), std::string::npos) << line;
  }
  // One rule per section. A text that broke out onto a new line would raise the count, and an
  // output without rules would otherwise pass the loop unchecked.
  EXPECT_EQ(rule_lines, 2) << rules;
  // The words RUN+= are still there, but the quote after them has become '?', so they remain part
  // of the name being compared.
  EXPECT_NE(rules.find("ATTRS{name}==\"Gun?, RUN+=?/bin/sh? ?k\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("KERNEL==\"tty?S0??p\""), std::string::npos) << rules;
}

}  // namespace
