#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/posix/posix_instance_manager.h"
#include "host/system_log.h"
#include "src/tavrin.h"
#include "tests/unit/host_posix_support.h"

// This test's system log: lines are kept instead of sent (linked in place of
// the host's).
namespace {
std::vector<std::string> system_log_lines;
}  // namespace
void WriteSystemLogError(const std::string& text) noexcept {
  try {
    system_log_lines.push_back(text);
  } catch (...) {
  }
}

namespace {

using host_test::ChildEnd;
using host_test::Pipe;
using host_test::RunInChild;
using host_test::ScratchDir;
using host_test::WaitForChild;
using Outcome = SessionLock::Outcome;

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets an environment variable for one scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A child process that takes the lock, reports the outcome ('A', 'H' or 'U')
// and holds it until released (by a byte or by being killed).
class LockHolder {
 public:
  explicit LockHolder(SessionLockLocation location) {
    pid_ = RunInChild([&] {
      report_.CloseRead();
      release_.CloseWrite();
      SessionLock lock(location);
      const Outcome outcome = lock.TryAcquire();
      report_.WriteByte(outcome == Outcome::kAcquired       ? 'A'
                        : outcome == Outcome::kHeldElsewhere ? 'H'
                                                             : 'U');
      release_.ReadByte();
      lock.Release();
      return 0;
    });
    report_.CloseWrite();
    release_.CloseRead();
  }
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitForChild(pid_);
    }
  }

  int Result() { return report_.ReadByte(); }
  // The holder releases the lock and ends normally.
  ChildEnd End() {
    release_.WriteByte('x');
    return Reap();
  }
  ChildEnd Kill() {
    ::kill(pid_, SIGKILL);
    return Reap();
  }

 private:
  ChildEnd Reap() {
    const ChildEnd end = WaitForChild(pid_);
    pid_ = -1;
    return end;
  }

  Pipe report_;
  Pipe release_;
  pid_t pid_ = -1;
};

TEST(SessionLockTest, AnotherProcessIsRefusedUntilTheHolderEndsOrDies) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder released the lock and ended");
    ScratchDir dir;
    const SessionLockLocation location{dir.path(), false};
    LockHolder holder(location);
    ASSERT_EQ(holder.Result(), 'A');

    SessionLock second(location);
    EXPECT_EQ(second.TryAcquire(), Outcome::kHeldElsewhere);
    EXPECT_FALSE(second.held());

    const ChildEnd end = killed ? holder.Kill() : holder.End();
    EXPECT_TRUE(killed ? end.signaled : end.exited);
    EXPECT_EQ(second.TryAcquire(), Outcome::kAcquired);
    EXPECT_TRUE(second.held());
    // Taking a held lock again changes nothing.
    EXPECT_EQ(second.TryAcquire(), Outcome::kAcquired);

    // Released in this process: another process gets it.
    second.Release();
    LockHolder next(location);
    EXPECT_EQ(next.Result(), 'A');
  }
}

TEST(SessionLockTest, PrivateDirectoryIsCreatedClosedToOthersAndReused) {
  ScratchDir dir;
  const SessionLockLocation location{dir / "private", true};
  {
    SessionLock lock(location);
    std::string error;
    ASSERT_EQ(lock.TryAcquire(&error), Outcome::kAcquired) << error;
  }
  EXPECT_EQ(ModeOf(location.directory), 0700u);
  EXPECT_EQ(ModeOf(location.directory + "/" + kSessionLockName) & 077, 0u);

  SessionLock again(location);
  EXPECT_EQ(again.TryAcquire(), Outcome::kAcquired);
}

