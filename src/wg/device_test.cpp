// Two devices talking over the in-process channel network: handshakes, data, sessions, timers and
// the checks on what arrives.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "wg/device.h"
#include "wg/messages.h"
#include "wg/testing/device_harness.h"

namespace kavo::wg {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ipv4Packet;
using testing::NodePair;
using testing::TestNode;
using Datagram = testing::ChannelNetwork::Datagram;
using Verdict = testing::ChannelNetwork::Verdict;

net::AddrPort at(const TestNode& n) {
  return net::AddrPort(n.address, n.port);
}

uint64_t number(TestNode& n, const std::string& key) {
  return std::stoull(n.value(key));
}

// Sends a→b and b→a, then lets the keepalive that answers b's data go out, so that no timer but
// the key-zeroing one is left armed.
void settle(NodePair& n) {
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 100, 2));
  const uint64_t sent = number(n.a, "tx_bytes");
  n.advance(kKeepaliveTimeout + 1s);
  // Wait until b has taken the keepalive in, so that its own timers are cancelled.
  ASSERT_TRUE(eventually([&] { return number(n.a, "tx_bytes") > sent; }));
  ASSERT_TRUE(eventually([&] { return number(n.b, "rx_bytes") == number(n.a, "tx_bytes"); }));
}

TEST(Device, HandshakeThenDataBothWaysWithMatchingCounters) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 1200, 2));
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 0, 3));
  EXPECT_EQ(n.watch.count(kTypeInitiation), 1);
  EXPECT_EQ(n.watch.count(kTypeResponse), 1);
  EXPECT_NE(n.a.value("last_handshake_time_sec"), "0");
  EXPECT_NE(n.b.value("last_handshake_time_sec"), "0");
  // Nothing was lost, so what one side sent is what the other received.
  EXPECT_TRUE(eventually([&] { return number(n.a, "tx_bytes") == number(n.b, "rx_bytes"); }));
  EXPECT_TRUE(eventually([&] { return number(n.b, "tx_bytes") == number(n.a, "rx_bytes"); }));
  EXPECT_GT(number(n.a, "tx_bytes"), kInitiationSize + 2 * 100);
}

// The static-static DH of each peer is worked out at its first handshake under the current key:
// after either side takes a new private key (and the other side learns the new public key), the
// next handshake must use the DH of the new key, whether the side that changed starts it or
// answers it.
TEST(Device, HandshakesFollowAPrivateKeyChange) {
  for (bool initiatorChanges : {true, false}) {
    SCOPED_TRACE(initiatorChanges ? "the initiator changes its key" : "the responder changes its key");
    NodePair n;
    ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
    TestNode& changing = initiatorChanges ? n.a : n.b;
    TestNode& other = initiatorChanges ? n.b : n.a;
    const std::string oldKey = changing.keys.publicHex();
    changing.keys = testing::newKeyPair();
    ASSERT_TRUE(changing.device->IpcSet("private_key=" + changing.keys.privateHex() + "\n"));
    ASSERT_TRUE(other.device->IpcSet("public_key=" + oldKey + "\nremove=true\n" + peerConfig(changing)));
    // Past the wait between initiations, so that A starts the next handshake at once.
    n.advance(kRekeyTimeout + 1s);
    n.watch.clear();
    ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 2));
    EXPECT_TRUE(n.sendAndExpect(n.b, n.a, 100, 3));
    EXPECT_EQ(n.watch.count(kTypeResponse), 1);
  }
}

TEST(Device, CarriesIPv6AndStripsPadding) {
  NodePair n;
  ASSERT_TRUE(n.a.device->IpcSet("public_key=" + n.b.keys.publicHex() + "\nallowed_ip=fd00::2/128\n"));
  ASSERT_TRUE(n.b.device->IpcSet("public_key=" + n.a.keys.publicHex() + "\nallowed_ip=fd00::1/128\n"));
  Bytes v6 = testing::ipv6Packet("fd00::1", "fd00::2", 61, 9);  // 109 bytes: padded to 112
  ASSERT_TRUE(n.a.tun->inject(v6));
  auto got = n.b.tun->take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, v6);
  auto data = n.watch.captured(kTypeTransport);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back().bytes.size(), kTransportHeaderSize + 112 + crypto::kTagSize);
}

