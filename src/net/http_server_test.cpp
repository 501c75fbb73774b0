#include "net/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "base/text.h"
#include "net/gzip.h"

namespace kavo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  http::response<http::string_body> msg;
  std::string header(std::string_view name) const {
    auto it = msg.find(name);
    return it == msg.end() ? "" : std::string(it->value());
  }
};

// A raw client: sends exactly the bytes a test writes and parses what comes back.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

  // Reads one response; a HEAD response has no body to wait for.
  Reply read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    http::read(socket_, buf_, parser);
    Reply r;
    r.msg = parser.release();
    r.status = r.msg.result_int();
    return r;
  }

  Reply roundTrip(std::string_view request, bool head = false) {
    send(request);
    return read(head);
  }

  // True when the server closes the connection (end of stream, or reset) within `wait`.
  bool closedByServer(std::chrono::milliseconds wait = 10s) {
    if (buf_.size() > 0) return false;
    std::optional<beast::error_code> result;
    char byte;
    socket_.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code ec, size_t) { result = ec; });
    ioc_.restart();
    ioc_.run_for(wait);
    if (!result) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
      return false;
    }
    return *result == asio::error::eof || *result == asio::error::connection_reset;
  }

  // Reads exactly n raw bytes after a response: first what the response's read took in beyond it
  // (an upgraded connection's first bytes may share its packet), then from the socket.
  std::string readRaw(size_t n) {
    std::string out(n, '\0');
    size_t have = asio::buffer_copy(asio::buffer(out), buf_.data());
    buf_.consume(have);
    if (have < n) asio::read(socket_, asio::buffer(out.data() + have, n - have));
    return out;
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", target, extra);
}

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: test\r\nContent-Length: {}\r\n{}\r\n{}", target, body.size(),
                     extra, body);
}

ServerResponse textAnswer(std::string body) {
  ServerResponse r;
  r.headers.set("Content-Type", "text/plain");
  r.headers.set("X-Route", "yes");
  r.body = std::move(body);
  return r;
}

std::unique_ptr<HttpServer> listen(Router router, HttpServerOptions options = {}) {
  auto server = HttpServer::Listen("127.0.0.1:0", std::move(router), std::move(options));
  EXPECT_TRUE(server) << (server ? "" : server.error().message());
  return server ? std::move(*server) : nullptr;
}

// The routes most tests use: a page, an echo of the request as the handler saw it, and a POST.
// A router whose GET /up answers 101 for `protocol` and hands the connection to `owner`.
Router upgradeRouter(std::string protocol, std::function<void(std::unique_ptr<UpgradedConn>)> owner) {
  Router router;
  router.handle("GET", "/up", [protocol, owner = std::move(owner)](const ServerRequest&) {
    ServerResponse r;
    r.status = 101;
    r.headers.set("Connection", "Upgrade");
    r.headers.set("Upgrade", protocol);
    r.onUpgrade = owner;
    return r;
  });
  return router;
}

Router sampleRouter() {
  Router r;
  r.handle("GET", "/", [](const ServerRequest&) { return textAnswer("page"); });
  r.handle("GET", "/echo", [](const ServerRequest& q) {
    return textAnswer(fmt::format("{} {} [{}] ua={} c={}", q.method, q.path, q.query, q.header("user-agent"),
                                  q.cookie("sid").value_or("-")));
  });
  r.handle("POST", "/echo", [](const ServerRequest& q) {
    return textAnswer(fmt::format("{}:{}", q.bodyTruncated ? "cut" : "whole", q.body));
  });
  r.handle("PUT", "/only-put", [](const ServerRequest&) { return textAnswer("put"); });
  return r;
}

