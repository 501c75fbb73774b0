// The platform-independent part of the TCP types; tcp_linux.cpp and tcp_windows.cpp do the rest.
#include "net/tcp.h"

#include "net/sock.h"

namespace kavo::net {

TcpStream::TcpStream(std::shared_ptr<SocketHandle> handle) : handle_(std::move(handle)) {}

TcpStream::~TcpStream() {
  close();
}

Result<void> TcpStream::close() {
  return handle_->close();
}

Result<std::unique_ptr<TcpStream>> TcpStream::connect(const AddrPort& to, Deadline deadline) {
  TcpConnector connector;
  return connector.connect(to, deadline);
}

bool TcpConnector::track(const std::shared_ptr<SocketHandle>& socket) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  current_ = socket;
  return true;
}

void TcpConnector::untrack() {
  std::lock_guard lock(mu_);
  current_.reset();
}

void TcpConnector::cancel() {
  std::shared_ptr<SocketHandle> socket;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    socket = current_;
  }
  if (socket) socket->close();
}

TcpListener::~TcpListener() {
  close();
}

Result<void> TcpListener::close() {
  return handle_->close();
}

}  // namespace kavo::net
