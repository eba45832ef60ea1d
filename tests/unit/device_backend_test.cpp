// The real-device backend against emulated scanners (umockdev): discovery,
// hot-plug, the facts and attributes served, scans of each kind of scanner
// read back through the agent's own parsers, and bad devices.

#include "ombreld/devices/device_backend.h"

#include <linux/capability.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ombreld/devices/scanner_device.h"
#include "ombreld/service_status.h"
#include "service/service_xml.h"
#include "tests/unit/device_testbed.h"

namespace {

using device_test::PosDescriptor;
using device_test::PosReport;
using device_test::Testbed;
using device_test::UsbFacts;
namespace st = service_status;

// The backend's side of the service loop: events and log lines collected.
class Harness {
 public:
  // The backend is built in the body rather than in an initialiser list because log_ is declared
  // after backend_: by now log_ and events_ exist, so a line logged during construction has
  // somewhere to go. Both callbacks capture this, so a Harness must stay at the address where it
  // was built.
  explicit Harness(const std::string& config_text = "") {
    backend_ = std::make_unique<DeviceBackend>(ParseDeviceConfig(config_text, "test.conf"),
                                               [this](const std::string& line) { log_.push_back(line); });
    backend_->SetEventSink([this](const ServiceEvent& e) { events_.push_back(e); });
  }

  DeviceBackend& backend() { return *backend_; }
  std::vector<ServiceEvent>& events() { return events_; }
  const std::vector<std::string>& log() const { return log_; }
  // Joins the lines with newlines, for substring searches over the whole log and for the text of
  // failed assertions.
  std::string LogText() const {
    std::string text;
    for (const auto& line : log_) text += line + "\n";
    return text;
  }

  // One turn of the loop: waits up to `wait_ms` (less when the backend asks).
  // Returns whether the backend had anything to do.
  bool Turn(int wait_ms) {
    std::vector<int> fds;
    int timeout = backend_->PrepareWait(&fds);
    // A negative time-out means the backend asks for none, which poll would take as waiting
    // forever. Both that and a longer request are cut to wait_ms, so a turn ends even when nothing
    // arrives.
    if (timeout < 0 || timeout > wait_ms) timeout = wait_ms;
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    const int n = ::poll(polls.data(), polls.size(), timeout);
    std::vector<int> ready;
    for (const pollfd& p : polls) {
      // Any bit in revents counts, not just POLLIN: poll also reports POLLERR and POLLHUP unasked,
      // and the backend has to hear of a node that has gone.
      if (p.revents != 0) ready.push_back(p.fd);
    }
    // Called with an empty list too, since a turn may have ended because the time-out the backend
    // asked for ran out. If poll itself failed, for instance interrupted by a signal, the turn is
    // skipped and the caller's loop comes round again.
    if (n >= 0) backend_->OnReady(ready);
    return !ready.empty();
  }

  // Runs the loop until `done` holds; false after a generous deadline.
  bool RunUntil(const std::function<bool()>& done) {
    // The steady clock keeps the deadline unaffected by changes of the system time. The limit is
    // only there to turn a hang into a failure; a passing run leaves as soon as the condition
    // holds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Turn(20);
    }
    return true;
  }

  // Runs the loop until nothing has been ready for a while: whatever was
  // written to a node has been read.
  void Settle() {
    // Three quiet turns in a row are needed, and a busy one starts the count over: quiet, busy,
    // quiet, quiet, quiet ends after the fifth turn. If the backend stays busy, the deadline ends
    // the wait without reporting a failure.
    int quiet = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (quiet < 3 && std::chrono::steady_clock::now() < end) quiet = Turn(30) ? 0 : quiet + 1;
  }

  // Parses the collected events afresh at each call, in order of arrival. Nothing here clears
  // events_, so counts are totals since the Harness was built and an index keeps meaning the same
  // scan.
  std::vector<BarcodeData> Barcodes() const {
    std::vector<BarcodeData> list;
    for (const auto& e : events_) {
      if (e.kind == ServiceEvent::Kind::kBarcode) list.push_back(BarcodeDataFromXml(e.xml));
    }
    return list;
  }
  // Counts scanners, not events, because one PnP event can carry several. With attached false it
  // returns those in any state other than "Device Attached".
  std::vector<Scanner> PnP(bool attached) const {
    std::vector<Scanner> list;
    for (const auto& e : events_) {
      if (e.kind != ServiceEvent::Kind::kPnP) continue;
      for (Scanner& s : PnPDataFromXml(e.xml)) {
        if ((s.pnp_state == "Device Attached") == attached) list.push_back(s);
      }
    }
    return list;
  }

 private:
  std::unique_ptr<DeviceBackend> backend_;
  std::vector<ServiceEvent> events_;
  std::vector<std::string> log_;
};

