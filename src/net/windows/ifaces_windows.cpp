#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "net/errors.h"
#include "net/ifaces.h"
#include "net/sockaddr.h"

namespace kavo::net {
namespace {

std::string utf8(const wchar_t* w) {
  if (!w || !*w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

Interface fromAdapter(const IP_ADAPTER_ADDRESSES& a) {
  Interface i;
  i.name = utf8(a.FriendlyName);
  i.index = static_cast<int>(a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex);
  // Windows has no separate "administratively up" flag: an adapter that is operational is both.
  i.up = a.OperStatus == IfOperStatusUp;
  i.running = i.up;
  i.loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  i.pointToPoint = a.IfType == IF_TYPE_PPP || a.IfType == IF_TYPE_TUNNEL;
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u; u = u->Next) {
    Prefix p(fromSockaddr(u->Address.lpSockaddr).addr(), u->OnLinkPrefixLength);
    if (p.valid()) i.addrs.push_back(p);
  }
  return i;
}

}  // namespace

Result<std::vector<Interface>> interfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call: retry a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                              &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Interface>{};
  if (rc != NO_ERROR) return osError("leyendo las interfaces de red", static_cast<int>(rc));
  std::vector<Interface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
    out.push_back(fromAdapter(*a));
  return out;
}

}  // namespace kavo::net
