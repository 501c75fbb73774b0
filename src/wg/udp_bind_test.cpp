#include "wg/udp_bind.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::wg {
namespace {

using namespace std::chrono_literals;

// Receive buffers for one receive call.
struct Batch {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<EndpointPtr> eps;

  explicit Batch(size_t n) : storage(n, std::vector<uint8_t>(2048)), sizes(n), eps(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  std::string text(size_t i) const { return std::string(storage[i].begin(), storage[i].begin() + sizes[i]); }
};

// The loopback address of each family, as endpoint text puts it before the port.
enum Family { v4 = 0, v6 = 1 };
const char* const kLoopback[] = {"127.0.0.1", "[::1]"};

struct OpenBind {
  UdpBind bind;
  Opened opened;
  EndpointPtr self;  // where others reach it

  EndpointPtr at(Family f) { return *bind.ParseEndpoint(fmt::format("{}:{}", kLoopback[f], opened.port)); }
};

std::unique_ptr<OpenBind> open(Family family = v4) {
  auto b = std::make_unique<OpenBind>();
  auto opened = b->bind.Open(0);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
  if (!opened) return nullptr;
  b->opened = std::move(*opened);
  b->self = b->at(family);
  return b;
}

Result<void> send(Bind& from, const Endpoint& to, std::vector<std::string> texts) {
  std::vector<std::span<const uint8_t>> spans;
  for (auto& t : texts) spans.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  return from.Send(spans, to);
}

// Buffers for one call of a run receive function.
struct Runs {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes, segments;
  std::vector<EndpointPtr> eps;

  explicit Runs(size_t n) : storage(n, std::vector<uint8_t>(kRunBytes)), sizes(n), segments(n), eps(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  // The datagrams of run i, cut as the device cuts them.
  std::vector<std::string> datagrams(size_t i) const {
    std::vector<std::string> out;
    const size_t step = segments[i] ? segments[i] : std::max<size_t>(sizes[i], 1);
    for (size_t at = 0; at < sizes[i] || (at == 0 && sizes[i] == 0); at += step)
      out.emplace_back(storage[i].begin() + at, storage[i].begin() + std::min(sizes[i], at + step));
    return out;
  }
};

// One call of the receive function of `family`'s socket, whichever kind the bind gave (runs where
// the kernel coalesces), as datagrams with their sources.
Result<std::vector<std::pair<std::string, EndpointPtr>>> receiveOnce(Opened& opened, Family family = v4) {
  std::vector<std::pair<std::string, EndpointPtr>> got;
  if (!opened.runReceivers.empty()) {
    Runs runs(4);
    auto n = opened.runReceivers.at(family)(runs.bufs, runs.sizes, runs.segments, runs.eps);
    if (!n) return n.error();
    for (size_t i = 0; i < *n; ++i)
      for (auto& d : runs.datagrams(i)) got.emplace_back(d, runs.eps[i]);
    return got;
  }
  Batch batch(8);
  auto n = opened.receivers.at(family)(batch.bufs, batch.sizes, batch.eps);
  if (!n) return n.error();
  for (size_t i = 0; i < *n; ++i) got.emplace_back(batch.text(i), batch.eps[i]);
  return got;
}

// Receives until `want` datagrams came in.
std::vector<std::pair<std::string, EndpointPtr>> receive(Opened& opened, size_t want, Family family = v4) {
  std::vector<std::pair<std::string, EndpointPtr>> got;
  while (got.size() < want) {
    auto n = receiveOnce(opened, family);
    EXPECT_TRUE(n) << n.error().message();
    if (!n) break;
    got.insert(got.end(), n->begin(), n->end());
  }
  return got;
}

// Each family on its own socket of the one port: a datagram sent to either address arrives on
// that family's receive function, from an endpoint of that family which Send accepts back.
TEST(UdpBind, CarriesDatagramsOfEitherFamilyAndReusesTheEndpointOfARepeatedSource) {
  struct Case {
    Family family;
    std::string source;  // the sender's endpoint as received, less the port
    IP ip;
  } cases[] = {
      {v4, "127.0.0.1", IP::v4(127, 0, 0, 1)},
      {v6, "[::1]", IP::fromBytes(net::Addr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).as16())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto a = open(c.family), b = open(c.family);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->opened.port, 0);
    ASSERT_EQ(b->opened.receivers.size() + b->opened.runReceivers.size(), 2u) << "one per family";
    ASSERT_TRUE(send(a->bind, *b->self, {"one", "two", "three"}));
    ASSERT_TRUE(send(a->bind, *b->self, {"four"}));

    auto got = receive(b->opened, 4, c.family);
    ASSERT_EQ(got.size(), 4u);
    std::vector<std::string> texts;
    for (auto& [text, ep] : got) texts.push_back(text);
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(got[0].second->DstToString(), c.source + ":" + std::to_string(a->opened.port));
    EXPECT_EQ(got[0].second->DstIP(), c.ip);
    for (auto& [text, ep] : got) EXPECT_EQ(ep.get(), got[0].second.get()) << "a new endpoint for " << text;

    // The endpoint received is one that Send accepts: answer through it.
    ASSERT_TRUE(send(b->bind, *got[0].second, {"reply"}));
    auto back = receive(a->opened, 1, c.family);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].first, "reply");
  }
}

