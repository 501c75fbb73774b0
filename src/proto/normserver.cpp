#include "proto/normserver.h"

#include <optional>

#include "base/text.h"

namespace kavo::proto {
namespace {

// ASCII classes, independent of the C locale.
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
bool isHex(char c) {
  return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
bool isDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}
bool isOneOf(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

bool isControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F);
}

bool isBlankOrControl(char32_t r) {
  return isControl(r) || isSpace(r);
}

// Whether some code point of `s` is one that `what` names.
bool hasRune(std::string_view s, bool (*what)(char32_t)) {
  while (!s.empty()) {
    const auto [r, size] = decodeRune(s);
    if (what(r)) return true;
    s.remove_prefix(size);
  }
  return false;
}

// `url` without its query and fragment: from the first "?" or "#" after the scheme on.
std::string_view withoutQueryAndFragment(std::string_view url) {
  const size_t afterScheme = url.find("://");
  return url.substr(0, url.find_first_of("?#", afterScheme));
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-" or ".".
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlnum(c) && !isOneOf(c, "+-.")) return false;
  return true;
}

// Every "%" begins an escape of two hex digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s)
    if (!isAlnum(c) && !isOneOf(c, "-._~!$&'()*+,;=:%@")) return false;
  return validEscapes(s);
}

// A registered name: unreserved and sub-delimiter characters, and any non-ASCII byte (an
// internationalised name as typed).
bool validHostName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x80 && !isAlnum(c) && !isOneOf(c, "-._~!$&'()*+,;=")) return false;
  return true;
}

// What may stand between "[" and "]": an IPv6 address, optionally with "%25" and a zone.
bool validIpLiteral(std::string_view s) {
  std::string_view addr = s, zone;
  if (auto parts = cut(s, "%25")) {
    addr = parts->first;
    zone = parts->second;
    if (zone.empty()) return false;
  }
  if (addr.empty()) return false;
  for (char c : addr)
    if (!isHex(c) && c != ':' && c != '.') return false;
  for (char c : zone)
    if (!isAlnum(c) && !isOneOf(c, "-._~")) return false;
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port may be empty, as in "host:".
bool validHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !validIpLiteral(host.substr(1, close - 1))) return false;
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
  } else {
    const size_t colon = host.find(':');
    if (!validHostName(host.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = host.substr(colon);
  }
  return port.empty() || isDigits(port.substr(1));
}

struct ServerUrl {
  std::string scheme;  // lower case
  std::string_view host;
  std::string_view path;
};

// `text` holds neither query nor fragment.
std::optional<ServerUrl> parseUrl(std::string_view text) {
  const auto schemeAndRest = cut(text, ":");
  if (!schemeAndRest || !validScheme(schemeAndRest->first)) return std::nullopt;
  std::string_view rest = schemeAndRest->second;
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  if (!validHost(authority) || !validEscapes(path)) return std::nullopt;
  return ServerUrl{toLowerAscii(schemeAndRest->first), authority, path};
}

}  // namespace

Result<std::string> normServer(std::string_view input) {
  std::string text = trim(input);
  if (text.empty()) return Error("indica la dirección del servidor");
  if (text.find("://") == std::string::npos) text = "https://" + text;
  // Blanks in front of a dropped query or fragment are trimmed like those at the ends; any other
  // blank or control character would break every request made with the address.
  const Error invalid("dirección de servidor no válida");
  text = trim(withoutQueryAndFragment(text));
  if (hasRune(text, isBlankOrControl)) return invalid;
  auto url = parseUrl(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return invalid;
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return url->scheme + "://" + std::string(url->host) + std::string(path);
}

}  // namespace kavo::proto
