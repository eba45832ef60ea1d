// The barcode line through each structured sink against the same write made
// directly:
//   journal:    the agent's log call (format, fields, journal sink) against
//               sd_journal_send with the same message and fields;
//   JSON lines: the agent's log call through the JSON-lines sink against a
//               finished line of the same length through spdlog's rotating
//               file sink (the same file writes, flushed on every line);
//   syslog:     the agent's log call through the syslog sink against
//               syslog() with the same message;
//   text file:  the agent's log call through its rotating file sink (which
//               also watches its path and counts failed lines) against the
//               same call through spdlog's rotating file sink, flushed.
//
// The journal and syslog need listeners at their fixed paths; bench/run-sinks
// runs this program in a private mount namespace where it binds its own at
// /run/systemd/journal/socket and /dev/log (a thread of its own drains them).
// Run elsewhere, those benchmarks stop with an error instead of measuring
// writes that go nowhere.

#define SD_JOURNAL_SUPPRESS_LOCATION

#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "utils/log_fields.h"
#include "utils/spdlog_config/rotating_log_file.h"
#include "utils/spdlog_config/journal_sink.h"
#include "utils/spdlog_config/json_lines_sink.h"

namespace fs = std::filesystem;

namespace {

// The values of a barcode line as the agent has them after reading the event.
const std::string kModel = "OM-OH50";
const std::string kSerial = "21000000000001";
const std::string kLabel = "5901234123457";
const std::string kType = "EAN-13";
constexpr char kFormat[] = "EVENT:BARCODE:  ASSET INFO: Model = {}; SN = {}; Data: {}; BarcodeType: {};";
constexpr char kPrintfFormat[] =
    "EVENT:BARCODE:  ASSET INFO: Model = %s; SN = %s; Data: %s; BarcodeType: %s;";

// The agent's barcode log call (Tavrin::LogBarcodeData), on `logger`.
void AgentBarcodeLine(spdlog::logger& logger) {
  LogFields fields(LogEvent::kBarcode);
  fields.Model(kModel).Serial(kSerial).Add("BARCODE_TYPE", kType).Add("BARCODE_DATA", kLabel);
  const LogFieldsScope scope(fields);
  logger.log(spdlog::source_loc{"src/tavrin", 812, "Tavrin::LogBarcodeData"}, spdlog::level::info,
             fmt::runtime(kFormat), kModel, kSerial, kLabel, kType);
}

// A datagram socket bound at `path`, drained by a thread until destroyed.
class Drain {
 public:
  explicit Drain(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const timeval timeout{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] {
      char buffer[65536];
      while (!stop_) {
        if (recv(fd_, buffer, sizeof buffer, 0) > 0) ++received_;
      }
    });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  long received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> received_{0};
  std::thread thread_;
};

// Listeners at the fixed paths exist only inside bench/run-sinks' namespace.
bool InPrivateNamespace() { return std::getenv("TAVRIN_SINK_BENCH_NAMESPACE") != nullptr; }

fs::path WorkDirectory() {
  const char* dir = std::getenv("TAVRIN_BENCH_DIR");
  fs::path path = fs::path(dir != nullptr ? dir : fs::temp_directory_path().string()) / "sinks";
  fs::create_directories(path);
  return path;
}

// --- The journal

void BM_Journal_Agent(benchmark::State& state) {
  if (!InPrivateNamespace()) return state.SkipWithError("run through bench/run-sinks");
  fs::create_directories("/run/systemd/journal");
  Drain journal(kJournalSocketPath);
  if (!journal.ok()) return state.SkipWithError("cannot bind the journal socket");
  spdlog::logger logger("bench_journal", std::make_shared<JournalSinkMt>());
  for (auto _ : state) AgentBarcodeLine(logger);
  state.SetItemsProcessed(state.iterations());
}

void BM_Journal_Reference(benchmark::State& state) {
  if (!InPrivateNamespace()) return state.SkipWithError("run through bench/run-sinks");
  fs::create_directories("/run/systemd/journal");
  Drain journal(kJournalSocketPath);
  if (!journal.ok()) return state.SkipWithError("cannot bind the journal socket");
  const std::string message_format = std::string("MESSAGE=") + kPrintfFormat;
  const std::string message_id =
      "MESSAGE_ID=" + std::string(MessageIdOf(LogEventKind::kBarcode));
  for (auto _ : state) {
    sd_journal_send(message_format.c_str(), kModel.c_str(), kSerial.c_str(), kLabel.c_str(),
                    kType.c_str(), "PRIORITY=6", "SYSLOG_IDENTIFIER=tavrin",
                    "CODE_FILE=src/tavrin", "CODE_LINE=812", "CODE_FUNC=Tavrin::LogBarcodeData",
                    message_id.c_str(), "TAVRIN_EVENT=barcode", "SCANNER_MODEL=%s",
                    kModel.c_str(), "SCANNER_SERIAL=%s", kSerial.c_str(), "BARCODE_TYPE=%s",
                    kType.c_str(), "BARCODE_DATA=%s", kLabel.c_str(), nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

// --- JSON lines

// The JSON line the agent writes for the barcode (its time varies, its
// length does not).
std::string AgentJsonLine() {
  const fs::path file = WorkDirectory() / "probe.jsonl";
  fs::remove(file);
  {
    JsonLinesFileSink sink(file.string(), 1 << 20, 1, false);
    spdlog::logger logger("probe", std::shared_ptr<spdlog::sinks::sink>(&sink, [](auto*) {}));
    AgentBarcodeLine(logger);
    logger.flush();
  }
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

void BM_JsonLines_Agent(benchmark::State& state) {
  const fs::path dir = WorkDirectory() / "agent";
  fs::remove_all(dir);
  spdlog::logger logger("bench_json", std::make_shared<JsonLinesFileSink>(
                                          (dir / "Tavrin.jsonl").string(), 16 << 20, 2, true));
  logger.flush_on(spdlog::level::debug);  // as the agent's logger
  for (auto _ : state) AgentBarcodeLine(logger);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(AgentJsonLine().size() + 1) + "-byte line");
}

void BM_JsonLines_Reference(benchmark::State& state) {
  const std::string line = AgentJsonLine();
  const fs::path dir = WorkDirectory() / "reference";
  fs::remove_all(dir);
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      (dir / "Tavrin.jsonl").string(), 16 << 20, 2, true);
  sink->set_pattern("%v");
  spdlog::logger logger("bench_json_reference", sink);
  logger.flush_on(spdlog::level::debug);
  for (auto _ : state) logger.info("{}", line);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(line.size() + 1) + "-byte line");
}

// --- The text file

void BM_TextFile_Agent(benchmark::State& state) {
  const fs::path dir = WorkDirectory() / "text-agent";
  fs::remove_all(dir);
  auto sink = std::make_shared<RotatingFileSink>((dir / "Tavrin.log").string(), 16 << 20, 2, true);
  sink->set_pattern("[%H:%M:%S:%e] %v");
  spdlog::logger logger("bench_text", sink);
  logger.flush_on(spdlog::level::debug);  // as the agent's logger
  for (auto _ : state) AgentBarcodeLine(logger);
  state.SetItemsProcessed(state.iterations());
}

void BM_TextFile_Reference(benchmark::State& state) {
  const fs::path dir = WorkDirectory() / "text-reference";
  fs::remove_all(dir);
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      (dir / "Tavrin.log").string(), 16 << 20, 2, true);
  sink->set_pattern("[%H:%M:%S:%e] %v");
  spdlog::logger logger("bench_text_reference", sink);
  logger.flush_on(spdlog::level::debug);
  for (auto _ : state) AgentBarcodeLine(logger);
  state.SetItemsProcessed(state.iterations());
}

// --- syslog

void BM_Syslog_Agent(benchmark::State& state) {
  if (!InPrivateNamespace()) return state.SkipWithError("run through bench/run-sinks");
  Drain log("/dev/log");
  if (!log.ok()) return state.SkipWithError("cannot bind /dev/log");
  // As the set-up builds it for the default pattern "%v".
  auto sink = std::make_shared<spdlog::sinks::syslog_sink_mt>("tavrin", LOG_PID, LOG_USER, false);
  spdlog::logger logger("bench_syslog", sink);
  for (auto _ : state) AgentBarcodeLine(logger);
  state.SetItemsProcessed(state.iterations());
}

void BM_Syslog_Reference(benchmark::State& state) {
  if (!InPrivateNamespace()) return state.SkipWithError("run through bench/run-sinks");
  Drain log("/dev/log");
  if (!log.ok()) return state.SkipWithError("cannot bind /dev/log");
  openlog("tavrin", LOG_PID, LOG_USER);
  for (auto _ : state) {
    syslog(LOG_INFO, kPrintfFormat, kModel.c_str(), kSerial.c_str(), kLabel.c_str(),
           kType.c_str());
  }
  closelog();
  state.SetItemsProcessed(state.iterations());
}

// --- What the fields cost a barcode line when no sink reads them: the
// agent's log call with its fields and without, through a sink that only
// formats (the file sinks' first step).

class FormatOnlySink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    benchmark::DoNotOptimize(out.data());
  }
  void flush_() override {}
};

