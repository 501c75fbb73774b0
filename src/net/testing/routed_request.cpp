#include "net/testing/routed_request.h"

#include <boost/beast/core/ostream.hpp>

#include <sstream>

#include "net/http_server_conn.h"

namespace kavo::net::testing {
namespace {

namespace http = boost::beast::http;

// The body as the server reads it: up to the route's limit and one byte more; a rejecting route
// refuses a declared length past its limit before reading.
std::optional<std::string> readBody(http::request_parser<http::buffer_body>& parser, const RouteOptions& opts,
                                    std::string_view rest) {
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

}  // namespace

std::optional<RoutedRequest> routeRequest(const Router& router, std::string_view bytes,
                                          const AddrPort& remote, size_t maxHeaderBytes) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<uint32_t>(maxHeaderBytes));
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!parser.is_header_done()) return std::nullopt;

  RoutedRequest r{httpd::requestHead(parser.get(), remote), {}, parser.get().version()};
  r.decision = router.decide(r.request);
  if (r.decision.route) {
    auto body = readBody(parser, r.decision.route->options, bytes.substr(used));
    if (!body) {
      r.decision = {nullptr, ServerResponse::plainError(413, "petición demasiado grande"),
                    r.decision.responseHeaders};
    } else {
      r.request.body = std::move(*body);
    }
  }
  return r;
}

std::string answerBytes(ServerResponse response, unsigned version, bool head) {
  auto msg = httpd::toMessage(response, version, false, head);
  std::ostringstream out;
  out << msg;
  return out.str();
}

}  // namespace kavo::net::testing
