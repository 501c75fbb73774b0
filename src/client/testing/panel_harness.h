#pragma once
// The real panel served on a loopback port over a FakePanelEngine, and a raw HTTP/1.1 client
// that sends exactly the header lines a test writes (a foreign Host, no Host at all, two Cookie
// values), for the panel's tests.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/fake_clock.h"
#include "client/panel.h"
#include "client/testing/fake_panel_engine.h"
#include "net/http_server.h"

namespace kavo::client::testing {

struct RawReply {
  int status = 0;
  net::HttpFields headers;
  std::string body;
  // The values of every Set-Cookie header.
  std::vector<std::string> setCookies() const { return headers.values("Set-Cookie"); }
};

// Sends one request on a fresh connection ("Connection: close" is added) and reads the whole
// answer. `headers` are written as given, one "Name: value" line each; Content-Length is added
// when there is a body. A failure of the exchange fails the calling test and gives status 0.
RawReply rawRequest(uint16_t port, const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body = {});

// The panel of a node whose viewer address is 127.0.0.1:7781, actually listening on a free
// loopback port so that tests run side by side; page() and admin() send "Host: 127.0.0.1:7781".
// Given a listen address "127.0.0.1:0" instead, the panel's viewer address is the free port
// itself, for clients that name the real address (the command-line tool).
class PanelServer {
 public:
  static constexpr const char* kHost = "127.0.0.1:7781";
  static constexpr const char* kAdminKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  // Session and failure times follow `clock`; a wrong login answers at once unless a delay is given.
  // `system` is the one the panel says it runs on.
  explicit PanelServer(FakePanelEngine& engine, kavo::testing::FakeClock& clock,
                       std::chrono::milliseconds wrongLoginDelay = std::chrono::milliseconds(0),
                       std::string listenAddr = kHost, std::string system = kThisSystem);

  uint16_t port() const { return server_->address().port(); }

  // A request with the given Host and headers, verbatim.
  RawReply raw(const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers,
               const std::string& body = {}) const;
  // A request as the viewer page sends it: the panel's Host, "X-KAVO: 1", and the session cookie
  // when `cookie` is not empty.
  RawReply page(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& cookie = {}) const;
  // A request as the command-line tool sends it, with an administration key.
  RawReply admin(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::string& key = kAdminKey) const;

  // Logs in through the route and returns the session token.
  std::string login(const std::string& password) const;

 private:
  std::unique_ptr<net::HttpServer> server_;
};

// A request body that a route must refuse, and the answer it must give: {"error": error}.
struct Refusal {
  const char* name;
  std::string body;
  int status;
  std::string error;
};
// Sends each body through `send` and checks the answer against its case.
void expectRefusals(const std::function<RawReply(const std::string& body)>& send,
                    const std::vector<Refusal>& cases);

// A viewer password and a cheap bcrypt hash of it (the panel compares against any cost).
inline constexpr const char* kViewerPassword = "correcta1";
const std::string& viewerHash();

// The token that an answer's session cookie carries, or "" when it sets none.
std::string sessionFrom(const RawReply& reply);

}  // namespace kavo::client::testing
