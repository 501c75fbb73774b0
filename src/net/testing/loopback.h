#pragma once
// Loopback helpers for socket and stream tests.

#include <memory>
#include <string>

#include "net/addr.h"
#include "net/tcp.h"

namespace kavo::net::testing {

inline const Addr kLoopback = Addr::v4(127, 0, 0, 1);

// Two ends of one loopback TCP connection.
struct LoopbackPair {
  LoopbackPair();
  std::unique_ptr<TcpStream> client;
  std::unique_ptr<TcpStream> server;
};

// Reads until end of stream (or any error) and returns what arrived.
std::string readAll(Stream& s);

}  // namespace kavo::net::testing
