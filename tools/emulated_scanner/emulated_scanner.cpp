// ombrel-emulated-scanner: a HID point-of-sale scanner without hardware, for
// the demo. Runs under umockdev-wrapper, starts COMMAND (ombreld) in the
// emulated device world and plays what its standard input says:
//
//   plug PORT MODEL SERIAL   a scanner (05e0:1200) plugged into USB port PORT
//   scan AIM DATA            the scanner plugged last reads DATA ("]E0", "]Q1")
//   unplug                   the scanner plugged last is pulled out
//
// At the end of its input it stops COMMAND (SIGTERM) and exits with its
// status. Not installed: the real service needs no emulation.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/device_testbed.h"

namespace {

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
    std::string line, node, devnode;
    int minor = 230;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "plug") {
        device_test::UsbFacts usb;
        words >> usb.port >> usb.product_name >> usb.serial;
        const std::string name = "hidraw" + std::to_string(minor - 230);
        node = testbed.AddHidraw(testbed.AddUsb(usb), name, minor++,
                                 device_test::PosDescriptor());
        devnode = "/dev/" + name;
      } else if (verb == "scan" && !node.empty()) {
        std::string aim, data;
        words >> aim >> data;
        // 56 data bytes per report, "continued" on all but the last.
        std::vector<uint8_t> reports;
        for (std::size_t at = 0; at == 0 || at < data.size(); at += 56) {
          const bool more = at + 56 < data.size();
          const std::vector<uint8_t> r = device_test::PosReport(aim, data.substr(at, 56), more);
          reports.insert(reports.end(), r.begin(), r.end());
        }
        const int fd = testbed.DeviceFd(devnode);
        if (fd < 0 || ::write(fd, reports.data(), reports.size()) < 0) {
          std::perror("ombrel-emulated-scanner: write");
        }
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
