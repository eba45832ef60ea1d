// The production wiring of the agent: kept apart from tavrin.cpp so that the
// agent library links neither the bus client nor the logger set-up, and tests
// can run it against a fake service.

#include "host/event_position_file.h"
#include "host/system_log.h"
#include "src/tavrin.h"
#include "utils/spdlog_config/spdlog_configuration.h"

AgentEnvironment DefaultAgentEnvironment() {
  AgentEnvironment environment;
  environment.create_ombrel = [](OmbrelEventHandler* handler) { return CreateOmbrel(handler); };
  // The set-up object is discarded at once: what it builds lives in spdlog's
  // registry as the default logger.
  environment.set_up_logger = [] { SpdLogConfiguration set_up; };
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
