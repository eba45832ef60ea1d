#ifndef TAVRIN_HOST_POSIX_POSIX_RELOAD_REQUEST_H_
#define TAVRIN_HOST_POSIX_POSIX_RELOAD_REQUEST_H_

#include <atomic>
#include <thread>

#include "host/reload_request.h"

// ReloadRequestSource for Linux: SIGUSR1, taken by a thread of its own with
// sigwait (no asynchronous handler). Requests that come while the listener
// runs are merged by the kernel into one pending signal, so a burst of
// reloads ends in at least one reload after the last request.
//
// SIGUSR1 must be blocked in every thread, or one that does not block it
// ends the process (the default action): main calls
// PrepareReloadRequestSource() before any thread starts.
//
// Thread contract: Start and the destructor on one thread; the listener is
// called on the source's thread, one request at a time.
class PosixReloadRequestSource final : public ReloadRequestSource {
 public:
  PosixReloadRequestSource() = default;
  // Stops the thread (a run never gets here).
  ~PosixReloadRequestSource() override;

  void Start(ReloadRequestListener* listener) override;

 private:
  void WaitForRequests();

  ReloadRequestListener* listener_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

#endif  // TAVRIN_HOST_POSIX_POSIX_RELOAD_REQUEST_H_
