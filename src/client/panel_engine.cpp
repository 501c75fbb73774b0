// The running Engine behind the panel.

#include "client/engine.h"
#include "client/panel.h"

namespace kavo::client {
namespace {

class enginePanel final : public PanelEngine {
 public:
  explicit enginePanel(Engine& e) : e_(e) {}
  client::Status Status() override { return e_.Status(); }
  Result<void> Join(const std::string& server, const std::string& network, const std::string& password,
                    const std::string& name, bool create) override {
    return e_.Join(server, network, password, name, create);
  }
  Result<void> Leave() override { return e_.Leave(); }
  std::string PanelHash() override { return e_.PanelHash(); }
  Result<void> SetPanelHash(const std::string& hash) override { return e_.SetPanelHash(hash); }
  counterSnapshot Counters() override { return e_.Counters(); }

 private:
  Engine& e_;
};

}  // namespace

std::unique_ptr<PanelEngine> panelEngineFor(Engine& engine) {
  return std::make_unique<enginePanel>(engine);
}

}  // namespace kavo::client