void BM_Fields_Bound(benchmark::State& state) {
  spdlog::logger logger("bench_fields", std::make_shared<FormatOnlySink>());
  for (auto _ : state) AgentBarcodeLine(logger);
  state.SetItemsProcessed(state.iterations());
}

void BM_Fields_None(benchmark::State& state) {
  spdlog::logger logger("bench_no_fields", std::make_shared<FormatOnlySink>());
  for (auto _ : state) {
    logger.log(spdlog::source_loc{"src/tavrin", 812, "Tavrin::LogBarcodeData"},
               spdlog::level::info, fmt::runtime(kFormat), kModel, kSerial, kLabel, kType);
  }
  state.SetItemsProcessed(state.iterations());
}

// Context: the JSON formatting alone, for the line of BM_JsonLines_Agent.
void BM_JsonLines_FormatOnly(benchmark::State& state) {
  LogFields fields(LogEvent::kBarcode);
  fields.Model(kModel).Serial(kSerial).Add("BARCODE_TYPE", kType).Add("BARCODE_DATA", kLabel);
  const LogFieldsScope scope(fields);
  const std::string text = fmt::format(fmt::runtime(kFormat), kModel, kSerial, kLabel, kType);
  const spdlog::details::log_msg msg(spdlog::source_loc{"src/tavrin", 812, "Tavrin::LogBarcodeData"},
                                     "bench", spdlog::level::info, text);
  JsonLineFormatter formatter;
  for (auto _ : state) {
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Journal_Agent);
BENCHMARK(BM_JsonLines_FormatOnly);
BENCHMARK(BM_Journal_Reference);
BENCHMARK(BM_JsonLines_Agent);
BENCHMARK(BM_JsonLines_Reference);
BENCHMARK(BM_TextFile_Agent);
BENCHMARK(BM_TextFile_Reference);
BENCHMARK(BM_Syslog_Agent);
BENCHMARK(BM_Syslog_Reference);
BENCHMARK(BM_Fields_Bound);
BENCHMARK(BM_Fields_None);

}  // namespace
