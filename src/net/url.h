#pragma once
// The parts of an http or https URL that a client needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::net {

struct Url {
  std::string scheme;  // lower case: "http", "https"
  std::string user;    // userinfo before '@', percent-decoded (proxy credentials)
  std::string password;
  bool hasUser = false;
  std::string host;   // lower case, without brackets: "coord.example.net", "::1"
  uint16_t port = 0;  // the explicit port, or the scheme's default
  bool explicitPort = false;
  std::string target;  // path and query as sent on the request line; "/" when empty

  // Parses "scheme://[user[:password]@]host[:port][/path][?query]"; the fragment is dropped.
  static Result<Url> parse(std::string_view text);

  // "host:port" for connecting and for CONNECT, with brackets around an IPv6 host.
  std::string hostPort() const;
  // The Host header: host, and ":port" only when the port is not the scheme's default.
  std::string hostHeader() const;
  // scheme://host[:port]target, without credentials.
  std::string toString() const;
};

// 80 for http, 443 for https, 0 for anything else.
uint16_t defaultPort(std::string_view scheme);

}  // namespace kavo::net
