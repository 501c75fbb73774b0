// kavo-relay-bench: two engines on channel TUN devices, each in a process of its own, joined to
// the reference coordination server, which runs in this process. Node A sends a TCP-like stream
// to node B: MTU-sized segments with a window of segments in flight, B acknowledging every second
// one, both directions through the server's UDP relay. Prints the throughput and the CPU time
// each node and the server spend per relayed megabyte.
//
// With several pairs, each pair in a network of its own, all streams run at once; the throughput
// of each pair is printed, and the slowest pair's against the fastest: how evenly the server's
// relay threads share the load.
//
//   kavo-relay-bench [seconds [pairs]]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "client/testing/engine_rig.h"
#include "coord/coord_server.h"
#include "wg/testing/device_harness.h"

extern char** environ;

namespace kavo {
namespace {

using namespace std::chrono_literals;
using client::testing::EngineRig;
using client::testing::eventually;

constexpr size_t kSegmentPayload = 1380 - 20;  // one full-MTU IPv4 packet
constexpr size_t kAckPayload = 40;
constexpr double kMaxWindow = 2048;  // segments in flight, at most
constexpr uint32_t kEndTag = 0xFFFFFFFF;
constexpr const char* kA = "10.77.0.1";
constexpr const char* kB = "10.77.0.2";

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// An acknowledgement: the highest segment seen (the packet's tag) and how many arrived in all.
Bytes ackPacket(uint32_t highest, uint32_t received) {
  Bytes p = wg::testing::ipv4Packet(kB, kA, kAckPayload, highest);
  storeU32(p.data() + 32, received);
  return p;
}

// One node: joins `network`, waits for its peer, then sends (A) or receives (B) for `seconds`.
int runNode(const std::string& role, const std::string& url, double seconds, const std::string& network) {
  log::discard();
  EngineRig rig;
  // On loopback the nodes could reach each other directly: probes are dropped to keep the relay.
  if (auto r = rig.make({.relayOnly = true}); !r)
    return fprintf(stderr, "%s: %s\n", role.c_str(), r.error().what()), 1;
  const bool sender = role == "a";
  if (auto r = rig.engine().Join(url, network, "clave-de-prueba", role, sender); !r)
    return fprintf(stderr, "%s: %s\n", role.c_str(), r.error().what()), 1;
  printf("joined\n");
  fflush(stdout);
  auto online = [&] {
    auto st = rig.engine().Status();
    return st.Online == 1;
  };
  if (!eventually(online, 30s)) return fprintf(stderr, "%s: the peer never came online\n", role.c_str()), 1;
  auto tun = rig.tun(0);

  if (!sender) {
    uint64_t bytes = 0;
    uint32_t segments = 0;
    auto start = std::chrono::steady_clock::now();
    bool first = true;
    double cpu0 = cpuSeconds();
    while (auto p = tun->take(5s)) {
      const uint32_t tag = wg::testing::packetTag(*p);
      if (first) {  // the clock starts at the first segment after the warm-up
        first = false;
        start = std::chrono::steady_clock::now();
        cpu0 = cpuSeconds();
      }
      if (tag == kEndTag) break;
      bytes += p->size();
      if (++segments % 2 == 0 || tag == 0) tun->inject(ackPacket(tag, segments));
    }
    printf("result %s cpu=%.3f bytes=%llu elapsed=%.3f\n", role.c_str(), cpuSeconds() - cpu0,
           (unsigned long long)bytes, since(start));
    return 0;
  }

  // Warm-up: the handshake and the first acknowledgement.
  bool acked = false;
  for (int i = 0; i < 50 && !acked; ++i) {
    tun->inject(wg::testing::ipv4Packet(kA, kB, kSegmentPayload, 0));
    acked = tun->take(200ms).has_value();
  }
  if (!acked) return fprintf(stderr, "a: no acknowledgement through the relay\n"), 1;
  while (tun->take(100ms)) {
  }

  // Congestion control as TCP's in its simplest form: the window grows by one segment per
  // window acknowledged and halves, at most once per window, when segments go missing.
  const double cpu0 = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  uint32_t next = 1, highestAcked = 0, lostSeen = 0, noCutBefore = 0;
  double window = 64;
  uint64_t bytes = 0;
  while (since(start) < seconds) {
    while (next - highestAcked < uint32_t(window)) {
      auto seg = wg::testing::ipv4Packet(kA, kB, kSegmentPayload, next++);
      bytes += seg.size();
      tun->inject(seg);
    }
    auto ack = tun->take(200ms);
    if (!ack) {  // the window was lost whole: write it off and start small
      highestAcked = next - 1;
      window = std::max(8.0, window / 2);
      continue;
    }
    const uint32_t highest = wg::testing::packetTag(*ack), received = loadU32(ack->data() + 32);
    if (highest <= highestAcked) continue;
    window = std::min(kMaxWindow, window + double(highest - highestAcked) / window);
    highestAcked = highest;
    const uint32_t lost = highest > received ? highest - received : 0;
    if (lost > lostSeen && highest >= noCutBefore) {
      window = std::max(8.0, window / 2);
      noCutBefore = next;
    }
    lostSeen = std::max(lostSeen, lost);
  }
  const double elapsed = since(start), cpu = cpuSeconds() - cpu0;
  for (int i = 0; i < 5; ++i) tun->inject(wg::testing::ipv4Packet(kA, kB, 20, kEndTag));
  printf("result %s cpu=%.3f bytes=%llu elapsed=%.3f\n", role.c_str(), cpu, (unsigned long long)bytes,
         elapsed);
  std::this_thread::sleep_for(1s);  // let B see the end before A's engine goes
  return 0;
}

struct Child {
  pid_t pid = 0;
  FILE* out = nullptr;
};

Child spawnNode(const std::string& role, const std::string& url, double seconds, std::string network) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string secs = std::to_string(seconds);
  char* argv[] = {const_cast<char*>("kavo-relay-bench"),
                  const_cast<char*>("--node"),
                  const_cast<char*>(role.c_str()),
                  const_cast<char*>(url.c_str()),
                  secs.data(),
                  network.data(),
                  nullptr};
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) c.pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  return c;
}

