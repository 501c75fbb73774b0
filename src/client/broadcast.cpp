#include "client/broadcast.h"

#include <algorithm>

#include "base/encoding.h"

namespace kavo::client {

net::Addr broadcastAddress(const net::Prefix& prefix) {
  // A /31 holds two hosts and no broadcast address (RFC 3021), a /32 one host.
  if (!prefix.valid() || !prefix.addr().is4() || prefix.bits() > 30) return {};
  const uint32_t hostBits = prefix.bits() == 0 ? ~0u : (1u << (32 - prefix.bits())) - 1;
  return net::Addr::v4(prefix.addr().v4Number() | hostBits);
}

wg::BroadcastSettings broadcastSettings(const net::Prefix& prefix,
                                        const std::map<uint32_t, peerState>& peers) {
  wg::BroadcastSettings s;
  if (auto last = broadcastAddress(prefix); last.valid()) s.destinations.push_back(last.as4());
  const wg::IPv4 limited{255, 255, 255, 255};
  if (std::find(s.destinations.begin(), s.destinations.end(), limited) == s.destinations.end())
    s.destinations.push_back(limited);
  for (const auto& [id, peer] : peers) {
    if (!peer.info.Online) continue;
    auto key = hexDecode(peer.hexKey);
    if (!key || key->size() != 32) continue;
    crypto::Key32 k;
    std::copy(key->begin(), key->end(), k.begin());
    s.recipients.push_back(k);
  }
  return s;
}

}  // namespace kavo::client
