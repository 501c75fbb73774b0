#include "base/replay_window.h"

#include <algorithm>

namespace kavo {

bool ReplayWindow::accept(uint64_t counter) {
  if (counter >= limit_) return false;
  const uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    // Moving forward: clear the blocks the window slides over (at most all of them).
    const uint64_t lastBlock = last_ / kBlockBits;
    const uint64_t steps = std::min(block - lastBlock, kBlocks);
    for (uint64_t i = 1; i <= steps; ++i) blocks_[(lastBlock + i) % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kSize) {
    return false;
  }
  uint64_t& bits = blocks_[block % kBlocks];
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  if (bits & bit) return false;
  bits |= bit;
  return true;
}

void ReplayWindow::reset() {
  last_ = 0;
  blocks_.fill(0);
}

}  // namespace kavo