TEST(HttpServer, RoutesByExactMethodAndPath) {
  auto server = listen(sampleRouter());
  ASSERT_TRUE(server);
  Client c(server->address().port());
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string allow;
  } cases[] = {
      {get("/"), 200, "page", ""},
      {get("/echo?a=1&b"), 200, "GET /echo [a=1&b] ua= c=-", ""},
      {post("/echo", "hi"), 200, "whole:hi", ""},
      {get("/echo/"), 404, "404 page not found\n", ""},
      {get("/ECHO"), 404, "404 page not found\n", ""},
      {get("/%65cho"), 404, "404 page not found\n", ""},  // matched as sent, not decoded
      {post("/", ""), 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE /echo HTTP/1.1\r\nHost: t\r\n\r\n", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {get("/only-put"), 405, "Method Not Allowed\n", "PUT"},
      {"GET http://test/echo?q HTTP/1.1\r\nHost: t\r\n\r\n", 200, "GET /echo [q] ua= c=-", ""},
  };
  for (const auto& tc : cases) {
    auto r = c.roundTrip(tc.request);
    EXPECT_EQ(r.status, tc.status) << tc.request;
    EXPECT_EQ(r.msg.body(), tc.body) << tc.request;
    EXPECT_EQ(r.header("Allow"), tc.allow) << tc.request;
    if (tc.status >= 400) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << tc.request;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << tc.request;
    }
  }
}

