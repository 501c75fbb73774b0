#pragma once
// The coordination server's HTTP API:
//
//   POST /api/join       JoinRequest → JoinResponse
//   POST /api/leave      bearer token, {} → {}
//   GET  /api/netmap     bearer token → NetMap
//   POST /api/endpoints  bearer token, EndpointsRequest → {}
//   GET  /api/relay      bearer token, "Connection: Upgrade", "Upgrade: kavo-relay" → 101, then
//                        frames both ways (see relay.h)
//   POST /admin/revoke   {"node_id": N} → {}; only when enabled, and only from the loopback
//                        address: ends a node's membership so tests can watch a token die
//
// Failures answer {"error": text} with a 4xx or 5xx status; an unknown or revoked token is 401.

#include <optional>
#include <string>

#include "coord/registry.h"
#include "coord/relay.h"
#include "net/http_server.h"

namespace kavo::coord {

// An answer that /api/relay gives instead of upgrading (for refusal tests).
struct RelayRefusal {
  int status = 0;
  std::string body;
};
// Parses "STATUS:BODY", e.g. "404:no hay túnel"; the status must be 200 to 599 and not 101.
Result<RelayRefusal> parseRelayRefusal(std::string_view text);

struct ApiOptions {
  std::optional<RelayRefusal> refuseRelay;
  bool admin = false;
};

net::Router apiRouter(Registry& registry, Relay& relay, ApiOptions options);

}  // namespace kavo::coord
