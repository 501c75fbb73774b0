// The crypto workers' queue wakes a sleeping worker only for batches the awake ones will not take:
// a miscount there leaves a batch waiting with every worker asleep.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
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

}  // namespace
}  // namespace kavo::wg
