#ifndef TAVRIN_OMBRELD_SIM_SIM_BACKEND_H_
#define TAVRIN_OMBRELD_SIM_SIM_BACKEND_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombreld/scanner_backend.h"
#include "ombreld/scanner_xml.h"
#include "ombreld/service_event.h"

// The simulated scanners of `ombreld --sim FILE`: their listing, the commands
// they answer and the events they produce. Knows nothing of D-Bus; the
// service decides who receives the events.
//
// The scanner file has the shape of a GetScanners listing, with per scanner
// the attribute values that attribute get (5001) answers and, optionally,
// nested scanners (a cradle holding a scanner) and a `pnp` text that
// plug-and-play events carry for it (default "1"):
//
//   <scanners>
//     <scanner type="OMLINK">
//       <scannerID>1</scannerID><modelnumber>M</modelnumber>
//       <serialnumber>S</serialnumber><GUID>G</GUID><DoM>D</DoM>
//       <firmware>F</firmware>
//       <attributes><attribute id="616">CFG1</attribute></attributes>
//       <scanner type="OMLINK">...</scanner>
//     </scanner>
//   </scanners>
//
// Attributes 533, 534, 535 and 20004 default to the model, serial number,
// date of manufacture and firmware of the listing; an <attribute> element
// with one of those ids overrides the default for attribute get only.
//
// Thread contract: not thread-safe; the service uses it from its bus thread
// only.
class SimBackend final : public ScannerBackend {
 public:
  using Scanner = ServedScanner;

  // Parses a scanner document; throws std::runtime_error naming `source` and
  // what is wrong ("scanners.xml: scanner 2: scannerID 'x' is not an integer
  // from -32768 to 32767"). Scanner ids must be unique in the document.
  static std::vector<Scanner> ParseScanners(const std::string& xml, const std::string& source);
  // Reads and parses FILE; throws std::runtime_error as above, also when the
  // file cannot be read.
  static SimBackend FromFile(const std::string& path);
  explicit SimBackend(std::vector<Scanner> scanners);

  // The listing: every connected scanner, nested ones right after their
  // holder, as direct children of <scanners>; ids in the same order.
  Listing GetScanners() const override;

  // Runs opcode 5001 (attribute get) or 5019 (HID extended asset information;
  // success for a scanner of type "USBHIDKB"). Other opcodes: unsupported.
  CommandResult ExecCommand(int32_t opcode, const std::string& in_xml) override;

  // Failure injection: the next `times` commands with `opcode` answer
  // `status` (nonzero). TakeInjectedFailure consumes one of them.
  int32_t Fail(int32_t opcode, int32_t status, int32_t times);
  std::optional<int32_t> TakeInjectedFailure(int32_t opcode);

  // Verbatim replies, for clients that must cope with whatever a service
  // sends: the next `times` commands with `opcode` (kListingOpcode: the next
  // `times` GetScanners calls) answer `text` as their output XML with status
  // 0. A listing keeps the count and ids of the scanners served; only its
  // XML is replaced. TakeRawReply consumes one of them.
  static constexpr int32_t kListingOpcode = 0;
  int32_t SetRawReply(int32_t opcode, std::string text, int32_t times);
  std::optional<std::string> TakeRawReply(int32_t opcode);

  // One barcode event of scanner `id`, its label `data`, symbology code
  // `symbology`. Status kUnknownScanner when there is no such scanner.
  int32_t Scan(int16_t id, const std::vector<uint8_t>& data, int32_t symbology,
               ServiceEvent* event) const;
  int32_t Attach(const std::string& scanners_xml, ServiceEvent* event);
  int32_t Detach(int16_t id, ServiceEvent* event);
  int32_t SetAttribute(int16_t id, int32_t attribute_id, const std::string& value);
  // A firmware download session: sess_start (11), dl_start (12), `steps`
  // dl_progress (13), then dl_end (14) and sess_end (15); with a nonzero
  // `fail_status`, half the progress reports and then sess_info (16)
  // carrying that status.
  int32_t Firmware(int16_t id, int32_t steps, int32_t fail_status,
                   std::vector<ServiceEvent>* events) const;

 private:
  const Scanner* Find(int16_t id) const;

  std::vector<Scanner> scanners_;
  std::map<int32_t, std::pair<int32_t, int32_t>> failures_;  // opcode -> (status, times left)
  std::map<int32_t, std::pair<std::string, int32_t>> raw_replies_;  // opcode -> (text, times left)
};

// Parses the input of opcode 1001/1002:
// <inArgs><cmdArgs><arg-int>N</arg-int><arg-int>c1,c2,...</arg-int></cmdArgs></inArgs>
// with N codes from {1, 2, 4, 8, 16, 32}. Returns kSuccess and the codes
// OR-ed into *mask, or kMalformedXml / kInvalidArgument.
int32_t ParseEventCodes(const std::string& in_xml, int* mask);

using scanner_xml::HexLabel;

#endif  // TAVRIN_OMBRELD_SIM_SIM_BACKEND_H_
