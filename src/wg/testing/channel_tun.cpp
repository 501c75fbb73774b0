#include "wg/testing/channel_tun.h"

#include "wg/bind.h"
#include "wg/testing/device_harness.h"

namespace kavo::wg::testing {

TunChannel::TunChannel(size_t slots, size_t slotSize, size_t queues)
    : toDevice(slots, slotSize, false), fromDevice(slots, slotSize, false) {
  for (size_t i = 1; i < queues; ++i)
    moreToDevice.push_back(std::make_unique<PacketQueue>(slots, slotSize, false));
}

ChannelTun::ChannelTun(std::shared_ptr<TunChannel> channel, int mtu, std::string name, size_t batch)
    : channel_(std::move(channel)), mtu_(mtu), reportedMTU_(mtu), name_(std::move(name)), batch_(batch) {}

void TunChannel::setMTU(int value) {
  {
    std::lock_guard lock(mtuMu);
    mtu = value;
  }
  mtuChanged.notify_all();
}

Result<int> ChannelTun::MTU() {
  std::lock_guard lock(channel_->mtuMu);
  return channel_->mtu ? channel_->mtu : mtu_;
}

Result<int> ChannelTun::WaitMTUChange() {
  std::unique_lock lock(channel_->mtuMu);
  auto current = [&] { return channel_->mtu ? channel_->mtu : mtu_; };
  channel_->mtuChanged.wait(lock, [&] { return channel_->mtuClosed || current() != reportedMTU_; });
  if (channel_->mtuClosed) return errClosed;
  return reportedMTU_ = current();
}

Result<size_t> ChannelTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset) {
  return channel_->toDevice.popInto(bufs, sizes, {}, offset);
}

Result<size_t> ChannelTun::ReadUnfinished(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                          size_t offset, std::span<bool> unfinished) {
  return ReadQueue(0, bufs, sizes, offset, unfinished);
}

Result<size_t> ChannelTun::ReadQueue(size_t queue, std::span<const std::span<uint8_t>> bufs,
                                     std::span<size_t> sizes, size_t offset, std::span<bool> unfinished) {
  auto n = channel_->toQueue(queue).popInto(bufs, sizes, {}, offset);
  if (!n) return n;
  for (size_t i = 0; i < *n; ++i) {
    auto packet = bufs[i].subspan(offset, sizes[i]);
    unfinished[i] = channel_->leaveOddUnfinished && !packet.empty() && packetTag(packet) % 2 == 1;
    if (unfinished[i]) Finish(packet);
  }
  return n;
}

void ChannelTun::Finish(std::span<uint8_t> packet) const {
  packet.back() ^= 0xff;
}

Result<void> ChannelTun::Write(std::span<const std::span<const uint8_t>> packets) {
  if (channel_->closed) return errClosed;
  for (auto p : packets) channel_->fromDevice.push(p);  // a full queue drops, as a real TUN does
  return ok();
}

Result<void> ChannelTun::Close() {
  channel_->closed = true;
  for (size_t q = 0; q < channel_->queues(); ++q) channel_->toQueue(q).close();
  {
    std::lock_guard lock(channel_->mtuMu);
    channel_->mtuClosed = true;
  }
  channel_->mtuChanged.notify_all();
  return ok();
}

}  // namespace kavo::wg::testing
