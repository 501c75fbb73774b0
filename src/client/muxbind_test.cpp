#include "client/muxbind.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/counters.h"
#include "client/heard_peers.h"
#include "client/tcplink.h"
#include "net/testing/loopback.h"
#include "net/udp.h"
#include "proto/control.h"
#include "proto/relay_auth.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using net::testing::kLoopback;

const NodeToken kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

net::UdpSocket loopbackSocket() {
  auto s = net::UdpSocket::bind(net::AddrPort(kLoopback, 0));
  if (!s) throw std::runtime_error(s.error().message());
  (void)s->setReceiveTimeout(5s);
  return *s;
}

net::AddrPort loopbackAt(uint16_t port) {
  return {kLoopback, port};
}

std::string ipText(const wg::IP& ip) {
  if (ip.is4()) return net::Addr::v4(ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]).toString();
  return net::Addr::v6(ip.bytes).toString();
}

Bytes delivery(uint32_t src, ByteView payload) {
  Bytes msg(proto::kDeliveryHeaderSize + payload.size());
  (void)proto::BuildDelivery(src, payload, msg);
  return msg;
}

// What one call of a receive function gave.
struct Received {
  Bytes data;
  wg::EndpointPtr from;
};

// One call of a run receive function with `slots` run buffers: the datagrams of each run, cut as
// the device cuts them, and how many runs they came in.
struct ReceivedRuns {
  std::vector<Received> datagrams;
  size_t runs = 0;
};

Result<ReceivedRuns> callRuns(const wg::RunReceiveFunc& fn, size_t slots) {
  std::vector<Bytes> storage(slots, Bytes(wg::kRunBytes));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(slots), segments(slots);
  std::vector<wg::EndpointPtr> eps(slots);
  auto n = fn(bufs, sizes, segments, eps);
  if (!n) return n.error();
  ReceivedRuns got{{}, *n};
  for (size_t i = 0; i < *n; ++i) {
    const size_t step = segments[i] ? segments[i] : std::max<size_t>(sizes[i], 1);
    for (size_t at = 0; at < sizes[i]; at += step) {
      const auto begin = storage[i].begin() + at;
      got.datagrams.push_back({Bytes(begin, begin + std::min(step, sizes[i] - at)), eps[i]});
    }
  }
  return got;
}

// A run receive function seen as a per-datagram one: datagrams that do not fit the caller's
// buffers wait for its next call. Lets one test read the transport whichever kind it gives.
wg::ReceiveFunc datagramsOf(wg::RunReceiveFunc fn) {
  auto waiting = std::make_shared<std::deque<Received>>();
  return [fn = std::move(fn), waiting](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       std::span<wg::EndpointPtr> eps) -> Result<size_t> {
    if (waiting->empty()) {
      auto got = callRuns(fn, 8);
      if (!got) return got.error();
      waiting->assign(got->datagrams.begin(), got->datagrams.end());
    }
    size_t n = 0;
    for (; n < bufs.size() && !waiting->empty(); ++n) {
      const Bytes& d = waiting->front().data;
      sizes[n] = std::min(d.size(), bufs[n].size());
      std::copy_n(d.begin(), sizes[n], bufs[n].begin());
      eps[n] = waiting->front().from;
      waiting->pop_front();
    }
    return n;
  };
}

// Calls `fn` once with a buffer of `room` bytes; fails the test (and closes `bind` to free the
// caller) when nothing comes within five seconds.
Result<Received> receiveOne(const wg::ReceiveFunc& fn, muxBind& bind, size_t room = 65535) {
  Bytes buf(room);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  wg::EndpointPtr eps[1];
  auto call = std::async(std::launch::async, [&] { return fn(bufs, sizes, eps); });
  if (call.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "nothing received";
    (void)bind.Close();
  }
  auto n = call.get();
  if (!n) return n.error();
  EXPECT_EQ(*n, 1u);
  return Received{Bytes(buf.begin(), buf.begin() + sizes[0]), eps[0]};
}

// Calls `fn` once with `count` buffers of `room` bytes and returns what it filled; fails the test
// (and closes `bind` to free the caller) when nothing comes within five seconds.
std::vector<Received> receiveBatch(const wg::ReceiveFunc& fn, muxBind& bind, size_t count,
                                   size_t room = 65535) {
  std::vector<Bytes> bufs(count, Bytes(room));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(count);
  std::vector<wg::EndpointPtr> eps(count);
  auto call = std::async(std::launch::async, [&] { return fn(spans, sizes, eps); });
  if (call.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "nothing received";
    (void)bind.Close();
  }
  auto n = call.get();
  if (!n) return {};
  std::vector<Received> got;
  for (size_t i = 0; i < *n; ++i) got.push_back({Bytes(bufs[i].begin(), bufs[i].begin() + sizes[i]), eps[i]});
  return got;
}

// Calls `fn` once for a frame that is known to be waiting, so the call cannot block.
Received receiveQueued(const wg::ReceiveFunc& fn) {
  Bytes buf(65535);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  wg::EndpointPtr eps[1];
  auto n = fn(bufs, sizes, eps);
  EXPECT_TRUE(n && *n == 1);
  return {Bytes(buf.begin(), buf.begin() + sizes[0]), eps[0]};
}