TEST(HttpServer, HeadAnswersGetRoutesWithHeadersOnly) {
  std::vector<std::string> methods;  // one client, one request at a time
  Router router;
  router.handle("GET", "/page", [&](const ServerRequest& q) {
    methods.push_back(q.method);
    return textAnswer("twelve bytes");
  });
  auto server = listen(std::move(router));
  ASSERT_TRUE(server);
  Client c(server->address().port());
  auto r = c.roundTrip("HEAD /page HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "12");
  EXPECT_EQ(r.header("X-Route"), "yes");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  // No body bytes were sent: the next answer on the connection starts right away.
  auto next = c.roundTrip(get("/page"));
  EXPECT_EQ(next.msg.body(), "twelve bytes");
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET"}));
}

TEST(HttpServer, RequestFieldsReachTheHandler) {
  auto server = listen(sampleRouter());
  ASSERT_TRUE(server);
  Client c(server->address().port());
  struct Case {
    std::string extra;
    std::string body;
  } cases[] = {
      {"USER-AGENT: probe\r\n", "GET /echo [] ua=probe c=-"},
      {"Cookie: a=1; sid=abc; sid=second\r\n", "GET /echo [] ua= c=abc"},
      {"Cookie: a=1\r\nCookie: sid=\"quoted\"\r\n", "GET /echo [] ua= c=quoted"},
      {"Cookie: xsid=1;sid=\r\n", "GET /echo [] ua= c="},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.roundTrip(get("/echo", tc.extra)).msg.body(), tc.body) << tc.extra;

  Router router;
  router.handle("GET", "/peer",
                [](const ServerRequest& q) { return textAnswer(q.remote.addr().toString()); });
  auto peerServer = listen(std::move(router));
  ASSERT_TRUE(peerServer);
  Client p(peerServer->address().port());
  EXPECT_EQ(p.roundTrip(get("/peer")).msg.body(), "127.0.0.1");
}

TEST(HttpServer, KeepsConnectionsAliveUnlessAskedToClose) {
  auto server = listen(sampleRouter());
  ASSERT_TRUE(server);
  {
    Client c(server->address().port());
    EXPECT_EQ(c.roundTrip(get("/")).status, 200);
    EXPECT_EQ(c.roundTrip(get("/")).status, 200);
    // Two requests in one write are answered in order.
    c.send(get("/echo?1") + get("/echo?2"));
    EXPECT_EQ(c.read().msg.body(), "GET /echo [1] ua= c=-");
    EXPECT_EQ(c.read().msg.body(), "GET /echo [2] ua= c=-");
  }
  struct Case {
    const char* name;
    std::string request;
  } closing[] = {
      {"Connection: close", get("/", "Connection: close\r\n")},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: t\r\n\r\n"},
  };
  for (const auto& tc : closing) {
    Client c(server->address().port());
    auto r = c.roundTrip(tc.request);
    EXPECT_EQ(r.status, 200) << tc.name;
    EXPECT_TRUE(c.closedByServer()) << tc.name;
  }
}

TEST(HttpServer, BodyLimitsPerRoute) {
  std::atomic<int> calls = 0;
  Router router;
  auto echo = [&](const ServerRequest& q) {
    ++calls;
    return textAnswer(fmt::format("{}:{}", q.bodyTruncated ? "cut" : "whole", q.body));
  };
  router.handle("POST", "/strict", echo, {.bodyLimit = 8});
  router.handle("POST", "/lenient", echo, {.bodyLimit = 8, .overLimit = BodyOverLimit::truncate});
  router.handle("POST", "/nobody", echo, {.bodyLimit = 0, .overLimit = BodyOverLimit::truncate});
  auto server = listen(std::move(router));
  ASSERT_TRUE(server);

  // A chunk of 2^64-1 bytes, of which only `sent` follow.
  const auto chunkedHuge = [](std::string_view path, std::string_view sent) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n{}", path,
        sent);
  };
  const std::string chunked9 =
      "POST /strict HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n4\r\n1234\r\n5\r\n56789\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool handlerCalled;
    bool staysOpen;
  } cases[] = {
      {"at the limit", post("/strict", "12345678"), 200, "whole:12345678", true, true},
      {"one past the limit", post("/strict", "123456789"), 413, "petición demasiado grande\n", false, false},
      {"chunked past the limit", chunked9, 413, "petición demasiado grande\n", false, false},
      // Refused from the head or the chunk size alone: no byte of such a body ever comes.
      {"announced length past the limit",
       "POST /strict HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", 413,
       "petición demasiado grande\n", false, false},
      {"announced chunk past the limit", chunkedHuge("/strict", "12"), 413, "petición demasiado grande\n",
       false, false},
      // A truncating route reads the first bytes of it and no more.
      {"announced chunk past a truncating limit", chunkedHuge("/lenient", "123456789abc"), 200,
       "cut:12345678", true, false},
      // The unread rest must not reset the connection before the client has the answer.
      {"far past the limit", post("/strict", std::string(200 << 10, 'x')), 413, "petición demasiado grande\n",
       false, false},
      {"far past a truncating limit", post("/lenient", std::string(200 << 10, 'y')), 200, "cut:yyyyyyyy",
       true, false},
      {"truncated", post("/lenient", "123456789abc"), 200, "cut:12345678", true, false},
      {"truncating route within limit", post("/lenient", "1234"), 200, "whole:1234", true, true},
      {"no body wanted", post("/nobody", "x"), 200, "cut:", true, false},
      {"no body sent", post("/nobody", ""), 200, "whole:", true, true},
  };
  for (const auto& tc : cases) {
    calls = 0;
    Client c(server->address().port());
    auto r = c.roundTrip(tc.request);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.msg.body(), tc.body) << tc.name;
    EXPECT_EQ(calls > 0, tc.handlerCalled) << tc.name;
    if (tc.staysOpen) {
      EXPECT_EQ(c.roundTrip(post("/lenient", "again")).msg.body(), "whole:again") << tc.name;
    } else {
      EXPECT_TRUE(c.closedByServer()) << tc.name;
    }
  }
}

