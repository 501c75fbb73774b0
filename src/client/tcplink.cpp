#include "client/tcplink.h"

#include <algorithm>
#include <cstring>

#include "proto/control.h"

namespace kavo::client {

template <class SizeOf, class Fill>
Result<void> tcpLink::enqueue(size_t count, SizeOf sizeOf, Fill fill) {
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < count; i++) {
    const size_t frameSize = sizeOf(i);
    if (frameSize == 0) continue;
    const auto fits = [&] { return pending_.size() + frameSize <= kMaxPendingBytes; };
    // Back-pressure: the writer gives up within its deadline, so this wait is bounded too.
    drained_.wait(lock, [&] { return failed_ || !writing_ || fits(); });
    if (failed_) return *failed_;
    if (!writing_ && !fits()) {  // a long batch of our own: write what it has so far
      writing_ = true;
      if (auto r = drain(lock); !r) return r;
    }
    const size_t at = pending_.size();
    pending_.resize(at + frameSize);  // within the capacity kept from earlier turns, no allocation
    fill(i, std::span(pending_).subspan(at));
  }
  if (writing_ || pending_.empty()) return ok();  // the writer takes these frames on its next turn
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
  return enqueue(
      1, [&](size_t) { return 2 + payload.size(); },
      [&](size_t, std::span<uint8_t> out) {
        storeU16(out.data(), uint16_t(payload.size()));
        std::copy(payload.begin(), payload.end(), out.begin() + 2);
      });
}

Result<void> tcpLink::forward(relayForm& form, uint32_t dst, ByteView datagram) {
  return forward(form, dst, std::span(&datagram, 1));
}

Result<void> tcpLink::forward(relayForm& form, uint32_t dst, std::span<const ByteView> datagrams) {
  relayForm::batch batch = form.forBatch();
  const auto messageSize = [&](size_t i) { return batch.headerSize() + datagrams[i].size(); };
  bool tooLarge = false;
  auto sent = enqueue(
      datagrams.size(),
      [&](size_t i) -> size_t {
        if (messageSize(i) <= proto::kMaxFramePayload) return 2 + messageSize(i);
        tooLarge = true;
        return 0;  // left out; the others still go
      },
      [&](size_t i, std::span<uint8_t> out) {
        storeU16(out.data(), uint16_t(messageSize(i)));
        (void)batch.message(dst, datagrams[i], out.subspan(2));  // sized to fit above
      });
  if (!sent) return sent;
  if (tooLarge) return Error("trama demasiado grande");
  return ok();
}

std::optional<Error> tcpLink::failure() {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace kavo::client
