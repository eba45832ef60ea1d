#ifndef TAVRIN_OMBRELD_DEVICES_DECODE_DEVICE_TEXT_H_
#define TAVRIN_OMBRELD_DEVICES_DECODE_DEVICE_TEXT_H_

#include <string>

namespace ombrel_decode {

// The form in which a text that a device supplies (its USB product and
// serial strings, an input device's name, a HID name) is kept and shown:
// every control character, C0 (tabs and line ends included), DEL and C1
// (U+0080 to U+009F), the backslash, the characters that reorder or hide text
// (bidirectional marks, embeddings, overrides and isolates, U+061C, the line
// and paragraph separators U+2028 and U+2029, zero-width characters, U+2060
// to U+2064, the byte order mark U+FEFF), the noncharacters, and every byte
// that is not part of valid UTF-8 becomes "\xNN" for each of its bytes. The
// result is printable UTF-8 that reads as it shows, so a device cannot start
// a line of its own in ombreld's log, cannot pass a literal "\x0A" off as an
// escape, cannot put a character
// into the service's XML that strict XML parsers refuse, and cannot end a
// udev rule. Applied once, where the device is described; the safe form is
// what the listing, the events, the log and `match-name` see.
//
// Thread contract: a pure function.
std::string SafeDeviceText(const std::string& text);

}  // namespace ombrel_decode

#endif  // TAVRIN_OMBRELD_DEVICES_DECODE_DEVICE_TEXT_H_
