#include "client/paths.h"

#include <gtest/gtest.h>

#include <future>

#include "base/encoding.h"
#include "base/testing/log_capture.h"
#include "client/muxbind.h"
#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using kavo::testing::LogCapture;
using testing::RecordingDevice;
using T = engineTesting;

const net::Addr kLoopback = net::Addr::v4(127, 0, 0, 1);
constexpr uint32_t kSelf = 1;

net::AddrPort ap(std::string_view text) {
  return *net::AddrPort::parse(text);
}

TEST(Candidates, OrderWithoutRepeats) {
  struct Case {
    const char* name;
    std::string publicEP;
    std::optional<net::AddrPort> learned;
    std::vector<std::string> locals;
    std::vector<std::string> want;
  } cases[] = {
      {"public, learned, then locals in map order",
       "1.2.3.4:5",
       ap("5.6.7.8:9"),
       {"192.168.1.9:5", "10.0.0.2:5"},
       {"1.2.3.4:5", "5.6.7.8:9", "192.168.1.9:5", "10.0.0.2:5"}},
      {"public endpoint also listed as local",
       "1.2.3.4:5",
       {},
       {"1.2.3.4:5", "10.0.0.2:5"},
       {"1.2.3.4:5", "10.0.0.2:5"}},
      {"learned equal to public", "1.2.3.4:5", ap("1.2.3.4:5"), {}, {"1.2.3.4:5"}},
      {"same address, other port", "1.2.3.4:5", ap("1.2.3.4:6"), {}, {"1.2.3.4:5", "1.2.3.4:6"}},
      {"texts that do not parse",
       "nope",
       {},
       {"", "1.2.3.4", "10.0.0.2:70000", "10.0.0.3:7"},
       {"10.0.0.3:7"}},
      {"mapped form of a listed address", "[::ffff:1.2.3.4]:5", {}, {"1.2.3.4:5"}, {"1.2.3.4:5"}},
      {"nothing usable", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    proto::Peer info;
    info.PublicEP = c.publicEP;
    info.LocalEPs = c.locals;
    std::vector<std::string> got;
    for (const auto& a : candidates(info, c.learned)) got.push_back(a.toString());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ShortDuration, RoundsToTheMillisecond) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {400us, "0s"},    {12ms + 400us, "12ms"},
      {999ms + 600us, "1s"}, {1500ms, "1.5s"}, {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortDuration(c.d), c.want) << c.d.count();
}

// The path table alone, as the engine holds it: peers entered as a network map enters them,
// probe ids counted from 1, a clock that moves only when the test says so.
class PathTableTest : public ::testing::Test {
 protected:
  void SetUp() override { table.reset(networkKey); }

  peerState& add(uint32_t id, std::string publicEP = {}, std::vector<std::string> locals = {}) {
    peerState& p = table.peers()[id];
    p.info.ID = id;
    p.info.Name = fmt::format("par{}", id);
    p.info.IP = fmt::format("10.77.0.{}", id);
    p.info.Online = true;
    p.info.PublicEP = std::move(publicEP);
    p.info.LocalEPs = std::move(locals);
    p.hexKey = fmt::format("{:064x}", id);
    p.applied = fmt::format("relay:{}", id);
    p.appliedAt = t;
    return p;
  }
  std::string endpointLine(uint32_t id, const std::string& ep) {
    return fmt::format("public_key={:064x}\nupdate_only=true\nendpoint={}\n", id, ep);
  }
  PathPass pass() { return table.maintain(t, kSelf); }
  // The destinations of pings, each checked as a ping from this node to `peer` signed
  // with `key`; the probe ids go to `ids`.
  std::vector<std::string> pinged(const std::vector<OutgoingProbe>& pings, uint32_t peer, ByteView key,
                                  std::vector<uint64_t>* ids = nullptr) {
    std::vector<std::string> to;
    for (const auto& ping : pings) {
      auto d = proto::ParseDisco(key, ping.pkt);
      EXPECT_TRUE(d && d->kind == proto::kKindPing && d->from == kSelf && d->to == peer)
          << ping.to.toString();
      if (d && ids) ids->push_back(d->probeId);
      to.push_back(ping.to.toString());
    }
    return to;
  }
  std::vector<std::string> pong(uint64_t probe, const net::AddrPort& from, uint32_t sender = 2) {
    return table.onPong(proto::Disco{proto::kKindPong, sender, kSelf, probe}, from, t);
  }
  const std::optional<net::AddrPort>& direct(uint32_t id) { return table.peers().at(id).direct; }

  uint64_t lastProbe = 0;
  PathTable table{[this] { return ++lastProbe; }};
  Clock::TimePoint t = Clock::TimePoint{} + std::chrono::hours(1000);
  const Bytes networkKey = Bytes{'r', 'e', 'd'};
};

TEST_F(PathTableTest, PeersWithNowhereToPingStayOnTheRelayAndAreRewrittenEvery10s) {
  add(2);
  add(3, "127.0.0.1:9").info.Online = false;
  const auto start = t;
  for (Clock::Duration at : {2000ms, 4000ms, 6000ms, 8000ms, 9999ms}) {
    t = start + at;
    auto p = pass();
    EXPECT_TRUE(p.pings.empty()) << at.count();  // neither the peer without addresses nor the offline one
    EXPECT_EQ(p.deviceConfig, "") << at.count();
  }
  t = start + 10s;
  auto p = pass();
  EXPECT_EQ(p.deviceConfig, endpointLine(2, "relay:2") + endpointLine(3, "relay:3"));
  EXPECT_TRUE(p.notes.empty());  // unchanged endpoints are not logged
  EXPECT_TRUE(table.pings().empty());
}

TEST_F(PathTableTest, EachCandidateOncePerPassSignedWithThePeersOwnKey) {
  const Bytes ownKey = {'p', 'a', 'r'};
  add(2, "127.0.0.1:9", {"127.0.0.1:9", "127.0.0.2:9"}).disco = ownKey;
  add(3, "127.0.0.1:10");
  for (int round = 0; round < 2; ++round) {
    auto p = pass();
    std::vector<uint64_t> ids;
    ASSERT_EQ(p.pings.size(), 3u);
    EXPECT_FALSE(proto::ParseDisco(networkKey, p.pings[0].pkt));  // the peer's own key replaces the network's
    EXPECT_EQ(pinged({p.pings[0], p.pings[1]}, 2, ownKey, &ids),
              (std::vector<std::string>{"127.0.0.1:9", "127.0.0.2:9"}));
    EXPECT_EQ(pinged({p.pings[2]}, 3, networkKey, &ids), std::vector<std::string>{"127.0.0.1:10"});
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(table.pings().contains(ids[i]));
      const auto& pending = table.pings().at(ids[i]);
      EXPECT_EQ(pending.peer, i < 2 ? 2u : 3u);
      EXPECT_EQ(pending.addr, p.pings[i].to);
      EXPECT_EQ(pending.sent, t);
    }
    t += 2s;
  }
}