// ASSERT_EQ needs a function returning void, and on a failure it leaves only this function: the
// test goes on and usually fails at its next wait. A short write counts as a failure, as it would
// leave a partial report in the node.
void Write(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string AttributeGet(int16_t id, const std::string& ids) {
  return AttributeGetXml(std::to_string(id), ids);
}

class DeviceBackendTest : public ::testing::Test {
 protected:
  // Each test gets a fixture of its own, so node names such as hidraw0 can be used again from test
  // to test. As a fixture member it also outlives a Harness local to the test body, so the backend
  // is gone before its emulated devices are.
  Testbed testbed_;
};

TEST_F(DeviceBackendTest, HidPosScannerPresentAtStartIsListedWithItsUsbFactsAndAttributes) {
  const std::string usb = testbed_.AddUsb(UsbFacts{});
  testbed_.AddHidraw(usb, "hidraw0", 200, PosDescriptor());
  // Built after the device was added, so the scanner must be found at the start: the listing below
  // is taken without a turn of the loop. The section supplies a value for attribute 616, which is
  // expected back further down.
  Harness h("[hidpos desk]\nmatch-usb = 1209:0001\nattribute.616 = DESK-CFG\n");

  ScannerBackend::Listing listing = h.backend().GetScanners();
  ASSERT_EQ(listing.ids.size(), 1u) << h.LogText();
  std::vector<Scanner> scanners = GetScannersFromXml(listing.xml);
  ASSERT_EQ(scanners.size(), 1u);
  EXPECT_EQ(scanners[0].scanner_id, std::to_string(listing.ids[0]));
  EXPECT_EQ(scanners[0].type, "USBHIDPOS");
  EXPECT_EQ(scanners[0].model_number, "Emulated Scanner");
  EXPECT_EQ(scanners[0].serial_number, "SN0001");
  EXPECT_EQ(scanners[0].firmware_version, "0102");
  EXPECT_FALSE(scanners[0].guid.empty());
  EXPECT_NE(listing.xml.find("<kind>hidpos</kind><devnode>/dev/hidraw0</devnode>"), std::string::npos)
      << listing.xml;

  // Five attributes are asked for and four come back: 535 has no value here and is left out of the
  // answer, while the command as a whole still succeeds. The others keep the order of the request.
  ScannerBackend::CommandResult r = h.backend().ExecCommand(
      service_opcode::kAttributeGet, AttributeGet(listing.ids[0], "533,534,535,616,20004"));
  ASSERT_EQ(r.status, st::kSuccess);
  std::vector<std::pair<int, std::string>> got;
  for (const AttributeValue& a : AttributeDataFromXml(r.out_xml)) got.emplace_back(a.id, a.value);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {533, "Emulated Scanner"}, {534, "SN0001"}, {616, "DESK-CFG"}, {20004, "0102"}}));
  // The same command succeeds for a keyboard scanner in a later test, so this status depends on
  // the kind of scanner, not on an unknown opcode.
  EXPECT_EQ(h.backend().ExecCommand(service_opcode::kHidExtendedAssetInfo,
                                    "<inArgs><scannerID>" + std::to_string(listing.ids[0]) +
                                        "</scannerID></inArgs>").status,
            st::kNotSupportedByScanner);
}

TEST_F(DeviceBackendTest, HidPosReportsBecomeBarcodeEventsWithTheTypeOfTheirAimIdentifier) {
  const std::string usb = testbed_.AddUsb(UsbFacts{});
  testbed_.AddHidraw(usb, "hidraw0", 201, PosDescriptor());
  Harness h;
  ASSERT_EQ(h.backend().GetScanners().ids.size(), 1u) << h.LogText();
  const int fd = testbed_.DeviceFd("/dev/hidraw0");
  ASSERT_GE(fd, 0);

  // 56 + 12 = 68 characters: the first part fills the 56-byte data field of a report exactly, and
  // the remaining 12 go into the next one.
  const std::string qr = std::string(56, 'Q') + "-second-part";
  Write(fd, PosReport("]E0", "5901234123457"));
  // A QR code too long for one report: continued into the next. (The
  // emulated node keeps no report boundaries: whole reports read at once are
  // taken one by one.)
  Write(fd, PosReport("]Q1", qr.substr(0, 56), true));
  Write(fd, PosReport("]Q1", qr.substr(56)));
  // Three reports were written but two scans are expected, as the continued report must not yield
  // an event of its own. A third event would show up as a wrong label in b[1].
  ASSERT_TRUE(h.RunUntil([&] { return h.Barcodes().size() == 2; })) << h.LogText();

  std::vector<BarcodeData> b = h.Barcodes();
  EXPECT_EQ(b[0].decoded_label, "5901234123457");
  EXPECT_EQ(b[0].barcode_type, "EAN-13");
  EXPECT_EQ(b[0].model_number, "Emulated Scanner");
  EXPECT_EQ(b[0].serial_number, "SN0001");
  EXPECT_EQ(b[1].decoded_label, qr);
  EXPECT_EQ(b[1].barcode_type, "QR CODE");
}

TEST_F(DeviceBackendTest, PlugAndUnplugAreAttachAndDetachEventsWithTheFactsOfTheAttach) {
  Harness h;
  EXPECT_TRUE(h.backend().GetScanners().ids.empty());

  UsbFacts facts;
  facts.port = "1-4";
  const std::string usb = testbed_.AddUsb(facts);
  const std::string node = testbed_.AddHidraw(usb, "hidraw1", 202, PosDescriptor());
  ASSERT_TRUE(h.RunUntil([&] { return h.PnP(true).size() == 1; })) << h.LogText();
  // Kept as a copy, because the facts are compared with those of the detach event after the device
  // has gone.
  const Scanner attached = h.PnP(true)[0];
  EXPECT_EQ(attached.model_number, "Emulated Scanner");
  EXPECT_EQ(attached.serial_number, "SN0001");
  EXPECT_EQ(attached.type, "USBHIDPOS");
  EXPECT_EQ(h.backend().GetScanners().ids.size(), 1u);

  testbed_.Unplug(node);
  ASSERT_TRUE(h.RunUntil([&] { return h.PnP(false).size() == 1; })) << h.LogText();
  // By now the emulated device is removed and its attributes can no longer be read, so matching
  // facts mean that the backend remembered them from the attach.
  const Scanner detached = h.PnP(false)[0];
  EXPECT_EQ(detached.scanner_id, attached.scanner_id);
  EXPECT_EQ(detached.model_number, attached.model_number);
  EXPECT_EQ(detached.serial_number, attached.serial_number);
  EXPECT_EQ(detached.guid, attached.guid);
  EXPECT_TRUE(h.backend().GetScanners().ids.empty());

  // Plugged in again on the same port (its node numbered anew): the same
  // GUID, a new id.
  const std::string again = testbed_.AddUsb(facts);
  // Another node name and another minor number, with the same port and serial as before. An
  // identity built on the node would change here and fail the GUID check below.
  testbed_.AddHidraw(again, "hidraw5", 208, PosDescriptor());
  ASSERT_TRUE(h.RunUntil([&] { return h.PnP(true).size() == 2; })) << h.LogText();
  EXPECT_EQ(h.PnP(true)[1].guid, attached.guid);
  EXPECT_NE(h.PnP(true)[1].scanner_id, attached.scanner_id);
}

