#ifndef TAVRIN_SERVICE_OMBREL_H_
#define TAVRIN_SERVICE_OMBREL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OmbrelEventHandler;

// Status values that the client itself writes when a call never reached the
// service, so that a caller cannot mistake a stale 0 for success. The
// service's own statuses are small positive numbers; these stay clear of them.
namespace ombrel_status {
constexpr int32_t kSuccess = 0;
constexpr int32_t kNotConnected = -1001;    // no bus, or the client could not start
constexpr int32_t kServiceUnknown = -1002;  // no service owns the name
constexpr int32_t kTimeout = -1003;         // the service did not answer in time
constexpr int32_t kNoReply = -1004;         // the service went away during the call
constexpr int32_t kCallFailed = -1005;      // any other transport error
}  // namespace ombrel_status

// The agent's door to the Ombrel scanner service.
//
// Thread contract: safe to call from any thread, including from inside an
// OmbrelEventHandler operation on the event thread; calls are serialised, one
// service call at a time. No operation may be started on a thread that is
// already inside one.
//
// Every operation returns only when the service call has returned. The
// return value is a transport code (0 = the service was reached); the
// service's verdict is `*status` (0 = success). When the call cannot reach
// the service, `*status` is set to one of the nonzero ombrel_status values.
class Ombrel {
 public:
  Ombrel() = default;
  Ombrel(const Ombrel&) = delete;
  Ombrel& operator=(const Ombrel&) = delete;

  // Opens the service for the given scanner types.
  virtual int16_t Open(std::vector<int32_t> scanner_types, int32_t* status) = 0;
  virtual int16_t Close(int32_t* status) = 0;
  // Writes the number of scanners to *count, APPENDS their ids to
  // *scanner_ids (it is not cleared) and replaces *out_xml with the listing.
  virtual int16_t GetScanners(uint16_t* count, std::vector<int32_t>* scanner_ids,
                              std::string* out_xml, int32_t* status) = 0;
  // Runs one command; *out_xml becomes the reply, or empty when there is none.
  virtual int16_t ExecCommand(int32_t opcode, std::string in_xml, std::string* out_xml,
                              int32_t* status) = 0;
  virtual int16_t SubmitCommand(int32_t opcode, std::string in_xml, int32_t* status) = 0;
  virtual ~Ombrel() = default;
};

// Creates the platform's client with `handler` (not owned; must outlive the
// client) receiving the service's events. Returns once events can be
// received; a bus that cannot be reached does not block it for long, and
// every operation then fails with a nonzero status.
std::unique_ptr<Ombrel> CreateOmbrel(OmbrelEventHandler* handler);

#endif  // TAVRIN_SERVICE_OMBREL_H_