TEST_F(PathTableTest, AnotherAddressWinsOnlyWhenMoreThan2msFaster) {
  struct Case {
    std::chrono::microseconds lead;  // how much longer the first path's pong took
    bool switches;
  } cases[] = {{1ms, false}, {2ms, false}, {2001us, true}, {5ms, true}};
  uint32_t id = 2;
  const auto a = ap("127.0.0.1:7001"), b = ap("127.0.0.1:7002");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lead.count());
    add(id, "127.0.0.1:7001", {"127.0.0.1:7002"});
    const uint64_t a1 = lastProbe + 1;
    ASSERT_EQ(pinged(pass().pings, id, networkKey),
              (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}));
    t += c.lead;
    pass();  // no path yet: both are pinged again
    const uint64_t b2 = lastProbe;
    t += 10ms;

    EXPECT_EQ(pong(a1, a, id).size(), 1u);
    EXPECT_EQ(direct(id), a);
    EXPECT_EQ(pong(b2, b, id).size(), c.switches ? 1u : 0u);
    EXPECT_EQ(direct(id), c.switches ? b : a);
    EXPECT_EQ(table.peers().at(id).rtt, c.switches ? 10ms : 10ms + c.lead);
    table.peers().erase(id);
    ++id;  // the next case starts with a fresh peer
  }
}

TEST_F(PathTableTest, PendingPingsAreForgottenAfter10s) {
  add(2, "127.0.0.1:9");
  const auto target = ap("127.0.0.1:9");
  pass();
  const uint64_t first = lastProbe;

  t += 10s;
  pass();  // exactly 10 s old: kept
  EXPECT_TRUE(table.pings().contains(first));
  const uint64_t second = lastProbe;
  ASSERT_NE(second, first);

  t += 1ns;
  pass();  // now older than 10 s
  EXPECT_FALSE(table.pings().contains(first));
  EXPECT_TRUE(pong(first, target).empty());
  EXPECT_FALSE(direct(2));

  // A late pong still counts when no pass has dropped its ping yet.
  t += 10s + 500ms;
  EXPECT_EQ(pong(second, target),
            std::vector<std::string>{"par par2: ruta directa encontrada 127.0.0.1:9 (10.5s)"});
  EXPECT_EQ(direct(2), target);
}

