#pragma once
// Inside the HTTP server: the shared state, and the request loop of one connection written once
// for any Beast stream (plain TCP here, TLS in http_server_tls_linux.cpp).
//
// Every connection has its own io_context that only its thread runs, and runs only while the
// thread waits for one operation (runOp); the thread itself stays synchronous, so handlers are
// ordinary blocking functions. Other threads reach a connection only by posting to its
// io_context (the shutdown's close), which the connection thread then executes.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "net/http_server.h"

namespace kavo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace httpd {

struct Conn {
  asio::io_context ioc;
  bool idle = false;  // guarded by State::mu: waiting for the first byte of a request
  // Closes the socket; set, cleared and called only on the thread that runs `ioc`.
  std::function<void()> closeNow;
};

// Runs one accepted connection to its end on the calling thread.
using ServeFn = std::function<void(HttpServer::State&, const std::shared_ptr<Conn>&, tcp::socket)>;

}  // namespace httpd

struct HttpServer::State {
  Router router;
  HttpServerOptions options;
  httpd::ServeFn serve;

  asio::io_context acceptIoc;
  tcp::acceptor acceptor{acceptIoc};
  std::thread acceptThread;

  std::mutex mu;  // guards conns, shuttingDown and every Conn::idle
  std::condition_variable connsChanged;
  std::unordered_set<std::shared_ptr<httpd::Conn>> conns;  // connections not yet finished or upgraded
  bool shuttingDown = false;

  // Each returns false once the shutdown has begun, so that the connection ends instead.
  bool markIdle(httpd::Conn& c);
  bool markActive(httpd::Conn& c);
  bool stopping();
  void forget(const std::shared_ptr<httpd::Conn>& c);
};

namespace httpd {

AddrPort toAddrPort(const tcp::endpoint& ep);

// Starts `start(handler)` and runs the connection's io_context until the handler has been called
// with (error, bytes).
template <class Start>
std::pair<beast::error_code, size_t> runOp(asio::io_context& ioc, Start&& start) {
  std::optional<beast::error_code> result;
  size_t bytes = 0;
  // A close posted meanwhile (by the shutdown) goes first, so the operation cannot slip past it.
  ioc.restart();
  ioc.poll();
  start([&](beast::error_code ec, size_t n) {
    result = ec;
    bytes = n;
  });
  ioc.restart();
  while (!result && ioc.run_one()) {
  }
  return {result.value_or(asio::error::operation_aborted), bytes};
}

template <class Stream>
void setCloser(Conn& c, Stream& stream) {
  c.closeNow = [&stream] {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  };
}

// The taken-over connection: a thread of its own runs the io_context, so queued sends go out
// while the owner is busy elsewhere; readSome hands one read to that thread and waits for it.
template <class Stream>
class UpgradedStream final : public UpgradedConn {
 public:
  UpgradedStream(std::shared_ptr<Conn> conn, std::unique_ptr<Stream> stream, beast::flat_buffer leftover,
                 AddrPort remote)
      : conn_(std::move(conn)),
        stream_(std::move(stream)),
        leftover_(std::move(leftover)),
        remote_(std::move(remote)),
        work_(asio::make_work_guard(conn_->ioc)) {
    conn_->ioc.restart();
    runner_ = std::thread([this] { conn_->ioc.run(); });
  }

  ~UpgradedStream() override {
    close();
    work_.reset();
    runner_.join();
  }

  Result<size_t> readSome(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    if (leftover_.size() > 0) {
      size_t n = asio::buffer_copy(asio::buffer(out.data(), out.size()), leftover_.data());
      leftover_.consume(n);
      return n;
    }
    if (closed_) return Error("conexión cerrada");
    std::promise<std::pair<beast::error_code, size_t>> done;
    asio::post(conn_->ioc, [&] {
      stream_->async_read_some(asio::buffer(out.data(), out.size()), [&](beast::error_code ec, size_t n) {
        done.set_value({ec, n});
      });
    });
    auto [ec, n] = done.get_future().get();
    if (ec) return errorf("conexión cerrada: {}", ec.message());
    return n;
  }

