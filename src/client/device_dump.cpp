#include "client/device_dump.h"

#include "client/engine.h"
#include "client/muxbind.h"

namespace kavo::client {

std::string forStandardTools(std::string_view dump, const std::string& relay) {
  constexpr std::string_view kRelayLine = "endpoint=relay:";
  std::string out;
  out.reserve(dump.size());
  while (!dump.empty()) {
    const size_t end = dump.find('\n');
    const std::string_view line = dump.substr(0, end);
    dump.remove_prefix(end == std::string_view::npos ? dump.size() : end + 1);
    if (!line.starts_with(kRelayLine)) {
      out.append(line).append("\n");
    } else if (!relay.empty()) {
      out.append("endpoint=").append(relay).append("\n");
    }
  }
  return out;
}

Result<std::string> Engine::DeviceDump() {
  std::shared_ptr<wgDevice> dev;
  std::shared_ptr<muxBind> bind;
  {
    std::lock_guard lock(mu_);
    dev = dev_;
    bind = bind_;
  }
  if (!dev) return Error("no hay dispositivo WireGuard: el equipo no está conectado");
  auto dump = dev->IpcGet();
  if (!dump) return dump.error();
  auto server = bind ? bind->server() : nullptr;
  return forStandardTools(*dump, server ? server->toString() : std::string());
}

}  // namespace kavo::client