TEST_F(PathTableTest, PongsThatDoNotMatchChangeNothing) {
  add(2, "127.0.0.1:9");
  add(3, "127.0.0.1:10");
  pass();
  const uint64_t forTwo = 1, forThree = 2;
  ASSERT_EQ(table.pings().at(forThree).peer, 3u);
  const auto from = ap("127.0.0.1:9");
  EXPECT_TRUE(pong(forThree, from, 2).empty());  // the probe id of a ping to another peer
  EXPECT_TRUE(pong(forTwo + 7, from, 2).empty());
  table.peers().erase(3);
  EXPECT_TRUE(pong(forThree, from, 3).empty());  // a peer that left the map meanwhile
  EXPECT_FALSE(direct(2));
  EXPECT_TRUE(table.pings().contains(forTwo));
  EXPECT_FALSE(table.pings().contains(forThree));  // its own pong used it up
}

TEST_F(PathTableTest, DirectPathIsProbedEvery5sAndLostAfter16sWithoutPongs) {
  add(2, "127.0.0.1:9", {"127.0.0.1:10"});
  const auto path = ap("127.0.0.1:9");
  const auto start = t;
  pass();
  pong(1, path);
  const auto lastPong = t;

  t = start + 4999ms;
  EXPECT_TRUE(pass().pings.empty());
  t += 1ms;
  EXPECT_EQ(pinged(pass().pings, 2, networkKey),
            std::vector<std::string>{"127.0.0.1:9"});  // only the direct path

  t = lastPong + 16s;
  pass();
  EXPECT_EQ(direct(2), path);  // exactly 16 s: kept
  t += 1ns;
  auto p = pass();
  EXPECT_FALSE(direct(2));
  EXPECT_EQ(
      pinged(p.pings, 2, networkKey),
      (std::vector<std::string>{"127.0.0.1:9", "127.0.0.1:10"}));  // every candidate again, in the same pass
  EXPECT_EQ(p.deviceConfig, endpointLine(2, "relay:2"));
  EXPECT_EQ(p.notes, (std::vector<std::string>{"par par2: ruta directa perdida, se usa relay",
                                               "par par2 (10.77.0.2): ruta -> relay:2"}));
}

TEST_F(PathTableTest, APingGetsAPongAndAPingBackWhileThereIsNoPath) {
  const Bytes ownKey = {'p', 'a', 'r'};
  add(2).disco = ownKey;
  const auto from = ap("127.0.0.1:5000");
  auto ping = [&](uint32_t sender, uint64_t probe, const net::AddrPort& src) {
    return table.onPing(proto::Disco{proto::kKindPing, sender, kSelf, probe}, table.keyFor(sender), src, t);
  };
  auto check = [&](const OutgoingProbe& out, uint8_t kind, uint64_t probe) {
    auto d = proto::ParseDisco(ownKey, out.pkt);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, kind);
    EXPECT_EQ(d->from, kSelf);
    EXPECT_EQ(d->to, 2u);
    EXPECT_EQ(d->probeId, probe);
    EXPECT_EQ(out.to, from);
  };

  EXPECT_TRUE(ping(7, 100, from).empty());  // a node that is not in the map
  EXPECT_EQ(table.keyFor(7), networkKey);
  auto answers = ping(2, 103, from);
  ASSERT_EQ(answers.size(), 2u);
  check(answers[0], proto::kKindPong, 103);
  check(answers[1], proto::kKindPing, lastProbe);
  EXPECT_EQ(table.pings().at(lastProbe).peer, 2u);
  EXPECT_EQ(table.pings().at(lastProbe).addr, from);
  EXPECT_EQ(table.peers().at(2).learned, from);

  // Once the peer has a direct path, a ping gets the pong only, and `learned` stays.
  pong(lastProbe, from);
  ASSERT_EQ(direct(2), from);
  answers = ping(2, 104, ap("127.0.0.1:5555"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].to, ap("127.0.0.1:5555"));
  EXPECT_EQ(table.peers().at(2).learned, from);
}

