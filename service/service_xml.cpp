#include "service/service_xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "utils/utf8.h"

namespace {

constexpr const char* kParseError = "Could not parse XML";

// Parses `xml`, which must not be empty; throws `empty_message` when it is and
// kParseError when it is not well-formed XML. The parse works in `xml`'s own
// characters (the parsers own their text), so `xml` must outlive `document`
// and is not valid text afterwards; the result is that of load_buffer.
void Parse(std::string& xml, const char* empty_message, pugi::xml_document& document) {
  if (xml.empty()) throw std::runtime_error(empty_message);
  const pugi::xml_parse_result parsed = document.load_buffer_inplace(
      xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) throw std::runtime_error(kParseError);
}

// White space as isspace sees it in the "C" locale.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of a hexadecimal digit; -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Trim of a C string, without the copy that Trim(std::string(text)) makes.
std::string TrimmedCString(const char* text) {
  const char* end = text + std::strlen(text);
  while (text != end && IsCSpace(*text)) ++text;
  while (end != text && IsCSpace(end[-1])) --end;
  return std::string(text, end);
}

// A text of the service as the agent keeps it: trimmed, controls neutralised.
std::string LoggableText(const char* text) {
  std::string loggable = TrimmedCString(text);
  NeutraliseControls(loggable);
  return loggable;
}

std::string TrimmedText(const pugi::xml_node& node, const char* name) {
  return LoggableText(node.child_value(name));
}

std::string TrimmedType(const pugi::xml_node& node) {
  return LoggableText(node.attribute("type").value());
}

// Symbology codes and names, ascending by code.
struct SymbologyName {
  int32_t code;
  const char* name;
};
constexpr SymbologyName kSymbologyNames[] = {
    {0, "NOT APPLICABLE"},
    {1, "CODE 39"},
    {2, "CODABAR"},
    {3, "CODE 128"},
    {4, "DISCRETE 2 OF 5"},
    {5, "IATA"},
    {6, "INTERLEAVED 2 OF 5"},
    {7, "CODE 93"},
    {8, "UPC-A"},
    {9, "UPC-E0"},
    {10, "EAN-8"},
    {11, "EAN-13"},
    {12, "CODE 11"},
    {13, "CODE 49"},
    {14, "MSI"},
    {15, "EAN-128"},
    {16, "UPC-E1"},
    {17, "PDF-417"},
    {18, "CODE 16K"},
    {19, "CODE 39 FULL ASCII"},
    {20, "UPC-D"},
    {21, "CODE 39 TRIOPTIC"},
    {22, "BOOKLAND"},
    {23, "UPC-A w/Code 128 Supplemental"},
    {24, "NW-7"},
    {25, "ISBT-128"},
    {26, "MICRO PDF"},
    {27, "DATAMATRIX"},
    {28, "QR CODE"},
    {29, "MICRO PDF CCA"},
    {30, "POSTNET US"},
    {31, "PLANET CODE"},
    {32, "CODE 32"},
    {33, "ISBT-128 CON"},
    {34, "JAPAN POSTAL"},
    {35, "AUS POSTAL"},
    {36, "DUTCH POSTAL"},
    {37, "MAXICODE"},
    {38, "CANADIAN POSTAL"},
    {39, "UK POSTAL"},
    {40, "MACRO PDF"},
    {41, "MACRO QR CODE"},
    {44, "MICRO QR CODE"},
    {45, "AZTEC"},
    {46, "AZTEC RUNE"},
    {47, "DISTANCE"},
    {48, "GS1 DATABAR"},
    {49, "GS1 DATABAR LIMITED"},
    {50, "GS1 DATABAR EXPANDED"},
    {51, "PARAMETER"},
    {52, "USPS 4CB"},
    {53, "UPU FICS POSTAL"},
    {54, "ISSN"},
    {55, "SCANLET"},
    {56, "CUECODE"},
    {57, "MATRIX 2 OF 5"},
    {72, "UPC-A + 2 SUPPLEMENTAL"},
    {73, "UPC-E0 + 2 SUPPLEMENTAL"},
    {74, "EAN-8 + 2 SUPPLEMENTAL"},
    {75, "EAN-13 + 2 SUPPLEMENTAL"},
    {80, "UPC-E1 + 2 SUPPLEMENTAL"},
    {81, "CCA EAN-128"},
    {82, "CCA EAN-13"},
    {83, "CCA EAN-8"},
    {84, "GS1 DATABAR EXPANDED COMPOSITE (CCA)"},
    {85, "GS1 DATABAR LIMITED COMPOSITE (CCA)"},
    {86, "GS1 DATABAR COMPOSITE (CCA)"},
    {87, "CCA UPC-A"},
    {88, "CCA UPC-E"},
    {89, "CCA EAN-128"},
    {90, "TLC-39"},
    {97, "CCB EAN-128"},
    {98, "CCB EAN-13"},
    {99, "CCB EAN-8"},
    {100, "GS1 DATABAR EXPANDED COMPOSITE (CCB)"},
    {101, "GS1 DATABAR LIMITED COMPOSITE (CCB)"},
    {102, "GS1 DATABAR COMPOSITE (CCB)"},
    {103, "CCB UPC-A"},
    {104, "CCB UPC-E"},
    {105, "SIGNATURE CAPTUREE"},
    {106, "MOA"},
    {112, "PDF417 PARAMETER"},
    {114, "CHINESE 2 OF 5"},
    {115, "KOREAN 3 OF 5"},
    {116, "DATAMATRIX PARAM"},
    {117, "CODE Z"},
    {120, "EAN/JAN-13 w/Code 128 Supplemental"},
    {136, "UPC-A + 5 SUPPLEMENTAL"},
    {137, "UPC-E0 + 5 SUPPLEMENTAL"},
    {138, "EAN-8 + 5 SUPPLEMENTAL"},
    {139, "EAN-13 + 5 SUPPLEMENTAL"},
    {144, "UPC-E1 + 5 SUPPLEMENTAL"},
    {154, "MACRO MICRO PDF"},
    {160, "OCRB"},
    {161, "OCRA"},
    {177, "PARSED DRIVER LICENSE"},
    {178, "PARSED UID"},
    {179, "PARSED NDC"},
    {180, "DATABAR COUPON"},
    {182, "PARSED XML"},
    {183, "HAN XIN CODE"},
    {192, "CALIBRATION"},
    {193, "GS1 DATA MATRIX"},
    {194, "GS1 QR"},
    {195, "MAINMARK"},
    {196, "DOTCODE"},
    {200, "GRID MATRIX"},
    {204, "UDI CODE"},
};
static_assert(std::size(kSymbologyNames) == 108,
              "every named symbology code is listed");

}  // namespace

