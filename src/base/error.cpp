#include "base/error.h"

namespace kavo {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::wrap(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(const Error& other) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_ == other.node_) return true;
  }
  return false;
}

}  // namespace kavo
