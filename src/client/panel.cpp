#include "client/panel.h"

#include <array>
#include <memory>

#include "base/text.h"
#include "client/join_body.h"
#include "client/metrics.h"
#include "client/panel_password.h"
#include "client/sessions.h"
#include "client/viewer.h"

namespace kavo::client {
namespace {

using net::ServerRequest;
using net::ServerResponse;

constexpr size_t kSmallBody = 4096;
constexpr size_t kJoinBody = 8192;

// Bodies longer than a route's limit reach the handler cut at the limit, so an object that runs
// past it fails to decode while one that ends in time is read and the rest never looked at.
net::RouteOptions bodyUpTo(size_t limit) {
  return {.bodyLimit = limit, .overLimit = net::BodyOverLimit::truncate};
}
const net::RouteOptions kNoBody = bodyUpTo(0);
// Routes that ignore their body still take a small one whole, so the connection stays usable.
const net::RouteOptions kIgnoredBody = bodyUpTo(kSmallBody);
// The page, the state and the status read memory under short locks and never wait: they are
// answered on the server's I/O threads. Every other route may wait (a hash, a join) and runs on
// its workers.
net::RouteOptions quick(net::RouteOptions options) {
  options.quick = true;
  return options;
}

struct adminPasswordBody {
  std::string password;
  template <class F>
  void fields(F& f) {
    f("password", password);
  }
};

struct panelState {
  bool loggedIn = false;
  bool needsSetup = false;
  std::string version;
  std::string os;  // the system, for the page's instructions
  template <class F>
  void fields(F& f) {
    f("logged_in", loggedIn);
    f("needs_setup", needsSetup);
    f("version", version);
    f("os", os);
  }
};

ServerResponse statusJ(PanelEngine& e) {
  return writeJ(200, json::toValue(e.Status()));
}

// Only the loopback names with the panel's own port pass: a page on another site that a browser
// is tricked into sending here (DNS rebinding) carries its own host name.
std::array<std::string, 2> allowedHosts(const std::string& listenAddr) {
  const size_t colon = listenAddr.rfind(':');
  const std::string port = colon == std::string::npos ? std::string() : listenAddr.substr(colon + 1);
  return {"127.0.0.1:" + port, "localhost:" + port};
}

net::Router::Filter frontFilter(std::array<std::string, 2> hosts) {
  return [hosts = std::move(hosts)](const ServerRequest& r,
                                    net::HttpFields& add) -> std::optional<ServerResponse> {
    const std::string host = toLowerAscii(r.header("Host"));
    if (host != hosts[0] && host != hosts[1]) return ServerResponse::plainError(403, "host no permitido");
    // A cross-site form or image request cannot set a header of its own, so requiring one keeps
    // the API to scripts of this page and to the command-line tool.
    if (r.path.starts_with("/api/") && r.header("X-KAVO") != "1" && r.header("X-KAVO-Admin").empty())
      return ServerResponse::plainError(403, "prohibido");
    add.set("Cache-Control", "no-store");
    return std::nullopt;
  };
}

using Route = std::function<ServerResponse(const ServerRequest&)>;

Route guard(std::shared_ptr<panel> p, Route route) {
  return [p = std::move(p), route = std::move(route)](const ServerRequest& r) {
    if (!p->authed(r)) return errorJ(401, "Introduce la contraseña del visor");
    return route(r);
  };
}

Route adminOnly(std::shared_ptr<panel> p, Route route) {
  return [p = std::move(p), route = std::move(route)](const ServerRequest& r) {
    if (!p->isAdmin(r)) return errorJ(403, "solo para administración local");
    return route(r);
  };
}

ServerResponse page(const ServerRequest&) {
  ServerResponse r;
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  r.headers.set(
      "Content-Security-Policy",
      "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
  r.headers.set("X-Frame-Options", "DENY");
  r.headers.set("Referrer-Policy", "no-referrer");
  r.body = std::string(viewerPage());
  return r;
}

ServerResponse state(panel& p, const ServerRequest& r) {
  panelState s{
      .loggedIn = p.authed(r), .needsSetup = p.e.PanelHash().empty(), .version = p.version, .os = p.system};
  return writeJ(200, json::toValue(s));
}

ServerResponse join(panel& p, const ServerRequest& r) {
  auto body = json::decode<JoinBody>(r.body);
  if (!body) return errorJ(400, "petición no válida");
  if (auto joined = p.e.Join(body->server, body->network, body->password, body->name, body->create); !joined)
    return errorJ(400, joined.error().message());
  return statusJ(p.e);
}

ServerResponse leave(panel& p, const ServerRequest&) {
  if (auto left = p.e.Leave(); !left) return errorJ(500, left.error().message());
  return statusJ(p.e);
}

// Sets the viewer password without the old one: the command-line tool's way in, as administrator.
ServerResponse adminPassword(panel& p, const ServerRequest& r) {
  auto body = json::decode<adminPasswordBody>(r.body);
  if (!body) return errorJ(400, "petición no válida");
  auto hash = HashPanelPassword(body->password);
  if (!hash) return errorJ(400, hash.error().message());
  if (auto saved = p.e.SetPanelHash(*hash); !saved) return errorJ(500, saved.error().message());
  // The administrator's new password also ends a block of wrong attempts: it is the way out of one.
  p.dropSessions();
  p.forgetFailures();
  return okJ();
}

// Binds a handler of the panel to the shared record.
Route on(const std::shared_ptr<panel>& p, ServerResponse (*handler)(panel&, const ServerRequest&)) {
  return [p, handler](const ServerRequest& r) { return handler(*p, r); };
}
Route on(const std::shared_ptr<panel>& p, ServerResponse (panel::*handler)(const ServerRequest&)) {
  return [p, handler](const ServerRequest& r) { return ((*p).*handler)(r); };
}

}  // namespace

net::Router UIHandler(PanelEngine& engine, const std::string& listenAddr, const std::string& adminKey,
                      const std::string& version, PanelOptions options) {
  Clock& clock = options.clock ? *options.clock : systemClock();
  const Clock::TimePoint started = clock.now();
  auto p = std::make_shared<panel>(engine, adminKey, version, options);
  net::Router router;
  router.setFilter(frontFilter(allowedHosts(listenAddr)));
  router.handle("GET", "/", page, quick(kNoBody));
  router.handle("GET", "/api/state", on(p, state), quick(kNoBody));
  router.handle("POST", "/api/login", on(p, &panel::login), bodyUpTo(kSmallBody));
  router.handle("POST", "/api/logout", on(p, &panel::logout), quick(kIgnoredBody));
  router.handle("GET", "/api/status", guard(p, [p](const ServerRequest&) { return statusJ(p->e); }),
                quick(kNoBody));
  router.handle("POST", "/api/join", guard(p, on(p, join)), bodyUpTo(kJoinBody));
  router.handle("POST", "/api/leave", guard(p, on(p, leave)), kIgnoredBody);
  router.handle("POST", "/api/password", guard(p, on(p, &panel::changePassword)), bodyUpTo(kSmallBody));
  router.handle("POST", "/api/admin/password", adminOnly(p, on(p, adminPassword)), bodyUpTo(kSmallBody));
  router.handle(
      "GET", "/api/metrics",
      adminOnly(p, [p, &clock,
                    started](const ServerRequest&) { return metricsAnswer(p->e, clock.now() - started); }),
      kNoBody);
  return router;
}

ServerResponse writeJ(int status, const json::Value& value) {
  ServerResponse r;
  r.status = status;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.body = json::dump(value) + "\n";
  return r;
}

ServerResponse errorJ(int status, const std::string& message) {
  return writeJ(status, json::Value{{"error", message}});
}

ServerResponse okJ() {
  return writeJ(200, json::Value{{"ok", true}});
}

}  // namespace kavo::client
