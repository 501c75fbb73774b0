#pragma once
// The relay: answers registrations and passes forward messages on, for datagrams that reach the
// UDP port and for frames that arrive over a node's HTTPS tunnel.
//
//   'R' (token)            → 'A' with the address the registration came from
//   'F' (token, dst, data) → 'f' (source id, data) to dst: through dst's tunnel when it has one,
//                            else by UDP to the address dst last registered from
//
// Anything else, a token the registry does not know, or a destination outside the sender's
// network is dropped without an answer.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/bytes.h"
#include "net/udp.h"
#include "registry.h"

namespace kavo::coord {

class Relay {
 public:
  Relay(Registry& registry, net::UdpSocket socket);
  ~Relay();

  // Serves the UDP port on a thread of its own until stop().
  void start();
  // Closes the UDP port and every tunnel, and waits until no tunnel thread uses the relay.
  void stop();

  // A tunnel thread announces itself before it uses the relay and leaves when it is done; false
  // once the relay is stopping (the tunnel must then end at once).
  bool enterTunnel(std::shared_ptr<FrameSink> sink);
  void leaveTunnel(const std::shared_ptr<FrameSink>& sink);

  void handleDatagram(ByteView msg, const net::AddrPort& from);
  // A frame from the tunnel of `nodeId`, whose TCP peer is `peer`; answers go to `reply`.
  void handleFrame(uint32_t nodeId, ByteView msg, const net::AddrPort& peer, FrameSink& reply);

 private:
  void deliver(const Route& route, ByteView payload);

  Registry& registry_;
  net::UdpSocket socket_;
  std::thread receiver_;

  std::mutex tunnelsMu_;  // guards tunnels_ and stopping_
  std::condition_variable tunnelsLeft_;
  std::unordered_set<std::shared_ptr<FrameSink>> tunnels_;
  bool stopping_ = false;
};

}  // namespace kavo::coord