// The padding stops at the MTU: a link whose MTU changes while the device runs gets datagrams cut
// to the MTU it has now, lowered or raised again.
TEST(Device, PaddingFollowsTheTunMTUWhileRunning) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  const size_t packet = 28 + 1253;  // 1281 bytes: padded to 1296 unless the MTU is lower
  struct Case {
    int mtu;
    size_t padded;
  } cases[] = {{1290, 1290}, {1420, 1296}, {1285, 1285}};
  uint32_t tag = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    n.a.tun->setMTU(c.mtu);
    // The device hears of the change on a thread of its own: send until a datagram shows it.
    EXPECT_TRUE(eventually([&] {
      if (!n.sendAndExpect(n.a, n.b, packet - 28, tag++)) return false;
      auto data = n.watch.captured(kTypeTransport);
      return !data.empty() && data.back().bytes.size() == kTransportHeaderSize + c.padded + crypto::kTagSize;
    }));
  }
}

TEST(Device, OnlyTheInitiatorRekeysAfterTime) {
  NodePair n;
  settle(n);
  n.advance(kRekeyAfterTime - kKeepaliveTimeout);
  ASSERT_EQ(n.watch.count(kTypeInitiation), 1);
  // b answered the first handshake: old sessions are the initiator's to renew.
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 100, 3));
  EXPECT_EQ(n.watch.countTo(kTypeInitiation, at(n.a)), 0);
  // a sends with the old session and starts a new handshake beside it.
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 4));
  EXPECT_TRUE(eventually([&] { return n.watch.count(kTypeResponse) == 2; }));
  EXPECT_EQ(n.watch.countTo(kTypeInitiation, at(n.b)), 2);
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 5));
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 100, 6));
}

TEST(Device, ExpiredSessionIsNotUsedForSending) {
  NodePair n;
  settle(n);
  n.advance(kRejectAfterTime);
  const int transportBefore = n.watch.count(kTypeTransport);
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 100, 3)) << "delivered after a new handshake";
  EXPECT_EQ(n.watch.countTo(kTypeInitiation, at(n.a)), 1) << "b had to start one";
  // No data went out before the new session: the first transport message after is b's data.
  auto data = n.watch.captured(kTypeTransport);
  ASSERT_GT(int(data.size()), transportBefore);
  for (size_t i = transportBefore; i < data.size(); ++i) {
    if (data[i].from != at(n.b)) continue;
    EXPECT_EQ(loadLE64(&data[i].bytes[kTransportCounterOff]), 0u) << "a fresh session's first message";
    break;
  }
}

std::set<uint32_t> receiverIndicesFrom(NodePair& n, const TestNode& node) {
  std::set<uint32_t> seen;
  for (const auto& d : n.watch.captured(kTypeTransport))
    if (d.from == at(node)) seen.insert(loadLE32(&d.bytes[kTransportReceiverOff]));
  return seen;
}

TEST(Device, RekeysAfterMessageCount) {
  NodePair n(DeviceOptions{.rekeyAfterMessages = 5});
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 64, 1));
  n.advance(kRekeyTimeout);  // handshakes start at most once per REKEY_TIMEOUT
  for (uint32_t i = 2; i <= 12; ++i) ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 64, i)) << "packet " << i;
  // The initiator confirms the new session at once (with data or a keepalive) and stays on it.
  EXPECT_TRUE(eventually([&] { return receiverIndicesFrom(n, n.a).size() == 2; }))
      << "data moved to the new session";
  EXPECT_EQ(n.watch.count(kTypeInitiation), 2);
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 64, 13));
  EXPECT_EQ(receiverIndicesFrom(n, n.a).size(), 2u);
}

TEST(Device, StopsSendingAtTheMessageLimitUntilANewSession) {
  NodePair n(DeviceOptions{.rejectAfterMessages = 4});
  std::atomic<bool> blockInitiations{false};
  n.setFate([&](const Datagram& d) {
    return blockInitiations && d.bytes[0] == kTypeInitiation ? Verdict::drop : Verdict::deliver;
  });
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 64, i));
  blockInitiations = true;
  n.advance(kRekeyTimeout);
  ASSERT_TRUE(n.a.tun->inject(ipv4Packet(n.a.tunnelIP, n.b.tunnelIP, 64, 4)));
  EXPECT_FALSE(n.b.tun->take(200ms)) << "the session is used up and no other exists";
  for (const auto& d : n.watch.captured(kTypeTransport)) {
    if (d.from == at(n.a)) {
      EXPECT_LT(loadLE64(&d.bytes[kTransportCounterOff]), 4u);
    }
  }

  blockInitiations = false;
  n.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);  // the retry gets through
  auto got = n.b.tun->take();
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::packetTag(*got), 4u);
}

