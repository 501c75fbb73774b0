#pragma once
// A bounded first-in first-out queue of packets in preallocated slots, for the channel fakes: the
// device side reads and writes without the queue allocating per packet.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wg/endpoint.h"

namespace kavo::wg::testing {

class PacketQueue {
 public:
  // `blockWhenFull`: push waits for room (back-pressure) instead of dropping the packet.
  PacketQueue(size_t slots, size_t slotSize, bool blockWhenFull);

  // Copies `data` in; false when dropped (full, closed, or larger than a slot).
  bool push(ByteView data, const EndpointPtr& from = {});
  // The same for several packets under one lock; returns how many were queued.
  size_t pushMany(std::span<const ByteView> packets, const EndpointPtr& from);
  // Blocks until at least one packet is queued, then moves up to bufs.size() of them into
  // bufs[i] from `offset` on (cut to fit), with sizes and, when eps is not empty, the sources.
  // errClosed after close().
  Result<size_t> popInto(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<EndpointPtr> eps, size_t offset);
  // As popInto, but in runs as a coalescing socket gives them (bind.h's RunReceiveFunc): packets
  // that follow each other from one source, all of the first one's size but the last, which may
  // be shorter, up to 64 of them and kRunBytes in all, go back to back into one run.
  Result<size_t> popRuns(std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes,
                         std::span<size_t> segments, std::span<EndpointPtr> eps);
  // For the test side: the next packet within `timeout`, or nothing.
  std::optional<Bytes> pop(std::chrono::milliseconds timeout);
  void close();
  size_t dropped() const;

 private:
  struct Slot {
    Bytes data;
    EndpointPtr from;
  };

  const bool blockWhenFull_;
  const size_t slotSize_;
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  size_t head_ = 0, count_ = 0;
  size_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace kavo::wg::testing
