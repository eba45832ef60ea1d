// ombrel-hidraw-probe, the program that udev's rules ask whether a hidraw
// node is a HID point-of-sale scanner: its answers for a scanner, a
// keyboard that is also a scanner and garbage, and that it really parses
// confined.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/hid_descriptors.h"

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  bool exited = false;
  int status = -1;  // exit status, or the signal
  std::string out, err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HidrawProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hidraw-probe-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A sysfs-like hidraw node whose HID device has `descriptor`: NODE/device
  // points at the HID device's directory, as in /sys.
  std::string Node(const std::string& name, const std::vector<uint8_t>& descriptor) {
    const fs::path hid = root_ / name;
    fs::create_directories(hid / "hidraw" / "hidraw0");
    std::ofstream(hid / "report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()),
               static_cast<std::streamsize>(descriptor.size()));
    fs::create_directory_symlink("../..", hid / "hidraw" / "hidraw0" / "device");
    return (hid / "hidraw" / "hidraw0").string();
  }

  // `under_filter`: run it as udevd runs its programs, under a seccomp
  // filter of the parent's (here one that allows everything).
  ProbeRun Probe(const std::vector<std::string>& args, const char* program = OMBREL_HIDRAW_PROBE,
                 bool under_filter = false) {
    const fs::path out = root_ / "out", err = root_ / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (under_filter) {
        sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
        const sock_fprog filter = {1, allow_all};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
          ::_exit(126);
        }
      }
      std::vector<char*> argv{const_cast<char*>(program)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program, argv.data());
      ::_exit(127);
    }
    ProbeRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  fs::path root_;
};

TEST_F(HidrawProbeTest, AnswersForScannersOnlyAndRefusesScannersThatAreAlsoKeyboards) {
  const std::vector<uint8_t> keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07,
                                         0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
                                         0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0};
  std::vector<uint8_t> keyboard_and_scanner = keyboard;
  for (const uint8_t byte : hid_descriptors::NoIdsNoCount()) keyboard_and_scanner.push_back(byte);
  std::vector<uint8_t> truncated = hid_descriptors::NoIdsNoCount();
  truncated.resize(40);
  truncated.push_back(0x26);  // a two-byte item with one byte left
  // The scanner, then `between`, then the keyboard: a keyboard that comes
  // after something the parser stops at.
  const auto scanner_then = [&](std::vector<uint8_t> between) {
    std::vector<uint8_t> out = hid_descriptors::NoIdsNoCount();
    out.insert(out.end(), between.begin(), between.end());
    out.insert(out.end(), keyboard.begin(), keyboard.end());
    return out;
  };
  // Key usages (a to z) in a Consumer Control collection, which the kernel's
  // input layer binds as it would a keyboard's.
  std::vector<uint8_t> keys_in_consumer_control = {
      0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x07, 0x19, 0x04, 0x29, 0x1D, 0x15, 0x00,
      0x25, 0x01, 0x75, 0x01, 0x95, 0x1A, 0x81, 0x02, 0x95, 0x06, 0x81, 0x03, 0xC0};
  for (const uint8_t byte : hid_descriptors::NoIdsNoCount()) keys_in_consumer_control.push_back(byte);
  // Volume keys in a Consumer Control collection are no keystrokes.
  std::vector<uint8_t> volume_and_scanner = {
      0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x09, 0xE9, 0x09, 0xEA, 0x15, 0x00, 0x25, 0x01,
      0x75, 0x01, 0x95, 0x02, 0x81, 0x02, 0x95, 0x06, 0x81, 0x03, 0xC0};
  for (const uint8_t byte : hid_descriptors::NoIdsNoCount()) volume_and_scanner.push_back(byte);
  std::vector<uint8_t> garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<uint8_t>((i * 7919) >> 3));
  struct Case {
    const char* name;
    std::vector<uint8_t> descriptor;
    bool scanner;
    const char* err;  // a part of standard error, or ""
  } cases[] = {
      {"scanner", hid_descriptors::NoIdsNoCount(), true, ""},
      {"scanner-with-ids", hid_descriptors::WithIdsAndCount(), true, ""},
      {"scanner-unusual", hid_descriptors::UnusualForms(), true, ""},
      {"volume-keys-and-scanner", volume_and_scanner, true, ""},
      {"keyboard", keyboard, false, ""},
      {"keyboard-and-scanner", keyboard_and_scanner, false, "also a keyboard or keypad: refused"},
      {"keys-in-consumer-control", keys_in_consumer_control, false,
       "also a keyboard or keypad: refused"},
      // Whatever the parser stops at, what follows it is unknown: refused.
      {"scanner-truncated", truncated, false, "whole descriptor does not parse: refused"},
      {"unknown-main-item", scanner_then({0xD0}), false, "unknown main item tag 13"},
      {"reserved-item", scanner_then({0x0C}), false, "item of the reserved type 3"},
      {"usage-minimum-above-maximum", scanner_then({0x05, 0x07, 0x19, 0xE7, 0x29, 0xE0}), false,
       "Usage Maximum below Usage Minimum"},
      {"garbage", garbage, false, ""},
      {"empty", {}, false, ""},
      {"oversized", std::vector<uint8_t>(70000, 0xA1), false, ""},
  };
  for (const Case& c : cases) {
    const ProbeRun run = Probe({Node(c.name, c.descriptor)});
    EXPECT_TRUE(run.exited) << c.name << ": signal " << run.status;
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, c.scanner ? "OMBREL_SCANNER=hidpos\n" : "") << c.name;
    if (*c.err != '\0') {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, "") << c.name;
    }
  }

  const ProbeRun missing = Probe({(root_ / "no-such-node").string()});
  EXPECT_TRUE(missing.exited);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read " + (root_ / "no-such-node").string() +
                             "/device/report_descriptor"),
            std::string::npos)
      << missing.err;
  const ProbeRun usage = Probe({});
  EXPECT_EQ(usage.status, 2);
}

