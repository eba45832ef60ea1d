// HID point-of-sale scanners: a hidraw node, one input report per read().

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ombreld/devices/decode/aim_symbology.h"
#include "ombreld/devices/decode/hid_report_descriptor.h"
#include "ombreld/devices/decode/hid_scan_assembler.h"
#include "ombreld/devices/scanner_device.h"

namespace {

// It owns the descriptor from construction, so whoever opens the node must not close it as well.
class HidPosDevice final : public ScannerDevice {
 public:
  // The buffer holds one byte more than kMaxHidReportBytes, so a report over that limit shows up
  // as a longer read instead of being cut to an allowed size.
  HidPosDevice(int fd, const ombrel_decode::ScannedDataLayout& layout)
      : fd_(fd), report_bytes_(layout.report_bytes), assembler_(layout),
        buffer_(ombrel_decode::kMaxHidReportBytes + 1) {}
  ~HidPosDevice() override { ::close(fd_); }

  int fd() const override { return fd_; }

  DeviceReadResult Read() override {
    DeviceReadResult result;
    ReadWhileReady(fd_, buffer_.data(), buffer_.size(), "end of file", &result,
                   [this, &result](const uint8_t* bytes, std::size_t size) {
                     // hidraw gives one report per read. A read of several whole
                     // reports (a node that keeps no boundaries, such as an emulated
                     // one) is taken report by report; anything else goes to the
                     // assembler as it is.
                     const std::size_t step = report_bytes_ != 0 && size > report_bytes_ &&
                                                      size % report_bytes_ == 0
                                                  ? report_bytes_
                                                  : size;
                     // With report_bytes_ at 64, a read of 192 bytes becomes three calls of Feed,
                     // while one of 100 bytes becomes a single call with all 100. ReadWhileReady
                     // calls back only for reads above zero bytes, so step is at least 1 and the
                     // loop moves on.
                     for (std::size_t at = 0; at < size; at += step) {
                       Feed(bytes + at, step, &result);
                     }
                   });
    // No further report can complete an open scan once the node is gone. Scans finished earlier in
    // the same turn are already in the result and are still delivered.
    if (result.gone && assembler_.in_scan()) {
      result.problems.push_back("the device went away in the middle of a scan; the part read (" +
                                std::to_string(assembler_.pending_bytes()) +
                                " bytes) is dropped");
    }
    return result;
  }

 private:
  // A report can yield a problem, a scan, both or neither; the two are checked independently so
  // that a complaint does not hide a finished scan.
  void Feed(const uint8_t* report, std::size_t size, DeviceReadResult* result) {
    ombrel_decode::HidScanAssembler::Result r = assembler_.Feed(report, size);
    if (!r.problem.empty()) result->problems.push_back(r.problem);
    if (r.scan) {
      // The type is judged before the data moves: EAN/UPC identifiers are
      // told apart by the data's digits.
      const int32_t type = ombrel_decode::BarcodeTypeFromAim(r.scan->aim_identifier, r.scan->data);
      result->scans.push_back({std::move(r.scan->data), type});
    }
  }

  int fd_;
  // Zero turns off the splitting in Read.
  std::size_t report_bytes_;
  ombrel_decode::HidScanAssembler assembler_;
  // Reused for each read, so the bytes handed to Feed are overwritten by the next one.
  std::vector<uint8_t> buffer_;
};

}  // namespace

// The prefix has to be taken before the text is moved out, since TakeAimPrefix works on the string
// in place.
DeviceScan ScanOfPrefixedText(std::string text, bool aim_prefix) {
  DeviceScan scan;
  scan.barcode_type =
      aim_prefix ? ombrel_decode::TakeAimPrefix(&text) : ombrel_decode::kUnknownBarcodeType;
  scan.data = std::move(text);
  return scan;
}

void ReadWhileReady(int fd, uint8_t* buffer, std::size_t size, const char* end_reason,
                    DeviceReadResult* result,
                    const std::function<void(const uint8_t*, std::size_t)>& on_bytes) {
  // An interrupted read uses up one of the 64 turns too, so the loop ends even under a stream of
  // signals. Data left after the last turn stays in the kernel for the next call.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a non-blocking descriptor this is the normal way out: the input is drained and the
      // device is still there.
      if (errno == EAGAIN) break;
      result->gone = true;
      result->gone_reason = std::string("read failed: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      result->gone = true;
      result->gone_reason = end_reason;
      break;
    }
    on_bytes(buffer, static_cast<std::size_t>(n));
  }
}

int64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 12 s and 345678901 ns give 12345. The cast comes before the multiplication so
  // that the product is computed in 64 bits even where time_t is narrower.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string PermissionProblem(const std::string& devnode, int open_errno) {
  struct stat node {};
  // stat needs search permission on the directories but none on the node itself, so it can
  // describe a node that open() was refused.
  const bool known = ::stat(devnode.c_str(), &node) == 0;
  if (open_errno == EPERM) {
    return "cannot open " + devnode + ": operation not permitted (EPERM): most likely the device "
           "sandbox of ombreld.service refused the node's major number" +
           (known ? " " + std::to_string(major(node.st_rdev)) : std::string()) +
           " (DeviceAllow= resolves driver names once, when the unit starts: a driver loaded "
           "after that is not allowed until the service restarts)";
  }
  std::string owner = "?", group_name = "?";
  // The mask 07777 leaves at most four octal digits, as in 0660, so the text and its terminator
  // fit.
  char mode[8] = "?";
  if (known) {
    // An id with no account is shown as a number. The passwd record lives in storage that later
    // lookups may overwrite, so the name is copied at once.
    if (const passwd* p = ::getpwuid(node.st_uid)) owner = p->pw_name;
    else owner = std::to_string(node.st_uid);
    if (const struct group* g = ::getgrgid(node.st_gid)) group_name = g->gr_name;
    else group_name = std::to_string(node.st_gid);
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(node.st_mode & 07777));
  }
  return "cannot open " + devnode + ": permission denied (EACCES): the node is " + owner + ":" +
         group_name + " " + mode + ", and ombreld is not allowed by them: most likely the udev rules "
         "that give it the group ombreld are missing or were not applied (70-ombrel-scanners.rules "
         "for HID point-of-sale scanners; `ombreld --print-udev-rules` for keyboard-mode and serial "
         "scanners; then `udevadm trigger`), or ombreld runs as a user outside that group";
}

std::unique_ptr<ScannerDevice> OpenHidPosDevice(const std::string& devnode,
                                                const ombrel_decode::ScannedDataLayout& layout,
                                                std::string* error, int* open_errno) {
  *open_errno = 0;
  // ReadWhileReady depends on O_NONBLOCK: without it, the read after the last report would wait
  // instead of returning EAGAIN.
  const int fd = ::open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *open_errno = errno;
    *error = "cannot open " + devnode + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<HidPosDevice>(fd, layout);
}
