// Each test moves its process into a network namespace of its own (gtest_discover_tests runs every
// test in a process of its own), so the TUN devices it makes never meet the machine's.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "os/tun.h"
#include "wg/bind.h"

namespace kavo::os {
namespace {

using namespace std::chrono_literals;

// Puts this process into a fresh network namespace without IPv6 autoconfiguration noise.
// Returns false when that needs privileges this process lacks.
bool enterNetns() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
  return true;
}

#define REQUIRE_NETNS() \
  if (!enterNetns()) GTEST_SKIP() << "needs root to create a network namespace"

void sh(const std::string& cmd) {
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// With `queues` 0, the queues createTun gives.
std::unique_ptr<wg::Tun> mustCreate(const std::string& name, int mtu = 1380, size_t queues = 0) {
  auto tun = queues == 0 ? createTun(name, mtu) : createMultiQueueTun(name, mtu, queues);
  EXPECT_TRUE(tun) << (tun ? "" : tun.error().message());
  return tun ? std::move(*tun) : nullptr;
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum 0, which IPv4 allows).
std::vector<uint8_t> udpPacket(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                               const std::string& payload) {
  std::vector<uint8_t> p(28 + payload.size());
  const size_t total = p.size();
  p[0] = 0x45, p[2] = total >> 8, p[3] = total & 0xff, p[8] = 64, p[9] = 17;
  for (int i = 0; i < 4; ++i) p[12 + i] = src >> (24 - 8 * i), p[16 + i] = dst >> (24 - 8 * i);
  const uint16_t sum = checksum(p.data(), 20);
  p[10] = sum >> 8, p[11] = sum & 0xff;
  p[20] = sport >> 8, p[21] = sport & 0xff, p[22] = dport >> 8, p[23] = dport & 0xff;
  p[24] = (8 + payload.size()) >> 8, p[25] = (8 + payload.size()) & 0xff;
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

constexpr uint32_t kLocal = 0x0a630001;  // 10.99.0.1, the TUN's own address
constexpr uint32_t kPeer = 0x0a630002;   // 10.99.0.2, routed into the TUN

int udpSocket(uint32_t addr, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET, sa.sin_addr.s_addr = htonl(addr), sa.sin_port = htons(port);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

void sendTo(int s, uint32_t addr, uint16_t port, const std::string& payload) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET, sa.sin_addr.s_addr = htonl(addr), sa.sin_port = htons(port);
  ASSERT_EQ(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(payload.size()));
}

// Up with 10.99.0.1/24, so that 10.99.0.2 is routed into the device.
void bringUp(const std::string& name) {
  sh(fmt::format("ip addr add 10.99.0.1/24 dev {} && ip link set {} up", name, name));
}

struct Reader {
  static constexpr size_t kOffset = 16;  // room the device keeps in front of each packet
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;

  explicit Reader(size_t n) : storage(n, std::vector<uint8_t>(2048)), sizes(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  Result<size_t> read(wg::Tun& tun) { return tun.Read(bufs, sizes, kOffset); }
  Result<size_t> readQueue(wg::Tun& tun, size_t queue) {
    bool unfinished[64];
    return tun.ReadQueue(queue, bufs, sizes, kOffset, std::span(unfinished).first(bufs.size()));
  }
  std::string udpPayload(size_t i) const {
    const uint8_t* p = storage[i].data() + kOffset;
    return std::string(reinterpret_cast<const char*>(p) + 28, sizes[i] - 28);
  }
  // The UDP checksum verifies (the kernel may leave it for the device to finish).
  bool udpChecksumOk(size_t i) const {
    const uint8_t* p = storage[i].data() + kOffset;
    const size_t udpLen = sizes[i] - 20;
    std::vector<uint8_t> sum(p + 12, p + 20);
    for (uint8_t b : {uint8_t(0), uint8_t(17), uint8_t(udpLen >> 8), uint8_t(udpLen)}) sum.push_back(b);
    sum.insert(sum.end(), p + 20, p + sizes[i]);
    return (p[26] | p[27]) != 0 && checksum(sum.data(), sum.size()) == 0;
  }
  bool isUdpTo(size_t i, uint32_t dst) const {
    const uint8_t* p = storage[i].data() + kOffset;
    return sizes[i] >= 28 && p[0] == 0x45 && p[9] == 17 &&
           static_cast<uint32_t>(p[16] << 24 | p[17] << 16 | p[18] << 8 | p[19]) == dst;
  }
};

TEST(LinuxTun, CreatesTheNamedInterfaceWithItsMtuAndRemovesItOnClose) {
  REQUIRE_NETNS();
  auto tun = mustCreate("kavotest0", 1380);
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->Name().value_or(""), "kavotest0");
  EXPECT_EQ(tun->MTU().value_or(0), 1380);
  EXPECT_NE(::if_nametoindex("kavotest0"), 0u);

  ASSERT_TRUE(tun->Close());
  EXPECT_EQ(::if_nametoindex("kavotest0"), 0u) << "the interface outlived Close";
  EXPECT_TRUE(tun->Close()) << "a second Close is not an error";
  auto name = tun->Name();
  ASSERT_FALSE(name);
  EXPECT_TRUE(errorIs(name.error(), wg::errClosed));
}

TEST(LinuxTun, ReportsTheNameTheSystemPicked) {
  REQUIRE_NETNS();
  auto tun = mustCreate("kv%d");
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->Name().value_or(""), "kv0");
}

TEST(LinuxTun, RefusesBadNamesAndMtus) {
  struct Case {
    std::string name;
    int mtu;
    std::string want;
  } cases[] = {
      {"sixteen-chars-xx", 1380, "nombre de interfaz no válido: \"sixteen-chars-xx\""},
      {"a/b", 1380, "nombre de interfaz no válido: \"a/b\""},
      {"a b", 1380, "nombre de interfaz no válido: \"a b\""},
      {"kavotest1", 67, "MTU no válida: 67"},
      {"kavotest1", 65536, "MTU no válida: 65536"},
  };
  for (const auto& c : cases) {
    auto got = createTun(c.name, c.mtu);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(LinuxTun, ACreateFailureNamesTheInterface) {
  REQUIRE_NETNS();
  auto first = mustCreate("kavotest2");
  ASSERT_TRUE(first);
  auto second = createTun("kavotest2", 1380);  // the name is taken by an open device
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("creando la interfaz kavotest2: "))
      << second.error().message();
}

TEST(LinuxTun, CarriesPacketsBothWays) {
  REQUIRE_NETNS();
  auto tun = mustCreate("kavotest3", 1380, 1);  // one queue: Read sees every flow
  ASSERT_TRUE(tun);
  bringUp("kavotest3");

  // Out: datagrams sent to the peer address come out of Read, in order, several per call.
  int out = udpSocket(kLocal, 4000);
  for (int i = 0; i < 5; ++i) sendTo(out, kPeer, 9, fmt::format("out-{}", i));
  Reader reader(8);
  std::vector<std::string> got;
  while (got.size() < 5) {
    auto n = reader.read(*tun);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GE(*n, 1u);
    for (size_t i = 0; i < *n; ++i)
      if (reader.isUdpTo(i, kPeer)) {
        got.push_back(reader.udpPayload(i));
        EXPECT_TRUE(reader.udpChecksumOk(i)) << got.back();
      }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"out-0", "out-1", "out-2", "out-3", "out-4"}));

  // In: packets written reach a local socket, each on its own (two datagrams of one flow, which
  // go in as one UDP super-packet where the kernel takes them).
  int in = udpSocket(kLocal, 5000);
  auto a = udpPacket(kPeer, kLocal, 7, 5000, "in-a");
  auto b = udpPacket(kPeer, kLocal, 7, 5000, "in-b");
  std::span<const uint8_t> packets[] = {a, b};
  ASSERT_TRUE(tun->Write(packets));
  for (const char* want : {"in-a", "in-b"}) {
    char buf[64];
    ssize_t n = ::recv(in, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "nothing arrived for " << want;
    EXPECT_EQ(std::string(buf, n), want);
  }
  ::close(out);
  ::close(in);
}

// The kernel spreads flows over the queues and keeps each on one, in order: a reader per queue
// sees every datagram of a flow, in the order sent, and only there. Close wakes every reader.
TEST(LinuxTun, EachFlowComesThroughOneQueueInOrder) {
  REQUIRE_NETNS();
  constexpr size_t kQueues = 4, kFlows = 16, kPerFlow = 20;
  auto tun = mustCreate("kavotest7", 1380, kQueues);
  ASSERT_TRUE(tun);
  ASSERT_EQ(tun->Queues(), kQueues);
  bringUp("kavotest7");
  auto again = createTun("kavotest7", 1380);
  ASSERT_FALSE(again) << "a second device of the name became a queue of the first";

  std::mutex mu;                                     // guards seen
  std::vector<std::pair<size_t, std::string>> seen;  // queue, payload
  std::vector<std::thread> readers;
  std::vector<Result<size_t>> ends(kQueues, size_t{0});
  for (size_t q = 0; q < kQueues; ++q) {
    readers.emplace_back([&, q] {
      Reader reader(8);
      for (;;) {
        auto n = reader.readQueue(*tun, q);
        if (!n) {
          ends[q] = n;
          return;
        }
        std::lock_guard lock(mu);
        for (size_t i = 0; i < *n; ++i)
          if (reader.isUdpTo(i, kPeer)) seen.emplace_back(q, reader.udpPayload(i));
      }
    });
  }
  std::vector<int> sockets;
  for (size_t f = 0; f < kFlows; ++f) sockets.push_back(udpSocket(kLocal, static_cast<uint16_t>(4100 + f)));
  for (size_t i = 0; i < kPerFlow; ++i)
    for (size_t f = 0; f < kFlows; ++f) sendTo(sockets[f], kPeer, 9, fmt::format("{}-{}", f, i));
  auto allSeen = [&] {
    std::lock_guard lock(mu);
    return seen.size() >= kFlows * kPerFlow;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !allSeen() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(tun->Close());
  for (auto& t : readers) t.join();
  for (size_t q = 0; q < kQueues; ++q) {
    ASSERT_FALSE(ends[q]) << "queue " << q << " read on after Close";
    EXPECT_TRUE(errorIs(ends[q].error(), wg::errClosed)) << ends[q].error().message();
  }
  for (int s : sockets) ::close(s);

  ASSERT_EQ(seen.size(), kFlows * kPerFlow);
  std::vector<std::vector<std::string>> byFlow(kFlows);
  std::vector<std::set<size_t>> queuesOf(kFlows);
  std::set<size_t> used;
  for (const auto& [q, payload] : seen) {
    const size_t f = std::stoul(payload.substr(0, payload.find('-')));
    byFlow[f].push_back(payload);
    queuesOf[f].insert(q);
    used.insert(q);
  }
  for (size_t f = 0; f < kFlows; ++f) {
    std::vector<std::string> want;
    for (size_t i = 0; i < kPerFlow; ++i) want.push_back(fmt::format("{}-{}", f, i));
    EXPECT_EQ(byFlow[f], want) << "flow " << f;
    EXPECT_EQ(queuesOf[f].size(), 1u) << "flow " << f << " came through several queues";
  }
  EXPECT_GT(used.size(), 1u) << "every flow came through one queue";
}

TEST(LinuxTun, RejectsAMalformedPacketByIndex) {
  REQUIRE_NETNS();
  auto tun = mustCreate("kavotest4");
  ASSERT_TRUE(tun);
  bringUp("kavotest4");
  auto good = udpPacket(kPeer, kLocal, 7, 5000, "x");
  const std::vector<uint8_t> empty;
  std::span<const uint8_t> packets[] = {good, empty};
  auto wrote = tun->Write(packets);
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().message().starts_with("tun: escribiendo el paquete 1: "))
      << wrote.error().message();
}

TEST(LinuxTun, CloseFromAnotherThreadWakesABlockedRead) {
  REQUIRE_NETNS();
  auto tun = mustCreate("kavotest5");
  ASSERT_TRUE(tun);
  auto pending = std::async(std::launch::async, [&] {
    Reader reader(4);
    return reader.read(*tun);
  });
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "Read returned with nothing to read";
  ASSERT_TRUE(tun->Close());
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "Close did not wake Read";
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), wg::errClosed)) << got.error().message();

  auto packet = udpPacket(kPeer, kLocal, 7, 5000, "late");
  std::span<const uint8_t> packets[] = {packet};
  auto wrote = tun->Write(packets);
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(errorIs(wrote.error(), wg::errClosed));
}

TEST(LinuxTun, ReadFailsWhenTheInterfaceIsDeleted) {
  REQUIRE_NETNS();
  auto tun = mustCreate("kavotest6");
  ASSERT_TRUE(tun);
  auto pending = std::async(std::launch::async, [&] {
    Reader reader(4);
    return reader.read(*tun);
  });
  sh("ip link delete kavotest6");
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "Read still blocked on a deleted interface";
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_FALSE(errorIs(got.error(), wg::errClosed)) << "deletion is a failure, not a Close";
}

}  // namespace
}  // namespace kavo::os
