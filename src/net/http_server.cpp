// The HTTP server: listening, accepting, message conversion and the graceful shutdown.

#include "net/http_server.h"

#include <charconv>

#include "net/http_server_conn.h"

namespace kavo::net {

namespace httpd {
// Defined in http_server_tls_<platform>.cpp.
Result<ServeFn> makeTlsServe(const TlsServerFiles& files);
}  // namespace httpd

namespace {

using httpd::Conn;

void servePlain(HttpServer::State& st, const std::shared_ptr<Conn>& c, tcp::socket socket) {
  beast::error_code ec;
  AddrPort remote = httpd::toAddrPort(socket.remote_endpoint(ec));
  httpd::serveConnection(st, c, std::make_unique<beast::tcp_stream>(std::move(socket)), remote);
}

void postClose(const std::shared_ptr<Conn>& c) {
  asio::post(c->ioc, [c = c.get()] {
    if (c->closeNow) c->closeNow();
  });
}

void runConnection(const std::shared_ptr<HttpServer::State>& st, const std::shared_ptr<Conn>& c,
                   tcp::socket socket) {
  try {
    st->serve(*st, c, std::move(socket));
  } catch (const std::exception&) {
    // A failure inside one connection ends that connection only.
  }
  st->forget(c);
}

void acceptNext(const std::shared_ptr<HttpServer::State>& st) {
  auto conn = std::make_shared<Conn>();
  std::weak_ptr<HttpServer::State> weak = st;
  st->acceptor.async_accept(conn->ioc, [weak, conn](beast::error_code ec, tcp::socket socket) {
    auto st = weak.lock();
    if (!st || ec == asio::error::operation_aborted || !st->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(st->acceptIoc, std::chrono::milliseconds(50));
      timer->async_wait([weak, timer](beast::error_code) {
        if (auto st = weak.lock()) acceptNext(st);
      });
      return;
    }
    {
      std::lock_guard lock(st->mu);
      if (st->shuttingDown) return;
      st->conns.insert(conn);
    }
    // Answers and tunnel frames go out as soon as they are written, not held back by Nagle's
    // wait for the previous segment's acknowledgement (which the client may delay by 40 ms).
    beast::error_code noDelay;
    socket.set_option(tcp::no_delay(true), noDelay);
    try {
      std::thread([st, conn, s = std::move(socket)]() mutable {
        runConnection(st, conn, std::move(s));
      }).detach();
    } catch (const std::system_error&) {
      st->forget(conn);
    }
    acceptNext(st);
  });
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

Result<HostPort> splitHostPort(std::string_view text) {
  const auto bad = [&] { return errorf("dirección de escucha no válida: {}", text); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || value > 65535) return bad();
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

Result<asio::ip::address> resolveHost(const std::string& host) {
  if (host.empty()) return asio::ip::address(asio::ip::address_v4::any());
  if (host == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  beast::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(tcp::v4(), host, "", ec);
  if (ec || results.empty()) return errorf("no se encuentra la dirección {}", host);
  return results.begin()->endpoint().address();
}

Result<void> openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  beast::error_code ec;
  acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
  // Lets a restarted server bind while old connections linger in TIME_WAIT. On Windows the same
  // option would let a second process take the port, so it stays off there.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use) return errAddressInUse();
  if (ec) return errorf("no se puede escuchar: {}", ec.message());
  return ok();
}

}  // namespace

namespace httpd {

AddrPort toAddrPort(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return AddrPort(Addr::v4(a.to_v4().to_bytes()), ep.port());
  return AddrPort(Addr::v6(a.to_v6().to_bytes()).unmap(), ep.port());
}

ServerRequest requestHead(const http::request<http::buffer_body>& msg, const AddrPort& remote) {
  ServerRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  std::string_view target = r.target;
  // Absolute form ("http://host/path"): the path starts after the authority.
  if (size_t scheme = target.find("://"); !target.starts_with('/') && scheme != std::string_view::npos) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.remote = remote;
  return r;
}

http::response<http::string_body> toMessage(ServerResponse& response, unsigned version, bool keepAlive,
                                            bool head) {
  http::response<http::string_body> msg(static_cast<http::status>(response.status), version);
  for (const auto& [name, value] : response.headers.all())
    if (!beast::iequals(name, "Content-Length")) msg.insert(name, value);
  for (const auto& cookie : response.cookies) msg.insert(http::field::set_cookie, cookie.toHeader());
  const int status = response.status;
  if (status == 101) return msg;  // the connection is about to change hands: no body, no keep-alive
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    if (!response.body.empty() && !msg.count(http::field::content_type))
      msg.set(http::field::content_type, "text/plain; charset=utf-8");
    if (head) {
      msg.set(http::field::content_length, response.headers.get("Content-Length"));
    } else {
      msg.body() = std::move(response.body);
      msg.content_length(msg.body().size());
    }
  }
  msg.keep_alive(keepAlive);
  return msg;
}

bool isMalformed(const beast::error_code& ec) {
  if (!ec || ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace httpd

bool HttpServer::State::markIdle(httpd::Conn& c) {
  std::lock_guard lock(mu);
  if (shuttingDown) return false;
  c.idle = true;
  return true;
}

bool HttpServer::State::markActive(httpd::Conn& c) {
  std::lock_guard lock(mu);
  if (shuttingDown) return false;
  c.idle = false;
  return true;
}

bool HttpServer::State::stopping() {
  std::lock_guard lock(mu);
  return shuttingDown;
}

void HttpServer::State::forget(const std::shared_ptr<httpd::Conn>& c) {
  std::lock_guard lock(mu);
  if (conns.erase(c)) connsChanged.notify_all();
}

const Error& errAddressInUse() {
  static const Error e("la dirección ya está en uso");
  return e;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view hostPort, Router router,
                                                       HttpServerOptions options) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return hp.error();
  auto address = resolveHost(hp->host);
  if (!address) return address.error();

  auto st = std::make_shared<State>();
  st->router = std::move(router);
  st->serve = servePlain;
  if (options.tls) {
    auto tls = httpd::makeTlsServe(*options.tls);
    if (!tls) return tls.error();
    st->serve = std::move(*tls);
  }
  st->options = std::move(options);
  if (auto r = openAcceptor(st->acceptor, tcp::endpoint(*address, hp->port)); !r) return r.error();
  beast::error_code ec;
  AddrPort bound = httpd::toAddrPort(st->acceptor.local_endpoint(ec));

  acceptNext(st);
  st->acceptThread = std::thread([raw = st.get()] { raw->acceptIoc.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(st), bound));
}

HttpServer::HttpServer(std::shared_ptr<State> state, AddrPort address)
    : state_(std::move(state)), address_(std::move(address)) {}

Result<void> HttpServer::Shutdown(std::chrono::milliseconds grace) {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.shuttingDown = true;
    for (const auto& c : st.conns)
      if (c->idle) postClose(c);
  }
  asio::post(st.acceptIoc, [&st] {
    beast::error_code ignored;
    st.acceptor.close(ignored);
  });
  if (st.acceptThread.joinable()) st.acceptThread.join();

  std::unique_lock lock(st.mu);
  if (st.connsChanged.wait_for(lock, grace, [&] { return st.conns.empty(); })) return ok();
  for (const auto& c : st.conns) postClose(c);
  return Error("tiempo de cierre agotado");
}

HttpServer::~HttpServer() {
  (void)Shutdown(std::chrono::milliseconds(0));
  // Handlers may use objects that die after the server: let every one of them return first.
  std::unique_lock lock(state_->mu);
  state_->connsChanged.wait(lock, [&] { return state_->conns.empty(); });
}

}  // namespace kavo::net
