// ombreld: the Ombrel scanner service on D-Bus.
//
//   ombreld [--config FILE | --sim FILE]
//
// Serves org.ombrel.Ombrel1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// points it at another bus). By default it serves the real scanners that
// udev shows, as its configuration file says; with --sim FILE it serves the
// simulated scanners of FILE instead and adds the control interface
// org.ombrel.Simulator1. Runs in the foreground until SIGTERM or SIGINT;
// started by D-Bus activation or its systemd unit.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "ombreld/devices/device_backend.h"
#include "ombreld/devices/udev_rules.h"
#include "ombreld/ombrel_service.h"
#include "ombreld/sim/sim_backend.h"
#include "tavrin_version.h"

namespace {

// Printed to stdout for --help and to stderr after an argument error. The default bounds quoted
// here repeat those of JournalLimits (33554432 is 32 * 1024 * 1024), so a change there has to be
// made here too.
constexpr char kUsage[] =
    "Usage: ombreld [--config FILE | --sim FILE] [--journal-events N] [--journal-bytes N]\n"
    "               [--no-journal-interface]\n"
    "Serves the Ombrel scanner service org.ombrel.Ombrel1 on the system bus.\n"
    "\n"
    "  --config FILE  read the scanner configuration from FILE\n"
    "                 (default /etc/ombrel/ombreld.conf, optional)\n"
    "  --sim FILE     serve the simulated scanners described in FILE instead of\n"
    "                 real devices, and the control interface\n"
    "                 org.ombrel.Simulator1 (see ombrelctl)\n"
    "  --journal-events N, --journal-bytes N\n"
    "                 bound the journal of numbered events to N events and N bytes\n"
    "                 (default: the configuration's, else 100000 and 33554432)\n"
    "  --no-journal-interface\n"
    "                 do not serve org.ombrel.Journal1 (the journal is still kept):\n"
    "                 clients get the ten signals only, as from a service without\n"
    "                 the journal; for benchmarks and tests\n"
    "  --print-udev-rules\n"
    "                 print udev rules for the keyboard-mode and serial scanners\n"
    "                 of the configuration, and exit\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "DBUS_SYSTEM_BUS_ADDRESS selects another bus. SIGTERM or SIGINT stop it.\n"
    "Exit status: 0 stopped by a signal, 1 failure (bus, udev, --sim file),\n"
    "2 invalid arguments, 3 unusable configuration file.\n";

// The usage text promises these values to callers; 0 is left for a stop by signal and for the
// options that print and exit.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConfiguration = 3;

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> sim_file;
  std::optional<std::string> config_file;
  bool print_udev_rules = false;
  bool journal_interface = true;
  std::optional<std::size_t> journal_events;
  std::optional<std::size_t> journal_bytes;
  // Parses a decimal bound, or reports it and returns nothing. strtoull sets errno only on
  // overflow, so it is cleared first; it would also turn "-1" into a huge value, hence the check
  // of the first character, and "12k" is refused because end stops at the k. Zero is refused since
  // a bound of 0 would make the journal evict each event as it is appended.
  auto count_argument = [&](const char* name, const char* text) -> std::optional<std::size_t> {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || value == 0) {
      std::fprintf(stderr, "ombreld: %s: '%s' is not a whole number above 0\n", name, text);
      return std::nullopt;
    }
    return static_cast<std::size_t>(value);
  };
  // Options take effect from left to right: a repeated one overrides the earlier value, and --help
  // or --version ends the program before later arguments are looked at.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("ombreld " TAVRIN_VERSION);
      return 0;
    }
    // The separate form takes the next argument whatever it looks like. As the last argument it
    // has no value, matches no branch and ends as an invalid argument.
    if (arg == "--sim" && i + 1 < argc) {
      sim_file = argv[++i];
    } else if (arg.rfind("--sim=", 0) == 0) {
      // 6 is the length of "--sim=", so "--sim=a.xml" gives "a.xml"; the 9 for "--config=" works
      // the same way.
      sim_file = arg.substr(6);
    } else if (arg == "--config" && i + 1 < argc) {
      config_file = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      config_file = arg.substr(9);
    } else if ((arg == "--journal-events" || arg == "--journal-bytes") && i + 1 < argc) {
      // arg is a copy of the option's name, so it still tells below which bound to set after i has
      // moved on to the value.
      std::optional<std::size_t> value = count_argument(arg.c_str(), argv[++i]);
      if (!value) return kExitUsage;
      (arg == "--journal-events" ? journal_events : journal_bytes) = value;
    } else if (arg == "--no-journal-interface") {
      journal_interface = false;
    } else if (arg == "--print-udev-rules") {
      print_udev_rules = true;
    } else {
      std::fprintf(stderr, "ombreld: invalid argument '%s'\n%s", arg.c_str(), kUsage);
      return kExitUsage;
    }
  }
  // Checked after the loop, so that the order of the two options does not matter.
  if (sim_file && config_file) {
    std::fprintf(stderr, "ombreld: --sim and --config exclude each other\n%s", kUsage);
    return kExitUsage;
  }

  if (print_udev_rules) {
    try {
      std::fputs(UdevRulesFor(LoadDeviceConfig(config_file.value_or(kDefaultDeviceConfigPath)))
                     .c_str(),
                 stdout);
      return 0;
    } catch (const DeviceConfigError& e) {
      std::fprintf(stderr, "ombreld: %s\n", e.what());
      return kExitConfiguration;
    }
  }

  // Everything is read and checked before the bus name is taken: nothing
  // starts half-configured.
  std::unique_ptr<SimBackend> simulator;
  // When the block below succeeds, exactly one of simulator and backend is set, and the service is
  // built on that one. Both are declared outside it because they must outlive the service.
  std::unique_ptr<ScannerBackend> backend;
  JournalLimits journal_limits;
  try {
    if (sim_file) {
      simulator = std::make_unique<SimBackend>(SimBackend::FromFile(*sim_file));
    } else {
      DeviceConfig config;
      config.path = config_file.value_or(kDefaultDeviceConfigPath);
      struct stat info {};
      // A file named with --config is loaded without looking for it first, so a wrong name is not
      // quietly replaced by the defaults. Only the default path may be absent; config then keeps
      // its built-in values and the journal those of JournalLimits.
      if (config_file || ::stat(config.path.c_str(), &info) == 0) {
        config = LoadDeviceConfig(config.path);
        journal_limits.max_events = static_cast<std::size_t>(config.journal_events);
        journal_limits.max_bytes = static_cast<std::size_t>(config.journal_bytes);
        journal_limits.max_event_bytes = static_cast<std::size_t>(config.journal_event_max_bytes);
      } else {
        std::fprintf(stderr, "ombreld: no %s: serving HID point-of-sale scanners only\n",
                     config.path.c_str());
      }
      backend = std::make_unique<DeviceBackend>(std::move(config));
    }
  } catch (const DeviceConfigError& e) {
    // This handler stands before the general one so that a configuration error ends with status 3
    // instead of 1.
    std::fprintf(stderr, "ombreld: %s\n", e.what());
    return kExitConfiguration;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombreld: %s\n", e.what());
    return kExitFailure;
  }

  // Applied after the configuration is loaded, so that the command line wins. The limit for a
  // single event has no option and stays as configured.
  if (journal_events) journal_limits.max_events = *journal_events;
  if (journal_bytes) journal_limits.max_bytes = *journal_bytes;

  // The stop signals are taken synchronously through a descriptor that the
  // bus loop polls; no work happens in a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // The signals must be blocked before the descriptor is of use: an unblocked SIGTERM would take
  // its default action and end the process without a pass through the code below.
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::perror("ombreld: sigprocmask");
    return kExitFailure;
  }
  int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::perror("ombreld: signalfd");
    return kExitFailure;
  }

  int exit_status = 0;
  try {
    // The connection is declared before the service and so destroyed after it: the service's
    // objects unregister themselves while the connection still exists.
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection();
    // With --sim the same object is passed twice, as the source of scanners and as the target of
    // the control interface. The null pointer otherwise is what keeps that interface from being
    // served.
    OmbrelService service(*connection, simulator ? *simulator : *backend, simulator.get(),
                          journal_limits, journal_interface);
    // The joined text is a temporary that lives until the end of this full expression, so its
    // c_str() is valid during the call.
    std::fprintf(stderr, "ombreld: serving %s%s\n", OmbrelService::kBusName,
                 sim_file ? (" with the simulated scanners of " + *sim_file).c_str()
                          : " with the scanners that udev shows");
    std::fflush(stderr);
    service.Run(stop_fd);
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "ombreld: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
    exit_status = kExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombreld: %s\n", e.what());
    exit_status = kExitFailure;
  }
  // Closed only after the service is gone, since its loop polls this descriptor.
  close(stop_fd);
  return exit_status;
}