// A transport opened on a free loopback-reachable port, a socket playing the server and one
// playing a peer, and a record of what reached the control callback.
class MuxBindTest : public ::testing::Test {
 protected:
  struct Control {
    Bytes data;
    net::AddrPort from;
  };

  void SetUp() override {
    bind = newMuxBind(0, [this](ByteView d, const net::AddrPort& from) {
      std::lock_guard lock(mu);
      controls.push_back({Bytes(d.begin(), d.end()), from});
    });
    bind->countInto(counters);
    bind->noteHeardInto(heard);
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened) << opened.error().message();
    // The UDP receive function reads runs where the kernel coalesces, datagrams elsewhere; the
    // tunnel's comes last.
    ASSERT_EQ(opened->receivers.size() + opened->runReceivers.size(), 2u);
    if (!opened->runReceivers.empty()) udpRuns = opened->runReceivers[0];
    udpReceive = udpRuns ? datagramsOf(udpRuns) : opened->receivers[0];
    tcpReceive = opened->receivers.back();
    self = loopbackAt(opened->port);
  }

  void TearDown() override { (void)bind->Close(); }

  void useServer() { bind->setServer(loopbackAt(server.localPort()), kToken); }

  std::vector<Control> takeControls() {
    std::lock_guard lock(mu);
    return std::exchange(controls, {});
  }

  std::shared_ptr<muxBind> bind;
  std::shared_ptr<engineCounters> counters = std::make_shared<engineCounters>();
  std::shared_ptr<heardPeers> heard = std::make_shared<heardPeers>();
  wg::RunReceiveFunc udpRuns;  // set where the kernel coalesces
  wg::ReceiveFunc udpReceive, tcpReceive;
  net::AddrPort self;
  net::UdpSocket server = loopbackSocket();
  net::UdpSocket peer = loopbackSocket();

  std::mutex mu;  // guards controls
  std::vector<Control> controls;
};

TEST_F(MuxBindTest, SortsReceivedDatagramsByKindAndSource) {
  useServer();
  const Bytes ping = proto::BuildDisco(asBytes("k"), proto::kKindPing, 4, 5, 77);
  const auto ack = proto::BuildRegAck(loopbackAt(4242));
  enum class Fate { wireguard, relayed, control, dropped };
  struct Case {
    const char* name;
    bool fromServer;
    Bytes datagram;
    Fate fate;
    uint32_t relayId = 0;
    Bytes payload = {};
  } cases[] = {
      {"1-byte 199 is WireGuard", false, {199}, Fate::wireguard},
      {"handshake from the server's address is WireGuard", true, {1, 0, 0, 0, 9}, Fate::wireguard},
      {"6-byte delivery", true, delivery(7, {}), Fate::dropped},
      {"7-byte delivery", true, delivery(7, Bytes{0xAB}), Fate::relayed, 7, {0xAB}},
      {"delivery with the id's top bit set",
       true,
       delivery(0x80000001, Bytes{1, 2, 3}),
       Fate::relayed,
       0x80000001,
       {1, 2, 3}},
      {"delivery from another port of the server's host", false, delivery(7, Bytes{0xAB}), Fate::dropped},
      {"ping", false, ping, Fate::control},
      {"acknowledgement", true, Bytes(ack.begin(), ack.end()), Fate::control},
      {"unknown kind", false, {199, 'Z', 0}, Fate::control},
  };
  const Bytes sentinel = {4, 's', 'e', 'n', 't'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::UdpSocket& from = c.fromServer ? server : peer;
    ASSERT_TRUE(from.sendTo(c.datagram, self));
    ASSERT_TRUE(peer.sendTo(sentinel, self));

    auto first = receiveOne(udpReceive, *bind);
    ASSERT_TRUE(first) << first.error().message();
    switch (c.fate) {
      case Fate::wireguard:
        EXPECT_EQ(first->data, c.datagram);
        EXPECT_EQ(first->from->DstToString(), loopbackAt(from.localPort()).toString());
        break;
      case Fate::relayed:
        EXPECT_EQ(first->data, c.payload);
        EXPECT_EQ(first->from->DstToString(), "relay:" + std::to_string(c.relayId));
        break;
      case Fate::control:
      case Fate::dropped:
        EXPECT_EQ(first->data, sentinel);  // the datagram itself never reached WireGuard
        break;
    }
    if (c.fate == Fate::wireguard || c.fate == Fate::relayed) {
      auto second = receiveOne(udpReceive, *bind);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->data, sentinel);
    }

    auto got = takeControls();
    if (c.fate == Fate::control) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].data, c.datagram);
      EXPECT_EQ(got[0].from, loopbackAt(from.localPort()));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(MuxBindTest, ABatchKeepsTheDeviceDatagramsInOrderAndSortsOutTheRest) {
  useServer();
  const Bytes ping = proto::BuildDisco(asBytes("k"), proto::kKindPing, 4, 5, 77);
  const auto ack = proto::BuildRegAck(loopbackAt(4242));
  // Control messages and dropped deliveries sit between datagrams for the device, so that later
  // datagrams have to move into the gaps they leave.
  struct Sent {
    bool fromServer;
    Bytes datagram;
    const char* wantFrom;  // "peer", "server" or "relay:<id>"; null when not for the device
    Bytes wantData;
  } sent[] = {
      {true, Bytes(ack.begin(), ack.end()), nullptr, {}},
      {false, {4, 1}, "peer", {4, 1}},
      {false, ping, nullptr, {}},
      {true, delivery(7, {}), nullptr, {}},
      {true, delivery(7, Bytes{0xAB, 0xCD}), "relay:7", {0xAB, 0xCD}},
      {false, delivery(8, Bytes{0xEE}), nullptr, {}},
      {false, {199}, "peer", {199}},
      {true, {1, 0, 0, 0, 9}, "server", {1, 0, 0, 0, 9}},
      {true, delivery(9, Bytes(1400, 0x5A)), "relay:9", Bytes(1400, 0x5A)},
  };
  std::vector<const Sent*> want;
  for (const auto& s : sent) {
    ASSERT_TRUE((s.fromServer ? server : peer).sendTo(s.datagram, self));
    if (s.wantFrom) want.push_back(&s);
  }
  std::vector<Received> got;
  while (got.size() < want.size()) {
    auto batch = receiveBatch(udpReceive, *bind, 64);
    ASSERT_FALSE(batch.empty());
    got.insert(got.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string from = want[i]->wantFrom;
    const std::string wantFrom = from == "peer"     ? loopbackAt(peer.localPort()).toString()
                                 : from == "server" ? loopbackAt(server.localPort()).toString()
                                                    : from;
    EXPECT_EQ(got[i].data, want[i]->wantData) << i;
    EXPECT_EQ(got[i].from->DstToString(), wantFrom) << i;
  }
  auto controls = takeControls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].data, Bytes(ack.begin(), ack.end()));
  EXPECT_EQ(controls[1].data, ping);
}

