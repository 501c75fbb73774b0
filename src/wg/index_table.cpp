#include "wg/index_table.h"

#include <mutex>
#include <utility>

#include "crypto/crypto.h"

namespace kavo::wg {

Result<uint32_t> IndexTable::draw() {
  // Without random bytes every draw would be the same number and add would look for a free one
  // for ever.
  uint32_t index = 0;
  if (auto r = crypto::randomBytes({reinterpret_cast<uint8_t*>(&index), sizeof index}); !r) return r.error();
  return index;
}

Result<uint32_t> IndexTable::add(std::shared_ptr<Peer> peer) {
  for (;;) {
    const auto index = draw();
    if (!index) return index.error();
    std::unique_lock lock(mu_);
    if (entries_.try_emplace(*index, Entry{peer, nullptr}).second) return *index;
  }
}

Result<uint32_t> IndexTable::renew(uint32_t old, std::shared_ptr<Peer> peer) {
  Entry gone;  // released after the lock
  auto index = draw();
  if (!index) {
    remove(old);
    return index.error();
  }
  std::unique_lock lock(mu_);
  auto node = entries_.extract(old);
  if (node.empty()) {
    lock.unlock();
    return add(std::move(peer));
  }
  gone = std::exchange(node.mapped(), Entry{std::move(peer), nullptr});
  for (;;) {
    node.key() = *index;
    auto placed = entries_.insert(std::move(node));
    if (placed.inserted) return *index;
    node = std::move(placed.node);
    index = draw();                    // a collision is all but never, so this draw under the lock is too
    if (!index) return index.error();  // the extracted entry of `old` goes with `node`
  }
}

void IndexTable::attach(uint32_t index, std::shared_ptr<Keypair> keypair) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(index); it != entries_.end()) it->second.keypair = std::move(keypair);
}

void IndexTable::remove(uint32_t index) {
  Entry gone;  // released after the lock
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(index); it != entries_.end()) {
    gone = std::move(it->second);
    entries_.erase(it);
  }
}

IndexTable::Entry IndexTable::lookup(uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(index);
  return it == entries_.end() ? Entry{} : it->second;
}

}  // namespace kavo::wg
