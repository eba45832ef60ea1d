// A scheduled health read over a fleet of scanners and a number of groups, in
// process, against the same read written so that it compiles each group's
// model and serial patterns anew for every scanner.
//
// Lines go to a sink that only counts them: the read's own cost is measured
// here, the cost of writing a line to disk is the line-writing benchmark's.

#include "utils/std_regex.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "schedule/cron_expression.h"
#include "service/service_xml.h"
#include "utils/spdlog_config/spdlog_configuration.h"

namespace {

constexpr char kHealthTag[] = "EVENT:HEALTH:";
constexpr char kAssetFormat[] =
    "  ASSET INFO: Model = {}; SN = {}; CFGName = {}; FWver = {}; DOM = {}; Mode = {};";
constexpr char kModelPattern[] = "^OM-(OH|OL)[0-9]+$";
constexpr char kSerialPattern[] = "^2[0-9]{13}$";
constexpr char kSchedule[] = "0 * * * * *";

// Counts the lines at info and above; formats nothing.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  uint64_t Count() const { return count_.load(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (message.level >= spdlog::level::info) count_.fetch_add(1);
  }
  void flush_() override {}

 private:
  std::atomic<uint64_t> count_{0};
};

// check-health with `groups` groups over every scanner of the fleet. Only the
// first group has a schedule that parses, so one loop step is exactly one
// read of the whole element.
std::string HealthElement(int groups) {
  std::string xml = "<check-health enabled=\"true\">";
  for (int g = 0; g < groups; ++g) {
    xml += "<group model=\"" + std::string(kModelPattern) + "\" serial=\"" + kSerialPattern +
           "\" schedule=\"" + (g == 0 ? kSchedule : "") +
           "\"><scanner-attribute-ids>20012,20013,20014</scanner-attribute-ids></group>";
  }
  return xml + "</check-health><on-config-name-change enabled=\"false\"/>";
}

struct ReadSetUp {
  ReadSetUp(int scanners, int groups)
      : dir(BenchBaseDirectory()),
        service(MakeFleet(scanners)),
        sink(std::make_shared<CountingSink>()) {
    const std::string config = (dir.path() / "Tavrin-Config.xml").string();
    WriteConfiguration(config, HealthElement(groups), "");
    std::shared_ptr<CountingSink> counting = sink;
    agent = StartAgent(service, config, [counting] {
      auto logger = std::make_shared<spdlog::logger>("bench_read", counting);
      logger->set_level(spdlog::level::info);
      ResetSpdLogRegistry(std::move(logger));
    });
    agent->CreateGetStatisticsTasks();
    agent->CreateGetHealthTasks();
  }
  ~ReadSetUp() {
    agent.reset();
    ResetSpdLogRegistry();
  }

  ScratchDirectory dir;
  BenchService service;
  std::shared_ptr<CountingSink> sink;
  std::unique_ptr<Tavrin> agent;
};

bool Lists(const std::vector<AttributeValue>& attributes, int32_t id) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [id](const AttributeValue& attribute) { return attribute.id == id; });
}

// The health read's path for scanners that answer, with both patterns
// compiled for each scanner, then the requeue's schedule search: the same
// work as one loop step of the agent apart from where the patterns are
// compiled.
void ReferenceHealthStep(Ombrel& client, const LogElement& element,
                         std::vector<Scanner>& scanners, std::mutex& agent_mutex) {
  std::lock_guard<std::mutex> lock(agent_mutex);
  const std::string asset_format = std::string(kHealthTag) + kAssetFormat;
  const std::string success_format = asset_format + "{}";
  for (const LogGroup& group : element.groups) {
    for (Scanner& scanner : scanners) {
      const std::regex model(group.model);
      const std::regex serial(group.serial);
      if (!std::regex_search(scanner.model_number, model) ||
          !std::regex_search(scanner.serial_number, serial) || group.attribute_ids.empty()) {
        continue;
      }
      std::string reply;
      int32_t status = -1;
      client.ExecCommand(5001, AttributeGetXml(scanner.scanner_id, group.attribute_ids), &reply,
                         &status);
      if (status != 0) continue;
      std::string list = "  ATTRIBUTE DATA: ";
      for (const AttributeValue& attribute : AttributeDataFromXml(reply)) {
        if (Lists(group.attributes, attribute.id)) {
          list += std::to_string(attribute.id) + " = " + attribute.value + "; ";
        }
        if (attribute.id == 616) {
          scanner.previous_config_name = scanner.config_name;
          scanner.config_name = attribute.value;
        }
      }
      spdlog::default_logger_raw()->log(
          spdlog::source_loc{__FILE__, __LINE__, "Reference::GetAttributeData"},
          spdlog::level::info, fmt::runtime(success_format), scanner.model_number,
          scanner.serial_number, scanner.config_name, scanner.firmware_version,
          scanner.date_of_manufacture, scanner.type, list);
    }
  }
  CronExpression expression{};
  const char* error = nullptr;
  ParseCronExpression(kSchedule, &expression, &error);
  benchmark::DoNotOptimize(NextCronTime(&expression, 1767225600));
}

void SetCounters(benchmark::State& state, int scanners, int groups) {
  const double units = static_cast<double>(scanners) * groups;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units));
  state.counters["scanners"] = scanners;
  state.counters["groups"] = groups;
  state.counters["scanner_groups"] = units;
}

void BM_HealthRead_Agent(benchmark::State& state) {
  const int scanners = static_cast<int>(state.range(0));
  const int groups = static_cast<int>(state.range(1));
  ReadSetUp set_up(scanners, groups);
  const uint64_t before = set_up.sink->Count();
  for (auto _ : state) set_up.agent->RunScheduledTasks();
  SetCounters(state, scanners, groups);
  const uint64_t lines = set_up.sink->Count() - before;
  if (lines != static_cast<uint64_t>(state.iterations()) * scanners * groups) {
    state.SkipWithError("the agent's read did not write one line per scanner and group");
  }
}

void BM_HealthRead_Reference(benchmark::State& state) {
  const int scanners = static_cast<int>(state.range(0));
  const int groups = static_cast<int>(state.range(1));
  ReadSetUp set_up(scanners, groups);
  const LogElement element = set_up.agent->Configuration().elements[kCheckHealth];
  std::vector<Scanner> inventory = set_up.agent->ScannersSnapshot();
  std::unique_ptr<Ombrel> client = set_up.service.CreateClient();
  std::mutex agent_mutex;
  const uint64_t before = set_up.sink->Count();
  for (auto _ : state) ReferenceHealthStep(*client, element, inventory, agent_mutex);
  SetCounters(state, scanners, groups);
  const uint64_t lines = set_up.sink->Count() - before;
  if (lines != static_cast<uint64_t>(state.iterations()) * scanners * groups) {
    state.SkipWithError("the reference read did not write one line per scanner and group");
  }
}

// Each size runs the agent and then the reference, so that the two figures
// of a pair are taken close together in time on a machine whose load moves.
const bool kRegistered = [] {
  for (int scanners : {10, 100, 1000}) {
    for (int groups : {1, 5, 20}) {
      benchmark::RegisterBenchmark("BM_HealthRead_Agent", BM_HealthRead_Agent)
          ->Args({scanners, groups})
          ->ArgNames({"scanners", "groups"})
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_HealthRead_Reference", BM_HealthRead_Reference)
          ->Args({scanners, groups})
          ->ArgNames({"scanners", "groups"})
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