TEST(Device, ReplayedAndDuplicatedTransportMessagesAreDeliveredOnce) {
  NodePair n;
  n.setFate([&](const Datagram& d) {
    return d.bytes[0] == kTypeTransport ? Verdict::duplicate : Verdict::deliver;
  });
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 2));
  n.setFate(nullptr);
  auto first = n.watch.captured(kTypeTransport).front();
  ASSERT_TRUE(n.network->inject(first.from, first.to, first.bytes));
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 3)) << "the next packet is the next one out";
  EXPECT_FALSE(n.b.tun->take(100ms)) << "no copy of any earlier packet";
}

// A bind that hands over runs of datagrams (a coalescing socket) gets them decrypted where they
// lie: every packet of a run, the short last one and an empty keepalive too, arrives once, and the
// byte counters match as over plain datagrams. Duplicates land in the same run as the originals.
TEST(Device, RunsOfDatagramsAreCutAndCheckedLikeSingleOnes) {
  testing::ChannelNetwork::Options runs;
  runs.runs = true;
  NodePair n({}, {}, runs);
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 1200, 2));
  n.setFate([&](const Datagram& d) {
    return d.bytes[0] == kTypeTransport ? Verdict::duplicate : Verdict::deliver;
  });
  // One burst read by A's TUN reader at once: one run at B, ended by the short packet.
  for (uint32_t tag = 10; tag < 40; ++tag)
    ASSERT_TRUE(n.a.tun->inject(ipv4Packet(n.a.tunnelIP, n.b.tunnelIP, 1000, tag)));
  ASSERT_TRUE(n.a.tun->inject(ipv4Packet(n.a.tunnelIP, n.b.tunnelIP, 10, 40)));
  for (uint32_t want = 10; want <= 40; ++want) {
    auto p = n.b.tun->take(2s);
    ASSERT_TRUE(p) << "packet " << want;
    EXPECT_EQ(testing::packetTag(*p), want);
  }
  EXPECT_FALSE(n.b.tun->take(100ms)) << "a duplicate got through";
  n.setFate(nullptr);
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 0, 41));
  EXPECT_TRUE(eventually([&] { return number(n.a, "tx_bytes") == number(n.b, "rx_bytes"); }));
  EXPECT_TRUE(eventually([&] { return number(n.b, "tx_bytes") == number(n.a, "rx_bytes"); }));
}

// Crypto runs in parallel, on the workers and on the thread that read the packets, yet what one
// peer sends must come out of the other's TUN in the order it went in: TCP takes reordering for
// loss. Bursts of every size, both ways at once, so that batches are done on both kinds of thread
// and finish out of order; over plain datagrams and over runs.
//
// The senders pace themselves: a burst starts only if at most kInFlight packets are then on their
// way, half of what the smallest queue on the path holds (the test network's and the TUN's, which
// drop when full). Unpaced, on a machine short of CPU those queues overflow and the order check
// sees too few packets; paced, no queue fills, so a packet lost is lost by the device.
void keepsOrderUnderLoad(bool runs) {
  DeviceOptions options;
  options.workers = 8;
  testing::ChannelNetwork::Options network;
  network.runs = runs;
  NodePair n(options, options, network);
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 100, 1));

  constexpr uint32_t kFirst = 100, kPackets = 20000;
  constexpr size_t kBursts[] = {1, 3, 64, 200, 2, 1000, 5, 129};
  constexpr uint32_t kInFlight = 2048;  // of the 4096 slots each queue of the network and the TUN has
  // How long a side waits for progress before it calls the traffic over: a loaded machine may stall
  // for seconds, and as nothing may be lost the wait is spent in full only when packets are missing.
  constexpr auto kStall = 10s;
  struct Arrived {
    size_t count = 0;
    size_t outOfOrder = 0;
    std::atomic<uint32_t> last{0};  // the highest tag taken: those below it came or are lost
  };
  auto pump = [&](TestNode& from, TestNode& to, const Arrived& got) {
    uint32_t tag = kFirst;
    for (size_t burst = 0; tag < kFirst + kPackets; ++burst) {
      const uint32_t end = std::min<uint32_t>(tag + kBursts[burst % std::size(kBursts)], kFirst + kPackets);
      if (!eventually([&] { return end - std::max(got.last.load(), kFirst - 1) - 1 <= kInFlight; }, kStall)) {
        ADD_FAILURE() << "nothing more arrived after tag " << got.last.load();
        return;
      }
      for (; tag < end; ++tag) {
        while (!from.tun->inject(ipv4Packet(from.tunnelIP, to.tunnelIP, 1000, tag)))
          std::this_thread::yield();
      }
      std::this_thread::sleep_for(100us);
    }
  };
  auto collect = [&](TestNode& to, Arrived& got) {
    uint32_t last = 0;
    while (auto p = to.tun->take(kStall)) {
      const uint32_t tag = testing::packetTag(*p);
      if (tag <= last) ++got.outOfOrder;
      last = tag;
      got.last.store(std::max(got.last.load(), tag));
      ++got.count;
      if (tag == kFirst + kPackets - 1) break;
    }
  };
  Arrived atB, atA;
  std::thread collectB([&] { collect(n.b, atB); });
  std::thread collectA([&] { collect(n.a, atA); });
  std::thread pumpA([&] { pump(n.a, n.b, atB); });
  std::thread pumpB([&] { pump(n.b, n.a, atA); });
  for (auto* t : {&pumpA, &pumpB, &collectA, &collectB}) t->join();

  EXPECT_EQ(atB.outOfOrder, 0u);
  EXPECT_EQ(atA.outOfOrder, 0u);
  // Most must get through for the order to mean anything; paced, every one does.
  EXPECT_GT(atB.count, kPackets / 2);
  EXPECT_GT(atA.count, kPackets / 2);
  for (auto [got, to] : {std::pair{&atB, &n.b}, std::pair{&atA, &n.a}}) {
    EXPECT_EQ(got->count, kPackets) << "at " << to->tunnelIP << ": " << n.network->dropped(at(*to))
                                    << " dropped by the full network queue, " << to->tun->fromDevice.dropped()
                                    << " by the full TUN queue";
  }
}

