#include "cmd/kavo/device_socket.h"

#include "base/log.h"
#include "client/engine.h"

namespace kavo::cmd {
namespace {

constexpr int kUapiIOError = -5;  // EIO, negated: the dump could not be taken

}  // namespace

void deviceSocket::onDevice(const std::string& ifName) {
  std::lock_guard lock(mu_);
  // Closed before a new one takes its place, which may have the same name.
  if (server_) server_->Close();
  server_.reset();
  if (ifName.empty() || !engine_) return;
  client::Engine& engine = *engine_;
  os::UapiHandlers handlers{
      .get =
          [&engine](std::string& dump) {
            auto got = engine.DeviceDump();
            if (!got) return kUapiIOError;
            dump = std::move(*got);
            return 0;
          },
      .set = [](std::string_view) { return kUapiSetRefused; },
  };
  auto server = os::ListenUapi(ifName, std::move(handlers), dir_);
  if (!server) {
    log::printf("wg show no podrá leer {}: {}", ifName, server.error());
    return;
  }
  server_ = std::move(*server);
}

}  // namespace kavo::cmd
