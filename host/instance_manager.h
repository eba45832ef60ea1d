#ifndef TAVRIN_HOST_INSTANCE_MANAGER_H_
#define TAVRIN_HOST_INSTANCE_MANAGER_H_

#include <memory>

class Tavrin;

// Keeps Tavrin to one instance per log-on session and shows or hides its
// console. The only place where the agent is created: it is created only
// after the session-wide lock has been taken, and the lock is held until the
// manager is destroyed (or the process ends).
//
// Thread contract: main thread only.
class InstanceManager {
 public:
  InstanceManager() = default;
  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;

  // Takes the lock and constructs the agent. Throws std::runtime_error
  // "Application already running." when another instance holds the lock;
  // whatever the agent's constructor throws passes through unchanged.
  virtual std::unique_ptr<Tavrin> CreateAgent() = 0;
  // Shows (true) or hides (false) the console output.
  virtual void ShowConsole(bool show) = 0;
  virtual ~InstanceManager() = default;
  // Takes the session-wide lock; true when another instance holds it.
  virtual bool IsAnotherInstanceRunning() = 0;
};

std::shared_ptr<InstanceManager> CreateInstanceManager();

#endif  // TAVRIN_HOST_INSTANCE_MANAGER_H_
