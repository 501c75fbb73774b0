#pragma once
// The socket system calls under one set of names for both platforms (internal to net; includes the
// OS headers). tcp.cpp and udp.cpp hold the socket logic once and call these; what differs per
// platform lives in sock_, tcp_ and udp_ files with the suffix _linux or _windows, and is only the
// calls into the system.

#ifndef _WIN32
#include <netinet/tcp.h>  // the rest of the socket headers come with sockaddr.h
#endif

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/addr.h"
#include "net/sock.h"
#include "net/sockaddr.h"
#include "net/stream.h"

namespace kavo::net {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr int kShutWrite = SD_SEND;
// Windows lets a second socket bind a port in use unless told otherwise.
constexpr int kListenerAddressOption = SO_EXCLUSIVEADDRUSE;
// Windows has no port shared out by sender (its SO_REUSEADDR lets any socket take the port over).
constexpr bool kSharesPortBySender = false;
constexpr int kSharePortOption = 0;
#else
using NativeSocket = int;
constexpr int kShutWrite = SHUT_WR;
// Lets a restarted server listen again while connections of the last run still linger.
constexpr int kListenerAddressOption = SO_REUSEADDR;
// Sockets bound to one port with this share its datagrams, those of one sender always on one socket.
constexpr bool kSharesPortBySender = true;
constexpr int kSharePortOption = SO_REUSEPORT;
#endif

// A socket held in use and the destination in the system's form, for a run of sends.
struct SendTarget {
  const SocketHandle::Use& use;
  sockaddr_storage name;
  socklen nameLen;
};

inline NativeSocket nativeOf(const SocketHandle::Use& use) {
  return static_cast<NativeSocket>(use.native());
}

// setsockopt and getsockopt for one value; false on failure, lastSocketError() says why.
template <class T>
bool setOption(NativeSocket s, int level, int name, const T& value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}
template <class T>
bool getOption(NativeSocket s, int level, int name, T& value) {
  socklen len = sizeof value;
  return ::getsockopt(s, level, name, reinterpret_cast<char*>(&value), &len) == 0;
}

// --- Any socket (sock_*.cpp) ---

// A new socket that child processes do not inherit. On Windows it is overlapped, so that closing
// can cancel a call blocked on it; `type` is SOCK_STREAM or SOCK_DGRAM (on Linux it may carry
// SOCK_NONBLOCK). Errors read `what`: cause.
Result<std::shared_ptr<SocketHandle>> openSocket(int family, int type, std::string_view what);
// Closes a socket that no SocketHandle owns.
void closeNative(SocketHandle::Native socket);
// The local (or, with `peer`, the remote) address; empty when closed or unknown (sock.cpp).
AddrPort socketName(SocketHandle& handle, bool peer);

// --- TCP (tcp_*.cpp) ---

// A socket for an outgoing connection, as connectWithin expects it.
Result<std::shared_ptr<SocketHandle>> openStreamSocket(int family, std::string_view what);
// Connects the socket of `use` to `to`; errTimeout at `deadline`, errClosed once `handle` is
// closed.
Result<void> connectWithin(const SocketHandle::Use& use, const SocketHandle& handle,
                           const sockaddr_storage& to, socklen toLen, Deadline deadline,
                           std::string_view what);
// One accept on `listener`: the new socket, or SocketHandle::kInvalid (lastSocketError() says
// why). The new socket is made like those of openStreamSocket.
SocketHandle::Native acceptOne(NativeSocket listener);
// Whether an accept that failed with `code` should simply be tried again.
bool acceptAgain(int code);

// --- UDP (udp_*.cpp) ---

// Sets up a new UDP socket before it is bound.
void prepareDatagramSocket(NativeSocket s);
// Whether the kernel takes segmented sends on this socket.
bool kernelSegments(NativeSocket s);
// Asks for a kernel buffer (SO_RCVBUF or SO_SNDBUF) of `bytes`; the system may grant less.
void askBuffer(NativeSocket s, int option, int bytes);
// How long a receive may block; zero for ever.
bool setReceiveTimeoutOption(NativeSocket s, std::chrono::milliseconds timeout);

}  // namespace kavo::net
