/*
 * Passes packets between threads through a ring of reusable slots under one mutex. Pushes copy
 * bytes in at the tail; the pops copy them out at the head and free the slot. One condition
 * variable serves waiting readers and blocked writers alike, so every change wakes all of them and
 * each rechecks its own condition.
 */
#include "wg/testing/packet_queue.h"

#include <algorithm>
#include <cstring>

#include "wg/bind.h"

namespace kavo::wg::testing {

PacketQueue::PacketQueue(size_t slots, size_t slotSize, bool blockWhenFull)
    : blockWhenFull_(blockWhenFull), slotSize_(slotSize), slots_(slots) {
  for (auto& s : slots_) s.data.reserve(slotSize);
}

bool PacketQueue::push(ByteView data, const EndpointPtr& from) {
  return pushMany(std::span<const ByteView>(&data, 1), from) == 1;
}

size_t PacketQueue::pushMany(std::span<const ByteView> packets, const EndpointPtr& from) {
  std::unique_lock lock(mu_);
  size_t queued = 0;
  for (ByteView data : packets) {
    if (data.size() > slotSize_) {
      ++dropped_;
      continue;
    }
    // Packets queued earlier in this call have not been announced yet, so without the notify a
    // reader could sleep on while this writer waits for it to make room.
    if (blockWhenFull_ && count_ == slots_.size()) {
      changed_.notify_all();  // let the reader drain what is queued so far
      changed_.wait(lock, [&] { return closed_ || count_ < slots_.size(); });
    }
    // After a wait, only close() can lead here; the rest of the batch then counts as dropped.
    if (closed_ || count_ == slots_.size()) {
      ++dropped_;
      continue;
    }
    // The tail wraps: with 4 slots, head_ 3 and count_ 2, the packet lands in slot 1.
    Slot& s = slots_[(head_ + count_++) % slots_.size()];
    s.data.assign(data.begin(), data.end());  // within the reserved capacity: no allocation
    s.from = from;
    ++queued;
  }
  if (queued) changed_.notify_all();
  return queued;
}

Result<size_t> PacketQueue::popInto(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<EndpointPtr> eps, size_t offset) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || count_ > 0; });
  if (closed_) return errClosed;
  size_t n = 0;
  while (n < bufs.size() && count_ > 0) {
    Slot& s = slots_[head_];
    // An offset past the buffer's end leaves no room; the packet is still consumed, with size 0.
    const auto room = bufs[n].subspan(std::min(offset, bufs[n].size()));
    const size_t len = std::min(room.size(), s.data.size());
    std::memcpy(room.data(), s.data.data(), len);
    sizes[n] = len;
    if (!eps.empty()) eps[n] = std::move(s.from);
    s.from.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    ++n;
  }
  changed_.notify_all();
  return n;
}

Result<size_t> PacketQueue::popRuns(std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes,
                                    std::span<size_t> segments, std::span<EndpointPtr> eps) {
  constexpr size_t kMaxSegments = 64;
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || count_ > 0; });
  if (closed_) return errClosed;
  size_t n = 0;
  while (n < runs.size() && count_ > 0) {
    const size_t segment = slots_[head_].data.size();
    // A copy, because the slot's own reference is reset below while later packets are still
    // compared with it.
    const EndpointPtr from = slots_[head_].from;
    size_t total = 0, packets = 0;
    while (count_ > 0 && packets < kMaxSegments) {
      Slot& s = slots_[head_];
      const size_t len = s.data.size();
      // With room enough, sizes 1200, 1200, 500, 1200 from one source give a run of 2900 bytes
      // with segment 1200; the last packet starts the next run.
      if (packets > 0 && (s.from != from || len > segment || len == 0)) break;
      if (total + len > std::min(runs[n].size(), kRunBytes)) break;
      std::memcpy(runs[n].data() + total, s.data.data(), len);
      total += len;
      ++packets;
      s.from.reset();
      head_ = (head_ + 1) % slots_.size();
      --count_;
      if (len < segment || len == 0) break;
    }
    sizes[n] = total;
    segments[n] = packets > 1 ? segment : 0;
    eps[n] = from;
    ++n;
  }
  changed_.notify_all();
  return n;
}

std::optional<Bytes> PacketQueue::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Unlike popInto, this still hands out packets left in the queue after close().
  if (!changed_.wait_for(lock, timeout, [&] { return closed_ || count_ > 0; }) || count_ == 0)
    return std::nullopt;
  Slot& s = slots_[head_];
  Bytes out(s.data.begin(), s.data.end());
  s.from.reset();
  head_ = (head_ + 1) % slots_.size();
  --count_;
  changed_.notify_all();
  return out;
}

void PacketQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

size_t PacketQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace kavo::wg::testing
