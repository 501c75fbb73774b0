#include "client/relay_form.h"

#include <chrono>

#include "crypto/crypto.h"

namespace kavo::client {

struct relayForm::batch::authState {
  uint32_t node = 0;
  uint32_t epoch = 0;
  proto::RelayKey key{};
  ~authState() { crypto::wipe(key); }
};

relayForm::relayForm(const NodeToken& token)
    : token_(token),
      counter_(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count())) {}

void relayForm::offer(uint32_t node, uint32_t epoch) {
  auto current = auth_.load();
  if (epoch == 0 || node == 0) {
    if (current) auth_.store(nullptr);
    return;
  }
  if (current && current->node == node && current->epoch == epoch) return;
  auto next = std::make_shared<authState>();
  next->node = node;
  next->epoch = epoch;
  next->key = proto::relayKey(token_, epoch);
  auth_.store(std::move(next));
}

Bytes relayForm::registration() {
  auto auth = auth_.load();
  if (!auth) {
    const auto msg = proto::BuildRegistration(token_);
    return Bytes(msg.begin(), msg.end());
  }
  const auto msg = proto::BuildAuthRegistration(auth->key, auth->node, nextCounter());
  return Bytes(msg.begin(), msg.end());
}

size_t relayForm::batch::headerSize() const {
  return auth_ ? proto::kAuthForwardHeaderSize : proto::kForwardHeaderSize;
}

Result<ByteView> relayForm::batch::message(uint32_t dst, ByteView payload, std::span<uint8_t> out) {
  if (!auth_) return proto::BuildForward(form_.token_, dst, payload, out);
  return proto::BuildAuthForward(auth_->key, auth_->node, form_.nextCounter(), dst, payload, out);
}

}  // namespace kavo::client
