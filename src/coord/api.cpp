#include "coord/api.h"

#include <charconv>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "coord/map_version.h"
#include "coord/relay_tunnel.h"
#include "net/gzip.h"
#include "proto/control.h"

namespace kavo::coord {
namespace {

using net::ServerRequest;
using net::ServerResponse;

constexpr net::RouteOptions kBodyLimit{.bodyLimit = 64 << 10};

ServerResponse jsonAnswer(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body) + "\n";
  return r;
}

ServerResponse failure(const Error& e) {
  const HttpStatus* status = errorAs<HttpStatus>(e);
  auto r = jsonAnswer(status ? status->code : 500, json::encode(proto::APIError{e.message()}));
  if (status && status->retryAfter.count() > 0)
    r.headers.set("Retry-After", std::to_string(status->retryAfter.count()));
  return r;
}

template <class T>
ServerResponse answer(const Result<T>& r) {
  if (!r) return failure(r.error());
  if constexpr (std::is_void_v<T>) {
    return jsonAnswer(200, "{}");
  } else {
    return jsonAnswer(200, json::encode(*r));
  }
}

// The token of "Authorization: Bearer <token>", or "" (which no node has).
std::string bearer(const ServerRequest& q) {
  const std::string auth = q.header("Authorization");
  if (auth.size() < 7 || !equalFoldAscii(std::string_view(auth).substr(0, 7), "Bearer ")) return {};
  return trim(std::string_view(auth).substr(7));
}

// A JSON object, and nothing that the decoder would take as one: `null` (which leaves every field
// empty) or a byte-order mark before the object.
bool startsAsObject(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '{';
}

template <class T>
Result<T> body(const ServerRequest& q) {
  if (!startsAsObject(q.body)) return apiError(400, "petición no válida");
  auto r = json::decode<T>(q.body);
  if (!r) return apiError(400, "petición no válida");
  return r;
}

bool hasToken(const std::string& list, std::string_view token) {
  for (const auto& part : split(list, ","))
    if (equalFoldAscii(trim(part), token)) return true;
  return false;
}

ServerResponse relayUpgrade(const ServerRequest& q, Registry& registry, Relay& relay,
                            const std::optional<RelayRefusal>& refusal) {
  if (refusal) {
    auto r = ServerResponse::plainError(refusal->status, refusal->body);
    r.body = refusal->body;
    return r;
  }
  if (!hasToken(q.header("Connection"), "upgrade") || !equalFoldAscii(q.header("Upgrade"), "kavo-relay"))
    return failure(apiError(400, "se esperaba Upgrade: kavo-relay"));
  auto id = registry.authenticate(bearer(q));
  if (!id) return failure(id.error());
  auto ticket = relay.admitTunnel();
  if (!ticket) return failure(apiError(503, "el servidor se está deteniendo"));
  ServerResponse r;
  r.status = 101;
  r.headers.set("Connection", "Upgrade");
  r.headers.set("Upgrade", "kavo-relay");
  // The handler runs on a thread of its own that the server does not wait for; the ticket keeps
  // the relay from going away under it.
  r.onUpgrade = [&relay, nodeId = *id, ticket](std::unique_ptr<net::UpgradedConn> conn) {
    runTunnel(relay, nodeId, std::move(conn));
  };
  return r;
}

// Whether If-None-Match names `etag` (or says "*"): the list's validators compared weakly, as the
// header asks.
bool noneMatchNames(std::string_view header, std::string_view etag) {
  for (const auto& part : split(header, ",")) {
    std::string tag = trim(part);
    if (tag.starts_with("W/")) tag.erase(0, 2);
    if (tag == etag || tag == "*") return true;
  }
  return false;
}

// The node's map with its validator: 304 without a body when the node names the version it has,
// else the whole map, gzip to a node that accepts it. Nothing is encoded here but the node's
// own part (map_version.h).
ServerResponse netmapAnswer(const ServerRequest& q, Registry& registry) {
  auto map = registry.netmap(bearer(q), q.header(proto::kRelaySessionHeader) == "new");
  if (!map) return failure(map.error());
  const MapVersion& version = *map->version;
  if (!version.has(map->self))
    return failure(apiError(500, "mapa de red no disponible"));  // never: the node is in it
  ServerResponse r;
  r.headers.set("ETag", version.etag(map->self, map->relaySession));
  r.headers.set("Vary", "Accept-Encoding");
  if (noneMatchNames(q.header("If-None-Match"), r.headers.get("ETag"))) {
    r.status = 304;
    return r;
  }
  r.headers.set("Content-Type", "application/json");
  if (net::acceptsGzip(q.header("Accept-Encoding"))) {
    r.body = version.gzipBody(map->self, map->relaySession);
    r.headers.set("Content-Encoding", "gzip");
  } else {
    r.body = version.body(map->self, map->relaySession);
  }
  return r;
}

struct RevokeRequest {
  uint32_t NodeID = 0;
  template <class F>
  void fields(F& f) {
    f("node_id", NodeID);
  }
};

}  // namespace

Result<RelayRefusal> parseRelayRefusal(std::string_view text) {
  auto parts = cut(text, ":");
  int status = 0;
  if (parts) {
    auto [end, err] = std::from_chars(parts->first.data(), parts->first.data() + parts->first.size(), status);
    if (err == std::errc() && end == parts->first.data() + parts->first.size() && status >= 200 &&
        status <= 599)
      return RelayRefusal{status, std::string(parts->second)};
  }
  return errorf("-refuse-relay espera ESTADO:CUERPO (estado de 200 a 599): {}", text);
}

net::Router apiRouter(Registry& registry, Relay& relay, ApiOptions options) {
  net::Router r;
  r.handle(
      "POST", "/api/join",
      [&registry](const ServerRequest& q) {
        auto req = body<proto::JoinRequest>(q);
        if (!req) return failure(req.error());
        return answer(registry.join(*req, q.remote.addr(), bearer(q)));
      },
      kBodyLimit);
  r.handle(
      "POST", "/api/leave", [&registry](const ServerRequest& q) { return answer(registry.leave(bearer(q))); },
      kBodyLimit);
  // Quick: most polls find their version kept and are answered from memory (304 to most), and
  // sparing the hand-off to a worker and back is most of what an unchanged poll costs. The build
  // of a version, when one is due, runs on the I/O thread then: a few milliseconds of CPU for a
  // full network, once per change and network, with no wait.
  r.handle("GET", "/api/netmap", [&registry](const ServerRequest& q) { return netmapAnswer(q, registry); },
           {.quick = true});
  r.handle(
      "POST", "/api/endpoints",
      [&registry](const ServerRequest& q) {
        // The token is checked first, so a stranger learns nothing from how its body is judged.
        if (auto id = registry.authenticate(bearer(q)); !id) return failure(id.error());
        auto req = body<proto::EndpointsRequest>(q);
        if (!req) return failure(req.error());
        return answer(registry.setEndpoints(bearer(q), *req, q.remote.addr()));
      },
      kBodyLimit);
  r.handle("GET", "/api/relay", [&registry, &relay, refusal = options.refuseRelay](const ServerRequest& q) {
    return relayUpgrade(q, registry, relay, refusal);
  });
  if (options.admin) {
    r.handle(
        "POST", "/admin/revoke",
        [&registry](const ServerRequest& q) {
          if (!q.remote.addr().isLoopback()) return failure(apiError(403, "solo desde esta máquina"));
          auto req = body<RevokeRequest>(q);
          if (!req) return failure(req.error());
          return answer(registry.revoke(req->NodeID));
        },
        kBodyLimit);
  }
  return r;
}

}  // namespace kavo::coord
