// The simulated scanners' answers and events, read back through the agent's
// own parsers: what ombreld sends is what the agent can read.

#include "ombreld/sim/sim_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ombreld/service_status.h"
#include "service/service_xml.h"

namespace {

namespace st = service_status;

// Scanner 1 holds 2, which holds 4, and -3 stands beside them, so the tests cover two levels of
// nesting and a negative id. The blanks around OM-OH50 are dropped on reading, and the entities
// make the serial S1&<x>, which has to be escaped again in outgoing XML. Scanner 4 has no type,
// and -3 gives pnp 0, which the detach test relies on. Expected values below repeat this text, so
// a change here has to be followed there.
const char kScanners[] = R"(<scanners>
  <scanner type="OMLINK">
    <scannerID>1</scannerID><modelnumber> OM-OH50 </modelnumber><serialnumber>S1&amp;&lt;x&gt;</serialnumber>
    <GUID>G1</GUID><DoM>01Jan24</DoM><firmware>OMFW-050</firmware>
    <attributes><attribute id="616">CFG1</attribute><attribute id="20004">OVERRIDE</attribute></attributes>
    <scanner type="OMLINK"><scannerID>2</scannerID><modelnumber>OM-OC50</modelnumber><serialnumber>S2</serialnumber>
      <scanner><scannerID>4</scannerID><serialnumber>S4</serialnumber></scanner>
    </scanner>
  </scanner>
  <scanner type="USBHIDKB"><scannerID>-3</scannerID><modelnumber>OM-OL30</modelnumber><serialnumber>S3</serialnumber><pnp>0</pnp></scanner>
</scanners>)";

// Parses the fixture anew on each call, so a test that detaches or alters scanners leaves the
// others untouched. Changes last no longer than the returned object: a test that needs them later
// keeps one backend in a variable.
SimBackend Backend() { return SimBackend(SimBackend::ParseScanners(kScanners, "test")); }

// Builds the request with the agent's own AttributeGetXml. The id list stays a string so that the
// status cases can ask for malformed lists such as "533,".
std::string AttributeGet(int id, const std::string& ids) {
  return AttributeGetXml(std::to_string(id), ids);
}

TEST(SimBackendTest, ListingReadsBackWithNestedScannersAfterTheirHolder) {
  SimBackend::Listing listing = Backend().GetScanners();
  // Depth first in document order: 1, then 2 with its own 4, and -3 last.
  EXPECT_EQ(listing.ids, (std::vector<int16_t>{1, 2, 4, -3}));
  std::vector<Scanner> scanners = GetScannersFromXml(listing.xml);
  ASSERT_EQ(scanners.size(), 4u);
  EXPECT_EQ(scanners[0].scanner_id, "1");
  EXPECT_EQ(scanners[0].model_number, "OM-OH50");
  EXPECT_EQ(scanners[0].serial_number, "S1&<x>");  // escaped on the way out
  EXPECT_EQ(scanners[0].guid, "G1");
  EXPECT_EQ(scanners[0].date_of_manufacture, "01Jan24");
  EXPECT_EQ(scanners[0].firmware_version, "OMFW-050");
  EXPECT_EQ(scanners[0].type, "OMLINK");
  EXPECT_EQ(scanners[1].serial_number, "S2");
  EXPECT_EQ(scanners[2].scanner_id, "4");
  // An absent type reads back as empty; it is not taken over from the holder's OMLINK.
  EXPECT_EQ(scanners[2].type, "");
  EXPECT_EQ(scanners[3].scanner_id, "-3");
  EXPECT_EQ(scanners[3].type, "USBHIDKB");
}

TEST(SimBackendTest, AttributeGetAnswersTheIdsAskedInOrderSkippingUnknownOnes) {
  // 999 is left out without failing the command, and 616 is answered twice because it is asked
  // twice. 533, 534 and 535 are not in the fixture's attribute list; their answers come from the
  // modelnumber, serialnumber and DoM elements.
  SimBackend::CommandResult r =
      Backend().ExecCommand(service_opcode::kAttributeGet, AttributeGet(1, "616,999,533,534,535,20004,616"));
  ASSERT_EQ(r.status, st::kSuccess);
  std::vector<AttributeValue> values = AttributeDataFromXml(r.out_xml);
  std::vector<std::pair<int, std::string>> got;
  for (const auto& v : values) got.emplace_back(v.id, v.value);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{616, "CFG1"},
                                                           {533, "OM-OH50"},
                                                           {534, "S1&<x>"},
                                                           {535, "01Jan24"},
                                                           {20004, "OVERRIDE"},
                                                           {616, "CFG1"}}));
}

