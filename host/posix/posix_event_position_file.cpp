/*
 * Stores and reloads a three-line position record. Reading takes in a bounded amount of text,
 * checks its exact layout and fills the caller's record only when every part passes. Writing
 * builds the same layout in a sibling file, syncs it and renames it over the old one.
 * DefaultEventPositionPath chooses the path and may make its directories, which the writer needs
 * to find in place.
 */
#include "host/event_position_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kHeader[] = "tavrin event position 1";
// The longest valid file has 110 bytes, newlines included: 24 for the header, 65 for a 64-digit id
// and 21 for a 20-digit number.
constexpr std::size_t kMaxFileSize = 256;

// Reads errno, so it must run before any close or unlink, which may change it.
std::string Errno(const std::string& step, const std::string& path) {
  return step + " " + path + ": " + std::strerror(errno);
}

bool IsInstanceId(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ParseSequence(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the result cannot wrap: after 1844674407370955161 a last digit
    // 5 gives UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Makes `dir` (and its parents) private to the user when missing.
bool MakeDirectories(const std::string& dir, std::string* problem) {
  // Works from the top down, as mkdir makes one level at a time: "/home/u/.local" gives "/home",
  // "/home/u", then the whole path. Starting at 1 skips the leading slash, before which the part
  // would be empty.
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *problem = Errno("cannot make the directory", part);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  return true;
}

}  // namespace

EventPositionRead ReadEventPositionFile(const std::string& path, EventPositionRecord* record,
                                        std::string* problem) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the file type test
  // then refuses. O_NOFOLLOW makes a link at the path an open error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return EventPositionRead::kMissing;
    *problem = Errno("cannot open", path);
    return EventPositionRead::kUnreadable;
  }
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    *problem = path + " is not a regular file";
    return EventPositionRead::kUnreadable;
  }
  char buffer[kMaxFileSize + 1];
  ssize_t n = 0;
  // Stops at the end of the file or once the text is over the limit, so a huge file is refused
  // without being loaded.
  while (text.size() <= kMaxFileSize &&
         (n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      *problem = Errno("cannot read", path);
      ::close(fd);
      return EventPositionRead::kUnreadable;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string header = std::string(kHeader) + "\n";
  const std::size_t instance_end = text.find('\n', header.size());
  // The npos case is kept apart because npos + 1 wraps to 0 and would search from the start of the
  // text.
  const std::size_t sequence_end =
      instance_end == std::string::npos ? std::string::npos : text.find('\n', instance_end + 1);
  EventPositionRecord parsed;
  // The order matters: a found sequence_end proves that both newlines exist, so the substr
  // positions after it are valid. It must also be the last byte, so nothing may follow the third
  // line.
  if (text.size() > kMaxFileSize || text.compare(0, header.size(), header) != 0 ||
      sequence_end == std::string::npos || sequence_end + 1 != text.size() ||
      !IsInstanceId(parsed.instance_id =
                        text.substr(header.size(), instance_end - header.size())) ||
      !ParseSequence(text.substr(instance_end + 1, sequence_end - instance_end - 1),
                     &parsed.sequence)) {
    *problem = path + " does not hold a position (" + std::to_string(text.size()) + " bytes)";
    return EventPositionRead::kUnreadable;
  }
  *record = std::move(parsed);
  return EventPositionRead::kLoaded;
}

bool WriteEventPositionFile(const std::string& path, const EventPositionRecord& record,
                            std::string* problem) {
  const std::string text = std::string(kHeader) + "\n" + record.instance_id + "\n" +
                           std::to_string(record.sequence) + "\n";
  const std::string temporary = path + ".new";
  // A temporary left by a crash is ours to replace; a link there is not
  // followed (unlink removes the link itself, O_EXCL refuses a new one).
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    *problem = Errno("cannot remove", temporary);
    return false;
  }
  const int fd = ::open(temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *problem = Errno("cannot create", temporary);
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *problem = Errno("cannot write", temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // Synced before the rename; otherwise a power loss could leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) {
    *problem = Errno("cannot sync", temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    *problem = Errno("cannot rename " + temporary + " to", path);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself survives a power loss once the directory is synced.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a directory that cannot be opened or synced does not
  // turn the result into a failure.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

std::string DefaultEventPositionPath(std::string* problem) {
  const char* state = std::getenv("STATE_DIRECTORY");
  if (state != nullptr && *state != '\0') {
    std::string dir(state);
    dir = dir.substr(0, dir.find(':'));  // systemd lists several as a:b
    return dir + "/event-position";
  }
  std::string dir;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // A relative value is passed over like an unset one, so the position never depends on the
  // working directory in these two cases.
  if (xdg != nullptr && xdg[0] == '/') {
    dir = std::string(xdg) + "/tavrin";
  } else if (home != nullptr && home[0] == '/') {
    dir = std::string(home) + "/.local/state/tavrin";
  } else {
    *problem = "neither STATE_DIRECTORY, XDG_STATE_HOME nor HOME is set";
    return "";
  }
  if (!MakeDirectories(dir, problem)) return "";
  return dir + "/event-position";
}
