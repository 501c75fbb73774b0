#include "wg/testing/channel_tun.h"

#include "wg/bind.h"
#include "wg/testing/device_harness.h"

namespace kavo::wg::testing {

ChannelTun::ChannelTun(std::shared_ptr<TunChannel> channel, int mtu, std::string name, size_t batch)
    : channel_(std::move(channel)), mtu_(mtu), name_(std::move(name)), batch_(batch) {}

Result<size_t> ChannelTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset) {
  return channel_->toDevice.popInto(bufs, sizes, {}, offset);
}

Result<size_t> ChannelTun::ReadUnfinished(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                          size_t offset, std::span<bool> unfinished) {
  auto n = Read(bufs, sizes, offset);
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
  channel_->toDevice.close();
  return ok();
}

}  // namespace kavo::wg::testing
