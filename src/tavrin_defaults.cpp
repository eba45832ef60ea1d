// The production wiring of the agent: kept apart from tavrin.cpp so that the
// agent library links neither the bus client nor the logger set-up, and tests
// can run it against a fake service.

#include "src/tavrin.h"
#include "utils/spdlog_config/spdlog_configuration.h"

AgentEnvironment DefaultAgentEnvironment() {
  AgentEnvironment environment;
  environment.create_ombrel = [](OmbrelEventHandler* handler) { return CreateOmbrel(handler); };
  // The set-up object is discarded at once: what it builds lives in spdlog's
  // registry as the default logger.
  environment.set_up_logger = [] { SpdLogConfiguration set_up; };
  return environment;
}

Tavrin::Tavrin() : Tavrin(DefaultAgentEnvironment()) {}
