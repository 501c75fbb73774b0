#pragma once
// The node's transport under the WireGuard device. One IPv4 UDP socket carries three kinds of
// traffic: WireGuard datagrams sent straight to a peer's address (directEP), WireGuard datagrams
// relayed through the coordination server inside forward and delivery messages (relayEP, written
// "relay:<node id>" in the device configuration), and control messages (acknowledgements and path
// probes), which go to the engine's control callback and never to WireGuard.
//
// While the HTTPS fallback tunnel is up (setTCP), relayed datagrams leave through the tunnel
// instead of the socket, and deliveries that arrive through it (deliverTCP) reach the device
// through the second receive function that Open returns.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/shared_mutex.h"
#include "client/config.h"
#include "client/frame_queue.h"
#include "client/relay_form.h"
#include "net/addr.h"
#include "net/udp.h"
#include "proto/control.h"
#include "wg/bind.h"
#include "wg/endpoint.h"

namespace kavo::client {

class tcpLink;
class heardPeers;
struct engineCounters;

// A peer reached at its own UDP address.
class directEP final : public wg::Endpoint {
 public:
  explicit directEP(net::AddrPort ap) : ap_(std::move(ap)) {}

  const net::AddrPort& ap() const { return ap_; }

  void ClearSrc() override {}
  std::string DstToString() const override { return ap_.toString(); }
  // The address bytes (IPv6: 16 bytes and the zone text), then the port little-endian.
  std::vector<uint8_t> DstToBytes() const override;
  wg::IP DstIP() const override;
  std::string SrcToString() const override { return {}; }
  wg::IP SrcIP() const override { return {}; }

 private:
  const net::AddrPort ap_;
};

// A peer reached through the server's relay, named by its node id.
class relayEP final : public wg::Endpoint {
 public:
  explicit relayEP(uint32_t id) : id_(id) {}

  uint32_t id() const { return id_; }

  void ClearSrc() override {}
  std::string DstToString() const override { return "relay:" + std::to_string(id_); }
  std::vector<uint8_t> DstToBytes() const override;
  // 240.x.y.z from the low 24 bits of the id: every relayed peer gets an address of its own for
  // the device's per-source handshake limit, although all of them arrive from the server.
  wg::IP DstIP() const override;
  std::string SrcToString() const override { return {}; }
  wg::IP SrcIP() const override { return {}; }

 private:
  const uint32_t id_;
};

// Receives every control message other than a delivery, with its source, on the UDP receive
// thread. The bytes are only valid during the call.
using ControlFunc = std::function<void(ByteView datagram, const net::AddrPort& from)>;

// The largest forward message: the largest frame or UDP payload there is.
inline constexpr size_t kMaxForwardMessage = 65535;

// A forward message in two parts that leave as one datagram: the header of the relay form in use
// (199, 'F', token, destination id; or 199, 'T', node id, counter, destination id, MAC) and the
// WireGuard datagram where it lies, its end cut so that the whole fits kMaxForwardMessage.
struct forwardParts {
  ByteView header;
  ByteView payload;
};
forwardParts forwardMessage(relayForm::batch& form, uint32_t dst, ByteView datagram,
                            std::span<uint8_t, relayForm::kMaxForwardHeader> header);

class muxBind final : public wg::Bind {
 public:
  static constexpr size_t kTunnelQueueFrames = 1024;
  // Relayed datagrams sent with one system call, at most.
  static constexpr size_t kMaxRelayBatch = 64;
  static constexpr int kSocketBufferBytes = 4 << 20;

  // `port` is the port to bind when Open is asked for port 0 (0: any); `onCtrl` may be empty.
  muxBind(uint16_t port, ControlFunc onCtrl);
  ~muxBind() override;

  // The server's IPv4 UDP address and this node's token, used by every relayed send and to
  // recognise deliveries. Called once, before the device opens the transport.
  void setServer(net::AddrPort server, const NodeToken& token);
  // The server address given to setServer; null before.
  std::shared_ptr<const net::AddrPort> server() const { return server_.load(); }
  // How relayed sends and registrations speak to the server (made by setServer); null before.
  std::shared_ptr<relayForm> relay() const { return relay_.load(); }

  // Sends one datagram from the transport's socket (registrations, probes). Closed: errClosed.
  Result<void> sendRaw(ByteView datagram, const net::AddrPort& to);
  // The port bound by the last Open (before any: the port given at construction).
  uint16_t localPort();

