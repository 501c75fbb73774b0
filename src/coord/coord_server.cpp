#include "coord/coord_server.h"

#include <algorithm>
#include <thread>

#include "base/log.h"

namespace kavo::coord {
namespace {

constexpr auto kSweepEvery = std::chrono::minutes(1);

void logSweep(const Result<void>& r) {
  if (!r) log::printf("kavo-coord: {}", r.error().message());
}

// Facing the internet: a thread per core for the sockets (up to four), and enough workers that
// joins, which spend a while hashing, do not hold up the other requests.
net::HttpServerOptions httpOptions(const CoordOptions& options) {
  net::HttpServerOptions http;
  http.maxConnections = options.maxConnections;
  http.ioThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  http.workers = 16;
  http.tls = options.tls;
  return http;
}

}  // namespace

Result<std::unique_ptr<CoordServer>> CoordServer::Start(const CoordOptions& options) {
  std::string udpText = options.udpAddr;
  if (udpText.starts_with(':')) udpText = "0.0.0.0" + udpText;
  auto udpAddr = net::AddrPort::parse(udpText);
  if (!udpAddr) return errorf("dirección UDP no válida: {}", options.udpAddr);
  auto sockets = Relay::bindPort(*udpAddr);
  if (!sockets) return errorf("UDP {}: {}", options.udpAddr, sockets.error());

  Clock& clock = options.clock ? *options.clock : systemClock();
  std::unique_ptr<CoordServer> s(new CoordServer());
  s->udpPort_ = sockets->front().localPort();
  s->registry_ = std::make_unique<Registry>(RegistryOptions{.udpPort = s->udpPort_,
                                                            .bcryptCost = options.bcryptCost,
                                                            .statePath = options.statePath,
                                                            .networksPerHour = options.networksPerHour,
                                                            .expireAfter = options.expireAfter,
                                                            .relayAuth = options.relayAuth,
                                                            .relayAuthOnly = options.relayAuthOnly},
                                            clock);
  if (auto r = s->registry_->load(); !r) return r.error();
  s->relay_ = std::make_unique<Relay>(*s->registry_, std::move(*sockets));

  auto http = net::HttpServer::Listen(options.httpAddr, apiRouter(*s->registry_, *s->relay_, options.api),
                                      httpOptions(options));
  if (!http) return errorf("HTTP {}: {}", options.httpAddr, http.error());
  s->http_ = std::move(*http);
  s->relay_->start();
  s->sweeper_ = std::jthread([&clock, &registry = *s->registry_](std::stop_token stop) {
    while (clock.sleepFor(kSweepEvery, stop)) logSweep(registry.sweep());
  });
  return s;
}

CoordServer::~CoordServer() {
  Stop();
}

void CoordServer::Stop() {
  if (http_) (void)http_->Shutdown();
  http_.reset();
  if (relay_) relay_->stop();
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
    logSweep(registry_->sweep());
  }
}

}  // namespace kavo::coord
