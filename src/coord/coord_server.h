#pragma once
// The whole reference coordination server: the registry, the UDP relay and the HTTP(S) API,
// started together and stopped together.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "coord/api.h"
#include "coord/registry.h"
#include "coord/relay.h"
#include "net/http_server.h"

namespace kavo::coord {

// Enough for tens of thousands of nodes polling at once; lowered to what the limit on open files allows.
inline constexpr size_t kDefaultMaxConnections = 20000;

struct CoordOptions {
  std::string httpAddr;  // "host:port"
  std::string udpAddr;   // "host:port"; an empty host means every address
  std::optional<net::TlsServerFiles> tls;
  size_t maxConnections = kDefaultMaxConnections;  // HTTP(S) connections served at once
  std::string statePath;                           // the database; empty: memory only
  ApiOptions api;
  int bcryptCost = 10;
  size_t networksPerHour = 10;          // per source address
  std::chrono::seconds expireAfter{0};  // 0: nodes never expire
  bool relayAuth = true;                // offer and take the authenticated relay messages
  bool relayAuthOnly = false;           // refuse the relay messages that carry the token
  Clock* clock = nullptr;               // the system clock when null
};

class CoordServer {
 public:
  static Result<std::unique_ptr<CoordServer>> Start(const CoordOptions& options);
  ~CoordServer();

  uint16_t httpPort() const { return http_->address().port(); }
  uint16_t udpPort() const { return udpPort_; }
  size_t maxConnections() const { return http_->maxConnections(); }  // the cap in force
  Registry& registry() { return *registry_; }

  // Stops the API (requests in progress get up to 3 seconds), then the UDP port and the sweeper,
  // and writes the last-seen times.
  void Stop();

 private:
  CoordServer() = default;

  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<net::HttpServer> http_;
  std::jthread sweeper_;  // runs registry_->sweep() every minute
  uint16_t udpPort_ = 0;
};

}  // namespace kavo::coord