  // Queues a frame that arrived through the tunnel for the tunnel receive function, copying it,
  // when it is a delivery with a datagram in it (proto::ParseDelivery, at least 7 bytes); any other
  // frame is dropped, and so is a delivery when 1024 frames already wait.
  void deliverTCP(ByteView frame);
  // Installs the tunnel's link (relayed sends go through it) or, with null, removes it.
  void setTCP(std::shared_ptr<tcpLink> link) { tcp_.store(std::move(link)); }
  std::shared_ptr<tcpLink> tcp() const { return tcp_.load(); }
  // Where handshakes and relayed sends are counted (null: nowhere, the default). Called once,
  // before the device opens the transport; read without a lock afterwards.
  void countInto(std::shared_ptr<engineCounters> counters) { counters_ = std::move(counters); }
  // Where the peers whose WireGuard data arrives through the relay are noted (null: nowhere, the
  // default). Called once, before the device opens the transport; read without a lock afterwards.
  void noteHeardInto(std::shared_ptr<heardPeers> heard) { heard_ = std::move(heard); }

  // wg::Bind. After Close, both receive functions and every send return wg::errClosed.
  Result<wg::Opened> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> datagrams, const wg::Endpoint& to) override;
  // Relayed datagrams for several nodes go to the server in one system call when UDP carries them.
  void SendEach(std::span<wg::Outgoing> out) override;
  // "relay:<id>" (id decimal, 32 bits) or an address and port ("1.2.3.4:5", "[v6]:5").
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override;
  // As many datagrams per call as the socket takes in one system call (1 where it has no batch call).
  size_t BatchSize() const override { return std::min(net::UdpSocket::batchSize(), kMaxRelayBatch); }

 private:
  // Fired by Close; one per Open, so that the receive functions of an earlier open stay closed.
  struct closingSignal {
    std::atomic<bool> fired{false};
  };

  struct udpReceiver;
  class runReceiver;
  // What a received datagram is for the device: a WireGuard datagram from its source's direct
  // endpoint, or one relayed by the node `id` behind a delivery header of `skip` bytes; or nothing
  // (a control message, given to onCtrl_ here, or a delivery that is dropped).
  struct forDevice {
    enum class Kind : uint8_t { none, direct, relayed };
    Kind kind = Kind::none;
    uint32_t id = 0;
    size_t skip = 0;
  };

  // Per-datagram receive, where the socket does not coalesce.
  wg::ReceiveFunc makeReceive(net::UdpReader reader);
  // Receive of whole runs where it does (muxbind_runs.cpp).
  wg::RunReceiveFunc makeRunReceive(net::UdpSocket conn, net::UdpReader reader);
  // Whether `from` (unmapped) is the server's exact address and port.
  bool fromServer(const net::AddrPort& from) const;
  // Sorts one datagram from `from` (unmapped); `server` tells whether that is the server.
  forDevice sortDatagram(ByteView datagram, const net::AddrPort& from, bool server);
  wg::ReceiveFunc makeTCPReceive(std::shared_ptr<closingSignal> closing);
  // A copy of the open socket's handle; none while closed.
  std::optional<net::UdpSocket> openConn();
  // Counts what the device sends (handshake responses, relayed datagrams) and receives.
  void count(std::span<const std::span<const uint8_t>> datagrams, bool relayed);
  // Counts a datagram `d` that is handed to the device, and notes a relayed one's sender.
  void countReceived(ByteView datagram, const forDevice& d);
  Result<void> sendRelay(const net::UdpSocket& conn, std::span<const std::span<const uint8_t>> datagrams,
                         uint32_t dst);
  // Sends `n` datagrams to the server over UDP, each in its forward message; `item(i)` gives the
  // i-th as a pair of destination node id and datagram.
  template <class Item>
  Result<void> sendForwards(const net::UdpSocket& conn, size_t n, Item item);

  const ControlFunc onCtrl_;
  frameQueue tcpIn_{kTunnelQueueFrames};

  SharedMutex mu_;  // guards conn_, port_ and closing_; never held across socket I/O
  std::optional<net::UdpSocket> conn_;
  uint16_t port_;
  std::shared_ptr<closingSignal> closing_;

  // Read on every relayed send and delivery, without a lock.
  std::atomic<std::shared_ptr<const net::AddrPort>> server_;
  std::atomic<std::shared_ptr<relayForm>> relay_;
  std::atomic<std::shared_ptr<tcpLink>> tcp_;
  // Set by countInto and noteHeardInto before the device opens the transport, then only read.
  std::shared_ptr<engineCounters> counters_;
  std::shared_ptr<heardPeers> heard_;
};

std::shared_ptr<muxBind> newMuxBind(uint16_t port, ControlFunc onCtrl);

}  // namespace kavo::client
