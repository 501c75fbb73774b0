#pragma once
// Test support for fuzz targets that drive a server's route table without sockets: the bytes of
// one request read as the server's connection reads them (its parser and header limit, the
// conversion of the head, the route's body limit), and routed. Inline, so that only the targets
// that include it compile the server's connection header a further time.

#include <boost/beast/core/ostream.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "net/http_server.h"
#include "net/http_server_conn.h"

namespace kavo::net::testing {

struct RoutedRequest {
  ServerRequest request;  // with the body the route takes
  Router::Decision decision;
  unsigned version = 11;  // of the request line, for the answer's
};

namespace detail {

// The body as the server reads it: up to the route's limit and one byte more; a rejecting route
// refuses a declared length past its limit before reading.
inline std::optional<std::string> readBody(http::request_parser<http::buffer_body>& parser,
                                           const RouteOptions& opts, std::string_view rest) {
  if (parser.is_done()) return std::string();
  if (opts.overLimit == BodyOverLimit::reject) {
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

}  // namespace detail

// None when `bytes` hold no whole head the server would route (it answers 431 or 400 itself, or
// waits for more). A body past a rejecting route's limit turns the decision into the server's 413.
inline std::optional<RoutedRequest> routeRequest(const Router& router, std::string_view bytes,
                                                 const AddrPort& remote, size_t maxHeaderBytes = 64 << 10) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<uint32_t>(maxHeaderBytes));
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!parser.is_header_done()) return std::nullopt;

  RoutedRequest r{httpd::requestHead(parser.get(), remote), {}, parser.get().version()};
  r.decision = router.decide(r.request);
  if (r.decision.route) {
    auto body = detail::readBody(parser, r.decision.route->options, bytes.substr(used));
    if (!body) {
      r.decision = {nullptr, ServerResponse::plainError(413, "petición demasiado grande"),
                    r.decision.responseHeaders};
    } else {
      r.request.body = std::move(*body);
    }
  }
  return r;
}

// The answer's bytes as the server writes them.
inline std::string answerBytes(ServerResponse response, unsigned version, bool head) {
  auto msg = httpd::toMessage(response, version, false, head);
  std::ostringstream out;
  out << msg;
  return out.str();
}

}  // namespace kavo::net::testing
