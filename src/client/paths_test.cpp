#include "client/paths.h"

#include <gtest/gtest.h>

#include <future>

#include "base/encoding.h"
#include "base/testing/log_capture.h"
#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"
#include "net/udp.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using kavo::testing::LogCapture;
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
    table.heardFrom(id);
    pass();  // no path yet and the peer was heard from: both are pinged again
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

TEST_F(PathTableTest, UnansweredCandidatesArePingedLessOftenUntilThePeerShowsSignsOfLife) {
  // Passes every 2 s for 130 s; an event happens at its second, before that second's pass.
  struct Event {
    int at;
    std::function<void()> act;
  };
  auto mapEntry = [this](std::function<void(proto::Peer&)> edit) {
    return [this, edit] { edit(table.peers().at(2).info); };
  };
  auto pingFromPeer = [this] {
    table.onPing(proto::Disco{proto::kKindPing, 2, kSelf, 900}, networkKey, ap("127.0.0.1:9"), t);
  };
  auto answerLatest = [this] { pong(lastProbe, ap("127.0.0.1:9")); };
  auto relayedData = [this](uint32_t id) { return [this, id] { table.heardFrom(id); }; };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<int> want;   // the seconds of the passes that ping the peer
    Clock::Duration late{};  // how late every other pass starts (negative: early)
  } cases[] = {
      {"nothing ever answers: 2 s, doubling, up to 60 s", {}, {0, 2, 6, 14, 30, 62, 122}},
      {"passes a little off their grid", {}, {0, 2, 6, 14, 30, 62, 122}, 300ms},
      {"passes a little early", {}, {0, 2, 6, 14, 30, 62, 122}, -300ms},
      {"a ping from the peer", {{40, pingFromPeer}}, {0, 2, 6, 14, 30, 40, 42, 46, 54, 70, 102}},
      {"a pong from the peer whose ping is forgotten",
       {{45, answerLatest}},  // the pass at 42 forgot the ping of 30
       {0, 2, 6, 14, 30, 46, 48, 52, 60, 76, 108}},
      {"WireGuard data through the relay",
       {{40, relayedData(2)}, {41, relayedData(9)}},
       {0, 2, 6, 14, 30, 40, 42, 46, 54, 70, 102}},
      {"a new local endpoint",
       {{40, mapEntry([](proto::Peer& p) { p.LocalEPs.push_back("127.0.0.2:9"); })}},
       {0, 2, 6, 14, 30, 40, 42, 46, 54, 70, 102}},
      {"a new public endpoint",
       {{40, mapEntry([](proto::Peer& p) { p.PublicEP = "127.0.0.1:10"; })}},
       {0, 2, 6, 14, 30, 40, 42, 46, 54, 70, 102}},
      {"a new probe key",
       {{40, mapEntry([](proto::Peer& p) { p.Disco = "cGFy"; })}},
       {0, 2, 6, 14, 30, 40, 42, 46, 54, 70, 102}},
      {"offline, then online again",
       {{10, mapEntry([](proto::Peer& p) { p.Online = false; })},
        {40, mapEntry([](proto::Peer& p) { p.Online = true; })}},
       {0, 2, 6, 40, 42, 46, 54, 70, 102}},
      {"changes that do not touch the candidates",
       {{40, mapEntry([](proto::Peer& p) { p.LastSeen += 60, p.Name = "otro", p.IP = "10.77.0.9"; })}},
       {0, 2, 6, 14, 30, 62, 122}},
      // The direct path is pinged every 5 s; its loss after 16 s brings the candidates back at once.
      {"a direct path that stops answering", {{1, answerLatest}}, {0, 6, 12, 18, 20, 24, 32, 48, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table.reset(networkKey);
    add(2, "127.0.0.1:9");
    const auto start = t;
    std::vector<int> got;
    size_t next = 0;
    for (int at = 0; at <= 130; at += 2) {
      for (; next < c.events.size() && c.events[next].at <= at; ++next) {
        t = start + std::chrono::seconds(c.events[next].at);
        c.events[next].act();
      }
      t = start + std::chrono::seconds(at) + (at % 4 == 2 ? c.late : Clock::Duration{});
      if (!pass().pings.empty()) got.push_back(at);
    }
    EXPECT_EQ(got, c.want);
    t = start + 1h;
  }
}

TEST_F(PathTableTest, AFullNetworkThatNeverAnswersIsPingedFarLessAfterTwoMinutes) {
  // 899 online peers, each with a public endpoint and the 16 local ones the server keeps at most:
  // pinged on every pass, that was 899 * 17 / 2 s = 7,641.5 pings a second.
  for (uint32_t id = 2; id <= 900; ++id) {
    std::vector<std::string> locals;
    for (int i = 0; i < 16; ++i) locals.push_back(fmt::format("10.{}.{}.{}:41641", i, id >> 8, id & 0xFF));
    add(id, fmt::format("198.51.{}.{}:41641", id >> 8, id & 0xFF), std::move(locals));
  }
  const auto start = t;
  size_t late = 0;  // pings from two to three minutes
  for (auto at = 0s; at < 180s; at += 2s) {
    t = start + at;
    const size_t n = pass().pings.size();
    if (at >= 120s) late += n;
  }
  EXPECT_LE(late / 60.0, 500.0);
  EXPECT_EQ(late, 899u * 17);  // one round in that minute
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

// A connected engine whose server is the stand-in coordination server and whose peers are sockets
// of the test. The main loop runs on a stepping clock: a path pass every 2 s from connecting.
class PathsTest : public ::testing::Test {
 protected:
  // Connects with `peers` in the map and learns the engine's UDP port from its first registration.
  void connect(std::vector<proto::Peer> peers, EngineOptions options = {}) {
    ASSERT_TRUE(node.coord.ok());
    auto m = node.coord.netMap();
    networkKey = *base64Decode(m.DiscoKey);
    m.Peers = std::move(peers);
    node.coord.setNetMap(m);
    ASSERT_TRUE(node.make(std::move(options)));
    node.connectOk();
    ASSERT_TRUE(node.clock.step(1s));
    elapsed = 1s;
    net::AddrPort from;
    while (auto d = node.coord.receiveUdp(5s, &from)) {
      if (d->size() >= 2 && (*d)[1] == proto::kKindRegistration) break;
    }
    ASSERT_TRUE(from.valid()) << "no registration";
    self = net::AddrPort(kLoopback, from.port());
    logs.take();
  }

  static net::UdpSocket socket() {
    auto s = net::UdpSocket::bind(net::AddrPort(kLoopback, 0));
    (void)s->setReceiveTimeout(5s);
    return *s;
  }
  static net::AddrPort local(const net::UdpSocket& s) { return net::AddrPort(kLoopback, s.localPort()); }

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
  std::string hexKey(uint32_t id) { return *b64ToHex(keys[id]); }
  std::string endpointLine(uint32_t id, const std::string& ep) {
    return fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n", hexKey(id), ep);
  }

  // Lets the time run to the next path pass.
  void pass() {
    const auto wait = elapsed % 2s == 0s ? 2s : 1s;
    ASSERT_TRUE(node.clock.step(wait));
    elapsed += wait;
  }
  // Configuration batches written with an endpoint line since the last call (map polls write none).
  std::vector<std::string> newEndpointBatches() {
    auto all = node.rig.device(0)->batches();
    std::vector<std::string> fresh;
    for (size_t i = seenBatches; i < all.size(); ++i)
      if (all[i].find("update_only=true\nendpoint=") != std::string::npos) fresh.push_back(all[i]);
    seenBatches = all.size();
    return fresh;
  }
  // The peer's row in the status report.
  PeerStatus row(uint32_t id) {
    for (const auto& r : node.e().Status().Peers)
      if (r.ID == id) return r;
    ADD_FAILURE() << "no row for " << id;
    return {};
  }
  bool directVia(uint32_t id, const net::AddrPort& ep) {
    return testing::eventually([&] {
      auto r = row(id);
      return r.Path == "directo" && r.Endpoint == ep.toString();
    });
  }
  // The next probe that `s` receives, checked with `key` (the network's when empty).
  std::optional<proto::Disco> probeAt(net::UdpSocket& s, Bytes key = {}) {
    Bytes buf(64);
    auto got = s.receiveFrom(buf);
    if (!got) return std::nullopt;
    EXPECT_EQ(got->from, self);
    auto d = proto::ParseDisco(key.empty() ? networkKey : key, ByteView(buf).first(got->size));
    EXPECT_TRUE(d);
    return d ? std::optional(*d) : std::nullopt;
  }
  // True when `s` receives nothing more within a moment.
  static bool quiet(net::UdpSocket& s) {
    Bytes buf(64);
    (void)s.setReceiveTimeout(100ms);
    bool none = !s.receiveFrom(buf);
    (void)s.setReceiveTimeout(5s);
    return none;
  }
  void send(net::UdpSocket& from, ByteView msg) { ASSERT_TRUE(from.sendTo(msg, self)); }
  Bytes pongFor(uint64_t probe, uint32_t sender = 2) {
    return proto::BuildDisco(networkKey, proto::kKindPong, sender, kSelf, probe);
  }
  // The lines of path maintenance; the fallback tunnel's attempts (UDP is silent here) log too.
  std::vector<std::string> pathLogs() {
    auto lines = logs.take();
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("respaldo HTTPS: "); });
    return lines;
  }

  testing::JoinedNode node;  // node id kSelf
  net::AddrPort self;        // the engine's transport
  Bytes networkKey;
  std::map<uint32_t, std::string> keys;
  Clock::Duration elapsed{};
  size_t seenBatches = 0;
  LogCapture logs;
};

