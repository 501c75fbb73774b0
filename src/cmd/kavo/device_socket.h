#pragma once
// The standard WireGuard configuration socket of the node's interface (/var/run/wireguard/IFNAME.sock
// on Linux, the WireGuard tools' named pipe on Windows), so that `wg show` reads the live device.
// Only reads are served: the engine alone configures its device, and a set gets EPERM.

#include <memory>
#include <mutex>
#include <string>

#include "os/uapi.h"

namespace kavo::client {
class Engine;
}

namespace kavo::cmd {

// The status a set request gets: EPERM, negated as the socket protocol wants it ("errno=-1").
inline constexpr int kUapiSetRefused = -1;

class deviceSocket {
 public:
  explicit deviceSocket(std::string dir = std::string(os::kUapiDir)) : dir_(std::move(dir)) {}

  // The engine whose device is served; set before the engine can connect, and it must outlive
  // every call of onDevice.
  void attach(client::Engine& engine) { engine_ = &engine; }

  // The engine's EngineOptions::onDevice: serves the socket of `ifName`, or stops serving for "".
  // A socket that cannot be served is logged and left out: the node works without it.
  void onDevice(const std::string& ifName);

 private:
  const std::string dir_;
  client::Engine* engine_ = nullptr;
  // Guards server_. Taken inside the engine's operation lock (onDevice runs under it); the
  // engine's state lock is never taken while holding it.
  std::mutex mu_;
  std::unique_ptr<os::UapiServer> server_;
};

}  // namespace kavo::cmd