TEST(Device, PacketsKeepTheirOrderUnderLoadBothWays) {
  for (const bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "runs" : "datagrams");
    keepsOrderUnderLoad(runs);
  }
}

// A multi-queue TUN is read by a reader per queue, all staging with the same peer at once; the
// system keeps a flow on one queue, so each queue here carries one flow, and every flow must come
// out whole and in its own order (the flows interleave as they like). Paced as above: a flow
// sends on only while at most a quarter of the TUN queue's slots are on their way.
TEST(Device, EachQueueOfAMultiQueueTunKeepsItsFlowInOrder) {
  constexpr size_t kQueues = 4;
  constexpr uint32_t kPerFlow = 5000, kInFlight = 1024 / kQueues;
  DeviceOptions options;
  options.workers = 8;
  NodePair n(options, options, {}, kQueues);
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));

  // A packet's tag: its flow in the top byte, its place in the flow below (from 1 on).
  auto tagOf = [](size_t flow, uint32_t seq) { return uint32_t(flow) << 24 | seq; };
  std::array<std::atomic<uint32_t>, kQueues> arrived{};  // the last place taken, per flow
  std::array<size_t, kQueues> outOfOrder{};
  size_t count = 0;
  std::thread collect([&] {
    while (count < kQueues * kPerFlow) {
      auto p = n.b.tun->take(10s);
      if (!p) return;
      const uint32_t tag = testing::packetTag(*p);
      const size_t flow = tag >> 24;
      const uint32_t seq = tag & 0xffffff;
      if (flow >= kQueues) continue;
      if (seq <= arrived[flow].load()) ++outOfOrder[flow];
      arrived[flow].store(std::max(arrived[flow].load(), seq));
      ++count;
    }
  });
  std::vector<std::thread> pumps;
  for (size_t q = 0; q < kQueues; ++q) {
    pumps.emplace_back([&, q] {
      for (uint32_t seq = 1; seq <= kPerFlow; ++seq) {
        if (!eventually([&] { return seq - arrived[q].load() <= kInFlight; }, 10s)) {
          ADD_FAILURE() << "flow " << q << ": nothing more arrived after " << arrived[q].load();
          return;
        }
        while (!n.a.tun->injectTo(q, ipv4Packet(n.a.tunnelIP, n.b.tunnelIP, 1000, tagOf(q, seq))))
          std::this_thread::yield();
      }
    });
  }
  for (auto& t : pumps) t.join();
  collect.join();
  for (size_t q = 0; q < kQueues; ++q) {
    EXPECT_EQ(outOfOrder[q], 0u) << "flow " << q;
    EXPECT_EQ(arrived[q].load(), kPerFlow) << "flow " << q;
  }
  EXPECT_EQ(count, kQueues * kPerFlow) << n.b.tun->fromDevice.dropped() << " dropped by the full TUN queue";
}