TEST_F(DeviceBackendTest, OtherHidDevicesAreLeftAloneAndBadDescriptorsAreLogged) {
  // A keyboard's descriptor (Generic Desktop, Keyboard), a scanner whose
  // descriptor stops in the middle of an item, and a good scanner.
  const std::vector<uint8_t> keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07,
                                         0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
                                         0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0};
  std::vector<uint8_t> truncated = PosDescriptor();
  truncated.resize(40);
  truncated.push_back(0x26);  // a two-byte item with one byte left
  truncated.push_back(0xFF);
  // Separate ports make these three devices rather than three interfaces of one, so the refusal of
  // one cannot be put down to its neighbour.
  UsbFacts a, b, c;
  a.port = "1-1";
  b.port = "1-2";
  c.port = "1-3";
  testbed_.AddHidraw(testbed_.AddUsb(a), "hidraw0", 203, keyboard);
  testbed_.AddHidraw(testbed_.AddUsb(b), "hidraw1", 204, truncated);
  testbed_.AddHidraw(testbed_.AddUsb(c), "hidraw2", 205, PosDescriptor());
  Harness h;
  std::vector<Scanner> listed = GetScannersFromXml(h.backend().GetScanners().xml);
  ASSERT_EQ(listed.size(), 1u) << h.LogText();
  EXPECT_NE(h.backend().GetScanners().xml.find("/dev/hidraw2"), std::string::npos);
  // An exact count, because it also proves that the keyboard got no line: a HID device that is
  // simply not a scanner is normal and must not fill the log.
  ASSERT_EQ(h.log().size(), 2u) << h.LogText();  // the bad one and the attach line
  EXPECT_NE(h.LogText().find("/dev/hidraw1"), std::string::npos) << h.LogText();
  EXPECT_NE(h.LogText().find("cannot be used"), std::string::npos) << h.LogText();
  EXPECT_EQ(h.LogText().find("/dev/hidraw0"), std::string::npos) << h.LogText();
}

TEST_F(DeviceBackendTest, AStormOfPlugsAndUnplugsLeavesEveryScannerAccountedFor) {
  Harness h;
  // Ten scanners plugged in at once, then pulled out in another order.
  std::vector<std::string> nodes;
  // The index ties the facts together: i = 4 gives port 2-5, serial STORM4, node hidraw24 and
  // minor 224. The checks at the end rely on this to name the one scanner left.
  for (int i = 0; i < 10; ++i) {
    UsbFacts facts;
    facts.port = "2-" + std::to_string(i + 1);
    facts.serial = "STORM" + std::to_string(i);
    nodes.push_back(testbed_.AddHidraw(testbed_.AddUsb(facts), "hidraw" + std::to_string(20 + i),
                                       220 + i, PosDescriptor()));
  }
  ASSERT_TRUE(h.RunUntil([&] { return h.PnP(true).size() == 10; })) << h.LogText();
  // Nine of the ten indices, out of order, with 4 missing. Removing from the middle as well as
  // both ends shows up a backend that loses track of its neighbours when one entry goes.
  for (int i : {9, 0, 5, 1, 8, 2, 7, 3, 6}) testbed_.Unplug(nodes[i]);
  ASSERT_TRUE(h.RunUntil([&] { return h.PnP(false).size() == 9; })) << h.LogText();

  // Sets drop duplicates, so a size of 10 proves that no two scanners shared an id and that none
  // was attached twice in place of another.
  std::set<std::string> ids, serials;
  for (const Scanner& s : h.PnP(true)) {
    ids.insert(s.scanner_id);
    serials.insert(s.serial_number);
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(serials.size(), 10u);
  std::vector<Scanner> left = GetScannersFromXml(h.backend().GetScanners().xml);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].serial_number, "STORM4");
  // The one left still scans.
  Write(testbed_.DeviceFd("/dev/hidraw24"), PosReport("]E0", "5901234123457"));
  // The scan goes through hidraw24, so besides arriving it must carry the serial of that node. A
  // mix-up between the surviving node and a removed one would show here.
  ASSERT_TRUE(h.RunUntil([&] { return h.Barcodes().size() == 1; })) << h.LogText();
  EXPECT_EQ(h.Barcodes()[0].serial_number, "STORM4");
}

TEST_F(DeviceBackendTest, BadReportsAreLoggedWithTheScannerAndTheNextScanIsRead) {
  testbed_.AddHidraw(testbed_.AddUsb(UsbFacts{}), "hidraw0", 209, PosDescriptor());
  Harness h;
  // Unlike operator[], at() throws on an empty list, so a scanner that was not found fails the
  // test cleanly instead of reading past the end.
  const std::string id = std::to_string(h.backend().GetScanners().ids.at(0));
  const int fd = testbed_.DeviceFd("/dev/hidraw0");
  // A byte count beyond the 56-byte field: the field is what there is.
  std::vector<uint8_t> too_long = PosReport("]C0", std::string(56, 'L'));
  // Overwrites the byte count, 56 for this label, with a value larger than the field. Trusting it
  // would read 144 bytes too many.
  too_long[1] = 200;
  Write(fd, too_long);
  Write(fd, PosReport("]E0", "5901234123457"));
  ASSERT_TRUE(h.RunUntil([&] { return h.Barcodes().size() == 2; })) << h.LogText();
  EXPECT_EQ(h.Barcodes()[0].decoded_label, std::string(56, 'L'));
  EXPECT_EQ(h.Barcodes()[1].decoded_label, "5901234123457");
  ASSERT_FALSE(h.log().empty());
  // rfind with position 0 can match only at the start, so this is a "begins with" test. The last
  // line of the log must name both the id and the node, which lets a reader tell several scanners
  // apart.
  EXPECT_EQ(h.log().back().rfind("scanner " + id + " (/dev/hidraw0): ", 0), 0u) << h.LogText();
}

