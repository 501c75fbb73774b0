// Direct path discovery: signed pings to each online peer's candidate addresses, less and less
// often while none answers; the first address that answers becomes the peer's path, a clearly
// faster one replaces it, and a path that stops answering gives way to the relay again.

#include "client/paths.h"

#include <algorithm>

#include "base/text.h"
#include "crypto/crypto.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingStale = 10s;       // a pending ping older than this is forgotten
constexpr auto kDirectPingEvery = 5s;  // probing of an established direct path
constexpr auto kDirectLost = 16s;      // no pong over the direct path for longer: back to relay
constexpr auto kRewriteEvery = 10s;    // the endpoint is written again at least this often
constexpr auto kSwitchMargin = 2ms;    // how much faster another path must answer to win
constexpr auto kFirstGap = 2s;         // the first wait between pings of unanswering candidates
constexpr auto kLongestGap = 60s;      // the longest, reached by doubling
// Passes run on a 2 s grid and each starts a little after its tick, so a wait of 2 s may read as
// 1.99 s at the next pass: pings this close to their time are sent on that pass.
constexpr auto kDueSlack = 500ms;

std::string relayEndpoint(uint32_t id) {
  return fmt::format("relay:{}", id);
}

}  // namespace

uint64_t randomProbeId() {
  uint8_t b[8] = {};
  (void)crypto::randomBytes(b);  // never fails short of a broken system; a zero id still works
  return loadU64(b);
}

std::vector<net::AddrPort> candidates(const proto::Peer& info, const std::optional<net::AddrPort>& learned) {
  std::vector<net::AddrPort> out;
  auto add = [&out](const net::AddrPort& ap) {
    if (std::find(out.begin(), out.end(), ap) == out.end()) out.push_back(ap);
  };
  auto addText = [&add](std::string_view text) {
    if (auto ap = net::AddrPort::parse(text)) add(net::AddrPort(ap->addr().unmap(), ap->port()));
  };
  addText(info.PublicEP);
  if (learned) add(*learned);
  for (const auto& local : info.LocalEPs) addText(local);
  return out;
}

std::string shortDuration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

bool probeSchedule::take(Clock::TimePoint now, const proto::Peer& info) {
  if (!sameBasis(info)) {
    basis_ = info;
    gap_ = {};
  }
  if (!info.Online) return false;  // offline peers get no pings
  if (gap_ != Clock::Duration{} && now + kDueSlack < last_ + gap_) return false;
  last_ = now;
  gap_ = gap_ == Clock::Duration{} ? Clock::Duration(kFirstGap)
                                   : std::min<Clock::Duration>(2 * gap_, kLongestGap);
  return true;
}

bool probeSchedule::sameBasis(const proto::Peer& info) const {
  return info.Online == basis_.Online && info.PublicEP == basis_.PublicEP &&
         info.LocalEPs == basis_.LocalEPs && info.PubKey == basis_.PubKey && info.Disco == basis_.Disco;
}

PathTable::PathTable(std::function<uint64_t()> newProbeId) : newProbeId_(std::move(newProbeId)) {}

void PathTable::reset(Bytes networkKey) {
  networkKey_ = std::move(networkKey);
  peers_.clear();
  pings_.clear();
}

PathPass PathTable::maintain(Clock::TimePoint now, uint32_t self) {
  PathPass out;
  std::erase_if(pings_, [now](const auto& entry) { return now - entry.second.sent > kPingStale; });

  for (auto& [id, peer] : peers_) {
    if (peer.direct && now - peer.lastPong > kDirectLost) {
      out.notes.push_back(fmt::format("par {}: ruta directa perdida, se usa relay", peer.info.Name));
      peer.direct.reset();
      peer.probes.restart();
    }

    std::vector<net::AddrPort> targets;
    if (!peer.direct) {
      if (peer.probes.take(now, peer.info)) targets = candidates(peer.info, peer.learned);
    } else if (peer.info.Online && now - peer.lastPing >= kDirectPingEvery) {
      targets.push_back(*peer.direct);
    }
    if (!targets.empty()) peer.lastPing = now;
    const Bytes& key = peer.disco.empty() ? networkKey_ : peer.disco;
    for (const auto& target : targets) {
      const uint64_t probe = newProbeId_();
      pings_[probe] = pendingPing{id, target, now};
      out.pings.push_back({proto::BuildDisco(key, proto::kKindPing, self, id, probe), target});
    }

    const std::string desired = peer.direct ? peer.direct->toString() : relayEndpoint(id);
    if (desired != peer.applied || now - peer.appliedAt >= kRewriteEvery) {
      if (desired != peer.applied)
        out.notes.push_back(fmt::format("par {} ({}): ruta -> {}", peer.info.Name, peer.info.IP, desired));
      out.deviceConfig += fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n", peer.hexKey, desired);
      peer.applied = desired;
      peer.appliedAt = now;
    }
  }
  return out;
}

void PathTable::heardFrom(uint32_t peer) {
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.probes.restart();
}

Bytes PathTable::keyFor(uint32_t sender) const {
  auto it = peers_.find(sender);
  return it != peers_.end() && !it->second.disco.empty() ? it->second.disco : networkKey_;
}

std::vector<OutgoingProbe> PathTable::onPing(const proto::Disco& ping, const Bytes& key,
                                             const net::AddrPort& from, Clock::TimePoint now) {
  auto it = peers_.find(ping.from);
  if (it == peers_.end()) return {};  // not in our map: no answer
  std::vector<OutgoingProbe> out;
  out.push_back({proto::BuildDisco(key, proto::kKindPong, ping.to, ping.from, ping.probeId), from});
  peerState& peer = it->second;
  peer.probes.restart();
  if (!peer.direct) {
    // The peer got through from `from`: ping back there at once, since that is the likeliest
    // way through both NATs.
    peer.learned = from;
    const uint64_t probe = newProbeId_();
    pings_[probe] = pendingPing{ping.from, from, now};
    out.push_back({proto::BuildDisco(key, proto::kKindPing, ping.to, ping.from, probe), from});
  }
  return out;
}

std::vector<std::string> PathTable::onPong(const proto::Disco& pong, const net::AddrPort& from,
                                           Clock::TimePoint now) {
  // The peer answers: whatever became of the ping, its candidates deserve the shortest wait again.
  heardFrom(pong.from);
  auto pending = pings_.find(pong.probeId);
  if (pending == pings_.end() || pending->second.peer != pong.from) return {};
  const auto sent = pending->second.sent;
  pings_.erase(pending);
  auto it = peers_.find(pong.from);
  if (it == peers_.end()) return {};
  peerState& peer = it->second;
  const auto rtt = now - sent;
  std::vector<std::string> notes;
  if (!peer.direct || *peer.direct == from || rtt + kSwitchMargin < peer.rtt) {
    if (peer.direct != from)
      notes.push_back(
          fmt::format("par {}: ruta directa encontrada {} ({})", peer.info.Name, from, shortDuration(rtt)));
    peer.direct = from;
    peer.rtt = rtt;
  }
  if (peer.direct == from) peer.lastPong = now;
  return notes;
}

}  // namespace kavo::client
