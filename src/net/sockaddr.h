#pragma once
// Conversions between AddrPort and the system's socket addresses, and the last socket error
// (internal to the socket backends of net; includes the OS headers).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#endif

#include <cstring>
#include <string>

#include "net/addr.h"

namespace kavo::net {

#ifdef _WIN32
using socklen = int;
inline int lastSocketError() {
  return WSAGetLastError();
}
#else
using socklen = socklen_t;
inline int lastSocketError() {
  return errno;
}
#endif

// The text of getaddrinfo's error `code` (resolve_linux.cpp, resolve_windows.cpp).
std::string lookupErrorText(int code);

// Fills `out` for `ap`; returns the length used, or 0 for an invalid address.
inline socklen toSockaddr(const AddrPort& ap, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (ap.addr().is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    auto b = ap.addr().as4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (ap.addr().is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap.port());
    auto b = ap.addr().as16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

inline AddrPort fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return AddrPort(Addr::v4(b), ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return AddrPort(Addr::v6(b), ntohs(sin6->sin6_port));
  }
  return {};
}

}  // namespace kavo::net
