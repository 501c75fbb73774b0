#include "os/statedir.h"

#include <gtest/gtest.h>

namespace kavo::os {
namespace {

TEST(DefaultStateDir, IsTheSystemStateFolder) {
  EXPECT_EQ(defaultStateDir(), "/var/lib/solvane-vpn");
}

}  // namespace
}  // namespace kavo::os