TEST_F(MuxBindTest, RunsOfEqualDatagramsArriveOneByOneInOrder) {
  useServer();
  // Equal sizes let the sender's kernel send each run as one segmented datagram and, where the
  // receiver coalesces, hand it over whole: the transport must still see every datagram.
  std::vector<Bytes> direct, deliveries;
  for (uint8_t i = 0; i < 20; ++i) {
    direct.push_back(Bytes(1200, i));
    direct.back()[0] = 4;
    deliveries.push_back(delivery(7, Bytes(1200, uint8_t(100 + i))));
  }
  const std::vector<std::span<const uint8_t>> directSpans(direct.begin(), direct.end());
  const std::vector<std::span<const uint8_t>> deliverySpans(deliveries.begin(), deliveries.end());
  ASSERT_TRUE(peer.sendBatch(directSpans, self));
  ASSERT_TRUE(server.sendBatch(deliverySpans, self));

  std::vector<Received> got;
  while (got.size() < 40) {
    auto batch = receiveBatch(udpReceive, *bind, 64);
    ASSERT_FALSE(batch.empty());
    got.insert(got.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(got.size(), 40u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(got[i].data, direct[i]) << i;
    EXPECT_EQ(got[i].from->DstToString(), loopbackAt(peer.localPort()).toString()) << i;
    EXPECT_EQ(got[20 + i].data, Bytes(1200, uint8_t(100 + i))) << i;
    EXPECT_EQ(got[20 + i].from->DstToString(), "relay:7") << i;
  }
}

// n datagrams of `size` bytes, each starting with `first` and otherwise filled with its index.
std::vector<Bytes> numbered(size_t n, size_t size, uint8_t first) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back(size, uint8_t(i));
    out.back()[0] = first;
  }
  return out;
}

// A WireGuard handshake response (type 2, 92 bytes), marked with `tag`.
Bytes handshakeResponse(uint8_t tag) {
  Bytes d(92, tag);
  d[0] = 2;
  d[1] = d[2] = d[3] = 0;
  return d;
}

