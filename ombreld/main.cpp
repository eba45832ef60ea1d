// ombreld: the Ombrel scanner service on D-Bus.
//
//   ombreld [--sim FILE]
//
// Serves org.ombrel.Ombrel1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// points it at another bus). With --sim FILE it serves the simulated scanners
// of FILE and adds the control interface org.ombrel.Simulator1; without it,
// no scanners are connected (hardware backends are not built yet). Runs in
// the foreground until SIGTERM or SIGINT; started by D-Bus activation or its
// systemd unit.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "ombreld/ombrel_service.h"
#include "ombreld/sim/sim_backend.h"

namespace {

constexpr char kUsage[] =
    "Usage: ombreld [--sim FILE]\n"
    "Serves the Ombrel scanner service org.ombrel.Ombrel1 on the system bus.\n"
    "\n"
    "  --sim FILE   serve the simulated scanners described in FILE and the\n"
    "               control interface org.ombrel.Simulator1 (see ombrelctl)\n"
    "  -h, --help   print this help and exit\n"
    "\n"
    "DBUS_SYSTEM_BUS_ADDRESS selects another bus. SIGTERM or SIGINT stop it.\n";

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> sim_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--sim" && i + 1 < argc) {
      sim_file = argv[++i];
    } else if (arg.rfind("--sim=", 0) == 0) {
      sim_file = arg.substr(6);
    } else {
      std::fprintf(stderr, "ombreld: invalid argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  std::optional<SimBackend> backend;
  try {
    backend = sim_file ? SimBackend::FromFile(*sim_file) : SimBackend({});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombreld: %s\n", e.what());
    return 1;
  }

  // The stop signals are taken synchronously through a descriptor that the
  // bus loop polls; no work happens in a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::perror("ombreld: sigprocmask");
    return 1;
  }
  int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::perror("ombreld: signalfd");
    return 1;
  }

  int exit_status = 0;
  try {
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection();
    OmbrelService service(*connection, *backend, sim_file ? &*backend : nullptr);
    std::fprintf(stderr, "ombreld: serving %s%s\n", OmbrelService::kBusName,
                 sim_file ? (" with the simulated scanners of " + *sim_file).c_str() : "");
    service.Run(stop_fd);
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "ombreld: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
    exit_status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombreld: %s\n", e.what());
    exit_status = 1;
  }
  close(stop_fd);
  return exit_status;
}
