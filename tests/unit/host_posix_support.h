#ifndef TAVRIN_TESTS_UNIT_HOST_POSIX_SUPPORT_H_
#define TAVRIN_TESTS_UNIT_HOST_POSIX_SUPPORT_H_

// Child processes, pipes and scratch directories for the host tests. Every
// wait here ends on an event (a byte, end of file, a child's end), never on
// a clock: a child that dies closes its pipe ends, so no read hangs.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace host_test {

// A directory under the system's temporary directory, removed with all its
// contents when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One pipe; each side closes the end it does not use after a fork.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return read_fd_ >= 0; }
  void CloseRead() {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
  }
  void CloseWrite() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  bool WriteByte(char c) const { return ::write(write_fd_, &c, 1) == 1; }
  // The next byte, or -1 at end of file (every writer gone).
  int ReadByte() const {
    char c;
    for (;;) {
      const ssize_t n = ::read(read_fd_, &c, 1);
      if (n == 1) return static_cast<unsigned char>(c);
      if (n < 0 && errno == EINTR) continue;
      return -1;
    }
  }
  // Everything until every writer is gone.
  std::string ReadAll() const {
    std::string all;
    for (int c = ReadByte(); c >= 0; c = ReadByte()) all.push_back(static_cast<char>(c));
    return all;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Runs `body` in a forked child, whose exit status is body's result. The
// child never returns into the test framework.
inline pid_t RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 120;
    try {
      code = body();
    } catch (...) {
      code = 121;
    }
    ::_exit(code);
  }
  return pid;
}

struct ChildEnd {
  bool exited = false;
  int exit_code = -1;
  bool signaled = false;
  int signal = 0;
};

inline ChildEnd WaitForChild(pid_t pid) {
  ChildEnd end;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result != pid) return end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.exit_code = WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    end.signaled = true;
    end.signal = WTERMSIG(status);
  }
  return end;
}

}  // namespace host_test

#endif  // TAVRIN_TESTS_UNIT_HOST_POSIX_SUPPORT_H_
