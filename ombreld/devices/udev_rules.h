#ifndef TAVRIN_OMBRELD_DEVICES_UDEV_RULES_H_
#define TAVRIN_OMBRELD_DEVICES_UDEV_RULES_H_

#include <string>

#include "ombreld/devices/device_config.h"

// udev rules that give ombreld's own group `ombreld` (its system user's
// primary group, which no one else is in) the keyboard-mode and serial
// scanners that `config` names, and keep ModemManager away from the serial
// ones, so that ombreld runs without root and no one else reads the
// scanners: `ombreld --print-udev-rules`. Sections that match by name or path
// alone get rules that match the same way. HID point-of-sale scanners need
// no rule of their own: the installed 70-ombrel-scanners.rules finds them.
std::string UdevRulesFor(const DeviceConfig& config);

// The one way a text reaches a generated rule, comments included: every
// byte outside printable ASCII, and every character that udev reads as
// syntax inside a quoted value, a glob or a substitution ('"', '\\', '*', '?',
// '[', ']', '|', '%', '$'), becomes '?', which matches any one character.
// Control characters (a lone CR ends a line for udev's rule reader) can
// therefore never start a line of their own.
std::string UdevRuleText(const std::string& text);

// Whether `c` stands for itself in a quoted udev match value: printable
// ASCII other than the characters listed above. A value made of these only
// gives a rule that matches exactly what it says; ombreld.conf refuses any
// other match-name or device, since '?' in its place would widen the match.
bool IsUdevRuleLiteral(char c);

#endif  // TAVRIN_OMBRELD_DEVICES_UDEV_RULES_H_
