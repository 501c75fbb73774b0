// kavo-wg [-f] IFNAME: a userspace WireGuard interface that runs as wireguard-go does. It creates
// the TUN device IFNAME and serves /var/run/wireguard/IFNAME.sock, through which the stock `wg`
// tool configures and reads it. Without -f it detaches into the background once the interface
// and the socket are ready. It removes its socket and exits on SIGINT or SIGTERM, and when the
// interface is deleted.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "os/daemon.h"
#include "os/tun.h"
#include "os/uapi.h"
#include "wg/device.h"
#include "wg/udp_bind.h"

namespace kavo {
namespace {

// The MTU the standard userspace tools give a new interface: 1500 less the WireGuard overhead
// over IPv6.
constexpr int kMtu = 1420;

// Passes everything to the real device and ends the process when reading fails for another reason
// than Close: that is how a deleted interface shows.
class WatchedTun final : public wg::Tun {
 public:
  explicit WatchedTun(std::unique_ptr<wg::Tun> inner) : inner_(std::move(inner)) {}

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    return watched(inner_->Read(bufs, sizes, offset));
  }
  Result<size_t> ReadUnfinished(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset, std::span<bool> unfinished) override {
    return watched(inner_->ReadUnfinished(bufs, sizes, offset, unfinished));
  }
  size_t Queues() const override { return inner_->Queues(); }
  Result<size_t> ReadQueue(size_t queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           size_t offset, std::span<bool> unfinished) override {
    return watched(inner_->ReadQueue(queue, bufs, sizes, offset, unfinished));
  }
  void Finish(std::span<uint8_t> packet) const override { inner_->Finish(packet); }
  Result<void> Write(std::span<const std::span<const uint8_t>> packets) override {
    return inner_->Write(packets);
  }
  Result<int> MTU() override { return inner_->MTU(); }
  Result<int> MaxMTU() override { return inner_->MaxMTU(); }
  Result<int> WaitMTUChange() override { return inner_->WaitMTUChange(); }
  Result<std::string> Name() override { return inner_->Name(); }
  Result<void> Close() override { return inner_->Close(); }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  Result<size_t> watched(Result<size_t> got) {
    if (!got && !errorIs(got.error(), wg::errClosed) && !gone_.exchange(true)) {
      log::printf("kavo-wg: la interfaz ya no está disponible: {}", got.error());
      os::requestTermination();
    }
    return got;
  }

  std::unique_ptr<wg::Tun> inner_;
  std::atomic<bool> gone_{false};  // reported already
};

// The status the configuration protocol reports for an error of the device.
int statusOf(const Error& err) {
  if (const auto* ipc = errorAs<wg::IpcError>(err)) return ipc->code;
  return wg::kIpcErrorIO;
}

struct Args {
  bool foreground = false;
  std::string ifname;
};

std::optional<Args> parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-f" || a == "--foreground") {
      args.foreground = true;
    } else if (args.ifname.empty() && !a.starts_with("-")) {
      args.ifname = a;
    } else {
      return std::nullopt;
    }
  }
  if (args.ifname.empty()) return std::nullopt;
  // As wireguard-go does, the environment can ask for the foreground too.
  if (const char* env = std::getenv("WG_PROCESS_FOREGROUND"); env && std::strcmp(env, "1") == 0)
    args.foreground = true;
  return args;
}

int run(const Args& args) {
  std::optional<os::Background> background;
  if (!args.foreground) {
    auto bg = os::detach();
    if (!bg) {
      log::printf("kavo-wg: {}", bg.error());
      return 1;
    }
    background.emplace(std::move(*bg));
  }
  auto fail = [&](const Error& err) {
    std::string message = fmt::format("kavo-wg: {}", err);
    if (background) background->failed(message);
    log::write(message);
    return 1;
  };

  os::holdTerminationSignals();  // before the device starts its threads
  auto tun = os::createTun(args.ifname, kMtu);
  if (!tun) return fail(tun.error());
  auto name = (*tun)->Name();
  if (!name) return fail(name.error());

  wg::Device device(std::make_unique<WatchedTun>(std::move(*tun)), std::make_unique<wg::UdpBind>(),
                    log::Logger("wg: ", log::Level::error));
  if (auto up = device.Up(); !up) return fail(up.error());

  os::UapiHandlers handlers{
      .get =
          [&device](std::string& dump) {
            auto got = device.IpcGet();
            if (!got) {
              log::printf("kavo-wg: get: {}", got.error());
              return statusOf(got.error());
            }
            dump = std::move(*got);
            return 0;
          },
      .set =
          [&device](std::string_view config) {
            auto set = device.IpcSet(config);
            if (!set) {
              log::printf("kavo-wg: set: {}", set.error());
              return statusOf(set.error());
            }
            return 0;
          },
  };
  auto uapi = os::ListenUapi(*name, std::move(handlers));
  if (!uapi) return fail(uapi.error());

  log::printf("kavo-wg: interfaz {} lista; configuración en {}", *name, (*uapi)->Path());
  if (background) {
    background->ready();
    log::discard();
  }
  int sig = os::waitForTermination();
  log::printf("kavo-wg: señal {}, cerrando {}", sig, *name);
  (*uapi)->Close();
  (void)device.Close();
  return 0;
}

}  // namespace
}  // namespace kavo

int main(int argc, char** argv) {
  auto args = kavo::parseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "uso: kavo-wg [-f|--foreground] INTERFAZ\n");
    return 2;
  }
  return kavo::run(*args);
}
