#include "coord/testing/coord_fixture.h"

namespace kavo::coord::testing {
namespace {

using namespace std::chrono_literals;

Bytes registration(const std::string& token) {
  auto msg = proto::BuildRegistration(tokenBytes(token));
  return Bytes(msg.begin(), msg.end());
}

TEST_F(CoordTest, RegistrationIsAcknowledgedWithTheAddressSeen) {
  auto a = join("Casa", "s", true);
  auto b = join("Casa", "s", false);
  UdpNode node;
  node.send(registration(a.Token), udpAddr());
  auto ack = node.receive();
  ASSERT_TRUE(ack);
  auto seen = proto::ParseRegAck(*ack);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, node.addr());

  auto peer = netmap(b.Token).Peers.at(0);
  EXPECT_TRUE(peer.Online);
  EXPECT_EQ(peer.PublicEP, node.addr().toString());
  EXPECT_GT(peer.LastSeen, 0);
  clock.advance(29s);
  EXPECT_TRUE(netmap(b.Token).Peers.at(0).Online);
  clock.advance(1s);
  EXPECT_FALSE(netmap(b.Token).Peers.at(0).Online) << "online only within 30 seconds of a registration";
}

TEST_F(CoordTest, MalformedOrUnknownDatagramsGetNoAnswer) {
  auto a = join("Casa", "s", true);
  Bytes reg = registration(a.Token);
  Bytes unknown = registration(std::string(32, 'f'));
  Bytes shortReg(reg.begin(), reg.end() - 1);
  Bytes wrongMagic = reg;
  wrongMagic[0] = 1;
  UdpNode node;
  for (const Bytes& msg :
       {unknown, shortReg, wrongMagic, Bytes{199}, Bytes{199, 'F', 1, 2}, Bytes{199, 'Z', 0}})
    node.send(msg, udpAddr());
  EXPECT_FALSE(node.receive(UdpNode::kSilence));
  // The port still works after all that.
  node.send(reg, udpAddr());
  EXPECT_TRUE(node.receive());
}

// Two nodes of one network registered over UDP, and one of another network.
class UdpRelayTest : public CoordTest {
 protected:
  void SetUp() override {
    CoordTest::SetUp();
    a = join("Casa", "s", true);
    b = join("Casa", "s", false);
    stranger = join("Otra", "s", true);
    for (auto [node, token] : {std::pair{&nodeA, a.Token}, {&nodeB, b.Token}, {&nodeS, stranger.Token}}) {
      node->send(registration(token), udpAddr());
      ASSERT_TRUE(node->receive());
    }
  }
  proto::JoinResponse a, b, stranger;
  UdpNode nodeA, nodeB, nodeS;
};

TEST_F(UdpRelayTest, ForwardsWithinTheNetworkOnly) {
  nodeA.send(forwardMsg(a.Token, b.NodeID, "wireguard datagram"), udpAddr());
  EXPECT_EQ(nodeB.receive(), deliveryMsg(a.NodeID, "wireguard datagram"));

  struct Case {
    const char* name;
    Bytes msg;
  } dropped[] = {
      {"unknown token", forwardMsg(std::string(32, '1'), b.NodeID, "x")},
      {"other network", forwardMsg(stranger.Token, b.NodeID, "x")},
      {"unknown destination", forwardMsg(a.Token, 9999, "x")},
      {"to itself", forwardMsg(b.Token, b.NodeID, "x")},
  };
  for (const auto& c : dropped) nodeS.send(c.msg, udpAddr());
  EXPECT_FALSE(nodeB.receive(UdpNode::kSilence)) << "a forward that must be dropped was delivered";
  EXPECT_FALSE(nodeS.receive(UdpNode::kSilence));
}

TEST_F(UdpRelayTest, ABurstReachesEachDestinationInOrder) {
  auto c = join("Casa", "s", false);
  UdpNode nodeC;
  nodeC.send(registration(c.Token), udpAddr());
  ASSERT_TRUE(nodeC.receive());
  constexpr int kEach = 100;
  for (int i = 0; i < 2 * kEach; ++i)
    nodeA.send(forwardMsg(a.Token, i % 2 ? b.NodeID : c.NodeID, fmt::format("n{}", i)), udpAddr());
  for (auto [node, first] : {std::pair{&nodeC, 0}, {&nodeB, 1}}) {
    for (int i = first; i < 2 * kEach; i += 2) {
      auto got = node->receive();
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(*got, deliveryMsg(a.NodeID, fmt::format("n{}", i)));
    }
  }
}

TEST_F(CoordTest, ManySendersAtOnceEachKeepTheirOrder) {
  // More senders than relay threads, all at once: the threads share the port's sockets, and each
  // sender's datagrams still leave in the order they came.
  constexpr int kPairs = 8, kEach = 200;
  std::vector<proto::JoinResponse> from, to;
  std::vector<std::unique_ptr<UdpNode>> senders, receivers;
  for (int i = 0; i < kPairs; ++i) {
    from.push_back(join("Casa", "s", i == 0, fmt::format("s{}", i)));
    to.push_back(join("Casa", "s", false, fmt::format("r{}", i)));
    for (auto* side : {&senders, &receivers}) {
      side->push_back(std::make_unique<UdpNode>());
      side->back()->send(registration((side == &senders ? from : to).back().Token), udpAddr());
      ASSERT_TRUE(side->back()->receive());
    }
  }
  std::vector<std::thread> bursts;
  for (int i = 0; i < kPairs; ++i)
    bursts.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n)
        senders[i]->send(forwardMsg(from[i].Token, to[i].NodeID, fmt::format("{}-{}", i, n)), udpAddr());
    });
  for (auto& b : bursts) b.join();
  for (int i = 0; i < kPairs; ++i)
    for (int n = 0; n < kEach; ++n) {
      auto got = receivers[i]->receive();
      ASSERT_TRUE(got) << "pair " << i << ", datagram " << n;
      ASSERT_EQ(*got, deliveryMsg(from[i].NodeID, fmt::format("{}-{}", i, n))) << "pair " << i;
    }
}

