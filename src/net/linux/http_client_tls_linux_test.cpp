// The HTTP client over TLS (OpenSSL backend): certificate check, reuse, CONNECT through a proxy,
// the upgraded stream used from two threads, and the per-phase limits of the tunnel client.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/http_client.h"
#include "net/testing/loopback.h"
#include "net/testing/test_certs.h"
#include "net/testing/test_proxy.h"

namespace kavo::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("kavo-https-{}-{}", ::getpid(), reinterpret_cast<uintptr_t>(this));
    std::filesystem::create_directories(dir_);
    TestCert leaf = makeServer(intermediate_, {"DNS:localhost", "IP:127.0.0.1"});
    writeFile(dir_ / "chain.pem", leaf.pem() + intermediate_.pem());
    writeFile(dir_ / "key.pem", leaf.keyPem());

    Router router;
    router.handle("GET", "/hello", [this](const ServerRequest&) {
      hits_++;
      ServerResponse r;
      r.body = "seguro";
      return r;
    });
    router.handle("GET", "/relay", [](const ServerRequest&) {
      ServerResponse r;
      r.status = 101;
      r.headers.set("Connection", "Upgrade");
      r.headers.set("Upgrade", "kavo-relay");
      r.onUpgrade = [](std::unique_ptr<UpgradedConn> conn) {
        uint8_t buf[4096];
        while (auto n = conn->readSome(buf)) conn->send(std::vector<uint8_t>(buf, buf + *n));
      };
      return r;
    });
    HttpServerOptions opts;
    opts.tls = TlsServerFiles{(dir_ / "chain.pem").string(), (dir_ / "key.pem").string()};
    auto s = HttpServer::Listen("127.0.0.1:0", std::move(router), opts);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->address().port();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A client that trusts `trust` and counts its certificate checks.
  HttpClientOptions trusting(TrustSources trust) {
    HttpClientOptions o;
    o.proxy = nullptr;
    o.verify = [this, trust](const CertChain& chain, std::string_view name) {
      checks_++;
      lastName_ = std::string(name);
      lastChainLength_ = chain.size();
      return verifyWithFallback(chain, name, trust);
    };
    return o;
  }

  TestCert root_ = makeRoot("Raíz de prueba");
  TestCert intermediate_ = makeCert({.commonName = "Intermedia", .ca = true}, &root_);
  std::filesystem::path dir_;
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
  std::atomic<int> hits_{0}, checks_{0};
  std::string lastName_;
  size_t lastChainLength_ = 0;
};

TEST_F(HttpsClientTest, TrustedBySystemOrFallbackAndReused) {
  struct Case {
    const char* name;
    TrustSources trust;
  } cases[] = {
      {"system store", {poolOf({&root_}), CertPool()}},
      {"fallback roots", {CertPool(), poolOf({&root_})}},
  };
  for (const auto& c : cases) {
    checks_ = 0;
    HttpClient client(trusting(c.trust));
    std::string url = fmt::format("https://localhost:{}/hello", port_);
    for (int i = 0; i < 2; i++) {
      auto res = client.send({.url = url});
      ASSERT_TRUE(res) << c.name << ": " << res.error().message();
      EXPECT_EQ(res->body, "seguro");
    }
    EXPECT_EQ(checks_, 1) << c.name << ": the second request should reuse the connection";
    EXPECT_EQ(lastName_, "localhost");
    EXPECT_EQ(lastChainLength_, 2u);
  }
}

TEST_F(HttpsClientTest, UntrustedServerGetsNoRequest) {
  TestCert otherRoot = makeRoot("Otra");
  HttpClient client(trusting({poolOf({&otherRoot}), poolOf({&otherRoot})}));
  std::string url = fmt::format("https://localhost:{}/hello", port_);
  auto res = client.send({.url = url});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            fmt::format("GET {}: TLS: certificado firmado por una autoridad desconocida", url));
  EXPECT_EQ(hits_, 0);
}

