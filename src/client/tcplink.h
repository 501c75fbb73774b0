#pragma once
// The write side of the HTTPS fallback tunnel: whole frames onto the upgraded stream, one at a
// time, from the keep-alive thread and from every device thread that relays a datagram.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/error.h"
#include "client/config.h"
#include "net/stream.h"

namespace kavo::client {

class tcpLink {
 public:
  explicit tcpLink(std::shared_ptr<net::Stream> rwc) : rwc_(std::move(rwc)) {}

  // Writes `payload` as one frame. A payload over 65535 bytes fails with "trama demasiado grande"
  // and writes nothing.
  Result<void> write(ByteView payload);
  // Writes a forward message (the node token, the destination id, the datagram) as one frame.
  // A message over 65535 bytes fails with "trama demasiado grande" and writes nothing.
  Result<void> forward(const NodeToken& token, uint32_t dst, ByteView datagram);

  net::Stream& stream() const { return *rwc_; }

 private:
  std::mutex mu_;  // guards buf_ and serialises whole-frame writes to rwc_
  const std::shared_ptr<net::Stream> rwc_;
  Bytes buf_;  // the frame being written; grown, never shrunk
};

}  // namespace kavo::client
