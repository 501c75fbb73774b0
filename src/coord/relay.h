#pragma once
// The relay: answers registrations and passes forward messages on, for datagrams that reach the
// UDP port and for frames that arrive over a node's HTTPS tunnel.
//
//   'R' (token)            → 'A' with the address the registration came from
//   'F' (token, dst, data) → 'f' (source id, data) to dst: through dst's tunnel when it has one,
//                            else by UDP to the address dst last registered from
//   'S', 'T'               → the same for the authenticated forms (proto/relay_auth.h): the node
//                            id with a MAC under its relay key and a counter, taken once
//
// Anything else, a token the registry does not know, a MAC that does not check, a counter seen
// before, a destination outside the sender's network, a form the server's options turn off
// ('S' and 'T' without relayAuth, 'R' and 'F' with relayAuthOnly) is dropped without an answer.
//
// Several threads serve the one UDP port, which is bound by several sockets (four per thread); the
// system gives each sender's datagrams always to the same socket. The threads share the sockets:
// each takes whichever socket has datagrams waiting, has it alone while it relays one batch, and
// puts it back behind the others that wait. So one node's traffic keeps its order, the load
// spreads over the threads however the senders fall on the sockets, and a busy sender takes its
// turn with the others instead of holding a thread. A thread takes a batch of datagrams per system
// call and sends its answers in batches; a delivery is built in place over the forward message it
// came in, so relaying allocates nothing per datagram.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "coord/registry.h"
#include "coord/relay_tokens.h"
#include "net/udp.h"

namespace kavo::coord {

class Relay {
 public:
  // The sockets of the UDP port, four per receive thread for `threads` threads (0: one per core,
  // at most 4) where the port can be shared, else one. Port 0 binds a port the system picks.
  static Result<std::vector<net::UdpSocket>> bindPort(const net::AddrPort& local, size_t threads = 0);

  // Serves `sockets` (all bound to the same port) with `threads` receive threads (0: one per
  // core, at most 4; never more than there are sockets).
  Relay(Registry& registry, std::vector<net::UdpSocket> sockets, size_t threads = 0);
  ~Relay();

  // Serves the UDP port until stop().
  void start();
  // Closes the UDP port and every tunnel, and waits until no tunnel thread uses the relay.
  void stop();

  // A tunnel is admitted while its upgrade is answered, before the thread that will run it exists:
  // the ticket holds the relay alive (stop() waits for every ticket) until that thread has let it
  // go, however far it got. Null once the relay is stopping.
  using TunnelTicket = std::shared_ptr<void>;
  TunnelTicket admitTunnel();

  // A tunnel thread announces itself before it uses the relay and leaves when it is done; false
  // once the relay is stopping (the tunnel must then end at once).
  bool enterTunnel(std::shared_ptr<FrameSink> sink);
  void leaveTunnel(const std::shared_ptr<FrameSink>& sink);

  // What a thread (or a tunnel) remembers of the credentials it checked.
  struct credentials {
    explicit credentials(Registry& registry) : tokens(registry), keys(registry) {}
    tokenCache tokens;
    relayKeyCache keys;
  };
  // One tunnel's state for handleFrame.
  struct tunnelState {
    explicit tunnelState(Registry& registry) : creds(registry) {}
    credentials creds;
  };
  // A frame from the tunnel of `nodeId`, whose TCP peer is `peer`; answers go to `reply`. A
  // forward message is turned into its delivery in place, so `msg` is changed.
  void handleFrame(uint32_t nodeId, std::span<uint8_t> msg, const net::AddrPort& peer, FrameSink& reply,
                   tunnelState& state);
  Registry& registry() { return registry_; }

  // A receive thread's handling of datagrams without its socket (for fuzzing): `handle` takes one
  // datagram as if it came from `from`, through the thread's token cache and the registry, and
  // returns what the thread would send by UDP. Deliveries through tunnels go to the tunnels.
  class datagramProbe;

 private:
  struct worker;
  // A registration or forward message whose credential checked.
  struct checked {
    bool registration = false;
    uint32_t node = 0;
    std::optional<Registry::Counter> counter;  // authenticated forms only
    uint32_t dst = 0;                          // forward only
    size_t header = 0;                         // forward only: the bytes before the datagram
  };
  std::optional<checked> check(ByteView msg, credentials& creds);
  struct port;
  void serve(worker& w);
  void serveBatch(port& p, worker& w);
  void handleDatagram(worker& w, std::span<uint8_t> msg, const net::AddrPort& from);
  void sendQueued(const net::UdpSocket& socket, worker& w);

  Registry& registry_;
  std::vector<net::UdpSocket> sockets_;  // set at construction; handles shared with the threads
  const size_t threads_;
  // Set by start(), read by the threads, released by stop() after they are gone: the sockets
  // with their readers (each used by one thread at a time, as the epoll set hands them out), the
  // epoll set of the sockets that have datagrams waiting, and the event that stops the threads.
  std::vector<std::unique_ptr<port>> ports_;
  int ready_ = -1;
  int stopWake_ = -1;
  std::vector<std::thread> receivers_;

  std::mutex tunnelsMu_;  // guards tunnels_, tickets_ and stopping_
  std::condition_variable tunnelsLeft_;
  std::unordered_set<std::shared_ptr<FrameSink>> tunnels_;
  size_t tickets_ = 0;  // admitted tunnels whose thread has not yet let the relay go
  bool stopping_ = false;
};

class Relay::datagramProbe {
 public:
  struct sent {
    ByteView msg;  // valid until the next call
    net::AddrPort to;
  };
  explicit datagramProbe(Relay& relay);
  ~datagramProbe();
  std::vector<sent> handle(std::span<uint8_t> msg, const net::AddrPort& from);

 private:
  Relay& relay_;
  std::unique_ptr<worker> w_;
};

}  // namespace kavo::coord