TEST(SimBackendTest, SetAttributeChangesWhatAttributeGetAnswers) {
  SimBackend backend = Backend();
  // The new value lives in this backend object, so the same object must serve the read below; a
  // fresh Backend() would not know CFG2.
  EXPECT_EQ(backend.SetAttribute(2, 616, "CFG2"), st::kSuccess);
  EXPECT_EQ(backend.SetAttribute(9, 616, "x"), st::kUnknownScanner);
  auto values = AttributeDataFromXml(backend.ExecCommand(5001, AttributeGet(2, "616")).out_xml);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, "CFG2");
}

TEST(SimBackendTest, CommandStatuses) {
  struct Case {
    int32_t opcode;
    std::string in_xml;
    int32_t status;
  };
  // A missing element or broken XML is kMalformedXml, while an element that is there with an
  // unusable value is kInvalidArgument. The row with 70000, which does not fit a 16-bit id, also
  // lacks attrib_list and still expects kInvalidArgument, so the id has to be checked before the
  // list is looked for.
  const Case cases[] = {
      {5001, AttributeGet(1, ""), st::kSuccess},  // nothing asked, nothing answered
      {5001, AttributeGet(7, "533"), st::kUnknownScanner},
      {5001, AttributeGet(1, "533,x"), st::kInvalidArgument},
      {5001, AttributeGet(1, "533,"), st::kInvalidArgument},
      {5001, "<inArgs><scannerID>abc</scannerID><cmdArgs><arg-xml><attrib_list>1</attrib_list></arg-xml></cmdArgs></inArgs>",
       st::kInvalidArgument},
      {5001, "<inArgs><scannerID>70000</scannerID></inArgs>", st::kInvalidArgument},
      {5001, "<inArgs><scannerID>1</scannerID></inArgs>", st::kMalformedXml},  // no attrib_list
      {5001, "<inArgs><cmdArgs/></inArgs>", st::kMalformedXml},                 // no scannerID
      {5001, "<inArgs><scannerID>1", st::kMalformedXml},
      {5001, "", st::kMalformedXml},
      {5019, ScannerCommandXml("-3"), st::kSuccess},  // HID keyboard mode
      {5019, ScannerCommandXml("1"), st::kNotSupportedByScanner},
      {5019, ScannerCommandXml("8"), st::kUnknownScanner},
      {4242, AttributeGet(1, "533"), st::kUnsupportedOpcode},
  };
  SimBackend backend = Backend();
  for (const Case& c : cases) {
    SimBackend::CommandResult r = backend.ExecCommand(c.opcode, c.in_xml);
    EXPECT_EQ(r.status, c.status) << c.opcode << " " << c.in_xml;
    // A refused command must leave no output behind, and 5019 has none even when it succeeds. A
    // successful 5001 is left out of this check because it may return a document, even for an
    // empty id list.
    if (c.status != st::kSuccess || c.opcode == 5019) {
      EXPECT_EQ(r.out_xml, "");
    }
  }
}

