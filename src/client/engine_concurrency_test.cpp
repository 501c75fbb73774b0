// The engine's locking under load: status readers on several threads while joins, leaves and the
// main loop change the state. Meant to run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/testing/engine_rig.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::FakeCoord;
using testing::randomKey;
using testing::SteppingClock;

TEST(EngineConcurrency, JoinStatusAndLeaveRepeatedly) {
  FakeCoord coord;
  ASSERT_TRUE(coord.ok());
  coord.setJoinResponse({5, "10.77.0.5", "10.77.0.0/16", std::string(32, 'c'), 0, "oficina"});
  auto m = coord.netMap();
  proto::Peer peer;
  peer.ID = 2;
  peer.PubKey = randomKey();
  peer.IP = "10.77.0.2";
  peer.Online = true;
  m.Peers = {peer};
  coord.setNetMap(m);

  SteppingClock clock;
  EngineRig rig;
  ASSERT_TRUE(rig.make({.clock = &clock}));
  Engine& e = rig.engine();

  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto st = e.Status();
        EXPECT_TRUE(st.State == kStateDisconnected || st.State == kStateConnecting ||
                    st.State == kStateConnected)
            << st.State;
        (void)e.IsJoined(coord.url(), "oficina");
        (void)e.PanelHash();
        ++snapshots;
      }
    });
  }
  // The main loop's timers run fast: a second of its time every few milliseconds.
  threads.emplace_back([&] {
    while (!stop) {
      clock.advance(1s);
      std::this_thread::sleep_for(2ms);
    }
  });

  for (int round = 0; round < 5; ++round) {
    auto joined = e.Join(coord.url(), "oficina", "secreto", "", round % 2 == 0);
    ASSERT_TRUE(joined) << joined.error().message();
    ASSERT_TRUE(e.SetPanelHash(fmt::format("$2a$10$ronda{}", round)));
    e.Start();  // already connected: the retry task ends at once
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(e.Leave());
  }
  stop = true;
  threads.clear();
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_GT(coord.count("/api/netmap"), 5) << "the loop polled while readers ran";
  EXPECT_EQ(e.Status().State, kStateDisconnected);
}

}  // namespace
}  // namespace kavo::client
