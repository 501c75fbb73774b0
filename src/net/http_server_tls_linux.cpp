// HTTPS for the HTTP server on Linux: OpenSSL through Asio's TLS stream.

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "net/http_server_conn.h"

namespace kavo::net::httpd {

Result<ServeFn> makeTlsServe(const TlsServerFiles& files) {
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

  return ServeFn([ctx](HttpServer::State& st, const std::shared_ptr<Conn>& c, tcp::socket socket) {
    beast::error_code ignored;
    AddrPort remote = toAddrPort(socket.remote_endpoint(ignored));
    using Stream = beast::ssl_stream<beast::tcp_stream>;
    auto stream = std::make_unique<Stream>(beast::tcp_stream(std::move(socket)), *ctx);
    setCloser(*c, *stream);
    beast::get_lowest_layer(*stream).expires_after(st.options.headerTimeout);
    auto [ec, n] = runOp(c->ioc, [&](auto h) {
      stream->async_handshake(asio::ssl::stream_base::server,
                              [h](beast::error_code ec) mutable { h(ec, 0); });
    });
    beast::get_lowest_layer(*stream).expires_never();
    if (ec) return;
    serveConnection<Stream>(st, c, std::move(stream), remote, [](Stream& s) {
      // Records can also wait in the read BIO: the request that came with
      // the client's last handshake message is there, not in the socket.
      SSL* ssl = s.native_handle();
      return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
    });
  });
}

}  // namespace kavo::net::httpd
