#ifndef TAVRIN_OMBRELD_SERVICE_STATUS_H_
#define TAVRIN_OMBRELD_SERVICE_STATUS_H_

#include <cstdint>
#include <string>

// The status values that ombreld answers (0 is success). Stored by callers
// and logged by the agent: the numbers never change meaning. The client's own
// values for calls that never reached the service are negative (see
// service/ombrel.h); ombreld/README.md lists both.
namespace service_status {
constexpr int32_t kSuccess = 0;
constexpr int32_t kFailure = 1;             // unspecified failure (the default of `sim fail`)
constexpr int32_t kNotOpened = 2;           // the calling connection has not called Open
constexpr int32_t kUnsupportedOpcode = 3;   // ExecCommand/SubmitCommand opcode not served
constexpr int32_t kMalformedXml = 4;        // input not well-formed, or a required element missing
constexpr int32_t kInvalidArgument = 5;     // a value of the wrong form or out of range
constexpr int32_t kUnknownScanner = 6;      // no connected scanner has this id
constexpr int32_t kNotSupportedByScanner = 7;  // e.g. 5019 for a scanner not in HID keyboard mode
constexpr int32_t kDuplicateScanner = 8;    // attach of a scanner id that is already connected
constexpr int32_t kBusy = 9;                // a burst is still being sent

// A short English description of `status`, for ombrelctl's messages.
inline std::string StatusText(int32_t status) {
  switch (status) {
    case kSuccess: return "success";
    case kFailure: return "failure";
    case kNotOpened: return "service not opened";
    case kUnsupportedOpcode: return "unsupported opcode";
    case kMalformedXml: return "malformed input XML";
    case kInvalidArgument: return "invalid argument";
    case kUnknownScanner: return "unknown scanner";
    case kNotSupportedByScanner: return "not supported by this scanner";
    case kDuplicateScanner: return "scanner id already connected";
    case kBusy: return "busy";
    default: return "status " + std::to_string(status);
  }
}
}  // namespace service_status

// Opcodes that ombreld serves through ExecCommand and SubmitCommand.
namespace service_opcode {
constexpr int32_t kRegisterForEvents = 1001;
constexpr int32_t kUnregisterForEvents = 1002;
constexpr int32_t kAttributeGet = 5001;
constexpr int32_t kHidExtendedAssetInfo = 5019;
}  // namespace service_opcode

#endif  // TAVRIN_OMBRELD_SERVICE_STATUS_H_
