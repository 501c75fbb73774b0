#include "client/registration_decision.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeardWithin = 30s;      // an acknowledgement this recent means the server hears us
constexpr auto kSilentWarnAfter = 12s;  // warn when the server stays silent this long

}  // namespace

bool serverHearsUs(std::optional<Clock::TimePoint> ackAt, Clock::TimePoint now) {
  return ackAt && now - *ackAt < kHeardWithin;
}

RegistrationDecision::Action RegistrationDecision::decide(Clock::TimePoint now, Clock::TimePoint connAt,
                                                          std::optional<Clock::TimePoint> ackAt) {
  const bool heard = serverHearsUs(ackAt, now);
  Action a;
  // Not heard means no acknowledgement for longer than kSilentWarnAfter too.
  a.warnSilent = !heard && now - connAt > kSilentWarnAfter;
  a.send = !heard || now - lastSent_ >= kUdpKeepaliveEvery;
  if (a.send) lastSent_ = now;
  return a;
}

}  // namespace kavo::client