// Packets the TUN hands over unfinished are finished exactly once before they are encrypted,
// whichever thread encrypts them (single packets on the reader, bursts on the workers); the
// finished ones are left alone.
TEST(Device, UnfinishedPacketsAreFinishedOnceBeforeEncryption) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 2));
  n.a.tun->leaveOddUnfinished = true;
  uint32_t tag = 100;
  for (size_t burst : {1, 200, 3, 64}) {
    std::vector<Bytes> sent;
    for (size_t i = 0; i < burst; ++i, ++tag) {
      sent.push_back(ipv4Packet(n.a.tunnelIP, n.b.tunnelIP, 1000, tag));
      ASSERT_TRUE(n.a.tun->inject(sent.back()));
    }
    for (const Bytes& want : sent) {
      auto got = n.b.tun->take(2s);
      ASSERT_TRUE(got) << "burst of " << burst;
      EXPECT_EQ(*got, want) << "packet " << testing::packetTag(want);
    }
  }
}

TEST(Device, ReplayedInitiationGetsNoResponse) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  auto init = n.watch.captured(kTypeInitiation).front();
  n.advance(1s);
  ASSERT_TRUE(n.network->inject(init.from, init.to, init.bytes));
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 2)) << "the session in use is untouched";
  EXPECT_EQ(n.watch.count(kTypeResponse), 1);
}

TEST(Device, UnderLoadTheResponderDemandsACookieFirst) {
  NodePair n({}, DeviceOptions{.underLoadThreshold = 1});  // b is always under load
  Bytes packet = ipv4Packet(n.a.tunnelIP, n.b.tunnelIP, 100, 1);
  ASSERT_TRUE(n.a.tun->inject(packet));
  ASSERT_TRUE(eventually([&] { return n.watch.count(kTypeCookieReply) == 1; }));
  EXPECT_EQ(n.watch.count(kTypeResponse), 0) << "no handshake without the cookie";
  // A retry that carries the cookie in MAC2 is answered. (A retry that left before a had read the
  // cookie gets another cookie reply; allow for one such round on a busy machine.)
  std::optional<Bytes> got;
  for (int round = 0; round < 2 && !got; ++round) {
    n.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
    got = n.b.tun->take(1s);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packet);
  EXPECT_EQ(n.watch.count(kTypeResponse), 1);
  EXPECT_EQ(n.watch.count(kTypeCookieReply), n.watch.count(kTypeInitiation) - 1);
}

TEST(Device, EndpointFollowsTheSourceOfAuthenticatedPackets) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  n.network->setApparentAddress(n.a.address, *net::Addr::parse("10.0.0.9"));
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 2));
  EXPECT_EQ(n.b.value("endpoint"), "10.0.0.9:51820");
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 100, 3));
  EXPECT_GE(n.watch.countTo(kTypeTransport, net::AddrPort(*net::Addr::parse("10.0.0.9"), 51820)), 1);

  // A forged packet from elsewhere does not move the endpoint.
  Bytes junk(64, 0);
  junk[0] = kTypeTransport;
  ASSERT_TRUE(n.network->inject(net::AddrPort(*net::Addr::parse("10.6.6.6"), 1), at(n.b), junk));
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 100, 4));
  EXPECT_EQ(n.b.value("endpoint"), "10.0.0.9:51820");
}

TEST(Device, InnerSourceMustBelongToThePeer) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  const int before = n.watch.count(kTypeTransport);
  ASSERT_TRUE(n.a.tun->inject(ipv4Packet("192.168.4.77", n.b.tunnelIP, 100, 2)));
  ASSERT_TRUE(eventually([&] { return n.watch.count(kTypeTransport) > before; })) << "a sends it";
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 3)) << "b drops the forged one, takes the next";

  ASSERT_TRUE(n.b.device->IpcSet("public_key=" + n.a.keys.publicHex() + "\nallowed_ip=192.168.4.77/32\n"));
  Bytes owned = ipv4Packet("192.168.4.77", n.b.tunnelIP, 100, 4);
  ASSERT_TRUE(n.a.tun->inject(owned));
  auto got = n.b.tun->take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, owned);
}

TEST(Device, PacketsForNoPeerAreDropped) {
  NodePair n;
  ASSERT_TRUE(n.a.tun->inject(ipv4Packet(n.a.tunnelIP, "192.168.9.9", 100)));
  ASSERT_TRUE(n.a.tun->inject(Bytes{0x45, 0, 0}));  // not even a header
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  EXPECT_EQ(n.watch.count(kTypeTransport), 1);
}

