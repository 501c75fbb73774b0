#pragma once
// Test support: a running server on loopback and small clients for its HTTP API, its UDP port and
// its relay tunnel.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/testing/fake_clock.h"
#include "coord/coord_server.h"
#include "crypto/crypto.h"
#include "net/udp.h"
#include "proto/control.h"
#include "proto/records.h"
#include "proto/relay_auth.h"

namespace kavo::coord::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

// Sends one request with "Connection: close" and reads the answer to the end.
inline HttpAnswer httpCall(uint16_t port, std::string_view method, std::string_view path,
                           std::string_view body, std::string_view token = {}, std::string_view extra = {}) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string req =
      fmt::format("{} {} HTTP/1.1\r\nHost: coord\r\nConnection: close\r\nContent-Type: application/json\r\n",
                  method, path);
  if (!token.empty()) req += fmt::format("Authorization: Bearer {}\r\n", token);
  req += extra;
  req += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  asio::write(s, asio::buffer(req));
  std::string all;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(all), ec);
  HttpAnswer a;
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return a;
  a.status = std::stoi(all.substr(9, 3));
  a.head = all.substr(0, end);
  a.body = all.substr(end + 4);
  return a;
}

// How long a member's key stays its own after it was last seen.
inline constexpr std::chrono::seconds kKeyHeld{180};

inline std::string randomPubKey() {
  uint8_t key[32];
  EXPECT_TRUE(crypto::randomBytes(key));
  return base64Encode(key);
}

inline proto::NodeToken tokenBytes(const std::string& hex) {
  proto::NodeToken t{};
  auto b = hexDecode(hex);
  if (b && b->size() == t.size()) std::copy(b->begin(), b->end(), t.begin());
  return t;
}

class CoordTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(std::string statePath = {}, ApiOptions api = {.admin = true}) {
    CoordOptions o{.httpAddr = "127.0.0.1:0", .udpAddr = "127.0.0.1:0", .statePath = std::move(statePath)};
    o.api = std::move(api);
    o.bcryptCost = bcryptCost;
    o.expireAfter = expireAfter;
    o.relayAuth = relayAuth;
    o.relayAuthOnly = relayAuthOnly;
    o.clock = &clock;
    auto s = CoordServer::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }

  HttpAnswer call(std::string_view method, std::string_view path, std::string_view body = "",
                  std::string_view token = {}) {
    return httpCall(server->httpPort(), method, path, body, token);
  }

  // Joins (or creates) and expects success.
  proto::JoinResponse join(std::string network, std::string password, bool create, std::string name = "n") {
    proto::JoinRequest req{network, password, create, randomPubKey(), name, "windows"};
    auto a = call("POST", "/api/join", json::encode(req));
    EXPECT_EQ(a.status, 200) << a.body;
    auto r = json::decode<proto::JoinResponse>(a.body);
    EXPECT_TRUE(r) << a.body;
    return r ? *r : proto::JoinResponse{};
  }

  proto::NetMap netmap(const std::string& token) {
    auto a = call("GET", "/api/netmap", "", token);
    EXPECT_EQ(a.status, 200) << a.body;
    auto m = json::decode<proto::NetMap>(a.body);
    EXPECT_TRUE(m) << a.body;
    return m ? *m : proto::NetMap{};
  }

  net::AddrPort udpAddr() const { return net::AddrPort(net::Addr::v4(127, 0, 0, 1), server->udpPort()); }

  // A join straight to the registry, as if from `from`, for sources other than loopback.
  Result<proto::JoinResponse> joinFrom(const char* from, proto::JoinRequest req) {
    if (req.PubKey.empty()) req.PubKey = randomPubKey();
    return server->registry().join(req, *net::Addr::parse(from));
  }

  kavo::testing::FakeClock clock;
  std::chrono::seconds expireAfter{0};  // for the next start()
  int bcryptCost = 4;                   // for the next start(): cheap, unless a test needs checks to overlap
  bool relayAuth = true, relayAuthOnly = false;  // for the next start()
  std::unique_ptr<CoordServer> server;
};

// A node's UDP socket on loopback.
struct UdpNode {
  net::UdpSocket socket;
  UdpNode() {
    auto s = net::UdpSocket::bind(net::AddrPort(net::Addr::v4(127, 0, 0, 1), 0));
    EXPECT_TRUE(s);
    if (s) socket = std::move(*s);
  }
  net::AddrPort addr() const { return socket.localAddr(); }
  void send(ByteView msg, const net::AddrPort& to) { EXPECT_TRUE(socket.sendTo(msg, to)); }
  // How long a datagram that should come may take on a loaded machine, and how long a test waits to
  // be sure that none comes.
  static constexpr std::chrono::milliseconds kArrival{5000}, kSilence{300};
  // The next datagram, or nothing within `wait`.
  std::optional<Bytes> receive(std::chrono::milliseconds wait = kArrival) {
    EXPECT_TRUE(socket.setReceiveTimeout(wait));
    Bytes buf(65536);
    auto got = socket.receiveFrom(buf);
    if (!got) return std::nullopt;
    buf.resize(got->size);
    return buf;
  }
};

inline Bytes forwardMsg(const std::string& token, uint32_t dst, std::string_view payload) {
  Bytes buf(proto::kForwardHeaderSize + payload.size());
  auto msg = proto::BuildForward(tokenBytes(token), dst, asBytes(payload), buf);
  EXPECT_TRUE(msg);
  return Bytes(msg->begin(), msg->end());
}

// The authenticated forms of a node that fetched its map (which teaches the server its key).
struct AuthSender {
  uint32_t node;
  proto::RelayKey key;
  uint64_t counter = 1000;

  Bytes registration() {
    auto msg = proto::BuildAuthRegistration(key, node, counter++);
    return Bytes(msg.begin(), msg.end());
  }
  Bytes forward(uint32_t dst, std::string_view payload) {
    Bytes buf(proto::kAuthForwardHeaderSize + payload.size());
    auto msg = proto::BuildAuthForward(key, node, counter++, dst, asBytes(payload), buf);
    EXPECT_TRUE(msg);
    return Bytes(msg->begin(), msg->end());
  }
};

inline Bytes deliveryMsg(uint32_t src, std::string_view payload) {
  Bytes buf(proto::kDeliveryHeaderSize + payload.size());
  auto msg = proto::BuildDelivery(src, asBytes(payload), buf);
  EXPECT_TRUE(msg);
  return Bytes(msg->begin(), msg->end());
}

}  // namespace kavo::coord::testing
