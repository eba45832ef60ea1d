// tavrin-bench-line-watcher: when each barcode line reaches the log file.
//
//   tavrin-bench-line-watcher --file LOG --out FILE [--file LOG --out FILE ...]
//                             --count N [--idle SECONDS]
//
// Watches each LOG (which must exist) with inotify from its current end on,
// and for every complete line that holds "; Data: STAMP;" records the
// wall-clock time at which it found the line, in nanoseconds since 1970.
// Prints "ready" once watching. After N such lines in every LOG, or when no
// LOG has changed for SECONDS (default 15), writes "STAMP TIME" lines to the
// FILE that follows each LOG, in the order found, and exits (status 0 when N
// lines were found in every LOG, 3 otherwise). One process watches all of
// them, so that the lines of two writers are found by the same means.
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
    "Usage: tavrin-bench-line-watcher --file LOG --out FILE [--file LOG --out FILE ...]\n"
    "                                 --count N [--idle SECONDS]\n";
constexpr char kMarker[] = "; Data: ";

long long NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One watched file and what was found in it.
struct Watched {
  std::string file;
  std::string out_file;
  int fd = -1;
  off_t offset = 0;
  std::string pending;  // the start of a line not yet complete
  std::vector<std::pair<std::string, long long>> found;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Watched> watched;
  long count = -1;
  long idle_seconds = 15;
  bool pairs_complete = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--file") {
      watched.emplace_back();
      watched.back().file = value;
      pairs_complete = false;
    } else if (option == "--out" && !watched.empty() && !pairs_complete) {
      watched.back().out_file = value;
      pairs_complete = true;
    } else if (option == "--count") {
      count = std::strtol(value, nullptr, 10);
    } else if (option == "--idle") {
      idle_seconds = std::strtol(value, nullptr, 10);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (argc % 2 == 0 || watched.empty() || !pairs_complete || count < 1 || idle_seconds < 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) {
    std::fprintf(stderr, "tavrin-bench-line-watcher: inotify: %s\n", std::strerror(errno));
    return 1;
  }
  for (Watched& w : watched) {
    w.fd = open(w.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (w.fd < 0 || inotify_add_watch(watch, w.file.c_str(), IN_MODIFY) < 0) {
      std::fprintf(stderr, "tavrin-bench-line-watcher: %s: %s\n", w.file.c_str(),
                   std::strerror(errno));
      return 1;
    }
    w.offset = lseek(w.fd, 0, SEEK_END);
    w.found.reserve(static_cast<size_t>(count));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  auto all_found = [&] {
    for (const Watched& w : watched) {
      if (static_cast<long>(w.found.size()) < count) return false;
    }
    return true;
  };
  char events[4096];
  char buffer[65536];
  while (!all_found()) {
    pollfd fd{watch, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(idle_seconds * 1000));
    if (ready == 0) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (read(watch, events, sizeof events) < 0 && errno != EAGAIN && errno != EINTR) break;
    for (Watched& w : watched) {
      for (;;) {
        const ssize_t n = pread(w.fd, buffer, sizeof buffer, w.offset);
        if (n <= 0) break;
        const long long now = NowNanoseconds();
        w.offset += n;
        std::string& pending = w.pending;
        pending.append(buffer, static_cast<size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
          const std::size_t at = pending.find(kMarker, start);
          if (at == std::string::npos || at > end) continue;
          const std::size_t digits = at + sizeof kMarker - 1;
          const std::size_t stop = pending.find(';', digits);
          if (stop == std::string::npos || stop > end) continue;
          w.found.emplace_back(pending.substr(digits, stop - digits), now);
        }
        pending.erase(0, start);
      }
    }
  }

  bool written = true;
  for (const Watched& w : watched) {
    std::FILE* out = std::fopen(w.out_file.c_str(), "w");
    if (out == nullptr) {
      std::perror(w.out_file.c_str());
      return 1;
    }
    for (const auto& [stamp, time] : w.found) std::fprintf(out, "%s %lld\n", stamp.c_str(), time);
    written = std::fclose(out) == 0 && written;
  }
  if (!written) return 1;
  return all_found() ? 0 : 3;
}
