#pragma once
// The write side of the HTTPS fallback tunnel: whole frames onto the upgraded stream, from the
// keep-alive thread and from every device thread that relays a datagram.
//
// Frames are coalesced: a caller that finds the stream idle writes its frames itself, and keeps
// writing whatever other callers appended meanwhile, in one write per turn; a caller that finds
// the stream busy appends its frames and returns at once. A batch of datagrams from the device is
// appended whole before it is written, so it costs one write (and a few large TLS records), not
// one per datagram. Frames are never interleaved, and they
// reach the stream in the order their callers got the lock. Every write has a deadline: a write
// that cannot finish in time fails the link for good, closes the stream (which ends the tunnel's
// read loop) and is kept as the link's failure.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "client/config.h"
#include "client/relay_form.h"
#include "net/stream.h"

namespace kavo::client {

class tcpLink {
 public:
  static constexpr std::chrono::milliseconds kWriteTimeout{10'000};
  // Frames waiting behind a busy stream, at most; a caller beyond this waits for the writer.
  static constexpr size_t kMaxPendingBytes = 1 << 20;

  explicit tcpLink(std::shared_ptr<net::Stream> rwc, std::chrono::milliseconds writeTimeout = kWriteTimeout)
      : rwc_(std::move(rwc)), writeTimeout_(writeTimeout) {}

  // Writes `payload` as one frame. A payload over 65535 bytes fails with "trama demasiado grande"
  // and writes nothing. Once the link has failed, fails with that failure.
  Result<void> write(ByteView payload);
  // Writes a forward message of the relay form in use (to `dst`, carrying the datagram) as one
  // frame. A message over 65535 bytes fails with "trama demasiado grande" and writes nothing.
  Result<void> forward(relayForm& form, uint32_t dst, ByteView datagram);
  // Writes one forward message per datagram, in order, as one write where they fit. A datagram
  // whose message would be over 65535 bytes is left out and the others still go; the call then
  // fails with "trama demasiado grande".
  Result<void> forward(relayForm& form, uint32_t dst, std::span<const ByteView> datagrams);

  // The write error that ended the link, if one did.
  std::optional<Error> failure();

  net::Stream& stream() const { return *rwc_; }

 private:
  // Appends `count` frames, frame i of `sizeOf(i)` bytes filled in place by `fill(i, out)` (a
  // size of 0 leaves frame i out), then writes if the stream is idle.
  template <class SizeOf, class Fill>
  Result<void> enqueue(size_t count, SizeOf sizeOf, Fill fill);
  // Writes pending_ until it stays empty; called with `lock` held and writing_ set by the caller.
  Result<void> drain(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<net::Stream> rwc_;
  const std::chrono::milliseconds writeTimeout_;

  std::mutex mu_;                    // guards pending_, writing_ and failed_
  std::condition_variable drained_;  // signalled when the writer has taken pending_ or failed
  Bytes pending_;                    // whole frames not yet taken by the writer; capacity kept
  bool writing_ = false;             // a caller is writing (it owns inFlight_)
  std::optional<Error> failed_;
  Bytes inFlight_;  // the frames being written; touched only by the caller that set writing_
};

}  // namespace kavo::client
