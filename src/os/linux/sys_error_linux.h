#pragma once
// Errors from system calls of the Linux backends in os/.

#include "base/error.h"
#include "net/errors.h"

namespace kavo::os {

// The system's error number in Spanish words, keeping the number as the detail (net::OsError) for
// callers that test the kind.
inline Error sysError(int err) {
  return Error::withDetail(net::OsError{err}, net::osErrorText(err));
}

}  // namespace kavo::os