// Places where the lock must not be taken: links planted in our way, and
// directories or files that others could control. Nothing is created through
// a link, and no open hangs.
TEST(SessionLockTest, UnsafeLocationsAreRefused) {
  struct Case {
    const char* name;
    bool private_directory;
    bool needs_root;  // changing an owner needs privileges
    // Prepares `base` and returns the lock directory; `outside` names a path
    // that must not exist afterwards.
    std::function<std::string(const ScratchDir& base)> set_up;
  };
  const std::string lock_name = kSessionLockName;
  const std::vector<Case> cases = {
      {"private directory is a link", true, false,
       [](const ScratchDir& base) {
         ::mkdir((base / "real").c_str(), 0700);
         ::symlink((base / "real").c_str(), (base / "private").c_str());
         return base / "private";
       }},
      {"lock file is a link (private directory)", true, false,
       [&](const ScratchDir& base) {
         ::mkdir((base / "private").c_str(), 0700);
         ::symlink((base / "outside").c_str(), (base / "private/" + lock_name).c_str());
         return base / "private";
       }},
      {"lock file is a link (runtime directory)", false, false,
       [&](const ScratchDir& base) {
         ::mkdir((base / "runtime").c_str(), 0700);
         ::symlink((base / "outside").c_str(), (base / "runtime/" + lock_name).c_str());
         return base / "runtime";
       }},
      {"private directory open to others", true, false,
       [](const ScratchDir& base) {
         ::mkdir((base / "private").c_str(), 0700);
         ::chmod((base / "private").c_str(), 0755);
         return base / "private";
       }},
      {"private path is a file", true, false,
       [](const ScratchDir& base) {
         std::ofstream(base / "private") << "x";
         return base / "private";
       }},
      {"lock file is a FIFO", true, false,
       [&](const ScratchDir& base) {
         ::mkdir((base / "private").c_str(), 0700);
         ::mkfifo((base / "private/" + lock_name).c_str(), 0600);
         return base / "private";
       }},
      {"private directory of another user", true, true,
       [](const ScratchDir& base) {
         ::mkdir((base / "private").c_str(), 0700);
         EXPECT_EQ(::chown((base / "private").c_str(), 65534, 65534), 0);
         return base / "private";
       }},
      {"lock file of another user (runtime directory open to others)", false, true,
       [&](const ScratchDir& base) {
         ::mkdir((base / "shared").c_str(), 01777);
         ::chmod((base / "shared").c_str(), 01777);
         std::ofstream(base / "shared/" + lock_name) << "";
         ::chmod((base / "shared/" + lock_name).c_str(), 0666);
         EXPECT_EQ(::chown((base / "shared/" + lock_name).c_str(), 65534, 65534), 0);
         return base / "shared";
       }},
      {"lock file of another user", true, true,
       [&](const ScratchDir& base) {
         ::mkdir((base / "private").c_str(), 0700);
         std::ofstream(base / "private/" + lock_name) << "";
         EXPECT_EQ(::chown((base / "private/" + lock_name).c_str(), 65534, 65534), 0);
         return base / "private";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    ScratchDir base;
    SessionLock lock(SessionLockLocation{c.set_up(base), c.private_directory});
    std::string error;
    EXPECT_EQ(lock.TryAcquire(&error), Outcome::kUnavailable);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(Exists(base / "outside"));
    EXPECT_FALSE(Exists(base / "real/" + lock_name));
  }
}

TEST(SessionLockTest, DefaultLocationIsTheRuntimeDirectoryWhenAbsolute) {
  const std::string fallback = "/tmp/tavrin-" + std::to_string(::geteuid());
  struct Case {
    const char* runtime_dir;  // nullptr: unset
    std::string directory;
    bool private_directory;
  };
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000", false},
      {nullptr, fallback, true},
      {"", fallback, true},
      {"run/user/1000", fallback, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime_dir == nullptr ? "(unset)" : c.runtime_dir);
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
    const SessionLockLocation location = DefaultSessionLockLocation();
    EXPECT_EQ(location.directory, c.directory);
    EXPECT_EQ(location.private_directory, c.private_directory);
  }
}

TEST(PosixInstanceManagerTest, SecondInstanceIsRefusedWithoutCreatingAnAgent) {
  ScratchDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  int agents_made = 0;
  auto make_agent = [&agents_made]() -> std::unique_ptr<Tavrin> {
    ++agents_made;
    return nullptr;
  };

  auto first = std::make_unique<PosixInstanceManager>(make_agent);
  EXPECT_TRUE(first->CreateAgent() == nullptr);
  EXPECT_EQ(agents_made, 1);

  // 0: refused with the right text and no agent; 1: wrong text; 2: not
  // refused; 3: an agent was made.
  auto second_instance = [&] {
    return WaitForChild(RunInChild([&] {
      agents_made = 0;
      PosixInstanceManager second(make_agent);
      try {
        second.CreateAgent();
      } catch (const std::exception& e) {
        if (agents_made != 0) return 3;
        return std::string(e.what()) == "Application already running." ? 0 : 1;
      }
      return 2;
    }));
  };
  const ChildEnd refused = second_instance();
  EXPECT_TRUE(refused.exited);
  EXPECT_EQ(refused.exit_code, 0);

  // The first instance ends normally: its manager releases the lock.
  first.reset();
  PosixInstanceManager third(make_agent);
  EXPECT_FALSE(third.IsAnotherInstanceRunning());
  EXPECT_EQ(second_instance().exit_code, 0);
}

// No lock can be taken (here a FIFO planted as the lock file): the run goes
// on without one and says so, on standard error and in the system log,
// which stays visible while the console is hidden.
TEST(PosixInstanceManagerTest, RunningWithoutTheLockIsReported) {
  ScratchDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  ::mkfifo((runtime / kSessionLockName).c_str(), 0600);  // not a regular file
  system_log_lines.clear();
  const std::string errors = runtime / "stderr.txt";
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  PosixInstanceManager manager([] { return std::unique_ptr<Tavrin>(); });
  const bool refused = manager.IsAnotherInstanceRunning();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_FALSE(refused);
  const std::string expected = "Running without the single-instance lock: lock file " +
                               (runtime / kSessionLockName) +
                               " is not a regular file of this user";
  EXPECT_EQ(ReadFile(errors), "tavrin: " + expected + "\n");
  EXPECT_EQ(system_log_lines, std::vector<std::string>{expected});
}

TEST(PosixInstanceManagerTest, AgentConstructionErrorsPassThrough) {
  ScratchDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  PosixInstanceManager manager([]() -> std::unique_ptr<Tavrin> {
    throw std::runtime_error("Unable to load configuration file");
  });
  try {
    manager.CreateAgent();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to load configuration file");
  }
}

// Points standard output and error at files for one scope; restores the
// test's own streams afterwards.
class CapturedConsole {
 public:
  explicit CapturedConsole(const ScratchDir& dir)
      : out_path_(dir / "stdout"), err_path_(dir / "stderr") {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::close(out);
    ::close(err);
  }
  ~CapturedConsole() { Restore(); }

  void Restore() {
    if (saved_out_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string Out() const { return ReadFile(out_path_); }
  std::string Err() const { return ReadFile(err_path_); }

 private:
  std::string out_path_;
  std::string err_path_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// Writes `word` every way the program writes: C stdio (left unflushed on
// purpose), iostreams and the bare descriptors.
void WriteEverywhere(const std::string& word) {
  std::printf("%s-printf ", word.c_str());
  std::cout << word << "-cout ";
  std::fprintf(stderr, "%s-stderr ", word.c_str());
  const std::string raw = word + "-fd ";
  EXPECT_EQ(::write(STDOUT_FILENO, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  EXPECT_EQ(::write(STDERR_FILENO, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
}

TEST(PosixInstanceManagerTest, HiddenConsoleSwallowsOutputUntilShownAgain) {
  ScratchDir dir;
  CapturedConsole console(dir);
  {
    PosixInstanceManager manager(nullptr);
    manager.ShowConsole(true);  // never hidden: nothing changes
    std::printf("before ");     // still buffered when the console is hidden
    manager.ShowConsole(false);
    manager.ShowConsole(false);  // hiding twice keeps the first originals
    WriteEverywhere("hidden");
    manager.ShowConsole(true);
    WriteEverywhere("shown");
    manager.ShowConsole(true);
    manager.ShowConsole(false);
    WriteEverywhere("again");
    // Destroyed while hiding: the console comes back.
  }
  WriteEverywhere("after");
  console.Restore();

  // Output written while hidden reaches nothing; what was buffered before a
  // switch belongs to the state it was written in.
  const std::string out = console.Out();
  const std::string err = console.Err();
  for (const char* swallowed : {"hidden", "again"}) {
    EXPECT_EQ(out.find(swallowed), std::string::npos) << out;
    EXPECT_EQ(err.find(swallowed), std::string::npos) << err;
  }
  EXPECT_NE(out.find("before"), std::string::npos) << out;
  for (const char* word : {"shown", "after"}) {
    for (const char* way : {"-printf", "-cout", "-fd"}) {
      EXPECT_NE(out.find(std::string(word) + way), std::string::npos) << word << way << " in " << out;
    }
    for (const char* way : {"-stderr", "-fd"}) {
      EXPECT_NE(err.find(std::string(word) + way), std::string::npos) << word << way << " in " << err;
    }
  }
}

}  // namespace