// Runs of datagrams sent at once, each with what the device (or the control callback) must see of
// it. Equal sizes let the kernel send a run as one segmented datagram and, where the receiver
// coalesces, hand it over whole, so a run may mix endpoints, control messages and dropped
// deliveries; read with few run buffers per call, it does not fit one call. Whatever the kernel
// does, the device must get every datagram in order, from its own endpoint, and nothing else.
TEST_F(MuxBindTest, RunsKeepBytesEndpointsOrderAndControlMessages) {
  useServer();
  const Bytes sentinel = {4, 'e', 'n', 'd'};
  enum class Fate { device, control, dropped };
  struct Datagram {
    Bytes bytes;
    Fate fate;
    std::string from = {};  // for the device: "peer", "server" or "relay:<id>"
  };
  struct Send {
    bool fromServer;
    std::vector<Datagram> datagrams;
  };
  auto direct = [](std::vector<Bytes> ds, const char* from = "peer") {
    std::vector<Datagram> out;
    for (auto& d : ds) out.push_back({std::move(d), Fate::device, from});
    return out;
  };
  // Deliveries of equal length from the given nodes, in order.
  auto relayed = [](std::vector<uint32_t> ids, size_t payload, uint8_t first = 4) {
    std::vector<Datagram> out;
    auto payloads = numbered(ids.size(), payload, first);
    for (size_t i = 0; i < ids.size(); ++i)
      out.push_back({delivery(ids[i], payloads[i]), Fate::device, "relay:" + std::to_string(ids[i])});
    return out;
  };
  auto plus = [](std::vector<Datagram> a, std::vector<Datagram> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes pingOf200 = proto::BuildDisco(asBytes("k"), proto::kKindPing, 4, 5, 77);
  pingOf200.resize(200, 0);  // bytes after a probe's 26 are ignored by its reader
  const auto ack = proto::BuildRegAck(loopbackAt(4242));
  const Bytes ackBytes(ack.begin(), ack.end());

  struct Case {
    const char* name;
    std::vector<Send> sends;
    uint64_t handshakes = 0;
  } cases[] = {
      {"a peer's run", {{false, direct(numbered(20, 1200, 4))}}},
      {"deliveries of one node", {{true, relayed(std::vector<uint32_t>(20, 7), 1200)}}},
      {"deliveries of several nodes, interleaved",
       {{true, relayed({7, 7, 9, 9, 9, 7, 0x80000001, 12}, 1000)}}},
      {"a probe at the end of a peer's run",
       {{false, plus(direct(numbered(10, 1200, 4)),
                     {{proto::BuildDisco(asBytes("k"), proto::kKindPing, 4, 5, 78), Fate::control}})}}},
      {"a control message of the data's size amid a peer's run",
       {{false, plus(plus(direct(numbered(5, 200, 4)), {{pingOf200, Fate::control}}),
                     direct(numbered(5, 200, 4)))}}},
      {"deliveries, an acknowledgement of their size and a too short delivery",
       {{true, plus(plus(relayed({3, 3, 3}, 2), {{ackBytes, Fate::control}}),
                    plus(relayed({4}, 2), {{delivery(4, {}), Fate::dropped}}))}}},
      {"WireGuard from the server's address", {{true, direct(numbered(6, 300, 1), "server")}}},
      {"deliveries from a peer are forged",
       {{false, {{delivery(7, Bytes(100, 1)), Fate::dropped}, {delivery(7, Bytes(100, 2)), Fate::dropped}}}}},
      {"runs from the peer and the server one after the other",
       {{false, direct(numbered(4, 500, 4))},
        {true, relayed({5, 6, 5}, 494)},
        {false, direct(numbered(3, 800, 4))}}},
      {"handshake responses are counted once, direct and relayed",
       {{true, plus(relayed({5}, 1000), {{delivery(5, handshakeResponse(1)), Fate::device, "relay:5"},
                                         {delivery(6, handshakeResponse(2)), Fate::device, "relay:6"}})},
        {false, {{handshakeResponse(3), Fate::device, "peer"}}}},
       3},
  };
  const std::map<std::string, std::string> fromText = {{"peer", loopbackAt(peer.localPort()).toString()},
                                                       {"server", loopbackAt(server.localPort()).toString()}};
  for (const auto& c : cases) {
    for (size_t slots : {1, 3, 8}) {
      SCOPED_TRACE(fmt::format("{}, {} buffers per call", c.name, slots));
      const uint64_t handshakesBefore = counters->handshakes;
      std::vector<std::pair<Bytes, std::string>> want;
      std::vector<Bytes> wantControls;
      for (const auto& send : c.sends) {
        std::vector<std::span<const uint8_t>> spans;
        for (const auto& d : send.datagrams) {
          spans.push_back(d.bytes);
          const bool relay = d.from.starts_with("relay:");
          if (d.fate == Fate::device)
            want.emplace_back(
                Bytes(d.bytes.begin() + (relay ? proto::kDeliveryHeaderSize : 0), d.bytes.end()),
                relay ? d.from : fromText.at(d.from));
          if (d.fate == Fate::control) wantControls.push_back(d.bytes);
        }
        ASSERT_TRUE((send.fromServer ? server : peer).sendBatch(spans, self));
      }
      ASSERT_TRUE(peer.sendTo(sentinel, self));
      want.emplace_back(sentinel, fromText.at("peer"));

      std::vector<std::pair<Bytes, std::string>> got;
      while (got.empty() || got.back().first != sentinel) {
        std::vector<Received> batch;
        if (udpRuns) {
          auto runs = callRuns(udpRuns, slots);
          ASSERT_TRUE(runs) << runs.error().message();
          EXPECT_LE(runs->runs, slots);
          batch = std::move(runs->datagrams);
        } else {
          batch = receiveBatch(udpReceive, *bind, slots);
        }
        ASSERT_FALSE(batch.empty());
        for (auto& r : batch) got.emplace_back(std::move(r.data), r.from->DstToString());
      }
      EXPECT_EQ(got, want);
      std::vector<Bytes> gotControls;
      for (auto& ctl : takeControls()) gotControls.push_back(std::move(ctl.data));
      EXPECT_EQ(gotControls, wantControls);
      EXPECT_EQ(counters->handshakes - handshakesBefore, c.handshakes);
    }
  }
}

TEST_F(MuxBindTest, RelayedPacketsNoteTheirSenders) {
  useServer();
  auto wireguard = [](uint8_t type, size_t size) {
    Bytes d(size, 0xEE);
    d[0] = type;
    d[1] = d[2] = d[3] = 0;
    return d;
  };
  const Bytes data = wireguard(4, 48), keepalive = wireguard(4, 32), initiation = wireguard(1, 148);
  const std::pair<uint32_t, Bytes> relayed[] = {
      {5, data}, {5, data}, {6, keepalive}, {7, initiation}, {9, wireguard(3, 64)}, {5, data},
  };
  for (const auto& [id, d] : relayed) ASSERT_TRUE(server.sendTo(delivery(id, d), self));
  ASSERT_TRUE(peer.sendTo(data, self));  // straight from a peer: its probes speak for it
  for (size_t i = 0; i < std::size(relayed) + 1; ++i) ASSERT_TRUE(receiveOne(udpReceive, *bind));
  bind->deliverTCP(delivery(8, data));
  bind->deliverTCP(delivery(10, keepalive));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(receiveOne(tcpReceive, *bind));

  auto ids = heard->take();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{5, 8}));
  EXPECT_TRUE(heard->take().empty());
  // The same sender again after a take is noted again.
  ASSERT_TRUE(server.sendTo(delivery(5, data), self));
  ASSERT_TRUE(receiveOne(udpReceive, *bind));
  EXPECT_EQ(heard->take(), std::vector<uint32_t>{5});
}

