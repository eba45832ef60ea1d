#ifndef TAVRIN_HOST_POSIX_POSIX_INSTANCE_MANAGER_H_
#define TAVRIN_HOST_POSIX_POSIX_INSTANCE_MANAGER_H_

#include <functional>
#include <memory>
#include <string>

#include "host/instance_manager.h"

class Tavrin;

// The name of the single-instance lock file.
inline constexpr const char kSessionLockName[] = "tavrin_single_instance_mutex";

// Where the lock file lives, and whether its directory must be made private
// by us.
struct SessionLockLocation {
  std::string directory;
  // True for the fallback directory that we create ourselves: it must then
  // be a real directory (not a link), owned by the effective user and closed
  // to group and others, or no lock is taken in it.
  bool private_directory = false;
};

// The session's lock location: $XDG_RUNTIME_DIR (private to the user's
// session by its own contract) when it holds an absolute path, otherwise the
// private directory /tmp/tavrin-<effective uid>.
SessionLockLocation DefaultSessionLockLocation();

// The session-wide single-instance lock: an exclusive, non-blocking flock(2)
// on kSessionLockName in the given location. The kernel drops the lock with
// the last descriptor, so a killed holder never blocks a later start. Links
// are never followed, neither for the private directory nor for the file,
// and the file must belong to the effective user wherever it lives.
//
// Thread contract: not safe for concurrent use; one owner thread.
class SessionLock {
 public:
  enum class Outcome {
    kAcquired,       // this object holds the lock now (or held it already)
    kHeldElsewhere,  // another open lock file description holds it
    kUnavailable,    // no lock could be taken: unsafe or unusable location
  };

  explicit SessionLock(SessionLockLocation location);
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  // Releases the lock when held.
  ~SessionLock();

  // Creates the private directory when asked to and missing, opens (creates)
  // the lock file with mode 0600 and tries to lock it without waiting. On
  // any outcome but kAcquired nothing stays open. `error` (optional)
  // receives what failed for kUnavailable.
  Outcome TryAcquire(std::string* error = nullptr);
  // Closes the lock file, which releases the lock. Does nothing when not held.
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  SessionLockLocation location_;
  int fd_ = -1;  // the locked file while held
};

// InstanceManager for Linux. The lock is a SessionLock at
// DefaultSessionLockLocation() (read when the lock is taken). The console is
// the process's standard output and error: hidden means both point to
// /dev/null, with the original descriptors kept to show them again.
//
// Thread contract: main thread only. Other threads may write to standard
// output or error at any time; their output follows the current state.
class PosixInstanceManager final : public InstanceManager {
 public:
  // Constructs the agent once the lock is held. Kept apart so that the lock
  // and the console can be used without the agent library.
  using AgentFactory = std::function<std::unique_ptr<Tavrin>()>;

  explicit PosixInstanceManager(AgentFactory make_agent);
  // Shows the console again when hidden and releases the lock when held.
  ~PosixInstanceManager() override;

  // Throws std::runtime_error "Application already running." when
  // IsAnotherInstanceRunning() reports true; the factory is not called then.
  std::unique_ptr<Tavrin> CreateAgent() override;
  // Flushes the standard streams, then points standard output and error at
  // /dev/null (false) or back at the originals (true). Repeating a state
  // changes nothing; showing a console that was never hidden does nothing.
  // Failures leave the current state as it is and are not reported.
  void ShowConsole(bool show) override;
  // Takes the lock. True only when another process (or another lock file
  // description) holds it; when no lock can be taken at all the run goes on
  // without one and this reports false, after saying why on standard error
  // and in the system log.
  bool IsAnotherInstanceRunning() override;

 private:
  AgentFactory make_agent_;
  std::unique_ptr<SessionLock> lock_;  // set while the lock is held
  int saved_stdout_ = -1;              // originals while hidden, else -1
  int saved_stderr_ = -1;
};

#endif  // TAVRIN_HOST_POSIX_POSIX_INSTANCE_MANAGER_H_