TEST(HttpServer, AnswersExpectContinueBeforeReadingTheBody) {
  auto server = listen(sampleRouter());
  ASSERT_TRUE(server);
  Client c(server->address().port());
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  char interim[64] = {};
  size_t n = c.socket().read_some(asio::buffer(interim, sizeof interim));
  EXPECT_EQ(std::string(interim, n), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_EQ(c.read().msg.body(), "whole:abc");
}

TEST(HttpServer, FrontFilterRunsBeforeRouting) {
  Router router = sampleRouter();
  router.handle("GET", "/override", [](const ServerRequest&) {
    auto r = textAnswer("own");
    r.headers.set("Cache-Control", "max-age=5");
    return r;
  });
  std::atomic<int> bodiesSeen = 0;
  router.setFilter([&](const ServerRequest& q, HttpFields& add) -> std::optional<ServerResponse> {
    if (!q.body.empty()) ++bodiesSeen;
    if (q.header("X-Pass") != "1") return ServerResponse::plainError(403, "prohibido");
    add.set("Cache-Control", "no-store");
    return std::nullopt;
  });
  auto server = listen(std::move(router));
  ASSERT_TRUE(server);
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string cacheControl;
  } cases[] = {
      {get("/"), 403, "prohibido\n", ""},
      {get("/nowhere"), 403, "prohibido\n", ""},
      {post("/echo", "secret"), 403, "prohibido\n", ""},
      {get("/", "X-Pass: 1\r\n"), 200, "page", "no-store"},
      {get("/nowhere", "X-Pass: 1\r\n"), 404, "404 page not found\n", "no-store"},
      {post("/", "", "X-Pass: 1\r\n"), 405, "Method Not Allowed\n", "no-store"},
      {get("/override", "X-Pass: 1\r\n"), 200, "own", "max-age=5"},
  };
  for (const auto& tc : cases) {
    Client c(server->address().port());
    auto r = c.roundTrip(tc.request);
    EXPECT_EQ(r.status, tc.status) << tc.request;
    EXPECT_EQ(r.msg.body(), tc.body) << tc.request;
    EXPECT_EQ(r.header("Cache-Control"), tc.cacheControl) << tc.request;
  }
  EXPECT_EQ(bodiesSeen, 0);
}

TEST(HttpServer, ResponseHeadersAndCookies) {
  Router router;
  router.handle("GET", "/c", [](const ServerRequest&) {
    ServerResponse r;
    r.status = 204;
    r.headers.set("X-Evil", "a\r\nInjected: yes");
    r.cookies.push_back(
        {.name = "kavo_session", .value = "ab12", .path = "/", .httpOnly = true, .sameSite = "Strict"});
    r.cookies.push_back(
        {.name = "kavo_session", .path = "/", .maxAge = 0, .httpOnly = true, .sameSite = "Strict"});
    return r;
  });
  auto server = listen(std::move(router));
  ASSERT_TRUE(server);
  Client c(server->address().port());
  auto r = c.roundTrip(get("/c"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("X-Evil"), "a  Injected: yes");
  EXPECT_EQ(r.header("Injected"), "");
  std::vector<std::string> cookies;
  for (auto it = r.msg.find(http::field::set_cookie);
       it != r.msg.end() && it->name() == http::field::set_cookie; ++it)
    cookies.emplace_back(it->value());
  EXPECT_EQ(cookies,
            (std::vector<std::string>{"kavo_session=ab12; Path=/; HttpOnly; SameSite=Strict",
                                      "kavo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"}));
}

TEST(Cookie, HeaderCannotCarryForeignAttributes) {
  EXPECT_EQ((Cookie{.name = "s", .value = "v; Domain=evil"}).toHeader(), "s=vDomain=evil");
  EXPECT_EQ((Cookie{.name = "s", .value = "x", .maxAge = 3600, .secure = true}).toHeader(),
            "s=x; Max-Age=3600; Secure");
}

TEST(HttpServer, RefusesMalformedAndOversizeHeaders) {
  HttpServerOptions opts;
  opts.maxHeaderBytes = 1024;
  auto server = listen(sampleRouter(), opts);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool head = false;  // answered without a body: nothing follows the head but the close
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"two Host lines on a HEAD", "HEAD / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400, true},
      {"headers too large", get("/", "X-Big: " + std::string(2000, 'a') + "\r\n"), 431},
  };
  for (const auto& tc : cases) {
    Client c(server->address().port());
    auto r = c.roundTrip(tc.request, tc.head);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_TRUE(c.closedByServer()) << tc.name;
  }
}

