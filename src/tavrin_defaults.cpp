// The production wiring of the agent: kept apart from tavrin.cpp so that the
// agent library links neither the bus client nor the logger set-up, and tests
// can run it against a fake service.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/event_position_file.h"
#include "host/system_information.h"
#include "host/system_log.h"
#include "host/wall_clock_timer.h"
#include "src/tavrin.h"
#include "utils/spdlog_config/spdlog_configuration.h"
#ifndef _WIN32
#include "tools/config_check.h"
#endif

AgentEnvironment DefaultAgentEnvironment() {
  AgentEnvironment environment;
  environment.create_ombrel = [](OmbrelEventHandler* handler) { return CreateOmbrel(handler); };
  // The set-up object is discarded at once: what it builds lives in spdlog's
  // registry as the default logger.
  environment.set_up_logger = [] { SpdLogConfiguration set_up; };
  // The timer lives as long as the agent's environment: the whole run.
  std::shared_ptr<WallClockTimer> timer = CreateWallClockTimer();
  environment.wait_until = [timer](int64_t due) { timer->WaitUntil(due); };
  environment.wake = [timer] { timer->Wake(); };
  environment.prepare_logger = [] {
    std::shared_ptr<spdlog::logger> logger = BuildReloadedLogger(
        SpdLogConfiguration::kConfigFileName, CreateSystemInformation(), spdlog::default_logger());
    return std::function<void()>([logger] { InstallReloadedLogger(logger); });
  };
#ifndef _WIN32
  // The same findings as `tavrin-check FILE` gives (and the unit's
  // ExecReload= shows): its errors refuse a reload, its warnings do not.
  environment.check_config = [](const std::string& config_file_name) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return ConfigurationErrors(config_file_name, now, *CreateSystemInformation());
  };
#endif
  const std::string position_file = DefaultEventPositionPath(&environment.event_position_problem);
  if (!position_file.empty()) {
    environment.event_position_file = position_file;
    environment.read_event_position = [position_file](EventPositionRecord* record,
                                                      std::string* problem) {
      return ReadEventPositionFile(position_file, record, problem);
    };
    environment.write_event_position = [position_file](const EventPositionRecord& record,
                                                       std::string* problem) {
      return WriteEventPositionFile(position_file, record, problem);
    };
  }
  environment.system_log_warning = [](const std::string& text) { WriteSystemLogWarning(text); };
  return environment;
}

Tavrin::Tavrin() : Tavrin(DefaultAgentEnvironment()) {}
