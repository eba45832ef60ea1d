// CreateInstanceManager, apart from the instance manager itself: it is the
// one place that constructs the agent with its production environment (the
// COM client and the logger set-up), so only the program links it.

#include <memory>

#include "host/windows/windows_instance_manager.h"
#include "src/tavrin.h"

std::shared_ptr<InstanceManager> CreateInstanceManager() {
  return std::make_shared<WindowsInstanceManager>([] { return std::make_unique<Tavrin>(); });
}