TEST_F(PathsTest, EachCandidateGetsOneSignedPingPerPass) {
  net::UdpSocket at = socket(), other = socket();
  const Bytes ownKey = {'p', 'a', 'r'};
  auto p = peer(2, local(at).toString(), {local(at).toString(), local(other).toString()});
  p.Disco = base64Encode(ownKey);
  connect({p});

  std::optional<proto::Disco> ping;
  for (int round = 0; round < 2; ++round) {
    pass();
    Bytes buf(64);
    auto got = at.receiveFrom(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, self);
    const ByteView msg = ByteView(buf).first(got->size);
    EXPECT_FALSE(proto::ParseDisco(networkKey, msg));  // the peer's own key replaces the network's
    auto parsed = proto::ParseDisco(ownKey, msg);
    ASSERT_TRUE(parsed);
    ping = *parsed;
    EXPECT_EQ(ping->kind, proto::kKindPing);
    EXPECT_EQ(ping->from, kSelf);
    EXPECT_EQ(ping->to, 2u);
    ASSERT_TRUE(probeAt(other, ownKey)) << "the local endpoint is pinged too";
    EXPECT_TRUE(quiet(at)) << "one ping per pass, although the address is listed twice";
    EXPECT_TRUE(quiet(other));
  }
  // The latest ping is the one in flight: its pong sets the path.
  send(at, proto::BuildDisco(ownKey, proto::kKindPong, 2, kSelf, ping->probeId));
  EXPECT_TRUE(directVia(2, local(at)));
}

