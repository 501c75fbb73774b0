#include "client/tcplink.h"

#include <algorithm>
#include <cstring>

#include "proto/control.h"

namespace kavo::client {

template <class Fill>
Result<void> tcpLink::enqueue(size_t frameSize, Fill fill) {
  std::unique_lock lock(mu_);
  // Back-pressure: the writer gives up within its deadline, so this wait is bounded too.
  drained_.wait(lock,
                [&] { return failed_ || !writing_ || pending_.size() + frameSize <= kMaxPendingBytes; });
  if (failed_) return *failed_;
  const size_t at = pending_.size();
  pending_.resize(at + frameSize);  // within the capacity kept from earlier turns, no allocation
  fill(std::span(pending_).subspan(at));
  if (writing_) return ok();  // the writer takes this frame on its next turn
  writing_ = true;
  return drain(lock);
}

Result<void> tcpLink::drain(std::unique_lock<std::mutex>& lock) {
  while (!pending_.empty()) {
    std::swap(pending_, inFlight_);
    drained_.notify_all();
    lock.unlock();
    rwc_->setWriteDeadline(net::deadlineAfter(writeTimeout_));
    auto written = rwc_->write(inFlight_);
    inFlight_.clear();
    lock.lock();
    if (!written) {
      // Kept before the stream is closed, so that whoever the close wakes finds the cause.
      failed_ = written.error();
      pending_.clear();
      lock.unlock();
      (void)rwc_->close();  // a stream that has failed a write is no use any more
      lock.lock();
      break;
    }
  }
  writing_ = false;
  drained_.notify_all();
  if (failed_) return *failed_;
  return ok();
}

Result<void> tcpLink::write(ByteView payload) {
  if (payload.size() > proto::kMaxFramePayload) return Error("trama demasiado grande");
  return enqueue(2 + payload.size(), [&](std::span<uint8_t> out) {
    storeU16(out.data(), uint16_t(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
  });
}

Result<void> tcpLink::forward(const NodeToken& token, uint32_t dst, ByteView datagram) {
  const size_t msgSize = proto::kForwardHeaderSize + datagram.size();
  if (msgSize > proto::kMaxFramePayload) return Error("trama demasiado grande");
  return enqueue(2 + msgSize, [&](std::span<uint8_t> out) {
    storeU16(out.data(), uint16_t(msgSize));
    (void)proto::BuildForward(token, dst, datagram, out.subspan(2));  // sized to fit above
  });
}

std::optional<Error> tcpLink::failure() {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace kavo::client
