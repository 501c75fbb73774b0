#include "client/relay_form.h"

#include "crypto/crypto.h"

namespace kavo::client {

struct relayForm::batch::authState {
  uint32_t node = 0;
  uint32_t session = 0;
  proto::RelayKey key{};
  ~authState() { crypto::wipe(key); }
};

void relayForm::offer(uint32_t node, uint32_t session) {
  auto current = auth_.load();
  if (session == 0 || node == 0) {
    if (current) auth_.store(nullptr);
    return;
  }
  if (current && current->node == node && current->session == session) return;
  auto next = std::make_shared<authState>();
  next->node = node;
  next->session = session;
  next->key = proto::relayKey(token_, session);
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