std::string EscapeXmlText(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c; break;
    }
  }
  return escaped;
}

std::string AttributeGetXml(const std::string& scanner_id, const std::string& attribute_ids) {
  return kAttributeGetHead + EscapeXmlText(scanner_id) + kAttributeGetMiddle +
         EscapeXmlText(attribute_ids) + kAttributeGetTail;
}

std::string ScannerCommandXml(const std::string& scanner_id) {
  return kScannerCommandHead + EscapeXmlText(scanner_id) + kScannerCommandTail;
}

std::vector<AttributeValue> AttributeDataFromXml(std::string xml) {
  pugi::xml_document document;
  Parse(xml, "XML string is empty for Attribute Get command response", document);
  const pugi::xml_node list =
      document.child("outArgs").child("arg-xml").child("response").child("attrib_list");
  std::vector<AttributeValue> attributes;
  for (const pugi::xml_node& attribute : list.children()) {
    attributes.push_back(AttributeValue{attribute.child("id").text().as_int(),
                                        TrimmedText(attribute, "value")});
  }
  return attributes;
}

std::vector<Scanner> GetScannersFromXml(std::string xml) {
  pugi::xml_document document;
  Parse(xml, "XML string is empty for GetScanners command", document);
  std::vector<Scanner> scanners;
  for (const pugi::xml_node& node : document.child("scanners").children()) {
    Scanner scanner;
    scanner.scanner_id = TrimmedText(node, "scannerID");
    scanner.model_number = TrimmedText(node, "modelnumber");
    scanner.serial_number = TrimmedText(node, "serialnumber");
    scanner.guid = TrimmedText(node, "GUID");
    scanner.date_of_manufacture = TrimmedText(node, "DoM");
    scanner.firmware_version = TrimmedText(node, "firmware");
    scanner.type = TrimmedType(node);
    scanners.push_back(std::move(scanner));
  }
  return scanners;
}

