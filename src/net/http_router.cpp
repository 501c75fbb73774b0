// Request and response values of the HTTP server and its route table.

#include <algorithm>
#include <cctype>

#include "net/gzip.h"
#include "net/http_server.h"

namespace kavo::net {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header values must not be able to end the header block: line breaks become blanks.
std::string withoutLineBreaks(std::string value) {
  std::replace_if(
      value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return value;
}

// Cookie values keep only the characters a cookie value may hold, so a value can never add
// attributes of its own.
std::string cookieSafe(std::string_view value) {
  std::string out;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f && c != '"' && c != ';' && c != ',' && c != '\\') out += c;
  }
  return out;
}

}  // namespace

std::string HttpFields::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (sameName(n, name)) return v;
  return {};
}

bool HttpFields::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return sameName(f.first, name); });
}

std::vector<std::string> HttpFields::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (sameName(n, name)) out.push_back(v);
  return out;
}

void HttpFields::set(std::string_view name, std::string value) {
  remove(name);
  add(std::string(name), std::move(value));
}

void HttpFields::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), withoutLineBreaks(std::move(value)));
}

void HttpFields::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Cookie::toHeader() const {
  std::string out = cookieSafe(name) + "=" + cookieSafe(value);
  if (!path.empty()) out += "; Path=" + cookieSafe(path);
  if (maxAge) out += "; Max-Age=" + std::to_string(std::max(*maxAge, 0));
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!sameSite.empty()) out += "; SameSite=" + cookieSafe(sameSite);
  return out;
}

std::optional<std::string> ServerRequest::cookie(std::string_view name) const {
  for (const auto& line : headers.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = trimBlanks(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Result<void> UpgradedConn::readFull(std::span<uint8_t> out) {
  while (!out.empty()) {
    auto n = readSome(out);
    if (!n) return n.error();
    out = out.subspan(*n);
  }
  return ok();
}

ServerResponse ServerResponse::plainError(int status, std::string_view text) {
  ServerResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

void Router::handle(std::string method, std::string path, Handler handler, RouteOptions options) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler), options});
}

Router::Decision Router::decide(const ServerRequest& request) const {
  Decision d;
  if (filter_) {
    if (auto refusal = filter_(request, d.responseHeaders)) {
      d.answer = std::move(*refusal);
      d.responseHeaders = {};  // a refusal is the filter's own answer, complete as it is
      return d;
    }
  }
  std::vector<std::string> allowed;
  const Route* getRoute = nullptr;
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    if (r.method == request.method) {
      d.route = &r;
      return d;
    }
    if (r.method == "GET") getRoute = &r;
    allowed.push_back(r.method);
  }
  if (request.method == "HEAD" && getRoute) {
    d.route = getRoute;
    return d;
  }
  if (allowed.empty()) {
    d.answer = ServerResponse::plainError(404, "404 page not found");
  } else {
    if (getRoute) allowed.push_back("HEAD");
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    d.answer = ServerResponse::plainError(405, "Method Not Allowed");
    d.answer->headers.set("Allow", allow);
  }
  return d;
}

namespace {

// Bodies shorter than this gain too little from compression to be worth it.
constexpr size_t kGzipFrom = 1024;

// Compresses the answer's body when the client accepts gzip, unless the handler chose an encoding
// itself (a body it keeps compressed) or the body is short.
void compressFor(const ServerRequest& request, ServerResponse& response) {
  if (response.status != 200) return;
  response.headers.set("Vary", "Accept-Encoding");
  if (response.headers.has("Content-Encoding") || response.body.size() < kGzipFrom ||
      !acceptsGzip(request.header("Accept-Encoding")))
    return;
  response.body = gzipCompress(response.body);
  response.headers.set("Content-Encoding", "gzip");
}

}  // namespace

ServerResponse Router::run(const Decision& decision, ServerRequest request) const {
  ServerResponse response;
  if (decision.answer) {
    response = *decision.answer;
  } else {
    const RouteOptions& opts = decision.route->options;
    if (request.body.size() > opts.bodyLimit && opts.overLimit == BodyOverLimit::reject) {
      response = ServerResponse::plainError(413, "petición demasiado grande");
    } else {
      if (request.body.size() > opts.bodyLimit) {
        request.body.resize(opts.bodyLimit);
        request.bodyTruncated = true;
      }
      response = decision.route->handler(request);
      if (opts.gzip) compressFor(request, response);
    }
  }
  for (const auto& [name, value] : decision.responseHeaders.all())
    if (!response.headers.has(name)) response.headers.add(name, value);
  if (request.method == "HEAD") {
    if (!response.headers.has("Content-Length"))
      response.headers.set("Content-Length", std::to_string(response.body.size()));
    response.body.clear();
  }
  return response;
}

ServerResponse Router::serve(ServerRequest request) const {
  Decision d = decide(request);
  return run(d, std::move(request));
}

}  // namespace kavo::net
