#pragma once
// A Bind that forwards to a transport others keep a share of: the device owns this one, while
// the engine's tasks (or a test) may keep using the transport, and find it closed, after the
// device has let go of it.

#include <memory>

#include "wg/bind.h"

namespace kavo::client {

class sharedBind final : public wg::Bind {
 public:
  explicit sharedBind(std::shared_ptr<wg::Bind> inner) : inner_(std::move(inner)) {}
  Result<wg::Opened> Open(uint16_t port) override { return inner_->Open(port); }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Result<void> Send(std::span<const std::span<const uint8_t>> datagrams, const wg::Endpoint& to) override {
    return inner_->Send(datagrams, to);
  }
  void SendEach(std::span<wg::Outgoing> out) override { inner_->SendEach(out); }
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::shared_ptr<wg::Bind> inner_;
};

}  // namespace kavo::client
