#include "host/posix/posix_reload_request.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <system_error>

namespace {

// systemd's ExecReload= sends it (see the unit). Not SIGHUP: that one means
// that the terminal the agent runs in hung up, which ends the agent (and
// stays ignored when it was ignored at start, as under nohup).
constexpr int kReloadSignal = SIGUSR1;

sigset_t ReloadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kReloadSignal);
  return set;
}

}  // namespace

void PrepareReloadRequestSource() {
  const sigset_t set = ReloadSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<ReloadRequestSource> CreateReloadRequestSource() {
  return std::make_unique<PosixReloadRequestSource>();
}

PosixReloadRequestSource::~PosixReloadRequestSource() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Directed at the thread: wakes its sigwait only; the flag says it is no
  // request.
  pthread_kill(thread_.native_handle(), kReloadSignal);
  thread_.join();
}

void PosixReloadRequestSource::Start(ReloadRequestListener* listener) {
  if (thread_.joinable()) return;
  listener_ = listener;
  // Blocked in the caller (and so in the new thread) before the thread
  // exists, so that no request can reach a thread that does not wait for it.
  PrepareReloadRequestSource();
  thread_ = std::thread(&PosixReloadRequestSource::WaitForRequests, this);
}

void PosixReloadRequestSource::WaitForRequests() {
  const sigset_t set = ReloadSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (stopping_.load()) return;
    try {
      if (listener_ != nullptr) listener_->OnReloadRequested();
    } catch (...) {
      // Nothing may escape this thread; the next request is served all the same.
    }
  }
}