TEST_F(MuxBindTest, DeliveryBeforeTheServerIsKnownIsDropped) {
  const Bytes sentinel = {4, 'x'};
  ASSERT_TRUE(server.sendTo(delivery(7, Bytes{0xAB}), self));
  ASSERT_TRUE(server.sendTo(sentinel, self));
  auto got = receiveOne(udpReceive, *bind);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, sentinel);
  EXPECT_TRUE(takeControls().empty());
}

TEST_F(MuxBindTest, RepeatedSourcesShareOneEndpoint) {
  useServer();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(peer.sendTo(Bytes{4, 1}, self));
  auto a = receiveOne(udpReceive, *bind);
  auto b = receiveOne(udpReceive, *bind);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->from, b->from);
}

TEST_F(MuxBindTest, SendsDirectlyAndThroughTheRelay) {
  useServer();
  const Bytes one = {4, 1, 1}, two = {4, 2, 2, 2};
  const std::span<const uint8_t> both[] = {one, two};

  ASSERT_TRUE(bind->Send(both, directEP(loopbackAt(peer.localPort()))));
  Bytes buf(65535);
  for (const Bytes& want : {one, two}) {
    auto got = peer.receiveFrom(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->size), want);
    EXPECT_EQ(got->from, self);
  }

  ASSERT_TRUE(bind->Send(both, relayEP(0x01020304)));
  for (const Bytes& want : {one, two}) {
    auto got = server.receiveFrom(buf);
    ASSERT_TRUE(got);
    auto fwd = proto::ParseForward(ByteView(buf).first(got->size));
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->token, kToken);
    EXPECT_EQ(fwd->dst, 0x01020304u);
    EXPECT_EQ(Bytes(fwd->payload.begin(), fwd->payload.end()), want);
  }
}

TEST_F(MuxBindTest, ALargeRelayBatchGoesOutWholeAndInOrder) {
  useServer();
  (void)server.setBufferSizes(8 << 20, 0);
  // More datagrams than one system call takes, some of them large.
  std::vector<Bytes> datagrams;
  // (60000 bytes: an IPv4 datagram carries at most 65507.)
  for (int i = 0; i < 150; ++i) datagrams.emplace_back(i % 10 == 0 ? 60000 : 100 + i, uint8_t(i));
  std::vector<std::span<const uint8_t>> spans(datagrams.begin(), datagrams.end());
  auto sent = bind->Send(spans, relayEP(6));
  ASSERT_TRUE(sent) << sent.error().message();

  Bytes buf(65535);
  for (size_t i = 0; i < datagrams.size(); ++i) {
    auto got = server.receiveFrom(buf);
    ASSERT_TRUE(got) << i;
    auto fwd = proto::ParseForward(ByteView(buf).first(got->size));
    ASSERT_TRUE(fwd) << i;
    EXPECT_EQ(fwd->dst, 6u);
    ASSERT_EQ(fwd->payload.size(), datagrams[i].size()) << i;
    EXPECT_TRUE(std::equal(fwd->payload.begin(), fwd->payload.end(), datagrams[i].begin())) << i;
  }
}

