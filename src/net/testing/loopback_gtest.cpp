#include "net/testing/loopback.h"

#include <gtest/gtest.h>

namespace kavo::net::testing {

LoopbackPair::LoopbackPair() {
  auto listener = TcpListener::listen(AddrPort(kLoopback, 0));
  if (!listener) {
    ADD_FAILURE() << listener.error().message();
    return;
  }
  auto c = TcpStream::connect((*listener)->localAddr(), deadlineAfter(std::chrono::seconds(5)));
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return;
  }
  auto s = (*listener)->accept();
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return;
  }
  client = std::move(*c);
  server = std::move(*s);
}

std::string readAll(Stream& s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace kavo::net::testing
