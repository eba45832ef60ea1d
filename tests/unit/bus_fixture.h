#ifndef TAVRIN_TESTS_UNIT_BUS_FIXTURE_H_
#define TAVRIN_TESTS_UNIT_BUS_FIXTURE_H_

// Test support for everything that talks over D-Bus: a temporary directory,
// child processes, and a private dbus-daemon at a fixed unix:path address
// (so that a restarted daemon comes back at the same address). Nothing here
// touches the machine's own buses.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bus_test {

// Generous: the machine is shared and a sanitizer build is slow. Only ever
// a limit on waiting for a condition, never an expected duration.
constexpr std::chrono::seconds kDeadline{60};

// Polls `condition` until it holds or kDeadline passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-dbus-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process with its standard output and error in `log_file`.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& log_file) { Start(argv, log_file); }
  ~Child() { Kill(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child dies with the test process, so that a test killed midway leaves
  // no bus daemon or service behind.
  void Start(const std::vector<std::string>& argv, const std::string& log_file) {
    Kill(SIGKILL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid_ == 0) {
      // Only async-signal-safe calls from here: the test process has threads.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
      int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(126);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  bool running() const { return pid_ > 0; }
  // Sends `signal` and reaps the child; returns its wait status (-1 if none).
  int Kill(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return Wait();
  }
  // Reaps the child if it has ended; then *status is its wait status.
  bool Exited(int* status) {
    if (pid_ <= 0 || waitpid(pid_, status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  int Wait() {
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a command line through the shell; returns its exit status and output
// (standard output and error together).
struct CommandResult {
  int exit_status = -1;
  std::string output;
};
inline CommandResult RunCommand(const std::string& command_line) {
  CommandResult result;
  FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A private dbus-daemon listening on DIR/bus.sock. `policy` is the content of
// the <busconfig> besides type and address; the default allows everything.
class PrivateBus {
 public:
  static constexpr const char* kOpenPolicy =
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>";

  PrivateBus(const TempDir& dir, const std::string& type = "session",
             const std::string& policy = kOpenPolicy)
      : dir_(dir), socket_((dir.path() / "bus.sock").string()) {
    config_ = dir.Write("bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                        "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>" + type + "</type><listen>unix:path=" + socket_ +
                        "</listen><auth>EXTERNAL</auth>" + policy + "</busconfig>\n");
  }

  std::string address() const { return "unix:path=" + socket_; }
  const std::string& config() const { return config_; }

  // Starts the daemon and waits until it accepts connections.
  bool Start() {
    std::filesystem::remove(socket_);
    daemon_.Start({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config_},
                  (dir_.path() / "dbus-daemon.log").string());
    return WaitUntil([&] { return std::filesystem::exists(socket_); });
  }
  void Stop() { daemon_.Kill(SIGTERM); }
  // The daemon's own messages, for failure reports.
  std::string log() const { return ReadText((dir_.path() / "dbus-daemon.log").string()); }

 private:
  const TempDir& dir_;
  std::string socket_;
  std::string config_;
  Child daemon_;
};

}  // namespace bus_test

#endif  // TAVRIN_TESTS_UNIT_BUS_FIXTURE_H_