// Each wait of a connection has its deadline: a client that goes quiet anywhere is let go, and
// how long it took shows which clock closed it.
TEST(HttpServer, DeadlinesCloseQuietConnections) {
  HttpServerOptions opts;
  opts.headerTimeout = 1500ms;
  opts.bodyTimeout = 300ms;
  auto server = listen(sampleRouter(), opts);
  ASSERT_TRUE(server);
  const std::string stalled = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 400\r\n\r\n0123456789";
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::chrono::milliseconds pause;
    std::string then;  // sent after the pause
    std::chrono::milliseconds notBefore, within;
  } cases[] = {
      {"nothing sent", "", 0ms, "", 1200ms, 6s},
      {"half a head", "GET / HTTP/1.1\r\nHost:", 0ms, "", 1200ms, 6s},
      {"idle after an answer", get("/"), 0ms, "", 1200ms, 6s},
      {"stalled body", stalled, 0ms, "", 200ms, 1200ms},
      // The body's own clock starts with the head, which came late but in time.
      {"late head, stalled body", "", 1000ms, stalled, 1200ms, 6s},
  };
  // The cases run side by side, each timing its own connection.
  std::vector<std::future<std::pair<bool, std::chrono::steady_clock::duration>>> outcomes;
  for (const auto& tc : cases) {
    outcomes.push_back(std::async(std::launch::async, [&tc, port = server->address().port()] {
      Client c(port);
      const auto start = std::chrono::steady_clock::now();
      if (!tc.first.empty()) c.send(tc.first);
      if (tc.first == get("/")) {
        EXPECT_EQ(c.read().status, 200) << tc.name;
      }
      std::this_thread::sleep_for(tc.pause);
      if (!tc.then.empty()) c.send(tc.then);
      const bool closed = c.closedByServer();
      return std::pair{closed, std::chrono::steady_clock::now() - start};
    }));
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    auto [closed, took] = outcomes[i].get();
    EXPECT_TRUE(closed) << cases[i].name;
    EXPECT_GE(took, cases[i].notBefore) << cases[i].name;
    EXPECT_LT(took, cases[i].within) << cases[i].name;
  }
}

TEST(HttpServer, ListenErrors) {
  auto first = listen(sampleRouter());
  ASSERT_TRUE(first);
  auto again = HttpServer::Listen(first->address().toString(), sampleRouter());
  ASSERT_FALSE(again);
  EXPECT_TRUE(errorIs(again.error(), errAddressInUse())) << again.error().message();
  EXPECT_EQ(again.error().message(), "la dirección ya está en uso");

  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:8x", "localhost:-1"}) {
    auto r = HttpServer::Listen(bad, sampleRouter());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("dirección de escucha no válida: {}", bad));
  }
  auto named = HttpServer::Listen("localhost:0", sampleRouter());
  ASSERT_TRUE(named);
  EXPECT_TRUE((*named)->address().addr().isLoopback());
}

// A route that blocks until the test releases it, to have a request in progress.
struct Gate {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Router router() {
    Router r = sampleRouter();
    r.handle("GET", "/slow", [this](const ServerRequest&) {
      entered.set_value();
      released.wait();
      return textAnswer("done");
    });
    return r;
  }
};

TEST(HttpServer, ShutdownFinishesRequestsInProgressAndClosesIdleOnes) {
  Gate gate;
  auto server = listen(gate.router());
  ASSERT_TRUE(server);
  const uint16_t port = server->address().port();
  Client idle(port);
  EXPECT_EQ(idle.roundTrip(get("/")).status, 200);
  Client busy(port);
  busy.send(get("/slow"));
  gate.entered.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(3s); });
  EXPECT_TRUE(idle.closedByServer());
  gate.release.set_value();
  auto r = busy.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.msg.body(), "done");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
  EXPECT_TRUE(busy.closedByServer());

  asio::io_context ioc;
  tcp::socket late(ioc);
  beast::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec) << "the listener is still open";
}

