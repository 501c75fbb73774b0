#pragma once
// An in-process network of binds for tests: datagrams sent to an "ip:port" endpoint reach the bind
// listening there, with hooks to drop, duplicate or watch datagrams and to change the source
// address a bind appears to send from (a NAT remapping, for roaming tests).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "net/addr.h"
#include "wg/bind.h"
#include "wg/testing/packet_queue.h"
#include "wg/udp_bind.h"

namespace kavo::wg::testing {

// An address endpoint, as the plain UDP bind's, that counts the device's ClearSrc calls.
class ChannelEndpoint final : public UdpEndpoint {
 public:
  using UdpEndpoint::UdpEndpoint;

  int clearSrcCalls() const { return clears_.load(); }
  void ClearSrc() override { ++clears_; }

 private:
  std::atomic<int> clears_{0};
};

class ChannelBind;

class ChannelNetwork : public std::enable_shared_from_this<ChannelNetwork> {
 public:
  struct Options {
    size_t queueSlots = 4096;
    size_t slotSize = 2048;
    bool blockWhenFull = false;  // true: a full receive queue holds the sender back instead of dropping
    size_t batchSize = 32;
    bool runs = false;  // receive in runs (a RunReceiveFunc), as a coalescing socket does
  };
  static std::shared_ptr<ChannelNetwork> create(Options options);
  static std::shared_ptr<ChannelNetwork> create() { return create(Options{}); }

  // A bind on this network whose address is `ip`.
  std::unique_ptr<ChannelBind> newBind(const net::Addr& ip);

  enum class Verdict { deliver, drop, duplicate };
  struct Datagram {
    net::AddrPort from;  // as the receiver sees it
    net::AddrPort to;
    ByteView bytes;
  };
  // Decides the fate of every datagram; called without the network's lock held.
  using Filter = std::function<Verdict(const Datagram&)>;
  void setFilter(Filter filter);
  // From now on datagrams sent from `real` appear to come from `apparent`, and datagrams sent to
  // `apparent` reach `real` (a NAT that changed its mapping).
  void setApparentAddress(const net::Addr& real, const net::Addr& apparent);
  // Delivers `bytes` to `to` as if `from` had sent it; false when nobody listens there.
  bool inject(const net::AddrPort& from, const net::AddrPort& to, ByteView bytes);
  // Datagrams dropped by the receive queue of the bind listening at `at` (0 if none listens).
  size_t dropped(const net::AddrPort& at);

 private:
  friend class ChannelBind;
  explicit ChannelNetwork(Options options) : options_(options) {}
  void deliver(const net::AddrPort& realFrom, const net::AddrPort& to, std::span<const ByteView> datagrams);
  bool deliverAs(const net::AddrPort& from, const net::AddrPort& to, std::span<const ByteView> datagrams);
  Result<std::pair<std::shared_ptr<PacketQueue>, uint16_t>> listen(const net::Addr& ip, uint16_t port);
  void unlisten(const net::AddrPort& at);

  const Options options_;
  std::mutex mu_;  // guards every field below
  std::map<net::AddrPort, std::shared_ptr<PacketQueue>> listeners_;
  std::map<net::Addr, net::Addr> apparent_;         // real → apparent
  std::map<net::Addr, net::Addr> real_;             // apparent → real
  std::map<net::AddrPort, EndpointPtr> endpoints_;  // one per source, reused for every datagram
  std::shared_ptr<const Filter> filter_;
  uint16_t nextPort_ = 50000;
};

class ChannelBind final : public Bind {
 public:
  ChannelBind(std::shared_ptr<ChannelNetwork> network, net::Addr ip, size_t batch, bool runs);
  ~ChannelBind() override;

  Result<Opened> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return batch_; }

  // The mark last set (for tests of fwmark).
  uint32_t mark() const { return mark_.load(); }

 private:
  const std::shared_ptr<ChannelNetwork> network_;
  const net::Addr ip_;
  const size_t batch_;
  const bool runs_;
  std::atomic<uint32_t> mark_{0};
  std::mutex mu_;  // guards queue_ and port_
  std::shared_ptr<PacketQueue> queue_;
  uint16_t port_ = 0;
};

}  // namespace kavo::wg::testing
