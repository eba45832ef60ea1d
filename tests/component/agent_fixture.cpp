/*
 * Builds configuration XML and the expected asset lines for the component tests, and runs one
 * agent against a simulated service in a temporary directory. The environment's callbacks hold a
 * pointer to the fixture, so the agent and the test share the service, the captured log and the
 * clock `now_`. A wait moves that clock instead of sleeping, which makes scheduled reads immediate
 * and repeatable.
 */
#include "tests/component/agent_fixture.h"

#include <algorithm>

#include <fstream>
#include <random>

std::string Group(const std::string& model, const std::string& serial,
                  const std::string& schedule, const char* ids) {
  // The values go in unescaped, so a pattern holding `<`, `&` or a double quote would break the
  // XML.
  std::string xml = "<group model=\"" + model + "\" serial=\"" + serial + "\" schedule=\"" +
                    schedule + "\">";
  // An empty string still writes the child, with no ids in it; only null leaves it out.
  if (ids != nullptr) xml += "<scanner-attribute-ids>" + std::string(ids) + "</scanner-attribute-ids>";
  return xml + "</group>";
}

std::string Element(const std::string& name, bool enabled, const std::string& groups,
                    const std::string& attributes) {
  return "<" + name + " enabled=\"" + (enabled ? "true" : "false") + "\"" + attributes + ">" +
         groups + "</" + name + ">";
}

std::string AssetText(const std::string& tag, const std::string& model, const std::string& serial,
                      const std::string& config_name, const std::string& firmware,
                      const std::string& dom, const std::string& mode) {
  return tag + "  ASSET INFO: Model = " + model + "; SN = " + serial + "; CFGName = " +
         config_name + "; FWver = " + firmware + "; DOM = " + dom + "; Mode = " + mode + ";";
}

std::string AssetText(const std::string& tag, const SimScanner& scanner,
                      const std::string& config_name) {
  return AssetText(tag, scanner.model, scanner.serial, config_name, scanner.firmware,
                   scanner.dom, scanner.type);
}

AgentTest::AgentTest() {
  std::random_device random;
  // Two random numbers in the name keep test processes that run at the same time out of each
  // other's configuration file.
  dir_ = std::filesystem::temp_directory_path() /
         ("tavrin-component-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(dir_);
  config_path_ = (dir_ / "Tavrin-Config.xml").string();
}

AgentTest::~AgentTest() {
  // The agent has to go first: `delays_mutex_` and `delays_` are declared after `agent_`, so they
  // would otherwise be destroyed while its callbacks can still use them.
  agent_.reset();
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

void AgentTest::WriteConfig(const std::string& log_elements) {
  std::ofstream file(config_path_, std::ios::binary | std::ios::trunc);
  file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><settings><log-elements>"
       << log_elements << "</log-elements></settings></config>\n";
}

AgentEnvironment AgentTest::Environment() {
  AgentEnvironment environment;
  environment.create_ombrel = [this](OmbrelEventHandler* handler) {
    return service_.CreateClient(handler);
  };
  environment.set_up_logger = [this] { log_.Install(); };
  environment.config_file_name = config_path_;
  environment.now = [this] { return now_.load(); };
  // The wall clock reaches the due time at once; an idle wait (no due time)
  // returns at once too.
  environment.wait_until = [this](int64_t due) {
    if (due < 0) return;
    // A due time already past counts as a wait of 0, so the clock never runs backwards: at 100, a
    // due time of 103 records 3 and moves the clock to 103, and one of 98 records 0.
    const int64_t seconds = std::max<int64_t>(due - now_.load(), 0);
    waits_.push_back(seconds);
    now_ += seconds;
    if (on_sleep_) on_sleep_(seconds);
  };
  environment.sleep_milliseconds = [this](uint32_t milliseconds) {
    {
      // The lock ends before `on_delay_` runs, so that the hook may call Delays(), which takes the
      // same non-recursive mutex.
      std::lock_guard<std::mutex> lock(delays_mutex_);
      delays_.push_back(milliseconds);
    }
    if (on_delay_) on_delay_(milliseconds);
  };
  return environment;
}

void AgentTest::Start() { agent_ = std::make_unique<Tavrin>(Environment()); }

void AgentTest::CreateTasksAndRun(int steps) {
  agent_->CreateGetStatisticsTasks();
  agent_->CreateGetHealthTasks();
  for (int i = 0; i < steps; ++i) agent_->RunScheduledTasks();
}

std::vector<uint32_t> AgentTest::Delays() {
  // Copies under the lock, as the watch's worker thread may be appending.
  std::lock_guard<std::mutex> lock(delays_mutex_);
  return delays_;
}
