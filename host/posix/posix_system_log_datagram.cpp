#include "host/posix/posix_system_log_datagram.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr const char* kSystemLogSocket = "/dev/log";
constexpr const char* kIdentifier = "tavrin";

class SystemLogSocket {
 public:
  ~SystemLogSocket() { Close(); }

  // One datagram; one new connection and a second try when the first send
  // fails (the system log daemon was restarted and its socket made anew).
  void Send(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Connect()) return;
      ssize_t sent;
      do {
        sent = send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent >= 0) return;
      Close();
    }
  }

 private:
  bool Connect() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSystemLogSocket, sizeof address.sun_path - 1);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace

void SendToSystemLog(int severity, const std::string& text) noexcept {
  try {
    static SystemLogSocket socket;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // RFC 3164's TIMESTAMP: "Mmm dd hh:mm:ss", the day padded with a space.
    std::strftime(stamp, sizeof stamp, "%b %e %T", &local);
    char header[96];
    std::snprintf(header, sizeof header, "<%d>%s %s[%d]: ", LOG_DAEMON | severity, stamp,
                  kIdentifier, static_cast<int>(getpid()));
    socket.Send(header + text);
  } catch (...) {
    // Out of memory while building the message: the line is dropped.
  }
}
