#include "client/testing/fake_panel_engine.h"

#include <thread>

#include "client/engine.h"

namespace kavo::client::testing {

FakePanelEngine::FakePanelEngine(client::Status status, std::string hash)
    : status_(std::move(status)), hash_(std::move(hash)) {}

client::Status FakePanelEngine::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

Result<void> FakePanelEngine::Join(const std::string& server, const std::string& network,
                                   const std::string& password, const std::string& name, bool create) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    joins_.push_back({server, network, password, name, create});
    delay = joinDelay_;
  }
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  if (joinErr_) return *joinErr_;
  status_.State = stateText(ConnState::connected);
  status_.Error.clear();
  if (server.empty())
    status_.Server = status_.DefaultServer.empty() ? kBuiltInServer : status_.DefaultServer;
  else
    status_.Server = server;
  status_.Network = network;
  status_.Name = name.empty() ? "equipo" : name;
  status_.IP = "10.77.0.1";
  return ok();
}

Result<void> FakePanelEngine::Leave() {
  std::lock_guard lock(mu_);
  leaves_++;
  if (leaveErr_) return *leaveErr_;
  status_.State = stateText(ConnState::disconnected);
  status_.Error.clear();
  status_.Network.clear();
  status_.IP.clear();
  status_.Interface.clear();
  status_.Online = 0;
  status_.Peers.clear();
  return ok();
}

std::string FakePanelEngine::PanelHash() {
  std::lock_guard lock(mu_);
  return hash_;
}

Result<void> FakePanelEngine::SetPanelHash(const std::string& hash) {
  std::lock_guard lock(mu_);
  hash_ = hash;
  if (saveErr_) return *saveErr_;
  return ok();
}

void FakePanelEngine::setStatus(client::Status status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}
void FakePanelEngine::setJoinError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  joinErr_ = std::move(err);
}
void FakePanelEngine::setLeaveError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  leaveErr_ = std::move(err);
}
void FakePanelEngine::setSaveError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  saveErr_ = std::move(err);
}
void FakePanelEngine::setJoinDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  joinDelay_ = delay;
}
std::vector<JoinCall> FakePanelEngine::joins() {
  std::lock_guard lock(mu_);
  return joins_;
}
int FakePanelEngine::leaves() {
  std::lock_guard lock(mu_);
  return leaves_;
}

}  // namespace kavo::client::testing
