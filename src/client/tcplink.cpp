#include "client/tcplink.h"

#include "proto/control.h"

namespace kavo::client {

Result<void> tcpLink::write(ByteView payload) {
  std::lock_guard lock(mu_);
  return proto::WriteFrame(*rwc_, payload);
}

Result<void> tcpLink::forward(const NodeToken& token, uint32_t dst, ByteView datagram) {
  const size_t msgSize = proto::kForwardHeaderSize + datagram.size();
  if (msgSize > proto::kMaxFramePayload) return Error("trama demasiado grande");
  std::lock_guard lock(mu_);
  // The frame is built whole in buf_ (length, then the message), so that relaying a datagram
  // costs one write and no allocation once the buffer has grown to the usual size.
  if (buf_.size() < 2 + msgSize) buf_.resize(2 + msgSize);
  storeU16(buf_.data(), uint16_t(msgSize));
  auto msg = proto::BuildForward(token, dst, datagram, std::span(buf_).subspan(2));
  if (!msg) return msg.error();
  return rwc_->write(ByteView(buf_).first(2 + msgSize));
}

}  // namespace kavo::client
