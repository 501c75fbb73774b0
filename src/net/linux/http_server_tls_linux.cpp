// HTTPS for the HTTP server on Linux: OpenSSL through Asio's TLS stream. The handshake runs inside
// the connection, under the deadline of the first request's head.

#include <boost/asio/ssl.hpp>

#include "net/http_server_conn.h"

namespace kavo::net::httpd {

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
    startConn(st, std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *ctx));
  });
}

}  // namespace kavo::net::httpd