TEST_F(HttpsClientTest, ConnectThroughProxy) {
  TestProxy proxy;
  auto o = trusting({poolOf({&root_}), CertPool()});
  std::string proxyUrl = proxy.url();
  o.proxy = [proxyUrl](const Url&) -> Result<std::optional<Url>> {
    return std::optional<Url>(*Url::parse(proxyUrl));
  };
  HttpClient client(o);
  auto res = client.send({.url = fmt::format("https://127.0.0.1:{}/hello", port_)});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "seguro");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(
      heads[0].starts_with(fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n", port_)))
      << heads[0];
  EXPECT_EQ(lastName_, "127.0.0.1");
}

// The tunnel reads frames on one thread while other threads write.
TEST_F(HttpsClientTest, UpgradedTlsStreamReadAndWriteAtOnce) {
  HttpClient client(trusting({poolOf({&root_}), CertPool()}));
  HttpRequest req{.url = fmt::format("https://localhost:{}/relay", port_)};
  req.headers.set("Connection", "Upgrade");
  req.headers.set("Upgrade", "kavo-relay");
  auto up = client.upgrade(req, 512);
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(up->response.status, 101);
  Stream& s = *up->stream;
  constexpr int kMessages = 200;
  std::string sent;
  for (int i = 0; i < kMessages; i++) sent += fmt::format("mensaje {:04}|", i);
  std::string received;
  std::thread reader([&] {
    uint8_t buf[1024];
    while (received.size() < sent.size()) {
      auto n = s.read(buf);
      if (!n) return;
      received.append(reinterpret_cast<char*>(buf), *n);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; w++) {
    writers.emplace_back([&, w] {
      for (int i = w; i < kMessages; i += 2) ASSERT_TRUE(s.write(asBytes(fmt::format("mensaje {:04}|", i))));
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  ASSERT_EQ(received.size(), sent.size());
  // Each write is one whole record: messages arrive intact, in some interleaving of the writers.
  for (int i = 0; i < kMessages; i++)
    EXPECT_NE(received.find(fmt::format("mensaje {:04}|", i)), std::string::npos) << i;
  EXPECT_TRUE(s.close());
}

TEST(TunnelClientLimits, HandshakeAndConnectTimeouts) {
  // A server that accepts TCP but never answers the TLS hello.
  auto silent = TcpListener::listen(AddrPort(kLoopback, 0));
  ASSERT_TRUE(silent);
  std::unique_ptr<TcpStream> held;
  std::thread acceptor([&] {
    if (auto c = (*silent)->accept()) held = std::move(*c);
  });
  HttpClientOptions o;
  o.proxy = nullptr;
  o.tlsHandshakeTimeout = 150ms;
  auto start = Clock::now();
  auto res = HttpClient(o).send({.url = fmt::format("https://{}/api/relay", (*silent)->localAddr())});
  ASSERT_FALSE(res);
  EXPECT_TRUE(errorIs(res.error(), errTimeout)) << res.error().message();
  EXPECT_LT(Clock::now() - start, 1s);
  acceptor.join();

  // A listener whose accept queue is full drops the SYN: only the connect limit ends the wait.
  auto full = TcpListener::listen(AddrPort(kLoopback, 0), 0);
  ASSERT_TRUE(full);
  std::vector<std::unique_ptr<TcpStream>> queued;
  for (int i = 0; i < 8; i++) {
    auto c = TcpStream::connect((*full)->localAddr(), deadlineAfter(100ms));
    if (!c) break;
    queued.push_back(std::move(*c));
  }
  o.connectTimeout = 150ms;
  start = Clock::now();
  res = HttpClient(o).send({.url = fmt::format("https://{}/api/relay", (*full)->localAddr())});
  ASSERT_FALSE(res);
  EXPECT_TRUE(errorIs(res.error(), errTimeout)) << res.error().message();
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace kavo::net
