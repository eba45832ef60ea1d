#ifndef TAVRIN_TESTS_UNIT_DEVICE_TESTBED_H_
#define TAVRIN_TESTS_UNIT_DEVICE_TESTBED_H_

// Emulated scanners for the device tests, with umockdev: a USB device with
// its product, serial and bcdDevice, and under it a hidraw node (HID
// point-of-sale scanner), an input event node (keyboard mode) or a tty
// (CDC-ACM). The test binary runs under umockdev-wrapper; every node is a
// pty whose other end the test writes to.

#include <linux/input.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <atomic>
#include <cstring>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace device_test {

// A USB device and what hangs below it.
struct UsbFacts {
  std::string port = "1-1";  // its sysfs name
  std::string vendor = "1209", product = "0001";
  std::string bcd = "0102";
  std::string product_name = "Emulated Scanner";
  std::string serial = "SN0001";
};

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// The common layout of HID point-of-sale scanners: report id 2, 64 bytes:
// [0] id, [1] byte count, [2..4] AIM identifier, [5..60] data, [61..62]
// padding, [63] bit 0 "continued".
inline std::vector<uint8_t> PosDescriptor() {
  return {
      0x05, 0x8C, 0x09, 0x02, 0xA1, 0x01,              // Bar Code Scanner page, application
      0x85, 0x02, 0x09, 0x12, 0xA1, 0x02,              // report 2, Scanned Data Report
      0x05, 0x01, 0x09, 0x3B, 0x15, 0x00, 0x26, 0xFF, 0x00,  // Byte Count, 0..255
      0x75, 0x08, 0x95, 0x01, 0x81, 0x02,              // 8 bits x 1
      0x05, 0x8C, 0x09, 0xFB, 0x09, 0xFC, 0x09, 0xFD,  // Symbology Identifier 1-3
      0x95, 0x03, 0x81, 0x02,                          // 8 bits x 3
      0x09, 0xFE, 0x95, 0x38, 0x81, 0x02,              // Decoded Data, 56 bytes
      0x95, 0x02, 0x81, 0x03,                          // padding
      0x09, 0xFF, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02,  // Continued
      0x75, 0x07, 0x81, 0x03,                          // padding
      0xC0, 0xC0,
  };
}

// A report of PosDescriptor()'s layout.
inline std::vector<uint8_t> PosReport(const std::string& aim, const std::string& data,
                                      bool continued = false) {
  std::vector<uint8_t> report(64, 0);
  report[0] = 2;
  report[1] = static_cast<uint8_t>(data.size());
  for (std::size_t i = 0; i < aim.size() && i < 3; ++i) report[2 + i] = static_cast<uint8_t>(aim[i]);
  for (std::size_t i = 0; i < data.size() && i < 56; ++i) report[5 + i] = static_cast<uint8_t>(data[i]);
  report[63] = continued ? 1 : 0;
  return report;
}

class Testbed {
 public:
  Testbed() : testbed_(umockdev_testbed_new()) {
    if (!umockdev_in_mock_environment()) {
      throw std::runtime_error("not under umockdev-wrapper");
    }
  }
  ~Testbed() { g_object_unref(testbed_); }
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  UMockdevTestbed* get() const { return testbed_; }

  // Adds the USB device and its interface; returns the interface's syspath.
  std::string AddUsb(const UsbFacts& usb) {
    const std::string device = "/devices/pci0000:00/0000:00:14.0/usb1/" + usb.port;
    Add("P: " + device + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + usb.vendor +
        "\nA: idProduct=" + usb.product + "\nA: bcdDevice=" + usb.bcd + "\nA: product=" +
        usb.product_name + (usb.serial.empty() ? "" : "\nA: serial=" + usb.serial) + "\n");
    const std::string interface = device + "/" + usb.port + ":1.0";
    Add("P: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n");
    return interface;
  }

  // A hidraw node below `interface` with `descriptor`; returns its syspath.
  // `minor` picks the node (unusual device numbers keep libudev away from
  // the machine's own udev data).
  std::string AddHidraw(const std::string& interface, const std::string& name, int minor,
                        const std::vector<uint8_t>& descriptor) {
    const std::string hid = interface + "/0003:1209:0001." + std::to_string(minor);
    Add("P: " + hid + "\nE: SUBSYSTEM=hid\nH: report_descriptor=" + Hex(descriptor) + "\n");
    const std::string node = hid + "/hidraw/" + name;
    Add("P: " + node + "\nN: " + name + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + name +
        "\nE: MAJOR=241\nE: MINOR=" + std::to_string(minor) + "\nA: dev=241:" +
        std::to_string(minor) + "\n");
    return node;
  }

