// The data path's cost: two devices over the in-process network, with TUN devices that make and
// swallow packets without copying them through queues. The throughput runs take seconds and are
// disabled by default; run them with
//   wg_test --gtest_also_run_disabled_tests --gtest_filter='*Bench*'
// The check that the data path allocates nothing per packet is a regular test.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/testing/alloc_counter/alloc_counter.h"
#include "base/testing/fake_clock.h"
#include "wg/device.h"
#include "wg/testing/device_harness.h"

namespace kavo::wg {
namespace {

using kavo::testing::allocations;

using namespace std::chrono_literals;

// Reads hand out copies of one packet while the test allows it; writes are counted.
class BenchTun final : public Tun {
 public:
  struct Counters {
    std::mutex mu;  // guards allowance and closed
    std::condition_variable changed;
    uint64_t allowance = 0;
    bool closed = false;
    std::atomic<uint64_t> written{0};
    Bytes packet;

    void allow(uint64_t n) {
      std::lock_guard lock(mu);
      allowance += n;
      changed.notify_all();
    }
    bool waitWritten(uint64_t n, std::chrono::seconds timeout) {
      const auto until = std::chrono::steady_clock::now() + timeout;
      while (written.load() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100us);
      }
      return true;
    }
  };

  explicit BenchTun(std::shared_ptr<Counters> c) : c_(std::move(c)) {}

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    std::unique_lock lock(c_->mu);
    c_->changed.wait(lock, [&] { return c_->closed || c_->allowance > 0; });
    if (c_->closed) return errClosed;
    const size_t n = std::min<uint64_t>(bufs.size(), c_->allowance);
    c_->allowance -= n;
    lock.unlock();
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(bufs[i].data() + offset, c_->packet.data(), c_->packet.size());
      sizes[i] = c_->packet.size();
    }
    return n;
  }
  Result<void> Write(std::span<const std::span<const uint8_t>> packets) override {
    c_->written.fetch_add(packets.size());
    return ok();
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("bench"); }
  Result<void> Close() override {
    std::lock_guard lock(c_->mu);
    c_->closed = true;
    c_->changed.notify_all();
    return ok();
  }
  size_t BatchSize() const override { return 64; }

 private:
  std::shared_ptr<Counters> c_;
};

struct BenchNode {
  testing::KeyPair keys = testing::newKeyPair();
  std::string address, tunnelIP;
  std::shared_ptr<BenchTun::Counters> tun = std::make_shared<BenchTun::Counters>();
  std::unique_ptr<Device> device;
};

// A at 10.0.0.1 sending 1380-byte packets to B at 10.0.0.2, both on the real clock.
struct BenchPair {
  explicit BenchPair(size_t payload = 1380 - 28, DeviceOptions options = {}, bool runs = false) {
    testing::ChannelNetwork::Options o;
    o.runs = runs;
    o.blockWhenFull = true;  // back-pressure, as a socket buffer gives
    o.queueSlots = 1024;
    o.batchSize = 64;
    network = testing::ChannelNetwork::create(o);
    a.address = "10.0.0.1", a.tunnelIP = "192.168.4.1";
    b.address = "10.0.0.2", b.tunnelIP = "192.168.4.2";
    a.tun->packet = testing::ipv4Packet(a.tunnelIP, b.tunnelIP, payload);
    b.tun->packet = testing::ipv4Packet(b.tunnelIP, a.tunnelIP, payload);
    for (auto* n : {&a, &b}) {
      n->device = std::make_unique<Device>(std::make_unique<BenchTun>(n->tun),
                                           network->newBind(*net::Addr::parse(n->address)),
                                           log::Logger("wg: ", log::Level::error), options);
      EXPECT_TRUE(
          n->device->IpcSet(fmt::format("private_key={}\nlisten_port=51820\n", n->keys.privateHex())));
    }
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      EXPECT_TRUE(
          self->device->IpcSet(fmt::format("public_key={}\nendpoint={}:51820\nallowed_ip={}/32\n",
                                           other->keys.publicHex(), other->address, other->tunnelIP)));
      EXPECT_TRUE(self->device->Up());
    }
    // The first packet makes the session.
    a.tun->allow(1);
    EXPECT_TRUE(b.tun->waitWritten(1, 5s));
  }
  ~BenchPair() {
    (void)a.device->Close();
    (void)b.device->Close();
  }

  // Sends `n` more packets from A and waits for B to have them all; the seconds it took.
  double run(uint64_t n) {
    const uint64_t target = b.tun->written.load() + n;
    const auto start = std::chrono::steady_clock::now();
    a.tun->allow(n);
    EXPECT_TRUE(b.tun->waitWritten(target, 60s));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  std::shared_ptr<testing::ChannelNetwork> network;
  BenchNode a, b;
};

