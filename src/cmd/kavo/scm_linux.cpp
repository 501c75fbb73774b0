// Linux has no service control manager here: kavo service runs in the foreground, and the
// commands that control a registered service say that there is none.

#include "cmd/kavo/service.h"

namespace kavo::cmd {
namespace {

constexpr const char* kNoManager =
    "el administrador de servicios de Windows no está disponible en este sistema";

class noServiceManager final : public serviceManager {
 public:
  bool installed() override { return false; }
  Result<std::unique_ptr<serviceHandle>> open() override { return Error(kNoManager); }
  Result<void> registerService(const std::string&) override {
    return errorf("administrador de servicios: {}", Error(kNoManager));
  }
};

}  // namespace

serviceManager& systemServices() {
  static noServiceManager manager;
  return manager;
}

Result<void> runServiceDispatcher(const engineRun&) {
  return Error(kNoManager);
}

}  // namespace kavo::cmd
