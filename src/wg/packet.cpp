#include "wg/packet.h"

#include <algorithm>
#include <cstring>

#include "wg/bind.h"
#include "wg/keypair.h"
#include "wg/peer.h"

namespace kavo::wg {

PacketPool::PacketPool(size_t bufferSize, size_t initial, size_t limit)
    : bufferSize_(bufferSize), limit_(limit) {
  std::lock_guard lock(mu_);
  free_.reserve(limit);
  while (allocated_ < std::min(initial, limit) && grow()) {
  }
}

PacketPool::~PacketPool() = default;

bool PacketPool::grow() {
  const size_t n = std::min(kChunk, limit_ - allocated_);
  if (n == 0) return false;
  auto packets = std::make_unique<Packet[]>(n);
  // Left uninitialised: buffers are sized for the largest MTU, and the pages of one that no
  // packet ever reaches cost no memory.
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(n * bufferSize_);
  for (size_t i = 0; i < n; ++i) {
    packets[i].storage = packets[i].own = storage.get() + i * bufferSize_;
    packets[i].capacity = packets[i].ownCapacity = bufferSize_;
    free_.push_back(&packets[i]);
  }
  packets_.push_back(std::move(packets));
  storage_.push_back(std::move(storage));
  allocated_ += n;
  return true;
}

void Packet::borrow(Run& r, std::span<uint8_t> bytes) {
  run = &r;
  storage = bytes.data();
  capacity = bytes.size();
}

void Packet::settle() {
  if (!run) return;
  const size_t kept = std::min(off + len, ownCapacity);
  std::memcpy(own, storage, kept);
  len = kept - std::min(off, kept);
  std::exchange(run, nullptr)->release();
  storage = own;
  capacity = ownCapacity;
}

Run* Packet::reset() {
  Run* borrowed = std::exchange(run, nullptr);
  storage = own;
  capacity = ownCapacity;
  off = 0;
  len = 0;
  counter = 0;
  dropped = false;
  unfinished = false;
  from.reset();
  return borrowed;
}

void Run::release(uint32_t n) {
  // The last hold returns the run: acq_rel so that every holder's reads of its bytes come before
  // the next receive writes over them.
  if (holds.fetch_sub(n, std::memory_order_acq_rel) == n) pool->put(this);
}

RunPool::RunPool(size_t limit) : limit_(std::max<size_t>(limit, kChunk)) {
  free_.reserve(limit_);
}

RunPool::~RunPool() = default;

size_t RunPool::get(std::span<Run*> out) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return 0;
    if (free_.size() < out.size() && allocated_ < limit_) {
      const size_t n = std::min(kChunk, limit_ - allocated_);
      auto runs = std::make_unique<Run[]>(n);
      // Left uninitialised: pages the system never writes to cost no memory.
      auto storage = std::make_unique_for_overwrite<uint8_t[]>(n * kRunBytes);
      for (size_t i = 0; i < n; ++i) {
        runs[i].storage = storage.get() + i * kRunBytes;
        runs[i].pool = this;
        free_.push_back(&runs[i]);
      }
      runs_.push_back(std::move(runs));
      storage_.push_back(std::move(storage));
      allocated_ += n;
    }
    if (!free_.empty()) break;
    returned_.wait(lock);
  }
  size_t n = 0;
  while (n < out.size() && !free_.empty()) {
    out[n] = free_.back();
    free_.pop_back();
    out[n++]->holds.store(1, std::memory_order_relaxed);
  }
  return n;
}

void RunPool::put(Run* r) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(r);
  }
  returned_.notify_one();
}

void RunPool::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  returned_.notify_all();
}

size_t PacketPool::get(std::span<Packet*> out) {
  std::unique_lock lock(mu_);
  const size_t enough = std::max<size_t>(1, std::min(out.size(), limit_ / 8) / 2);
  while (!closed_ && free_.size() < enough && allocated_ >= limit_) {
    wanted_ = std::max(wanted_, enough);
    returned_.wait(lock);
  }
  if (closed_) return 0;
  if (free_.size() < out.size()) grow();
  size_t n = 0;
  while (n < out.size() && !free_.empty()) {
    out[n++] = free_.back();
    free_.pop_back();
  }
  return n;
}

Packet* PacketPool::tryGet() {
  std::lock_guard lock(mu_);
  if (closed_ || (free_.empty() && !grow())) return nullptr;
  Packet* p = free_.back();
  free_.pop_back();
  return p;
}

void PacketPool::put(Packet* p) {
  put(std::span<Packet* const>(&p, 1));
}

void PacketPool::put(std::span<Packet* const> ps) {
  if (ps.empty()) return;
  // Packets of one run come back together (a delivered batch): one release for all of them.
  Run* run = nullptr;
  uint32_t holds = 0;
  for (Packet* p : ps) {
    Run* r = p->reset();
    if (r != run) {
      if (run) run->release(holds);
      run = r;
      holds = 0;
    }
    if (r) ++holds;
  }
  if (run) run->release(holds);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    free_.insert(free_.end(), ps.begin(), ps.end());
    if (wanted_ != 0 && free_.size() >= wanted_) {
      wanted_ = 0;
      wake = true;
    }
  }
  if (wake) returned_.notify_all();
}

void PacketPool::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  returned_.notify_all();
}

Batch* BatchPool::get() {
  std::lock_guard lock(mu_);
  if (free_.empty()) {
    all_.push_back(std::make_unique<Batch>());
    return all_.back().get();
  }
  Batch* b = free_.back();
  free_.pop_back();
  return b;
}

void BatchPool::put(Batch* b) {
  b->peer.reset();
  b->keypair.reset();
  b->count = 0;
  b->done.store(false, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  free_.push_back(b);
}

void BatchRing::push(Batch* b) {
  if (size_ == ring_.size()) {
    // Grow, keeping the order: unroll the ring into a vector twice as long.
    std::vector<Batch*> bigger(ring_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(bigger);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = b;
  ++size_;
}

Batch* BatchRing::pop() {
  Batch* b = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return b;
}

void WorkQueue::push(Batch* b) {
  std::lock_guard lock(mu_);
  ring_.push(b);
  // A worker that is awake takes the next batch once done with its own, so a sleeper is woken
  // only for batches beyond what the awake ones will take.
  if (sleepers_.empty() || ring_.size() <= awake_) return;
  Sleeper* s = sleepers_.back();
  sleepers_.pop_back();
  s->woken = true;
  ++awake_;
  // Under the lock: once it is released the woken worker may return and its Sleeper be gone.
  s->wake.notify_one();
}

Batch* WorkQueue::pop() {
  std::unique_lock lock(mu_);
  while (ring_.empty() && !closed_) {
    Sleeper self;
    sleepers_.push_back(&self);
    --awake_;
    self.wake.wait(lock, [&] { return self.woken; });  // push() or close() counts us awake again
  }
  if (ring_.empty()) return nullptr;
  return ring_.pop();
}

void WorkQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Sleeper* s : sleepers_) {
    s->woken = true;
    ++awake_;
    s->wake.notify_one();
  }
  sleepers_.clear();
}

}  // namespace kavo::wg
