#include "net/url.h"

#include "base/text.h"
#include "net/addr.h"

namespace kavo::net {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0)
      return errorf("escape no válido en {:?}", s);
    out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
    i += 2;
  }
  return out;
}

bool validHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

Result<Url> Url::parse(std::string_view text) {
  auto bad = [&](std::string_view why) { return errorf("URL no válida {:?}: {}", text, why); };
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("falta el esquema");
  u.scheme = toLowerAscii(text.substr(0, sep));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return bad("esquema no válido");
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t pathAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathAt);
  std::string_view target = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  if (target.empty())
    u.target = "/";
  else if (target[0] == '?')
    u.target = "/" + std::string(target);
  else
    u.target = target;
  for (char c : u.target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("carácter no válido en la ruta");

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUser = true;
    size_t colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    if (!user) return bad(user.error().message());
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = percentDecode(info.substr(colon + 1));
      if (!pass) return bad(pass.error().message());
      u.password = *pass;
    }
  }

  std::string_view portText;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("falta ']'");
    u.host = toLowerAscii(authority.substr(1, close - 1));
    auto literal = Addr::parse(u.host);
    if (!literal || !literal->is6()) return bad("dirección IPv6 no válida");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return bad("texto tras ']'");
    if (!after.empty()) portText = after.substr(1), u.explicitPort = true;
  } else {
    size_t colon = authority.find(':');
    u.host = toLowerAscii(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1), u.explicitPort = true;
    for (char c : u.host)
      if (!validHostChar(c)) return bad("nombre de equipo no válido");
  }
  if (u.host.empty()) return bad("falta el equipo");
  if (u.explicitPort) {
    auto port = parsePort(portText);
    if (!port || *port == 0) return bad("puerto no válido");
    u.port = *port;
  } else {
    u.port = defaultPort(u.scheme);
  }
  return u;
}

std::string Url::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}:{}", h, port);
}

std::string Url::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port == defaultPort(scheme)) return h;
  return fmt::format("{}:{}", h, port);
}

std::string Url::toString() const {
  return scheme + "://" + hostHeader() + target;
}

}  // namespace kavo::net
