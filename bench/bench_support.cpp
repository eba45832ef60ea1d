/*
 * Runs the agent in-process against an in-memory scanner service, so that a benchmark needs
 * neither hardware nor a message bus. A generated fleet goes into the service, which indexes it
 * and builds its listing once; the agent then reaches it through a thin client created by the
 * factory that StartAgent installs. Attribute requests travel from that client into the service's
 * lock-guarded reply cache, and a reply is assembled only on the first sight of a request text.
 * The service has to outlive the agent, since both the factory and the clients refer to it without
 * owning it.
 */
#include "bench/bench_support.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

constexpr int32_t kUnknownScanner = 10;

// The text between `open` and `close` in `xml`, or empty.
std::string Between(const std::string& xml, const char* open, const char* close) {
  const std::string open_text(open);
  const size_t start = xml.find(open_text);
  if (start == std::string::npos) return "";
  // The search for `close` starts after `open`, so an earlier `close` cannot match. With
  // "<scannerID>7</scannerID>", `from` is 11 and `end` is 12, which gives "7".
  const size_t from = start + open_text.size();
  const size_t end = xml.find(close, from);
  if (end == std::string::npos) return "";
  return xml.substr(from, end - from);
}

// Forwards to the service through a pointer it does not own. Each call returns 0; the outcome of a
// command is in `*status`.
class BenchOmbrel : public Ombrel {
 public:
  explicit BenchOmbrel(BenchService* service) : service_(service) {}

  int16_t Open(std::vector<int32_t> /*scanner_types*/, int32_t* status) override {
    *status = 0;
    return 0;
  }
  int16_t Close(int32_t* status) override {
    *status = 0;
    return 0;
  }
  int16_t GetScanners(uint16_t* count, std::vector<int32_t>* scanner_ids, std::string* out_xml,
                      int32_t* status) override {
    *count = static_cast<uint16_t>(service_->Ids().size());
    // Appends, so ids already in the caller's vector stay in front.
    scanner_ids->insert(scanner_ids->end(), service_->Ids().begin(), service_->Ids().end());
    *out_xml = service_->ListingXml();
    *status = 0;
    return 0;
  }
  int16_t ExecCommand(int32_t opcode, std::string in_xml, std::string* out_xml,
                      int32_t* status) override {
    // Other opcodes succeed with an empty reply, so the agent can issue them without the service
    // modelling them.
    if (opcode == 5001) {
      *out_xml = service_->AttributeGetReply(in_xml, status);
    } else {
      out_xml->clear();
      *status = 0;
    }
    return 0;
  }
  int16_t SubmitCommand(int32_t /*opcode*/, std::string /*in_xml*/, int32_t* status) override {
    *status = 0;
    return 0;
  }

 private:
  BenchService* service_;
};

}  // namespace

std::vector<BenchScanner> MakeFleet(int count) {
  static const char* const kModels[] = {"OM-OH50", "OM-OL30", "OM-OH25"};
  std::vector<BenchScanner> fleet;
  // `count` must not be negative: the cast would turn it into a huge size and reserve would throw.
  fleet.reserve(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) {
    BenchScanner scanner;
    scanner.id = std::to_string(i);
    scanner.model = kModels[(i - 1) % 3];
    // For i = 1 this is 1000000000001, making the serial 21000000000001.
    std::string digits = std::to_string(1000000000000LL + i);  // 13 digits
    scanner.serial = "2" + digits;
    scanner.attributes[533] = scanner.model;
    scanner.attributes[534] = scanner.serial;
    scanner.attributes[535] = "01Jan26";
    scanner.attributes[20004] = "OMFW-500-R01";
    scanner.attributes[20012] = std::to_string(1200 + i);
    // The remainder is taken first, so this value cycles through 40 to 46 and the next through 3
    // to 7.
    scanner.attributes[20013] = std::to_string(40 + i % 7);
    scanner.attributes[20014] = std::to_string(3 + i % 5);
    scanner.attributes[616] = "CFG-RETAIL-A";
    fleet.push_back(std::move(scanner));
  }
  return fleet;
}

