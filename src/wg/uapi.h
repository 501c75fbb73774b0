#pragma once
// Reading the values of configuration lines ("key=value"), each into a typed value or an error
// that carries the protocol's errno-style code (IpcError in device.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/allowed_ips.h"
#include "wg/device.h"
#include "wg/messages.h"

namespace kavo::wg {

Error ipcError(int code, std::string message);

struct IpcLine {
  std::string_view key;
  std::string_view value;
};
// Splits "key=value" at the first '='; EPROTO when there is none or the key is empty.
Result<IpcLine> splitIpcLine(std::string_view line);

// 64 hex digits. The error names the key, never the value (it may be a secret).
Result<Key32> parseIpcKey(const IpcLine& line);
// A decimal number from 0 to `max`, digits only.
Result<uint64_t> parseIpcNumber(const IpcLine& line, uint64_t max);
// The only value boolean keys take is "true".
Result<void> parseIpcTrue(const IpcLine& line);
// "address/bits", IPv4 or IPv6, host bits cleared.
Result<IPPrefix> parseIpcPrefix(const IpcLine& line);

std::string formatIP(const IP& ip);
std::string formatPrefix(const IPPrefix& prefix);

}  // namespace kavo::wg
