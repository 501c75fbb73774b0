// The HTTP server's conversions between Beast messages and its own request and response values.

#include "net/http_server_conn.h"

namespace kavo::net {

namespace httpd {

AddrPort toAddrPort(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return AddrPort(Addr::v4(a.to_v4().to_bytes()), ep.port());
  return AddrPort(Addr::v6(a.to_v6().to_bytes()).unmap(), ep.port());
}

ServerRequest requestHead(const http::request<http::buffer_body>& msg, const AddrPort& remote) {
  ServerRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  std::string_view target = r.target;
  // Absolute form ("http://host/path"): the path starts after the authority.
  if (size_t scheme = target.find("://"); !target.starts_with('/') && scheme != std::string_view::npos) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  // Without a '?', q is npos and substr keeps the whole target. Nothing is percent-decoded, so
  // "/%65cho" stays distinct from "/echo".
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.remote = remote;
  return r;
}

// Moves the body out of `response` unless the status forbids one or `head` is set, so callers must
// not read it afterwards.
http::response<http::string_body> toMessage(ServerResponse& response, unsigned version, bool keepAlive,
                                            bool head) {
  http::response<http::string_body> msg(static_cast<http::status>(response.status), version);
  // insert keeps repeated names as separate fields, where set would leave only the last; the
  // length is worked out below instead.
  for (const auto& [name, value] : response.headers.all())
    if (!beast::iequals(name, "Content-Length")) msg.insert(name, value);
  for (const auto& cookie : response.cookies) msg.insert(http::field::set_cookie, cookie.toHeader());
  const int status = response.status;
  if (status == 101) return msg;  // the connection is about to change hands: no body, no keep-alive
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    if (!response.body.empty() && !msg.count(http::field::content_type))
      msg.set(http::field::content_type, "text/plain; charset=utf-8");
    if (head) {
      // A HEAD response may arrive with its body already dropped, so the length comes from its
      // header, not from body.size().
      msg.set(http::field::content_length, response.headers.get("Content-Length"));
    } else {
      msg.body() = std::move(response.body);
      msg.content_length(msg.body().size());
    }
  }
  msg.keep_alive(keepAlive);
  return msg;
}

// True for any Beast HTTP parse error, size limits such as header_limit included; socket errors
// belong to another category. bad_method only serves to obtain the category.
bool isMalformed(const beast::error_code& ec) {
  if (!ec || ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  // These two mean the peer stopped sending, between messages or inside one, not that it sent bad
  // syntax.
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace httpd

}  // namespace kavo::net
