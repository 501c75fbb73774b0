#include "wg/index_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include "base/testing/alloc_counter/alloc_counter.h"
#include "wg/keypair.h"

namespace kavo::wg {
namespace {

// The table only keeps and hands back peers, so a test names them with stand-ins it never reads.
class IndexTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<Peer> peer(size_t i) {
    return std::shared_ptr<Peer>(owner_, reinterpret_cast<Peer*>(&slots_[i]));
  }

  IndexTable table_;

 private:
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  std::array<std::max_align_t, 2> slots_{};
};

TEST_F(IndexTableTest, RenewMovesThePeerToAFreshHandshakeIndex) {
  const uint32_t other = *table_.add(peer(1));
  const uint32_t first = *table_.add(peer(0));
  table_.attach(first, std::make_shared<Keypair>(SessionKeys{}, MonoTime{}));
  const uint32_t second = *table_.renew(first, peer(0));

  EXPECT_EQ(table_.lookup(first).peer, nullptr);
  const auto e = table_.lookup(second);
  EXPECT_EQ(e.peer, peer(0));
  EXPECT_EQ(e.keypair, nullptr) << "a renewed index names a handshake, not the old session";
  EXPECT_EQ(table_.lookup(other).peer, peer(1));
}

TEST_F(IndexTableTest, RenewOfAnUnknownIndexAdds) {
  const uint32_t index = *table_.renew(12345, peer(0));
  EXPECT_EQ(table_.lookup(index).peer, peer(0));
}

TEST_F(IndexTableTest, RetriedHandshakesAllocateNothing) {
  uint32_t index = *table_.add(peer(0));
  const uint64_t before = testing::allocations();
  for (int i = 0; i < 1000; ++i) index = *table_.renew(index, peer(0));
  EXPECT_EQ(testing::allocations() - before, 0u);
  EXPECT_EQ(table_.lookup(index).peer, peer(0));
}

}  // namespace
}  // namespace kavo::wg
