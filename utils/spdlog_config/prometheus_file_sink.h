#ifndef TAVRIN_UTILS_SPDLOG_CONFIG_PROMETHEUS_FILE_SINK_H_
#define TAVRIN_UTILS_SPDLOG_CONFIG_PROMETHEUS_FILE_SINK_H_

#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/source_log.h"

// Appends `text` to `out` as a label value of the Prometheus text format,
// quotes included: '\\', '"' and line feeds escaped; well-formed UTF-8 copied;
// each maximal ill-formed subsequence becomes one U+FFFD (as in the JSON
// lines), so the value is always valid UTF-8; other control characters (C0,
// DEL and C1, U+0080 to U+009F) become U+FFFD too, as a label value has no
// escape for them.
void AppendPrometheusLabelValue(std::string_view text, std::string& out);

// Fleet metrics: the scanners, their barcodes, plug events, attribute values
// and firmware downloads, and the agent's own health, kept from the events'
// fields (never from line texts) and written as one file in Prometheus's text
// exposition format for node_exporter's or windows_exporter's text-file
// collector. Barcode data never goes into the file.
//
// The file is replaced atomically: written to `<file>.tmp` in the same
// directory (a name the collectors skip), then renamed over the file. A
// writer thread sleeps on a condition variable while nothing changes; after a
// change it writes once the last write is kMinWriteInterval old, so a burst
// of events costs one write per interval.
//
// Series are per scanner, keyed by serial number. Connected scanners are kept
// (up to kMaxConnectedScanners); of the others (detached, or known only from
// a line) the kMaxOtherScanners changed last are kept.
//
// Thread contract: safe for concurrent use; log, Publish and the writer
// share one lock, held only to update or render the state.
class PrometheusFileSink final : public spdlog::sinks::sink, public LogStateSink {
 public:
  static constexpr std::size_t kMaxOtherScanners = 64;
  static constexpr std::size_t kMaxConnectedScanners = 1024;
  static constexpr std::size_t kMaxAttributesPerScanner = 256;
  static constexpr std::size_t kMaxBarcodeTypesPerScanner = 64;
  static constexpr std::chrono::milliseconds kMinWriteInterval{250};
  // After a failed write: the next attempt, even without a change.
  static constexpr std::chrono::seconds kRetryInterval{10};

  // Writes the file once, then starts the writer. Throws spdlog::spdlog_ex
  // when that first write fails (say, the directory is missing or not
  // writable), so that the set-up leaves the sink out and reports it.
  explicit PrometheusFileSink(std::string file_name);
  ~PrometheusFileSink() override;
  PrometheusFileSink(const PrometheusFileSink&) = delete;
  PrometheusFileSink& operator=(const PrometheusFileSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& /*pattern*/) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> /*sink_formatter*/) override {}

  void Publish(const LogFields& fields) override;

  // The exposition as the next write would put it in the file.
  std::string Render();
  const std::string& file_name() const { return file_name_; }
  // Files written so far (tests; the first one by the constructor).
  uint64_t writes();

 private:
  struct Scanner {
    std::string model;
    std::string firmware;
    std::string config_name;
    std::string mode;
    int connected = -1;  // -1: not known
    uint64_t attaches = 0;
    uint64_t detaches = 0;
    uint64_t firmware_successes = 0;
    uint64_t firmware_failures = 0;
    std::vector<std::pair<std::string, uint64_t>> barcodes;  // by type
    std::map<int32_t, double> attributes;
    uint64_t changed = 0;  // change sequence, for the bound on the others
  };

  void Apply(const LogFields& fields, int level, bool published);
  Scanner* Find(std::string_view serial, bool create);
  void Evict();
  void Changed();
  std::string RenderLocked() const;
  bool WriteFile(const std::string& content, std::string* error);
  // Writes the state now if it changed, on the caller's thread.
  void WriteNow();
  void Writer();

  const std::string file_name_;
  const double start_time_;
  // Held from rendering to the rename, so that writes land in the order of
  // their states. Taken before mutex_, never while holding it.
  std::mutex file_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;
  bool stopping_ = false;
  bool write_failed_ = false;
  uint64_t writes_ = 0;
  uint64_t sequence_ = 0;
  int service_connected_ = 0;
  uint64_t log_write_failures_ = 0;
  uint64_t events_not_logged_ = 0;
  uint64_t event_gaps_unknown_ = 0;
  std::map<std::string, Scanner, std::less<>> scanners_;
  std::thread writer_;
};

#endif  // TAVRIN_UTILS_SPDLOG_CONFIG_PROMETHEUS_FILE_SINK_H_
