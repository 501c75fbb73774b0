// JoinedNode's methods, apart from the rig because they assert with GoogleTest.

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "client/testing/engine_rig.h"
#include "proto/control.h"

namespace kavo::client::testing {

Result<void> JoinedNode::make(EngineOptions options) {
  rig.writeConfig(cfg);
  if (!options.clock) options.clock = &clock;
  return rig.make(std::move(options));
}

void JoinedNode::connectOk() {
  const int sleeps = clock.sleeps();
  e().Start();
  ASSERT_TRUE(eventually([&] { return connected(e()); })) << e().Status().Error;
  ASSERT_TRUE(clock.waitForSleeps(sleeps + 1));  // the main loop waits for its first tick
}

int JoinedNode::registrations(net::AddrPort* from) {
  int n = 0;
  net::AddrPort source;
  while (auto d = coord.receiveUdp(std::chrono::milliseconds(20), &source)) {
    if (d->size() < 2 || (*d)[1] != proto::kKindRegistration) continue;
    EXPECT_EQ(d->size(), proto::kRegistrationSize);
    EXPECT_EQ(hexEncode(ByteView(*d).subspan(2)), cfg.Token);
    if (from) *from = source;
    ++n;
  }
  return n;
}

}  // namespace kavo::client::testing
