#include "net/udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/bytes.h"

namespace kavo::net {
namespace {

using namespace std::chrono_literals;

const Addr kLoopback = Addr::v4(127, 0, 0, 1);

UdpSocket bindLoopback(uint16_t port = 0) {
  auto s = UdpSocket::bind(AddrPort(kLoopback, port));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : UdpSocket();
}

AddrPort addrOf(const UdpSocket& s) {
  return AddrPort(kLoopback, s.localPort());
}

std::string receiveText(const UdpSocket& s, AddrPort* from = nullptr) {
  uint8_t buf[2048];
  auto got = s.receiveFrom(buf);
  if (!got) return "error: " + got.error().message();
  if (from) *from = got->from;
  return std::string(asText({buf, got->size}));
}

TEST(UdpSocket, RoundTripReportsSource) {
  UdpSocket a = bindLoopback(), b = bindLoopback();
  ASSERT_NE(a.localPort(), 0);
  ASSERT_NE(a.localPort(), b.localPort());
  ASSERT_TRUE(a.sendTo(asBytes("hola"), addrOf(b)));
  AddrPort from;
  EXPECT_EQ(receiveText(b, &from), "hola");
  EXPECT_EQ(from, addrOf(a));

  // An empty datagram is a datagram, not an end of stream.
  ASSERT_TRUE(b.sendTo({}, from));
  EXPECT_EQ(receiveText(a), "");
}

// A socket sends to destinations of its own family only; an IPv4-mapped one counts as IPv4. An
// IPv6 socket and an IPv4 one share a port, each taking its own family's datagrams.
TEST(UdpSocket, EachFamilySendsToItsOwnDestinations) {
  const Addr v6Loopback = *Addr::parse("::1");
  auto b4 = UdpSocket::listen(0);
  ASSERT_TRUE(b4) << b4.error().message();
  auto b6 = UdpSocket::listen6(b4->localPort());
  ASSERT_TRUE(b6) << b6.error().message();
  ASSERT_TRUE(b6->ipv6());
  const uint16_t port = b4->localPort();
  struct Case {
    std::string local;        // the sending socket's address
    std::string destination;  // sent to at b's port
    const UdpSocket* gets;    // the socket that receives it, or null: refused with `error`
    std::string error;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", &*b4, ""},
      {"127.0.0.1", "::ffff:127.0.0.1", &*b4, ""},
      {"127.0.0.1", "::1", nullptr, fmt::format("udp: dirección de destino no IPv4: [::1]:{}", port)},
      {"::1", "::1", &*b6, ""},
      {"::1", "127.0.0.1", nullptr, fmt::format("udp: dirección de destino no IPv6: 127.0.0.1:{}", port)},
      {"::1", "::ffff:127.0.0.1", nullptr,
       fmt::format("udp: dirección de destino no IPv6: [::ffff:127.0.0.1]:{}", port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " to " + c.destination);
    auto a = UdpSocket::bind(AddrPort(*Addr::parse(c.local), 0));
    ASSERT_TRUE(a) << a.error().message();
    auto sent = a->sendTo(asBytes("m"), AddrPort(*Addr::parse(c.destination), port));
    if (!c.gets) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().message();
    AddrPort from;
    EXPECT_EQ(receiveText(*c.gets, &from), "m");
    EXPECT_EQ(from, AddrPort(c.gets == &*b6 ? v6Loopback : kLoopback, a->localPort()));
  }
}

TEST(UdpSocket, BusyPortFails) {
  UdpSocket a = bindLoopback();
  auto again = UdpSocket::bind(addrOf(a));
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().message(),
      fmt::format("udp: no se puede escuchar en 127.0.0.1:{}: la dirección ya está en uso", a.localPort()));
  ASSERT_NE(errorAs<OsError>(again.error()), nullptr);
}

TEST(UdpSocket, CloseWakesBlockedReceiveAndFreesPort) {
  UdpSocket s = bindLoopback();
  uint16_t port = s.localPort();
  std::atomic<bool> returned{false};
  Result<UdpSocket::Received> got = errorf("sin resultado");
  std::thread reader([&, copy = s] {
    uint8_t buf[64];
    got = copy.receiveFrom(buf);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);  // let the reader block in the kernel
  EXPECT_FALSE(returned);
  ASSERT_TRUE(s.close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), errClosed)) << got.error().message();

