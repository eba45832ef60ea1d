#ifndef TAVRIN_HOST_RELOAD_REQUEST_H_
#define TAVRIN_HOST_RELOAD_REQUEST_H_

#include <memory>

// Receives the host's requests to read the configuration again. Called on a
// thread of the source, concurrently with anything else: implementations
// only record the request and wake whoever acts on it.
class ReloadRequestListener {
 public:
  virtual void OnReloadRequested() = 0;
  virtual ~ReloadRequestListener() = default;
};

// Turns the host's reload request into OnReloadRequested calls. On Linux
// that is SIGUSR1, what `systemctl reload` sends through the unit's
// ExecReload=. SIGHUP is not used for it: it already means that the session
// (the terminal) ended, which ends the agent. Windows has no such request
// (the agent is restarted to apply a new configuration): Start does nothing
// there. Lives until the process ends.
class ReloadRequestSource {
 public:
  ReloadRequestSource() = default;
  ReloadRequestSource(const ReloadRequestSource&) = delete;
  ReloadRequestSource& operator=(const ReloadRequestSource&) = delete;
  virtual ~ReloadRequestSource() = default;

  // Starts listening; `listener` is not owned and must outlive the source.
  // Called once; later calls do nothing.
  virtual void Start(ReloadRequestListener* listener) = 0;
};

std::unique_ptr<ReloadRequestSource> CreateReloadRequestSource();

// Call first thing in main, before any thread exists (beside
// PrepareProcessTerminateEvent): arranges that only the source's own thread
// receives the request, so that a request that arrives before Start waits
// for it instead of ending the process (SIGUSR1's default action).
void PrepareReloadRequestSource();

#endif  // TAVRIN_HOST_RELOAD_REQUEST_H_