// Root reads any node: for as long as it lives, this thread (the one that
// opens the nodes) goes without the capabilities that bypass file modes.
class WithoutDacOverride {
 public:
  // Version 3 of the capability calls passes 64 bits as two 32-bit structures, hence the arrays of
  // two. The zeroed pid in header_ means the calling thread.
  WithoutDacOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // When the capabilities cannot be read, active_ stays false and the destructor leaves the
    // thread alone, instead of setting it to the zeroed saved_.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Only the effective set is reduced. The permitted set keeps both bits, and without them there
    // the destructor could not raise them again. Both have to go, since CAP_DAC_READ_SEARCH alone
    // still lets a file be read. Their numbers are below 32, so they sit in the first structure.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutDacOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the capabilities a second time, perhaps while the original is still meant
  // to hold them back.
  WithoutDacOverride(const WithoutDacOverride&) = delete;
  WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST_F(DeviceBackendTest, ANodeThatCannotBeOpenedForLackOfPermissionIsSaidOnceWithTheCause) {
  const std::string node = testbed_.AddHidraw(testbed_.AddUsb(UsbFacts{}), "hidraw0", 212, PosDescriptor());
  // The emulated /dev lives under a temporary root directory, and the mode has to be changed on
  // the file there. The returned string belongs to the caller, hence g_free.
  gchar* root = umockdev_testbed_get_root_dir(testbed_.get());
  const std::string file = std::string(root) + "/dev/hidraw0";
  g_free(root);
  // Remembers the original mode, which is put back later to play the part of the udev rules being
  // applied.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // Declared outside the block because the same backend has to live on after the capabilities
  // return: what it remembers of the refusal is what the rest of the test is about.
  std::unique_ptr<Harness> h;
  {
    WithoutDacOverride unprivileged;
    h = std::make_unique<Harness>();
    // udev tells about the node again (a rule applied, a trigger): no
    // second line.
    for (int i = 0; i < 2; ++i) {
      umockdev_testbed_uevent(testbed_.get(), ("/sys" + node).c_str(), "change");
      h->Settle();
    }
  }
  EXPECT_TRUE(h->backend().GetScanners().ids.empty());
  // One line for the start and two change events together, so the backend must remember that it
  // has already reported this node.
  ASSERT_EQ(h->log().size(), 1u) << h->LogText();
  EXPECT_NE(h->log()[0].find("/dev/hidraw0"), std::string::npos) << h->log()[0];
  EXPECT_NE(h->log()[0].find("permission denied (EACCES)"), std::string::npos) << h->log()[0];
  EXPECT_NE(h->log()[0].find(" 0000, and ombreld is not allowed"), std::string::npos) << h->log()[0];
  EXPECT_NE(h->log()[0].find("udev rules"), std::string::npos) << h->log()[0];

  // The rules applied: served.
  ASSERT_EQ(::chmod(file.c_str(), before.st_mode & 07777), 0);
  // Changing the mode alone tells the backend nothing. It is the uevent that makes it try the node
  // again.
  umockdev_testbed_uevent(testbed_.get(), ("/sys" + node).c_str(), "change");
  ASSERT_TRUE(h->RunUntil([&] { return h->PnP(true).size() == 1; })) << h->LogText();

  // EPERM comes from the unit's device sandbox: the major number is said.
  const std::string sandbox = PermissionProblem("/dev/null", EPERM);
  // The function takes the error as an argument, so the sandbox case can be tested without a
  // sandbox. /dev/null is there on any Linux system and has the fixed device number 1:3, which
  // makes the expected major number 1.
  EXPECT_NE(sandbox.find("operation not permitted (EPERM)"), std::string::npos) << sandbox;
  EXPECT_NE(sandbox.find("device sandbox of ombreld.service refused the node's major number 1 "),
            std::string::npos) << sandbox;
}

TEST_F(DeviceBackendTest, ControlCharactersInUsbStringsReachNeitherTheLogNorTheXml) {
  UsbFacts facts;
  const std::string usb = testbed_.AddUsb(facts);
  testbed_.AddHidraw(usb, "hidraw0", 213, PosDescriptor());
  // What a hostile device writes into its string descriptors.
  const std::string product = "Scanner\nombreld: scanner 9 attached\x01\x7f\xc2\x85";
  // The two strings cover different cases: the newline would forge a log line, C2 85 is valid
  // UTF-8 for the control character U+0085, and FF can occur nowhere in UTF-8.
  const std::string serial = "S\r1\xff";
  // The path returned by AddUsb ends one level below the directory that holds these attributes, so
  // its last component is cut off. They are set before the Harness exists, so the backend sees
  // only the altered strings.
  umockdev_testbed_set_attribute(testbed_.get(), ("/sys" + usb.substr(0, usb.rfind('/'))).c_str(),
                                 "product", product.c_str());
  umockdev_testbed_set_attribute(testbed_.get(), ("/sys" + usb.substr(0, usb.rfind('/'))).c_str(),
                                 "serial", serial.c_str());
  Harness h;
  ASSERT_EQ(h.backend().GetScanners().ids.size(), 1u) << h.LogText();
  ASSERT_EQ(h.log().size(), 1u) << h.LogText();
  // Each offending byte becomes four printable characters, so the newline reads \x0A and the line
  // stays whole. C2 85 is escaped as two separate bytes, although together they form one
  // character.
  EXPECT_NE(h.log()[0].find("model \"Scanner\\x0Aombreld: scanner 9 attached\\x01\\x7F\\xC2\\x85\", "
                            "serial \"S\\x0D1\\xFF\""),
            std::string::npos) << h.log()[0];
  Write(testbed_.DeviceFd("/dev/hidraw0"), PosReport("]E0", "5901234123457"));
  ASSERT_TRUE(h.RunUntil([&] { return h.Barcodes().size() == 1; })) << h.LogText();
  EXPECT_EQ(h.Barcodes()[0].model_number, "Scanner\\x0Aombreld: scanner 9 attached\\x01\\x7F\\xC2\\x85");

  // Strict XML parsers refuse C0 characters even as references (&#1;):
  // none reaches the listing or the events, and every byte is UTF-8.
  std::vector<std::string> documents{h.backend().GetScanners().xml};
  for (const ServiceEvent& e : h.events()) documents.push_back(e.xml);
  for (const std::string& xml : documents) {
    EXPECT_EQ(xml.find("&#"), std::string::npos) << xml;
    for (std::size_t i = 0; i < xml.size(); ++i) {
      const auto c = static_cast<unsigned char>(xml[i]);
      // Stricter than being valid UTF-8: only printable ASCII, 0x20 to 0x7E, passes. That also
      // rules out line breaks within the documents. ASSERT stops at the first bad byte instead of
      // reporting each one.
      ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << i << " of " << xml;
    }
  }
}

TEST_F(DeviceBackendTest, AFloodingScannerIsBoundedAndWhatIsDroppedIsSummedUp) {
  const std::string node = testbed_.AddHidraw(testbed_.AddUsb(UsbFacts{}), "hidraw0", 214, PosDescriptor());
  Harness h("scan-rate = 5\nscan-burst = 10\n");
  const int fd = testbed_.DeviceFd("/dev/hidraw0");
  constexpr int kSent = 300;
  // Thirty writes of ten reports, with a short turn after each so that the backend reads while the
  // flood is still coming and the node does not simply fill up.
  for (int i = 0; i < kSent; i += 10) {
    std::vector<uint8_t> reports;
    for (int k = 0; k < 10; ++k) {
      const std::vector<uint8_t> r = PosReport("]C0", "FLOOD" + std::to_string(i + k));
      reports.insert(reports.end(), r.begin(), r.end());
    }
    Write(fd, reports);
    h.Turn(5);
  }
  h.Settle();
  testbed_.Unplug(node);
  ASSERT_TRUE(h.RunUntil([&] { return h.PnP(false).size() == 1; })) << h.LogText();
  const std::size_t delivered = h.Barcodes().size();
  // Only bounds can be checked, because the number depends on how long the loop took: the burst of
  // 10 gets through at once, then about 5 more for each second that passes.
  EXPECT_GE(delivered, 10u);
  EXPECT_LT(delivered, static_cast<std::size_t>(kSent));
  // One summary, before the detach line, accounts for every scan not
  // delivered.
  std::vector<std::string> summaries;
  for (const std::string& line : h.log()) {
    if (line.find("dropped") != std::string::npos) summaries.push_back(line);
  }
  // The summary has to add up with what arrived: if 12 scans were delivered, it must say that 288
  // were dropped. A scan lost without being counted would break the sum.
  ASSERT_EQ(summaries.size(), 1u) << h.LogText();
  EXPECT_NE(summaries[0].find("(/dev/hidraw0): dropped " + std::to_string(kSent - delivered) +
                              " scans in the last "),
            std::string::npos) << summaries[0];
  EXPECT_NE(summaries[0].find("(rate limit: 5 scans a second after a burst of 10"), std::string::npos)
      << summaries[0];
  EXPECT_NE(h.log().back().find("detached"), std::string::npos) << h.LogText();
}

// The bound belongs to the port, not to one attach of one interface: a
// re-plug and a second interface of the same device get no fresh burst, and
// plug events on one port are bounded too (the attach waits, then comes).
TEST_F(DeviceBackendTest, TheScanBoundIsThePortsAcrossReplugsAndInterfacesAndPlugsAreBounded) {
  // A large burst with a slow refill keeps the test independent of timing: a few seconds add a few
  // scans, whereas a fresh bucket would add 50.
  Harness h("scan-rate = 1\nscan-burst = 50\n");
  UsbFacts facts;
  facts.port = "3-1";
  // Runs on through all plugs, so no node name or minor number is used twice and an old node
  // cannot be mistaken for a new one.
  int minor = 300;
  const auto plug = [&](int interfaces) {
    const std::string usb = testbed_.AddUsb(facts);
    std::vector<std::string> nodes;
    for (int i = 0; i < interfaces; ++i) {
      ++minor;
      nodes.push_back(testbed_.AddHidraw(usb, "hidraw" + std::to_string(minor), minor, PosDescriptor()));
    }
    return nodes;
  };
  const auto flood = [&](const std::string& node, int count) {
    // The sysfs path of the node ends in its name, so a path ending in /hidraw301 leads to
    // /dev/hidraw301.
    const int fd = testbed_.DeviceFd("/dev/" + node.substr(node.rfind('/') + 1));
    for (int i = 0; i < count; i += 10) {
      std::vector<uint8_t> reports;
      for (int k = 0; k < 10; ++k) {
        const std::vector<uint8_t> r = PosReport("]C0", "P" + std::to_string(i + k));
        reports.insert(reports.end(), r.begin(), r.end());
      }
      Write(fd, reports);
      h.Turn(5);
    }
    h.Settle();
  };
  // Events pile up over the whole test, so the wait is for a running total. The caller says how
  // many new attaches it expects, and the count is raised before waiting.
  std::size_t attaches = 0;
  const auto attached = [&](std::size_t n) {
    attaches += n;
    return h.RunUntil([&] { return h.PnP(true).size() == attaches; });
  };
  std::size_t detaches = 0;
  const auto unplug = [&](const std::string& node, std::size_t n) {
    testbed_.Unplug(node);
    detaches += n;
    return h.RunUntil([&] { return h.PnP(false).size() == detaches; });
  };

  // Two interfaces of one device: one bucket of 50.
  std::vector<std::string> nodes = plug(2);
  ASSERT_TRUE(attached(2)) << h.LogText();
  flood(nodes[0], 60);
  flood(nodes[1], 60);
  const std::size_t first = h.Barcodes().size();
  EXPECT_GE(first, 50u);
  // 120 scans were sent. With one shared bucket 50 pass, plus one for each second; with two
  // buckets at least 100 would. A limit of 75 leaves 25 seconds of slack and still tells the two
  // apart.
  EXPECT_LT(first, 75u) << "each interface had a burst of its own";
  // Unplug tells udev about one node; the other interface's goes first.
  umockdev_testbed_uevent(testbed_.get(), ("/sys" + nodes[1]).c_str(), "remove");
  // The count is 2 because it covers both interfaces: the remove event sent just above for
  // nodes[1] and the unplugging of nodes[0].
  ASSERT_TRUE(unplug(nodes[0], 2)) << h.LogText();
  // Plugged in again: still the same bucket, refilled at 1 a second only.
  nodes = plug(1);
  ASSERT_TRUE(attached(1)) << h.LogText();
  flood(nodes[0], 60);
  // A new bucket would let through at least 50 of these 60, while the old one has only what was
  // refilled since the first flood.
  EXPECT_LT(h.Barcodes().size() - first, 25u) << "the re-plug had a fresh burst";
  ASSERT_TRUE(unplug(nodes[0], 1)) << h.LogText();

  // Plug events: two so far; the bound lets 10 through at once, then one
  // every 6 s. Past it an attach waits (said once) and still comes.
  bool postponed = false;
  for (int i = 0; i < 20 && !postponed; ++i) {
    nodes = plug(1);
    // The wait ends on an attach or on the log line about waiting, whichever comes first. attaches
    // has not been raised yet, so a total still equal to it means that this attach was held back.
    postponed = !h.RunUntil([&] {
      return h.PnP(true).size() == attaches + 1 ||
             h.LogText().find("its attach waits until the port has room") != std::string::npos;
    }) || h.PnP(true).size() == attaches;
    if (postponed) break;
    // The attach has already been seen, so this returns at once. It is called to bring the running
    // total up to date before the next round.
    ASSERT_TRUE(attached(1)) << h.LogText();
    ASSERT_TRUE(unplug(nodes[0], 1)) << h.LogText();
  }
  ASSERT_TRUE(postponed) << h.LogText();
  EXPECT_LE(attaches, 12u);
  // The postponed attach is due within the 20 seconds that RunUntil allows, as room for one event
  // comes back every 6 seconds.
  EXPECT_TRUE(attached(1)) << h.LogText();
}

TEST_F(DeviceBackendTest, ADeviceGoneMidScanLosesNothingOfAnotherScanner) {
  UsbFacts a, b;
  a.port = "1-1";
  a.serial = "A1";
  b.port = "1-2";
  b.serial = "B2";
  const std::string node_a = testbed_.AddHidraw(testbed_.AddUsb(a), "hidraw0", 206, PosDescriptor());
  testbed_.AddHidraw(testbed_.AddUsb(b), "hidraw1", 207, PosDescriptor());
  Harness h;
  ASSERT_EQ(h.backend().GetScanners().ids.size(), 2u) << h.LogText();

  // The last argument announces a continuation that will not come. Settle makes sure that this
  // half has been read and is held by the backend before the device disappears.
  Write(testbed_.DeviceFd("/dev/hidraw0"), PosReport("]E0", "half of a", true));
  h.Settle();
  testbed_.Unplug(node_a);
  Write(testbed_.DeviceFd("/dev/hidraw1"), PosReport("]C0", "CODE128"));
  // Both conditions have to hold together, and exactly one barcode is allowed: the unfinished
  // label from the first scanner must be reported neither by itself nor joined to the other
  // scanner's label.
  ASSERT_TRUE(h.RunUntil([&] { return h.PnP(false).size() == 1 && h.Barcodes().size() == 1; }))
      << h.LogText();
  EXPECT_EQ(h.PnP(false)[0].serial_number, "A1");
  EXPECT_EQ(h.Barcodes()[0].serial_number, "B2");
  EXPECT_EQ(h.Barcodes()[0].decoded_label, "CODE128");
  EXPECT_EQ(h.Barcodes()[0].barcode_type, "CODE 128");
}

}  // namespace

