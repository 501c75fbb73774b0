// Fuzzes the application of network maps: a few maps in a row (JSON texts separated by NUL bytes)
// are applied to an engine whose device is a real WireGuard device over a TUN device and a
// transport that go nowhere. After each map the device must hold exactly the peers of the engine's
// peer table, each with the key the table records.
//
// This node's own name, network and address are taken out of every map: a change to them saves
// config.json and starts a reconnect, which is disk and network work with tests of its own.

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/testing/fake_clock.h"
#include "base/text.h"
#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"
#include "proto/records.h"

namespace {

using namespace kavo;
using namespace kavo::client;
using T = engineTesting;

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
  Result<wg::Opened> Open(uint16_t port) override { return wg::Opened{{}, port}; }
  Result<void> Close() override { return ok(); }
  Result<void> SetMark(uint32_t) override { return ok(); }
  Result<void> Send(std::span<const std::span<const uint8_t>>, const wg::Endpoint&) override { return ok(); }
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return wg::EndpointPtr(std::make_shared<TextEndpoint>(std::string(text)));
  }
  size_t BatchSize() const override { return 1; }
};

struct Rig {
  Rig() {
    log::toSink([](std::string_view) {});  // the engine's notes are not what is checked here
    rig.writeConfig(client::testing::EngineRig::unreachedConfig());
    check(rig.make({.clock = &clock}).has_value());
    self = T::cfg(rig.engine());
    device = newWgDevice(
        std::make_unique<wg::testing::ChannelTun>(std::make_shared<wg::testing::TunChannel>(), 1420, "fuzz0"),
        std::make_unique<NullBind>(), wg::DeviceOptions{.workers = 1});
  }
  Engine& engine() { return rig.engine(); }

  kavo::testing::FakeClock clock;
  client::testing::EngineRig rig;
  Config self;
  std::shared_ptr<wgDevice> device;
};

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
  static Rig* rig = new Rig;
  Engine& e = rig->engine();
  // Every input starts from an empty table and a device without peers.
  T::peers(e).clear();
  T::netmap(e).reset();
  T::cfg(e) = rig->self;
  check(rig->device->IpcSet("replace_peers=true\n").has_value());
  T::dev(e) = rig->device;

  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int maps = 0; maps < 4 && !in.empty(); ++maps) {
    const size_t end = in.find('\0');
    auto map = json::decode<proto::NetMap>(in.substr(0, end));
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    if (!map) continue;
    map->Network.clear();
    map->Self.Name.clear();
    map->Self.IP.clear();
    T::applyNetMap(e, *map);

    std::set<std::string> tableKeys;
    for (const auto& [id, peer] : T::peers(e)) tableKeys.insert(peer.hexKey);
    check(deviceKeys(*rig->device) == tableKeys);
  }
  T::dev(e).reset();
  return 0;
}
