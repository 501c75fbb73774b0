// Fuzzes the application of network maps: a few maps in a row (JSON texts separated by NUL bytes)
// are reconciled with a peer table, and each batch is written to a real WireGuard device over a
// TUN device and a transport that go nowhere, as the engine writes it. After each map the device
// must hold exactly the peers of the table, each with the key the table records. The node has an
// identity of its own (id, name, network, address and the device's private key), as a joined node
// has, so that maps which rename it, move it or list it among its own peers are reached.

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "client/config.h"
#include "client/engine.h"
#include "client/netmap.h"
#include "proto/records.h"
#include "wg/testing/channel_tun.h"

namespace {

using namespace kavo;
using namespace kavo::client;

void check(bool ok) {
  if (!ok) std::abort();
}

// An endpoint that is only its text, as "relay:7" or an address.
class TextEndpoint final : public wg::Endpoint {
 public:
  explicit TextEndpoint(std::string text) : text_(std::move(text)) {}
  void ClearSrc() override {}
  std::string DstToString() const override { return text_; }
  std::vector<uint8_t> DstToBytes() const override { return {text_.begin(), text_.end()}; }
  wg::IP DstIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
  wg::IP SrcIP() const override { return {}; }

 private:
  std::string text_;
};

// A transport that takes every endpoint and sends nothing anywhere.
class NullBind final : public wg::Bind {
 public:
  Result<wg::Opened> Open(uint16_t port) override { return wg::Opened{.port = port}; }
  Result<void> Close() override { return ok(); }
  Result<void> SetMark(uint32_t) override { return ok(); }
  Result<void> Send(std::span<const std::span<const uint8_t>>, const wg::Endpoint&) override { return ok(); }
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return wg::EndpointPtr(std::make_shared<TextEndpoint>(std::string(text)));
  }
  size_t BatchSize() const override { return 1; }
};

// This node as it stands before the first map: node 1, "portatil" in "oficina" at 10.77.0.1; the
// public half of its key is pOCSkrZRwni5dyxWn1+puxPZBrRqtoyd+dwrRAn4ogk=.
Config ownIdentity() {
  Config self;
  self.PrivateKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  self.Name = "portatil";
  self.Network = "oficina";
  self.NodeID = 1;
  self.IP = "10.77.0.1";
  self.Token = std::string(32, 'a');
  return self;
}

std::shared_ptr<wgDevice> newDevice(const Config& self) {
  auto dev = newWgDevice(
      std::make_unique<wg::testing::ChannelTun>(std::make_shared<wg::testing::TunChannel>(), 1420, "fuzz0"),
      std::make_unique<NullBind>(), wg::DeviceOptions{.workers = 1});
  auto key = b64ToHex(self.PrivateKey);
  check(key && dev->IpcSet("private_key=" + *key + "\n").has_value());
  return dev;
}

// The public keys in a device dump.
std::set<std::string> deviceKeys(wgDevice& dev) {
  std::set<std::string> keys;
  auto dump = dev.IpcGet();
  check(dump.has_value());
  for (std::string_view rest = *dump; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("public_key=")) keys.emplace(line.substr(11));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Config identity = ownIdentity();
  static std::shared_ptr<wgDevice> device = newDevice(identity);
  // Every input starts from an empty table, a device without peers and the node as it joined.
  check(device->IpcSet("replace_peers=true\n").has_value());
  std::map<uint32_t, peerState> peers;
  Config self = identity;
  Clock::TimePoint now{};

  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int maps = 0; maps < 4 && !in.empty(); ++maps) {
    const size_t end = in.find('\0');
    auto map = json::decode<proto::NetMap>(in.substr(0, end));
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    if (!map) continue;
    auto changes = reconcileNetMap(*map, self, peers, now);
    if (!changes.deviceConfig.empty())
      (void)device->IpcSet(changes.deviceConfig);  // refusals are checked below

    std::set<std::string> tableKeys;
    for (const auto& [id, peer] : peers) tableKeys.insert(peer.hexKey);
    check(deviceKeys(*device) == tableKeys);
  }
  return 0;
}
