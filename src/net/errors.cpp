#include "net/errors.h"

namespace kavo::net {

bool isTimeoutCode(int code);       // errors_<platform>.cpp
bool isAddressInUseCode(int code);  // errors_<platform>.cpp

Error osError(std::string_view context, int code) {
  std::string message = fmt::format("{}: {}", context, osErrorText(code));
  if (isTimeoutCode(code)) return Error::wrap(std::move(message), errTimeout);
  return Error::withDetail(OsError{code}, std::move(message));
}

bool isAddressInUse(const Error& err) {
  const auto* os = errorAs<OsError>(err);
  return os && isAddressInUseCode(os->code);
}

}  // namespace kavo::net
