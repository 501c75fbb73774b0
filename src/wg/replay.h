#pragma once
// The receive counter check: a sliding window of 2048 bits over the highest counter seen, so that
// packets reordered by the network are still accepted once and replays never are.

#include <array>
#include <cstdint>

namespace kavo::wg {

class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 2048;
  static constexpr uint64_t kBlockBits = 64;
  // How far behind the highest counter a packet may be: the window less the block being filled.
  static constexpr uint64_t kSize = kBits - kBlockBits;

  // Accepts `counter` (and remembers it) when it was not seen before, is not too old and is below
  // the protocol's limit; false otherwise. Call only for authenticated packets.
  bool accept(uint64_t counter);
  void reset();

 private:
  static constexpr uint64_t kBlocks = kBits / kBlockBits;
  uint64_t last_ = 0;  // highest counter accepted
  std::array<uint64_t, kBlocks> blocks_{};
};

}  // namespace kavo::wg
