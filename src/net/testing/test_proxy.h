#pragma once
// An HTTP proxy on loopback for client tests: CONNECT opens a tunnel to the named address
// (a literal, as tests use), any other request is answered by the proxy itself with its own
// request line as the body, so a test can see the absolute-form target.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"

namespace kavo::net::testing {

class TestProxy {
 public:
  TestProxy();
  ~TestProxy();

  std::string url() const;                 // "http://127.0.0.1:<port>"
  std::vector<std::string> heads() const;  // the request heads received, in order

 private:
  void serve(std::shared_ptr<TcpStream> client);
  void tunnel(std::shared_ptr<TcpStream> client, const std::string& target);

  std::unique_ptr<TcpListener> listener_;
  mutable std::mutex mu_;  // guards heads_, open_, threads_
  std::vector<std::string> heads_;
  std::vector<std::shared_ptr<TcpStream>> open_;  // closed by the destructor
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kavo::net::testing