TEST(PathTableKeys, NoKeyBeforeTheFirstConnection) {
  PathTable table;
  EXPECT_TRUE(table.keyFor(2).empty());
  table.peers()[2].disco = Bytes{'p'};
  EXPECT_EQ(table.keyFor(2), Bytes{'p'});
  table.reset(Bytes{'r'});
  EXPECT_TRUE(table.peers().empty());
  EXPECT_EQ(table.keyFor(2), Bytes{'r'});
}

// An engine that looks connected: a recording device, a transport open on loopback whose server
// is a local socket, and the network's probe key. Peers come from applyNetMap.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg = testing::EngineRig::unreachedConfig("yo");
    cfg.NodeID = kSelf;
    rig.writeConfig(cfg);
    ASSERT_TRUE(rig.make({.clock = &clock}));
    e = &rig.engine();
    ASSERT_TRUE(bind->Open(0));
    bind->setServer(local(server), NodeToken{});
    std::lock_guard lock(T::mu(*e));
    T::dev(*e) = dev;
    T::bind(*e) = bind;
    T::paths(*e).reset(networkKey);
  }

  void TearDown() override {
    {
      std::lock_guard lock(T::mu(*e));
      T::dev(*e).reset();
      T::bind(*e).reset();
    }
    (void)bind->Close();
  }

  static net::UdpSocket socket() {
    auto s = net::UdpSocket::bind(net::AddrPort(kLoopback, 0));
    (void)s->setReceiveTimeout(5s);
    return *s;
  }
  static net::AddrPort local(const net::UdpSocket& s) { return net::AddrPort(kLoopback, s.localPort()); }
  net::AddrPort self() { return net::AddrPort(kLoopback, bind->localPort()); }

  proto::Peer peer(uint32_t id, std::string publicEP = {}, std::vector<std::string> locals = {}) {
    proto::Peer p;
    p.ID = id;
    p.Name = fmt::format("par{}", id);
    p.PubKey = keys[id] = testing::randomKey();
    p.IP = fmt::format("10.77.0.{}", id);
    p.Online = true;
    p.PublicEP = std::move(publicEP);
    p.LocalEPs = std::move(locals);
    return p;
  }
  void apply(std::vector<proto::Peer> peers) {
    proto::NetMap m;
    m.Network = "oficina";
    m.Prefix = "10.77.0.0/16";
    m.Self.Name = "yo";
    m.Self.IP = "10.77.0.1";
    m.Peers = std::move(peers);
    T::applyNetMap(*e, m);
    seenBatches = dev->batches().size();
  }
  std::string hexKey(uint32_t id) { return *b64ToHex(keys[id]); }
  std::string endpointLine(uint32_t id, const std::string& ep) {
    return fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n", hexKey(id), ep);
  }

  void pass() { T::maintainPaths(*e); }
  // Configuration batches written since the last call.
  std::vector<std::string> newBatches() {
    auto all = dev->batches();
    std::vector<std::string> fresh(all.begin() + seenBatches, all.end());
    seenBatches = all.size();
    return fresh;
  }
  peerState state(uint32_t id) {
    std::lock_guard lock(T::mu(*e));
    return T::peers(*e).at(id);
  }
  // The probe id of the ping sent to `to` by the latest pass (none: not pinged then).
  std::optional<uint64_t> pingTo(const net::AddrPort& to) {
    std::lock_guard lock(T::mu(*e));
    for (const auto& [id, p] : T::paths(*e).pings())
      if (p.addr == to && p.sent == clock.now()) return id;
    return std::nullopt;
  }
  bool pending(uint64_t probe) {
    std::lock_guard lock(T::mu(*e));
    return T::paths(*e).pings().contains(probe);
  }
  size_t pingsSentNow() {
    std::lock_guard lock(T::mu(*e));
    const auto& pings = T::paths(*e).pings();
    return std::count_if(pings.begin(), pings.end(),
                         [&](const auto& p) { return p.second.sent == clock.now(); });
  }
  void control(ByteView msg, const net::AddrPort& from) { T::onControl(*e, msg, from); }
  void pong(uint64_t probe, const net::AddrPort& from, uint32_t sender = 2) {
    control(proto::BuildDisco(networkKey, proto::kKindPong, sender, kSelf, probe), from);
  }

  kavo::testing::FakeClock clock;
  testing::EngineRig rig;
  Engine* e = nullptr;
  std::shared_ptr<RecordingDevice> dev = std::make_shared<RecordingDevice>();
  std::shared_ptr<muxBind> bind = newMuxBind(0, nullptr);
  net::UdpSocket server = socket();
  Bytes networkKey = Bytes{'r', 'e', 'd'};
  std::map<uint32_t, std::string> keys;
  size_t seenBatches = 0;
  LogCapture logs;
};

