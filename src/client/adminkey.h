#pragma once
// The administration key: 64 lower-case hex digits (32 random bytes) in admin.key in the state
// directory. The command-line tool sends it with its requests to the local panel, which lets
// local administrative calls through without the viewer password.

#include <string>

#include "base/error.h"

namespace kavo::client {

inline constexpr size_t kAdminKeyChars = 64;

// admin.key inside `stateDir`.
std::string adminKeyPath(const std::string& stateDir);

// The key in `stateDir`. A read error (a missing file too) is returned as it is; a content that is
// not exactly 64 bytes once white space is trimmed from both ends fails with "admin.key no válida".
// The characters themselves are not checked.
Result<std::string> ReadAdminKey(const std::string& stateDir);

// The existing valid key, or else a new one: the state directory is created (owner-only) when
// missing and admin.key is replaced by 64 fresh hex digits, without a line end, written owner-only
// through a temporary file. Any failure is returned and no key is produced.
Result<std::string> EnsureAdminKey(const std::string& stateDir);

}  // namespace kavo::client
