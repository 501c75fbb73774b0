// Fuzzes the HTTP server's handling of a connection: each input is the whole of what one client
// sends over the loopback before it ends its side, read by a real server (its parser, 100-continue,
// keep-alive and pipelining, body limits, an upgrade with the bytes that followed the request),
// and what comes back is read to the end. Checks that the answers are well-formed responses, no
// more of them than requests, in the requests' order (an echo route names the target it
// answered); that a connection taken over after a 101 gets, intact, exactly the bytes that
// followed its request; and that the server closes every connection once its client has ended.

#include <boost/beast/http.hpp>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"
#include "net/tcp.h"

namespace {

using namespace kavo;
using namespace kavo::net;
namespace http = boost::beast::http;

constexpr size_t kMaxHeaderBytes = 4096;
// Far more than a connection over the loopback needs: past it, the server has kept a connection
// open after its client ended.
constexpr auto kCloseWithin = std::chrono::seconds(10);

void check(bool ok) {
  if (!ok) std::abort();
}

std::string echoBody(std::string_view target) {
  return "eco:" + std::string(target);
}

// Echoes what the client sends after its upgrade until the client ends.
void echoByReading(std::unique_ptr<UpgradedConn> conn) {
  uint8_t buf[512];
  while (auto n = conn->readSome(buf))
    if (!conn->send(ByteView(buf, *n))) break;
  conn->close();
}

// The same, handed the bytes as they arrive on the connection's I/O thread; this thread keeps the
// connection until the input ends.
void echoByConsuming(std::unique_ptr<UpgradedConn> conn) {
  std::promise<void> ended;
  conn->consume(
      [&](std::span<uint8_t> in) {
        (void)conn->send(ByteView(in));
        return in.size();
      },
      [&ended] { ended.set_value(); });
  ended.get_future().wait();
  conn->close();
}

ServerResponse upgrade(void (*run)(std::unique_ptr<UpgradedConn>)) {
  ServerResponse r;
  r.status = 101;
  r.headers.set("Connection", "Upgrade");
  r.headers.set("Upgrade", "eco");
  r.onUpgrade = run;
  return r;
}

Router routes() {
  Router r;
  r.handle("GET", "/eco", [](const ServerRequest& q) {
    ServerResponse a;
    a.body = echoBody(q.target);
    return a;
  });
  r.handle("GET", "/eco-rapido",
           [](const ServerRequest& q) {
             ServerResponse a;
             a.body = echoBody(q.target);
             return a;
           },
           {.quick = true});
  r.handle("POST", "/cuerpo",
           [](const ServerRequest& q) {
             ServerResponse a;
             a.body = std::to_string(q.body.size());
             return a;
           },
           {.bodyLimit = 64});
  r.handle("POST", "/recorte",
           [](const ServerRequest& q) {
             ServerResponse a;
             a.body = q.bodyTruncated ? "recortado" : q.body;
             return a;
           },
           {.bodyLimit = 16, .overLimit = BodyOverLimit::truncate});
  r.handle("GET", "/tunel", [](const ServerRequest&) { return upgrade(echoByReading); });
  r.handle("GET", "/tunel-consumo", [](const ServerRequest&) { return upgrade(echoByConsuming); });
  return r;
}

HttpServer& server() {
  static auto s = HttpServer::Listen("127.0.0.1:0", routes(),
                                     {.maxHeaderBytes = kMaxHeaderBytes, .ioThreads = 1, .workers = 2});
  check(bool(s));
  return **s;
}

// A request of the input as the server's parser reads it: its method and target, and where it
// ends in the input. The last one may have its head only: a refusal answers it before its body.
struct Sent {
  bool head = false;
  std::string target;
  size_t end = 0;
};

std::vector<Sent> requestsIn(std::string_view in) {
  std::vector<Sent> out;
  size_t at = 0;
  while (at < in.size()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    size_t used = 0;
    while (!ec && !parser.is_done() && at + used < in.size())
      used += parser.put(boost::asio::buffer(in.data() + at + used, in.size() - at - used), ec);
    if (!parser.is_header_done()) break;
    at = parser.is_done() ? at + used : in.size();
    out.push_back({parser.get().method() == http::verb::head, std::string(parser.get().target()), at});
  }
  return out;
}

// What the server sent, read until it closes: false for a reset (the server closed with input
// unread, so the kernel may throw away answers not yet read).
bool readAll(TcpStream& conn, std::string& out) {
  conn.setReadDeadline(deadlineAfter(kCloseWithin));
  uint8_t buf[4096];
  for (;;) {
    auto n = conn.read(buf);
    if (!n) {
      check(!errorIs(n.error(), errTimeout));
      return errorIs(n.error(), errEof());
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Checks the answers in `out` against the requests; returns where the bytes after a 101 start,
// and for which request, when the connection was taken over.
std::optional<std::pair<size_t, size_t>> checkAnswers(std::string_view out, const std::vector<Sent>& sent,
                                                      bool whole) {
  size_t at = 0, answered = 0;
  while (at < out.size()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (answered < sent.size() && sent[answered].head) parser.skip(true);
    boost::beast::error_code ec;
    size_t used = 0;
    while (!ec && !parser.is_done() && at + used < out.size())
      used += parser.put(boost::asio::buffer(out.data() + at + used, out.size() - at - used), ec);
    if (!parser.is_done() && !ec && !parser.got_some()) break;
    if (!parser.is_done()) {
      // Only an answer whose body ends with the connection is complete at its end.
      if (!ec && parser.is_header_done() && !parser.content_length() && !parser.chunked()) {
        parser.put_eof(ec);
        check(!ec);
        return std::nullopt;
      }
      check(!whole);
      return std::nullopt;
    }
    at += used;
    const auto& msg = parser.get();
    const int status = msg.result_int();
    check(status >= 100 && status <= 599);
    if (status == 101) {
      check(answered < sent.size());
      return std::pair{at, answered};
    }
    if (status < 200) continue;  // an interim answer: the request's final one follows
    // Every final answer is for a request the server read whole, but for the error that ends it.
    check(answered <= sent.size());
    if (answered < sent.size() && status == 200 &&
        (sent[answered].target.starts_with("/eco?") || sent[answered].target.starts_with("/eco-rapido?"))) {
      check(sent[answered].head ? msg.body().empty() : msg.body() == echoBody(sent[answered].target));
    }
    ++answered;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpServer& s = server();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto conn = TcpStream::connect(s.address());
  check(bool(conn));
  // A server that closed early (an error answer) cannot take the rest: what it answered is still read.
  const bool written = bool((*conn)->write(ByteView(data, size))) && bool((*conn)->closeWrite());
  std::string out;
  const bool whole = readAll(**conn, out) && written;

  const auto sent = requestsIn(in);
  if (auto upgraded = checkAnswers(out, sent, whole)) {
    const auto [from, request] = *upgraded;
    const std::string_view echoed = std::string_view(out).substr(from);
    const std::string_view after = in.substr(sent[request].end);
    check(whole ? echoed == after : after.starts_with(echoed));
  }
  return 0;
}
