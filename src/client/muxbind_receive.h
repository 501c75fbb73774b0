#pragma once
// What muxBind's two UDP receive functions (per datagram, muxbind.cpp; by runs, muxbind_runs.cpp)
// share.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "client/muxbind.h"
#include "net/addr.h"
#include "net/errors.h"
#include "wg/endpoint.h"

namespace kavo::client {

// A socket error that only reports an earlier datagram's fate (an ICMP message turned into a
// connection reset, for instance): the socket itself is fine, so the read is tried again.
inline bool isTransientNetworkError(const Error& e) {
  return errorAs<net::OsError>(e) != nullptr && !errorIs(e, net::errTimeout);
}

// The endpoints a receive function hands the device: one immutable object per source, reused for
// every datagram from it, so that receiving allocates nothing in the steady state. Used by one
// receive thread only.
template <class Key, class EP>
class endpointCache {
 public:
  const wg::EndpointPtr& get(const Key& key) {
    auto it = eps_.find(key);
    if (it != eps_.end()) return it->second;
    // A flood of sources empties the cache rather than grow it without end.
    if (eps_.size() >= kMaxCached) eps_.clear();
    return eps_.emplace(key, std::make_shared<EP>(key)).first->second;
  }

 private:
  static constexpr size_t kMaxCached = 4096;
  std::unordered_map<Key, wg::EndpointPtr> eps_;
};

struct receivedEndpoints {
  endpointCache<net::AddrPort, directEP> directs;
  endpointCache<uint32_t, relayEP> relays;
};

}  // namespace kavo::client
