/*
 * Builds the XML that scanner backends hand to the service, namely listings, command replies and
 * events, and parses the command requests that come in. Each output starts as a pugixml document
 * filled from ServedScanner values and ends in PrintDocument, which turns it into one compact
 * string. Per-scanner replies and barcode events share the frame from ScannerFrame, while listings
 * and plug-and-play events walk nested scanners recursively. Nothing is kept between calls: the
 * scanners stay with the caller, and ScannerCommand reaches them through a lookup function.
 */
#include "ombreld/scanner_xml.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "ombreld/service_status.h"

namespace scanner_xml {

namespace st = service_status;

// The all-blank case returns early because substr would throw for a start of npos. For "  5 " both
// searches find index 2, giving a length of 1.
std::string Trim(const std::string& text) {
  const char* ws = " \t\n\v\f\r";
  std::size_t begin = text.find_first_not_of(ws);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(ws) - begin + 1);
}

// A whole decimal integer in [lo, hi], blanks around it allowed.
std::optional<long long> ParseInteger(const std::string& text, long long lo, long long hi) {
  // Trimming is needed for the end of the text: strtoll skips leading blanks but would stop at a
  // trailing one and fail the *end test. With base 10, "0x10" stops at the x and is refused.
  std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

// Out-of-range ids give nullopt and are not wrapped: "40000" does not turn into a negative id.
std::optional<int16_t> ParseId(const std::string& text) {
  auto v = ParseInteger(text, std::numeric_limits<int16_t>::min(),
                        std::numeric_limits<int16_t>::max());
  if (!v) return std::nullopt;
  return static_cast<int16_t>(*v);
}

// Raw format adds no indentation or line breaks, and the XML declaration is left out, so the
// result is just the root element.
std::string PrintDocument(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// The value is stored as plain text and pugixml escapes characters such as & and < when the
// document is saved, so callers must not escape it themselves.
void AddText(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

namespace {

// Flattens the tree: nested scanners become siblings in the same list, right after their parent.
// Scanner 1 holding 2 and 3, followed by 4, is listed as 1, 2, 3, 4.
void AppendListing(const ServedScanner& s, pugi::xml_node list, std::vector<int16_t>* ids) {
  pugi::xml_node e = list.append_child("scanner");
  e.append_attribute("type").set_value(s.type.c_str());
  AddText(e, "scannerID", std::to_string(s.id));
  AddText(e, "serialnumber", s.serial);
  AddText(e, "GUID", s.guid);
  AddText(e, "modelnumber", s.model);
  AddText(e, "DoM", s.dom);
  AddText(e, "firmware", s.firmware);
  for (const auto& [name, value] : s.listing_extras) AddText(e, name.c_str(), value);
  // Pushed before the recursion so that the ids keep the order of the XML elements.
  ids->push_back(s.id);
  for (const auto& n : s.nested) AppendListing(n, list, ids);
}

// A scanner of a plug-and-play event, its nested scanners inside it.
void AppendPnP(const ServedScanner& s, pugi::xml_node parent) {
  pugi::xml_node e = parent.append_child("scanner");
  e.append_attribute("type").set_value(s.type.c_str());
  AddText(e, "scannerID", std::to_string(s.id));
  AddText(e, "serialnumber", s.serial);
  AddText(e, "GUID", s.guid);
  AddText(e, "modelnumber", s.model);
  AddText(e, "pnp", s.pnp);
  // Passes this element as the parent, so the nesting is kept here, unlike in AppendListing.
  for (const auto& n : s.nested) AppendPnP(n, e);
}

// status "1" attached, "0" detached; event type 0 attached, 1 detached.
ServiceEvent PnPEvent(const std::vector<const ServedScanner*>& scanners, bool attached) {
  pugi::xml_document doc;
  pugi::xml_node arg = doc.append_child("outArgs").append_child("arg-xml");
  AddText(arg, "status", attached ? "1" : "0");
  pugi::xml_node list = arg.append_child("scanners");
  for (const auto* s : scanners) AppendPnP(*s, list);
  ServiceEvent e;
  e.kind = ServiceEvent::Kind::kPnP;
  e.event_type = attached ? 0 : 1;
  e.xml = PrintDocument(doc);
  return e;
}


}  // namespace

// outArgs/scannerID and outArgs/arg-xml, the frame of per-scanner replies
// and events.
pugi::xml_node ScannerFrame(pugi::xml_document* doc, const ServedScanner& s) {
  // Returns the empty arg-xml element for the caller to fill. The node is a handle into `doc` and
  // is valid only while that document lives.
  pugi::xml_node out = doc->append_child("outArgs");
  AddText(out, "scannerID", std::to_string(s.id));
  return out.append_child("arg-xml");
}

// With no scanners the result is an empty scanners element and an empty id list.
ScannerBackend::Listing ListingOf(const std::vector<ServedScanner>& scanners) {
  pugi::xml_document doc;
  pugi::xml_node list = doc.append_child("scanners");
  ScannerBackend::Listing listing;
  for (const auto& s : scanners) AppendListing(s, list, &listing.ids);
  listing.xml = PrintDocument(doc);
  return listing;
}

// The checks run in a fixed order and the first that fails decides the status: opcode, XML,
// scannerID element, id value, lookup. An unsupported opcode with broken XML therefore reports the
// opcode.
ScannerBackend::CommandResult ScannerCommand(int32_t opcode, const std::string& in_xml,
                                             const std::function<const ServedScanner*(int16_t)>& find) {
  if (opcode != service_opcode::kAttributeGet && opcode != service_opcode::kHidExtendedAssetInfo) {
    return {st::kUnsupportedOpcode, ""};
  }
  pugi::xml_document in;
  if (!in.load_buffer(in_xml.data(), in_xml.size())) return {st::kMalformedXml, ""};
  pugi::xml_node args = in.child("inArgs");
  // A missing element counts as malformed XML, while one that is present but empty or not a number
  // is an invalid argument.
  if (!args.child("scannerID")) return {st::kMalformedXml, ""};
  auto id = ParseId(args.child_value("scannerID"));
  if (!id) return {st::kInvalidArgument, ""};
  const ServedScanner* s = find(*id);
  if (s == nullptr) return {st::kUnknownScanner, ""};

  if (opcode == service_opcode::kHidExtendedAssetInfo) {
    // This opcode succeeds for the type USBHIDKB alone, and its output XML is empty.
    if (s->type != "USBHIDKB") return {st::kNotSupportedByScanner, ""};
    return {st::kSuccess, ""};
  }

  pugi::xml_node list = args.child("cmdArgs").child("arg-xml").child("attrib_list");
  // The element must be there but may be empty: the reply then has an attrib_list without
  // attributes.
  if (!list) return {st::kMalformedXml, ""};
  std::vector<int32_t> wanted;
  std::string ids = Trim(list.child_value());
  if (!ids.empty()) {
    std::stringstream items(ids);
    std::string item;
    // An empty item, as in "1,,2", fails in ParseInteger and rejects the whole request.
    while (std::getline(items, item, ',')) {
      auto v = ParseInteger(item, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max());
      if (!v) return {st::kInvalidArgument, ""};
      wanted.push_back(static_cast<int32_t>(*v));
    }
    // getline yields no last empty item for "1,2,", so the loop cannot notice a trailing comma and
    // it is tested here.
    if (ids.back() == ',') return {st::kInvalidArgument, ""};
  }

  pugi::xml_document doc;
  pugi::xml_node arg = ScannerFrame(&doc, *s);
  AddText(arg, "modelnumber", s->model);
  AddText(arg, "serialnumber", s->serial);
  AddText(arg, "GUID", s->guid);
  pugi::xml_node response = arg.append_child("response");
  AddText(response, "opcode", std::to_string(opcode));
  pugi::xml_node out_list = response.append_child("attrib_list");
  for (int32_t aid : wanted) {
    // Attributes the scanner lacks are left out without an error. The rest follow the requested
    // order, and an id asked for twice is answered twice.
    auto it = s->attributes.find(aid);
    if (it == s->attributes.end()) continue;
    pugi::xml_node a = out_list.append_child("attribute");
    AddText(a, "id", std::to_string(aid));
    AddText(a, "datatype", "S");
    AddText(a, "value", it->second);
  }
  return {st::kSuccess, PrintDocument(doc)};
}

ServiceEvent BarcodeEvent(const ServedScanner& scanner, const std::vector<uint8_t>& data,
                          int32_t symbology) {
  const ServedScanner* s = &scanner;
  pugi::xml_document doc;
  pugi::xml_node scandata = ScannerFrame(&doc, *s).append_child("scandata");
  AddText(scandata, "modelnumber", s->model);
  AddText(scandata, "serialnumber", s->serial);
  AddText(scandata, "GUID", s->guid);
  AddText(scandata, "datatype", std::to_string(symbology));
  // The same hex text serves as both datalabel and rawdata.
  const std::string label = HexLabel(data);
  AddText(scandata, "datalabel", label);
  AddText(scandata, "rawdata", label);
  ServiceEvent event;
  event.kind = ServiceEvent::Kind::kBarcode;
  event.event_type = 1;
  event.xml = PrintDocument(doc);
  return event;
}

ServiceEvent PlugAndPlayEvent(const std::vector<const ServedScanner*>& scanners, bool attached) {
  return PnPEvent(scanners, attached);
}

// Writes each byte as 0x and two upper-case digits, separated by blanks: the bytes of "A1" give
// "0x41 0x31". That is five characters per byte less the last blank, hence the reserve. No data
// gives an empty string.
std::string HexLabel(const std::vector<uint8_t>& data) {
  std::string label;
  label.reserve(data.size() * 5);
  char buffer[8];
  for (uint8_t byte : data) {
    std::snprintf(buffer, sizeof buffer, "0x%02X", byte);
    if (!label.empty()) label += ' ';
    label += buffer;
  }
  return label;
}

}  // namespace scanner_xml