TEST(HttpServer, ShutdownGivesUpAfterItsGrace) {
  Gate gate;
  auto server = listen(gate.router());
  ASSERT_TRUE(server);
  Client busy(server->address().port());
  busy.send(get("/slow"));
  gate.entered.get_future().wait();

  auto start = std::chrono::steady_clock::now();
  auto r = server->Shutdown(200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tiempo de cierre agotado");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  gate.release.set_value();
  // The late answer is never written: the connection was closed when the wait ended.
  EXPECT_TRUE(busy.closedByServer());
}

// Beyond the cap a newcomer is let in by closing the connection that has waited longest for a
// request; connections busy with one are never cut, so a newcomer then gets nothing.
TEST(HttpServer, ConnectionCapShedsTheLongestIdleNeverTheBusy) {
  std::atomic<int> entered = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router = sampleRouter();
  router.handle("GET", "/slow", [&](const ServerRequest&) {
    ++entered;
    released.wait();
    return textAnswer("done");
  });
  HttpServerOptions opts;
  opts.maxConnections = 3;
  // A connection turns idle when the server has seen its answer written, which a client may see
  // before it. One I/O thread takes those completions in the order the answers went out, so the
  // first client admitted is also the first idle one when the newcomer arrives.
  opts.ioThreads = 1;
  auto server = listen(std::move(router), opts);
  ASSERT_TRUE(server);
  const uint16_t port = server->address().port();

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; i++) {
    idle.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(idle.back()->roundTrip(get("/")).status, 200);  // admitted, in this order
  }
  Client newcomer(port);
  EXPECT_EQ(newcomer.roundTrip(get("/")).status, 200);
  EXPECT_TRUE(idle[0]->closedByServer(5s));
  EXPECT_EQ(idle[2]->roundTrip(get("/")).status, 200);

  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; i++) {
    busy.push_back(std::make_unique<Client>(port));
    busy.back()->send(get("/slow"));
    while (entered < i + 1) std::this_thread::sleep_for(5ms);  // one at a time: each sheds an idle one
  }
  Client refused(port);
  refused.send(get("/"));
  EXPECT_TRUE(refused.closedByServer(5s));
  release.set_value();
  for (auto& c : busy) EXPECT_EQ(c->read().msg.body(), "done");
}

// A connection taken over after a 101 still holds its descriptor: it counts against the cap until
// its owner lets it go, and is never closed to make room.
TEST(HttpServer, TakenOverConnectionsCountAgainstTheCap) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> owned = 0, letGo = 0;
  Router router = upgradeRouter("hold", [&](std::unique_ptr<UpgradedConn> conn) {
    ++owned;
    released.wait();
    conn.reset();
    ++letGo;
  });
  router.handle("GET", "/", [](const ServerRequest&) { return textAnswer("page"); });
  HttpServerOptions opts;
  opts.maxConnections = 2;
  auto server = listen(std::move(router), opts);
  ASSERT_TRUE(server);
  const uint16_t port = server->address().port();
  auto waitFor = [](std::atomic<int>& n, int want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (n < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return n >= want;
  };

  std::vector<std::unique_ptr<Client>> tunnels;
  for (int i = 0; i < 2; i++) {
    tunnels.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(tunnels.back()->roundTrip(get("/up", "Connection: Upgrade\r\nUpgrade: hold\r\n"), true).status,
              101);
  }
  ASSERT_TRUE(waitFor(owned, 2));
  Client refused(port);
  refused.send(get("/"));
  EXPECT_TRUE(refused.closedByServer(5s));

  release.set_value();
  ASSERT_TRUE(waitFor(letGo, 2));
  Client admitted(port);
  EXPECT_EQ(admitted.roundTrip(get("/")).status, 200);
}