namespace {

using device_test::InputIoctls;
using device_test::KeyEvents;
using device_test::UsKeys;

// Both match lines have to fit: a later test uses the same USB ids with another name and expects
// the device to be left alone. The short time-out keeps the scans without a terminator quick to
// test.
constexpr char kKeyboardConfig[] =
    "[keyboard gun]\n"
    "match-usb = 1209:0001\n"
    "match-name = Emulated Keyboard Scanner\n"
    "aim-prefix = yes\n"
    "timeout-ms = 50\n"
    "attribute.616 = GUN-CFG\n";

TEST_F(DeviceBackendTest, KeyboardScannerNamedInTheConfigurationIsGrabbedAndItsKeysAreScans) {
  const std::string usb = testbed_.AddUsb(UsbFacts{});
  testbed_.AddInput(usb, "Emulated Keyboard Scanner", "event20", 20);
  // Has to be in place before the Harness, since the backend queries and grabs the node as soon as
  // it finds it.
  InputIoctls ioctls(testbed_.get(), "/dev/input/event20", "Emulated Keyboard Scanner");
  Harness h(kKeyboardConfig);
  ScannerBackend::Listing listing = h.backend().GetScanners();
  ASSERT_EQ(listing.ids.size(), 1u) << h.LogText();
  EXPECT_EQ(ioctls.grabs(), 1);
  std::vector<Scanner> listed = GetScannersFromXml(listing.xml);
  EXPECT_EQ(listed[0].type, "USBHIDKB");
  EXPECT_EQ(h.backend().ExecCommand(service_opcode::kHidExtendedAssetInfo,
                                    "<inArgs><scannerID>" + listed[0].scanner_id +
                                        "</scannerID></inArgs>").status,
            st::kSuccess);

  const int fd = testbed_.DeviceFd("/dev/input/event20");
  ASSERT_GE(fd, 0);
  // An EAN-13 with its AIM prefix and Enter; then text without a
  // terminator, which the inter-key time-out ends.
  Write(fd, KeyEvents(UsKeys("]E05901234123457\n")));
  // The AIM prefix is typed as ordinary keys. It is expected to set the type, EAN-13, and to be
  // gone from the label.
  ASSERT_TRUE(h.RunUntil([&] { return h.Barcodes().size() == 1; })) << h.LogText();
  // Without a prefix the text is kept whole and its type is unknown, even though the section says
  // aim-prefix = yes. The mixed case also checks that Shift is followed.
  Write(fd, KeyEvents(UsKeys("Ab-12")));
  ASSERT_TRUE(h.RunUntil([&] { return h.Barcodes().size() == 2; })) << h.LogText();
  std::vector<BarcodeData> b = h.Barcodes();
  EXPECT_EQ(b[0].decoded_label, "5901234123457");
  EXPECT_EQ(b[0].barcode_type, "EAN-13");
  EXPECT_EQ(b[1].decoded_label, "Ab-12");
  EXPECT_EQ(b[1].barcode_type, "NOT APPLICABLE");
  // Nothing pending: no time-out is asked for.
  std::vector<int> fds;
  EXPECT_EQ(h.backend().PrepareWait(&fds), -1);
}

// Raw key events: (code, value) pairs, each followed by a sync.
std::vector<uint8_t> RawKeys(const std::vector<std::pair<uint16_t, int32_t>>& keys) {
  // Value 1 is a press and 0 a release, as in the Linux input protocol. Listing them singly allows
  // keys to overlap, which the scan in the next test depends on.
  std::vector<uint8_t> bytes;
  for (const auto& [code, value] : keys) {
    device_test::AppendInputEvent(bytes, EV_KEY, code, value);
    device_test::AppendInputEvent(bytes, EV_SYN, SYN_REPORT, 0);
  }
  return bytes;
}

TEST_F(DeviceBackendTest, KeyboardScannerPrefixIsStrippedAndACrLfLeftoverIsNoScan) {
  const std::string usb = testbed_.AddUsb(UsbFacts{});
  testbed_.AddInput(usb, "Emulated Keyboard Scanner", "event24", 24);
  InputIoctls ioctls(testbed_.get(), "/dev/input/event24", "Emulated Keyboard Scanner");
  // Configured for Enter, while the scanner sends CR LF (Enter, Ctrl+J),
  // after an STX prefix (Ctrl+B).
  Harness h("[keyboard gun]\nmatch-name = Emulated Keyboard Scanner\nprefix = Ctrl+B\n"
            "timeout-ms = 50\n");
  ASSERT_EQ(h.backend().GetScanners().ids.size(), 1u) << h.LogText();
  const int fd = testbed_.DeviceFd("/dev/input/event24");
  // Ctrl+B, then 1 and 2, then Enter, whose press ends the scan as "12". Ctrl goes down while
  // Enter is still held and comes up before J does, as fast scanners overlap their keys. What
  // remains is Ctrl+J, the character 0x0A.
  const std::vector<uint8_t> scan = RawKeys({{KEY_LEFTCTRL, 1}, {KEY_B, 1}, {KEY_B, 0},
                                             {KEY_LEFTCTRL, 0}, {KEY_1, 1}, {KEY_1, 0},
                                             {KEY_2, 1}, {KEY_2, 0}, {KEY_ENTER, 1},
                                             {KEY_LEFTCTRL, 1}, {KEY_ENTER, 0}, {KEY_J, 1},
                                             {KEY_LEFTCTRL, 0}, {KEY_J, 0}});
  // The second round shows that the leftover of the first neither ends up in front of the next
  // label nor is logged again.
  for (int i = 0; i < 2; ++i) {
    Write(fd, scan);
    ASSERT_TRUE(h.RunUntil([&] { return h.Barcodes().size() == static_cast<std::size_t>(i + 1); }))
        << h.LogText();
    h.Settle();  // the time-out of what Ctrl+J left
  }
  // Counted again after settling: the leftover has timed out by now, and a scan made of it would
  // have raised the number above 2.
  EXPECT_EQ(h.Barcodes().size(), 2u);
  for (const BarcodeData& b : h.Barcodes()) EXPECT_EQ(b.decoded_label, "12");
  // The attach line and one line about the leftover, not one per scan.
  ASSERT_EQ(h.log().size(), 2u) << h.LogText();
  EXPECT_NE(h.log()[1].find("a scan of nothing but control characters (0x0A) is not reported"),
            std::string::npos) << h.log()[1];
}

TEST_F(DeviceBackendTest, KeyboardsNotNamedInTheConfigurationAreNeverOpened) {
  const std::string usb = testbed_.AddUsb(UsbFacts{});
  testbed_.AddInput(usb, "A Person's Keyboard", "event21", 21);
  InputIoctls ioctls(testbed_.get(), "/dev/input/event21", "A Person's Keyboard");
  // Same VID:PID as the configured scanner, another name.
  Harness h(kKeyboardConfig);
  EXPECT_TRUE(h.backend().GetScanners().ids.empty());
  // Not a single ioctl reached the node, so the backend decided from the name and ids that udev
  // gives, without asking the keyboard itself.
  EXPECT_EQ(ioctls.ioctls(), 0);
  EXPECT_TRUE(h.log().empty()) << h.LogText();
}

TEST_F(DeviceBackendTest, AGrabRefusedWithEbusyIsLoggedOnceAndTriedAgainOnTheNextChange) {
  const std::string usb = testbed_.AddUsb(UsbFacts{});
  const std::string node = testbed_.AddInput(usb, "Emulated Keyboard Scanner", "event22", 22);
  InputIoctls ioctls(testbed_.get(), "/dev/input/event22", "Emulated Keyboard Scanner");
  // Set before the backend is built, because its first attempt to grab comes at the start.
  ioctls.RefuseGrab(true);
  Harness h(kKeyboardConfig);
  EXPECT_TRUE(h.backend().GetScanners().ids.empty());
  ASSERT_EQ(h.log().size(), 1u) << h.LogText();
  EXPECT_NE(h.log()[0].find("/dev/input/event22"), std::string::npos) << h.log()[0];
  EXPECT_NE(h.log()[0].find("another program holds it (EBUSY)"), std::string::npos) << h.log()[0];

  umockdev_testbed_uevent(testbed_.get(), ("/sys" + node).c_str(), "change");
  // The count includes refused attempts: one at the start, one after the change. It is the only
  // sign to wait for, as a second refusal gives neither an event nor a log line.
  ASSERT_TRUE(h.RunUntil([&] { return ioctls.grabs() == 2; }))
      << ioctls.grabs() << " " << ioctls.ioctls() << h.LogText();
  EXPECT_TRUE(h.backend().GetScanners().ids.empty());
  EXPECT_EQ(h.log().size(), 1u) << h.LogText();  // not logged again

  ioctls.RefuseGrab(false);
  umockdev_testbed_uevent(testbed_.get(), ("/sys" + node).c_str(), "change");
  ASSERT_TRUE(h.RunUntil([&] { return h.PnP(true).size() == 1; })) << h.LogText();
  // Since the refusal was logged, its end is logged as well, so that the last word on this node in
  // the log is not an error.
  EXPECT_NE(h.LogText().find("grabbed now"), std::string::npos) << h.LogText();
}

TEST_F(DeviceBackendTest, SerialScannerLinesAreScans) {
  UsbFacts facts;
  // The product id has to agree with match-usb = 1209:0004 in the configuration below, or the port
  // would be left alone.
  facts.product = "0004";
  facts.product_name = "Emulated Serial Scanner";
  testbed_.AddTty(testbed_.AddUsb(facts), "ttyACM7", 207);
  Harness h("[serial till]\nmatch-usb = 1209:0004\naim-prefix = yes\n");
  ASSERT_EQ(h.backend().GetScanners().ids.size(), 1u) << h.LogText();
  EXPECT_EQ(GetScannersFromXml(h.backend().GetScanners().xml)[0].type, "SERIAL");
  const int fd = testbed_.DeviceFd("/dev/ttyACM7");
  ASSERT_GE(fd, 0);
  // One line ends in CR LF, one in CR and one in LF. Each ending must count once: if CR LF ended
  // two lines, an empty scan would push the later labels out of place.
  const std::string lines = "]E05901234123457\r\n]Q1https://example.org/x\rplain\n";
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ASSERT_TRUE(h.RunUntil([&] { return h.Barcodes().size() == 3; })) << h.LogText();
  std::vector<BarcodeData> b = h.Barcodes();
  EXPECT_EQ(b[0].decoded_label, "5901234123457");
  EXPECT_EQ(b[0].barcode_type, "EAN-13");
  EXPECT_EQ(b[1].decoded_label, "https://example.org/x");
  EXPECT_EQ(b[1].barcode_type, "QR CODE");
  EXPECT_EQ(b[2].decoded_label, "plain");
  EXPECT_EQ(b[2].barcode_type, "NOT APPLICABLE");
}

}  // namespace