// A peer that moves from one family to the other is heard on the other socket, and the reply to
// it leaves from there.
TEST(UdpBind, SendsEachDatagramOnTheSocketOfItsFamily) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(send(a->bind, *b->at(v6), {"over v6"}));
  ASSERT_TRUE(send(a->bind, *b->at(v4), {"over v4"}));
  auto six = receive(b->opened, 1, v6), four = receive(b->opened, 1, v4);
  ASSERT_EQ(six.size(), 1u);
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(six[0].first, "over v6");
  EXPECT_EQ(four[0].first, "over v4");
  EXPECT_EQ(six[0].second->DstToString(), fmt::format("[::1]:{}", a->opened.port));
  EXPECT_EQ(four[0].second->DstToString(), fmt::format("127.0.0.1:{}", a->opened.port));

  ASSERT_TRUE(send(b->bind, *six[0].second, {"back on v6"}));
  auto back = receive(a->opened, 1, v6);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].first, "back on v6");
}

// A listen port taken for one family is refused whole, and the other family's socket is let go.
TEST(UdpBind, AFixedPortTakenForIPv6IsRefusedAndLeavesIPv4Free) {
  auto taken = net::UdpSocket::listen6(0);
  ASSERT_TRUE(taken) << taken.error().message();
  const uint16_t port = taken->localPort();
  UdpBind bind;
  auto opened = bind.Open(port);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(net::isAddressInUse(opened.error())) << opened.error().message();
  EXPECT_TRUE(net::UdpSocket::listen(port)) << "the IPv4 socket was kept";
  (void)taken->close();
  auto again = bind.Open(port);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->port, port);
}

// A burst of equal datagrams may come as one run (a segmented send, coalesced on receive): cut
// at its segment size it gives back every datagram, in order, the short last one too.
TEST(UdpBind, BurstOfEqualDatagramsArrivesWhole) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(std::string(1200, char('a' + i)));
  sent.push_back("tail");
  ASSERT_TRUE(send(a->bind, *b->self, sent));
  auto got = receive(b->opened, sent.size());
  std::vector<std::string> texts;
  for (auto& [text, ep] : got) texts.push_back(text);
  EXPECT_EQ(texts, sent);
}

TEST(UdpBind, CloseWakesTheReceiverAndOpenWorksAgain) {
  auto a = open();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->bind.Open(0)) << "opened twice";
  auto pending = std::async(std::launch::async, [&] { return receiveOnce(a->opened); });
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(a->bind.Close());
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "Close did not wake the receiver";
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), errClosed)) << got.error().message();

  auto sent = send(a->bind, *a->self, {"late"});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errorIs(sent.error(), errClosed));
  EXPECT_TRUE(a->bind.Close()) << "closing a closed bind";

  // The same port again, as the device does when the listen port is set anew.
  auto again = a->bind.Open(a->opened.port);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->port, a->opened.port);
}

TEST(UdpBind, ParsesEndpointText) {
  UdpBind bind;
  struct Case {
    const char* text;
    const char* want;  // DstToString, or nullptr for an error
  } cases[] = {
      {"10.0.0.1:51820", "10.0.0.1:51820"},
      {"[fd00::1]:5", "[fd00::1]:5"},
      {"[::ffff:1.2.3.4]:7", "1.2.3.4:7"},  // mapped IPv4 is the IPv4 peer
      {"10.0.0.1", nullptr},
      {"example.com:1", nullptr},
      {"10.0.0.1:65536", nullptr},
      {"fd00::1:5", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = bind.ParseEndpoint(c.text);
    if (!c.want) {
      ASSERT_FALSE(ep) << c.text;
      EXPECT_EQ(ep.error().message(), std::string("endpoint no válido: \"") + c.text + "\"");
      continue;
    }
    ASSERT_TRUE(ep) << c.text;
    EXPECT_EQ((*ep)->DstToString(), c.want);
  }
}

TEST(UdpBind, EndpointBytesTellDestinationsApart) {
  UdpBind bind;
  auto bytes = [&](const char* text) { return (*bind.ParseEndpoint(text))->DstToBytes(); };
  EXPECT_EQ(bytes("10.0.0.1:1"), bytes("10.0.0.1:1"));
  EXPECT_NE(bytes("10.0.0.1:1"), bytes("10.0.0.1:2"));
  EXPECT_NE(bytes("10.0.0.1:1"), bytes("10.0.0.2:1"));
  EXPECT_NE(bytes("10.0.0.1:1"), bytes("[::a00:1]:1"));
  EXPECT_NE(bytes("[fe80::1%eth0]:1"), bytes("[fe80::1%eth1]:1"));
  EXPECT_EQ((*bind.ParseEndpoint("[fd00::1]:5"))->DstIP().len, 16);
}

}  // namespace
}  // namespace kavo::wg
