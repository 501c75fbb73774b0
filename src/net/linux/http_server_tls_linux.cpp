// HTTPS for the HTTP server on Linux: OpenSSL through Asio's TLS stream. The handshake runs inside
// the connection, under the deadline of the first request's head.
//
// The connection sees the TLS stream through TlsStream, which hands every read and write to the
// TLS stream with one completion type. Asio's TLS operations are then built once for reads and once
// for writes, not once for each step of the HTTP reader and writer that calls them (which made this
// the slowest file of the build). The price is one small allocation per read or write, next to the
// encryption of a record.

#include <boost/asio/ssl.hpp>

#include <functional>

#include "net/http_server_conn.h"

namespace kavo::net::httpd {

namespace {

// What a read or write calls when it is done; it runs on the connection's strand, the stream's
// executor.
using Completion = std::move_only_function<void(beast::error_code, size_t)>;

// The first buffers of a write. A TLS write sends at most one record, made of the first buffer or,
// when the first is small, of as many as fit; the write reports what it took, as a partial write
// may.
class WriteBuffers {
 public:
  template <class Buffers>
  explicit WriteBuffers(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count_ < parts_.size(); ++it)
      parts_[count_++] = *it;
  }
  const asio::const_buffer* begin() const { return parts_.data(); }
  const asio::const_buffer* end() const { return parts_.data() + count_; }

 private:
  std::array<asio::const_buffer, 8> parts_;
  size_t count_ = 0;
};

// A TLS stream as the connection's templates use it (Asio's stream concepts and the lowest layer).
class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;
  static constexpr auto server = asio::ssl::stream_base::server;

  TlsStream(tcp::socket socket, asio::ssl::context& ctx) : tls_(std::move(socket), ctx) {}

  executor_type get_executor() { return tls_.get_executor(); }
  tcp::socket& next_layer() { return tls_.next_layer(); }

  template <class Handler>
  void async_handshake(asio::ssl::stream_base::handshake_type type, Handler&& handler) {
    tls_.async_handshake(type, std::forward<Handler>(handler));
  }

  // A TLS read fills the first buffer that has room, like Asio's own.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::mutable_buffer room;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer b = *it; b.size() > 0) {
        room = b;
        break;
      }
    readSome(room, Completion(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    writeSome(WriteBuffers(buffers), Completion(std::forward<Handler>(handler)));
  }

 private:
  void readSome(asio::mutable_buffer room, Completion done) {
    tls_.async_read_some(room,
                         [done = std::move(done)](beast::error_code ec, size_t n) mutable { done(ec, n); });
  }
  void writeSome(const WriteBuffers& buffers, Completion done) {
    tls_.async_write_some(buffers,
                          [done = std::move(done)](beast::error_code ec, size_t n) mutable { done(ec, n); });
  }

  asio::ssl::stream<tcp::socket> tls_;
};

}  // namespace

Result<StartFn> makeTlsStart(const TlsServerFiles& files) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  beast::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->use_certificate_chain_file(files.certFile, ec);
  if (ec) return errorf("certificado TLS {}: {}", files.certFile, ec.message());
  ctx->use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
  if (ec) return errorf("clave TLS {}: {}", files.keyFile, ec.message());
  // An idle connection gives its record buffers back until it reads again.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);

  return StartFn([ctx](HttpServer::State& st, tcp::socket socket) {
    startConn(st, std::make_unique<TlsStream>(std::move(socket), *ctx));
  });
}

}  // namespace kavo::net::httpd
