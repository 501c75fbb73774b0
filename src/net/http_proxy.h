#pragma once
// Which proxy a request goes through, read from the environment as most HTTP clients do:
// HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs (upper case first, then lower case), and
// NO_PROXY for the exceptions. Requests to localhost and loopback addresses are never proxied.
//
// NO_PROXY is a comma-separated list: "*" (nothing is proxied), IP addresses, prefixes
// ("10.0.0.0/8"), and domain names, optionally with a port. A name matches itself and its
// subdomains ("example.com" covers "a.example.com"); with a leading "." or "*." it matches
// subdomains only. An entry with a port matches only that port.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/url.h"

namespace kavo::net {

struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY may come from a request header, so it is ignored

  static ProxyEnv fromEnvironment();
};

// The proxy for `url` (http or https scheme), or nullopt to connect directly. A proxy value
// without a scheme means http; schemes other than http and https fail.
Result<std::optional<Url>> proxyFor(const Url& url, const ProxyEnv& env);

using ProxyFunc = std::function<Result<std::optional<Url>>(const Url&)>;

// proxyFor with the environment read once, at the first call.
ProxyFunc proxyFromEnvironment();

}  // namespace kavo::net
