// Windows has no reload request: a new configuration is applied by
// restarting the agent (or its service).

#include <memory>

#include "host/reload_request.h"

namespace {

class WindowsReloadRequestSource final : public ReloadRequestSource {
 public:
  void Start(ReloadRequestListener* /*listener*/) override {}
};

}  // namespace

void PrepareReloadRequestSource() {}

std::unique_ptr<ReloadRequestSource> CreateReloadRequestSource() {
  return std::make_unique<WindowsReloadRequestSource>();
}