TEST_F(PathsTest, EachCandidateGetsOneSignedPingPerPass) {
  net::UdpSocket at = socket();
  const Bytes ownKey = {'p', 'a', 'r'};
  auto p = peer(2, local(at).toString(), {local(at).toString(), "127.0.0.2:9"});
  p.Disco = base64Encode(ownKey);
  apply({p});

  Bytes buf(64);
  for (int round = 0; round < 2; ++round) {
    pass();
    EXPECT_EQ(pingsSentNow(), 2u);
    auto got = at.receiveFrom(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, self());
    const ByteView msg = ByteView(buf).first(got->size);
    EXPECT_FALSE(proto::ParseDisco(networkKey, msg));  // the peer's own key replaces the network's
    auto ping = proto::ParseDisco(ownKey, msg);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, proto::kKindPing);
    EXPECT_EQ(ping->from, kSelf);
    EXPECT_EQ(ping->to, 2u);
    EXPECT_EQ(pingTo(local(at)), ping->probeId);
    clock.advance(2s);
  }
  (void)at.setReceiveTimeout(100ms);
  EXPECT_FALSE(at.receiveFrom(buf));  // one ping per pass, although the address is listed twice
}

TEST_F(PathsTest, FirstPongSetsThePathFromItsSourceAndTheNextPassWritesIt) {
  apply({peer(2, "127.0.0.1:9")});
  pass();
  auto probe = pingTo(ap("127.0.0.1:9"));
  ASSERT_TRUE(probe);

  // The answer comes from another port than the one pinged (a NAT rewrote it): that is the path.
  clock.advance(12ms);
  pong(*probe, ap("127.0.0.1:4000"));
  auto s = state(2);
  ASSERT_TRUE(s.direct);
  EXPECT_EQ(*s.direct, ap("127.0.0.1:4000"));
  EXPECT_EQ(s.rtt, 12ms);
  EXPECT_EQ(s.lastPong, clock.now());
  EXPECT_FALSE(pending(*probe));
  EXPECT_EQ(logs.take(), std::vector<std::string>{"par par2: ruta directa encontrada 127.0.0.1:4000 (12ms)"});

  clock.advance(2s);
  pass();
  EXPECT_EQ(newBatches(), std::vector<std::string>{endpointLine(2, "127.0.0.1:4000")});
  EXPECT_EQ(logs.take(), std::vector<std::string>{"par par2 (10.77.0.2): ruta -> 127.0.0.1:4000"});
}

