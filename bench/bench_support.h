#ifndef TAVRIN_BENCH_BENCH_SUPPORT_H_
#define TAVRIN_BENCH_BENCH_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/ombrel.h"
#include "src/tavrin.h"

// What the in-process benchmarks share: a fleet of simulated scanners served
// by a lean stand-in for the service client, a scratch directory, and the
// agent started against both.
//
// The stand-in answers from texts prepared up front and records nothing, so
// that its own cost stays small and flat however many calls a benchmark
// makes (the component tests' fake keeps every call, which would grow
// without bound here).

// One simulated scanner: the listing fields and what attribute-get answers.
struct BenchScanner {
  std::string id;
  std::string model;
  std::string serial;
  std::string type = "USBOMHID";
  std::map<int32_t, std::string> attributes;
};

// `count` scanners with ids 1..count, models OM-OH50, OM-OL30 and
// OM-OH25 in turn, fourteen-digit serial numbers starting with 2, and the
// asset, usage (20012..20014) and configuration-name (616) attributes.
std::vector<BenchScanner> MakeFleet(int count);

// The service as the agent's client sees it. Read-only after construction
// apart from a reply cache that its own lock guards: any thread may call it.
class BenchService {
 public:
  explicit BenchService(std::vector<BenchScanner> scanners);
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  // A client for the agent's factory; the service must outlive it. Events
  // are not delivered: benchmarks call the handler themselves.
  std::unique_ptr<Ombrel> CreateClient();

  const std::string& ListingXml() const { return listing_xml_; }
  const std::vector<int32_t>& Ids() const { return ids_; }
  // The reply of opcode 5001 to `in_xml`, built once per distinct request.
  std::string AttributeGetReply(const std::string& in_xml, int32_t* status);

 private:
  std::vector<BenchScanner> scanners_;
  std::unordered_map<std::string, size_t> index_;  // scanner id -> position
  std::vector<int32_t> ids_;
  std::string listing_xml_;
  std::mutex cache_mutex_;
  std::unordered_map<std::string, std::string> replies_;  // in_xml -> out_xml
};

// A fresh directory under `base` (or the system's temporary directory when
// `base` is empty), removed with everything in it on destruction.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& base = "");
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The directory the benchmarks write their log files to: $TAVRIN_BENCH_DIR
// when set (bench/run points it into the build tree, on the disk an agent
// would log to), the system's temporary directory otherwise.
std::string BenchBaseDirectory();

// Writes a configuration file: `log_elements` inside log-elements and
// `sinks` inside spd_log/sinks.
void WriteConfiguration(const std::filesystem::path& file, const std::string& log_elements,
                        const std::string& sinks);

// Constructs the agent against `service` with the configuration `config_file`;
// `set_up_logger` builds and installs the default logger. The clock stands
// still at 2026-01-01T00:00:00Z and the main loop's waits return at once.
std::unique_ptr<Tavrin> StartAgent(BenchService& service, const std::string& config_file,
                                   std::function<void()> set_up_logger);

#endif  // TAVRIN_BENCH_BENCH_SUPPORT_H_
