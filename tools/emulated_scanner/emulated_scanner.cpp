// ombrel-emulated-scanner: a HID point-of-sale scanner without hardware, for
// the demo. Runs under umockdev-wrapper, starts COMMAND (ombreld) in the
// emulated device world and plays what its standard input says:
//
//   plug PORT MODEL SERIAL   a scanner (1209:0001) plugged into USB port PORT
//   plug-keyboard PORT NAME  a keyboard-mode scanner (1209:0002) named NAME
//   plug-serial PORT         a CDC-ACM serial scanner (1209:0003)
//   scan AIM DATA            the scanner plugged last reads DATA ("]E0", "]Q1")
//   burst N                  it reads N EAN-13 codes, one every 0.2 ms (10 ms typed),
//                            then says so on standard error
//   unplug                   the scanner plugged last is pulled out
//
// At the end of its input it stops COMMAND (SIGTERM) and exits with its
// status. Not installed: the real service needs no emulation.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/device_testbed.h"

namespace {

// The emulated nodes are ptys: a pty holds 4,095 unread bytes, and once it
// is full what comes next is cut wherever the room ends, so a reader that
// fell behind would get a HID report or an input event cut in two, which a
// real hidraw or evdev node never gives (ombreld drops a keyboard on it, and
// takes a cut report for a whole one, losing the reports after it until a
// read starts on a report again).
//
// The point-of-sale scanner's reports are therefore 63 bytes (one padding
// byte less than the tests' layout): 4,095 is 65 of them, so the room left
// in the pty is always whole reports, and a full pty holds back whole
// reports only. Input events (24 bytes) cannot be fitted so: before each
// typed scan of a burst the writer waits until the reader has left room
// for it (a flip buffer the kernel has not handed on yet is not in the
// count, so this only makes a cut rare). The count comes from the pty's own
// end (TIOCGPTPEER), which the emulation does not see.
class NodeBacklog {
 public:
  explicit NodeBacklog(int master_fd)
      : peer_(master_fd < 0 ? -1 : ::ioctl(master_fd, TIOCGPTPEER, O_RDONLY | O_NOCTTY | O_CLOEXEC)) {}
  ~NodeBacklog() {
    if (peer_ >= 0) ::close(peer_);
  }
  NodeBacklog(const NodeBacklog&) = delete;
  NodeBacklog& operator=(const NodeBacklog&) = delete;

  // Waits (up to five seconds: a reader that stopped reading is not waited
  // for) until the node holds at most `bytes` unread bytes.
  void WaitForRoom(int bytes) const {
    for (int i = 0; peer_ >= 0 && i < 5000; ++i) {
      int unread = 0;
      if (::ioctl(peer_, FIONREAD, &unread) != 0 || unread <= bytes) return;
      ::usleep(1000);
    }
  }

