// kavo-handshake-bench: offers handshake initiations to a WireGuard responder at a set rate, from
// many initiator identities, and counts the responses and the cookie replies that come back.
//
//   kavo-handshake-bench keys COUNT SEED
//       the public keys (base64, one a line) of the COUNT initiators made from SEED, to configure
//       as the responder's peers
//   kavo-handshake-bench run HOST:PORT RESPONDER_PUBLIC_KEY COUNT SEED RATE SECONDS
//       offers RATE initiations a second for SECONDS, each initiator in turn, and prints
//       "offered N, responses R, cookie replies C" with the rates per second
//
// The initiators' keys are derived from SEED so that the two commands agree; they are throwaway
// keys for a benchmark. Every initiation is built beforehand with the device's own Noise and MAC
// code (a responder takes only an initiation newer than the last of that initiator, so each one
// carries a later timestamp), and the sending loop only paces and sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "wg/cookie.h"
#include "wg/noise.h"

namespace {

using namespace kavo;
using namespace kavo::wg;
using Clock = std::chrono::steady_clock;

Identity initiator(uint64_t seed, uint64_t i) {
  const std::string label = "kavo-handshake-bench " + std::to_string(seed) + " " + std::to_string(i);
  Key32 priv;
  crypto::blake2s(priv, std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  priv[0] &= 248;
  priv[31] = (priv[31] & 127) | 64;
  auto id = Identity::fromPrivate(priv);
  if (!id) {
    std::fprintf(stderr, "clave de iniciador imposible: %s\n", id.error().message().c_str());
    std::exit(1);
  }
  return *id;
}

std::optional<Key32> parseKey(const char* text) {
  auto bytes = base64Decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

using Message = std::array<uint8_t, kInitiationSize>;

// Message m comes from initiator m % count; its sender index is m and its timestamp grows with m.
std::vector<Message> buildInitiations(const Key32& responder, uint64_t count, uint64_t seed, size_t total) {
  std::vector<Message> msgs(total);
  const int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      CookieGenerator macs;
      macs.setPeer(responder);
      for (uint64_t who = t; who < count; who += threads) {
        const Identity self = initiator(seed, who);
        PeerKeys peer{.publicKey = responder};
        if (!precomputeStaticStatic(self, peer)) std::exit(1);
        for (size_t m = who; m < total; m += count) {
          Handshake hs;
          if (!createInitiation(self, peer, hs, uint32_t(m), tai64n(base + int64_t(m) * 1000), msgs[m]))
            std::exit(1);
          macs.addMacs(msgs[m], Clock::now());
          hs.clear();
        }
      }
    });
  for (auto& t : pool) t.join();
  return msgs;
}

int keys(uint64_t count, uint64_t seed) {
  for (uint64_t i = 0; i < count; ++i)
    std::printf("%s\n", base64Encode(initiator(seed, i).publicKey).c_str());
  return 0;
}

int run(const char* hostPort, const char* responderKey, uint64_t count, uint64_t seed, double rate,
        double seconds) {
  const std::string hp = hostPort;
  const auto colon = hp.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, hp.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    std::fprintf(stderr, "dirección no válida: %s\n", hostPort);
    return 2;
  }
  to.sin_port = htons(uint16_t(std::stoi(hp.substr(colon + 1))));
  const auto responder = parseKey(responderKey);
  if (!responder) {
    std::fprintf(stderr, "clave pública no válida\n");
    return 2;
  }
  const size_t total = size_t(rate * seconds);
  const auto msgs = buildInitiations(*responder, count, seed, total);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    return 1;
  }
  timeval tick{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> responses{0}, cookies{0};
  std::thread receiver([&] {
    uint8_t buf[256];
    while (!stop.load()) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == kResponseSize && buf[0] == kTypeResponse) ++responses;
      if (n == kCookieReplySize && buf[0] == kTypeCookieReply) ++cookies;
    }
  });

  // Paced in steps of a fifth of a millisecond: each step sends what is due by then.
  const auto start = Clock::now();
  size_t sent = 0;
  while (sent < total) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t due = std::min(total, size_t(elapsed * rate) + 1);
    for (; sent < due; ++sent) (void)send(fd, msgs[sent].data(), msgs[sent].size(), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the answers still on their way
  stop = true;
  receiver.join();
  close(fd);
  std::printf("offered %zu, responses %llu, cookie replies %llu; per second: offered %.0f, answered %.0f\n",
              total, static_cast<unsigned long long>(responses.load()),
              static_cast<unsigned long long>(cookies.load()), total / took, responses.load() / took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  crypto::init();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "keys" && argc == 4) return keys(std::stoull(argv[2]), std::stoull(argv[3]));
  if (mode == "run" && argc == 8)
    return run(argv[2], argv[3], std::stoull(argv[4]), std::stoull(argv[5]), std::stod(argv[6]),
               std::stod(argv[7]));
  std::fprintf(
      stderr,
      "uso: kavo-handshake-bench keys CUANTOS SEMILLA\n"
      "     kavo-handshake-bench run HOST:PUERTO CLAVE_PÚBLICA CUANTOS SEMILLA POR_SEGUNDO SEGUNDOS\n");
  return 2;
}
