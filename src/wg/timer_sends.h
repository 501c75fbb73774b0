#pragma once
// The handshake initiations that the timer thread sends during one wake, gathered and handed to
// the Bind in one call: the retries of many silent peers fall due together, and behind a relay
// they all go to one address, where the Bind can send them with one system call. Each datagram
// keeps its bytes and its endpoint, and a peer's datagrams keep their order: whatever else the
// thread sends for a peer goes out only after what is gathered here.
//
// A TimerSends belongs to one thread and is installed on it for its life; Peer::sendDatagram on
// that thread gathers into it (see gathering()).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "wg/bind.h"
#include "wg/messages.h"

namespace kavo::wg {

class Peer;

class TimerSends {
 public:
  static constexpr size_t kMax = 64;  // gathered datagrams; one more sends the lot first

  explicit TimerSends(Bind& bind);
  ~TimerSends();  // sends what is left
  TimerSends(const TimerSends&) = delete;
  TimerSends& operator=(const TimerSends&) = delete;

  // The instance installed on the calling thread, or null.
  static TimerSends* gathering();

  // Keeps a copy of `datagram` for `to`; false when it is too large to keep (send it at once).
  bool add(std::shared_ptr<Peer> peer, std::span<const uint8_t> datagram, EndpointPtr to);
  // Sends what is gathered; each peer counts what it sent.
  void flush();

 private:
  struct Entry {
    std::shared_ptr<Peer> peer;
    EndpointPtr to;
    std::array<uint8_t, kInitiationSize> bytes;
    size_t size = 0;
  };
  Bind& bind_;
  std::array<Entry, kMax> entries_;
  std::array<Outgoing, kMax> out_;
  size_t count_ = 0;
  TimerSends* previous_;
};

}  // namespace kavo::wg
