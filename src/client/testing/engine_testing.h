#pragma once
// Direct access to an Engine's private state, for the few tests that set up a situation no public
// path reaches (a connect while connected, a map or a report that arrives after a disconnect, a
// fallback attempt without a transport) or that check a lock. Every other engine test drives it
// through Start, Join, Leave, Close and Status. Take mu() while engine threads may run.

#include <mutex>

#include "client/engine.h"

namespace kavo::client {

struct engineTesting {
  static std::mutex& mu(Engine& e) { return e.mu_; }
  static Config& cfg(Engine& e) { return e.cfg_; }
  static std::optional<proto::NetMap>& netmap(Engine& e) { return e.netmap_; }
  static FallbackDecision& fallback(Engine& e) { return e.fallback_; }

  static Result<void> connect(Engine& e) {
    std::lock_guard op(e.opMu_);
    return e.connect();
  }
  static void applyNetMap(Engine& e, const proto::NetMap& map) { e.applyNetMap(map); }
  static void reportEndpoints(Engine& e, const std::string& token) { e.reportEndpoints(token); }
  static void manageTCP(Engine& e, std::stop_token loop) { e.manageTCP(loop); }
};

}  // namespace kavo::client
