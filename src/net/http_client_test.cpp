#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/text.h"
#include "net/gzip.h"
#include "net/testing/loopback.h"
#include "net/testing/test_proxy.h"

namespace kavo::net {
namespace {

using namespace std::chrono_literals;

// A plain HTTP server on loopback with the routes the tests use.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { start("127.0.0.1:0"); }

  void start(const std::string& hostPort) {
    Router router;
    router.handle("POST", "/echo", [this](const ServerRequest& r) {
      ports_.push_back(r.remote.port());
      ServerResponse out;
      out.headers.set("X-Method", r.method);
      out.headers.set("X-Auth", r.header("Authorization"));
      out.headers.set("X-Type", r.header("Content-Type"));
      out.body = r.body;
      return out;
    });
    router.handle("GET", "/size", [this](const ServerRequest& r) {
      ports_.push_back(r.remote.port());
      ServerResponse out;
      out.body = std::string(std::stoul(r.query), 'x');
      return out;
    });
    // N bytes of "x", gzip when the client asks (or when the query says "always"); "broken" sends
    // a body that is not gzip under Content-Encoding: gzip.
    router.handle("GET", "/gzip", [this](const ServerRequest& r) {
      ports_.push_back(r.remote.port());
      auto [size, how] =
          cut(r.query, ",").value_or(std::pair<std::string_view, std::string_view>{r.query, {}});
      ServerResponse out;
      out.headers.set("X-Asked", r.header("Accept-Encoding"));
      out.body = std::string(std::stoul(std::string(size)), 'x');
      if (acceptsGzip(r.header("Accept-Encoding")) || how == "always" || how == "broken") {
        out.body = how == "broken" ? out.body : gzipCompress(out.body);
        out.headers.set("Content-Encoding", "gzip");
      }
      return out;
    });
    router.handle("GET", "/slow", [](const ServerRequest&) {
      std::this_thread::sleep_for(1s);  // well past every limit the tests set
      return ServerResponse{};
    });
    router.handle("GET", "/missing", [](const ServerRequest&) {
      ServerResponse out;
      out.status = 404;
      out.body = std::string(2000, 'n');
      return out;
    });
    router.handle("GET", "/relay", [](const ServerRequest& r) {
      ServerResponse out;
      if (r.header("Upgrade") != "kavo-relay") return ServerResponse::plainError(400, "falta Upgrade");
      out.status = 101;
      out.headers.set("Connection", "Upgrade");
      out.headers.set("Upgrade", "kavo-relay");
      out.onUpgrade = [](std::unique_ptr<UpgradedConn> conn) {
        conn->send(asBytes("hola"));  // may reach the client with the 101's headers
        uint8_t buf[64];
        while (auto n = conn->readSome(buf)) conn->send(std::vector<uint8_t>(buf, buf + *n));
      };
      return out;
    });
    auto s = HttpServer::Listen(hostPort, std::move(router));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    base_ = "http://" + server_->address().toString();
  }

  static HttpClientOptions plain() {
    HttpClientOptions o;
    o.proxy = nullptr;  // whatever the environment says
    return o;
  }

  std::unique_ptr<HttpServer> server_;
  std::string base_;
  std::vector<uint16_t> ports_;  // client ports seen by the server, one per request
};

TEST_F(HttpClientTest, PostCarriesHeadersAndBody) {
  HttpClient client(plain());
  HttpRequest req{.method = "POST", .url = base_ + "/echo", .body = R"({"a":1})"};
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer 00ff");
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->statusLine(), "200 OK");
  EXPECT_EQ(res->body, R"({"a":1})");
  EXPECT_EQ(res->headers.get("x-method"), "POST");
  EXPECT_EQ(res->headers.get("X-Auth"), "Bearer 00ff");
  EXPECT_EQ(res->headers.get("X-Type"), "application/json");