  bool send(std::vector<uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closed_ || queuedBytes_ + data.size() > kMaxQueuedBytes) return false;
    queuedBytes_ += data.size();
    queue_.push_back(std::move(data));
    if (!writing_) {
      writing_ = true;
      asio::post(conn_->ioc, [this] { writeNext(); });
    }
    return true;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    asio::post(conn_->ioc, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(*stream_).socket().close(ignored);
    });
  }

  const AddrPort& remote() const override { return remote_; }

 private:
  static constexpr size_t kMaxQueuedBytes = 4 << 20;

  // On the io_context's thread: writes everything queued in one write (one TLS record and one
  // system call for a burst of small frames), then whatever was queued meanwhile.
  void writeNext() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    inFlight_.clear();  // keeps its capacity: a steady stream of bursts allocates nothing here
    for (const auto& data : queue_) inFlight_.insert(inFlight_.end(), data.begin(), data.end());
    queue_.clear();
    lock.unlock();
    asio::async_write(*stream_, asio::buffer(inFlight_), [this](beast::error_code ec, size_t) {
      {
        std::lock_guard lock(mu_);
        queuedBytes_ -= inFlight_.size();
        if (ec) {
          queue_.clear();
          queuedBytes_ = 0;
          writing_ = false;
        }
      }
      if (ec) {
        close();
        return;
      }
      writeNext();
    });
  }

  std::shared_ptr<Conn> conn_;  // first: its io_context outlives the stream
  std::unique_ptr<Stream> stream_;
  beast::flat_buffer leftover_;  // touched only by the owner's readSome
  AddrPort remote_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards queue_, queuedBytes_, writing_
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;  // queued and in flight
  bool writing_ = false;
  std::vector<uint8_t> inFlight_;  // the write in progress; touched only on the io_context's thread
};

// Fills a ServerRequest with everything but the body.
ServerRequest requestHead(const http::request<http::buffer_body>& msg, const AddrPort& remote);
// The Beast message for `response`; `keepAlive` and `head` as the request decided.
http::response<http::string_body> toMessage(ServerResponse& response, unsigned version, bool keepAlive,
                                            bool head);
// Whether a read error deserves a 400 answer (a malformed request) rather than a silent close.
bool isMalformed(const beast::error_code& ec);

// Reads the body of a request whose headers are in, up to `limit` + 1 bytes (one more than the
// limit shows that it ran over). Returns false on a read error.
template <class Stream>
bool readBody(Conn& c, Stream& stream, beast::flat_buffer& buf,
              http::request_parser<http::buffer_body>& parser, size_t limit, std::string& body) {
  const size_t cap = limit + 1;
  size_t have = 0;
  while (!parser.is_done() && have < cap) {
    if (body.size() == have) body.resize(std::min(cap, std::max<size_t>(have * 2, 16 << 10)));
    parser.get().body().data = body.data() + have;
    parser.get().body().size = body.size() - have;
    auto [ec, n] = runOp(c.ioc, [&](auto h) { http::async_read(stream, buf, parser, std::move(h)); });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return false;
    have = body.size() - parser.get().body().size;
  }
  body.resize(have);
  return true;
}

template <class Stream, class Message>
bool writeMessage(Conn& c, Stream& stream, Message& msg, bool headerOnly) {
  if (headerOnly) {
    http::serializer<false, typename Message::body_type> sr(msg);
    return !runOp(c.ioc, [&](auto h) { http::async_write_header(stream, sr, std::move(h)); }).first;
  }
  return !runOp(c.ioc, [&](auto h) { http::async_write(stream, msg, std::move(h)); }).first;
}

template <class Stream>
void answerAndClose(Conn& c, Stream& stream, int status, std::string_view text) {
  auto response = ServerResponse::plainError(status, text);
  auto msg = toMessage(response, 11, false, false);
  writeMessage(c, stream, msg, false);
}

