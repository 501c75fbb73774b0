#include "proto/records.h"

#include <fmt/format.h>

namespace kavo::proto {

Error newApiErr(int code, std::string msg) {
  std::string message = msg;
  return Error::withDetail(apiErr{code, std::move(msg)}, std::move(message));
}

Error apiErrFromAnswer(int code, std::string_view reason, std::string_view body) {
  if (auto refusal = json::decode<APIError>(body); refusal && !refusal->Error.empty())
    return newApiErr(code, std::move(refusal->Error));
  return newApiErr(code, fmt::format("{} {}", code, reason));
}

}  // namespace kavo::proto