  auto missing = client.send({.url = base_ + "/missing"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->statusLine(), "404 Not Found");
  EXPECT_EQ(missing->body.size(), 2000u);
}

TEST_F(HttpClientTest, BodyCap) {
  struct Case {
    size_t size;
    BodyOverLimit mode;
    const char* want;  // "" accepted whole, "cut" truncated, else the error's end
  } cases[] = {
      {1000, BodyOverLimit::reject, ""},
      {1001, BodyOverLimit::reject, "la respuesta supera el límite de 1000 bytes"},
      {50000, BodyOverLimit::reject, "la respuesta supera el límite de 1000 bytes"},
      {50000, BodyOverLimit::truncate, "cut"},
  };
  for (const auto& c : cases) {
    HttpClientOptions o = plain();
    o.maxBodyBytes = 1000;
    o.overLimit = c.mode;
    HttpClient client(o);
    std::string url = fmt::format("{}/size?{}", base_, c.size);
    auto res = client.send({.url = url});
    std::string what = std::to_string(c.size) + " bytes";
    if (std::string_view(c.want).empty() || std::string_view(c.want) == "cut") {
      ASSERT_TRUE(res) << what << ": " << res.error().message();
      EXPECT_EQ(res->body.size(), std::min<size_t>(c.size, 1000)) << what;
      EXPECT_EQ(res->bodyTruncated, std::string_view(c.want) == "cut") << what;
    } else {
      ASSERT_FALSE(res) << what;
      EXPECT_EQ(res.error().message(), fmt::format("GET {}: {}", url, c.want));
    }
  }
}

TEST_F(HttpClientTest, GzipAnswersAreAskedForAndInflatedWithinTheCap) {
  struct Case {
    bool accept;
    const char* query;
    BodyOverLimit mode;
    const char* want;  // "" the decoded body, "raw" the body as sent, "cut" truncated, else the error's end
  } cases[] = {
      {true, "1000", BodyOverLimit::reject, ""},
      {true, "1001", BodyOverLimit::reject, "la respuesta supera el límite de 1000 bytes"},
      {true, "4000000", BodyOverLimit::reject, "la respuesta supera el límite de 1000 bytes"},
      {true, "4000000", BodyOverLimit::truncate, "cut"},
      {true, "10,broken", BodyOverLimit::reject, "cuerpo gzip no válido"},
      {false, "1000", BodyOverLimit::reject, ""},
      {false, "500,always", BodyOverLimit::reject, "raw"},
  };
  for (const auto& c : cases) {
    HttpClientOptions o = plain();
    o.maxBodyBytes = 1000;
    o.overLimit = c.mode;
    o.acceptGzip = c.accept;
    HttpClient client(o);
    const std::string url = fmt::format("{}/gzip?{}", base_, c.query);
    auto res = client.send({.url = url});
    const std::string_view want = c.want;
    if (want != "" && want != "cut" && want != "raw") {
      ASSERT_FALSE(res) << c.query;
      EXPECT_EQ(res.error().message(), fmt::format("GET {}: {}", url, c.want));
      continue;
    }
    ASSERT_TRUE(res) << c.query << ": " << res.error().message();
    EXPECT_EQ(res->headers.get("X-Asked"), c.accept ? "gzip" : "") << c.query;
    const size_t size = std::stoul(c.query);
    if (want == "raw") {
      EXPECT_EQ(res->body, gzipCompress(std::string(size, 'x'))) << c.query;
      continue;
    }
    EXPECT_EQ(res->body, std::string(std::min<size_t>(size, 1000), 'x')) << c.query;
    EXPECT_EQ(res->bodyTruncated, want == "cut") << c.query;
  }
}

TEST_F(HttpClientTest, GzipAnswerLeavesTheConnectionReusable) {
  HttpClientOptions o = plain();
  o.acceptGzip = true;
  HttpClient client(o);
  for (int i = 0; i < 3; i++) {
    auto res = client.send({.url = base_ + "/gzip?50000"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body.size(), 50000u);
  }
  ASSERT_TRUE(client.send({.url = base_ + "/size?10"}));
  EXPECT_EQ(std::set<uint16_t>(ports_.begin(), ports_.end()).size(), 1u) << "one connection for all";
}

TEST_F(HttpClientTest, ReusesKeepAliveConnections) {
  HttpClient client(plain());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client.send({.url = base_ + "/size?10"}));
  ASSERT_EQ(ports_.size(), 3u);
  EXPECT_EQ(ports_[0], ports_[1]);
  EXPECT_EQ(ports_[1], ports_[2]);

  // A request with "Connection: close" ends its connection.
  HttpRequest closing{.url = base_ + "/size?10"};
  closing.headers.set("Connection", "close");
  ASSERT_TRUE(client.send(closing));
  ASSERT_TRUE(client.send({.url = base_ + "/size?10"}));
  EXPECT_EQ(ports_[3], ports_[2]);
  EXPECT_NE(ports_[4], ports_[3]);

  // A connection the server closed while idle is noticed and replaced.
  std::string sameAddress = server_->address().toString();
  ASSERT_TRUE(server_->Shutdown(1s));
  server_.reset();
  start(sameAddress);
  auto again = client.send({.url = base_ + "/size?10"});
  EXPECT_TRUE(again) << again.error().message();
}

// Answers the first request on each connection and keeps the connection open; reads the second
// one whole and closes the connection without answering, as a server that fails or restarts
// after it has taken a request may.
class ClosesAfterReading {
 public:
  ClosesAfterReading() {
    auto l = TcpListener::listen(AddrPort(testing::kLoopback, 0));
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::jthread([this] { run(); });
  }
  // Closing only wakes the serving thread so that it can be joined.
  ~ClosesAfterReading() {
    (void)listener_->close();
    std::lock_guard lock(mu_);
    if (conn_) (void)conn_->close();
  }
  std::string url() const { return fmt::format("http://{}/x", listener_->localAddr()); }
  int requests() const { return requests_.load(); }

