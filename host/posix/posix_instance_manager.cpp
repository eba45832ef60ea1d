#include "host/posix/posix_instance_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>

// The agent's complete type: CreateAgent hands out (and may destroy) an
// owning pointer to it. Only the factory constructs one.
#include "src/tavrin.h"

#include "host/system_log.h"

namespace {

std::string ErrnoText(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);  // Linux closes the descriptor even on EINTR.
}

// Both console descriptors follow `from`; retried on EINTR only.
bool Redirect(int from, int to) {
  int result;
  do {
    result = ::dup2(from, to);
  } while (result < 0 && errno == EINTR);
  return result >= 0;
}

// Whatever sits in the standard streams' buffers belongs to the state that
// was current when it was written.
void FlushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

SessionLockLocation DefaultSessionLockLocation() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is invalid by the variable's own contract.
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    return SessionLockLocation{runtime_dir, false};
  }
  return SessionLockLocation{"/tmp/tavrin-" + std::to_string(::geteuid()), true};
}

SessionLock::SessionLock(SessionLockLocation location) : location_(std::move(location)) {}

SessionLock::~SessionLock() { Release(); }

void SessionLock::Release() {
  CloseFd(fd_);
  fd_ = -1;
}

SessionLock::Outcome SessionLock::TryAcquire(std::string* error) {
  if (held()) return Outcome::kAcquired;
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  const std::string& dir = location_.directory;

  if (location_.private_directory && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = ErrnoText("cannot create directory", dir, errno);
    return Outcome::kUnavailable;
  }
  // O_NOFOLLOW: a link planted in place of the private directory is refused
  // rather than followed to wherever it points.
  int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (location_.private_directory) dir_flags |= O_NOFOLLOW;
  const int dir_fd = ::open(dir.c_str(), dir_flags);
  if (dir_fd < 0) {
    why = ErrnoText("cannot open directory", dir, errno);
    return Outcome::kUnavailable;
  }
  if (location_.private_directory) {
    struct stat info;
    if (::fstat(dir_fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
      CloseFd(dir_fd);
      why = "directory " + dir + " is not private to this user (owner and mode 0700 required)";
      return Outcome::kUnavailable;
    }
  }

  // O_NOFOLLOW refuses a link planted as the lock file; O_NONBLOCK keeps a
  // planted FIFO from stalling the open (the type check below refuses it).
  const int fd = ::openat(dir_fd, kSessionLockName,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  const int open_errno = errno;
  CloseFd(dir_fd);
  const std::string path = dir + "/" + kSessionLockName;
  if (fd < 0) {
    why = ErrnoText("cannot open lock file", path, open_errno);
    return Outcome::kUnavailable;
  }
  // Owner checked in every location: in a runtime directory that others can
  // write to, another user's file (held by them) would otherwise refuse
  // every start.
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    CloseFd(fd);
    why = "lock file " + path + " is not a regular file of this user";
    return Outcome::kUnavailable;
  }

  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int lock_errno = errno;
    CloseFd(fd);
    if (lock_errno == EWOULDBLOCK) return Outcome::kHeldElsewhere;
    why = ErrnoText("cannot lock", path, lock_errno);
    return Outcome::kUnavailable;
  }
  fd_ = fd;
  return Outcome::kAcquired;
}

PosixInstanceManager::PosixInstanceManager(AgentFactory make_agent)
    : make_agent_(std::move(make_agent)) {}

PosixInstanceManager::~PosixInstanceManager() {
  ShowConsole(true);
  lock_.reset();
}

std::unique_ptr<Tavrin> PosixInstanceManager::CreateAgent() {
  if (IsAnotherInstanceRunning()) throw std::runtime_error("Application already running.");
  return make_agent_();
}

bool PosixInstanceManager::IsAnotherInstanceRunning() {
  if (lock_ != nullptr) return false;
  auto lock = std::make_unique<SessionLock>(DefaultSessionLockLocation());
  std::string why;
  switch (lock->TryAcquire(&why)) {
    case SessionLock::Outcome::kAcquired:
      lock_ = std::move(lock);
      return false;
    case SessionLock::Outcome::kHeldElsewhere:
      return true;
    case SessionLock::Outcome::kUnavailable:
      break;
  }
  // As when the named lock cannot be created at all: run without it, but
  // say so, also where it is seen while the console is hidden.
  const std::string text = "Running without the single-instance lock: " + why;
  std::fprintf(stderr, "tavrin: %s\n", text.c_str());
  std::fflush(stderr);
  WriteSystemLogError(text);
  return false;
}

void PosixInstanceManager::ShowConsole(bool show) {
  if (show) {
    if (saved_stdout_ < 0) return;
    FlushStandardStreams();
    Redirect(saved_stdout_, STDOUT_FILENO);
    Redirect(saved_stderr_, STDERR_FILENO);
    CloseFd(saved_stdout_);
    CloseFd(saved_stderr_);
    saved_stdout_ = saved_stderr_ = -1;
    return;
  }
  if (saved_stdout_ >= 0) return;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || err < 0) {
    CloseFd(out);
    CloseFd(err);
    CloseFd(null_fd);
    return;
  }
  FlushStandardStreams();
  saved_stdout_ = out;
  saved_stderr_ = err;
  Redirect(null_fd, STDOUT_FILENO);
  Redirect(null_fd, STDERR_FILENO);
  CloseFd(null_fd);
}