// One TUN read with packets for no peer between a peer's: the peer's go out, in order, and only
// they.
TEST(Device, PacketsForNoPeerAmongAPeersInOneRead) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  const struct {
    bool toB;  // else to an address no peer owns
    uint32_t tag;
  } read[] = {{false, 90}, {true, 10},  {false, 91}, {true, 11}, {true, 12},
              {false, 92}, {false, 93}, {true, 13},  {false, 94}};
  std::vector<Bytes> packets;
  for (const auto& r : read)
    packets.push_back(ipv4Packet(n.a.tunnelIP, r.toB ? n.b.tunnelIP : "192.168.9.9", 200, r.tag));
  std::vector<ByteView> views(packets.begin(), packets.end());
  ASSERT_EQ(n.a.tun->toDevice.pushMany(views, {}), views.size());
  for (uint32_t want = 10; want <= 13; ++want) {
    auto got = n.b.tun->take(2s);
    ASSERT_TRUE(got) << "packet " << want;
    EXPECT_EQ(testing::packetTag(*got), want);
  }
  EXPECT_FALSE(n.b.tun->take(100ms));
}

TEST(Device, RemovingPeersWhileTrafficFlows) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    for (uint32_t i = 0; !stop; ++i) {
      n.a.tun->inject(ipv4Packet(n.a.tunnelIP, n.b.tunnelIP, 1000, i));
      n.b.tun->inject(ipv4Packet(n.b.tunnelIP, n.a.tunnelIP, 1000, i));
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(n.b.device->IpcSet("public_key=" + n.a.keys.publicHex() + "\nremove=true\n"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(n.a.device->IpcSet("replace_peers=true\n"));
  std::this_thread::sleep_for(50ms);
  stop = true;
  pump.join();
  EXPECT_EQ(n.b.value("public_key"), "");
  EXPECT_EQ(n.a.value("public_key"), "");

  // Drained, nothing more arrives; added again, the peers talk again.
  while (n.b.tun->take(50ms)) {
  }
  while (n.a.tun->take(50ms)) {
  }
  ASSERT_TRUE(n.a.device->IpcSet(testing::peerConfig(n.b)));
  ASSERT_TRUE(n.b.device->IpcSet(testing::peerConfig(n.a)));
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 77));
  ASSERT_TRUE(n.sendAndExpect(n.b, n.a, 100, 78));
}

TEST(Device, PersistentKeepaliveAndPassiveKeepalive) {
  NodePair n;
  auto keepalivesFrom = [&](const TestNode& node) {
    int k = 0;
    for (const auto& d : n.watch.captured(kTypeTransport))
      k += d.from == at(node) && d.bytes.size() == kTransportMinSize;
    return k;
  };
  // Set while up: the first keepalive goes at once (and needs a handshake first).
  ASSERT_TRUE(
      n.a.device->IpcSet("public_key=" + n.b.keys.publicHex() + "\npersistent_keepalive_interval=25\n"));
  ASSERT_TRUE(eventually([&] { return keepalivesFrom(n.a) >= 1; }));
  const int first = keepalivesFrom(n.a);
  n.advance(25s);
  ASSERT_TRUE(eventually([&] { return keepalivesFrom(n.a) == first + 1; }));

  // b received data and sends nothing itself: after KEEPALIVE_TIMEOUT it answers with a keepalive.
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  const int fromB = keepalivesFrom(n.b);
  n.advance(kKeepaliveTimeout + 1s);
  EXPECT_TRUE(eventually([&] { return keepalivesFrom(n.b) == fromB + 1; }));
}

TEST(Device, SilentPeerGetsANewHandshakeAfterSentData) {
  NodePair n;
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 1));
  n.setFate([&](const Datagram& d) { return d.from == at(n.b) ? Verdict::drop : Verdict::deliver; });
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 2));
  n.advance(kKeepaliveTimeout + kRekeyTimeout + 1s);
  EXPECT_TRUE(eventually([&] { return n.watch.countTo(kTypeInitiation, at(n.b)) == 2; }));
}

