// Network membership: joining (or creating) a network, testing it, leaving it. The membership is
// the token and identity the server handed out, kept in config.json.

#include "base/log.h"
#include "base/text.h"
#include "client/engine.h"
#include "os/host.h"
#include "proto/normserver.h"

namespace kavo::client {

// An empty server means the default one, never the one in config.json: a join from the viewer,
// which names no server, goes where the installation points joins.
Result<std::string> Engine::serverAddress(const std::string& server) const {
  std::string text = trim(server);
  if (text.empty()) return options_.defaultServer;
  return proto::normServer(text);
}

Result<void> Engine::Join(const std::string& server, const std::string& network, const std::string& password,
                          const std::string& name, bool create) {
  auto addr = serverAddress(server);
  if (!addr) return addr.error();
  std::string nodeName = trim(name);
  if (nodeName.empty()) nodeName = options_.hostName();

  std::lock_guard op(opMu_);
  disconnect();
  auto resp = joinServer(*addr, network, password, nodeName, create);
  if (!resp) {
    startRetry(false);  // still a member of the old network, if there was one
    return resp.error();
  }
  auto joined = commitConfig([&](Config& cfg) {
    cfg.Name = nodeName;
    cfg.Network = resp->Network;
    cfg.Token = resp->Token;
    cfg.NodeID = resp->NodeID;
    cfg.IP = resp->IP;
  });
  // Unsaved, the membership is neither connected nor retried: the file would not hold it.
  if (!joined) return joined;
  auto r = connect();
  if (!r) startRetry(false);  // a member all the same: keep trying, as after Start
  return r;
}

Result<proto::JoinResponse> Engine::joinServer(const std::string& addr, const std::string& network,
                                               const std::string& password, const std::string& nodeName,
                                               bool create) {
  std::string oldToken, oldServer, privateKey;
  {
    std::lock_guard lock(mu_);
    oldToken = cfg_.Token;
    oldServer = cfg_.Server;
    cfg_.Server = addr;
    privateKey = cfg_.PrivateKey;
  }
  // A failed join must not leave the new address beside the old token: every later request with
  // that token (the retry, a leave) would go to a server that does not know it.
  auto restoreServer = [&] {
    std::lock_guard lock(mu_);
    cfg_.Server = oldServer;
  };

  const noRecord empty;
  if (!oldToken.empty() && oldServer != addr) {
    restoreServer();
    (void)api<noRecord, noRecord>("POST", "/api/leave", oldToken, &empty, nullptr);
    std::lock_guard lock(mu_);
    cfg_.Server = addr;
  }

  auto pub = pubFromPriv(privateKey);
  if (!pub) {
    restoreServer();
    return pub.error();
  }
  proto::JoinRequest req{network, password, create, *pub, nodeName, os::kSystemName};
  proto::JoinResponse resp;
  // A member joining again on its own server shows its token, so that the server knows the key
  // it brings is still this node's and lets it in at once; a server that does not look ignores it.
  const std::string proof = oldServer == addr ? oldToken : std::string();
  if (auto r = api("POST", "/api/join", proof, &req, &resp); !r) {
    restoreServer();
    return r.error();
  }
  return resp;
}

bool Engine::IsJoined(const std::string& server, const std::string& network) {
  auto addr = serverAddress(server);
  if (!addr) return false;
  std::string net = trim(network);
  std::lock_guard lock(mu_);
  return !cfg_.Token.empty() && cfg_.Server == *addr && equalFold(cfg_.Network, net);
}

Result<void> Engine::Leave() {
  std::lock_guard op(opMu_);
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = cfg_.Token;
  }
  if (!token.empty()) {
    const noRecord empty;
    if (auto r = api<noRecord, noRecord>("POST", "/api/leave", token, &empty, nullptr); !r)
      log::printf("salir: {} (se borra igualmente en local)", r.error());
  }
  disconnect();

  return commitConfig([&](Config& cfg) {
    cfg.Network.clear();
    cfg.Token.clear();
    cfg.NodeID = 0;
    cfg.IP.clear();
    state_ = ConnState::disconnected;
    lastErr_.clear();
  });
}

std::string Engine::PanelHash() {
  std::lock_guard lock(mu_);
  return cfg_.PanelHash;
}

Result<void> Engine::SetPanelHash(const std::string& hash) {
  return commitConfig([&](Config& cfg) { cfg.PanelHash = hash; });
}

Result<void> Engine::commitConfig(const std::function<void(Config&)>& change) {
  std::lock_guard write(writeMu_);
  Config saved;
  {
    std::lock_guard lock(mu_);
    change(cfg_);
    saved = cfg_;
  }
  return saveConfig(cfgPath_, saved);
}

}  // namespace kavo::client
