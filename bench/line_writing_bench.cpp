// The barcode line: what the agent does for one barcode event (read the
// event's XML, decode the label, name the symbology, format the line and
// write it through its logger, flushed) against spdlog writing a finished
// line of the same length through the same sinks.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "host/system_information.h"
#include "service/service_xml.h"
#include "utils/spdlog_config/spdlog_configuration.h"

namespace {

// A barcode event as the service sends it: an EAN-13 label as hexadecimal
// character codes, also in rawdata.
std::string BarcodeEventXml() {
  const std::string label = "0x35 0x39 0x30 0x31 0x32 0x33 0x34 0x31 0x32 0x33 0x34 0x35 0x37";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<outArgs><scannerID>1</scannerID>"
         "<arg-xml><scandata><modelnumber>OM-OH50</modelnumber>"
         "<serialnumber>21000000000001</serialnumber><GUID>7A3D1E0C9B8F4A2E8D1C6B5A4F3E2D1C"
         "</GUID><datatype>11</datatype><datalabel>" +
         label + "</datalabel><rawdata>" + label + "</rawdata></scandata></arg-xml></outArgs>";
}

// The message the agent writes for BarcodeEventXml().
std::string ExpectedBarcodeText() {
  const BarcodeData barcode = BarcodeDataFromXml(BarcodeEventXml());
  return "EVENT:BARCODE:  ASSET INFO: Model = " + barcode.model_number +
         "; SN = " + barcode.serial_number + "; Data: " + barcode.decoded_label +
         "; BarcodeType: " + barcode.barcode_type + ";";
}

// The agent's logger as an administrator would configure it: one rotating
// file, info and above, every line flushed (the set-up flushes each line).
void WriteLineConfiguration(const ScratchDirectory& dir, const std::string& config,
                            int file_level) {
  const std::string sinks =
      "<sink type=\"rotating_file_sink_mt\">"
      "<property key=\"log_file_name\" value=\"Tavrin.log\"/>"
      "<property key=\"log_file_path\" value=\"" +
      (dir.path() / "logs").string() +
      "\"/>"
      "<property key=\"log_pattern\" value=\"[%Y-%m-%d %H:%M:%S.%e] [%l] %v\"/>"
      "<property key=\"log_level\" value=\"" +
      std::to_string(file_level) +
      "\"/>"
      "<property key=\"max_file_size\" value=\"16384\"/>"
      "<property key=\"max_file_count\" value=\"2\"/>"
      "</sink>";
  WriteConfiguration(config, "<on-barcode enabled=\"true\"/>", sinks);
}

std::string LastLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::string last;
  while (std::getline(in, line)) last = line;
  return last;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One agent with its logger built from the configuration file; both benchmarks
// start from it so that they write through identical sinks.
struct LineWritingSetUp {
  // `file_level` 2 (info) writes the barcode lines; 5 (critical) keeps
  // them out of the file, so only what comes before the write is left.
  explicit LineWritingSetUp(int file_level = 2) : dir(BenchBaseDirectory()), service(MakeFleet(1)) {
    config = (dir.path() / "Tavrin-Config.xml").string();
    log_file = (dir.path() / "logs" / "Tavrin.log").string();
    WriteLineConfiguration(dir, config, file_level);
    const std::string file = config;
    agent = StartAgent(service, config, [file] {
      ResetSpdLogRegistry();
      SpdLogConfiguration set_up(file, CreateSystemInformation());
    });
  }
  ~LineWritingSetUp() {
    agent.reset();
    ResetSpdLogRegistry();
  }

  ScratchDirectory dir;
  BenchService service;
  std::string config;
  std::string log_file;
  std::unique_ptr<Tavrin> agent;
};

void BM_BarcodeLine_Agent(benchmark::State& state) {
  LineWritingSetUp set_up;
  const std::string xml = BarcodeEventXml();
  const std::string expected = ExpectedBarcodeText();
  for (auto _ : state) set_up.agent->OnBarcodeEvent(1, xml);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(expected.size()) + "-byte message");
  if (!EndsWith(LastLine(set_up.log_file), expected)) {
    state.SkipWithError("the agent did not write the expected barcode line");
  }
}

void BM_BarcodeLine_Reference(benchmark::State& state) {
  LineWritingSetUp set_up;
  const std::string text = ExpectedBarcodeText();
  const std::shared_ptr<spdlog::logger> agent_logger = spdlog::default_logger();
  auto reference = std::make_shared<spdlog::logger>(
      "bench_reference", agent_logger->sinks().begin(), agent_logger->sinks().end());
  reference->set_level(agent_logger->level());
  reference->flush_on(agent_logger->flush_level());
  for (auto _ : state) reference->info("{}", text);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(text.size()) + "-byte message");
  if (!EndsWith(LastLine(set_up.log_file), text)) {
    state.SkipWithError("the reference did not write its line");
  }
}

// Where the agent's time goes: reading the event (parse, decode, name), the
// label decoding alone, and the whole event with the line kept out of the
// file. Context for the figures above, not compared.
void BM_BarcodeLine_ReadEvent(benchmark::State& state) {
  const std::string xml = BarcodeEventXml();
  for (auto _ : state) benchmark::DoNotOptimize(BarcodeDataFromXml(xml));
  state.SetItemsProcessed(state.iterations());
}

void BM_BarcodeLine_AgentWithoutWrite(benchmark::State& state) {
  LineWritingSetUp set_up(5);
  const std::string xml = BarcodeEventXml();
  for (auto _ : state) set_up.agent->OnBarcodeEvent(1, xml);
  state.SetItemsProcessed(state.iterations());
}

void BM_BarcodeLine_DecodeLabel(benchmark::State& state) {
  const std::string label = BarcodeDataFromXml(BarcodeEventXml()).data_label;
  for (auto _ : state) benchmark::DoNotOptimize(DecodeDataLabel(label));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BarcodeLine_Agent);
BENCHMARK(BM_BarcodeLine_Reference);
BENCHMARK(BM_BarcodeLine_ReadEvent);
BENCHMARK(BM_BarcodeLine_AgentWithoutWrite);
BENCHMARK(BM_BarcodeLine_DecodeLabel);

}  // namespace
