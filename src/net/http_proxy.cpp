#include "net/http_proxy.h"

#include <cstdlib>

#include "base/text.h"
#include "net/addr.h"

namespace kavo::net {
namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

Result<Url> parseProxy(const std::string& value) {
  auto u = Url::parse(value);
  if (!u) u = Url::parse("http://" + value);
  if (!u) return errorf("dirección de proxy no válida {:?}", value);
  if (u->scheme != "http" && u->scheme != "https")
    return errorf("esquema de proxy no admitido: {}", u->scheme);
  return u;
}

// One NO_PROXY entry against a host (lower case, no brackets) and port.
bool entryMatches(std::string_view entry, const std::string& host, uint16_t port) {
  auto ip = Addr::parse(host);
  if (entry.find('/') != std::string_view::npos) {
    auto prefix = Prefix::parse(entry);
    return prefix && ip && prefix->contains(ip->unmap());
  }
  std::string_view name = entry;
  uint16_t wantPort = 0;
  // "host:port", "[v6]:port", or a bare IPv6 address (which has colons but no port).
  if (name.starts_with('[')) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < name.size() && name[close + 1] == ':') {
      auto p = parsePort(name.substr(close + 2));
      if (!p) return false;
      wantPort = *p;
    }
    name = name.substr(1, close - 1);
  } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos && name.find(':') == colon) {
    auto p = parsePort(name.substr(colon + 1));
    if (!p) return false;
    wantPort = *p;
    name = name.substr(0, colon);
  }
  if (wantPort != 0 && wantPort != port) return false;
  if (auto entryIp = Addr::parse(name)) return ip && ip->unmap() == entryIp->unmap();
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.empty()) return false;
  if (name[0] == '.') return host.size() > name.size() && std::string_view(host).ends_with(name);
  return host == name || (host.size() > name.size() && std::string_view(host).ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

bool bypassed(const Url& url, const std::string& noProxy) {
  if (url.host == "localhost") return true;
  if (auto ip = Addr::parse(url.host); ip && (ip->unmap().isLoopback() || ip->isUnspecified())) return true;
  for (const std::string& raw : split(noProxy, ",")) {
    std::string entry = toLowerAscii(trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, url.host, url.port)) return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  ProxyEnv env;
  env.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  env.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  env.noProxy = envAny("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  env.cgi = cgi && *cgi;
  return env;
}

Result<std::optional<Url>> proxyFor(const Url& url, const ProxyEnv& env) {
  std::string value;
  if (url.scheme == "https")
    value = env.httpsProxy;
  else if (url.scheme == "http" && !env.cgi)
    value = env.httpProxy;
  if (value.empty() || bypassed(url, env.noProxy)) return std::optional<Url>();
  auto proxy = parseProxy(value);
  if (!proxy) return proxy.error();
  return std::optional<Url>(*proxy);
}

ProxyFunc proxyFromEnvironment() {
  return [](const Url& url) {
    static const ProxyEnv env = ProxyEnv::fromEnvironment();
    return proxyFor(url, env);
  };
}

}  // namespace kavo::net
