#ifndef TAVRIN_OMBRELD_DEVICES_UDEV_WATCHER_H_
#define TAVRIN_OMBRELD_DEVICES_UDEV_WATCHER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct udev;
struct udev_device;
struct udev_monitor;

// One device node that could be a scanner, as udev describes it: a hidraw
// node, an input event node or a tty, with the facts of the USB device it
// belongs to (when it belongs to one). The texts that the device itself
// supplies (input_name, product_name, serial, bcd_device) are in their safe
// form (ombrel_decode::SafeDeviceText): no control characters.
struct UdevDeviceInfo {
  std::string action;     // "add", "remove", "change", ...; "add" for enumerated ones
  std::string subsystem;  // "hidraw", "input" or "tty"
  std::string syspath;
  std::string sysname;    // "hidraw0", "event3", "ttyACM0"
  std::string devnode;    // "/dev/hidraw0"; empty for devices without a node

  // input: the name of the input device (its parent "inputN"), and its ids
  // when it has no USB parent.
  std::string input_name;

  // From the USB device (subsystem usb, type usb_device) above the node.
  bool usb = false;
  uint16_t vendor = 0, product = 0;
  std::string product_name;  // the "product" string
  std::string serial;        // the "serial" string
  std::string bcd_device;    // "0102"
  std::string usb_port;      // its sysfs name, the port path ("1-2.3")

  // hidraw: the report descriptor (sysfs `report_descriptor` of the HID
  // device above it), read without opening the node.
  std::vector<uint8_t> report_descriptor;
};

// Watches udev for scanner-like devices: a monitor on the kernel's
// processed events, then an enumeration of what is already there (monitor
// first, so that nothing plugged in between is missed; a device may then be
// seen twice, which callers treat as one).
//
// Thread contract: single-threaded; owned and used by the service's thread.
class UdevWatcher {
 public:
  // Throws std::runtime_error naming what failed.
  UdevWatcher();
  ~UdevWatcher();
  UdevWatcher(const UdevWatcher&) = delete;
  UdevWatcher& operator=(const UdevWatcher&) = delete;

  // The monitor's descriptor: readable when an event is waiting.
  int fd() const;
  // Every hidraw, input event and tty node present now.
  std::vector<UdevDeviceInfo> Enumerate();
  // The events waiting now, without blocking, about nodes of interest.
  std::vector<UdevDeviceInfo> ReceiveAll();

 private:
  UdevDeviceInfo Describe(udev_device* device, const char* action) const;

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

#endif  // TAVRIN_OMBRELD_DEVICES_UDEV_WATCHER_H_