BarcodeData BarcodeDataFromXml(std::string xml) {
  pugi::xml_document document;
  Parse(xml, "XML string is empty for Barcode Data", document);
  const pugi::xml_node scan = document.child("outArgs").child("arg-xml").child("scandata");

  // One walk over the children instead of one search per field (this runs
  // for every barcode). Each field takes the first child of its name, as
  // child(name) would; a name already found is not compared again, so the
  // service's usual order costs one comparison per child.
  enum Field { kModel, kSerial, kGuid, kType, kLabel, kRaw, kFieldCount };
  static constexpr const char* kNames[kFieldCount] = {
      "modelnumber", "serialnumber", "GUID", "datatype", "datalabel", "rawdata"};
  pugi::xml_node fields[kFieldCount];
  int missing = kFieldCount;
  for (pugi::xml_node child = scan.first_child(); child && missing > 0;
       child = child.next_sibling()) {
    const char* name = child.name();
    for (int field = 0; field < kFieldCount; ++field) {
      if (!fields[field] && std::strcmp(name, kNames[field]) == 0) {
        fields[field] = child;
        --missing;
        break;
      }
    }
  }

  BarcodeData barcode;
  barcode.model_number = LoggableText(fields[kModel].child_value());
  barcode.serial_number = LoggableText(fields[kSerial].child_value());
  // Never printed, and this runs for every barcode: trimmed only.
  barcode.guid = TrimmedCString(fields[kGuid].child_value());
  barcode.data_type = TrimmedCString(fields[kType].child_value());
  barcode.data_label = TrimmedCString(fields[kLabel].child_value());
  barcode.raw_data = TrimmedCString(fields[kRaw].child_value());
  barcode.barcode_type = BarcodeTypeName(fields[kType].text().as_int());
  barcode.decoded_label = DecodeDataLabel(barcode.data_label);
  return barcode;
}

std::vector<Scanner> PnPDataFromXml(std::string xml) {
  pugi::xml_document document;
  Parse(xml, "XML string is empty for PNP event Data", document);
  const pugi::xml_node arg_xml = document.child("outArgs").child("arg-xml");
  const pugi::xml_node list = arg_xml.child("scanners");
  std::string state = TrimmedText(arg_xml, "status");
  if (state.empty()) state = TrimmedText(list, "status");
  const char* pnp_state = state == "1" ? "Device Attached" : "Device Detached";

  // Depth first, each scanner after the scanners nested in it. The walk keeps
  // its own stack: the service decides how deep the nesting goes, and the
  // call stack must not.
  struct Frame {
    Scanner scanner;
    pugi::xml_node next_child;  // next candidate child; empty when done
  };
  std::vector<Scanner> scanners;
  std::vector<Frame> stack;
  auto first_scanner = [](const pugi::xml_node& parent) { return parent.child("scanner"); };
  auto enter = [&](const pugi::xml_node& node, const std::string& parent_serial) {
    Frame frame;
    Scanner& scanner = frame.scanner;
    scanner.scanner_id = TrimmedText(node, "scannerID");
    scanner.model_number = TrimmedText(node, "modelnumber");
    scanner.serial_number = TrimmedText(node, "serialnumber");
    scanner.guid = TrimmedText(node, "GUID");
    scanner.type = TrimmedType(node);
    const std::string pnp = TrimmedText(node, "pnp");
    if (pnp == "1" || pnp.empty()) scanner.pnp_state = pnp_state;
    if (!parent_serial.empty()) scanner.parent_serial = parent_serial;
    frame.next_child = first_scanner(node);
    stack.push_back(std::move(frame));
  };

  for (pugi::xml_node top = first_scanner(list); top; top = top.next_sibling("scanner")) {
    enter(top, std::string());
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next_child) {
        const pugi::xml_node child = frame.next_child;
        frame.next_child = child.next_sibling("scanner");
        // `frame` may move when the stack grows: copy the serial first.
        const std::string serial = frame.scanner.serial_number;
        enter(child, serial);
      } else {
        scanners.push_back(std::move(frame.scanner));
        stack.pop_back();
      }
    }
  }
  return scanners;
}

