#pragma once
// A scripted engine behind the panel, for the panel's tests and the panel fixture: it holds a
// Status and a password hash in memory, joins and leaves by rewriting that Status, and fails where
// a test tells it to.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/panel.h"

namespace kavo::client::testing {

struct JoinCall {
  std::string server, network, password, name;
  bool create = false;
  bool operator==(const JoinCall&) const = default;
};

class FakePanelEngine final : public PanelEngine {
 public:
  explicit FakePanelEngine(client::Status status = {}, std::string hash = {});

  client::Status Status() override;
  // Without a scripted failure: state "conectado" on the given network, this node named `name`
  // (or "equipo" when empty) with the address 10.77.0.1, on `server` (or the default server).
  Result<void> Join(const std::string& server, const std::string& network, const std::string& password,
                    const std::string& name, bool create) override;
  // Without a scripted failure: state "desconectado", no network, address or peers.
  Result<void> Leave() override;
  std::string PanelHash() override;
  // Keeps the hash even when the save is scripted to fail, as the engine does.
  Result<void> SetPanelHash(const std::string& hash) override;

  // Scripting, from any thread.
  void setStatus(client::Status status);
  void setJoinError(std::optional<Error> err);
  void setLeaveError(std::optional<Error> err);
  void setSaveError(std::optional<Error> err);
  void setJoinDelay(std::chrono::milliseconds delay);
  std::vector<JoinCall> joins();
  int leaves();

 private:
  std::mutex mu_;  // guards every field below
  client::Status status_;
  std::string hash_;
  std::optional<Error> joinErr_, leaveErr_, saveErr_;
  std::chrono::milliseconds joinDelay_{0};
  std::vector<JoinCall> joins_;
  int leaves_ = 0;
};

}  // namespace kavo::client::testing