TEST(HttpServer, UpgradeHandsTheConnectionOver) {
  std::promise<std::string> firstBytes;
  auto server = listen(upgradeRouter("echo", [&](std::unique_ptr<UpgradedConn> conn) {
    uint8_t buf[5];
    if (!conn->readFull(buf)) return;
    firstBytes.set_value(std::string(buf, buf + 5));
    // Sends from another thread go out while this one waits in readSome.
    std::thread([&conn] { conn->send(asBytes("push")); }).join();
    for (;;) {
      auto n = conn->readSome(buf);
      if (!n) return;
      conn->send(std::vector<uint8_t>(buf, buf + *n));
    }
  }));
  ASSERT_TRUE(server);
  Client c(server->address().port());
  // The first bytes of the new protocol travel in the same packet as the request.
  c.send(get("/up", "Connection: Upgrade\r\nUpgrade: echo\r\n") + "hello");
  auto r = c.read(true);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.header("Upgrade"), "echo");
  EXPECT_EQ(firstBytes.get_future().get(), "hello");
  EXPECT_EQ(c.readRaw(4), "push");
  c.send("ping");
  EXPECT_EQ(c.readRaw(4), "ping");
  // A shutdown leaves the taken-over connection alone.
  EXPECT_TRUE(server->Shutdown(1s));
  c.send("more");
  EXPECT_EQ(c.readRaw(4), "more");
}

// A handler that reads slowly, in small pieces, while the client sends several times what the
// server reads ahead: every byte arrives once and in order, and the end of input comes after them.
TEST(HttpServer, UpgradedSlowReaderGetsEveryByteInOrder) {
  constexpr size_t kTotal = 1 << 20;
  auto pattern = [](size_t i) { return static_cast<uint8_t>(i % 251); };
  std::promise<std::pair<size_t, size_t>> result;  // bytes read, and the offset of the first wrong one
  auto server = listen(upgradeRouter("sink", [&](std::unique_ptr<UpgradedConn> conn) {
    std::this_thread::sleep_for(300ms);  // the client fills what the server holds for it
    size_t got = 0;
    size_t wrong = kTotal;
    uint8_t buf[1000];  // not a divisor of the buffer: reads straddle its refills
    for (;;) {
      auto n = conn->readSome(buf);
      if (!n) break;
      for (size_t i = 0; i < *n; i++)
        if (buf[i] != pattern(got + i) && wrong == kTotal) wrong = got + i;
      got += *n;
    }
    result.set_value({got, wrong});
  }));
  ASSERT_TRUE(server);
  Client c(server->address().port());
  c.send(get("/up", "Connection: Upgrade\r\nUpgrade: sink\r\n"));
  EXPECT_EQ(c.read(true).status, 101);
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < kTotal; i++) data[i] = pattern(i);
  asio::write(c.socket(), asio::buffer(data));
  c.socket().shutdown(tcp::socket::shutdown_send);
  auto [got, wrong] = result.get_future().get();
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(wrong, kTotal) << "first wrong byte";
}

