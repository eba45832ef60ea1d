#ifndef TAVRIN_TESTS_E2E_E2E_SUPPORT_H_
#define TAVRIN_TESTS_E2E_E2E_SUPPORT_H_

// Real processes for the end-to-end tests: a private dbus-daemon at a fixed
// unix:path address, ombreld with simulated scanners, tavrin in its own
// working directory with its own XDG_RUNTIME_DIR, and ombrelctl. Nothing here
// touches the machine's own buses or the user's runtime directory.
//
// Waiting is always for a condition (a log line, a socket, a process end)
// with a generous deadline; no test asserts how long anything took.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// A limit for waiting on a condition on a shared, noisy machine (and in a
// sanitizer build); never an expected duration.
constexpr std::chrono::seconds kDeadline{90};

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(25)) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The configuration of a private bus of `type` ("session" or "system") at a
// fixed unix:path address (a restarted daemon comes back at the same one);
// `body` holds its policies, includes and limits.
inline std::string BusConfigText(const std::string& type, const std::filesystem::path& socket,
                                 const std::string& body) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>" + type + "</type><listen>unix:path=" + socket.string() +
         "</listen><auth>EXTERNAL</auth>" + body + "</busconfig>\n";
}

// A private bus that lets every connection own, call and receive everything.
// `limits` are extra <limit> elements, if a test needs them.
inline void WriteBusConfig(const std::filesystem::path& path,
                           const std::filesystem::path& socket,
                           const std::string& limits = std::string()) {
  WriteText(path, BusConfigText("session", socket,
                                "<policy context=\"default\">"
                                "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>" +
                                    limits));
}

// A TCP port on loopback that nothing listens on right now (another process
// may still take it before the caller binds it).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessEnd {
  bool exited = false;
  int exit_code = -1;
  bool signaled = false;
  int signal = 0;
};

inline ProcessEnd DecodeWaitStatus(int status) {
  ProcessEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signaled = true;
    end.signal = WTERMSIG(status);
  }
  return end;
}

// How a process is started.
struct Launch {
  std::vector<std::string> argv;
  std::filesystem::path working_dir;               // empty: the test's own
  std::map<std::string, std::string> environment;  // added to or replacing ours
  std::filesystem::path output;                    // standard output and error
  bool stdin_pipe = false;                         // else /dev/null
  int stdout_fd = -1;  // when set, standard output goes there instead of `output`
};

// One child process. Its termination signals start with their default
// action and unblocked, whatever the test runner inherited (a background job
// of a shell ignores SIGINT and SIGQUIT). Killed and reaped when the object
// goes.
class Process {
 public:
  explicit Process(const Launch& launch) : output_(launch.output) {
    std::vector<std::string> env_text;
    std::map<std::string, std::string> overrides = launch.environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (overrides.count(name) == 0) env_text.push_back(entry);
    }
    for (const auto& [name, value] : overrides) env_text.push_back(name + "=" + value);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_text = launch.argv;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = launch.working_dir.string();
    const std::string out = launch.output.string();

    int stdin_fds[2] = {-1, -1};
    if (launch.stdin_pipe && ::pipe2(stdin_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPWR, SIGPIPE}) {
        ::sigaction(sig, &default_action, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      const int in = launch.stdin_pipe ? stdin_fds[0] : ::open("/dev/null", O_RDONLY);
      const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || log < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(launch.stdout_fd >= 0 ? launch.stdout_fd : log, 1);
      ::dup2(log, 2);
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(127);
    }
    if (launch.stdin_pipe) {
      ::close(stdin_fds[0]);
      stdin_ = stdin_fds[1];
    }
  }
  ~Process() {
    CloseStdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }
  void WriteStdin(const std::string& text) const {
    if (stdin_ >= 0) {
      [[maybe_unused]] ssize_t n = ::write(stdin_, text.data(), text.size());
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // True once the process has ended (and then `end()` tells how).
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    end_ = DecodeWaitStatus(status);
    pid_ = -1;
    return true;
  }
  ProcessEnd Wait() {
    if (pid_ > 0) {
      int status = 0;
      pid_t result;
      do {
        result = ::waitpid(pid_, &status, 0);
      } while (result < 0 && errno == EINTR);
      if (result == pid_) end_ = DecodeWaitStatus(status);
      pid_ = -1;
    }
    return end_;
  }
  // Waits for the end within the deadline; kills the process if it overstays.
  bool WaitForEnd() {
    const bool ended = WaitUntil([&] { return Ended(); });
    if (!ended) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    return ended;
  }
  const ProcessEnd& end() const { return end_; }
  std::string Output() const { return ReadText(output_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::filesystem::path output_;
  ProcessEnd end_;
};

}  // namespace e2e

#endif  // TAVRIN_TESTS_E2E_E2E_SUPPORT_H_
