#ifndef TAVRIN_HOST_WINDOWS_WINDOWS_INSTANCE_MANAGER_H_
#define TAVRIN_HOST_WINDOWS_WINDOWS_INSTANCE_MANAGER_H_

#include <functional>
#include <memory>
#include <string>

#include "host/instance_manager.h"

class Tavrin;

// The name of the single-instance mutex. Without a "Global\" or "Local\"
// prefix the system puts it in the namespace of the caller's log-on session,
// so instances in different sessions do not see each other.
inline constexpr const char kSingleInstanceMutexName[] = "tavrin_single_instance_mutex";

// InstanceManager for Windows. The lock is a named mutex, created with
// initial ownership; the console is the process's console window, shown or
// hidden with ShowWindow.
//
// States: created (no mutex) -> owner (mutex created and owned by the thread
// that called IsAnotherInstanceRunning) or refused (another instance holds
// it; no handle kept). Only the owner state holds a handle.
//
// Thread contract: main thread only; the mutex belongs to the thread that
// created it, so the manager must be destroyed on that same thread.
class WindowsInstanceManager final : public InstanceManager {
 public:
  using AgentFactory = std::function<std::unique_ptr<Tavrin>()>;

  // `mutex_name` is widened code unit by code unit; tests pass a name of
  // their own so that they never meet a running agent.
  explicit WindowsInstanceManager(AgentFactory make_agent,
                                  std::string mutex_name = kSingleInstanceMutexName);
  // Releases and closes the mutex when it is held.
  ~WindowsInstanceManager() override;

  // Throws std::runtime_error "Application already running." when
  // IsAnotherInstanceRunning() reports true; the factory is not called then.
  std::unique_ptr<Tavrin> CreateAgent() override;
  // ShowWindow(GetConsoleWindow(), SW_SHOW or SW_HIDE); nothing happens when
  // the process has no console window. Not reported.
  void ShowConsole(bool show) override;
  // Creates (or opens) the named mutex. True when it existed already: the
  // handle is closed again and nothing is kept. A CreateMutexW failure for
  // any other reason reports false, and the run goes on without the lock.
  bool IsAnotherInstanceRunning() override;

  // Whether a mutex handle is held (the owner state).
  bool holds_mutex() const { return mutex_ != nullptr; }

 private:
  AgentFactory make_agent_;
  std::string mutex_name_;
  void* mutex_ = nullptr;  // HANDLE while held, else null
};

#endif  // TAVRIN_HOST_WINDOWS_WINDOWS_INSTANCE_MANAGER_H_