TEST_F(PathsTest, FirstPongSetsThePathFromItsSourceAndTheNextPassWritesIt) {
  net::UdpSocket pinged = socket(), nat = socket();
  connect({peer(2, local(pinged).toString())});
  pass();
  auto probe = probeAt(pinged);
  ASSERT_TRUE(probe);

  // The answer comes from another port than the one pinged (a NAT rewrote it): that is the path.
  node.clock.advance(12ms);
  send(nat, pongFor(probe->probeId));
  ASSERT_TRUE(directVia(2, local(nat)));
  EXPECT_EQ(row(2).RTTms, 12);
  // The line is logged once the state lock is released, which may come after the report shows it.
  const auto found = fmt::format("par par2: ruta directa encontrada {} (12ms)", local(nat).toString());
  ASSERT_TRUE(testing::eventually([&] { return logs.count(found) == 1; }));
  EXPECT_EQ(pathLogs(), std::vector<std::string>{found});
  // Its probe is used up: the same pong again changes nothing and logs nothing.
  send(nat, pongFor(probe->probeId));

  pass();
  EXPECT_EQ(newEndpointBatches(), std::vector<std::string>{endpointLine(2, local(nat).toString())});
  EXPECT_EQ(pathLogs(),
            std::vector<std::string>{fmt::format("par par2 (10.77.0.2): ruta -> {}", local(nat).toString())});
}

