#ifndef TAVRIN_SERVICE_SERVICE_XML_H_
#define TAVRIN_SERVICE_SERVICE_XML_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config/agent_configuration.h"  // AttributeValue
#include "src/scanner.h"

// The XML texts that the agent exchanges with the Ombrel service: the command
// texts it sends through ExecCommand, and the readers of what the service
// returns or sends with its events. Nothing outside this module looks at XML.
//
// Thread contract: every function here is reentrant and keeps no state; any
// thread may call any of them at any time. The constants are compile-time
// values and need no lock.
//
// Errors: each parser throws std::runtime_error with its own message when the
// text is empty, and with "Could not parse XML" when the text is not
// well-formed XML; it never returns a partial result. A missing element or
// attribute is never an error: it reads as empty text, id 0 or code 0.

// ---------------------------------------------------------------------------
// Fixed command texts. The agent copies them into its own fields when it is
// constructed; they never change.

// Input of opcode 1001: registers for all six event codes (1, 2, 4, 8, 16, 32).
inline constexpr char kRegisterEventsXml[] =
    "<inArgs><cmdArgs><arg-int>6</arg-int><arg-int>1,2,4,8,16,32</arg-int></cmdArgs></inArgs>";
// Input of opcode 5001: head + scanner id + middle + attribute-id list + tail.
inline constexpr char kAttributeGetHead[] = "<inArgs><scannerID>";
inline constexpr char kAttributeGetMiddle[] = "</scannerID><cmdArgs><arg-xml><attrib_list>";
inline constexpr char kAttributeGetTail[] = "</attrib_list></arg-xml></cmdArgs></inArgs>";
// Input of opcode 5019: head + scanner id + tail.
inline constexpr char kScannerCommandHead[] = "<inArgs><scannerID>";
inline constexpr char kScannerCommandTail[] = "</scannerID></inArgs>";

// The scanner attribute id of a scanner's configuration name. Process-wide and
// fixed; distinct from AgentConfiguration::config_name_attribute_id, which
// holds the same text for the loader.
inline constexpr char config_name_attribute_id[] = "616";

// Returns `text` with "&", "<" and ">" replaced by their XML entity references,
// so that a value inserted into element content cannot add or close elements.
// Digits and commas, the content of legitimate ids, pass unchanged.
std::string EscapeXmlText(const std::string& text);

// The complete input text of opcode 5001 for one scanner and a list of
// attribute ids ("533,534,535"): kAttributeGetHead, scanner_id,
// kAttributeGetMiddle, attribute_ids, kAttributeGetTail, joined. Both values
// are passed through EscapeXmlText; no other check is made.
std::string AttributeGetXml(const std::string& scanner_id, const std::string& attribute_ids);

// The complete input text of opcode 5019 for one scanner: kScannerCommandHead,
// scanner_id (escaped as above), kScannerCommandTail.
std::string ScannerCommandXml(const std::string& scanner_id);

// ---------------------------------------------------------------------------
// Records read from the service's texts.

// One barcode event.
struct BarcodeData {
  std::string model_number;
  std::string serial_number;
  std::string guid;
  std::string data_type;      // symbology code as the service sends it
  std::string data_label;     // label as hexadecimal character codes
  std::string raw_data;
  std::string decoded_label;  // DecodeDataLabel(data_label)
  std::string barcode_type;   // BarcodeTypeName of data_type's integer
};

// One remote-management event of a firmware download.
struct FirmwareDownloadData {
  std::string scanner_id;
  std::string model_number;
  std::string serial_number;
  std::string guid;
  std::string status;
  std::string max_count;           // event type 11 only, not trimmed
  std::string progress;            // event type 13 only, not trimmed
  std::string software_component;  // event type 13 only, not trimmed
};

// ---------------------------------------------------------------------------
// Parsers.

// Every text field that the parsers below fill and that a log line can show
// has been through NeutraliseControls (after trimming, where it is trimmed),
// so the agent logs them as they are. Not BarcodeData's guid, data_type,
// data_label and raw_data, which no line shows.