  // An input device called `input_name` with its event node; returns the
  // event node's syspath.
  std::string AddInput(const std::string& interface, const std::string& input_name,
                       const std::string& event_name, int minor) {
    const std::string input = interface + "/0003:1209:0001.00" + std::to_string(minor) + "/input/input" +
                              std::to_string(minor);
    Add("P: " + input + "\nE: SUBSYSTEM=input\nA: name=" + input_name + "\n");
    const std::string node = input + "/" + event_name;
    Add("P: " + node + "\nN: input/" + event_name + "\nE: SUBSYSTEM=input\nE: DEVNAME=/dev/input/" +
        event_name + "\nE: MAJOR=13\nE: MINOR=" + std::to_string(200 + minor) + "\nA: dev=13:" +
        std::to_string(200 + minor) + "\n");
    return node;
  }

  // A CDC-ACM tty below `interface`; returns its syspath.
  std::string AddTty(const std::string& interface, const std::string& name, int minor) {
    const std::string node = interface + "/tty/" + name;
    Add("P: " + node + "\nN: " + name + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + name +
        "\nE: MAJOR=166\nE: MINOR=" + std::to_string(minor) + "\nA: dev=166:" +
        std::to_string(minor) + "\n");
    return node;
  }

  // Unplugs the USB device above `node` as the kernel does: the node's
  // "remove" event first (removing alone sends none), then the whole sysfs
  // tree of the USB device.
  void Unplug(const std::string& node) {
    umockdev_testbed_uevent(testbed_, ("/sys" + node).c_str(), "remove");
    const std::string usb = node.substr(0, node.find('/', node.find("/usb1/") + 6));
    umockdev_testbed_remove_device(testbed_, ("/sys" + usb).c_str());
    // umockdev leaves the bus and class links behind, and then cannot add a
    // device of the same name again (a re-plug on the same port).
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::filesystem::path sys = std::filesystem::path(root) / "sys";
    g_free(root);
    std::error_code ec;
    for (const char* top : {"bus", "class"}) {
      for (auto it = std::filesystem::recursive_directory_iterator(sys / top, ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_symlink(ec) && !std::filesystem::exists(it->path(), ec)) {
          std::filesystem::remove(it->path(), ec);
        }
      }
    }
  }

  // The test's end of a node.
  int DeviceFd(const std::string& devnode) const {
    return umockdev_testbed_get_dev_fd(testbed_, devnode.c_str());
  }

 private:
  void Add(const std::string& description) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
      const std::string message = error != nullptr ? error->message : "?";
      g_clear_error(&error);
      throw std::runtime_error("umockdev: " + message + " in\n" + description);
    }
  }

  UMockdevTestbed* testbed_;
};