TEST(SimBackendTest, BarcodeEventReadsBackAsTheScannedData) {
  // Six bytes: A, B, the control code 0x01, z, and the two UTF-8 bytes of one accented letter. A
  // hex escape takes in all hex digits that follow it, so the character after \x01 must not be
  // one; z ends it.
  const std::string data = "AB\x01z\xC3\xA9";
  ServiceEvent e;
  ASSERT_EQ(Backend().Scan(1, {data.begin(), data.end()}, 3, &e), st::kSuccess);
  EXPECT_EQ(e.kind, ServiceEvent::Kind::kBarcode);
  BarcodeData b = BarcodeDataFromXml(e.xml);
  EXPECT_EQ(b.model_number, "OM-OH50");
  EXPECT_EQ(b.serial_number, "S1&<x>");
  EXPECT_EQ(b.guid, "G1");
  EXPECT_EQ(b.data_type, "3");
  EXPECT_EQ(b.barcode_type, "CODE 128");
  // One token per byte, in upper-case hex with two digits. Bytes from 0x80 up must be treated as
  // unsigned, or 0xC3 would print as a negative number's digits.
  EXPECT_EQ(b.data_label, "0x41 0x42 0x01 0x7A 0xC3 0xA9");
  EXPECT_EQ(b.raw_data, b.data_label);
  // The replacement works on control codes alone: 0x01 becomes "_", while the two bytes of the
  // accented letter pass through unchanged.
  EXPECT_EQ(b.decoded_label, "AB_z\xC3\xA9");  // control codes become "_"

  EXPECT_EQ(Backend().Scan(5, {}, 3, &e), st::kUnknownScanner);
}

TEST(SimBackendTest, PlugAndPlayEventsReadBackWithNestingStateAndPnp) {
  SimBackend backend = Backend();
  ServiceEvent e;
  // The event lists the innermost scanner first: 4, then 2, then 1. Each entry names its holder's
  // serial, which is empty for the top-level scanner 1.
  ASSERT_EQ(backend.Detach(1, &e), st::kSuccess);  // takes 2 and 4 with it
  EXPECT_EQ(e.kind, ServiceEvent::Kind::kPnP);
  std::vector<Scanner> detached = PnPDataFromXml(e.xml);
  ASSERT_EQ(detached.size(), 3u);
  EXPECT_EQ(detached[0].serial_number, "S4");
  EXPECT_EQ(detached[0].parent_serial, "S2");
  EXPECT_EQ(detached[1].serial_number, "S2");
  EXPECT_EQ(detached[1].parent_serial, "S1&<x>");
  EXPECT_EQ(detached[2].serial_number, "S1&<x>");
  EXPECT_EQ(detached[2].parent_serial, "");
  for (const auto& s : detached) EXPECT_EQ(s.pnp_state, "Device Detached");
  EXPECT_EQ(backend.GetScanners().ids, (std::vector<int16_t>{-3}));
  // Scanner 2 left together with 1, so its id is already unknown here.
  EXPECT_EQ(backend.Detach(2, &e), st::kUnknownScanner);

  ASSERT_EQ(backend.Attach("<scanners><scanner type=\"OMLINK\"><scannerID>5</scannerID>"
                           "<serialnumber>S5</serialnumber><modelnumber>M5</modelnumber>"
                           "<GUID>G5</GUID></scanner></scanners>",
                           &e),
            st::kSuccess);
  std::vector<Scanner> attached = PnPDataFromXml(e.xml);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].scanner_id, "5");
  EXPECT_EQ(attached[0].model_number, "M5");
  EXPECT_EQ(attached[0].guid, "G5");
  EXPECT_EQ(attached[0].type, "OMLINK");
  EXPECT_EQ(attached[0].pnp_state, "Device Attached");
  // An attached scanner goes to the end of the listing, after the ones still present.
  EXPECT_EQ(backend.GetScanners().ids, (std::vector<int16_t>{-3, 5}));

  // A scanner whose file gives pnp 0 carries it: the agent logs nothing for it.
  ASSERT_EQ(backend.Detach(-3, &e), st::kSuccess);
  EXPECT_EQ(PnPDataFromXml(e.xml).at(0).pnp_state, "");
}

TEST(SimBackendTest, AttachRefusesBadDocumentsAndTakenIds) {
  SimBackend backend = Backend();
  ServiceEvent e;
  EXPECT_EQ(backend.Attach("<scanners><scanner><scannerID>4</scannerID></scanner></scanners>", &e),
            st::kDuplicateScanner);  // nested id counts too
  // A well-formed document without a scanner is a bad argument; the unclosed one in the next check
  // is malformed.
  EXPECT_EQ(backend.Attach("<scanners/>", &e), st::kInvalidArgument);
  EXPECT_EQ(backend.Attach("<scanners><scanner>", &e), st::kMalformedXml);
  // A refused Attach must leave the listing as it was: still 1, 2, 4 and -3.
  EXPECT_EQ(backend.GetScanners().ids.size(), 4u);
}

