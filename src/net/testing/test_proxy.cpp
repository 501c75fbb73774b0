#include "net/testing/test_proxy.h"

#include "net/testing/loopback.h"

namespace kavo::net::testing {
namespace {

// Reads up to the blank line that ends a request head; bytes after it are not expected here.
std::string readHead(Stream& s) {
  std::string head;
  uint8_t c;
  while (!head.ends_with("\r\n\r\n")) {
    if (!s.read({&c, 1})) return {};
    head += static_cast<char>(c);
  }
  return head;
}

void pump(Stream& from, Stream& to) {
  uint8_t buf[16384];
  for (;;) {
    auto n = from.read(buf);
    if (!n || !to.write({buf, *n})) break;
  }
  // One direction ended: end both, so the other pump stops too. A failed close changes nothing.
  (void)from.close();
  (void)to.close();
}

}  // namespace

TestProxy::TestProxy() {
  auto l = TcpListener::listen(AddrPort(kLoopback, 0));
  if (!l) return;
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = listener_->accept();
      if (!c) return;
      std::shared_ptr<TcpStream> client = std::move(*c);
      std::lock_guard lock(mu_);
      open_.push_back(client);
      threads_.emplace_back([this, client] { serve(client); });
    }
  });
}

TestProxy::~TestProxy() {
  if (listener_) (void)listener_->close();  // only to end the acceptor; it is joined next
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& s : open_) (void)s->close();  // wakes the pumps, which are joined next
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string TestProxy::url() const {
  return "http://" + listener_->localAddr().toString();
}

std::vector<std::string> TestProxy::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void TestProxy::serve(std::shared_ptr<TcpStream> client) {
  std::string head = readHead(*client);
  if (head.empty()) return;
  {
    std::lock_guard lock(mu_);
    heads_.push_back(head);
  }
  std::string line = head.substr(0, head.find("\r\n"));
  if (line.starts_with("CONNECT ")) {
    tunnel(client, line.substr(8, line.find(' ', 8) - 8));
    return;
  }
  std::string answer =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", line.size(), line);
  // The client may have gone; the proxy has nobody to tell.
  (void)client->write(asBytes(answer));
  (void)client->close();
}

void TestProxy::tunnel(std::shared_ptr<TcpStream> client, const std::string& target) {
  auto to = AddrPort::parse(target);
  auto server = to ? TcpStream::connect(*to, deadlineAfter(std::chrono::seconds(5)))
                   : Result<std::unique_ptr<TcpStream>>(to.error());
  if (!server) {
    // The client may have gone; the proxy has nobody to tell.
    (void)client->write(asBytes("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
    (void)client->close();
    return;
  }
  std::shared_ptr<TcpStream> upstream = std::move(*server);
  {
    std::lock_guard lock(mu_);
    open_.push_back(upstream);
  }
  // A client that has gone ends the pumps at once.
  (void)client->write(asBytes("HTTP/1.1 200 Connection established\r\n\r\n"));
  std::thread back([&] { pump(*upstream, *client); });
  pump(*client, *upstream);
  back.join();
}

}  // namespace kavo::net::testing
