#include "wg/replay.h"

#include <gtest/gtest.h>

#include "wg/messages.h"

namespace kavo::wg {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  constexpr uint64_t W = ReplayWindow::kSize;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"zero first, then again", {{0, true}, {0, false}}},
      {"in order", {{0, true}, {1, true}, {2, true}, {1, false}}},
      {"reordered inside the window", {{10, true}, {5, true}, {7, true}, {5, false}, {11, true}}},
      {"exactly the window behind", {{W + 5, true}, {5, true}, {4, false}}},
      {"jump over the whole window",
       {{3, true}, {3 + 3 * W, true}, {3 + 2 * W - 1, false}, {3 + 2 * W, true}, {3 + 3 * W - 1, true}}},
      {"block boundaries", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}, {65, true}}},
      {"a gap then the gap filled", {{100, true}, {1000, true}, {500, true}, {500, false}, {999, true}}},
      {"the protocol's limit", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}}},
      {"beyond the limit from the start", {{UINT64_MAX, false}, {0, true}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(w.accept(c.steps[i].counter), c.steps[i].accepted) << c.name << ", step " << i;
  }
}

TEST(ReplayWindow, SlidingForwardForgetsOldBitsOfReusedBlocks) {
  // After sliding by most of the window, the blocks that come round again must start empty, while
  // counters still inside the window keep their bits.
  ReplayWindow w;
  for (uint64_t c = 0; c < 4000; ++c) ASSERT_TRUE(w.accept(c));
  for (uint64_t c = 4000 - ReplayWindow::kSize; c < 4000; ++c) EXPECT_FALSE(w.accept(c)) << c;
  EXPECT_FALSE(w.accept(4000 - ReplayWindow::kSize - 1));
  EXPECT_TRUE(w.accept(4000 + 1500));
  EXPECT_TRUE(w.accept(4000 + 100)) << "never seen, inside the window";
}

}  // namespace
}  // namespace kavo::wg
