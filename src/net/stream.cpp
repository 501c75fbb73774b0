#include "net/stream.h"

#include <algorithm>
#include <cstring>

namespace kavo::net {
namespace {

class PrefixedStream final : public Stream {
 public:
  PrefixedStream(Bytes prefix, StreamPtr inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (used_ == prefix_.size()) return inner_->read(buf);
    size_t n = std::min(buf.size(), prefix_.size() - used_);
    std::memcpy(buf.data(), prefix_.data() + used_, n);
    used_ += n;
    if (used_ == prefix_.size()) Bytes().swap(prefix_), used_ = 0;
    return n;
  }
  Result<void> write(ByteView data) override { return inner_->write(data); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  Result<void> close() override { return inner_->close(); }

 private:
  Bytes prefix_;  // read by the reading thread only
  size_t used_ = 0;
  StreamPtr inner_;
};

}  // namespace

StreamPtr withPrefix(Bytes prefix, StreamPtr inner) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(prefix), std::move(inner));
}

}  // namespace kavo::net
