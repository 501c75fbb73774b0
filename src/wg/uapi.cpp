#include "wg/uapi.h"

#include <algorithm>

#include "base/encoding.h"
#include "net/addr.h"

namespace kavo::wg {
namespace {

Error invalid(const IpcLine& line) {
  return ipcError(kIpcErrorInvalid, fmt::format("valor inválido para {}", line.key));
}

net::Addr toAddr(const IP& ip) {
  if (ip.is4()) return net::Addr::v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  return net::Addr::v6(ip.bytes);
}

}  // namespace

Error ipcError(int code, std::string message) {
  return Error::withDetail(IpcError{code}, std::move(message));
}

Result<IpcLine> splitIpcLine(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0)
    return ipcError(kIpcErrorProtocol, "línea de configuración sin clave y valor");
  return IpcLine{line.substr(0, eq), line.substr(eq + 1)};
}

Result<Key32> parseIpcKey(const IpcLine& line) {
  if (line.value.size() != 64) return invalid(line);
  auto bytes = hexDecode(line.value);
  if (!bytes || bytes->size() != 32) return invalid(line);
  Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  crypto::wipe(*bytes);
  return key;
}

Result<uint64_t> parseIpcNumber(const IpcLine& line, uint64_t max) {
  if (line.value.empty() || line.value.size() > 20) return invalid(line);
  uint64_t n = 0;
  for (char c : line.value) {
    if (c < '0' || c > '9') return invalid(line);
    const uint64_t digit = uint64_t(c - '0');
    if (n > (max - digit) / 10) return invalid(line);
    n = n * 10 + digit;
  }
  return n;
}

Result<void> parseIpcTrue(const IpcLine& line) {
  if (line.value != "true") return invalid(line);
  return ok();
}

Result<IPPrefix> parseIpcPrefix(const IpcLine& line) {
  auto prefix = net::Prefix::parse(line.value);
  if (!prefix || !prefix->addr().zone().empty()) return invalid(line);
  const net::Addr& a = prefix->addr();
  IP ip;
  if (a.is4()) {
    auto b = a.as4();
    ip = IP::fromBytes(b);
  } else {
    auto b = a.as16();
    ip = IP::fromBytes(b);
  }
  return IPPrefix::masked(ip, prefix->bits());
}

std::string formatIP(const IP& ip) {
  return ip.empty() ? std::string() : toAddr(ip).toString();
}

std::string formatPrefix(const IPPrefix& prefix) {
  return fmt::format("{}/{}", formatIP(prefix.ip), prefix.bits);
}

}  // namespace kavo::wg
