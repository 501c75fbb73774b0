#include "wg/broadcast.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "wg/core.h"
#include "wg/peer.h"

namespace kavo::wg {

bool BroadcastBudget::take(MonoTime now, size_t bytes) {
  std::lock_guard lock(mu_);
  if (started_ && now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    packets_ = std::min(kPacketsPerSecond, packets_ + seconds * kPacketsPerSecond);
    bytes_ = std::min(kBytesPerSecond, bytes_ + seconds * kBytesPerSecond);
  }
  if (!started_ || now > last_) last_ = now;
  started_ = true;
  if (packets_ < 1 || bytes_ < double(bytes)) return false;
  packets_ -= 1;
  bytes_ -= double(bytes);
  return true;
}

bool Broadcast::matches(std::span<const uint8_t> destination) const {
  if (destination.size() != 4) return false;
  return std::any_of(settings_.destinations.begin(), settings_.destinations.end(),
                     [&](const IPv4& d) { return std::equal(d.begin(), d.end(), destination.begin()); });
}

BroadcastCounts Broadcast::counts() const {
  return {sent_.load(std::memory_order_relaxed), received_.load(std::memory_order_relaxed),
          dropped_.load(std::memory_order_relaxed)};
}

void Core::replicateBroadcast(Packet* p, std::vector<std::shared_ptr<Peer>>& touched) {
  const auto& recipients = broadcast.recipients();
  if (recipients.empty()) {
    outPool.put(p);
    return;
  }
  if (!broadcast.budget.take(now(), p->len)) {
    broadcast.countDropped();
    outPool.put(p);
    return;
  }
  // Every recipient but the last gets a copy; the last one takes the packet itself.
  Peer* last = nullptr;
  for (const auto& key : recipients) {
    auto it = peers.find(key);
    if (it == peers.end()) continue;
    if (last) {
      if (Packet* copy = outPool.tryGet()) {
        copy->off = p->off;
        copy->len = p->len;
        copy->unfinished = p->unfinished;
        std::memcpy(copy->data(), p->data(), p->len);
        last->stage({&copy, 1});
      }
    }
    last = it->second.get();
    // A recipient may appear twice in `touched`; sending its staged packets twice is harmless,
    // and cheaper than a search per recipient.
    touched.push_back(it->second);
  }
  if (!last) {
    outPool.put(p);
    return;
  }
  last->stage({&p, 1});
  broadcast.countSent();
}

}  // namespace kavo::wg