TEST_F(HidrawProbeTest, ParsesWhereNoFileCanBeOpenedAnyMore) {
  // The test build of the probe opens a file once confined, which its
  // seccomp filter answers with SIGSYS; unconfined, it would open it and go
  // on. Also under a filter of its parent's, as udevd runs it (where the
  // kernel's strict mode cannot be entered).
  const std::string node = Node("scanner", hid_descriptors::NoIdsNoCount());
  for (const bool under_filter : {false, true}) {
    const ProbeRun run =
        Probe({node, "/proc/self/status"}, OMBREL_HIDRAW_PROBE_OPENING, under_filter);
    EXPECT_FALSE(run.exited) << under_filter << ": " << run.status << " " << run.out << run.err;
    EXPECT_EQ(run.status, SIGSYS) << under_filter;
    EXPECT_EQ(run.out, "") << under_filter;
    // Without the file to open the same build answers, and so does the probe.
    EXPECT_EQ(Probe({node}, OMBREL_HIDRAW_PROBE_OPENING, under_filter).out,
              "OMBREL_SCANNER=hidpos\n") << under_filter;
    const ProbeRun probe = Probe({node}, OMBREL_HIDRAW_PROBE, under_filter);
    EXPECT_EQ(probe.status, 0) << under_filter << ": " << probe.err;
    EXPECT_EQ(probe.out, "OMBREL_SCANNER=hidpos\n") << under_filter;
  }
}

TEST_F(HidrawProbeTest, LinksNoLibraryOfTheService) {
  FILE* pipe = ::popen(("readelf -d " + std::string(OMBREL_HIDRAW_PROBE) + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dynamic;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) dynamic.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << dynamic;
  std::vector<std::string> needed;
  for (std::size_t at = dynamic.find("(NEEDED)"); at != std::string::npos;
       at = dynamic.find("(NEEDED)", at + 1)) {
    const std::size_t open = dynamic.find('[', at), close = dynamic.find(']', at);
    needed.push_back(dynamic.substr(open + 1, close - open - 1));
  }
  ASSERT_FALSE(needed.empty()) << dynamic;
  for (const std::string& library : needed) {
    const bool runtime = library.rfind("libc.so", 0) == 0 || library.rfind("libstdc++.so", 0) == 0 ||
                         library.rfind("libm.so", 0) == 0 || library.rfind("libgcc_s.so", 0) == 0;
    EXPECT_TRUE(runtime) << library;
  }
}

}  // namespace
