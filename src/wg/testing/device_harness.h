#pragma once
// Devices wired together over a ChannelNetwork for in-process tests, with helpers to make inner
// IP packets and to watch the datagrams between the devices.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "wg/device.h"
#include "wg/testing/channel_bind.h"
#include "wg/testing/channel_tun.h"

namespace kavo::wg::testing {

struct KeyPair {
  crypto::Key32 privateKey;
  crypto::Key32 publicKey;
  std::string privateHex() const;
  std::string publicHex() const;
};
KeyPair newKeyPair();

// An IPv4 packet from `src` to `dst` (dotted text) with `payload` bytes of UDP-like filler whose
// first bytes hold `tag`, so a test can tell packets apart.
Bytes ipv4Packet(const std::string& src, const std::string& dst, size_t payload, uint32_t tag = 0);
// The same for IPv6 (a UDP-like payload after the 40-byte header; the tag in its first bytes).
Bytes ipv6Packet(const std::string& src, const std::string& dst, size_t payload, uint32_t tag = 0);
uint32_t packetTag(ByteView packet);  // of either family

using kavo::testing::eventually;

struct TestNode {
  KeyPair keys;
  net::Addr address;     // on the channel network
  uint16_t port = 0;     // listen port
  std::string tunnelIP;  // inner address, owned as /32
  std::shared_ptr<TunChannel> tun;
  std::unique_ptr<Device> device;

  std::string endpoint() const;               // "address:port"
  std::string value(const std::string& key);  // first value of `key` in the dump ("" if none)
};

// Counts and keeps what crosses the network, by message type (1 to 4).
class Watch {
 public:
  struct Seen {
    net::AddrPort from, to;
    Bytes bytes;
  };
  void record(const ChannelNetwork::Datagram& d);
  int count(uint8_t type) const;
  int countTo(uint8_t type, const net::AddrPort& to) const;
  std::vector<Seen> captured(uint8_t type) const;
  void clear();

 private:
  mutable std::mutex mu_;  // guards seen_
  std::vector<Seen> seen_;
};

// Two nodes, A (10.0.0.1:51820, inner 192.168.4.1) and B (10.0.0.2:51820, inner 192.168.4.2),
// each configured with the other as its peer, on a fake clock; each TUN reads from `tunQueues`
// queues.
class NodePair {
 public:
  explicit NodePair(DeviceOptions optionsA = {}, DeviceOptions optionsB = {},
                    ChannelNetwork::Options networkOptions = {}, size_t tunQueues = 1);
  ~NodePair();

  // Moves the clock once both devices' timer threads sleep on it, so that neither is caught between
  // reading the time and going to sleep.
  void advance(Clock::Duration d);

  // Sends one packet from A to B (or B to A) and checks it arrives; true when it did.
  bool sendAndExpect(TestNode& from, TestNode& to, size_t payload = 100, uint32_t tag = 7);

  kavo::testing::FakeClock clock;
  std::shared_ptr<ChannelNetwork> network;
  Watch watch;
  // Decides each datagram's fate after it is recorded (null: deliver). Safe while traffic flows.
  using Fate = std::function<ChannelNetwork::Verdict(const ChannelNetwork::Datagram&)>;
  void setFate(Fate fate);

  TestNode a, b;

 private:
  std::mutex fateMu_;  // guards fate_
  std::shared_ptr<const Fate> fate_;
};

// A node with the device created and keyed but not yet configured with peers or brought up.
TestNode makeNode(const std::shared_ptr<ChannelNetwork>& network, const std::string& address, uint16_t port,
                  const std::string& tunnelIP, DeviceOptions options, size_t tunQueues = 1);
// The configuration lines that make `peer` a peer of another node.
std::string peerConfig(const TestNode& peer, const std::string& extra = "");

}  // namespace kavo::wg::testing
