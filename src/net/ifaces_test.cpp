#include "net/ifaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavo::net {
namespace {

TEST(Interfaces, ListsLoopbackWithItsAddress) {
  auto list = interfaces();
  ASSERT_TRUE(list) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(), [](const Interface& i) { return i.loopback; });
  ASSERT_NE(lo, list->end()) << "no loopback interface";
  EXPECT_TRUE(lo->up);
  EXPECT_FALSE(lo->pointToPoint);
  EXPECT_GT(lo->index, 0);
  auto v4 = std::find_if(lo->addrs.begin(), lo->addrs.end(), [](const Prefix& p) { return p.addr().is4(); });
  ASSERT_NE(v4, lo->addrs.end());
  EXPECT_EQ(v4->toString(), "127.0.0.1/8");
  // Names are unique: several addresses of one interface come back as one entry.
  for (auto i = list->begin(); i != list->end(); ++i)
    EXPECT_EQ(
        std::count_if(list->begin(), list->end(), [&](const Interface& j) { return j.name == i->name; }), 1)
        << i->name;
}

}  // namespace
}  // namespace kavo::net
