#include "os/uapi.h"

#include <string>

namespace kavo::os {
namespace {

// The protocol's statuses for a request that is too large or not understood (E2BIG, EINVAL).
constexpr int kTooBig = -7;
constexpr int kInvalid = -22;

std::string status(int code) {
  return "errno=" + std::to_string(code) + "\n\n";
}

}  // namespace

bool UapiExchange::feed(std::string_view received, std::string& answers) {
  buf_.append(received);
  size_t end;
  while ((end = buf_.find("\n\n")) != std::string::npos) {
    // The request is its first line (the operation) and the lines up to the empty one.
    std::string_view request(buf_.data(), end + 1);
    const size_t opEnd = request.find('\n');
    const std::string_view op = request.substr(0, opEnd);
    const std::string_view body = request.substr(opEnd + 1);
    if (op == "get=1" && body.empty()) {
      std::string dump;
      const int err = handlers_.get(dump);
      answers += err == 0 ? dump + status(0) : status(err);
    } else if (op == "set=1") {
      answers += status(handlers_.set(body));
    } else {
      answers += status(kInvalid);
      return false;
    }
    buf_.erase(0, end + 2);
  }
  if (buf_.size() > kMaxUapiRequest) {
    answers += status(kTooBig);
    return false;
  }
  return true;
}

}  // namespace kavo::os
