#ifndef TAVRIN_OMBRELD_SCANNER_XML_H_
#define TAVRIN_OMBRELD_SCANNER_XML_H_

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ombreld/scanner_backend.h"
#include "ombreld/service_event.h"

// One scanner as the service presents it, whatever serves it: what the
// listing, attribute get (5001) and the scanner's events carry.
struct ServedScanner {
  int16_t id = 0;
  std::string type, model, serial, guid, dom, firmware;
  std::string pnp = "1";  // the `pnp` text of its plug-and-play events
  // What attribute get answers; ids not in the map are skipped.
  std::map<int32_t, std::string> attributes;
  // Scanners held by this one (a cradle's scanner); listed right after it.
  std::vector<ServedScanner> nested;
  // Further listing elements, after `firmware`, in this order (for real
  // devices: how the scanner is connected and its device node). Clients that
  // do not know them skip them.
  std::vector<std::pair<std::string, std::string>> listing_extras;
};

// The service's XML documents, built the same way for every backend.
namespace scanner_xml {

// The GetScanners listing of `scanners`, nested ones right after their
// holder, with the ids in the same order.
ScannerBackend::Listing ListingOf(const std::vector<ServedScanner>& scanners);

// Opcode 5001 (attribute get: the ids asked, in the order asked, skipping
// ids the scanner does not have) or 5019 (success for a scanner of type
// "USBHIDKB"); `find` looks a scanner id up (null: unknown scanner). Other
// opcodes: unsupported. Statuses: service_status.h.
ScannerBackend::CommandResult ScannerCommand(
    int32_t opcode, const std::string& in_xml,
    const std::function<const ServedScanner*(int16_t)>& find);

// A barcode event (type 1) of `scanner`: label and raw data are `data`'s
// bytes as HexLabel writes them, `symbology` the barcode type code.
ServiceEvent BarcodeEvent(const ServedScanner& scanner, const std::vector<uint8_t>& data,
                          int32_t symbology);

// A plug-and-play event: status "1" and event type 0 when `attached`,
// status "0" and event type 1 otherwise; each scanner with its nested ones
// inside it.
ServiceEvent PlugAndPlayEvent(const std::vector<const ServedScanner*>& scanners, bool attached);

// "0x41 0x42": the label form of barcode events.
std::string HexLabel(const std::vector<uint8_t>& data);

// Small helpers shared by the backends' parsers and documents.
std::string Trim(const std::string& text);
// A whole decimal integer in [lo, hi], blanks around it allowed.
std::optional<long long> ParseInteger(const std::string& text, long long lo, long long hi);
std::optional<int16_t> ParseId(const std::string& text);
std::string PrintDocument(const pugi::xml_document& doc);
void AddText(pugi::xml_node parent, const char* name, const std::string& value);
// outArgs/scannerID and outArgs/arg-xml, the frame of per-scanner replies and
// events; returns arg-xml.
pugi::xml_node ScannerFrame(pugi::xml_document* doc, const ServedScanner& s);

}  // namespace scanner_xml

#endif  // TAVRIN_OMBRELD_SCANNER_XML_H_
