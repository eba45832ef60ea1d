#ifndef TAVRIN_OMBRELD_DEVICES_SCANNER_DEVICE_H_
#define TAVRIN_OMBRELD_DEVICES_SCANNER_DEVICE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ombreld/devices/device_config.h"

namespace ombrel_decode {
struct ScannedDataLayout;
}

// One barcode read from a device: its data bytes and the service's barcode
// type code.
struct DeviceScan {
  std::string data;
  int32_t barcode_type = 0;
};

// A scan from a scanner that sends text (keyboard and serial modes): with
// `aim_prefix`, a leading AIM identifier names the type and is removed from
// the data; otherwise the type is the unknown one.
DeviceScan ScanOfPrefixedText(std::string text, bool aim_prefix);

// What one turn of reading a device gave.
struct DeviceReadResult {
  std::vector<DeviceScan> scans;
  std::vector<std::string> problems;  // each worth a log line; the device goes on
  bool gone = false;                  // the device can no longer be read
  std::string gone_reason;
};

// An open scanner device node (one per kind of scanner: HID point-of-sale,
// keyboard mode, serial). It owns its descriptor and its decoder; the
// backend polls the descriptor and calls Read when it is ready.
//
// Thread contract: single-threaded, the service's thread.
class ScannerDevice {
 public:
  ScannerDevice() = default;
  virtual ~ScannerDevice() = default;
  ScannerDevice(const ScannerDevice&) = delete;
  ScannerDevice& operator=(const ScannerDevice&) = delete;

  virtual int fd() const = 0;
  // Reads everything that is ready without blocking.
  virtual DeviceReadResult Read() = 0;
  // The monotonic time (milliseconds, MonotonicMs) at which a scan in
  // progress ends by time-out, or -1 when none is pending: a device costs no
  // wake-up while nothing is pending.
  virtual int64_t Deadline() const { return -1; }
  // The deadline passed: completes the scan in progress.
  virtual DeviceReadResult TimeOut() { return {}; }
};

int64_t MonotonicMs();

// Reads `fd` (non-blocking) while it has data, at most 64 reads a turn so one
// chatty device cannot starve the others or the bus, and hands each read's
// bytes to `on_bytes`. A read error, or end of file (`end_reason`), marks
// `*result` gone.
void ReadWhileReady(int fd, uint8_t* buffer, std::size_t size, const char* end_reason,
                    DeviceReadResult* result,
                    const std::function<void(const uint8_t*, std::size_t)>& on_bytes);

// Opens a HID point-of-sale scanner's hidraw node, whose scanned-data report
// has `layout`. Null and *error set when it cannot be opened, *open_errno to
// the errno of the failed open() (0 when open() was not what failed).
std::unique_ptr<ScannerDevice> OpenHidPosDevice(const std::string& devnode,
                                                const ombrel_decode::ScannedDataLayout& layout,
                                                std::string* error, int* open_errno);

// Opens a keyboard-mode scanner's input event node as `section` says
// (grab, layout, suffix and prefix, time-out, AIM prefix). Null and *error
// set when it cannot be opened (*open_errno as above); *busy is then true
// when only the grab failed because another program holds the device.
std::unique_ptr<ScannerDevice> OpenKeyboardDevice(const std::string& devnode,
                                                  const ScannerSection& section,
                                                  std::string* error, bool* busy,
                                                  int* open_errno);

// Opens a serial scanner's tty (raw, 9600 8N1, no flow control; input
// flushed) as `section` says (*open_errno as above).
std::unique_ptr<ScannerDevice> OpenSerialDevice(const std::string& devnode,
                                                const ScannerSection& section,
                                                std::string* error, int* open_errno);

// What a denied open() of `devnode` (EACCES or EPERM) most likely means, for
// the administrator: the node's owner, group and mode against the group the
// udev rules give, or the unit's device sandbox refusing its major number.
std::string PermissionProblem(const std::string& devnode, int open_errno);

// Checks that `section`'s layout, variant, suffix and prefix make a keymap;
// returns the problem and sets *line to the line of the key at fault (the
// section's when it was not given), or returns an empty text.
std::string CheckKeyboardSection(const ScannerSection& section, int* line);

#endif  // TAVRIN_OMBRELD_DEVICES_SCANNER_DEVICE_H_
