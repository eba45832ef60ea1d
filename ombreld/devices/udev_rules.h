#ifndef TAVRIN_OMBRELD_DEVICES_UDEV_RULES_H_
#define TAVRIN_OMBRELD_DEVICES_UDEV_RULES_H_

#include <string>

#include "ombreld/devices/device_config.h"

// udev rules that give the group `ombrel` the keyboard-mode and serial
// scanners that `config` names (and keep ModemManager away from the serial
// ones), so that ombreld runs without root: `ombreld --print-udev-rules`.
// Sections that match by name or path alone get rules that match the same
// way. HID point-of-sale scanners need no rule of their own: the installed
// 70-ombrel-scanners.rules finds them.
std::string UdevRulesFor(const DeviceConfig& config);

// True when the hidraw node at `syspath` (/sys/...) belongs to a HID device
// whose report descriptor opens an application collection Barcode Scanner:
// what the installed rules ask through `ombreld --probe-hidraw`.
bool IsHidPosScannerNode(const std::string& syspath);

#endif  // TAVRIN_OMBRELD_DEVICES_UDEV_RULES_H_