TEST_F(MuxBindTest, ConcurrentRelaySendsKeepTheirOwnBuffers) {
  useServer();
  // Few enough that the test socket's default receive buffer never overflows.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::jthread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Bytes d(100 + t, uint8_t(t * kEach + i));  // length and filler name the sender
        const std::span<const uint8_t> one[] = {d};
        EXPECT_TRUE(bind->Send(one, relayEP(t)));
      }
    });
  }
  Bytes buf(65535);
  std::set<std::pair<uint32_t, uint8_t>> seen;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto got = server.receiveFrom(buf);
    ASSERT_TRUE(got) << "after " << n;
    auto fwd = proto::ParseForward(ByteView(buf).first(got->size));
    ASSERT_TRUE(fwd);
    ASSERT_EQ(fwd->payload.size(), 100 + fwd->dst);
    for (uint8_t b : fwd->payload) ASSERT_EQ(b, fwd->payload[0]);
    seen.insert({fwd->dst, fwd->payload[0]});
  }
  senders.clear();
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

// Datagrams for many nodes in one call: every relayed one reaches the server in its own forward
// message, for its own node, in order (equal sizes, as handshake initiations are, so they may
// leave as one segmented send); a direct one among them goes straight to its peer.
TEST_F(MuxBindTest, SendEachKeepsEveryDatagramAndItsDestination) {
  useServer();
  (void)server.setBufferSizes(4 << 20, 0);
  constexpr size_t kRelayed = muxBind::kMaxRelayBatch + 6;  // more than one batch
  std::vector<Bytes> datagrams;
  std::vector<std::unique_ptr<wg::Endpoint>> eps;
  std::vector<wg::Outgoing> out;
  for (size_t i = 0; i < kRelayed; ++i) {
    datagrams.emplace_back(148, uint8_t(i));
    eps.push_back(std::make_unique<relayEP>(uint32_t(1000 + i)));
    if (i == 10 || i == 40) {
      datagrams.emplace_back(148, uint8_t(0xd0 + i));
      eps.push_back(std::make_unique<directEP>(loopbackAt(peer.localPort())));
    }
  }
  for (size_t i = 0; i < datagrams.size(); ++i)
    out.push_back(wg::Outgoing{.datagram = datagrams[i], .to = eps[i].get()});
  bind->SendEach(out);
  for (const auto& o : out) EXPECT_TRUE(o.result) << o.result.error().message();

  Bytes buf(65535);
  for (size_t i = 0; i < kRelayed; ++i) {
    auto got = server.receiveFrom(buf);
    ASSERT_TRUE(got) << i;
    auto fwd = proto::ParseForward(ByteView(buf).first(got->size));
    ASSERT_TRUE(fwd) << i;
    EXPECT_EQ(fwd->token, kToken);
    EXPECT_EQ(fwd->dst, 1000 + i);
    EXPECT_EQ(Bytes(fwd->payload.begin(), fwd->payload.end()), Bytes(148, uint8_t(i))) << i;
  }
  for (uint8_t tag : {uint8_t(0xd0 + 10), uint8_t(0xd0 + 40)}) {
    auto got = peer.receiveFrom(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->size), Bytes(148, tag));
  }
}

TEST_F(MuxBindTest, SendEachReportsEachFailure) {
  const Bytes d(148, 4);
  relayEP relay(3);
  directEP direct(loopbackAt(peer.localPort()));
  std::vector<wg::Outgoing> out = {{.datagram = d, .to = &relay}, {.datagram = d, .to = &direct}};
  bind->SendEach(out);
  ASSERT_FALSE(out[0].result);
  EXPECT_EQ(out[0].result.error().message(), "relay: sin servidor");
  EXPECT_TRUE(out[1].result);

  useServer();
  ASSERT_TRUE(bind->Close());
  for (auto& o : out) o.result = ok();
  bind->SendEach(out);
  for (const auto& o : out) EXPECT_TRUE(!o.result && errorIs(o.result.error(), wg::errClosed));
}

TEST_F(MuxBindTest, SendFailures) {
  const Bytes d = {4, 1};
  const std::span<const uint8_t> one[] = {d};

  auto noServer = bind->Send(one, relayEP(3));
  ASSERT_FALSE(noServer);
  EXPECT_EQ(noServer.error().message(), "relay: sin servidor");

  class otherEP final : public wg::Endpoint {
    void ClearSrc() override {}
    std::string DstToString() const override { return "x"; }
    std::vector<uint8_t> DstToBytes() const override { return {}; }
    wg::IP DstIP() const override { return {}; }
    std::string SrcToString() const override { return {}; }
    wg::IP SrcIP() const override { return {}; }
  } other;
  auto foreign = bind->Send(one, other);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message().starts_with("endpoint no soportado ")) << foreign.error().message();
  EXPECT_NE(foreign.error().message().find("otherEP"), std::string::npos) << foreign.error().message();

  useServer();
  ASSERT_TRUE(bind->Close());
  EXPECT_TRUE(errorIs(bind->Send(one, directEP(loopbackAt(peer.localPort()))).error(), wg::errClosed));
  EXPECT_TRUE(errorIs(bind->Send(one, relayEP(3)).error(), wg::errClosed));
  EXPECT_TRUE(errorIs(bind->sendRaw(d, loopbackAt(peer.localPort())).error(), wg::errClosed));
}