// An owner that handles input on the I/O thread and uses only whole records of 7 bytes: it sees
// the bytes sent with the request first, every byte once and in order across the reads, and its
// end once the client stops sending, or once the connection is closed under it.
TEST(HttpServer, UpgradedConsumerGetsEveryByteOnceAndItsEnd) {
  constexpr size_t kRecord = 7, kRecords = 150'000;  // about 1 MB, several times the read-ahead
  auto pattern = [](size_t i) { return static_cast<uint8_t>(i % 251); };
  struct Seen {
    size_t got = 0;
    size_t wrong = SIZE_MAX;  // the offset of the first wrong byte
    std::promise<void> ended;
  };
  for (const bool ownerCloses : {false, true}) {
    SCOPED_TRACE(ownerCloses ? "the owner closes" : "the client stops sending");
    Seen seen;
    auto server = listen(upgradeRouter("sink", [&](std::unique_ptr<UpgradedConn> conn) {
      std::promise<void> ended;
      auto done = ended.get_future();
      conn->consume(
          [&](ByteView in) {
            const size_t used = in.size() - in.size() % kRecord;
            for (size_t i = 0; i < used; i++)
              if (in[i] != pattern(seen.got + i) && seen.wrong == SIZE_MAX) seen.wrong = seen.got + i;
            seen.got += used;
            if (ownerCloses && seen.got >= kRecord) conn->close();
            return used;
          },
          [&] { ended.set_value(); });
      done.wait();
      seen.ended.set_value();
    }));
    ASSERT_TRUE(server);
    Client c(server->address().port());
    std::string first(2 * kRecord + 3, '\0');  // a record and a part of one behind the request
    for (size_t i = 0; i < first.size(); i++) first[i] = static_cast<char>(pattern(i));
    c.send(get("/up", "Connection: Upgrade\r\nUpgrade: sink\r\n") + first);
    EXPECT_EQ(c.read(true).status, 101);
    if (!ownerCloses) {
      std::vector<uint8_t> rest(kRecord * kRecords - first.size());
      for (size_t i = 0; i < rest.size(); i++) rest[i] = pattern(first.size() + i);
      asio::write(c.socket(), asio::buffer(rest));
      c.socket().shutdown(tcp::socket::shutdown_send);
    }
    ASSERT_EQ(seen.ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen.got, ownerCloses ? 2 * kRecord : kRecord * kRecords);
    EXPECT_EQ(seen.wrong, SIZE_MAX) << "first wrong byte";
  }
}

TEST(Router, ServesInProcess) {
  Router router = sampleRouter();
  ServerRequest q;
  q.method = "POST";
  q.path = "/echo";
  q.body = "x";
  EXPECT_EQ(router.serve(q).body, "whole:x");
  q.method = "HEAD";
  q.path = "/";
  auto head = router.serve(q);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("content-length"), "4");
}

TEST(Router, GzipRoutesCompressForClientsThatAcceptIt) {
  const std::string big(5000, 'm');
  Router router;
  router.handle("GET", "/map",
                [&](const ServerRequest& q) {
                  ServerResponse r;
                  r.body = q.query == "small" ? "{}" : big;
                  if (q.query == "kept") {
                    r.body = gzipCompress(big);
                    r.headers.set("Content-Encoding", "gzip");
                  }
                  if (q.query == "missing") r.status = 404;
                  return r;
                },
                {.gzip = true});
  router.handle("GET", "/plain", [&](const ServerRequest&) { return ServerResponse{.body = big}; });
  struct Case {
    const char* target;
    const char* accept;
    bool gzip;  // the body is big's gzip form
  } cases[] = {
      {"/map", "gzip, deflate", true}, {"/map", "", false},     {"/map", "gzip;q=0", false},
      {"/map?small", "gzip", false},   {"/map?kept", "", true}, {"/map?missing", "gzip", false},
      {"/plain", "gzip", false},
  };
  for (const auto& c : cases) {
    ServerRequest q;
    q.method = "GET";
    q.target = c.target;
    auto [path, query] =
        cut(q.target, "?").value_or(std::pair<std::string_view, std::string_view>{q.target, {}});
    q.path = std::string(path);
    q.query = std::string(query);
    if (*c.accept) q.headers.set("Accept-Encoding", c.accept);
    auto r = router.serve(q);
    EXPECT_EQ(r.headers.get("Content-Encoding"), c.gzip ? "gzip" : "") << c.target << " " << c.accept;
    if (c.gzip) EXPECT_EQ(gunzip(r.body, 1 << 20).value_or(""), big) << c.target << " " << c.accept;
  }
}

}  // namespace
}  // namespace kavo::net
