#pragma once

// A reader-writer lock with the std::shared_mutex interface, built on std::mutex and
// std::condition_variable. MinGW's std::shared_mutex sits on winpthreads' rwlock, which deadlocks
// under mixed shared and exclusive use; this one behaves the same on every target.
//
// Readers are preferred, as with glibc's default rwlock: a thread holding a shared lock may take
// another shared lock without deadlocking against a waiting writer.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <shared_mutex>  // std::shared_lock, for use with SharedMutex

namespace kavo {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() {
    std::unique_lock guard(mu_);
    changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
    writer_ = true;
  }

  bool try_lock() {
    std::lock_guard guard(mu_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mu_);
      writer_ = false;
    }
    changed_.notify_all();
  }

  void lock_shared() {
    std::unique_lock guard(mu_);
    changed_.wait(guard, [&] { return !writer_; });
    ++readers_;
  }

  bool try_lock_shared() {
    std::lock_guard guard(mu_);
    if (writer_) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() {
    {
      std::lock_guard guard(mu_);
      if (--readers_ != 0) return;
    }
    changed_.notify_all();  // only writers wait while readers hold the lock
  }

 private:
  std::mutex mu_;  // guards writer_ and readers_
  std::condition_variable changed_;
  bool writer_ = false;
  size_t readers_ = 0;
};

}  // namespace kavo
