#include "base/shared_mutex.h"

#include <array>
#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kavo {
namespace {

using namespace std::chrono_literals;

// Readers and writers hammer a set of locks; each lock's counter records who is inside. A writer
// must be alone, a reader must never see a writer, and the run must finish (the pattern that
// hangs winpthreads' rwlock).
TEST(SharedMutex, ExcludesWritersAndNeverDeadlocksUnderMixedUse) {
  constexpr int kLocks = 16;
  constexpr int kWriterMark = 1 << 20;
  std::array<SharedMutex, kLocks> locks;
  std::array<std::atomic<int>, kLocks> inside{};
  std::atomic<bool> broken = false;
  const auto until = std::chrono::steady_clock::now() + 200ms;

  auto writer = [&] {
    for (unsigned i = 0; std::chrono::steady_clock::now() < until; ++i) {
      std::lock_guard hold(locks[i % kLocks]);
      if (inside[i % kLocks].fetch_add(kWriterMark) != 0) broken = true;
      inside[i % kLocks].fetch_sub(kWriterMark);
    }
  };
  auto reader = [&] {
    for (unsigned i = 0; std::chrono::steady_clock::now() < until; ++i) {
      std::shared_lock hold(locks[i % kLocks]);
      if (inside[i % kLocks].fetch_add(1) >= kWriterMark) broken = true;
      inside[i % kLocks].fetch_sub(1);
    }
  };
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(writer);
  for (int i = 0; i < 2; ++i) threads.emplace_back(reader);
  threads.clear();
  EXPECT_FALSE(broken);
}

TEST(SharedMutex, SharedHolderMayLockSharedAgainWhileAWriterWaits) {
  SharedMutex mu;
  std::shared_lock first(mu);
  std::atomic<bool> wrote = false;
  std::jthread writer([&] {
    std::lock_guard hold(mu);
    wrote = true;
  });
  std::this_thread::sleep_for(20ms);  // let the writer start waiting
  {
    std::shared_lock second(mu);
    EXPECT_FALSE(wrote);
  }
  first.unlock();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(SharedMutex, TryLockReportsWhatIsHeld) {
  SharedMutex mu;
  ASSERT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock()) << "a reader holds it";
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared()) << "a writer holds it";
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace kavo
