// Serial scanners: a tty in raw mode, one scan per line.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ombreld/devices/decode/aim_symbology.h"
#include "ombreld/devices/decode/serial_line_splitter.h"
#include "ombreld/devices/scanner_device.h"

namespace {

class SerialDevice final : public ScannerDevice {
 public:
  SerialDevice(int fd, const ScannerSection& section)
      : fd_(fd), timeout_ms_(section.timeout_ms), aim_prefix_(section.aim_prefix) {}
  ~SerialDevice() override { ::close(fd_); }

  int fd() const override { return fd_; }

  DeviceReadResult Read() override {
    DeviceReadResult result;
    // May hold several lines or part of one; the unfinished part is kept in lines_ between calls.
    uint8_t buffer[4096];
    // A tty whose other end hung up (a USB device pulled out) reads end of file.
    ReadWhileReady(fd_, buffer, sizeof buffer, "hung up", &result,
                   [this, &result](const uint8_t* bytes, std::size_t size) {
                     ombrel_decode::SerialLineSplitter::Result r = lines_.Feed(bytes, size);
                     for (auto& problem : r.problems) result.problems.push_back(std::move(problem));
                     for (auto& line : r.lines) {
                       result.scans.push_back(ScanOfPrefixedText(std::move(line), aim_prefix_));
                     }
                   });
    // A time-out of 0 or less turns the deadline off, and a partial line then waits for its end.
    // Otherwise each Read that leaves a partial line restarts the wait.
    deadline_ = timeout_ms_ > 0 && lines_.pending() ? MonotonicMs() + timeout_ms_ : -1;
    if (result.gone && lines_.pending()) {
      result.problems.push_back("the device went away in the middle of a line; the part read is dropped");
    }
    return result;
  }

  int64_t Deadline() const override { return deadline_; }

  DeviceReadResult TimeOut() override {
    DeviceReadResult result;
    deadline_ = -1;
    // The splitter may have nothing to give, in which case the result stays empty.
    if (auto line = lines_.TimeOut()) {
      result.scans.push_back(ScanOfPrefixedText(std::move(*line), aim_prefix_));
    }
    return result;
  }

 private:
  int fd_;
  int timeout_ms_;
  bool aim_prefix_;
  ombrel_decode::SerialLineSplitter lines_;
  int64_t deadline_ = -1;
};

}  // namespace

std::unique_ptr<ScannerDevice> OpenSerialDevice(const std::string& devnode,
                                                const ScannerSection& section,
                                                std::string* error, int* open_errno) {
  *open_errno = 0;
  // O_NOCTTY keeps the tty from becoming the process's controlling terminal. O_NONBLOCK also keeps
  // open() from waiting for a carrier, which matters because CLOCAL is set only later.
  const int fd = ::open(devnode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *open_errno = errno;
    *error = "cannot open " + devnode + ": " + std::strerror(errno);
    return nullptr;
  }
  termios tio{};
  // Fails for a node that is not a tty. *open_errno stays 0, as open() itself succeeded.
  if (::tcgetattr(fd, &tio) != 0) {
    *error = devnode + " is not a terminal: " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  ::cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
  tio.c_cflag |= CLOCAL | CREAD;
  // The size field is cleared before CS8 is put into it.
  tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB | CSIZE);
  tio.c_cflag |= CS8;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN at 0, a read without data could return 0, which ReadWhileReady takes for a hang-up.
  // With 1, an idle line gives EAGAIN.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B9600);  // ignored by CDC-ACM devices
  ::cfsetospeed(&tio, B9600);
  // The settings apply at once, so the flush that follows discards input received under the
  // earlier ones.
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    *error = "cannot set " + devnode + " to raw mode: " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  ::tcflush(fd, TCIFLUSH);
  return std::make_unique<SerialDevice>(fd, section);
}