TEST_F(PathsTest, UnansweredCandidatesWaitLongerUntilTheMapBringsOneThatAnswers) {
  net::UdpSocket silent = socket(), answering = socket();
  auto p = peer(2, local(silent).toString());
  connect({p});
  std::vector<int> pinged;  // the seconds since connecting of the passes that pinged
  while (elapsed < 40s) {
    pass();
    if (!quiet(silent)) pinged.push_back(int(elapsed / 1s));
  }
  EXPECT_EQ(pinged, (std::vector<int>{2, 4, 8, 16, 32}));

  // The peer reports a local endpoint that answers; the poll at 42 s brings it.
  p.LocalEPs = {local(answering).toString()};
  auto m = node.coord.netMap();
  m.Peers = {p};
  node.coord.setNetMap(m);
  const auto mapped = 42s;
  std::optional<proto::Disco> probe;
  while (!probe && elapsed < mapped + 4s) {
    pass();
    (void)answering.setReceiveTimeout(100ms);
    probe = probeAt(answering);
  }
  ASSERT_TRUE(probe) << "no ping within 4 s of the map";
  send(answering, pongFor(probe->probeId));
  ASSERT_TRUE(directVia(2, local(answering)));
  pass();
  EXPECT_LE(elapsed, mapped + 5s);
  EXPECT_EQ(newEndpointBatches().back(), endpointLine(2, local(answering).toString()));
}

TEST_F(PathsTest, ProbesThatDoNotMatchAreIgnored) {
  net::UdpSocket two = socket(), three = socket();
  connect({peer(2, local(two).toString()), peer(3, local(three).toString())});
  pass();
  const auto forTwo = probeAt(two)->probeId;
  const auto forThree = probeAt(three)->probeId;
  auto withByte = [](Bytes b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  const Bytes good = pongFor(forTwo);
  struct Case {
    const char* name;
    Bytes msg;
  } cases[] = {
      {"probe id of a ping to another peer", pongFor(forThree)},
      {"unknown probe id", pongFor(forTwo + 1)},
      {"addressed to another node", proto::BuildDisco(networkKey, proto::kKindPong, 2, 9, forTwo)},
      {"signed with another key", proto::BuildDisco(asBytes("otra"), proto::kKindPong, 2, kSelf, forTwo)},
      {"MAC altered", withByte(good, 20, good[20] ^ 1)},
      {"25 bytes", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) send(two, c.msg);
  // Datagrams from one socket are handled in order: once the pong for 3 counts, every case before
  // it was handled, and the misdirected pong left 3's probe in place.
  send(two, pongFor(forThree, 3));
  ASSERT_TRUE(directVia(3, local(two)));
  EXPECT_EQ(row(2).Path, "relay");
  send(two, good);
  EXPECT_TRUE(directVia(2, local(two)));
}

TEST_F(PathsTest, PingsAreAnsweredWithAPongAndAPingBackWhileThereIsNoPath) {
  net::UdpSocket remote = socket(), elsewhere = socket();
  connect({peer(2)});
  auto ping = [&](net::UdpSocket& from, uint32_t sender, uint32_t to, uint64_t probe, ByteView key) {
    send(from, proto::BuildDisco(key, proto::kKindPing, sender, to, probe));
  };

  // Ignored: no answer at all, so the first thing that arrives answers the valid ping after them.
  ping(remote, 7, kSelf, 100, networkKey);       // a node that is not in the map
  ping(remote, 2, 9, 101, networkKey);           // addressed to someone else
  ping(remote, 2, kSelf, 102, asBytes("otra"));  // bad signature
  ping(remote, 2, kSelf, 103, networkKey);
  auto answer = probeAt(remote);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, proto::kKindPong);
  EXPECT_EQ(answer->probeId, 103u);
  EXPECT_EQ(answer->from, kSelf);
  EXPECT_EQ(answer->to, 2u);
  auto back = probeAt(remote);  // to where the ping came from
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, proto::kKindPing);

  // The ping back is in flight: its pong sets the path. From then on a ping gets the pong only,
  // sent to wherever the ping came from.
  send(remote, pongFor(back->probeId));
  ASSERT_TRUE(directVia(2, local(remote)));
  ping(elsewhere, 2, kSelf, 104, networkKey);
  answer = probeAt(elsewhere);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->probeId, 104u);
  ping(remote, 2, kSelf, 105, networkKey);
  answer = probeAt(remote);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->probeId, 105u);
  EXPECT_TRUE(quiet(remote));
  EXPECT_TRUE(quiet(elsewhere));
}