  uint8_t buf[8];
  EXPECT_TRUE(errorIs(s.receiveFrom(buf).error(), errClosed));
  EXPECT_TRUE(errorIs(s.sendTo(asBytes("x"), AddrPort(kLoopback, 9)).error(), errClosed));
  EXPECT_TRUE(s.close());  // closing twice is fine
  EXPECT_TRUE(UdpSocket::bind(AddrPort(kLoopback, port))) << "port still held after close";
  EXPECT_TRUE(errorIs(UdpSocket().receiveFrom(buf).error(), errClosed));
}

TEST(UdpSocket, LongDatagramIsCutAndNextIsWhole) {
  UdpSocket a = bindLoopback(), b = bindLoopback();
  ASSERT_TRUE(a.sendTo(asBytes("0123456789"), addrOf(b)));
  ASSERT_TRUE(a.sendTo(asBytes("ok"), addrOf(b)));
  uint8_t small[4];
  auto got = b.receiveFrom(small);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(asText({small, got->size}), "0123");
  EXPECT_EQ(receiveText(b), "ok");
}

// A datagram to a closed port makes the system answer with ICMP port unreachable; on Windows
// that used to fail the next receive with "connection reset".
TEST(UdpSocket, PortUnreachableDoesNotFailNextReceive) {
  UdpSocket a = bindLoopback(), b = bindLoopback();
  uint16_t closedPort = bindLoopback().localPort();  // bound, then closed with the temporary
  ASSERT_TRUE(a.sendTo(asBytes("nadie"), AddrPort(kLoopback, closedPort)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b.sendTo(asBytes("sí"), addrOf(a)));
  EXPECT_EQ(receiveText(a), "sí");
}

TEST(UdpSocket, ReceiveTimeout) {
  UdpSocket s = bindLoopback();
  ASSERT_TRUE(s.setReceiveTimeout(30ms));
  auto start = std::chrono::steady_clock::now();
  uint8_t buf[8];
  auto got = s.receiveFrom(buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), errTimeout)) << got.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

TEST(UdpSocket, BatchesKeepOrder) {
  UdpSocket a = bindLoopback(), b = bindLoopback();
  ASSERT_TRUE(a.setBufferSizes(4 << 20, 4 << 20));
  std::vector<Bytes> payloads;
  for (int i = 0; i < 100; i++) payloads.push_back(Bytes(1 + i, uint8_t(i)));
  std::vector<std::span<const uint8_t>> views(payloads.begin(), payloads.end());
  ASSERT_TRUE(a.sendBatch(views, addrOf(b)));

  std::vector<Bytes> storage(16, Bytes(256));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(16);
  std::vector<AddrPort> from(16);
  size_t next = 0;
  while (next < payloads.size()) {
    auto n = b.receiveBatch(bufs, sizes, from);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, std::min<size_t>(16, UdpSocket::batchSize()));
    for (size_t i = 0; i < *n; i++, next++) {
      ASSERT_EQ(Bytes(storage[i].begin(), storage[i].begin() + sizes[i]), payloads[next]) << next;
      EXPECT_EQ(from[i], addrOf(a));
    }
  }
}

// Runs of equal-sized datagrams may travel as one segmented send and be read back as one
// coalesced run; either way each datagram must arrive as sent, in order, from its sender. The
// cases break runs in each way a run can end.
struct SizeCase {
  const char* name;
  std::vector<size_t> sizes;
};

std::vector<Bytes> payloadsOf(const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes b(sizes[i]);
    for (size_t j = 0; j < b.size(); ++j) b[j] = uint8_t(i * 7 + j);
    out.push_back(std::move(b));
  }
  return out;
}

const SizeCase kSizeCases[] = {
    {"one datagram", {1452}},
    {"equal run", std::vector<size_t>(40, 1452)},
    {"run ending short", {1000, 1000, 1000, 999}},
    {"short one then longer", {1000, 999, 1000, 1000}},
    {"empty datagram inside a run", {500, 500, 0, 500, 500}},
    {"more than a segmented send carries", std::vector<size_t>(150, 100)},
    {"run past 64 KiB", std::vector<size_t>(50, 1400)},
    {"sizes all different", {1, 2, 3, 4, 5, 6, 7, 8}},
};

