#pragma once
// A TUN device made of queues, for in-process tests: the test injects IP packets the device then
// reads (into one queue or, for a multi-queue TUN, into each of several), and takes out the
// packets the device wrote.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wg/testing/packet_queue.h"
#include "wg/tun.h"

namespace kavo::wg::testing {

// The test's side of a ChannelTun; it outlives the device that owns the Tun.
struct TunChannel {
  // `queues`: how many queues the device reads from (Tun::Queues); toDevice is the first.
  explicit TunChannel(size_t slots = 4096, size_t slotSize = 2048, size_t queues = 1);

  bool inject(ByteView packet) { return toDevice.push(packet); }
  bool injectTo(size_t queue, ByteView packet) { return toQueue(queue).push(packet); }
  size_t queues() const { return 1 + moreToDevice.size(); }
  PacketQueue& toQueue(size_t queue) { return queue == 0 ? toDevice : *moreToDevice[queue - 1]; }
  std::optional<Bytes> take(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return fromDevice.pop(timeout);
  }

  PacketQueue toDevice;                                    // read by the device
  std::vector<std::unique_ptr<PacketQueue>> moreToDevice;  // the queues after the first
  PacketQueue fromDevice;                                  // written by the device
  std::atomic<bool> closed{false};
  // While set, ReadUnfinished hands out every packet of an odd tag (packetTag) unfinished, its
  // last byte flipped until Finish flips it back, as a TUN that leaves checksums to finish.
  std::atomic<bool> leaveOddUnfinished{false};

  // Gives the link another MTU, as `ip link set ... mtu` does; the device hears of it through
  // ChannelTun::WaitMTUChange.
  void setMTU(int mtu);

  std::mutex mtuMu;  // guards mtu and mtuClosed
  std::condition_variable mtuChanged;
  int mtu = 0;  // 0: the one the ChannelTun was made with
  bool mtuClosed = false;
};

class ChannelTun final : public Tun {
 public:
  explicit ChannelTun(std::shared_ptr<TunChannel> channel, int mtu = 1420, std::string name = "tun0",
                      size_t batch = 32);

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> ReadUnfinished(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset, std::span<bool> unfinished) override;
  size_t Queues() const override { return channel_->queues(); }
  Result<size_t> ReadQueue(size_t queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           size_t offset, std::span<bool> unfinished) override;
  void Finish(std::span<uint8_t> packet) const override;
  Result<void> Write(std::span<const std::span<const uint8_t>> packets) override;
  Result<int> MTU() override;
  Result<int> WaitMTUChange() override;
  Result<std::string> Name() override { return name_; }
  Result<void> Close() override;
  size_t BatchSize() const override { return batch_; }

 private:
  std::shared_ptr<TunChannel> channel_;
  const int mtu_;
  int reportedMTU_;  // the last MTU WaitMTUChange returned; its caller's thread only
  const std::string name_;
  const size_t batch_;
};

}  // namespace kavo::wg::testing
