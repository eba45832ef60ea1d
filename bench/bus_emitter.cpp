// tavrin-bench-emitter: the reference sender of the event-path benchmark.
//
//   tavrin-bench-emitter --scanners FILE --id ID --count N [--type CODE]
//                        [--rate EVENTS_PER_SECOND] [--stamp] [--name NAME --path PATH]
//                        [--settle SECONDS]
//
// Owns NAME (default org.tavrin.BenchEmitter) on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS selects another) and emits N BarcodeEvent signals
// of the Ombrel interface at PATH (default /org/tavrin/BenchEmitter) with the
// payload the simulated service sends for scanner ID of FILE, label i for the
// i-th event. Like the service, it emits from its own loop, a chunk at a time
// and only while nothing is waiting to go out, so the bus sets the pace.
//
// With --rate, the events go out at that fixed rate instead (event i is due
// i / rate seconds after the first; one that is late goes at once), and with
// --stamp each label is the wall-clock time in nanoseconds since 1970 taken
// just before the event is made, so a receiver can tell each event's
// latency. --settle waits that long after taking the name before the first
// event, answering calls meanwhile (a client that sees a new owner of the
// name may call it). Prints "sent N SECONDS cpu CPU_SECONDS" when the last
// signal has left, then exits.

#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombreld/sim/sim_backend.h"

namespace {

constexpr char kUsage[] =
    "Usage: tavrin-bench-emitter --scanners FILE --id ID --count N [--type CODE]\n"
    "                            [--rate EVENTS_PER_SECOND] [--stamp] [--name NAME --path PATH]\n"
    "                            [--settle SECONDS]\n";
constexpr char kBusName[] = "org.tavrin.BenchEmitter";
constexpr char kObjectPath[] = "/org/tavrin/BenchEmitter";
constexpr char kInterface[] = "org.ombrel.Ombrel1";
constexpr int kChunk = 256;

// Waits for the connection's descriptor, or until its own timeout, or until
// `until` when that comes first.
void Wait(sdbus::IConnection& connection,
          std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  const sdbus::IConnection::PollData data = connection.getEventLoopPollData();
  pollfd fd{data.fd, data.events, 0};
  int timeout_ms = data.getPollTimeout();
  std::optional<timespec> timeout;
  if (timeout_ms >= 0) timeout = timespec{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  if (until) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               *until - std::chrono::steady_clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    if (!timeout || ns < timeout->tv_sec * 1000000000LL + timeout->tv_nsec) {
      timeout = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
  }
  if (ppoll(&fd, 1, timeout ? &*timeout : nullptr, nullptr) < 0 && errno != EINTR) {
    throw std::runtime_error("poll failed");
  }
}

void Serve(sdbus::IConnection& connection) {
  while (connection.processPendingRequest()) {
  }
}

std::string NowNanoseconds() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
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
  double rate = 0;
  double settle_seconds = 0;
  bool stamp = false;
  std::string bus_name = kBusName;
  std::string object_path = kObjectPath;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--stamp") {
      stamp = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const char* value = argv[i + 1];
    if (option == "--rate") {
      rate = std::strtod(value, nullptr);
    } else if (option == "--settle") {
      settle_seconds = std::strtod(value, nullptr);
    } else if (option == "--name") {
      bus_name = value;
    } else if (option == "--path") {
      object_path = value;
    } else if (option == "--scanners") {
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
  if (scanners_file.empty() || id < 0 || count < 0 || rate < 0 || settle_seconds < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  try {
    const SimBackend backend = SimBackend::FromFile(scanners_file);
    auto connection = sdbus::createSystemBusConnection(bus_name);
    auto object = sdbus::createObject(*connection, object_path);
    object->registerSignal(kInterface, "BarcodeEvent", "ns");
    object->finishRegistration();

    const auto settled = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(settle_seconds));
    while (std::chrono::steady_clock::now() < settled) {
      Serve(*connection);
      Wait(*connection, settled);
    }

    const auto start = std::chrono::steady_clock::now();
    const auto due = [&](long i) {
      return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(i - 1) / rate));
    };
    ServiceEvent event;
    for (long next = 1; next <= count;) {
      Serve(*connection);
      if (rate > 0 && std::chrono::steady_clock::now() < due(next)) {
        Wait(*connection, due(next));
        continue;
      }
      if (OutputPending(*connection)) {
        Wait(*connection);
        continue;
      }
      const int chunk = rate > 0 ? 1 : kChunk;
      for (int i = 0; i < chunk && next <= count; ++i, ++next) {
        const std::string label = stamp ? NowNanoseconds() : std::to_string(next);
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