TEST(ForwardMessage, CutsTheDatagramToFitTheLargestMessage) {
  Bytes datagram(65535);
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = uint8_t(i * 7);
  for (const bool authenticated : {false, true}) {
    relayForm relay(kToken);
    if (authenticated) relay.offer(5, 77);
    relayForm::batch form = relay.forBatch();
    std::array<uint8_t, relayForm::kMaxForwardHeader> header;
    const auto parts = forwardMessage(form, 9, datagram, header);
    Bytes msg(parts.header.begin(), parts.header.end());
    msg.insert(msg.end(), parts.payload.begin(), parts.payload.end());
    ASSERT_EQ(msg.size(), 65535u) << authenticated;
    EXPECT_EQ(parts.payload.data(), datagram.data());  // the datagram is not copied
    ByteView payload;
    if (authenticated) {
      auto fwd = proto::ParseAuth(msg);
      ASSERT_TRUE(fwd);
      EXPECT_EQ(fwd->node, 5u);
      EXPECT_EQ(fwd->dst, 9u);
      EXPECT_TRUE(proto::CheckAuthMac(proto::relayKey(kToken, 77), msg));
      payload = fwd->payload;
    } else {
      auto fwd = proto::ParseForward(msg);
      ASSERT_TRUE(fwd);
      EXPECT_EQ(fwd->dst, 9u);
      payload = fwd->payload;
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), datagram.begin()));
    EXPECT_EQ(payload.size(), 65535u - parts.header.size());
  }
}

TEST_F(MuxBindTest, WithTheTunnelUpRelayedTrafficLeavesThroughIt) {
  useServer();
  net::testing::LoopbackPair tcp;
  std::shared_ptr<net::Stream> ours = std::move(tcp.client);
  bind->setTCP(std::make_shared<tcpLink>(ours));

  const Bytes relayed = {4, 7, 7}, direct = {4, 8};
  const std::span<const uint8_t> r[] = {relayed}, d[] = {direct};
  ASSERT_TRUE(bind->Send(r, relayEP(12)));
  ASSERT_TRUE(bind->Send(d, directEP(loopbackAt(server.localPort()))));

  // The server's socket sees the direct datagram first: the relayed one never went over UDP.
  Bytes buf(65535);
  auto got = server.receiveFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->size), direct);

  auto frame = proto::ReadFrame(*tcp.server, buf);
  ASSERT_TRUE(frame);
  auto fwd = proto::ParseForward(*frame);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->token, kToken);
  EXPECT_EQ(fwd->dst, 12u);
  EXPECT_EQ(Bytes(fwd->payload.begin(), fwd->payload.end()), relayed);

  bind->setTCP(nullptr);
  ASSERT_TRUE(bind->Send(r, relayEP(12)));
  got = server.receiveFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_TRUE(proto::ParseForward(ByteView(buf).first(got->size)));
}

TEST_F(MuxBindTest, TunnelDeliveriesReachTheSecondReceiver) {
  bind->deliverTCP(delivery(0x0A0B0C0D, Bytes{1, 2, 3, 4, 5}));
  auto got = receiveOne(tcpReceive, *bind);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(got->from->DstToString(), "relay:168496141");

  bind->deliverTCP(delivery(1, Bytes{1, 2, 3, 4, 5}));
  got = receiveOne(tcpReceive, *bind, 3);  // the device's buffer holds less than the datagram
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, (Bytes{1, 2, 3}));
}

// The tunnel hands muxBind every frame it reads; only deliveries reach the device.
TEST_F(MuxBindTest, TunnelFramesThatAreNotDeliveriesAreDropped) {
  const auto ack = proto::BuildRegAck(*net::AddrPort::parse("203.0.113.1:4000"));
  const Bytes empty = delivery(3, {}), notControl = {4, 'f', 0, 0, 0, 3, 1};
  for (ByteView frame : {ByteView(ack), ByteView(empty), ByteView(notControl)}) bind->deliverTCP(frame);
  bind->deliverTCP(delivery(4, Bytes{7}));
  auto got = receiveOne(tcpReceive, *bind);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, Bytes{7});
  EXPECT_EQ(got->from->DstToString(), "relay:4");
}

TEST_F(MuxBindTest, TunnelDeliveriesComeInBatchesInOrder) {
  // A large frame then small ones through the same slots: a reused slot must not keep a tail.
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t id = 1; id <= 5; ++id)
      bind->deliverTCP(delivery(id, Bytes(round == 0 ? 1000 * id : id, uint8_t(id))));
    auto first = receiveBatch(tcpReceive, *bind, 3);
    auto rest = receiveBatch(tcpReceive, *bind, 64);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(rest.size(), 2u);
    first.insert(first.end(), rest.begin(), rest.end());
    for (uint32_t id = 1; id <= 5; ++id) {
      EXPECT_EQ(first[id - 1].data, Bytes(round == 0 ? 1000 * id : id, uint8_t(id))) << round << "/" << id;
      EXPECT_EQ(first[id - 1].from->DstToString(), "relay:" + std::to_string(id));
    }
  }
}

