/*
 * Runs the HTTP server with TLS on a loopback port and talks to it as a client would. The fixture
 * writes a fresh certificate and key to its own directory before each test and deletes them
 * afterwards, so the cases share no files. One test sends plain requests, back-to-back requests
 * and an upgrade through a single connection; another leaves the handshake unfinished and expects
 * to be dropped; the last hands Listen bad files and reads the error. The client sides use
 * blocking calls, so each step finishes before the next starts.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdlib>
#include <filesystem>

#include "net/http_server.h"

namespace kavo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A self-signed certificate made for this test run.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kavo-tls-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    // The paths are set before the command runs because it writes to them, and each test passes
    // them on to Listen.
    files_ = {(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()};
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
        "/CN=localhost "
        "-keyout {} -out {} >/dev/null 2>&1",
        files_.keyFile, files_.certFile);
    // Needs the openssl program on the PATH; a fatal failure here skips the test body, while
    // TearDown still removes the directory.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  TlsServerFiles files_;
};

TEST_F(TlsServerTest, ServesHttpsAndUpgradesOverIt) {
  Router router;
  router.handle("GET", "/hello", [](const ServerRequest&) {
    ServerResponse r;
    r.body = "secure";
    return r;
  });
  router.handle("GET", "/up", [](const ServerRequest&) {
    ServerResponse r;
    r.status = 101;
    r.onUpgrade = [](std::unique_ptr<UpgradedConn> conn) {
      // Echoes until readSome yields nothing, which ends the loop and the handler. It sends only
      // in reply, which the client's last read relies on.
      uint8_t buf[64];
      while (auto n = conn->readSome(buf)) conn->send(std::vector<uint8_t>(buf, buf + *n));
    };
    return r;
  });
  // Port 0 lets the system pick a free port; the client reads the real one back through address().
  auto server = HttpServer::Listen("127.0.0.1:0", std::move(router), {.tls = files_});
  ASSERT_TRUE(server) << server.error().message();

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The certificate is self-signed, so verifying it would fail the handshake before anything under
  // test ran.
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*server)->address().port()));
  stream.handshake(asio::ssl::stream_base::client);
  EXPECT_GE(SSL_version(stream.native_handle()), TLS1_2_VERSION);

  // One buffer serves every HTTP read on this stream: a read may take bytes of the next response
  // too, and they wait here. A fresh buffer per read would lose them.
  beast::flat_buffer buf;
  http::request<http::empty_body> get(http::verb::get, "/hello", 11);
  get.set(http::field::host, "localhost");
  http::write(stream, get);
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "secure");

  // Two requests in two TLS records sent back to back: the second one usually waits inside the
  // TLS layer, already taken off the socket, when the first is answered.
  const std::string one = "GET /hello HTTP/1.1\r\nHost: l\r\n\r\n";
  asio::write(stream, asio::buffer(one));
  asio::write(stream, asio::buffer(one));
  for (int i = 0; i < 2; i++) {
    http::response<http::string_body> again;
    http::read(stream, buf, again);
    EXPECT_EQ(again.body(), "secure") << i;
  }

  get.target("/up");
  http::write(stream, get);
  http::response_parser<http::empty_body> up;
  // Ends the read at the header, since what follows a 101 is no longer HTTP.
  up.skip(true);
  http::read(stream, buf, up);
  EXPECT_EQ(up.get().result_int(), 101);
  asio::write(stream, asio::buffer("frame", 5));
  char echo[5];
  // Reads past buf straight from the stream. That works because the server echoes only after
  // "frame" is sent, so no echoed byte can have landed in buf with the 101.
  asio::read(stream, asio::buffer(echo));
  EXPECT_EQ(std::string(echo, 5), "frame");
}

// The handshake counts against the first request's head: a client that stops halfway through it,
// or never starts, is let go on time.
TEST_F(TlsServerTest, HandshakeIsUnderTheHeadDeadline) {
  using namespace std::chrono_literals;
  auto server = HttpServer::Listen("127.0.0.1:0", Router(), {.headerTimeout = 300ms, .tls = files_});
  ASSERT_TRUE(server) << server.error().message();
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), (*server)->address().port());
  // A TLS record header announcing a ClientHello that never comes, and silence.
  for (const std::string& first : {std::string("\x16\x03\x01\x02\x00", 5), std::string()}) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(at);
    if (!first.empty()) asio::write(s, asio::buffer(first));
    // The clock starts after the connect and the partial record, so it measures only the wait for
    // the server to hang up.
    const auto start = std::chrono::steady_clock::now();
    s.non_blocking(false);
    struct timeval tv {
      10, 0
    };
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    beast::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    // Either way of closing counts: an orderly end or a reset, which TCP may send when unread
    // bytes remain. A received byte would leave ec clear and fail the check.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    // Far above the 300 ms head timeout, so a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// The certificate is loaded before the key, so the two key cases need a good certificate to get
// that far. The third gives the certificate as the key: the file is readable but holds no private
// key. Only the prefix is compared, as the rest carries a path and the library's own text.
TEST_F(TlsServerTest, UnreadableCertificateOrKeyFailsToListen) {
  struct Case {
    TlsServerFiles files;
    std::string prefix;
  } cases[] = {
      {{(dir_ / "missing.pem").string(), files_.keyFile}, "certificado TLS "},
      {{files_.certFile, (dir_ / "missing.pem").string()}, "clave TLS "},
      {{files_.certFile, files_.certFile}, "clave TLS "},
  };
  for (const auto& c : cases) {
    auto server = HttpServer::Listen("127.0.0.1:0", Router(), {.tls = c.files});
    ASSERT_FALSE(server) << c.prefix;
    EXPECT_TRUE(server.error().message().starts_with(c.prefix)) << server.error().message();
  }
}

}  // namespace
}  // namespace kavo::net
