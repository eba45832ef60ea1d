// tavrin-bench-emitter: the reference sender of the event-path benchmark.
//
//   tavrin-bench-emitter --scanners FILE --id ID --count N [--type CODE]
//
// Owns org.tavrin.BenchEmitter on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// selects another) and emits N BarcodeEvent signals of the Ombrel interface
// with the payload the simulated service sends for scanner ID of FILE, label
// i for the i-th event. Like the service, it emits from its own loop, a chunk
// at a time and only while nothing is waiting to go out, so the bus sets the
// pace. Prints "sent N SECONDS cpu CPU_SECONDS" when the last signal has
// left, then exits.

#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombreld/sim/sim_backend.h"

namespace {

constexpr char kUsage[] =
    "Usage: tavrin-bench-emitter --scanners FILE --id ID --count N [--type CODE]\n";
constexpr char kBusName[] = "org.tavrin.BenchEmitter";
constexpr char kObjectPath[] = "/org/tavrin/BenchEmitter";
constexpr char kInterface[] = "org.ombrel.Ombrel1";
constexpr int kChunk = 256;

// Waits for the connection's descriptor, or until its own timeout.
void Wait(sdbus::IConnection& connection) {
  const sdbus::IConnection::PollData data = connection.getEventLoopPollData();
  pollfd fd{data.fd, data.events, 0};
  if (poll(&fd, 1, data.getPollTimeout()) < 0 && errno != EINTR) {
    throw std::runtime_error("poll failed");
  }
}

bool OutputPending(const sdbus::IConnection& connection) {
  return (connection.getEventLoopPollData().events & POLLOUT) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scanners_file;
  long id = -1;
  long count = -1;
  long type = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--scanners") {
      scanners_file = value;
    } else if (option == "--id") {
      id = std::strtol(value, nullptr, 10);
    } else if (option == "--count") {
      count = std::strtol(value, nullptr, 10);
    } else if (option == "--type") {
      type = std::strtol(value, nullptr, 10);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (argc % 2 == 0 || scanners_file.empty() || id < 0 || count < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  try {
    const SimBackend backend = SimBackend::FromFile(scanners_file);
    auto connection = sdbus::createSystemBusConnection(kBusName);
    auto object = sdbus::createObject(*connection, kObjectPath);
    object->registerSignal(kInterface, "BarcodeEvent", "ns");
    object->finishRegistration();

    const auto start = std::chrono::steady_clock::now();
    ServiceEvent event;
    for (long next = 1; next <= count;) {
      while (connection->processPendingRequest()) {
      }
      if (OutputPending(*connection)) {
        Wait(*connection);
        continue;
      }
      for (int i = 0; i < kChunk && next <= count; ++i, ++next) {
        const std::string label = std::to_string(next);
        if (backend.Scan(static_cast<int16_t>(id),
                         std::vector<uint8_t>(label.begin(), label.end()),
                         static_cast<int32_t>(type), &event) != 0) {
          std::fprintf(stderr, "tavrin-bench-emitter: no scanner %ld in %s\n", id,
                       scanners_file.c_str());
          return 1;
        }
        object->emitSignal("BarcodeEvent")
            .onInterface(kInterface)
            .withArguments(event.event_type, event.xml);
      }
    }
    while (OutputPending(*connection)) {
      Wait(*connection);
      while (connection->processPendingRequest()) {
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("sent %ld %.6f cpu %.6f\n", count, took.count(),
                static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
  } catch (const sdbus::Error& error) {
    std::fprintf(stderr, "tavrin-bench-emitter: %s: %s\n", error.getName().c_str(),
                 error.getMessage().c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavrin-bench-emitter: %s\n", error.what());
    return 1;
  }
  return 0;
}