// Reads `want` datagrams with `read` (a batch call with `room` buffers of `bufSize`) and checks them.
template <typename Read>
void expectArrive(Read read, const std::vector<Bytes>& want, const AddrPort& sender, size_t room,
                  const char* name) {
  std::vector<Bytes> storage(room, Bytes(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(room);
  std::vector<AddrPort> from(room);
  size_t next = 0;
  while (next < want.size()) {
    auto n = read(std::span(bufs), std::span(sizes), std::span(from));
    ASSERT_TRUE(n) << name << ": " << n.error().message();
    ASSERT_GE(*n, 1u) << name;
    ASSERT_LE(*n, room) << name;
    for (size_t i = 0; i < *n; ++i, ++next) {
      ASSERT_LT(next, want.size()) << name << ": more datagrams than sent";
      ASSERT_EQ(Bytes(storage[i].begin(), storage[i].begin() + sizes[i]), want[next]) << name << " #" << next;
      EXPECT_EQ(from[i], sender) << name;
    }
  }
}

TEST(UdpSocket, SegmentedSendsArriveAsSent) {
  for (const auto& c : kSizeCases) {
    UdpSocket a = bindLoopback(), b = bindLoopback();
    ASSERT_TRUE(b.setBufferSizes(4 << 20, 4 << 20));
    const auto payloads = payloadsOf(c.sizes);
    std::vector<std::span<const uint8_t>> views(payloads.begin(), payloads.end());
    ASSERT_TRUE(a.sendBatch(views, addrOf(b))) << c.name;
    expectArrive([&](auto bufs, auto sizes, auto from) { return b.receiveBatch(bufs, sizes, from); },
                 payloads, addrOf(a), 16, c.name);
  }
}

// With a header of its own in front of each datagram, every datagram arrives as the two joined,
// however the sends are cut into runs.
TEST(UdpSocket, HeadersTravelInFrontOfTheirDatagrams) {
  for (const auto& c : kSizeCases) {
    UdpSocket a = bindLoopback(), b = bindLoopback();
    ASSERT_TRUE(b.setBufferSizes(4 << 20, 4 << 20));
    const auto payloads = payloadsOf(c.sizes);
    std::vector<Bytes> headers, want;
    for (size_t i = 0; i < payloads.size(); ++i) {
      headers.emplace_back(22, uint8_t(0xA0 + i));
      want.push_back(headers.back());
      want.back().insert(want.back().end(), payloads[i].begin(), payloads[i].end());
    }
    std::vector<std::span<const uint8_t>> views(payloads.begin(), payloads.end());
    std::vector<std::span<const uint8_t>> headerViews(headers.begin(), headers.end());
    ASSERT_TRUE(a.sendBatch(headerViews, views, addrOf(b))) << c.name;
    expectArrive([&](auto bufs, auto sizes, auto from) { return b.receiveBatch(bufs, sizes, from); }, want,
                 addrOf(a), 16, c.name);
  }
  UdpSocket a = bindLoopback();
  const Bytes one(10, 1);
  const std::span<const uint8_t> views[] = {one, one};
  EXPECT_FALSE(a.sendBatch(std::span(views).first(1), views, addrOf(a)));  // a header short
}

TEST(UdpReader, HandsOutEveryDatagramOfARun) {
  for (size_t room : {size_t(1), size_t(3), size_t(64)}) {
    for (const auto& c : kSizeCases) {
      UdpSocket a = bindLoopback(), b = bindLoopback();
      ASSERT_TRUE(b.setBufferSizes(4 << 20, 4 << 20));
      UdpReader reader(b);
      const auto payloads = payloadsOf(c.sizes);
      std::vector<std::span<const uint8_t>> views(payloads.begin(), payloads.end());
      ASSERT_TRUE(a.sendBatch(views, addrOf(b))) << c.name;
      expectArrive([&](auto bufs, auto sizes, auto from) { return reader.receive(bufs, sizes, from); },
                   payloads, addrOf(a), room, c.name);
    }
  }
}

TEST(UdpReader, CutsLongDatagramsToTheBufferAndEndsWithClose) {
  UdpSocket a = bindLoopback(), b = bindLoopback();
  UdpReader reader(b);
  const Bytes run(600, 'x');
  std::span<const uint8_t> views[] = {run, run, run};
  ASSERT_TRUE(a.sendBatch(views, addrOf(b)));
  for (int i = 0; i < 3; ++i) {
    uint8_t small[100];
    std::span<uint8_t> bufs[] = {small};
    size_t sizes[1];
    AddrPort from[1];
    auto n = reader.receive(bufs, sizes, from);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(sizes[0], 100u) << i;
  }
  std::thread closer([b]() mutable {
    std::this_thread::sleep_for(30ms);
    (void)b.close();
  });
  uint8_t buf[64];
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  AddrPort from[1];
  auto n = reader.receive(bufs, sizes, from);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(errorIs(n.error(), errClosed)) << n.error().message();
}

// Several senders and one reader share a socket while a third party closes it: every datagram
// that arrives is whole and the reader ends with errClosed.
TEST(UdpSocket, ConcurrentSendReceiveAndClose) {
  UdpSocket sink = bindLoopback(), shared = bindLoopback();
  ASSERT_TRUE(shared.setBufferSizes(4 << 20, 4 << 20));
  std::atomic<int> echoed{0};
  std::thread reader([&, s = shared] {
    uint8_t buf[64];
    for (;;) {
      auto got = s.receiveFrom(buf);
      if (!got) {
        EXPECT_TRUE(errorIs(got.error(), errClosed)) << got.error().message();
        return;
      }
      EXPECT_EQ(asText({buf, got->size}), "ping");
      echoed++;
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; t++) {
    senders.emplace_back([&, s = shared] {
      for (int i = 0; i < 200; i++) {
        if (!s.sendTo(asBytes("pong"), addrOf(sink))) return;  // closed under us: fine
      }
    });
  }
  for (int i = 0; i < 50; i++) ASSERT_TRUE(sink.sendTo(asBytes("ping"), addrOf(shared)));
  for (auto& t : senders) t.join();
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (echoed < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(echoed, 50);
  ASSERT_TRUE(shared.close());
  reader.join();
}

}  // namespace
}  // namespace kavo::net
