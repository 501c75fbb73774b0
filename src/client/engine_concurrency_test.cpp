// The engine's locking under load: status readers on several threads while joins, leaves and the
// main loop change the state, and membership operations that overlap. Meant to run under
// ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/engine_rig.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::eventually;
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
        EXPECT_TRUE(st.State == "desconectado" || st.State == "conectando" || st.State == "conectado")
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
  EXPECT_EQ(e.Status().State, "desconectado");
}

// An engine on a stand-in server whose answers the test can hold. The clock stands still, so
// the main loops and the retry move only when the test says.
struct RaceNode {
  Engine& e() { return rig.engine(); }

  FakeCoord coord;
  SteppingClock clock;
  EngineRig rig;  // destroyed first: the engine uses the clock and the server
};

// One operation of a race: what it does, and the token config.json holds after it succeeds ("" for
// none). Start and the loop's reconnect report to nobody, so they never count as the last success.
struct MembershipOp {
  const char* what;
  std::function<Result<void>(RaceNode&)> run;
  std::string leaves;
  bool reports = true;
};

MembershipOp joinOp(const char* network, std::string token) {
  return {network,
          [network](RaceNode& n) { return n.e().Join(n.coord.url(), network, "secreto", "", false); },
          std::move(token)};
}

// The server moves the node to a new address; the next map poll starts the reconnect.
Result<void> moveAddress(RaceNode& n) {
  auto m = n.coord.netMap();
  m.Self.IP = "10.77.0.9";
  n.coord.setNetMap(m);
  if (!n.clock.waitForSleeps(1)) return Error("the main loop does not wait for its tick");
  const int polls = n.coord.count("/api/netmap");
  n.clock.advance(3s);
  if (!eventually([&] { return n.coord.count("/api/netmap") > polls; })) return Error("no map poll");
  return {};
}

TEST(EngineConcurrency, OverlappingMembershipOperationsEndAsTheLastOneLeftThem) {
  const std::string tokenA(32, 'a'), tokenB(32, 'b');
  const MembershipOp leave{"leave", [](RaceNode& n) { return n.e().Leave(); }, ""};
  const MembershipOp start{"start",
                           [](RaceNode& n) {
                             n.e().Start();
                             return Result<void>();
                           },
                           "", false};
  const MembershipOp reconnect{"the loop's reconnect", moveAddress, "", false};
  struct Case {
    const char* name;
    bool connected;    // the engine is connected on its first membership before the race
    const char* held;  // the path whose answer the server holds while the second operation begins
    MembershipOp first, second;
  } cases[] = {
      {"a leave answered slowly, then a join", true, "/api/leave", leave, joinOp("b", tokenB)},
      {"a join answered slowly, then another join", true, "/api/join", joinOp("a", tokenA),
       joinOp("b", tokenB)},
      {"a join answered slowly, then the start-up retry", false, "/api/join", joinOp("b", tokenB), start},
      {"a leave answered slowly, then the loop's reconnect", true, "/api/leave", leave, reconnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaceNode node;
    FakeCoord& coord = node.coord;
    ASSERT_TRUE(coord.ok());
    coord.setJoinResponse({5, "10.77.0.5", "10.77.0.0/16", tokenA, 0, "oficina"}, "a");
    coord.setJoinResponse({6, "10.77.0.6", "10.77.0.0/16", tokenB, 0, "oficina"}, "b");
    node.rig.writeConfig(EngineRig::joinedConfig(coord));
    ASSERT_TRUE(node.rig.make({.clock = &node.clock}));
    Engine& e = node.e();
    if (c.connected) {
      e.Start();
      ASSERT_TRUE(eventually([&] { return testing::connected(e); }));
    }

    std::mutex mu;
    std::vector<std::string> finished;  // the reporting operations in the order they returned
    auto run = [&](const MembershipOp& op) {
      auto r = op.run(node);
      EXPECT_TRUE(r) << op.what << ": " << r.error().message();
      std::lock_guard lock(mu);
      if (op.reports) finished.push_back(op.what);
    };
    coord.hold(c.held);
    std::jthread first([&] { run(c.first); });
    ASSERT_TRUE(coord.waitHeld(c.held));
    std::jthread second([&] { run(c.second); });
    std::this_thread::sleep_for(200ms);  // time for the second to get as far as it can
    coord.release(c.held);
    first.join();
    second.join();
    std::this_thread::sleep_for(200ms);  // time for a task they started to do its work

    // One at a time, in the order they were called; the end is what the last one left.
    std::vector<std::string> want;
    for (const auto* op : {&c.first, &c.second})
      if (op->reports) want.push_back(op->what);
    EXPECT_EQ(finished, want);
    const MembershipOp& last = c.second.reports ? c.second : c.first;
    ASSERT_TRUE(eventually([&] { return testing::connected(e) == !last.leaves.empty(); }));
    EXPECT_EQ(node.rig.savedConfig()->Token, last.leaves);
    EXPECT_EQ(e.Status().State, last.leaves.empty() ? "desconectado" : "conectado");
    EXPECT_EQ(e.Status().Error, "");
    int open = 0;
    for (int i = 0; node.rig.device(i); ++i) open += !node.rig.device(i)->closed();
    EXPECT_EQ(open, last.leaves.empty() ? 0 : 1) << "devices left open";
    if (last.leaves.empty()) continue;

    // The connection that is left polls the map with the membership in the file.
    ASSERT_TRUE(node.clock.waitForSleeps(1));  // its loop waits for its first tick
    const int polls = coord.count("/api/netmap");
    node.clock.advance(3s);
    ASSERT_TRUE(eventually([&] { return coord.count("/api/netmap") > polls; }));
    EXPECT_EQ(coord.requests().back().authorization, "Bearer " + last.leaves);
  }
}

// Saves leave the state lock before they write the file; racing ones still reach the disk in the
// order their changes were made, so the file ends as the configuration in memory does.
TEST(EngineConcurrency, RacingSavesLeaveTheFileAsTheLastChange) {
  EngineRig rig;
  ASSERT_TRUE(rig.make());
  Engine& e = rig.engine();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&e, round, w] {
        for (int i = 0; i < 5; ++i) {
          auto r = e.SetPanelHash("hash " + std::to_string(round) + "." + std::to_string(w) + "." +
                                  std::to_string(i));
          EXPECT_TRUE(r) << r.error().message();
        }
      });
    }
    writers.clear();
    auto saved = rig.savedConfig();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->PanelHash, e.PanelHash()) << "round " << round;
  }
}

}  // namespace
}  // namespace kavo::client
