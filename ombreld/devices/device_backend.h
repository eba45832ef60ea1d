#ifndef TAVRIN_OMBRELD_DEVICES_DEVICE_BACKEND_H_
#define TAVRIN_OMBRELD_DEVICES_DEVICE_BACKEND_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ombreld/devices/device_config.h"
#include "ombreld/devices/udev_watcher.h"
#include "ombreld/scanner_backend.h"
#include "ombreld/scanner_xml.h"

class DeviceRateLimit;
class TokenBucket;
class ScannerDevice;

// The real scanners: found and followed through udev, read from their
// device nodes, served through the same interface as the simulated ones.
//
//  - HID point-of-sale scanners: every hidraw node whose report descriptor
//    opens an application collection Barcode Scanner (unless the
//    configuration says `hidpos = no`); type "USBHIDPOS".
//  - Keyboard-mode scanners: only input devices that a [keyboard] section
//    names (VID:PID and/or name); no other keyboard is ever opened. Grabbed
//    by default; type "USBHIDKB".
//  - Serial scanners: ttys that a [serial] section names; type "SERIAL".
//
// Scanner ids are given at attach, counting up (wrapping at 32767, skipping
// ids in use), so an id is not reused soon after its scanner left. The facts
// of a scanner (model = USB product string, serial = USB serial, firmware =
// bcdDevice, a GUID made from VID, PID, serial and USB port) are taken at
// attach and kept for its detach event. Attribute get answers 533, 534 and
// 20004 from them (skipping empty ones) and the section's fixed attributes.
//
// Every problem with a device (one that cannot be opened or read, a bad
// report, a scan too large, a device gone mid-scan) is one line on standard
// error and touches no other scanner. A node that cannot be opened for lack
// of permission (EACCES: owner, group and mode; EPERM: the device sandbox of
// the unit) is said once, with the likely cause, until it is removed. Each
// scanner's scans and problem lines are bounded (a token bucket each: the
// configuration's scan-rate and scan-burst, one problem line a second after
// 20); what is dropped is summed up in one line per 10 seconds and when the
// scanner leaves.
//
// Thread contract: single-threaded, the service's thread.
class DeviceBackend final : public ScannerBackend {
 public:
  using Log = std::function<void(const std::string&)>;

  // Checks the configuration (every keyboard section's keymap), subscribes
  // to udev and takes the devices present. Throws DeviceConfigError for a
  // configuration that cannot be used and std::runtime_error when udev
  // cannot be watched; nothing is left open then. `log` receives each log
  // line without a prefix; by default they go to standard error.
  explicit DeviceBackend(DeviceConfig config, Log log = nullptr);
  ~DeviceBackend() override;

  Listing GetScanners() const override;
  CommandResult ExecCommand(int32_t opcode, const std::string& in_xml) override;
  void SetEventSink(EventSink sink) override;
  int PrepareWait(std::vector<int>* fds) override;
  void OnReady(const std::vector<int>& ready) override;

  // The scanners attached now, in the order they came.
  std::vector<ServedScanner> Scanners() const;

 private:
  struct Attached {
    ServedScanner served;
    ScannerKind kind = ScannerKind::kHidPos;
    std::string syspath, devnode;
    std::unique_ptr<ScannerDevice> device;
    std::string port;  // the key of its PortState
    std::shared_ptr<DeviceRateLimit> limit;  // its port's
  };

  // What ombreld remembers of a place a scanner is plugged into (a USB port
  // path such as "1-2.3", or the node's sysfs path for a device without a
  // USB parent): the bound on its scans and problem lines, shared by every
  // interface of the device there and kept for a while after it leaves, so
  // that re-plugging or a second interface gives no fresh burst; and the
  // bound on its plug events.
  struct PortState {
    std::shared_ptr<DeviceRateLimit> limit;
    std::unique_ptr<TokenBucket> plugs;
    int attached = 0;
    int64_t left_ms = -1;     // when its last device left
    bool postponed_said = false;
  };

  void Consider(const UdevDeviceInfo& info);
  // The port's state, made when first needed; forgets ports that have had
  // no device for kPortMemoryMs.
  PortState& Port(const std::string& key, int64_t now_ms);
  void Attach(const UdevDeviceInfo& info, ScannerKind kind, const ScannerSection* section,
              std::unique_ptr<ScannerDevice> device);
  // `devnode`, when known, may be refused again and said again.
  void Detach(const std::string& syspath, const std::string& why, const std::string& devnode);
  void Deliver(Attached& scanner, struct DeviceReadResult result);
  void Summarize(Attached& scanner, int64_t now_ms, bool final);
  // Logs that `devnode` could not be opened: a lack of permission once per
  // node (until it is removed), anything else each time.
  void LogOpenFailure(const std::string& who, const std::string& devnode, const std::string& error,
                      int open_errno);
  const ScannerSection* Find(ScannerKind kind, const UdevDeviceInfo& info) const;
  int16_t NextId();
  void Emit(const ServiceEvent& event) const;

  DeviceConfig config_;
  Log log_;
  EventSink sink_;
  std::unique_ptr<UdevWatcher> udev_;
  std::vector<std::unique_ptr<Attached>> attached_;
  std::map<std::string, UdevDeviceInfo> waiting_for_grab_;  // by syspath
  std::set<std::string> refused_nodes_;  // permission denied, already said
  std::map<std::string, PortState> ports_;  // by port path
  // Devices whose attach came while their port was over its plug bound: they
  // are taken when the port has room again (by syspath).
  std::map<std::string, UdevDeviceInfo> postponed_;
  int64_t next_postponed_try_ms_ = 0;
  int16_t last_id_ = 0;
};

// ombreld's configuration file when --config is not given.
constexpr const char* kDefaultDeviceConfigPath = "/etc/ombrel/ombreld.conf";

#endif  // TAVRIN_OMBRELD_DEVICES_DEVICE_BACKEND_H_
