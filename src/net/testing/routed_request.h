#pragma once
// Test support for fuzz targets that drive a server's route table without sockets: the bytes of
// one request read as the server's connection reads them (its parser and header limit, the
// conversion of the head, the route's body limit), and routed.

#include <optional>
#include <string_view>

#include "net/http_server.h"

namespace kavo::net::testing {

struct RoutedRequest {
  ServerRequest request;  // with the body the route takes
  Router::Decision decision;
  unsigned version = 11;  // of the request line, for the answer's
};

// None when `bytes` hold no whole head the server would route (it answers 431 or 400 itself, or
// waits for more). A body past a rejecting route's limit turns the decision into the server's 413.
std::optional<RoutedRequest> routeRequest(const Router& router, std::string_view bytes,
                                          const AddrPort& remote, size_t maxHeaderBytes = 64 << 10);

// The answer's bytes as the server writes them.
std::string answerBytes(ServerResponse response, unsigned version, bool head);

}  // namespace kavo::net::testing
