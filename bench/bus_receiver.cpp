// tavrin-bench-receiver: the reference receiver of the event-path benchmark,
// and the clock that marks when the bus delivered each event.
//
//   tavrin-bench-receiver --sender NAME --count N --out FILE [--path PATH] [--idle SECONDS]
//                         [--stamps] [--write LOG --line-bytes B]
//
// Subscribes to the BarcodeEvent signals that NAME sends on the Ombrel
// interface at PATH (default /org/ombrel/Ombrel1) on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS selects another), prints
// "ready" once subscribed, and records the wall-clock time of each signal's
// arrival, in nanoseconds since 1970, doing nothing else with it. After N
// signals, or when none has come for a whole period of SECONDS (default 20),
// it writes the times to FILE, one a line in arrival
// order, prints "received K cpu SECONDS" (its own CPU time until the last event, the
// writing of FILE left out) and exits (status 0 when K = N, 3 otherwise).
//
// With --stamps, each line of FILE is "STAMP TIME" instead: STAMP is the
// event's label (tavrin-bench-emitter --stamp puts its send time there), read
// from the event's datalabel after the run, so the receiving path itself
// only keeps a copy of the text.
//
// With --write, it is the writing reference: for each event it also writes
// one line to LOG (opened for appending, created when missing) with one
// write(2), as a logger that flushes every line does: "; Data: LABEL;" at the
// end of B bytes of filler, so B + the label's length in all, the label read
// from the event's datalabel. That is the least a receiver that keeps every
// event's line on disk at once can do: read the event, put its label in a
// line, make the system call.

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kUsage[] =
    "Usage: tavrin-bench-receiver --sender NAME --count N --out FILE [--path PATH] [--idle SECONDS]\n"
    "                             [--stamps] [--write LOG --line-bytes B]\n";
constexpr char kObjectPath[] = "/org/ombrel/Ombrel1";
constexpr char kInterface[] = "org.ombrel.Ombrel1";

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends the label of a barcode event's XML to `label`: its datalabel's
// "0x.." codes as bytes.
void AppendLabel(const std::string& xml, std::string& label) {
  constexpr char kOpen[] = "<datalabel>";
  const std::size_t start = xml.find(kOpen);
  if (start == std::string::npos) return;
  const std::size_t end = xml.find('<', start + sizeof kOpen - 1);
  const char* p = xml.c_str() + start + sizeof kOpen - 1;
  const char* const stop = xml.c_str() + (end == std::string::npos ? xml.size() : end);
  while (p < stop) {
    char* after = nullptr;
    const long code = std::strtol(p, &after, 16);
    if (after == p) break;
    label.push_back(static_cast<char>(code));
    p = after;
  }
}

std::string Label(const std::string& xml) {
  std::string label;
  AppendLabel(xml, label);
  return label;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sender;
  std::string out_file;
  std::string object_path = kObjectPath;
  long count = -1;
  long idle_seconds = 20;
  bool stamps = false;
  std::string write_file;
  long line_bytes = -1;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--stamps") {
      stamps = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const char* value = argv[i + 1];
    if (option == "--sender") {
      sender = value;
    } else if (option == "--path") {
      object_path = value;
    } else if (option == "--count") {
      count = std::strtol(value, nullptr, 10);
    } else if (option == "--out") {
      out_file = value;
    } else if (option == "--idle") {
      idle_seconds = std::strtol(value, nullptr, 10);
    } else if (option == "--write") {
      write_file = value;
    } else if (option == "--line-bytes") {
      line_bytes = std::strtol(value, nullptr, 10);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  constexpr char kMarker[] = "; Data: ";
  if (sender.empty() || out_file.empty() || count < 1 || idle_seconds < 1 ||
      write_file.empty() != (line_bytes < 0) ||
      (line_bytes >= 0 && line_bytes < static_cast<long>(sizeof kMarker) + 1)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  int log = -1;
  // The line as far as the label: filler, then the marker the line watcher
  // looks for. The label and ";\n" follow it for each event.
  std::string line;
  std::size_t head = 0;
  if (!write_file.empty()) {
    log = open(write_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      std::perror(write_file.c_str());
      return 1;
    }
    head = static_cast<std::size_t>(line_bytes) - 2;
    line.assign(head - (sizeof kMarker - 1), 'x');
    line += kMarker;
    line.reserve(head + 256);
  }

  // Written only by the loop thread; `received` is read by the watchdog.
  std::vector<int64_t> times(static_cast<size_t>(count));
  std::vector<std::string> texts(stamps ? static_cast<size_t>(count) : 0);
  std::atomic<long> received{0};
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, sender, object_path);
    proxy->uponSignal("BarcodeEvent")
        .onInterface(kInterface)
        .call([&](int16_t /*event_type*/, const std::string& xml) {
          const long index = received.load(std::memory_order_relaxed);
          if (index >= count) return;
          times[static_cast<size_t>(index)] = NowNanoseconds();
          if (stamps) texts[static_cast<size_t>(index)] = xml;
          if (log >= 0) {
            line.resize(head);
            AppendLabel(xml, line);
            line += ";\n";
            if (write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
              std::perror("tavrin-bench-receiver: write");
            }
          }
          received.store(index + 1, std::memory_order_relaxed);
          if (index + 1 == count) connection->leaveEventLoop();
        });
    proxy->finishRegistration();

    // Ends the loop when the signals stop coming. It wakes once per idle
    // period only, so an idle receiver stays a quiet reference.
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
      long seen = -1;
      std::unique_lock<std::mutex> lock(done_mutex);
      while (!done_changed.wait_for(lock, std::chrono::seconds(idle_seconds), [&] { return done; })) {
        const long now_received = received.load();
        if (now_received == seen) {
          connection->leaveEventLoop();
          return;
        }
        seen = now_received;
      }
    });

    std::printf("ready\n");
    std::fflush(stdout);
    connection->enterEventLoop();
    {
      std::lock_guard<std::mutex> lock(done_mutex);
      done = true;
    }
    done_changed.notify_all();
    watchdog.join();
  } catch (const sdbus::Error& error) {
    std::fprintf(stderr, "tavrin-bench-receiver: %s: %s\n", error.getName().c_str(),
                 error.getMessage().c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavrin-bench-receiver: %s\n", error.what());
    return 1;
  }

  if (log >= 0) close(log);
  const long total = received.load();
  // Taken before the times are written out: that is not receiving work.
  const double cpu_seconds = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
  std::FILE* out = std::fopen(out_file.c_str(), "w");
  if (out == nullptr) {
    std::perror(out_file.c_str());
    return 1;
  }
  for (long i = 0; i < total; ++i) {
    if (stamps) {
      std::fprintf(out, "%s %lld\n", Label(texts[i]).c_str(), static_cast<long long>(times[i]));
    } else {
      std::fprintf(out, "%lld\n", static_cast<long long>(times[i]));
    }
  }
  const bool written = std::fclose(out) == 0;
  std::printf("received %ld cpu %.6f\n", total,
              cpu_seconds);
  if (!written) return 1;
  return total == count ? 0 : 3;
}