 private:
  void run() {
    while (auto accepted = listener_->accept()) {
      std::shared_ptr<TcpStream> conn = std::move(*accepted);
      {
        std::lock_guard lock(mu_);
        conn_ = conn;
      }
      if (readRequest(*conn)) {
        ++requests_;
        (void)conn->write(asBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        if (readRequest(*conn)) ++requests_;
      }
      (void)conn->close();  // the client notices the close; that is the point
    }
  }

  // Reads one request, its body included; false when the connection ended first.
  static bool readRequest(Stream& s) {
    std::string got;
    uint8_t buf[4096];
    size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      auto n = s.read(buf);
      if (!n) return false;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    size_t length = 0;
    if (auto at = got.find("Content-Length: "); at != std::string::npos && at < end)
      length = std::stoul(got.substr(at + 16));
    while (got.size() < end + 4 + length) {
      auto n = s.read(buf);
      if (!n) return false;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    return true;
  }

  std::unique_ptr<TcpListener> listener_;
  std::mutex mu_;  // guards conn_
  std::shared_ptr<TcpStream> conn_;
  std::atomic<int> requests_{0};
  std::jthread thread_;  // last: it uses everything above
};

TEST(HttpClientRetry, OnlyARequestThatCannotHaveRunGoesAgainOnANewConnection) {
  struct Case {
    const char* method;
    bool wantRetried;
  } cases[] = {
      {"GET", true},
      {"POST", false},  // the server read it: sent again, a join would run twice
      {"PUT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ClosesAfterReading server;
    HttpClientOptions o;
    o.proxy = nullptr;
    o.requestTimeout = 5s;
    HttpClient client(o);
    HttpRequest req{.method = c.method, .url = server.url(), .body = R"({"network":"oficina"})"};
    ASSERT_TRUE(client.send(req));  // leaves the connection for reuse
    auto second = client.send(req);
    EXPECT_EQ(bool(second), c.wantRetried) << (second ? "" : second.error().message());
    EXPECT_EQ(server.requests(), c.wantRetried ? 3 : 2);
  }
}

TEST_F(HttpClientTest, TimeLimits) {
  struct Case {
    const char* name;
    HttpClientOptions options;
  } cases[] = {
      {"whole request",
       [] {
         auto o = plain();
         o.requestTimeout = 150ms;
         return o;
       }()},
      {"response headers",
       [] {
         auto o = plain();
         o.responseHeaderTimeout = 150ms;
         return o;
       }()},
  };
  for (auto& c : cases) {
    HttpClient client(c.options);
    auto start = Clock::now();
    auto res = client.send({.url = base_ + "/slow"});
    auto took = Clock::now() - start;
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(errorIs(res.error(), errTimeout)) << c.name << ": " << res.error().message();
    EXPECT_GE(took, 140ms) << c.name;
    EXPECT_LT(took, 900ms) << c.name;
  }
}

TEST_F(HttpClientTest, CancelFromAnotherThread) {
  HttpClient client(plain());
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto res = client.send({.url = base_ + "/slow"}, stop.get_token());
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(errorIs(res.error(), errCancelled)) << res.error().message();
  EXPECT_EQ(res.error().message(), fmt::format("GET {}/slow: solicitud cancelada", base_));
  EXPECT_LT(Clock::now() - start, 900ms);
  EXPECT_FALSE(client.send({.url = base_ + "/size?1"}, stop.get_token()));  // already stopped
}

TEST_F(HttpClientTest, ConnectionRefused) {
  auto l = TcpListener::listen(AddrPort(testing::kLoopback, 0));
  ASSERT_TRUE(l);
  AddrPort addr = (*l)->localAddr();
  ASSERT_TRUE((*l)->close());
  HttpClient client(plain());
  auto res = client.send({.url = fmt::format("http://{}/x", addr)});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            fmt::format("GET http://{0}/x: tcp: conectando con {0}: conexión rechazada", addr));
  EXPECT_FALSE(client.send({.url = "ftp://host/x"}));
  EXPECT_FALSE(client.send({.url = "no es una URL"}));
}

TEST_F(HttpClientTest, UpgradeGivesTwoWayStreamWithEarlyBytes) {
  HttpClient client(plain());
  HttpRequest req{.url = base_ + "/relay"};
  req.headers.set("Connection", "Upgrade");
  req.headers.set("Upgrade", "kavo-relay");
  auto up = client.upgrade(req, 512);
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(up->response.status, 101);
  ASSERT_TRUE(up->stream);
  uint8_t buf[4];
  ASSERT_TRUE(readFull(*up->stream, buf));
  EXPECT_EQ(asText(buf), "hola");
  ASSERT_TRUE(up->stream->write(asBytes("eco!")));
  ASSERT_TRUE(readFull(*up->stream, buf));
  EXPECT_EQ(asText(buf), "eco!");
  EXPECT_TRUE(up->stream->close());
}

TEST_F(HttpClientTest, UpgradeRefusedKeepsStatusAndFirstBytes) {
  HttpClient client(plain());
  auto up = client.upgrade({.url = base_ + "/missing"}, 512);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->response.statusLine(), "404 Not Found");
  EXPECT_EQ(up->response.body, std::string(512, 'n'));
  EXPECT_FALSE(up->stream);
}

TEST_F(HttpClientTest, PlainProxyGetsAbsoluteForm) {
  testing::TestProxy proxy;
  auto o = plain();
  std::string proxyUrl = proxy.url();
  o.proxy = [proxyUrl](const Url&) -> Result<std::optional<Url>> {
    auto u = Url::parse("http://ana:clave@" + proxyUrl.substr(7));
    return std::optional<Url>(*u);
  };
  HttpClient client(o);
  auto res = client.send({.url = base_ + "/size?3"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, fmt::format("GET {}/size?3 HTTP/1.1", base_));
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic YW5hOmNsYXZl\r\n"), std::string::npos) << heads[0];
}

}  // namespace
}  // namespace kavo::net
