#pragma once
// When the main loop sends this node's registration to the server's UDP port, and when it warns
// that the server stays silent. Like FallbackDecision, it does no I/O and has no lock of its own:
// the main loop keeps one per connection, feeds it the time and the state it reads under the
// engine's state lock, and sends and warns itself.

#include <chrono>
#include <optional>

#include "base/clock.h"

namespace kavo::client {

// Once the server answers, a registration this often keeps the NAT mapping alive.
inline constexpr Clock::Duration kUdpKeepaliveEvery = std::chrono::seconds(10);
// The registration repeated over the HTTPS fallback tunnel, which has no NAT mapping to keep.
inline constexpr Clock::Duration kTunnelKeepaliveEvery = std::chrono::seconds(15);

// The server hears this node when it acknowledged a registration less than 30 s ago (three
// keepalive periods: two lost acknowledgements in a row are forgiven). `ackAt` is the time of the
// latest acknowledgement; none when the server has never answered over UDP. The fallback tunnel
// has its own, shorter window (udpWorks, client/fallback_decision.h), so it starts while the
// registrations still go out at the keepalive pace.
bool serverHearsUs(std::optional<Clock::TimePoint> ackAt, Clock::TimePoint now);

class RegistrationDecision {
 public:
  struct Action {
    bool send = false;        // send the registration now (the decision counts it as sent)
    bool warnSilent = false;  // the server has stayed silent too long: show the warning
  };

  // The decision of the main loop's one-second tick: while the server does not hear us, every
  // tick sends, so that a firewall that opens late is noticed quickly; once it does, one
  // registration per kUdpKeepaliveEvery. `connAt` is when the connection was made, `ackAt` as for
  // serverHearsUs.
  Action decide(Clock::TimePoint now, Clock::TimePoint connAt, std::optional<Clock::TimePoint> ackAt);

 private:
  Clock::TimePoint lastSent_{};  // zero: nothing sent on this connection
};

}  // namespace kavo::client