TEST_F(PathsTest, AcknowledgementsOnlyFromTheServer) {
  net::UdpSocket stranger = socket(), remote = socket();
  connect({peer(2)});
  const auto seen = ap("203.0.113.5:41641");
  const auto ack = proto::BuildRegAck(seen);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(node.clock.step(1s));  // silent for 13 s: the warning
  ASSERT_TRUE(node.e().Status().Warning.starts_with("El servidor no responde por UDP"));

  send(stranger, ack);  // not the server
  ASSERT_TRUE(node.coord.sendUdp(ByteView(ack).first(7), self));
  // A ping answered afterwards shows that both were handled.
  send(remote, proto::BuildDisco(networkKey, proto::kKindPing, 2, kSelf, 1));
  ASSERT_TRUE(probeAt(remote));
  auto st = node.e().Status();
  EXPECT_EQ(st.PublicEP, "");
  EXPECT_FALSE(st.Warning.empty());
  EXPECT_EQ(st.Transport, "");

  ASSERT_TRUE(node.coord.sendUdp(ack, self));
  ASSERT_TRUE(testing::eventually([&] { return node.e().Status().PublicEP == seen.toString(); }));
  node.clock.advance(1s);
  ASSERT_TRUE(node.coord.sendUdp(ack, self));
  send(remote, proto::BuildDisco(networkKey, proto::kKindPing, 2, kSelf, 2));
  ASSERT_TRUE(probeAt(remote));
  st = node.e().Status();
  EXPECT_EQ(st.Transport, "udp");
  EXPECT_EQ(st.Warning.find("El servidor no responde"), std::string::npos) << st.Warning;
  EXPECT_EQ(pathLogs(),
            std::vector<std::string>{"dirección pública vista por el servidor: 203.0.113.5:41641"});
}

// A device that checks, from another thread, that the engine's state lock comes free while it is
// configured (its key, each map's batch, each path pass's batch); it passes every call to a real
// device.
class lockCheckingDevice final : public wgDevice {
 public:
  lockCheckingDevice(std::shared_ptr<wgDevice> inner, std::function<std::mutex&()> mu)
      : inner_(std::move(inner)), mu_(std::move(mu)) {}
  Result<void> IpcSet(std::string_view text) override {
    // Other threads (a status poll) may hold the lock a moment; the caller would hold it for good.
    bool free = std::async(std::launch::async, [this] {
                  return kavo::testing::eventually([this] {
                    if (!mu_().try_lock()) return false;
                    mu_().unlock();
                    return true;
                  });
                }).get();
    (free ? freeCalls : heldCalls)++;
    if (text.find("update_only=true\nendpoint=") != std::string_view::npos) endpointWrites++;
    return inner_->IpcSet(text);
  }
  Result<std::string> IpcGet() override { return inner_->IpcGet(); }
  Result<void> Up() override { return inner_->Up(); }
  Result<void> Close() override { return inner_->Close(); }

  std::atomic<int> freeCalls{0}, heldCalls{0};  // every write
  std::atomic<int> endpointWrites{0};           // of a path's endpoint alone

 private:
  std::shared_ptr<wgDevice> inner_;
  std::function<std::mutex&()> mu_;
};

TEST_F(PathsTest, DeviceIsConfiguredWithoutTheStateLock) {
  std::shared_ptr<lockCheckingDevice> checking;
  EngineOptions options;
  options.createDevice = [&](std::unique_ptr<wg::Tun> tun, std::unique_ptr<wg::Bind> bind) {
    checking = std::make_shared<lockCheckingDevice>(newWgDevice(std::move(tun), std::move(bind), {}),
                                                    [this]() -> std::mutex& { return T::mu(node.e()); });
    return std::shared_ptr<wgDevice>(checking);
  };
  connect({peer(2)}, std::move(options));
  ASSERT_TRUE(checking);
  while (elapsed < 10s) pass();  // the relay endpoint is written again after 10 s
  EXPECT_EQ(checking->endpointWrites, 1);
  EXPECT_EQ(checking->freeCalls, 3) << "the key, the map's peer, the relay endpoint again";
  EXPECT_EQ(checking->heldCalls, 0);
}

}  // namespace
}  // namespace kavo::client
