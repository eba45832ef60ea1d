// ombrel-hidraw-probe: tells udev whether a hidraw node is a HID
// point-of-sale barcode scanner, so that the rules give it to ombreld.
//
//   ombrel-hidraw-probe SYSPATH
//
// SYSPATH is the hidraw node's sysfs directory (udev's %S%p). The probe reads
// the report descriptor of the HID device above it
// (SYSPATH/device/report_descriptor, world-readable, written by whatever the
// device sent), then confines itself with a seccomp filter that leaves only
// read, write and exit (any other system call kills it), and only then
// parses it: a parser fault on a hostile descriptor can at worst write to
// udev's pipe. A filter rather than the kernel's strict mode, which gives
// the same set: udevd runs its programs under its own seccomp filter, and a
// process with a filter cannot enter strict mode. It links nothing but the
// descriptor parser.
//
// Output (udev's IMPORT{program}): OMBREL_SCANNER=hidpos when the whole
// descriptor parses, opens an application collection Barcode Scanner (usage
// page 0x8C) and carries no keystrokes (no Keyboard or Keypad collection, no
// Keyboard/Keypad usages in an Input item that the kernel's input layer
// binds); nothing otherwise. Exit status: 0 answered (either way), 1
// the descriptor cannot be read or the process cannot be confined, 2 usage.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ombreld/devices/decode/hid_report_descriptor.h"

#if defined(__x86_64__)
#define OMBREL_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define OMBREL_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define OMBREL_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEL__)
#define OMBREL_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__riscv) && __riscv_xlen == 64
#define OMBREL_AUDIT_ARCH AUDIT_ARCH_RISCV64
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define OMBREL_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define OMBREL_AUDIT_ARCH AUDIT_ARCH_S390X
#else
#error "ombrel-hidraw-probe: the seccomp architecture of this target is not known"
#endif

namespace {

// Room that the parse may allocate after confinement, where brk and mmap
// are gone: a 64 KiB descriptor needs under 2 MiB.
constexpr std::size_t kHeapReserve = 16u << 20;

uint8_t g_descriptor[ombrel_decode::kMaxHidDescriptorBytes + 1];

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Ends the process without the C library's exit handlers, which may make
// calls the filter refuses.
[[noreturn]] void ExitNow(int status) {
  for (;;) ::syscall(SYS_exit_group, status);
}

// Reads up to one byte more than a descriptor may hold (the parser refuses
// that size). Returns the size, or -1 with errno set.
ssize_t ReadDescriptor(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  std::size_t size = 0;
  while (size < sizeof g_descriptor) {
    const ssize_t n = ::read(fd, g_descriptor + size, sizeof g_descriptor - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(size);
}

#define OMBREL_ALLOW(name) \
  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_##name, 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

// Leaves the process able to read, write, exit and use the heap reserved
// here, nothing else. False (with the reason) when that cannot be done.
bool Confine(std::string* error) {
  // Every allocation from now on comes from one heap grown here and never
  // given back: no brk or mmap once confined.
  if (::mallopt(M_MMAP_MAX, 0) == 0 || ::mallopt(M_TRIM_THRESHOLD, 1 << 30) == 0) {
    *error = "cannot set up the heap";
    return false;
  }
  void* reserve = std::malloc(kHeapReserve);
  if (reserve == nullptr) {
    *error = "cannot reserve the heap";
    return false;
  }
  std::free(reserve);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OMBREL_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#if defined(__x86_64__)
      // x32 calls carry the same architecture, their numbers a high bit.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
      OMBREL_ALLOW(read),
      OMBREL_ALLOW(write),
      OMBREL_ALLOW(exit),
      OMBREL_ALLOW(exit_group),
      OMBREL_ALLOW(rt_sigreturn),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  const sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // No new privileges: what an unprivileged process needs to install a
  // filter, and no set-id program could be run from here anyway.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    *error = std::string("cannot install the seccomp filter: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef OMBREL_PROBE_TEST_OPEN_AFTER_CONFINEMENT
  // Test build only: ombrel-hidraw-probe SYSPATH FILE opens FILE once
  // confined, which must kill it.
  const bool usage_ok = argc == 2 || argc == 3;
#else
  const bool usage_ok = argc == 2;
#endif
  if (!usage_ok || argv[1][0] == '\0') {
    std::fputs("Usage: ombrel-hidraw-probe SYSPATH\n"
               "Prints OMBREL_SCANNER=hidpos when the hidraw node SYSPATH (its sysfs\n"
               "directory) is a HID point-of-sale barcode scanner; for udev rules.\n",
               stderr);
    return 2;
  }
  const std::string syspath = argv[1];
  const std::string path = syspath + "/device/report_descriptor";
  const ssize_t size = ReadDescriptor(path);
  if (size < 0) {
    std::fprintf(stderr, "ombrel-hidraw-probe: cannot read %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::fflush(stderr);
  std::string error;
  if (!Confine(&error)) {
    std::fprintf(stderr, "ombrel-hidraw-probe: %s\n", error.c_str());
    return 1;
  }
#ifdef OMBREL_PROBE_TEST_OPEN_AFTER_CONFINEMENT
  if (argc == 3 && ::open(argv[2], O_RDONLY | O_CLOEXEC) >= 0) {
    WriteAll(STDERR_FILENO, "ombrel-hidraw-probe: opened a file after confinement\n");
  }
#endif

  const ombrel_decode::HidDescriptorInfo info =
      ombrel_decode::ParseHidReportDescriptor(g_descriptor, static_cast<std::size_t>(size));
  // Only a descriptor read to its end can show that no keyboard follows the
  // scanner's collection.
  if (info.complete && info.barcode_scanner && !info.keyboard) {
    WriteAll(STDOUT_FILENO, "OMBREL_SCANNER=hidpos\n");
  } else if (info.barcode_scanner && info.keyboard) {
    WriteAll(STDERR_FILENO, "ombrel-hidraw-probe: " + syspath +
                                ": a barcode scanner that is also a keyboard or keypad: refused\n");
  } else if (info.barcode_scanner) {
    WriteAll(STDERR_FILENO, "ombrel-hidraw-probe: " + syspath + ": " + info.error +
                                ": a barcode scanner whose whole descriptor does not parse: "
                                "refused\n");
  }
  ExitNow(0);
}
