#ifndef TAVRIN_UTILS_SPDLOG_CONFIG_DEBUGGER_OUTPUT_SINK_H_
#define TAVRIN_UTILS_SPDLOG_CONFIG_DEBUGGER_OUTPUT_SINK_H_

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <utility>

// True while a debugger (any tracer) is attached to this process, as the
// TracerPid line of /proc/self/status tells. False when that cannot be read.
bool IsDebuggerAttached();

// True when `status`, text in the form of /proc/<pid>/status, has a
// TracerPid line with a pid other than 0.
bool StatusShowsTracer(std::istream& status);

// The debugger output of the agent: each formatted line goes to `out`
// (standard error by default) while a debugger is attached, and nowhere
// otherwise, so a developer who attaches gdb sees the agent's lines even when
// its console is hidden.
//
// Asking whether a debugger is attached reads a file under /proc, so the
// answer is kept for `recheck_interval` before it is asked again; a debugger
// that attaches sees output within that time.
//
// Thread contract: the _mt form may be shared by any number of threads (the
// base sink takes the lock); `is_attached` is called under that lock.
template <typename Mutex>
class DebuggerOutputSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  using Probe = std::function<bool()>;

  explicit DebuggerOutputSink(Probe is_attached = IsDebuggerAttached,
                              std::chrono::steady_clock::duration recheck_interval =
                                  std::chrono::seconds(1),
                              std::FILE* out = stderr)
      : is_attached_(std::move(is_attached)), recheck_interval_(recheck_interval), out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!Attached()) return;
    spdlog::memory_buf_t formatted;
    this->formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), out_);
    written_ = true;
  }

  // The logger flushes every sink after every line; with no debugger
  // attached this sink wrote nothing and has nothing to flush.
  void flush_() override {
    if (!written_) return;
    std::fflush(out_);
    written_ = false;
  }

 private:
  bool Attached() {
    const auto now = std::chrono::steady_clock::now();
    if (!checked_ || now - last_check_ >= recheck_interval_) {
      attached_ = is_attached_ && is_attached_();
      last_check_ = now;
      checked_ = true;
    }
    return attached_;
  }

  Probe is_attached_;
  std::chrono::steady_clock::duration recheck_interval_;
  std::FILE* out_;
  bool checked_ = false;
  bool attached_ = false;
  bool written_ = false;  // since the last flush
  std::chrono::steady_clock::time_point last_check_{};
};

using DebuggerOutputSinkMt = DebuggerOutputSink<std::mutex>;
using DebuggerOutputSinkSt = DebuggerOutputSink<spdlog::details::null_mutex>;

#endif  // TAVRIN_UTILS_SPDLOG_CONFIG_DEBUGGER_OUTPUT_SINK_H_
