// The crypto workers' queue wakes a sleeping worker only for batches the awake ones will not take:
// a miscount there leaves a batch waiting with every worker asleep.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "wg/bind.h"
#include "wg/packet.h"

namespace kavo::wg {
namespace {

using kavo::testing::eventually;
using namespace std::chrono_literals;

// `workers` threads pop and count until the queue closes.
struct Workers {
  explicit Workers(size_t workers) : queue(workers) {
    for (size_t i = 0; i < workers; ++i)
      threads.emplace_back([this] {
        while (queue.pop()) taken.fetch_add(1);
      });
  }
  ~Workers() {
    queue.close();
    for (auto& t : threads) t.join();
  }

  WorkQueue queue;
  std::atomic<size_t> taken{0};
  std::vector<std::thread> threads;
};

TEST(WorkQueue, EveryBatchIsTakenWhateverThePaceOfThePushes) {
  struct Case {
    const char* name;
    size_t workers, pushers, perPusher;
    std::chrono::microseconds pauseEvery16;
  } cases[] = {
      {"one worker, one batch at a time", 1, 1, 200, 200us},
      {"more workers than work", 8, 1, 200, 200us},
      {"bursts from several threads", 4, 3, 5000, 0us},
      {"bursts with pauses that let every worker fall asleep", 4, 2, 2000, 500us},
  };
  for (const auto& c : cases) {
    std::vector<Batch> batches(c.pushers * c.perPusher);
    Workers w(c.workers);
    std::vector<std::thread> pushers;
    for (size_t p = 0; p < c.pushers; ++p)
      pushers.emplace_back([&, p] {
        for (size_t i = 0; i < c.perPusher; ++i) {
          w.queue.push(&batches[p * c.perPusher + i]);
          if (i % 16 == 15 && c.pauseEvery16 > 0us) std::this_thread::sleep_for(c.pauseEvery16);
        }
      });
    for (auto& t : pushers) t.join();
    EXPECT_TRUE(eventually([&] { return w.taken.load() == batches.size(); })) << c.name;
  }
}

TEST(WorkQueue, OneBatchWakesAWorkerOnceAllSleep) {
  Batch batch;
  Workers w(4);
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(2ms);  // every worker back asleep
    w.queue.push(&batch);
    ASSERT_TRUE(eventually([&] { return w.taken.load() == size_t(round + 1); })) << "round " << round;
  }
}

// Received runs: the packets cut from a run hold it, and it goes back to be written over only
// when the last of them is put back, or has moved its bytes into its own buffer.
struct RunFixture {
  RunPool runs{8};  // the smallest pool: one get takes every run
  PacketPool packets{2048, 16, 16};
  std::array<Run*, 8> held{};
  std::future<size_t> waiting;  // a get on another thread, for a run that comes free

  RunFixture() { EXPECT_EQ(runs.get(held), held.size()); }
  // Cuts `n` packets of `size` bytes from held[0], filled with 1, 2, 3 ...
  std::vector<Packet*> cut(size_t n, size_t size) {
    std::vector<Packet*> out;
    for (size_t i = 0; i < n; ++i) {
      Packet* p = packets.tryGet();
      std::span<uint8_t> bytes(held[0]->storage + i * size, size);
      std::memset(bytes.data(), int(i + 1), size);
      held[0]->hold(1);
      p->borrow(*held[0], bytes);
      p->len = size;
      out.push_back(p);
    }
    return out;
  }
  void waitForRun() {
    waiting = std::async(std::launch::async, [this] {
      Run* r = nullptr;
      const size_t n = runs.get(std::span(&r, 1));
      if (n) r->release();
      return n;
    });
  }
  bool runCameFree(std::chrono::milliseconds within) {
    return waiting.wait_for(within) == std::future_status::ready && waiting.get() == 1;
  }
  ~RunFixture() {
    runs.close();  // wakes a get still waiting
    for (Run* r : std::span(held).subspan(1)) r->release();
  }
};

TEST(RunPool, ARunReturnsWhenItsLastPacketIsPutBack) {
  RunFixture f;
  auto cut = f.cut(3, 100);
  f.held[0]->release();  // the receiver's own hold
  f.waitForRun();
  EXPECT_FALSE(f.runCameFree(50ms)) << "every run is out";
  f.packets.put(cut[0]);
  f.packets.put(cut[2]);
  EXPECT_FALSE(f.runCameFree(50ms)) << "returned while a packet still points into it";
  EXPECT_EQ(cut[1]->content()[0], 2);
  f.packets.put(cut[1]);
  EXPECT_TRUE(f.runCameFree(5s));
}

TEST(RunPool, SettledPacketKeepsItsBytesAndLetsTheRunGo) {
  RunFixture f;
  auto cut = f.cut(2, 148);
  f.held[0]->release();
  f.packets.put(cut[0]);
  f.waitForRun();
  cut[1]->settle();
  EXPECT_TRUE(f.runCameFree(5s)) << "a settled packet still held the run";
  ASSERT_EQ(cut[1]->len, 148u);
  EXPECT_EQ(cut[1]->whole().size(), 2048u) << "not back in its own buffer";
  EXPECT_TRUE(
      std::all_of(cut[1]->content().begin(), cut[1]->content().end(), [](uint8_t b) { return b == 2; }));
  f.packets.put(cut[1]);
}

}  // namespace
}  // namespace kavo::wg
