#pragma once
// Errors shared by the sockets, streams and clients of this module.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::net {

// Returned by every operation on a socket or stream after it was closed, including an operation
// that was blocked when another thread closed it (test it with errorIs).
inline const Error errClosed{"conexión cerrada"};

// Returned when a deadline or time limit passes (test it with errorIs).
inline const Error errTimeout{"tiempo de espera agotado"};

// The platform's error number (errno on Linux, the Winsock code on Windows), kept as the detail of
// errors built by osError so callers can tell kinds apart.
struct OsError {
  int code = 0;
};

// "context: <Spanish text for code>", carrying OsError{code}; a time-out code wraps errTimeout.
Error osError(std::string_view context, int code);

// The Spanish text for a platform error number.
std::string osErrorText(int code);

// Whether `err` (from osError) says that the address or port is taken by another socket.
bool isAddressInUse(const Error& err);

}  // namespace kavo::net