TEST(SimBackendTest, FirmwareSessionsReadBackEventByEvent) {
  std::vector<ServiceEvent> ok;
  // The arguments are the scanner id, the number of progress steps and the final status, where 0
  // means the session succeeds. Three steps give 11, 12, three times 13, then 14 and 15.
  ASSERT_EQ(Backend().Firmware(1, 3, 0, &ok), st::kSuccess);
  std::vector<int16_t> types;
  for (const auto& e : ok) types.push_back(e.event_type);
  EXPECT_EQ(types, (std::vector<int16_t>{11, 12, 13, 13, 13, 14, 15}));
  FirmwareDownloadData start = FirmwareDownloadDataFromXml(11, ok[0].xml);
  EXPECT_EQ(start.scanner_id, "1");
  EXPECT_EQ(start.model_number, "OM-OH50");
  EXPECT_EQ(start.serial_number, "S1&<x>");
  EXPECT_EQ(start.status, "0");
  EXPECT_EQ(start.max_count, "3");
  // The 13s sit at indexes 2 to 4, and progress counts from 1, so the last one reads 3 and equals
  // max_count.
  FirmwareDownloadData third = FirmwareDownloadDataFromXml(13, ok[4].xml);
  EXPECT_EQ(third.progress, "3");
  EXPECT_EQ(third.software_component, "1");
  EXPECT_EQ(FirmwareDownloadDataFromXml(15, ok[6].xml).status, "0");

  std::vector<ServiceEvent> failed;
  // With a status other than 0 the session breaks off: of four steps two are reported, and 16 with
  // status 77 takes the place of 14 and 15. The call itself still returns kSuccess, since
  // simulating a failure is what was asked for.
  ASSERT_EQ(Backend().Firmware(1, 4, 77, &failed), st::kSuccess);
  types.clear();
  for (const auto& e : failed) types.push_back(e.event_type);
  EXPECT_EQ(types, (std::vector<int16_t>{11, 12, 13, 13, 16}));
  EXPECT_EQ(FirmwareDownloadDataFromXml(16, failed.back().xml).status, "77");

  std::vector<ServiceEvent> none;
  EXPECT_EQ(Backend().Firmware(9, 1, 0, &none), st::kUnknownScanner);
  // A negative step count is refused, and a refused call adds no events to the caller's vector.
  EXPECT_EQ(Backend().Firmware(1, -1, 0, &none), st::kInvalidArgument);
  EXPECT_TRUE(none.empty());
}

TEST(SimBackendTest, InjectedFailuresAreConsumedOneCommandAtATime) {
  SimBackend backend = Backend();
  // The arguments are opcode, status and number of commands. Status 0 would not be a failure, and
  // a count of 0 would never be used up, so both are refused.
  EXPECT_EQ(backend.Fail(5001, 0, 1), st::kInvalidArgument);
  EXPECT_EQ(backend.Fail(5001, 1, 0), st::kInvalidArgument);
  ASSERT_EQ(backend.Fail(5001, 42, 2), st::kSuccess);
  // Asking for another opcode must not use up one of the two failures queued for 5001.
  EXPECT_FALSE(backend.TakeInjectedFailure(5019).has_value());
  EXPECT_EQ(backend.TakeInjectedFailure(5001), 42);
  EXPECT_EQ(backend.TakeInjectedFailure(5001), 42);
  EXPECT_FALSE(backend.TakeInjectedFailure(5001).has_value());
}

