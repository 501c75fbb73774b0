#pragma once
// A receive counter check: a sliding window of 2048 bits over the highest counter seen, so that
// messages reordered by the network are still accepted once and replays never are. WireGuard's
// transport data uses it (wg/replay.h), and so does the relay for the authenticated messages of
// each node.

#include <array>
#include <cstdint>

namespace kavo {

class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 2048;
  static constexpr uint64_t kBlockBits = 64;
  // How far behind the highest counter a message may be: the window less the block being filled.
  static constexpr uint64_t kSize = kBits - kBlockBits;

  // Counters from `limit` on are always refused.
  explicit ReplayWindow(uint64_t limit = UINT64_MAX) : limit_(limit) {}

  // Accepts `counter` (and remembers it) when it was not seen before, is not too old and is below
  // the limit; false otherwise. Call only for authenticated messages.
  bool accept(uint64_t counter);
  void reset();

 private:
  static constexpr uint64_t kBlocks = kBits / kBlockBits;
  uint64_t limit_;
  uint64_t last_ = 0;  // highest counter accepted
  std::array<uint64_t, kBlocks> blocks_{};
};

}  // namespace kavo
