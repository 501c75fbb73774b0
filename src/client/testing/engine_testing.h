#pragma once
// Direct access to an Engine's private state, for tests that set up or inspect a situation
// without driving the whole lifecycle. Take mu() while engine threads may run.

#include <mutex>

#include "client/engine.h"

namespace kavo::client {

struct engineTesting {
  static std::mutex& mu(Engine& e) { return e.mu_; }
  static Config& cfg(Engine& e) { return e.cfg_; }
  static std::string& state(Engine& e) { return e.state_; }
  static std::string& lastErr(Engine& e) { return e.lastErr_; }
  static net::AddrPort& publicEP(Engine& e) { return e.publicEP_; }
  static Clock::TimePoint& regAt(Engine& e) { return e.regAt_; }
  static std::string& warn(Engine& e) { return e.warn_; }
  static std::optional<proto::NetMap>& netmap(Engine& e) { return e.netmap_; }
  static std::map<uint32_t, peerState>& peers(Engine& e) { return e.paths_.peers(); }
  static PathTable& paths(Engine& e) { return e.paths_; }
  static FallbackDecision& fallback(Engine& e) { return e.fallback_; }
  static std::shared_ptr<wgDevice>& dev(Engine& e) { return e.dev_; }
  static std::string& actualIf(Engine& e) { return e.actualIf_; }
  static std::shared_ptr<muxBind>& bind(Engine& e) { return e.bind_; }
  static Clock::TimePoint& connAt(Engine& e) { return e.connAt_; }
  static std::string& reported(Engine& e) { return e.reported_; }
  static bool connected(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.cancel_.has_value();
  }

  static Result<void> connect(Engine& e) {
    std::lock_guard op(e.opMu_);
    return e.connect();
  }
  static void disconnect(Engine& e) {
    std::lock_guard op(e.opMu_);
    e.disconnect();
  }
  static void applyNetMap(Engine& e, const proto::NetMap& map) { e.applyNetMap(map); }
  static void maintainPaths(Engine& e) { e.maintainPaths(); }
  static void onControl(Engine& e, ByteView msg, const net::AddrPort& from) { e.onControl(msg, from); }
  static void reportEndpoints(Engine& e, const std::string& token) { e.reportEndpoints(token); }
  static std::string connToken(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.connToken_;
  }
  static void manageTCP(Engine& e, std::stop_token loop) { e.manageTCP(loop); }
};

}  // namespace kavo::client