TEST(SimBackendTest, BadScannerFilesAreRefusedWithTheFileAndTheFault) {
  struct Case {
    const char* xml;
    const char* message;
  };
  // The message starts with the name handed to ParseScanners and then gives the path to the
  // element, counting scanners from 1 within their holder. Comparing by substring lets a row give
  // just the start, as the one with 32768 does: it is one above the 16-bit maximum.
  const Case cases[] = {
      {"", "f.xml: not well-formed XML"},
      {"<scanners><scanner>", "f.xml: not well-formed XML"},
      {"<scanner/>", "f.xml: no top-level <scanners> element"},
      {"<scanners><scanner/></scanners>", "f.xml: scanner 1: no <scannerID>"},
      {"<scanners><scanner><scannerID>1</scannerID></scanner><scanner><scannerID>x</scannerID></scanner></scanners>",
       "f.xml: scanner 2: scannerID 'x' is not an integer from -32768 to 32767"},
      {"<scanners><scanner><scannerID>32768</scannerID></scanner></scanners>",
       "f.xml: scanner 1: scannerID '32768' is not an integer"},
      {"<scanners><scanner><scannerID>1</scannerID><scanner><scannerID>1</scannerID></scanner></scanner></scanners>",
       "f.xml: scannerID 1 given twice"},
      {"<scanners><scanner><scannerID>1</scannerID><scanner/></scanner></scanners>",
       "f.xml: scanner 1 > nested scanner 1: no <scannerID>"},
      {"<scanners><scanner><scannerID>1</scannerID><attributes><attribute id=\"a\">v</attribute></attributes></scanner></scanners>",
       "f.xml: scanner 1: attribute id 'a' is not a 32-bit integer"},
      {"<scanners><scanner><scannerID>1</scannerID><attributes><attribute id=\"7\"/><attribute id=\"7\"/></attributes></scanner></scanners>",
       "f.xml: scanner 1: attribute 7 given twice"},
  };
  for (const Case& c : cases) {
    try {
      SimBackend::ParseScanners(c.xml, "f.xml");
      // Reached when no exception came. ADD_FAILURE records that and goes on, so the remaining
      // rows still run.
      ADD_FAILURE() << "accepted: " << c.xml;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what() << "\n  expected: " << c.message;
    }
  }
  EXPECT_THROW(SimBackend::FromFile("/nonexistent/scanners.xml"), std::runtime_error);
}

TEST(ParseEventCodesTest, AcceptsTheAgentsRegistrationAndRefusesMalformedOnes) {
  int mask = 0;
  // 63 is 1 + 2 + 4 + 8 + 16 + 32, so the agent registers for all six event codes.
  EXPECT_EQ(ParseEventCodes(kRegisterEventsXml, &mask), st::kSuccess);
  EXPECT_EQ(mask, 63);

  struct Case {
    const char* xml;
    int32_t status;
    int mask;
  };
  // The first arg-int is the number of codes and the second the list, and the two must agree. A
  // blank after the comma is accepted: "1, 16" gives 1 | 16 = 17. A code must be a single bit from
  // 1 to 32, so 3 and 64 are refused, as are a trailing comma and an empty list. Leaving the list
  // element out altogether is malformed instead.
  const Case cases[] = {
      {"<inArgs><cmdArgs><arg-int>2</arg-int><arg-int>1, 16</arg-int></cmdArgs></inArgs>", st::kSuccess, 17},
      {"<inArgs><cmdArgs><arg-int>2</arg-int><arg-int>1</arg-int></cmdArgs></inArgs>", st::kInvalidArgument, 0},
      {"<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>3</arg-int></cmdArgs></inArgs>", st::kInvalidArgument, 0},
      {"<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>64</arg-int></cmdArgs></inArgs>", st::kInvalidArgument, 0},
      {"<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>1,</arg-int></cmdArgs></inArgs>", st::kInvalidArgument, 0},
      {"<inArgs><cmdArgs><arg-int>0</arg-int><arg-int></arg-int></cmdArgs></inArgs>", st::kInvalidArgument, 0},
      {"<inArgs><cmdArgs><arg-int>1</arg-int></cmdArgs></inArgs>", st::kMalformedXml, 0},
      {"<inArgs>", st::kMalformedXml, 0},
  };
  for (const Case& c : cases) {
    // Starting from 0 makes the expected 0 of the refused rows show that no partial mask gets out,
    // for example the 1 read before the trailing comma.
    int m = 0;
    EXPECT_EQ(ParseEventCodes(c.xml, &m), c.status) << c.xml;
    EXPECT_EQ(m, c.mask) << c.xml;
  }
}

}  // namespace