TEST(DataPath, AllocatesNothingPerPacket) {
  for (const bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "runs" : "datagrams");
    BenchPair p(1380 - 28, DeviceOptions{.maxPackets = 512}, runs);
    p.run(20'000);  // the pools grow to their limit under this load
    const uint64_t before = allocations();
    constexpr uint64_t kPackets = 50'000;
    p.run(kPackets);
    const uint64_t perThousand = (allocations() - before) * 1000 / kPackets;
    EXPECT_LE(perThousand, 1u) << (allocations() - before) << " allocations for " << kPackets << " packets";
  }
}

// A broadcast goes to every recipient in copies drawn from the pool, like any other packet.
TEST(DataPath, BroadcastAllocatesNothingPerPacket) {
  kavo::testing::FakeClock clock;
  auto network = testing::ChannelNetwork::create();
  std::vector<testing::TestNode> nodes;
  for (int i = 1; i <= 3; ++i)
    nodes.push_back(testing::makeNode(network, fmt::format("10.0.0.{}", i), 51820,
                                      fmt::format("192.168.4.{}", i), DeviceOptions{.clock = &clock}));
  testing::TestNode &a = nodes[0], &b = nodes[1], &c = nodes[2];
  ASSERT_TRUE(a.device->IpcSet(testing::peerConfig(b) + testing::peerConfig(c)));
  ASSERT_TRUE(b.device->IpcSet(testing::peerConfig(a)));
  ASSERT_TRUE(c.device->IpcSet(testing::peerConfig(a)));
  const IPv4 broadcast{192, 168, 4, 255};
  a.device->SetBroadcast({{broadcast}, {b.keys.publicKey, c.keys.publicKey}});
  for (auto* n : {&b, &c}) n->device->SetBroadcast({{broadcast}, {}});
  for (auto& n : nodes) ASSERT_TRUE(n.device->Up());

  const Bytes packet = testing::ipv4Packet(a.tunnelIP, "192.168.4.255", 200);
  auto send = [&](uint64_t n) {
    const uint64_t target = c.device->Broadcasts().received + n;
    for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(a.tun->inject(packet));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((b.device->Broadcasts().received < target || c.device->Broadcasts().received < target) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(b.device->Broadcasts().received, target);
    ASSERT_EQ(c.device->Broadcasts().received, target);
  };
  // The sessions first (what waits for the first handshake is bounded apart: fewer than that),
  // and the pools grown to what this load needs; at most a second's worth of the budget in a
  // second of the clock.
  send(100);
  for (int i = 0; i < 4; ++i) {
    clock.advance(1s);
    send(150);
  }
  clock.advance(1s);
  send(100);
  const uint64_t before = allocations();
  constexpr uint64_t kPackets = 100;  // 200 copies
  send(kPackets);
  // One allocation per packet or per copy would count a hundred or more; a pool that still grows
  // a chunk now and then, a few.
  EXPECT_LE(allocations() - before, kPackets / 20);
  for (auto& n : nodes) (void)n.device->Close();
}

TEST(DataPath, DISABLED_BenchThroughputOneWay) {
  for (size_t payload : {1380 - 28, 512 - 28, 64}) {
    BenchPair p(payload);
    p.run(50'000);
    constexpr uint64_t kPackets = 1'000'000;
    const uint64_t before = allocations();
    const std::clock_t cpu0 = std::clock();
    const double seconds = p.run(kPackets);
    const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    const double size = double(payload + 28);
    std::printf(
        "inner packets of %4.0f bytes: %8.0f packets/s, %6.2f Gbit/s, %.1f cores busy, %.4f "
        "allocations/packet\n",
        size, kPackets / seconds, kPackets * size * 8 / seconds / 1e9, cpu / seconds,
        double(allocations() - before) / kPackets);
  }
}

TEST(DataPath, DISABLED_BenchIdleCpu) {
  BenchPair p;
  const std::clock_t cpu0 = std::clock();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20s);
  const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("idle: %.3f%% of one core over %.0f s (two devices, one peer each)\n", 100 * cpu / wall, wall);
}

}  // namespace
}  // namespace kavo::wg