// Closing a socket with unread input makes the system send a reset, which can destroy the answer
// before the client has read it. So after an answer that left part of a request unread, the rest
// is read and dropped for a moment before the connection is closed.
inline void drainBriefly(Conn& c, beast::tcp_stream& socket) {
  socket.expires_after(std::chrono::milliseconds(500));
  char scratch[4096];
  for (size_t total = 0; total < (256 << 10);) {
    auto [ec, n] = runOp(c.ioc, [&](auto h) { socket.async_read_some(asio::buffer(scratch), std::move(h)); });
    if (ec) break;
    total += n;
  }
  socket.expires_never();
}

// The request loop of one connection: requests one after another until the client or the
// shutdown ends it, or a handler takes the connection over. `inputInside` tells whether the
// stream holds received bytes that the socket no longer shows (a TLS layer's buffered records);
// only a connection with no input anywhere waits on the socket as idle.
template <class Stream>
void serveConnection(HttpServer::State& st, const std::shared_ptr<Conn>& c, std::unique_ptr<Stream> stream,
                     const AddrPort& remote, std::function<bool(Stream&)> inputInside = {}) {
  auto& socket = beast::get_lowest_layer(*stream);
  setCloser(*c, *stream);
  beast::flat_buffer buf;
  for (;;) {
    if (buf.size() == 0 && !(inputInside && inputInside(*stream))) {
      if (!st.markIdle(*c)) return;
      auto [ec, n] = runOp(c->ioc, [&](auto h) {
        socket.socket().async_wait(tcp::socket::wait_read, [h](beast::error_code ec) mutable { h(ec, 0); });
      });
      if (ec || !st.markActive(*c)) return;
    }

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<uint32_t>(st.options.maxHeaderBytes));
    parser.body_limit(boost::none);  // each route caps its own body
    socket.expires_after(st.options.headerTimeout);
    auto [ec, n] =
        runOp(c->ioc, [&](auto h) { http::async_read_header(*stream, buf, parser, std::move(h)); });
    socket.expires_never();
    if (ec == http::error::header_limit)
      return answerAndClose(*c, *stream, 431, "cabeceras demasiado grandes");
    if (isMalformed(ec)) return answerAndClose(*c, *stream, 400, "petición no válida");
    if (ec) return;

    ServerRequest request = requestHead(parser.get(), remote);
    const unsigned version = parser.get().version();
    Router::Decision decision = st.router.decide(request);
    bool overLimit = false;
    if (decision.route && !parser.is_done()) {
      if (beast::iequals(request.headers.get("Expect"), "100-continue")) {
        http::response<http::empty_body> cont(http::status::continue_, version);
        if (!writeMessage(*c, *stream, cont, true)) return;
      }
      if (!readBody(*c, *stream, buf, parser, decision.route->options.bodyLimit, request.body)) return;
      overLimit = request.body.size() > decision.route->options.bodyLimit;
    }
    // A body left unread (refused request, or past the limit) cannot be skipped safely.
    const bool head = request.method == "HEAD";
    const bool wantsKeepAlive = parser.is_done() && !overLimit && parser.get().keep_alive();

    ServerResponse response;
    try {
      response = st.router.run(decision, std::move(request));
    } catch (const std::exception&) {
      return answerAndClose(*c, *stream, 500, "error interno");
    }
    const bool keepAlive = wantsKeepAlive && !st.stopping();

    auto msg = toMessage(response, version, keepAlive, head);
    const bool upgrade = response.status == 101;
    if (!writeMessage(*c, *stream, msg, head || upgrade)) return;
    if (upgrade) {
      if (!response.onUpgrade) return;
      st.forget(c);
      c->closeNow = nullptr;
      response.onUpgrade(
          std::make_unique<UpgradedStream<Stream>>(c, std::move(stream), std::move(buf), remote));
      return;
    }
    if (!keepAlive) {
      beast::error_code ignored;
      socket.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!parser.is_done() || overLimit) drainBriefly(*c, socket);
      return;
    }
  }
}

}  // namespace httpd
}  // namespace kavo::net