// Reads the output text of opcode 5001: one pair per child of
// outArgs/arg-xml/response/attrib_list, in document order, whatever the
// child's name. `id` is the integer of the child's `id` text (0 when missing),
// `value` the trimmed text of its `value`. Empty list when attrib_list is
// missing. Empty text: "XML string is empty for Attribute Get command response".
std::vector<AttributeValue> AttributeDataFromXml(std::string xml);

// Reads the result text of GetScanners: one Scanner per child of the
// top-level `scanners` element, in document order, with scanner_id,
// model_number, serial_number, guid, date_of_manufacture, firmware_version
// (trimmed texts of scannerID, modelnumber, serialnumber, GUID, DoM,
// firmware) and type (trimmed `type` attribute). Other fields stay empty.
// Empty text: "XML string is empty for GetScanners command".
std::vector<Scanner> GetScannersFromXml(std::string xml);

// Reads a barcode event's text (outArgs/arg-xml/scandata), decodes its label
// and names its symbology. Empty text: "XML string is empty for Barcode Data".
BarcodeData BarcodeDataFromXml(std::string xml);

// Reads a plug-and-play event's text (outArgs/arg-xml/scanners). Nested
// `scanner` elements come before their holder (depth first) and carry the
// holder's serial number in parent_serial. pnp_state is "Device Attached" when
// the event's state text is "1", "Device Detached" otherwise, and stays empty
// for a scanner whose own `pnp` text is neither "1" nor empty (the caller logs
// nothing for it). Empty text: "XML string is empty for PNP event Data".
std::vector<Scanner> PnPDataFromXml(std::string xml);

// Reads a remote-management event's text. `event_type` chooses the element
// under outArgs/arg-xml: 11 sess_start (with max_count), 12 dl_start,
// 13 dl_progress (with progress, software_component), 14 dl_end, 15 sess_end,
// 16 sess_info; any other type reads no element, so only scanner_id (from
// outArgs/scannerID) can be filled. Empty text: "XML string is empty for RSM
// event for firmware download".
FirmwareDownloadData FirmwareDownloadDataFromXml(int16_t event_type, std::string xml);

// ---------------------------------------------------------------------------
// Conversions.

// `text` without leading and trailing white space: blank, tab, line feed,
// vertical tab, form feed and carriage return (isspace in the "C" locale).
std::string Trim(const std::string& text);

// Replaces, in place, every control character of `text` by "_", so that a
// text from the service cannot break or forge a log line or reach a terminal
// as an escape sequence. Control characters: bytes below 0x20 and 0x7F; the
// C1 controls U+0080 to U+009F (their two-byte UTF-8 form gives one "_"); a
// byte 0x80 to 0x9F that is not part of a well-formed UTF-8 character (a
// single byte as a label or a narrowed text can hold). Everything else,
// well-formed UTF-8 characters included, stays as it is. One pass; allocates
// nothing, and costs one comparison per byte when the text is plain ASCII.
void NeutraliseControls(std::string& text);

// Turns a label of hexadecimal character codes ("0x41 0x42 0x0D" or "41 42")
// into text. Reading stops at the first token that is not a hexadecimal
// number of at most 0xFFFF; what was decoded before stays. Each code becomes
// one byte, its low 8 bits; the result then goes through NeutraliseControls,
// so that no label can break a log line. Never fails.
std::string DecodeDataLabel(const std::string& label);

// The name of a symbology code ("UPC-A" for 8); empty text for a code without
// a name (negative codes, codes above 204, the gaps between named codes).
std::string BarcodeTypeName(int32_t code);

// `head` followed by `tail`, with no separator. Log messages that start with
// an event tag are the tag joined with a text that begins with two blanks.
std::string JoinText(const std::string& head, const std::string& tail);

#endif  // TAVRIN_SERVICE_SERVICE_XML_H_
