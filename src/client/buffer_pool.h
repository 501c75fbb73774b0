#pragma once
// A pool of equal-sized byte buffers, so that a hot send path does not allocate per datagram.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace kavo::client {

class bufferPool {
 public:
  // Buffers of `size` bytes; at most `keep` idle ones are kept, the rest are freed when returned.
  explicit bufferPool(size_t size, size_t keep = 64) : size_(size), keep_(keep) { free_.reserve(keep); }
  bufferPool(const bufferPool&) = delete;
  bufferPool& operator=(const bufferPool&) = delete;

  // A buffer on loan; it goes back to the pool when the lease ends. Must not outlive the pool.
  class lease {
   public:
    lease(bufferPool& pool, std::unique_ptr<uint8_t[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    ~lease() { pool_.put(std::move(buf_)); }
    std::span<uint8_t> bytes() const { return {buf_.get(), pool_.size_}; }

   private:
    bufferPool& pool_;
    std::unique_ptr<uint8_t[]> buf_;
  };

  lease get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto buf = std::move(free_.back());
        free_.pop_back();
        return lease(*this, std::move(buf));
      }
    }
    return lease(*this, std::make_unique_for_overwrite<uint8_t[]>(size_));
  }

  size_t bufferSize() const { return size_; }

 private:
  void put(std::unique_ptr<uint8_t[]> buf) {
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(buf));  // room reserved: never allocates
  }

  const size_t size_;
  const size_t keep_;
  std::mutex mu_;  // guards free_; held only to push or pop one entry
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

}  // namespace kavo::client