 private:
  int peer_;
};

std::vector<uint8_t> PosDescriptor63() {
  std::vector<uint8_t> descriptor = device_test::PosDescriptor();
  static const uint8_t kTwoPaddingBytes[] = {0x95, 0x02, 0x81, 0x03};
  const auto at = std::search(descriptor.begin(), descriptor.end(), std::begin(kTwoPaddingBytes),
                              std::end(kTwoPaddingBytes));
  if (at == descriptor.end()) throw std::logic_error("the test layout has no 2-byte padding");
  at[1] = 0x01;
  return descriptor;
}

std::vector<uint8_t> PosReport63(const std::string& aim, const std::string& data, bool more) {
  std::vector<uint8_t> report = device_test::PosReport(aim, data, more);
  report.erase(report.begin() + 61);  // the first padding byte
  return report;
}

int Usage() {
  std::fputs("Usage: umockdev-wrapper ombrel-emulated-scanner -- COMMAND [ARGS...]\n"
             "Reads 'plug PORT MODEL SERIAL', 'scan AIM DATA' and 'unplug' lines on standard "
             "input.\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--") return Usage();
  try {
    device_test::Testbed testbed;  // before the child: it inherits the emulated world
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      ::execvp(argv[2], argv + 2);
      std::perror("ombrel-emulated-scanner: exec");
      ::_exit(127);
    }
    std::string line, node, devnode, kind;
    int minor = 230;
    std::vector<std::unique_ptr<device_test::InputIoctls>> keyboards;
    // The bytes that make one scan of the device plugged last.
    auto scan_bytes = [&](const std::string& aim, const std::string& data) {
      std::vector<uint8_t> bytes;
      if (kind == "keyboard") return device_test::KeyEvents(device_test::UsKeys(data + "\n"));
      if (kind == "serial") {
        const std::string text = aim + data + "\r\n";
        return std::vector<uint8_t>(text.begin(), text.end());
      }
      // 56 data bytes per report, "continued" on all but the last.
      for (std::size_t at = 0; at == 0 || at < data.size(); at += 56) {
        const bool more = at + 56 < data.size();
        const std::vector<uint8_t> r = PosReport63(aim, data.substr(at, 56), more);
        bytes.insert(bytes.end(), r.begin(), r.end());
      }
      return bytes;
    };
    auto write_all = [&](const std::vector<uint8_t>& bytes) {
      const int fd = testbed.DeviceFd(devnode);
      for (std::size_t at = 0; fd >= 0 && at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0) {
          std::perror("ombrel-emulated-scanner: write");
          return;
        }
        at += static_cast<std::size_t>(n);
      }
    };
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "plug") {
        device_test::UsbFacts usb;
        words >> usb.port >> usb.product_name >> usb.serial;
        const std::string name = "hidraw" + std::to_string(minor - 230);
        node = testbed.AddHidraw(testbed.AddUsb(usb), name, minor++,
                                 PosDescriptor63());
        devnode = "/dev/" + name;
        kind = "hidpos";
      } else if (verb == "plug-keyboard") {
        device_test::UsbFacts usb;
        usb.product = "0002";
        std::string name;
        words >> usb.port;
        std::getline(words >> std::ws, name);
        usb.product_name = name;
        const std::string event = "event" + std::to_string(minor - 200);
        node = testbed.AddInput(testbed.AddUsb(usb), name, event, minor++);
        devnode = "/dev/input/" + event;
        keyboards.push_back(std::make_unique<device_test::InputIoctls>(testbed.get(), devnode, name));
        kind = "keyboard";
      } else if (verb == "plug-serial") {
        device_test::UsbFacts usb;
        usb.product = "0003";
        usb.product_name = "Serial-Scanner";
        words >> usb.port;
        const std::string tty = "ttyACM" + std::to_string(minor - 230);
        node = testbed.AddTty(testbed.AddUsb(usb), tty, minor++);
        devnode = "/dev/" + tty;
        kind = "serial";
      } else if (verb == "scan" && !node.empty()) {
        std::string aim, data;
        words >> aim >> data;
        write_all(scan_bytes(aim, data));
      } else if (verb == "burst" && !node.empty()) {
        long count = 0;
        words >> count;
        // One scan (one key event) per write, spaced: a real node delivers
        // whole reports and events, which a pty filled to the brim would
        // cut. A typed scan is 56 key events.
        const NodeBacklog backlog(kind == "keyboard" ? testbed.DeviceFd(devnode) : -1);
        for (long i = 1; i <= count; ++i) {
          const std::vector<uint8_t> bytes = scan_bytes("]E0", std::to_string(4000000000000 + i));
          backlog.WaitForRoom(2048);
          const std::size_t piece = kind == "keyboard" ? sizeof(input_event) : bytes.size();
          for (std::size_t at = 0; at < bytes.size(); at += piece) {
            write_all(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + piece));
          }
          ::usleep(kind == "keyboard" ? 10000 : 200);
        }
        // The benchmarks wait for this line: the burst is in the node, what
        // ombreld has not read yet is in the node's buffer.
        std::fprintf(stderr, "ombrel-emulated-scanner: burst of %ld scans written\n", count);
      } else if (verb == "unplug" && !node.empty()) {
        testbed.Unplug(node);
        node.clear();
      } else if (!verb.empty()) {
        std::fprintf(stderr, "ombrel-emulated-scanner: cannot '%s' now\n", line.c_str());
      }
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombrel-emulated-scanner: %s\n", e.what());
    return 1;
  }
}