namespace {

TEST_F(DeviceBackendTest, AnUnknownLayoutStopsTheBackendBeforeAnyDeviceIsOpened) {
  const std::string usb = testbed_.AddUsb(UsbFacts{});
  testbed_.AddInput(usb, "Emulated Keyboard Scanner", "event23", 23);
  device_test::InputIoctls ioctls(testbed_.get(), "/dev/input/event23", "Emulated Keyboard Scanner");
  try {
    DeviceBackend backend(
        ParseDeviceConfig("[keyboard k]\nmatch-name = Emulated Keyboard Scanner\nlayout = qq\n",
                          "test.conf"),
        [](const std::string&) {});
    // FAIL records the failure and returns from the test, it does not throw, so the handler below
    // sees only exceptions of the backend and the parser.
    FAIL() << "accepted";
  } catch (const DeviceConfigError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("test.conf:3: [keyboard k]: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("'qq'"), std::string::npos) << e.what();
  }
  // The section matches this very device by name, so only a check of the layout ahead of the
  // search for devices explains a count of zero.
  EXPECT_EQ(ioctls.ioctls(), 0);
  // The suffix is checked against the keymap the same way, at its line.
  try {
    DeviceBackend backend(ParseDeviceConfig("[keyboard k]\nmatch-name = Emulated Keyboard Scanner\n"
                                            "suffix = Enter Ctrl+Nope\n",
                                            "test.conf"),
                          [](const std::string&) {});
    FAIL() << "accepted";
  } catch (const DeviceConfigError& e) {
    // Compared in full. Enter is a known key, so just the second one is named, and with no layout
    // in the section the message shows the default, us.
    EXPECT_EQ(std::string(e.what()), "test.conf:3: [keyboard k]: unknown suffix key 'Ctrl+Nope' in "
                                     "keyboard layout 'us'");
  }
}

}  // namespace
