#include "wg/index_table.h"

#include <mutex>

#include "crypto/crypto.h"

namespace kavo::wg {

uint32_t IndexTable::add(std::shared_ptr<Peer> peer) {
  for (;;) {
    uint32_t index = 0;
    (void)crypto::randomBytes({reinterpret_cast<uint8_t*>(&index), sizeof index});
    std::unique_lock lock(mu_);
    if (entries_.contains(index)) continue;
    entries_.emplace(index, Entry{std::move(peer), nullptr});
    return index;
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