TEST_F(PathsTest, ProbesThatDoNotMatchAreIgnored) {
  apply({peer(2, "127.0.0.1:9"), peer(3, "127.0.0.1:10")});
  pass();
  const auto forTwo = *pingTo(ap("127.0.0.1:9"));
  const auto forThree = *pingTo(ap("127.0.0.1:10"));
  const auto from = ap("127.0.0.1:9");
  auto withByte = [](Bytes b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  const Bytes good = proto::BuildDisco(networkKey, proto::kKindPong, 2, kSelf, forTwo);
  struct Case {
    const char* name;
    Bytes msg;
  } cases[] = {
      {"probe id of a ping to another peer",
       proto::BuildDisco(networkKey, proto::kKindPong, 2, kSelf, forThree)},
      {"unknown probe id", proto::BuildDisco(networkKey, proto::kKindPong, 2, kSelf, forTwo + 1)},
      {"addressed to another node", proto::BuildDisco(networkKey, proto::kKindPong, 2, 9, forTwo)},
      {"signed with another key", proto::BuildDisco(asBytes("otra"), proto::kKindPong, 2, kSelf, forTwo)},
      {"MAC altered", withByte(good, 20, good[20] ^ 1)},
      {"25 bytes", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    control(c.msg, from);
    EXPECT_FALSE(state(2).direct) << c.name;
    EXPECT_FALSE(state(3).direct) << c.name;
  }
  EXPECT_TRUE(pending(forTwo));
  EXPECT_TRUE(pending(forThree));  // the misdirected pong left it in place
  control(good, from);
  EXPECT_EQ(state(2).direct, from);
}

TEST_F(PathsTest, PingsAreAnsweredWithAPongAndAPingBackWhileThereIsNoPath) {
  net::UdpSocket remote = socket();
  const auto from = local(remote);
  apply({peer(2)});
  auto ping = [&](uint32_t sender, uint32_t to, uint64_t probe, ByteView key) {
    control(proto::BuildDisco(key, proto::kKindPing, sender, to, probe), from);
  };
  Bytes buf(64);
  auto next = [&]() -> std::optional<proto::Disco> {
    auto got = remote.receiveFrom(buf);
    if (!got) return std::nullopt;
    auto d = proto::ParseDisco(networkKey, ByteView(buf).first(got->size));
    EXPECT_TRUE(d);
    return d ? std::optional(*d) : std::nullopt;
  };

  // Ignored: no answer at all, so the first thing that arrives answers the valid ping after them.
  ping(7, kSelf, 100, networkKey);       // a node that is not in the map
  ping(2, 9, 101, networkKey);           // addressed to someone else
  ping(2, kSelf, 102, asBytes("otra"));  // bad signature
  ping(2, kSelf, 103, networkKey);
  auto answer = next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, proto::kKindPong);
  EXPECT_EQ(answer->probeId, 103u);
  EXPECT_EQ(answer->from, kSelf);
  EXPECT_EQ(answer->to, 2u);
  auto back = next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, proto::kKindPing);
  EXPECT_TRUE(pending(back->probeId));
  EXPECT_EQ(state(2).learned, from);

  // Once the peer has a direct path, a ping gets the pong only, and `learned` stays.
  pong(back->probeId, from);
  ASSERT_EQ(state(2).direct, from);
  control(proto::BuildDisco(networkKey, proto::kKindPing, 2, kSelf, 104), ap("127.0.0.1:5555"));
  ping(2, kSelf, 105, networkKey);
  answer = next();  // the pong to 104 went to the other address
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->probeId, 105u);
  EXPECT_EQ(state(2).learned, from);
  (void)remote.setReceiveTimeout(100ms);
  EXPECT_FALSE(remote.receiveFrom(buf));
}

TEST_F(PathsTest, AcknowledgementsOnlyFromTheServer) {
  const auto seen = ap("203.0.113.5:41641");
  const auto ack = proto::BuildRegAck(seen);
  {
    std::lock_guard lock(T::mu(*e));
    T::warn(*e) = "El servidor no responde por UDP";
  }

  control(ack, ap("127.0.0.1:1"));  // not the server
  control(ByteView(ack).first(7), local(server));
  {
    std::lock_guard lock(T::mu(*e));
    EXPECT_FALSE(T::publicEP(*e).valid());
    EXPECT_FALSE(T::warn(*e).empty());
  }

  control(ack, local(server));
  clock.advance(1s);
  control(ack, local(server));
  std::lock_guard lock(T::mu(*e));
  EXPECT_EQ(T::publicEP(*e), seen);
  EXPECT_EQ(T::regAt(*e), clock.now());
  EXPECT_TRUE(T::warn(*e).empty());
  EXPECT_EQ(logs.take(),
            std::vector<std::string>{"dirección pública vista por el servidor: 203.0.113.5:41641"});
}

// A device that checks, from another thread, that the engine's state lock is free while it is
// configured.
class lockCheckingDevice final : public wgDevice {
 public:
  explicit lockCheckingDevice(std::mutex& mu) : mu_(mu) {}
  Result<void> IpcSet(std::string_view) override {
    bool free = std::async(std::launch::async, [this] {
                  if (!mu_.try_lock()) return false;
                  mu_.unlock();
                  return true;
                }).get();
    (free ? freeCalls : heldCalls)++;
    return ok();
  }
  Result<std::string> IpcGet() override { return std::string(); }
  Result<void> Up() override { return ok(); }
  Result<void> Close() override { return ok(); }

  std::atomic<int> freeCalls{0}, heldCalls{0};

 private:
  std::mutex& mu_;
};

TEST_F(PathsTest, DeviceIsConfiguredWithoutTheStateLock) {
  apply({peer(2, "127.0.0.1:9")});
  auto checking = std::make_shared<lockCheckingDevice>(T::mu(*e));
  {
    std::lock_guard lock(T::mu(*e));
    T::dev(*e) = checking;
  }
  clock.advance(10s);
  pass();
  EXPECT_EQ(checking->freeCalls, 1);
  EXPECT_EQ(checking->heldCalls, 0);
}

}  // namespace
}  // namespace kavo::client