TEST(Device, HandshakeRetriesThenGivesUp) {
  NodePair n;
  n.setFate([&](const Datagram& d) { return d.to == at(n.b) ? Verdict::drop : Verdict::deliver; });
  ASSERT_TRUE(n.a.tun->inject(ipv4Packet(n.a.tunnelIP, n.b.tunnelIP, 100, 1)));
  ASSERT_TRUE(eventually([&] { return n.watch.count(kTypeInitiation) == 1; }));
  // One attempt every REKEY_TIMEOUT (plus jitter) until REKEY_ATTEMPT_TIME has passed.
  const int attempts = int(kRekeyAttemptTime / kRekeyTimeout) + 1;
  for (int i = 2; i <= attempts; ++i) {
    n.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
    ASSERT_TRUE(eventually([&] { return n.watch.count(kTypeInitiation) == i; })) << "attempt " << i;
  }
  n.setFate(nullptr);
  for (int i = 0; i < 4; ++i) {
    n.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(n.watch.count(kTypeInitiation), attempts) << "gave up";
  EXPECT_FALSE(n.b.tun->take(50ms)) << "the staged packet was dropped";
  ASSERT_TRUE(n.sendAndExpect(n.a, n.b, 100, 2)) << "new traffic tries again";
}

}  // namespace
}  // namespace kavo::wg

namespace kavo::wg {
namespace {

// A bind whose sends can be made to fail, as when the network goes away.
class FailingBind final : public Bind {
 public:
  FailingBind(std::unique_ptr<Bind> inner, std::shared_ptr<std::atomic<bool>> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}
  Result<Opened> Open(uint16_t port) override { return inner_->Open(port); }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Result<void> Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override {
    if (*failing_) return errorf("red inalcanzable");
    return inner_->Send(datagrams, to);
  }
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override { return inner_->ParseEndpoint(text); }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::unique_ptr<Bind> inner_;
  std::shared_ptr<std::atomic<bool>> failing_;
};

TEST(Device, SendFailuresAreLoggedAFewTimesNotPerPacket) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::toSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    kavo::testing::FakeClock clock;
    auto network = testing::ChannelNetwork::create();
    auto failing = std::make_shared<std::atomic<bool>>(false);
    TestNode a;
    a.keys = testing::newKeyPair();
    a.address = *net::Addr::parse("10.0.0.1");
    a.port = 51820;
    a.tunnelIP = "192.168.4.1";
    a.tun = std::make_shared<testing::TunChannel>();
    a.device =
        std::make_unique<Device>(std::make_unique<testing::ChannelTun>(a.tun),
                                 std::make_unique<FailingBind>(network->newBind(a.address), failing),
                                 log::Logger("wg: ", log::Level::error), DeviceOptions{.clock = &clock});
    TestNode b = testing::makeNode(network, "10.0.0.2", 51820, "192.168.4.2", DeviceOptions{.clock = &clock});
    ASSERT_TRUE(a.device->IpcSet(
        fmt::format("private_key={}\nlisten_port=51820\n{}", a.keys.privateHex(), testing::peerConfig(b))));
    ASSERT_TRUE(b.device->IpcSet(testing::peerConfig(a)));
    ASSERT_TRUE(a.device->Up());
    ASSERT_TRUE(b.device->Up());
    ASSERT_TRUE(a.tun->inject(ipv4Packet(a.tunnelIP, b.tunnelIP, 100)));
    ASSERT_TRUE(b.tun->take());

    *failing = true;
    for (int i = 0; i < 300; ++i) {
      a.tun->inject(ipv4Packet(a.tunnelIP, b.tunnelIP, 100, i));
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);
  }
  log::toConsole();
  std::lock_guard lock(mu);
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 5u);
  for (const auto& l : lines)
    EXPECT_NE(l.find("wg: envío a 10.0.0.2:51820: red inalcanzable"), std::string::npos) << l;
}

// A hub and many spokes, every device with several handshake workers: the handshakes of many
// peers, and those of one peer, run on several workers at once.
struct Hub {
  static constexpr int kSpokes = 12;
  explicit Hub(DeviceOptions options = {.handshakeWorkers = 4}) : network(testing::ChannelNetwork::create()) {
    network->setFilter([this](const Datagram& d) {
      watch.record(d);
      return Verdict::deliver;
    });
    options.clock = &clock;
    hub = testing::makeNode(network, "10.0.1.1", 51820, "192.168.5.1", options);
    for (int i = 0; i < kSpokes; ++i) {
      spokes.push_back(testing::makeNode(network, fmt::format("10.0.1.{}", i + 2), 51820,
                                         fmt::format("192.168.5.{}", i + 2), options));
      if (auto r = hub.device->IpcSet(testing::peerConfig(spokes.back())); !r)
        throw std::runtime_error("hub");
      if (auto r = spokes.back().device->IpcSet(testing::peerConfig(hub)); !r)
        throw std::runtime_error("spoke");
    }
    for (TestNode* n : all())
      if (auto r = n->device->Up(); !r) throw std::runtime_error(r.error().message());
  }
  ~Hub() {
    for (TestNode* n : all()) (void)n->device->Close();
    network->setFilter(nullptr);
  }
  std::vector<TestNode*> all() {
    std::vector<TestNode*> nodes{&hub};
    for (auto& s : spokes) nodes.push_back(&s);
    return nodes;
  }