BenchService::BenchService(std::vector<BenchScanner> scanners) : scanners_(std::move(scanners)) {
  listing_xml_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scanners>";
  for (size_t i = 0; i < scanners_.size(); ++i) {
    const BenchScanner& scanner = scanners_[i];
    // Positions stay valid because `scanners_` does not change after construction. With a
    // duplicate id the later scanner answers requests, though the listing shows both.
    index_[scanner.id] = i;
    // Throws when an id does not begin with a number, so a hand-made fleet needs numeric ids.
    ids_.push_back(std::stoi(scanner.id));
    const auto attribute = [&scanner](int32_t id) {
      auto found = scanner.attributes.find(id);
      return found == scanner.attributes.end() ? std::string() : found->second;
    };
    // Values go in unescaped and must therefore hold no XML markup characters.
    listing_xml_ += "<scanner type=\"" + scanner.type + "\"><scannerID>" + scanner.id +
                    "</scannerID><serialnumber>" + scanner.serial + "</serialnumber><GUID>G" +
                    scanner.id + "</GUID><modelnumber>" + scanner.model +
                    "</modelnumber><DoM>" + attribute(535) + "</DoM><firmware>" +
                    attribute(20004) + "</firmware></scanner>";
  }
  listing_xml_ += "</scanners>";
}

std::unique_ptr<Ombrel> BenchService::CreateClient() {
  return std::make_unique<BenchOmbrel>(this);
}

std::string BenchService::AttributeGetReply(const std::string& in_xml, int32_t* status) {
  // Held while the reply is built too, so threads that send the same new request build it once.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto cached = replies_.find(in_xml);
  if (cached != replies_.end()) {
    *status = 0;
    return cached->second;
  }
  const std::string scanner_id = Between(in_xml, "<scannerID>", "</scannerID>");
  auto position = index_.find(scanner_id);
  if (position == index_.end()) {
    *status = kUnknownScanner;
    // Leaves before the cache is filled, so only replies for known scanners are kept.
    return "";
  }
  const BenchScanner& scanner = scanners_[position->second];
  std::string reply = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<outArgs><scannerID>" +
                      scanner.id +
                      "</scannerID><arg-xml><response><opcode>5001</opcode><attrib_list>";
  std::stringstream list(Between(in_xml, "<attrib_list>", "</attrib_list>"));
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item.empty()) continue;
    auto value = scanner.attributes.find(std::stoi(item));
    // Attributes the scanner lacks are left out: asking scanner 1 for "533,999" yields one entry,
    // for 533.
    if (value == scanner.attributes.end()) continue;
    reply += "<attribute><id>" + std::to_string(value->first) +
             "</id><datatype>S</datatype><permission>R</permission><value>" + value->second +
             "</value></attribute>";
  }
  reply += "</attrib_list></response></arg-xml></outArgs>";
  *status = 0;
  // The key is the exact request text, so the same ids in another order get their own entry. The
  // returned copy is made before the lock is released.
  return replies_.emplace(in_xml, std::move(reply)).first->second;
}

ScratchDirectory::ScratchDirectory(const std::string& base) {
  std::random_device random;
  const std::filesystem::path root =
      base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
  path_ = root / ("tavrin-bench-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
  // Passing an error code keeps a failed removal from throwing out of the destructor, which would
  // end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string BenchBaseDirectory() {
  const char* dir = std::getenv("TAVRIN_BENCH_DIR");
  // An empty result makes ScratchDirectory fall back to the temporary directory.
  return dir != nullptr ? std::string(dir) : std::string();
}

void WriteConfiguration(const std::filesystem::path& file, const std::string& log_elements,
                        const std::string& sinks) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><settings><log-elements>"
      << log_elements << "</log-elements><spd_log><sinks>" << sinks
      << "</sinks></spd_log></settings></config>\n";
  // A failed open also ends up here, as writes to a failed stream do nothing.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::unique_ptr<Tavrin> StartAgent(BenchService& service, const std::string& config_file,
                                   std::function<void()> set_up_logger) {
  AgentEnvironment environment;
  environment.create_ombrel = [&service](OmbrelEventHandler* /*handler*/) {
    return service.CreateClient();
  };
  environment.set_up_logger = std::move(set_up_logger);
  environment.config_file_name = config_file;
  // A clock that only the loop's waits move, at once to the due time.
  auto now = std::make_shared<std::atomic<int64_t>>(int64_t{1767225600});
  // Both lambdas share ownership of the clock, which thus outlives this function.
  environment.now = [now] { return now->load(); };
  // A wait until 1767225660 moves a fresh clock on by 60 at once; a due time already past leaves
  // it alone.
  environment.wait_until = [now](int64_t due) {
    if (due > now->load()) now->store(due);
  };
  environment.sleep_milliseconds = [](uint32_t) {};
  return std::make_unique<Tavrin>(std::move(environment));
}
