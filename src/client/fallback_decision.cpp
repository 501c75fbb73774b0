#include "client/fallback_decision.h"

#include <chrono>

namespace kavo::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kUdpFresh = 25s;          // an acknowledgement this recent means UDP works
constexpr auto kEarliestStart = 6s;      // after connecting, UDP gets this long to answer first
constexpr auto kUdpBeforeClose = 30s;    // UDP must work this long before the tunnel closes
constexpr auto kFirstWait = 2s;          // before the next attempt; also after a session that was up
constexpr auto kWaitDoublesBelow = 60s;  // so the longest wait is 64 s

}  // namespace

bool udpWorks(std::optional<Clock::TimePoint> ackAt, Clock::TimePoint now) {
  return ackAt && now - *ackAt < kUdpFresh;
}

FallbackDecision::Action FallbackDecision::decide(Clock::TimePoint now, Clock::TimePoint connAt,
                                                  std::optional<Clock::TimePoint> ackAt) {
  const bool works = udpWorks(ackAt, now);
  if (!works)
    udpOKSince_ = {};
  else if (udpOKSince_ == Clock::TimePoint{})
    udpOKSince_ = now;
  Action a;
  a.start = !works && !running_ && now - connAt > kEarliestStart && now > retryAt_;
  if (a.start) running_ = true;
  a.stop = running_ && up_ && works && now - udpOKSince_ > kUdpBeforeClose;
  return a;
}

void FallbackDecision::reset() {
  udpOKSince_ = {};
  retryAt_ = {};
  backoff_ = {};
  err_.clear();
}

void FallbackDecision::sessionUp() {
  up_ = true;
  err_.clear();
}

void FallbackDecision::attemptEnded(Clock::TimePoint now, std::optional<std::string> err) {
  const bool wasUp = up_;
  running_ = false;
  up_ = false;
  if (wasUp || backoff_ == Clock::Duration{})
    backoff_ = kFirstWait;
  else if (backoff_ < kWaitDoublesBelow)
    backoff_ *= 2;
  retryAt_ = now + backoff_;
  if (err) err_ = std::move(*err);
}

}  // namespace kavo::client
