/*
 * Finds hidraw, input event and tty nodes through libudev, both those already present and those
 * that come and go later. The constructor starts the monitor, so events queue up from then on;
 * Enumerate lists the present devices and ReceiveAll drains the queue when fd() is readable. Both
 * pass each device through Describe, which copies what it needs into a UdevDeviceInfo, and then
 * drop the kinds that are not read. As the monitor is already running during Enumerate, a device
 * plugged in at that moment can appear in both.
 */
#include "ombreld/devices/udev_watcher.h"

#include <libudev.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "ombreld/devices/decode/device_text.h"

namespace {

// Used for the monitor's filter and for the enumeration, so both cover the same subsystems.
constexpr const char* kSubsystems[] = {"hidraw", "input", "tty"};

// libudev returns null for a missing property, and a std::string must not be built from that.
std::string Text(const char* value) { return value != nullptr ? value : ""; }

// What the device itself wrote (USB strings, input device names): kept and
// shown only in its safe form.
std::string DeviceText(const char* value) {
  return ombrel_decode::SafeDeviceText(Text(value));
}

// sysfs gives ids as bare hex text: "1a2b" becomes 6699. Missing or non-hex text gives 0.
uint16_t Hex16(const char* value) {
  if (value == nullptr) return 0;
  return static_cast<uint16_t>(std::strtoul(value, nullptr, 16) & 0xffff);
}

// Input devices have an "inputN" node and "eventN"/"mouseN"/"jsN" children;
// only the event nodes are read.
bool Interesting(const UdevDeviceInfo& info) {
  // rfind from position 0 is a prefix test: "event3" passes, "input7" and "mouse0" do not.
  if (info.subsystem == "input") return info.sysname.rfind("event", 0) == 0;
  return info.subsystem == "hidraw" || info.subsystem == "tty";
}

}  // namespace

// The destructor does not run when a constructor throws, so each failure releases by hand what was
// made before it.
UdevWatcher::UdevWatcher() {
  udev_ = udev_new();
  if (udev_ == nullptr) throw std::runtime_error("udev: cannot create a context");
  // The "udev" source sends events after the rules have run, when the node's group and mode are
  // already set; the "kernel" source would be earlier.
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_ == nullptr) {
    udev_unref(udev_);
    throw std::runtime_error("udev: cannot create a monitor");
  }
  // The matches add up, so a device of any listed subsystem passes. They are added before
  // receiving starts, so that unrelated events are not queued.
  for (const char* subsystem : kSubsystems) {
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, subsystem, nullptr);
  }
  if (udev_monitor_enable_receiving(monitor_) < 0) {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
    throw std::runtime_error(std::string("udev: cannot receive device events: ") +
                             std::strerror(errno));
  }
}

UdevWatcher::~UdevWatcher() {
  udev_monitor_unref(monitor_);
  udev_unref(udev_);
}

int UdevWatcher::fd() const { return udev_monitor_get_fd(monitor_); }

UdevDeviceInfo UdevWatcher::Describe(udev_device* device, const char* action) const {
  UdevDeviceInfo info;
  info.action = Text(action);
  info.subsystem = Text(udev_device_get_subsystem(device));
  info.syspath = Text(udev_device_get_syspath(device));
  info.sysname = Text(udev_device_get_sysname(device));
  info.devnode = Text(udev_device_get_devnode(device));
  // A removal carries only the identifying fields filled in above, so a caller has to match it to
  // a known device by those.
  if (info.action == "remove" || !Interesting(info)) return info;  // sysfs may be gone

  if (info.subsystem == "input") {
    // A parent belongs to its child device in libudev and must not be unreferenced here.
    udev_device* input = udev_device_get_parent_with_subsystem_devtype(device, "input", nullptr);
    if (input != nullptr) {
      info.input_name = DeviceText(udev_device_get_sysattr_value(input, "name"));
      info.vendor = Hex16(udev_device_get_sysattr_value(input, "id/vendor"));
      info.product = Hex16(udev_device_get_sysattr_value(input, "id/product"));
    }
  }
  if (info.subsystem == "hidraw") {
    // The HID device above the node holds the descriptor; reading it needs
    // no access to the node itself.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
    if (hid != nullptr) {
      // If the file cannot be opened, the iterators are at their end at once and the descriptor
      // stays empty.
      std::ifstream in(Text(udev_device_get_syspath(hid)) + "/report_descriptor", std::ios::binary);
      info.report_descriptor.assign(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
    }
  }
  // Looks for the whole USB device, not one of its interfaces, since the ids and strings are
  // attributes of the device. Its ids replace those of the input parent, which remain for devices
  // not on USB.
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
  if (usb != nullptr) {
    info.usb = true;
    info.vendor = Hex16(udev_device_get_sysattr_value(usb, "idVendor"));
    info.product = Hex16(udev_device_get_sysattr_value(usb, "idProduct"));
    info.product_name = DeviceText(udev_device_get_sysattr_value(usb, "product"));
    info.serial = DeviceText(udev_device_get_sysattr_value(usb, "serial"));
    info.bcd_device = DeviceText(udev_device_get_sysattr_value(usb, "bcdDevice"));
    // This name, such as 1-4.2, follows the port, so another device plugged in there gets the same
    // one.
    info.usb_port = Text(udev_device_get_sysname(usb));
  }
  return info;
}

std::vector<UdevDeviceInfo> UdevWatcher::Enumerate() {
  std::vector<UdevDeviceInfo> found;
  udev_enumerate* enumerate = udev_enumerate_new(udev_);
  if (enumerate == nullptr) return found;
  for (const char* subsystem : kSubsystems) udev_enumerate_add_match_subsystem(enumerate, subsystem);
  udev_enumerate_scan_devices(enumerate);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
    // The device can vanish between the scan and this lookup.
    if (device == nullptr) continue;
    // Presented as "add", so present devices look the same to the caller as newly plugged ones.
    UdevDeviceInfo info = Describe(device, "add");
    udev_device_unref(device);
    if (Interesting(info)) found.push_back(std::move(info));
  }
  udev_enumerate_unref(enumerate);
  return found;
}

std::vector<UdevDeviceInfo> UdevWatcher::ReceiveAll() {
  std::vector<UdevDeviceInfo> events;
  // A storm of events is taken in bounded helpings, so the bus is served
  // between them; the rest stays readable for the next turn of the loop.
  for (int i = 0; i < 64; ++i) {
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) break;
    UdevDeviceInfo info = Describe(device, udev_device_get_action(device));
    // Safe to release before info is used, because Describe has copied the strings.
    udev_device_unref(device);
    if (Interesting(info)) events.push_back(std::move(info));
  }
  return events;
}
