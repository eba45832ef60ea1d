// tavrin-bench-line-watcher: when each barcode line reaches the log file.
//
//   tavrin-bench-line-watcher --file LOG --count N --out FILE [--idle SECONDS]
//
// Watches LOG (which must exist) with inotify from its current end on, and
// for every complete line that holds "; Data: STAMP;" records the wall-clock
// time at which it found the line, in nanoseconds since 1970. Prints "ready"
// once watching. After N such lines, or when LOG has not changed for SECONDS
// (default 15), writes "STAMP TIME" lines to FILE in the order found and
// exits (status 0 when N lines were found, 3 otherwise).
//
// Run it at real-time priority (chrt) so that the moment it reads the clock
// is the moment the line was written, not when a busy machine got round to
// scheduling it. The log file must not rotate during the run.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char kUsage[] =
    "Usage: tavrin-bench-line-watcher --file LOG --count N --out FILE [--idle SECONDS]\n";
constexpr char kMarker[] = "; Data: ";

long long NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::string out_file;
  long count = -1;
  long idle_seconds = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--file") {
      file = value;
    } else if (option == "--out") {
      out_file = value;
    } else if (option == "--count") {
      count = std::strtol(value, nullptr, 10);
    } else if (option == "--idle") {
      idle_seconds = std::strtol(value, nullptr, 10);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (argc % 2 == 0 || file.empty() || out_file.empty() || count < 1 || idle_seconds < 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  const int log = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int watch = inotify_init1(IN_CLOEXEC);
  if (log < 0 || watch < 0 || inotify_add_watch(watch, file.c_str(), IN_MODIFY) < 0) {
    std::fprintf(stderr, "tavrin-bench-line-watcher: %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  off_t offset = lseek(log, 0, SEEK_END);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::pair<std::string, long long>> found;
  found.reserve(static_cast<size_t>(count));
  std::string pending;  // the start of a line not yet complete
  char events[4096];
  char buffer[65536];
  while (static_cast<long>(found.size()) < count) {
    pollfd fd{watch, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(idle_seconds * 1000));
    if (ready == 0) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (read(watch, events, sizeof events) < 0 && errno != EAGAIN && errno != EINTR) break;
    for (;;) {
      const ssize_t n = pread(log, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      const long long now = NowNanoseconds();
      offset += n;
      pending.append(buffer, static_cast<size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::size_t at = pending.find(kMarker, start);
        if (at == std::string::npos || at > end) continue;
        const std::size_t digits = at + sizeof kMarker - 1;
        const std::size_t stop = pending.find(';', digits);
        if (stop == std::string::npos || stop > end) continue;
        found.emplace_back(pending.substr(digits, stop - digits), now);
      }
      pending.erase(0, start);
    }
  }

  std::FILE* out = std::fopen(out_file.c_str(), "w");
  if (out == nullptr) {
    std::perror(out_file.c_str());
    return 1;
  }
  for (const auto& [stamp, time] : found) std::fprintf(out, "%s %lld\n", stamp.c_str(), time);
  if (std::fclose(out) != 0) return 1;
  return static_cast<long>(found.size()) >= count ? 0 : 3;
}