  kavo::testing::FakeClock clock;
  std::shared_ptr<testing::ChannelNetwork> network;
  testing::Watch watch;
  TestNode hub;
  std::vector<TestNode> spokes;
};

// Takes packets from `to` until one with `tag` arrives; false after a few seconds without it.
bool arrives(TestNode& to, uint32_t tag) {
  while (auto got = to.tun->take(5s))
    if (testing::packetTag(*got) == tag) return true;
  return false;
}

TEST(DeviceHandshakes, ManyPeersAtOnceEachGetOneSession) {
  Hub h;
  // Every spoke starts a handshake with the hub at the same moment: the hub's workers answer the
  // initiations together.
  for (int i = 0; i < Hub::kSpokes; ++i)
    ASSERT_TRUE(h.spokes[i].tun->inject(ipv4Packet(h.spokes[i].tunnelIP, h.hub.tunnelIP, 100, 1000 + i)));
  std::set<uint32_t> atHub;
  while (atHub.size() < Hub::kSpokes) {
    auto got = h.hub.tun->take(5s);
    ASSERT_TRUE(got) << atHub.size() << " of the spokes' packets arrived";
    atHub.insert(testing::packetTag(*got));
  }
  EXPECT_EQ(h.watch.count(kTypeResponse), Hub::kSpokes);
  // Each pair then carries traffic both ways on the session it made.
  for (int i = 0; i < Hub::kSpokes; ++i) {
    ASSERT_TRUE(h.hub.tun->inject(ipv4Packet(h.hub.tunnelIP, h.spokes[i].tunnelIP, 100, 2000 + i)));
    EXPECT_TRUE(arrives(h.spokes[i], 2000 + i)) << "spoke " << i;
    ASSERT_TRUE(h.spokes[i].tun->inject(ipv4Packet(h.spokes[i].tunnelIP, h.hub.tunnelIP, 100, 3000 + i)));
    EXPECT_TRUE(arrives(h.hub, 3000 + i)) << "spoke " << i;
  }
  EXPECT_EQ(h.watch.count(kTypeInitiation), Hub::kSpokes) << "one handshake per pair";
  EXPECT_EQ(h.watch.count(kTypeCookieReply), 0);
}

TEST(DeviceHandshakes, OneInitiationOfferedManyTimesAtOnceIsAnsweredOnce) {
  Hub h;
  TestNode& spoke = h.spokes[0];
  ASSERT_TRUE(spoke.tun->inject(ipv4Packet(spoke.tunnelIP, h.hub.tunnelIP, 100, 1)));
  ASSERT_TRUE(arrives(h.hub, 1));
  auto init = h.watch.captured(kTypeInitiation).front();
  ASSERT_EQ(h.watch.count(kTypeResponse), 1);
  // The copies reach the hub's workers together; its handshake lock lets one in at a time and the
  // timestamp check turns every copy away.
  ASSERT_TRUE(h.clock.waitForSleepers(Hub::kSpokes + 1));
  h.clock.advance(1s);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 16; ++i) (void)h.network->inject(init.from, init.to, init.bytes);
    });
  for (auto& t : senders) t.join();
  // A fresh initiation of the same peer, after the copies, is answered: the state stayed whole.
  ASSERT_EQ(h.watch.count(kTypeInitiation), 65);
  ASSERT_TRUE(h.clock.waitForSleepers(Hub::kSpokes + 1));
  h.clock.advance(kRekeyAfterTime + 1s);
  ASSERT_TRUE(spoke.tun->inject(ipv4Packet(spoke.tunnelIP, h.hub.tunnelIP, 100, 2)));
  ASSERT_TRUE(arrives(h.hub, 2));
  ASSERT_TRUE(eventually([&] { return h.watch.count(kTypeResponse) == 2; }));
  ASSERT_TRUE(h.hub.tun->inject(ipv4Packet(h.hub.tunnelIP, spoke.tunnelIP, 100, 3)));
  EXPECT_TRUE(arrives(spoke, 3));
  EXPECT_EQ(h.watch.count(kTypeResponse), 2) << "no copy was answered";
}

}  // namespace
}  // namespace kavo::wg