TEST_F(MuxBindTest, FullTunnelQueueDropsNewFrames) {
  for (uint32_t id = 0; id <= muxBind::kTunnelQueueFrames; ++id) bind->deliverTCP(delivery(id, Bytes{9}));
  auto first = receiveOne(tcpReceive, *bind);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from->DstToString(), "relay:0");
  bind->deliverTCP(delivery(5000, Bytes{9}));  // room for one again

  std::vector<std::string> order;
  for (size_t i = 0; i < muxBind::kTunnelQueueFrames; ++i)
    order.push_back(receiveQueued(tcpReceive).from->DstToString());
  EXPECT_EQ(order.front(), "relay:1");
  EXPECT_EQ(order[order.size() - 2], "relay:1023");  // 1024 found the queue full
  EXPECT_EQ(order.back(), "relay:5000");
}

TEST_F(MuxBindTest, CloseWakesBothReceiversAndKeepsThemClosed) {
  auto udp = std::async(std::launch::async, [&] { return receiveOne(udpReceive, *bind); });
  auto tun = std::async(std::launch::async, [&] { return receiveOne(tcpReceive, *bind); });
  std::this_thread::sleep_for(50ms);  // both are blocked by now, normally
  ASSERT_TRUE(bind->Close());
  EXPECT_TRUE(errorIs(udp.get().error(), wg::errClosed));
  EXPECT_TRUE(errorIs(tun.get().error(), wg::errClosed));
  EXPECT_TRUE(bind->Close());  // closing twice is fine

  // A frame queued later does not revive the receivers of the closed open; the next open's do.
  bind->deliverTCP(delivery(3, Bytes{1}));
  EXPECT_TRUE(errorIs(receiveOne(tcpReceive, *bind).error(), wg::errClosed));
  auto again = bind->Open(0);
  ASSERT_TRUE(again);
  auto got = receiveOne(again->receivers.back(), *bind);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from->DstToString(), "relay:3");
}

TEST_F(MuxBindTest, OpenTwiceFails) {
  auto second = bind->Open(0);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errorIs(second.error(), wg::errBindOpen));
}

TEST(MuxBindOpen, BusyPortFallsBackToAnotherAndRemembersIt) {
  auto busy = net::UdpSocket::listen(0);
  ASSERT_TRUE(busy);
  const uint16_t taken = busy->localPort();

  muxBind bind(taken, nullptr);
  EXPECT_EQ(bind.localPort(), taken);
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened);
  EXPECT_NE(opened->port, 0);
  EXPECT_NE(opened->port, taken);
  EXPECT_EQ(bind.localPort(), opened->port);

  const uint16_t got = opened->port;
  ASSERT_TRUE(bind.Close());
  auto reopened = bind.Open(0);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->port, got);
}

TEST(MuxBindEndpoints, ParseEndpoint) {
  muxBind bind(0, nullptr);
  struct Case {
    const char* text;
    const char* want;  // DstToString, or null for an error
    const char* ip = nullptr;
  } cases[] = {
      {"relay:7", "relay:7", "240.0.0.7"},
      {"relay:4294967295", "relay:4294967295", "240.255.255.255"},
      {"relay:0", "relay:0", "240.0.0.0"},
      {"relay:", nullptr},
      {"relay:4294967296", nullptr},
      {"relay:-1", nullptr},
      {"relay:+7", nullptr},
      {"relay:7x", nullptr},
      {"relay: 7", nullptr},
      {"Relay:7", nullptr},
      {"10.0.0.1:51820", "10.0.0.1:51820", "10.0.0.1"},
      {"[::ffff:10.0.0.1]:51820", "10.0.0.1:51820", "10.0.0.1"},
      {"[fd00::1]:5", "[fd00::1]:5", "fd00::1"},
      {"10.0.0.1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind.ParseEndpoint(c.text);
    if (!c.want) {
      EXPECT_FALSE(ep);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ((*ep)->DstToString(), c.want);
    EXPECT_EQ(ipText((*ep)->DstIP()), c.ip);
  }
}

TEST(MuxBindEndpoints, IdentityBytes) {
  EXPECT_EQ(directEP(*net::AddrPort::parse("1.2.3.4:4660")).DstToBytes(), (Bytes{1, 2, 3, 4, 0x34, 0x12}));
  Bytes v6 = directEP(*net::AddrPort::parse("[fe80::1%eth0]:1")).DstToBytes();
  ASSERT_EQ(v6.size(), 16u + 4 + 2);
  EXPECT_EQ(asText(ByteView(v6).subspan(16, 4)), "eth0");
  EXPECT_EQ(v6[20], 1);
  EXPECT_EQ(v6[21], 0);

  // Ids that differ only above bit 23 share a rate-limit address but never a cookie identity.
  relayEP a(0x01000005), b(0x02000005);
  EXPECT_EQ(a.DstIP(), b.DstIP());
  EXPECT_NE(a.DstToBytes(), b.DstToBytes());
  EXPECT_EQ(asText(a.DstToBytes()), "relay:16777221");
}

}  // namespace
}  // namespace kavo::client
