// The device's timer thread with many peers, and the sends the configuration leaves to it.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "wg/device.h"
#include "wg/messages.h"
#include "wg/testing/device_harness.h"

namespace kavo::wg {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A bind that notes the thread of every Send.
class ThreadNotingBind final : public Bind {
 public:
  ThreadNotingBind(std::unique_ptr<Bind> inner, std::shared_ptr<std::set<std::thread::id>> senders,
                   std::shared_ptr<std::mutex> mu)
      : inner_(std::move(inner)), senders_(std::move(senders)), mu_(std::move(mu)) {}
  Result<Opened> Open(uint16_t port) override { return inner_->Open(port); }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Result<void> Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override {
    {
      std::lock_guard lock(*mu_);
      senders_->insert(std::this_thread::get_id());
    }
    return inner_->Send(datagrams, to);
  }
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override { return inner_->ParseEndpoint(text); }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::unique_ptr<Bind> inner_;
  std::shared_ptr<std::set<std::thread::id>> senders_;
  std::shared_ptr<std::mutex> mu_;
};

// A bind that notes how many datagrams each SendEach call carries.
class SendEachNotingBind final : public Bind {
 public:
  SendEachNotingBind(std::unique_ptr<Bind> inner, std::shared_ptr<std::vector<size_t>> calls,
                     std::shared_ptr<std::mutex> mu)
      : inner_(std::move(inner)), calls_(std::move(calls)), mu_(std::move(mu)) {}
  Result<Opened> Open(uint16_t port) override { return inner_->Open(port); }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Result<void> Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override {
    return inner_->Send(datagrams, to);
  }
  void SendEach(std::span<Outgoing> out) override {
    {
      std::lock_guard lock(*mu_);
      calls_->push_back(out.size());
    }
    inner_->SendEach(out);
  }
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override { return inner_->ParseEndpoint(text); }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::unique_ptr<Bind> inner_;
  std::shared_ptr<std::vector<size_t>> calls_;
  std::shared_ptr<std::mutex> mu_;
};

// Counts handshake initiations on the network, per destination.
struct InitiationCount {
  std::mutex mu;
  std::map<net::AddrPort, int> to;
  int total() {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& [_, k] : to) n += k;
    return n;
  }
  int at(const net::AddrPort& a) {
    std::lock_guard lock(mu);
    return to.count(a) ? to[a] : 0;
  }
};

std::shared_ptr<testing::ChannelNetwork> countingNetwork(InitiationCount& count) {
  auto network = testing::ChannelNetwork::create();
  network->setFilter([&count](const testing::ChannelNetwork::Datagram& d) {
    if (!d.bytes.empty() && d.bytes[0] == kTypeInitiation) {
      std::lock_guard lock(count.mu);
      ++count.to[d.to];
    }
    return testing::ChannelNetwork::Verdict::deliver;
  });
  return network;
}

// Peers that never answer: an endpoint where nobody listens, a keepalive as the engine sets.
std::string silentPeers(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i)
    text += fmt::format(
        "public_key={}\nendpoint=10.9.{}.{}:51820\nallowed_ip=172.16.{}.{}/32\n"
        "persistent_keepalive_interval=25\n",
        testing::newKeyPair().publicHex(), i / 250, 1 + i % 250, i / 250, 1 + i % 250);
  return text;
}

net::AddrPort silentPeer(int i) {
  return net::AddrPort(net::Addr::v4(10, 9, uint8_t(i / 250), uint8_t(1 + i % 250)), 51820);
}

// Binds that take the silent peers' datagrams in and never answer (the network shows only what
// someone listens for).
std::vector<std::unique_ptr<Bind>> listenAsSilentPeers(testing::ChannelNetwork& network, int count) {
  std::vector<std::unique_ptr<Bind>> binds;
  for (int i = 0; i < count; ++i) {
    binds.push_back(network.newBind(silentPeer(i).addr()));
    EXPECT_TRUE(binds.back()->Open(51820));
  }
  return binds;
}

// Neither a keepalive set while up nor one configured before Up is sent by the caller: the
// handshakes they need go out from the device's own threads, so a caller holding its own locks
// never waits for them.
TEST(DeviceTimers, ConfigurationLeavesItsSendsToTheDevice) {
  for (bool before : {true, false}) {
    kavo::testing::FakeClock clock;
    InitiationCount count;
    auto network = countingNetwork(count);
    auto silent = listenAsSilentPeers(*network, 20);
    auto senders = std::make_shared<std::set<std::thread::id>>();
    auto mu = std::make_shared<std::mutex>();
    auto keys = testing::newKeyPair();
    Device device(
        std::make_unique<testing::ChannelTun>(std::make_shared<testing::TunChannel>()),
        std::make_unique<ThreadNotingBind>(network->newBind(*net::Addr::parse("10.0.0.1")), senders, mu),
        log::Logger("wg: ", log::Level::error), DeviceOptions{.clock = &clock});
    ASSERT_TRUE(device.IpcSet(fmt::format("private_key={}\nlisten_port=51820\n", keys.privateHex())));
    const std::string peers = silentPeers(0, 20);
    if (before) {
      ASSERT_TRUE(device.IpcSet(peers));
    }
    ASSERT_TRUE(device.Up());
    if (!before) {
      ASSERT_TRUE(device.IpcSet(peers));
    }
    EXPECT_TRUE(eventually([&] { return count.total() == 20; })) << (before ? "before Up" : "while up");
    std::lock_guard lock(*mu);
    EXPECT_EQ(senders->count(std::this_thread::get_id()), 0u) << (before ? "before Up" : "while up");
    (void)device.Close();
  }
}

