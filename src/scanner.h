#ifndef TAVRIN_SRC_SCANNER_H_
#define TAVRIN_SRC_SCANNER_H_

#include <string>

// The agent's record of one connected scanner. A plain value: callees get
// their own copies, and a copy never affects the record it came from.
//
// Only `serial_number` identifies a scanner for the agent (detach compares
// it byte for byte), and nothing enforces it as a key: the inventory may
// hold two records with the same serial number.
struct Scanner {
  std::string scanner_id;            // id in the service, as text
  std::string model_number;          // listing or event; attribute 533
  std::string serial_number;         // listing or event; attribute 534
  std::string guid;                  // listing or event
  std::string firmware_version;      // listing; attribute 20004
  std::string type;                  // communication mode; "USBHIDKB" = HID keyboard
  std::string pnp_state;             // "Device Attached" / "Device Detached", events only
  std::string date_of_manufacture;   // listing; attribute 535
  std::string config_name;           // attribute 616
  std::string previous_config_name;  // config_name before its last replacement
  std::string parent_serial;         // device the scanner hangs off, events only
};

#endif  // TAVRIN_SRC_SCANNER_H_