FirmwareDownloadData FirmwareDownloadDataFromXml(int16_t event_type, std::string xml) {
  pugi::xml_document document;
  Parse(xml, "XML string is empty for RSM event for firmware download", document);
  const pugi::xml_node out_args = document.child("outArgs");
  const pugi::xml_node arg_xml = out_args.child("arg-xml");

  FirmwareDownloadData data;
  pugi::xml_node event;
  switch (event_type) {
    case 11:
      event = arg_xml.child("sess_start");
      data.max_count = event.child_value("maxcount");
      NeutraliseControls(data.max_count);
      break;
    case 12: event = arg_xml.child("dl_start"); break;
    case 13:
      event = arg_xml.child("dl_progress");
      data.progress = event.child_value("progress");
      data.software_component = event.child_value("software_component");
      NeutraliseControls(data.progress);
      NeutraliseControls(data.software_component);
      break;
    case 14: event = arg_xml.child("dl_end"); break;
    case 15: event = arg_xml.child("sess_end"); break;
    case 16: event = arg_xml.child("sess_info"); break;
    default: break;  // no element: only scanner_id can be filled
  }
  data.model_number = TrimmedText(event, "modelnumber");
  data.serial_number = TrimmedText(event, "serialnumber");
  data.guid = TrimmedText(event, "GUID");
  data.status = TrimmedText(event, "status");
  data.scanner_id = TrimmedText(out_args, "scannerID");
  return data;
}

std::string Trim(const std::string& text) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  const std::string::size_type first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  const std::string::size_type last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string DecodeDataLabel(const std::string& label) {
  // Reads exactly what extracting one unsigned 16-bit number after another
  // from a stream in hexadecimal ("C" locale) reads, without the stream's
  // cost: white space skipped; an optional sign ("-" negates modulo 2^16);
  // an optional "0x" or "0X", whose "0" alone is a number; hexadecimal digits.
  // Stops at a number with no digit and at a number above 0xFFFF.
  std::string decoded;
  const char* at = label.data();
  const char* const end = at + label.size();
  for (;;) {
    while (at != end && IsCSpace(*at)) ++at;
    if (at == end) break;
    const bool negative = *at == '-';
    if (negative || *at == '+') ++at;
    bool has_digit = false;
    if (at != end && *at == '0') {
      has_digit = true;
      ++at;
      if (at != end && (*at == 'x' || *at == 'X')) {
        has_digit = false;
        ++at;
      }
    }
    uint32_t code = 0;
    bool too_large = false;
    // Digits after the limit are still read: they belong to the failed number.
    for (int digit; at != end && (digit = HexDigit(*at)) >= 0; ++at) {
      has_digit = true;
      if (too_large) continue;
      code = code * 16 + static_cast<uint32_t>(digit);
      too_large = code > 0xFFFF;
    }
    if (!has_digit || too_large) break;
    if (negative) code = (0x10000 - code) & 0xFFFF;
    decoded += static_cast<char>(code & 0xFF);
  }
  // On the bytes written, not on the codes: 0x10A would otherwise put a line
  // feed into the log line (a barcode could forge lines), 0x100 a zero byte.
  NeutraliseControls(decoded);
  return decoded;
}

void NeutraliseControls(std::string& text) {
  const std::size_t size = text.size();
  auto* const bytes = reinterpret_cast<unsigned char*>(text.data());
  std::size_t read = 0;
  while (read < size && bytes[read] >= 0x20 && bytes[read] < 0x7F) ++read;
  if (read == size) return;  // plain ASCII: the usual case, nothing written

  // Only a C1 control in its two-byte form shrinks the text, so the write
  // position never passes the read position.
  std::size_t write = read;
  while (read < size) {
    const unsigned char byte = bytes[read];
    if (byte < 0x80) {
      bytes[write++] = (byte < 0x20 || byte == 0x7F) ? '_' : byte;
      ++read;
      continue;
    }
    const Utf8Scan scan = ScanUtf8(text, read);
    const std::size_t length = scan.well_formed ? scan.end - read : 0;
    if (length == 0) {
      bytes[write++] = byte <= 0x9F ? '_' : byte;
      ++read;
    } else if (byte == 0xC2 && bytes[read + 1] <= 0x9F) {
      bytes[write++] = '_';
      read += 2;
    } else {
      for (std::size_t i = 0; i < length; ++i) bytes[write++] = bytes[read++];
    }
  }
  text.resize(write);
}

std::string BarcodeTypeName(int32_t code) {
  const auto* found = std::lower_bound(
      std::begin(kSymbologyNames), std::end(kSymbologyNames), code,
      [](const SymbologyName& entry, int32_t wanted) { return entry.code < wanted; });
  if (found != std::end(kSymbologyNames) && found->code == code) return found->name;
  return std::string();
}

std::string JoinText(const std::string& head, const std::string& tail) { return head + tail; }