std::string readLine(FILE* f) {
  char buf[512];
  if (!f || !fgets(buf, sizeof buf, f)) return {};
  return buf;
}

std::map<std::string, double> parseResult(const std::string& line) {
  std::map<std::string, double> out;
  for (const auto& part : split(trim(line), " ")) {
    if (auto kv = cut(part, "=")) out[std::string(kv->first)] = std::stod(std::string(kv->second));
  }
  return out;
}

struct Pair {
  Child a, b;
  std::map<std::string, double> ra, rb;
};

int runBench(double seconds, int pairs) {
  log::discard();
  coord::CoordOptions o{.httpAddr = "127.0.0.1:0", .udpAddr = "127.0.0.1:0"};
  o.bcryptCost = 4;
  auto server = coord::CoordServer::Start(o);
  if (!server) return fprintf(stderr, "kavo-coord: %s\n", server.error().what()), 1;
  const std::string url = fmt::format("http://127.0.0.1:{}", (*server)->httpPort());

  // All nodes join before any stream starts, so that the streams run at the same time.
  std::vector<Pair> all(pairs);
  for (int i = 0; i < pairs; ++i) {
    const std::string network = pairs == 1 ? "bench" : fmt::format("bench{}", i);
    all[i].a = spawnNode("a", url, seconds, network);
    if (readLine(all[i].a.out) != "joined\n")
      return fprintf(stderr, "node a of pair %d did not join\n", i), 1;
    all[i].b = spawnNode("b", url, seconds, network);
    if (readLine(all[i].b.out) != "joined\n")
      return fprintf(stderr, "node b of pair %d did not join\n", i), 1;
  }

  const double cpu0 = cpuSeconds();
  for (auto& p : all) p.ra = parseResult(readLine(p.a.out));
  for (auto& p : all) p.rb = parseResult(readLine(p.b.out));
  const double serverCpu = cpuSeconds() - cpu0;
  double mb = 0, sender = 0, receiver = 0, elapsed = 0, sent = 0, slowest = 1e300, fastest = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    auto& p = all[i];
    int status = 0;
    waitpid(p.a.pid, &status, 0);
    waitpid(p.b.pid, &status, 0);
    if (!p.rb.contains("bytes") || !p.ra.contains("bytes"))
      return fprintf(stderr, "a node of pair %zu failed\n", i), 1;
    const double mbit = p.rb["bytes"] * 8 / 1e6 / p.rb["elapsed"];
    if (pairs > 1) printf("pair %zu: %.1f Mbit/s\n", i, mbit);
    slowest = std::min(slowest, mbit);
    fastest = std::max(fastest, mbit);
    mb += p.rb["bytes"] / 1e6;
    sent += p.ra["bytes"] / 1e6;
    sender += p.ra["cpu"];
    receiver += p.rb["cpu"];
    elapsed = std::max(elapsed, p.rb["elapsed"]);
  }
  printf("relayed through kavo-coord: %.1f MB in %.1f s = %.1f Mbit/s (%.1f%% of the segments sent)\n", mb,
         elapsed, mb * 8 / elapsed, 100 * mb / sent);
  printf("CPU per relayed MB: sender %.1f ms, receiver %.1f ms, server %.1f ms\n", 1000 * sender / mb,
         1000 * receiver / mb, 1000 * serverCpu / mb);
  if (pairs > 1) printf("pairs %d: slowest / fastest %.2f\n", pairs, fastest > 0 ? slowest / fastest : 0.0);
  return 0;
}

}  // namespace
}  // namespace kavo

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--node")
    return kavo::runNode(argv[2], argv[3], std::stod(argv[4]), argv[5]);
  return kavo::runBench(argc >= 2 ? std::stod(argv[1]) : 10.0,
                        argc >= 3 ? std::max(1, std::stoi(argv[2])) : 1);
}
