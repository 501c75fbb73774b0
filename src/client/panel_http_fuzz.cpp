// Fuzzes the panel's HTTP front door without sockets: the bytes of a request go through the
// server's parser and its conversion of the head, the panel's front filter and route table, the
// route's body limit, the handler (over a scripted engine) and the conversion of the answer. Checks
// that the request's path and query are the target's, that routing either picks a route or
// answers, and that no answer carries a line break inside a header, whatever the request held.

#include <boost/beast/core/ostream.hpp>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/testing/fake_clock.h"
#include "client/panel.h"
#include "client/testing/fake_panel_engine.h"
#include "net/http_server_conn.h"

namespace {

using namespace kavo;
namespace http = boost::beast::http;

constexpr size_t kMaxHeaderBytes = 64 << 10;  // as the panel's server
constexpr const char* kAdminKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void check(bool ok) {
  if (!ok) std::abort();
}

struct Panel {
  kavo::testing::FakeClock clock;
  client::testing::FakePanelEngine engine;
  net::Router router = client::UIHandler(engine, "127.0.0.1:7781", kAdminKey, "0.5.2",
                                         {.clock = &clock, .wrongLoginDelay = std::chrono::milliseconds(0)});
};

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The path and query as the target gives them (absolute form: after the authority).
void checkTarget(const net::ServerRequest& r) {
  std::string_view target = r.target;
  if (!target.starts_with('/')) return;
  check(target.substr(0, r.path.size()) == r.path);
  std::string_view rest = target.substr(r.path.size());
  check(rest.empty() ? r.query.empty() : rest[0] == '?' && rest.substr(1) == r.query);
}

// The body as the server reads it: up to the route's limit and one byte more; a rejecting route
// refuses a declared length past its limit before reading.
std::optional<std::string> readBody(http::request_parser<http::buffer_body>& parser,
                                    const net::RouteOptions& opts, std::string_view rest) {
  if (parser.is_done()) return std::string();
  if (opts.overLimit == net::BodyOverLimit::reject) {
    if (auto length = parser.content_length(); length && *length > opts.bodyLimit) return std::nullopt;
    parser.body_limit(opts.bodyLimit);
  }
  std::string body(opts.bodyLimit + 1, '\0');
  size_t got = 0;
  boost::beast::error_code ec;
  while (!parser.is_done() && got < body.size() && !rest.empty()) {
    parser.get().body().data = body.data() + got;
    parser.get().body().size = body.size() - got;
    const size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    got = body.size() - parser.get().body().size;
    rest.remove_prefix(used);
    if (ec == http::error::body_limit) return std::nullopt;
    if (ec == http::error::need_buffer) continue;
    if (ec || used == 0) break;
  }
  body.resize(got);
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Panel* panel = new Panel;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (!parser.is_header_done()) return 0;  // 431, 400 or waiting for more: the router never sees it

  net::ServerRequest request =
      net::httpd::requestHead(parser.get(), net::AddrPort::parse("127.0.0.1:50000").value());
  checkTarget(request);
  net::Router::Decision decision = panel->router.decide(request);
  check((decision.route != nullptr) != decision.answer.has_value());
  if (decision.route) {
    auto body = readBody(parser, decision.route->options, in.substr(used));
    if (!body) {
      decision = {nullptr, net::ServerResponse::plainError(413, "petición demasiado grande"),
                  decision.responseHeaders};
    } else {
      request.body = std::move(*body);
    }
  }

  const bool head = request.method == "HEAD";
  net::ServerResponse response;
  try {
    response = panel->router.run(decision, std::move(request));
  } catch (const std::exception&) {
    return 0;  // the server answers 500 and closes
  }
  check(response.status >= 100 && response.status <= 599);
  if (head) check(response.body.empty());
  for (const auto& [name, value] : response.headers.all()) check(!hasLineBreak(name) && !hasLineBreak(value));
  for (const auto& cookie : response.cookies) check(!hasLineBreak(cookie.toHeader()));

  auto msg = net::httpd::toMessage(response, parser.get().version(), false, head);
  std::ostringstream out;
  out << msg;
  return 0;
}