TEST_F(UdpRelayTest, ATokenStopsWorkingAsSoonAsTheRegistryTakesItAway) {
  const std::string key = randomPubKey();
  auto joinWithKey = [&] {
    proto::JoinRequest req{"Casa", "s", false, key, "x", "windows"};
    auto answer = json::decode<proto::JoinResponse>(call("POST", "/api/join", json::encode(req)).body);
    EXPECT_TRUE(answer);
    return answer ? *answer : proto::JoinResponse{};
  };
  struct Case {
    const char* name;
    std::function<void(const proto::JoinResponse&)> takeAway;
  } cases[] = {
      {"left", [&](const auto& x) { EXPECT_EQ(call("POST", "/api/leave", "{}", x.Token).status, 200); }},
      {"revoked",
       [&](const auto& x) {
         EXPECT_EQ(call("POST", "/admin/revoke", fmt::format(R"({{"node_id":{}}})", x.NodeID)).status, 200);
       }},
      // The node keeps its id with a new token: the old one must not keep speaking for it.
      {"joined again with its key",
       [&](const auto&) {
         clock.advance(kKeyHeld);
         joinWithKey();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = joinWithKey();
    UdpNode nodeX;
    nodeX.send(registration(x.Token), udpAddr());
    ASSERT_TRUE(nodeX.receive());
    nodeX.send(forwardMsg(x.Token, b.NodeID, "before"), udpAddr());
    ASSERT_EQ(nodeB.receive(), deliveryMsg(x.NodeID, "before"));

    c.takeAway(x);
    nodeX.send(forwardMsg(x.Token, b.NodeID, "after"), udpAddr());
    nodeX.send(registration(x.Token), udpAddr());
    EXPECT_FALSE(nodeB.receive(UdpNode::kSilence));
    EXPECT_FALSE(nodeX.receive(UdpNode::kSilence)) << "no acknowledgement for a dead token";
    clock.advance(kKeyHeld);
    (void)call("POST", "/api/leave", "{}", joinWithKey().Token);  // the next case starts afresh
  }
}

// A raw tunnel client: the upgrade request, then frames.
class Tunnel {
 public:
  Tunnel(uint16_t port, const std::string& token,
         std::string_view headers = "Connection: Upgrade\r\nUpgrade: kavo-relay\r\n")
      : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string req = fmt::format("GET /api/relay HTTP/1.1\r\nHost: coord\r\n{}", headers);
    if (!token.empty()) req += fmt::format("Authorization: Bearer {}\r\n", token);
    asio::write(socket_, asio::buffer(req + "\r\n"));
    asio::read_until(socket_, asio::dynamic_buffer(head_), "\r\n\r\n");
    size_t end = head_.find("\r\n\r\n") + 4;
    rest_ = head_.substr(end);
    head_.resize(end);
  }
  int status() const { return std::stoi(head_.substr(9, 3)); }
  const std::string& head() const { return head_; }
  // The answer's body as its Content-Length gives it; without one, all until the server closes.
  std::string body() {
    boost::system::error_code ec;
    if (size_t at = head_.find("Content-Length: "); at != std::string::npos) {
      size_t want = std::stoul(head_.substr(at + 16));
      if (rest_.size() < want)
        asio::read(socket_, asio::dynamic_buffer(rest_), asio::transfer_exactly(want - rest_.size()), ec);
      return rest_;
    }
    asio::read(socket_, asio::dynamic_buffer(rest_), ec);
    return rest_;
  }
  net::AddrPort local() const {
    auto ep = socket_.local_endpoint();
    return net::AddrPort(net::Addr::v4(ep.address().to_v4().to_bytes()), ep.port());
  }
  void sendFrame(ByteView payload) {
    Bytes frame{uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    asio::write(socket_, asio::buffer(frame));
  }
  Bytes readFrame() {
    uint8_t len[2];
    readExactly(len, 2);
    Bytes payload(size_t(len[0]) << 8 | len[1]);
    readExactly(payload.data(), payload.size());
    return payload;
  }
  // True when nothing arrives within `wait`.
  bool quietFor(std::chrono::milliseconds wait) {
    if (!rest_.empty()) return false;
    socket_.non_blocking(true);
    std::this_thread::sleep_for(wait);
    uint8_t byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    socket_.non_blocking(false);
    if (!ec) rest_.push_back(char(byte));
    return ec == asio::error::would_block;
  }

 private:
  void readExactly(uint8_t* out, size_t n) {
    size_t fromRest = std::min(n, rest_.size());
    std::copy_n(rest_.begin(), fromRest, out);
    rest_.erase(0, fromRest);
    asio::read(socket_, asio::buffer(out + fromRest, n - fromRest));
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  std::string head_, rest_;
};

TEST_F(UdpRelayTest, TunnelCarriesRegistrationsAndForwardsBothWays) {
  Tunnel t(server->httpPort(), b.Token);
  ASSERT_EQ(t.status(), 101) << t.head();
  EXPECT_NE(t.head().find("Upgrade: kavo-relay"), std::string::npos);

  t.sendFrame(registration(b.Token));
  auto ack = proto::ParseRegAck(t.readFrame());
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, t.local()) << "the acknowledgement names the TCP peer";

  // With the tunnel up, deliveries for b take the tunnel, not b's UDP address.
  nodeA.send(forwardMsg(a.Token, b.NodeID, "to b"), udpAddr());
  EXPECT_EQ(t.readFrame(), deliveryMsg(a.NodeID, "to b"));
  EXPECT_FALSE(nodeB.receive(UdpNode::kSilence));

  // Forwards from the tunnel reach a over UDP.
  t.sendFrame(forwardMsg(b.Token, a.NodeID, "to a"));
  EXPECT_EQ(nodeA.receive(), deliveryMsg(b.NodeID, "to a"));

  // A tunnel speaks only for its own node: a's token on b's tunnel is ignored, as is noise.
  t.sendFrame(forwardMsg(a.Token, b.NodeID, "spoof"));
  t.sendFrame(registration(a.Token));
  t.sendFrame(Bytes{});
  t.sendFrame(Bytes{1, 2, 3});
  EXPECT_TRUE(t.quietFor(300ms));
  EXPECT_FALSE(nodeB.receive(UdpNode::kSilence));
}

TEST_F(UdpRelayTest, ClosedTunnelHandsDeliveriesBackToUdp) {
  {
    Tunnel t(server->httpPort(), b.Token);
    ASSERT_EQ(t.status(), 101);
    t.sendFrame(registration(b.Token));
    ASSERT_TRUE(proto::ParseRegAck(t.readFrame()));
  }
  // The server notices the close asynchronously; retry until the datagram takes the UDP path.
  std::optional<Bytes> got;
  for (int i = 0; i < 10 && !got; i++) {
    nodeA.send(forwardMsg(a.Token, b.NodeID, "back to udp"), udpAddr());
    got = nodeB.receive(UdpNode::kSilence);
  }
  EXPECT_EQ(got, deliveryMsg(a.NodeID, "back to udp"));
}

TEST_F(UdpRelayTest, LeavingClosesTheTunnel) {
  Tunnel t(server->httpPort(), b.Token);
  ASSERT_EQ(t.status(), 101);
  EXPECT_EQ(call("POST", "/api/leave", "{}", b.Token).status, 200);
  EXPECT_EQ(t.body(), "") << "the server closes the tunnel of a node that left";
}

TEST_F(UdpRelayTest, UpgradeRefusals) {
  struct Case {
    const char* name;
    std::string token;
    std::string headers;
    int status;
  } cases[] = {
      {"no upgrade headers", b.Token, "", 400},
      {"other protocol", b.Token, "Connection: Upgrade\r\nUpgrade: websocket\r\n", 400},
      {"unknown token", std::string(32, '2'), "Connection: Upgrade\r\nUpgrade: kavo-relay\r\n", 401},
      {"no token", "", "Connection: Upgrade\r\nUpgrade: kavo-relay\r\n", 401},
  };
  for (const auto& c : cases) {
    Tunnel t(server->httpPort(), c.token, c.headers);
    EXPECT_EQ(t.status(), c.status) << c.name;
  }
  Tunnel combined(server->httpPort(), b.Token, "Connection: keep-alive, upgrade\r\nUpgrade: KAVO-relay\r\n");
  EXPECT_EQ(combined.status(), 101);
}

// a, b and c of one network have fetched their maps, so the server knows their relay keys.
class AuthRelayTest : public UdpRelayTest {
 protected:
  void SetUp() override {
    UdpRelayTest::SetUp();
    c = join("Casa", "s", false);
    sa = sender(a);
    sb = sender(b);
    ASSERT_NE(netmap(c.Token).RelayAuth, 0u) << "the map offers the authenticated form";
  }
  // The node's sender in its relay session, a new one when `newSession` (as a node connects).
  AuthSender sender(const proto::JoinResponse& n, bool newSession = false) {
    auto answer = httpCall(server->httpPort(), "GET", "/api/netmap", "", n.Token,
                           newSession ? "X-Kavo-Relay-Session: new\r\n" : "");
    auto map = json::decode<proto::NetMap>(answer.body);
    EXPECT_TRUE(map) << answer.body;
    const uint32_t session = map ? map->RelayAuth : 0;
    EXPECT_NE(session, 0u);
    return {n.NodeID, proto::relayKey(tokenBytes(n.Token), session)};
  }
  proto::JoinResponse c;
  AuthSender sa{}, sb{};
};

TEST_F(AuthRelayTest, AForwardIsTakenOnceUnderItsOwnNodesKey) {
  const Bytes early = sa.forward(b.NodeID, "early");
  const Bytes first = sa.forward(b.NodeID, "first");
  Bytes wrongMac = sa.forward(b.NodeID, "x");
  wrongMac[proto::kAuthForwardHeaderSize - 1] ^= 1;
  Bytes otherPayload = sa.forward(b.NodeID, "y");  // the MAC covers the header, not the datagram
  otherPayload.back() = 'z';
  AuthSender posing{c.NodeID, sa.key};  // names c, signed with a's key
  UdpNode elsewhere;
  struct Case {
    const char* name;
    UdpNode* from;
    Bytes msg;
    std::optional<Bytes> delivered;
  } cases[] = {
      {"right MAC", &nodeA, first, deliveryMsg(a.NodeID, "first")},
      {"wrong MAC", &nodeA, wrongMac, std::nullopt},
      {"wrong node", &nodeA, posing.forward(b.NodeID, "x"), std::nullopt},
      {"replayed counter", &nodeA, first, std::nullopt},
      {"replay from another address", &elsewhere, first, std::nullopt},
      {"an earlier counter not yet seen", &nodeA, early, deliveryMsg(a.NodeID, "early")},
      {"datagram changed on the way", &nodeA, otherPayload, deliveryMsg(a.NodeID, "z")},
      {"the token form still taken", &nodeA, forwardMsg(a.Token, b.NodeID, "old"),
       deliveryMsg(a.NodeID, "old")},
  };
  for (const auto& k : cases) {
    k.from->send(k.msg, udpAddr());
    if (k.delivered) {
      EXPECT_EQ(nodeB.receive(), k.delivered) << k.name;
    } else {
      EXPECT_FALSE(nodeB.receive(UdpNode::kSilence)) << k.name;
    }
  }
}

// A node that connects again asks for a new session: its counters start again from 0 under a new
// key, and what it signed before, sent or not, is void.
TEST_F(AuthRelayTest, ANewSessionStartsTheCountersAgainAndVoidsTheOldKey) {
  sa.counter = 1 << 20;  // far past the window's reach of 0
  nodeA.send(sa.forward(b.NodeID, "old session"), udpAddr());
  ASSERT_EQ(nodeB.receive(), deliveryMsg(a.NodeID, "old session"));
  const Bytes unsent = sa.forward(b.NodeID, "signed before");
  AuthSender again = sender(a, true);
  EXPECT_NE(again.key, sa.key);
  again.counter = 0;
  nodeA.send(unsent, udpAddr());
  EXPECT_FALSE(nodeB.receive(UdpNode::kSilence)) << "a message under the old session's key";
  nodeA.send(again.forward(b.NodeID, "new session"), udpAddr());
  EXPECT_EQ(nodeB.receive(), deliveryMsg(a.NodeID, "new session"));
  EXPECT_EQ(sender(a).key, again.key) << "a plain poll keeps the session";
}

TEST_F(AuthRelayTest, ARegistrationReplayedFromAnotherAddressMovesNothing) {
  const Bytes reg = sa.registration();
  nodeA.send(reg, udpAddr());
  auto ack = nodeA.receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(proto::ParseRegAck(*ack), nodeA.addr());

  UdpNode thief;
  Bytes forged = sa.registration();
  forged.back() ^= 1;
  for (const Bytes& msg : {reg, forged}) thief.send(msg, udpAddr());
  EXPECT_FALSE(thief.receive(UdpNode::kSilence));
  EXPECT_EQ(netmap(b.Token).Peers.at(0).PublicEP, nodeA.addr().toString());
}

TEST_F(AuthRelayTest, TheTunnelTakesTheAuthenticatedFormsOfItsOwnNodeOnly) {
  Tunnel t(server->httpPort(), b.Token);
  ASSERT_EQ(t.status(), 101);
  t.sendFrame(sb.registration());
  ASSERT_TRUE(proto::ParseRegAck(t.readFrame()));

  nodeA.send(sa.forward(b.NodeID, "to b"), udpAddr());
  EXPECT_EQ(t.readFrame(), deliveryMsg(a.NodeID, "to b"));
  const Bytes up = sb.forward(a.NodeID, "to a");
  t.sendFrame(up);
  EXPECT_EQ(nodeA.receive(), deliveryMsg(b.NodeID, "to a"));

  // One counter space for both paths: what the tunnel carried is not taken again over UDP.
  t.sendFrame(up);
  nodeB.send(up, udpAddr());
  t.sendFrame(sa.forward(b.NodeID, "a's on b's tunnel"));
  EXPECT_FALSE(nodeA.receive(UdpNode::kSilence));
  EXPECT_TRUE(t.quietFor(300ms));
}

// What each choice of the server's options takes: the token form, the authenticated one, or both.
TEST_F(CoordTest, TheRelayOptionsChooseTheFormsTaken) {
  struct Case {
    const char* name;
    bool relayAuth, relayAuthOnly;
    bool offered, tokenForm, authForm;
  } cases[] = {
      {"default", true, false, true, true, true},
      {"-relay-auth-only", true, true, true, false, true},
      {"-no-relay-auth", false, false, false, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.reset();
    relayAuth = k.relayAuth;
    relayAuthOnly = k.relayAuthOnly;
    start();
    auto a = join("Casa", "s", true);
    const uint32_t session = netmap(a.Token).RelayAuth;
    EXPECT_EQ(session != 0, k.offered);
    AuthSender sa{a.NodeID, proto::relayKey(tokenBytes(a.Token), session)};
    UdpNode node;
    node.send(registration(a.Token), udpAddr());
    EXPECT_EQ(node.receive(k.tokenForm ? UdpNode::kArrival : UdpNode::kSilence).has_value(), k.tokenForm);
    node.send(sa.registration(), udpAddr());
    EXPECT_EQ(node.receive(k.authForm ? UdpNode::kArrival : UdpNode::kSilence).has_value(), k.authForm);
  }
}

TEST_F(CoordTest, RefuseRelayFlagAnswersWithItsStatusAndBody) {
  server.reset();
  start({}, {.refuseRelay = RelayRefusal{404, std::string(2000, 'x')}});
  auto a = join("Casa", "s", true);
  Tunnel t(server->httpPort(), a.Token);
  EXPECT_EQ(t.status(), 404);
  EXPECT_EQ(t.body(), std::string(2000, 'x'));
}

TEST_F(CoordTest, StopEndsOpenTunnels) {
  auto a = join("Casa", "s", true);
  Tunnel t(server->httpPort(), a.Token);
  ASSERT_EQ(t.status(), 101);
  auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(t.body(), "");
}

}  // namespace
}  // namespace kavo::coord::testing