// Answers the ioctls that libevdev and ombreld send to an input event node:
// an input device with every key, the name given, and EVIOCGRAB, which it
// grants or refuses with EBUSY (another program holding the device).
class InputIoctls {
 public:
  InputIoctls(UMockdevTestbed* testbed, const std::string& devnode, std::string name)
      : name_(std::move(name)), handler_(umockdev_ioctl_base_new()) {
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&InputIoctls::Handle), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), handler_, &error)) {
      const std::string message = error != nullptr ? error->message : "?";
      g_clear_error(&error);
      throw std::runtime_error("umockdev: cannot attach the ioctl handler: " + message);
    }
  }
  ~InputIoctls() { g_object_unref(handler_); }
  InputIoctls(const InputIoctls&) = delete;
  InputIoctls& operator=(const InputIoctls&) = delete;

  void RefuseGrab(bool refuse) { refuse_grab_ = refuse; }
  int ioctls() const { return ioctls_; }
  int grabs() const { return grabs_; }

 private:
  static gboolean Handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self_ptr) {
    auto* self = static_cast<InputIoctls*>(self_ptr);
    ++self->ioctls_;
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const unsigned type = _IOC_TYPE(request), nr = _IOC_NR(request), size = _IOC_SIZE(request);
    int result = 0, error = 0;
    auto reply = [&](const void* bytes, std::size_t length) {
      GError* e = nullptr;
      UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, size, &e);
      if (out == nullptr) {
        g_clear_error(&e);
        result = -1;
        error = EFAULT;
        return;
      }
      std::memset(out->data, 0, size);
      if (length > 0) std::memcpy(out->data, bytes, std::min<std::size_t>(length, size));
      result = static_cast<int>(std::min<std::size_t>(length, size));
    };
    if (type != 'E') {
      result = -1;
      error = ENOTTY;
    } else if (request == EVIOCGRAB) {
      ++self->grabs_;
      if (self->refuse_grab_) {
        result = -1;
        error = EBUSY;
      }
    } else if (request == EVIOCGVERSION) {
      const int version = EV_VERSION;
      reply(&version, sizeof version);
      result = 0;
    } else if (request == EVIOCGID) {
      input_id id{BUS_USB, 0x1209, 0x0001, 1};
      reply(&id, sizeof id);
      result = 0;
    } else if (nr == _IOC_NR(EVIOCGNAME(0))) {
      reply(self->name_.c_str(), self->name_.size() + 1);
    } else if (nr == _IOC_NR(EVIOCGPHYS(0)) || nr == _IOC_NR(EVIOCGUNIQ(0))) {
      result = -1;
      error = ENOENT;
    } else if (nr == 0x20) {  // EVIOCGBIT(0): the event types
      const unsigned long types = (1UL << EV_SYN) | (1UL << EV_KEY);
      reply(&types, sizeof types);
    } else if (nr == 0x20 + EV_KEY) {
      std::vector<uint8_t> keys(KEY_MAX / 8 + 1, 0);
      for (int k = 1; k < 256; ++k) keys[k / 8] |= static_cast<uint8_t>(1 << (k % 8));
      reply(keys.data(), keys.size());
    } else if ((_IOC_DIR(request) & _IOC_READ) != 0) {
      // Every other query: nothing set. Bit masks answer their length.
      reply(nullptr, 0);
      const bool mask = nr == _IOC_NR(EVIOCGPROP(0)) || (nr >= 0x18 && nr <= 0x1b) ||
                        (nr >= 0x20 && nr < 0x40);
      result = mask ? static_cast<int>(size) : 0;
    }
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
  }

  std::string name_;
  UMockdevIoctlBase* handler_;
  std::atomic<bool> refuse_grab_{false};
  std::atomic<int> ioctls_{0};
  std::atomic<int> grabs_{0};
};

// Appends one input event as an input node delivers it.
inline void AppendInputEvent(std::vector<uint8_t>& bytes, uint16_t type, uint16_t code,
                             int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  const auto* p = reinterpret_cast<const uint8_t*>(&e);
  bytes.insert(bytes.end(), p, p + sizeof e);
}

// The key events of one key press and release, as an input node delivers them.
inline std::vector<uint8_t> KeyEvents(const std::vector<std::pair<int, bool>>& keys) {
  std::vector<uint8_t> bytes;
  auto add = [&](uint16_t type, uint16_t code, int32_t value) {
    AppendInputEvent(bytes, type, code, value);
  };
  for (const auto& [code, shift] : keys) {
    if (shift) add(EV_KEY, KEY_LEFTSHIFT, 1);
    add(EV_KEY, static_cast<uint16_t>(code), 1);
    add(EV_SYN, SYN_REPORT, 0);
    add(EV_KEY, static_cast<uint16_t>(code), 0);
    if (shift) add(EV_KEY, KEY_LEFTSHIFT, 0);
    add(EV_SYN, SYN_REPORT, 0);
  }
  return bytes;
}

// The keys that type `text` on a "us" keyboard: digits, lower and upper
// case letters, ']', '-', and '\n' for Enter.
inline std::vector<std::pair<int, bool>> UsKeys(const std::string& text) {
  static const int letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  static const int digits[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                               KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
  std::vector<std::pair<int, bool>> keys;
  for (char c : text) {
    if (c >= '0' && c <= '9') keys.emplace_back(digits[c - '0'], false);
    else if (c >= 'a' && c <= 'z') keys.emplace_back(letters[c - 'a'], false);
    else if (c >= 'A' && c <= 'Z') keys.emplace_back(letters[c - 'A'], true);
    else if (c == ']') keys.emplace_back(KEY_RIGHTBRACE, false);
    else if (c == '-') keys.emplace_back(KEY_MINUS, false);
    else if (c == '\n') keys.emplace_back(KEY_ENTER, false);
    else throw std::runtime_error(std::string("no key for '") + c + "'");
  }
  return keys;
}

}  // namespace device_test

#endif  // TAVRIN_TESTS_UNIT_DEVICE_TESTBED_H_
