// Keyboard-mode scanners: an input event node read through libevdev, keys
// turned into text with the scanner's own keyboard layout.

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ombreld/devices/decode/aim_symbology.h"
#include "ombreld/devices/decode/key_translator.h"
#include "ombreld/devices/scanner_device.h"

namespace {

// Used both for checking a section and for opening its device, so the two build the translator
// from the same settings.
ombrel_decode::KeyTranslatorOptions OptionsOf(const ScannerSection& section) {
  ombrel_decode::KeyTranslatorOptions options;
  options.layout = section.layout;
  options.variant = section.variant;
  options.suffix = section.suffix;
  options.prefix = section.prefix;
  return options;
}

class KeyboardDevice final : public ScannerDevice {
 public:
  // Takes over both the descriptor and the libevdev context; the destructor releases them.
  KeyboardDevice(int fd, libevdev* device, std::unique_ptr<ombrel_decode::KeyTranslator> keys,
                 const ScannerSection& section)
      : fd_(fd), device_(device), keys_(std::move(keys)), timeout_ms_(section.timeout_ms),
        aim_prefix_(section.aim_prefix) {}
  ~KeyboardDevice() override {
    // libevdev_free does not close the descriptor, so that is done separately, after the context
    // that uses it is gone.
    libevdev_free(device_);  // also ends the grab, with the descriptor
    ::close(fd_);
  }

  int fd() const override { return fd_; }

  DeviceReadResult Read() override {
    DeviceReadResult result;
    unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
    // Bounds one turn by events rather than by scans, as a single character takes several events.
    for (int i = 0; i < 4096; ++i) {
      input_event event{};
      const int rc = libevdev_next_event(device_, flags, &event);
      if (rc == -EAGAIN) {
        // While syncing, -EAGAIN only says that the queue of state changes is used up. Reading
        // goes back to normal mode to fetch what the device has sent since; in normal mode the
        // same code ends the turn.
        if (flags == LIBEVDEV_READ_FLAG_SYNC) {
          flags = LIBEVDEV_READ_FLAG_NORMAL;
          continue;
        }
        break;
      }
      // libevdev returns this status for the loss itself and again for each event of the sync that
      // follows. Those events describe key state, not typing, so they are discarded here and never
      // reach the translator.
      if (rc == LIBEVDEV_READ_STATUS_SYNC) {
        // The kernel dropped events: the scan in progress has holes.
        if (keys_->pending()) result.problems.push_back("events were lost; the scan in progress is dropped");
        keys_->Reset();
        flags = LIBEVDEV_READ_FLAG_SYNC;
        continue;
      }
      if (rc < 0) {
        result.gone = true;
        result.gone_reason = std::string("read failed: ") + std::strerror(-rc);
        break;
      }
      // Separators and scan codes arrive between the key events and carry no text.
      if (flags == LIBEVDEV_READ_FLAG_SYNC || event.type != EV_KEY) continue;
      // Presses, releases and repeats (values 1, 0 and 2) are all passed on; the translator
      // decides what each means.
      ombrel_decode::KeyTranslator::Result r = keys_->Feed(event.code, event.value);
      if (!r.problem.empty()) result.problems.push_back(r.problem);
      if (r.scan) result.scans.push_back(ScanOfPrefixedText(std::move(*r.scan), aim_prefix_));
    }
    // The time-out restarts at the end of each Read that leaves a scan open, so it measures
    // silence, not the length of the scan. With timeout_ms_ at 100 and the clock at 5000, the
    // deadline is 5100.
    if (keys_->pending()) {
      deadline_ = MonotonicMs() + timeout_ms_;
    } else {
      deadline_ = -1;
    }
    if (result.gone && keys_->pending()) {
      result.problems.push_back("the device went away in the middle of a scan; the part read is dropped");
    }
    return result;
  }

  int64_t Deadline() const override { return deadline_; }

  // The clock is not checked here: the caller must have seen Deadline pass. Clearing the deadline
  // first keeps the same one from firing again.
  DeviceReadResult TimeOut() override {
    DeviceReadResult result;
    deadline_ = -1;
    ombrel_decode::KeyTranslator::Result r = keys_->TimeOut();
    if (!r.problem.empty()) result.problems.push_back(r.problem);
    if (r.scan) result.scans.push_back(ScanOfPrefixedText(std::move(*r.scan), aim_prefix_));
    return result;
  }

 private:
  int fd_;
  libevdev* device_;
  std::unique_ptr<ombrel_decode::KeyTranslator> keys_;
  int timeout_ms_;
  bool aim_prefix_;
  int64_t deadline_ = -1;
};

}  // namespace

// Builds a real translator and throws it away, so the check accepts just what Create accepts.
// *line is written only on failure.
std::string CheckKeyboardSection(const ScannerSection& section, int* line) {
  std::string error;
  ombrel_decode::KeyOption failed = ombrel_decode::KeyOption::kLayout;
  if (ombrel_decode::KeyTranslator::Create(OptionsOf(section), &error, &failed) != nullptr) {
    return "";
  }
  // A fault in the variant is reported at the layout's line. A line of 0 means the key was not
  // given: a bad suffix with suffix_line 12 gives 12, with 0 it gives section.line.
  const int given = failed == ombrel_decode::KeyOption::kSuffix   ? section.suffix_line
                    : failed == ombrel_decode::KeyOption::kPrefix ? section.prefix_line
                                                                  : section.layout_line;
  *line = given != 0 ? given : section.line;
  return error;
}

std::unique_ptr<ScannerDevice> OpenKeyboardDevice(const std::string& devnode,
                                                  const ScannerSection& section,
                                                  std::string* error, bool* busy,
                                                  int* open_errno) {
  *busy = false;
  *open_errno = 0;
  // The keymap is built before the node is touched, so a bad layout leaves nothing to close and
  // *open_errno at 0.
  std::unique_ptr<ombrel_decode::KeyTranslator> keys =
      ombrel_decode::KeyTranslator::Create(OptionsOf(section), error);
  if (keys == nullptr) return nullptr;
  const int fd = ::open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *open_errno = errno;
    *error = "cannot open " + devnode + ": " + std::strerror(errno);
    return nullptr;
  }
  libevdev* device = nullptr;
  const int rc = libevdev_new_from_fd(fd, &device);
  if (rc < 0) {
    *error = "cannot read " + devnode + " as an input device: " + std::strerror(-rc);
    ::close(fd);
    return nullptr;
  }
  // A grab gives this descriptor the events exclusively, so the scanner no longer types into other
  // programs. If it is asked for and fails, the device is not opened at all.
  if (section.grab) {
    const int grabbed = libevdev_grab(device, LIBEVDEV_GRAB);
    if (grabbed < 0) {
      *busy = grabbed == -EBUSY;
      *error = *busy ? "cannot grab " + devnode +
                           ": another program holds it (EBUSY); its scans would type into that "
                           "program. Tried again on the next change of the device"
                     : "cannot grab " + devnode + ": " + std::strerror(-grabbed);
      libevdev_free(device);
      ::close(fd);
      return nullptr;
    }
  }
  return std::make_unique<KeyboardDevice>(fd, device, std::move(keys), section);
}