// Each peer's retry comes at its own time, whatever the order in which their deadlines were set:
// peers added later with earlier deadlines, and many peers due at once.
TEST(DeviceTimers, EveryPeerRetriesAtItsOwnTime) {
  kavo::testing::FakeClock clock;
  InitiationCount count;
  auto network = countingNetwork(count);
  auto silent = listenAsSilentPeers(*network, 60);
  auto node = testing::makeNode(network, "10.0.0.1", 51820, "192.168.4.1", DeviceOptions{.clock = &clock});
  ASSERT_TRUE(node.device->Up());
  auto settled = [&](int want) {
    return eventually([&] { return count.total() == want; }) && clock.waitForSleepers(1, 5s);
  };

  ASSERT_TRUE(node.device->IpcSet(silentPeers(0, 30)));  // at t0
  ASSERT_TRUE(settled(30));
  clock.advance(2s);
  ASSERT_TRUE(node.device->IpcSet(silentPeers(30, 30)));  // at t0 + 2 s
  ASSERT_TRUE(settled(60));

  // The first group retries between t0 + 5 s and t0 + 5 s + jitter; the second 2 s later.
  clock.advance(kRekeyTimeout - 2s + kRekeyTimeoutJitterMax);
  ASSERT_TRUE(settled(90));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count.total(), 90) << "the second group retried early";
  for (int i = 0; i < 30; ++i) EXPECT_EQ(count.at(silentPeer(i)), 2) << "first group, peer " << i;
  clock.advance(2s);
  ASSERT_TRUE(settled(120));
  for (int i = 30; i < 60; ++i) EXPECT_EQ(count.at(silentPeer(i)), 2) << "second group, peer " << i;
  (void)node.device->Close();
}

// With a slack, the timer thread sleeps past the first deadline to gather those close behind it,
// but never longer than the slack: with the clock moving in small steps, as time does, every retry
// is out once the last possible deadline plus the slack has passed. (The fake clock may move on
// before the thread has seen a step, which can only make it run deadlines sooner.)
TEST(DeviceTimers, RetriesWaitAtMostTheSlack) {
  constexpr auto kSlack = 50ms;
  kavo::testing::FakeClock clock;
  InitiationCount count;
  auto network = countingNetwork(count);
  auto silent = listenAsSilentPeers(*network, 20);
  auto node = testing::makeNode(network, "10.0.0.1", 51820, "192.168.4.1",
                                DeviceOptions{.clock = &clock, .timerSlack = kSlack});
  ASSERT_TRUE(node.device->Up());
  ASSERT_TRUE(node.device->IpcSet(silentPeers(0, 20)));
  ASSERT_TRUE(eventually([&] { return count.total() == 20; }) && clock.waitForSleepers(1, 5s));
  clock.advance(kRekeyTimeout - 10ms);
  for (auto t = kRekeyTimeout - 10ms; t < kRekeyTimeout + kRekeyTimeoutJitterMax + kSlack; t += 10ms) {
    ASSERT_TRUE(clock.waitForSleepers(1, 5s));
    clock.advance(10ms);
  }
  EXPECT_TRUE(eventually([&] { return count.total() == 40; })) << count.total();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(count.at(silentPeer(i)), 2) << "peer " << i;
  (void)node.device->Close();
}

// The retries that fall due in one wake reach the Bind in one SendEach call, each to its own
// peer, and each peer counts what it sent.
TEST(DeviceTimers, RetriesOfOneWakeLeaveTogether) {
  constexpr int kPeers = 30;
  kavo::testing::FakeClock clock;
  InitiationCount count;
  auto network = countingNetwork(count);
  auto silent = listenAsSilentPeers(*network, kPeers);
  auto calls = std::make_shared<std::vector<size_t>>();
  auto mu = std::make_shared<std::mutex>();
  auto keys = testing::newKeyPair();
  Device device(
      std::make_unique<testing::ChannelTun>(std::make_shared<testing::TunChannel>()),
      std::make_unique<SendEachNotingBind>(network->newBind(*net::Addr::parse("10.0.0.1")), calls, mu),
      log::Logger("wg: ", log::Level::error), DeviceOptions{.clock = &clock});
  ASSERT_TRUE(device.IpcSet(fmt::format("private_key={}\nlisten_port=51820\n", keys.privateHex())));
  ASSERT_TRUE(device.Up());
  ASSERT_TRUE(device.IpcSet(silentPeers(0, kPeers)));
  ASSERT_TRUE(eventually([&] { return count.total() == kPeers; }) && clock.waitForSleepers(1, 5s));
  {
    std::lock_guard lock(*mu);
    calls->clear();
  }
  clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);  // every retry is due in this one wake
  ASSERT_TRUE(eventually([&] { return count.total() == 2 * kPeers; }));
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(count.at(silentPeer(i)), 2) << "peer " << i;
  {
    std::lock_guard lock(*mu);
    EXPECT_EQ(*calls, std::vector<size_t>{size_t(kPeers)});
  }
  auto dump = device.IpcGet();
  ASSERT_TRUE(dump);
  uint64_t tx = 0;
  for (size_t at = dump->find("tx_bytes="); at != std::string::npos; at = dump->find("tx_bytes=", at + 1))
    tx += std::stoull(dump->substr(at + 9));
  EXPECT_EQ(tx, uint64_t(2 * kPeers * kInitiationSize));
  (void)device.Close();
}

}  // namespace
}  // namespace kavo::wg
