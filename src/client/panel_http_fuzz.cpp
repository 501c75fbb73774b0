// Fuzzes the panel's HTTP front door without sockets: the bytes of a request go through the
// server's parser and its conversion of the head, the panel's front filter and route table, the
// route's body limit, the handler (over a scripted engine) and the conversion of the answer. Checks
// that the request's path and query are the target's, that routing either picks a route or
// answers, and that no answer carries a line break inside a header, whatever the request held.

#include <cstdlib>
#include <string>

#include "base/testing/fake_clock.h"
#include "client/panel.h"
#include "client/testing/fake_panel_engine.h"
#include "net/testing/routed_request.h"

namespace {

using namespace kavo;

constexpr size_t kMaxHeaderBytes = 64 << 10;  // as the panel's server
constexpr const char* kAdminKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void check(bool ok) {
  if (!ok) std::abort();
}

struct Panel {
  kavo::testing::FakeClock clock;
  client::testing::FakePanelEngine engine;
  net::Router router = client::UIHandler(engine, "127.0.0.1:7781", kAdminKey, "0.5.2",
                                         {.clock = &clock, .wrongLoginDelay = std::chrono::milliseconds(0)});
};

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The path and query as the target gives them (absolute form: after the authority).
void checkTarget(const net::ServerRequest& r) {
  std::string_view target = r.target;
  if (!target.starts_with('/')) return;
  check(target.substr(0, r.path.size()) == r.path);
  std::string_view rest = target.substr(r.path.size());
  check(rest.empty() ? r.query.empty() : rest[0] == '?' && rest.substr(1) == r.query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Panel* panel = new Panel;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto routed = net::testing::routeRequest(panel->router, in, net::AddrPort::parse("127.0.0.1:50000").value(),
                                           kMaxHeaderBytes);
  if (!routed) return 0;  // 431, 400 or waiting for more: the router never sees it
  auto& [request, decision, version] = *routed;
  checkTarget(request);
  check((decision.route != nullptr) != decision.answer.has_value());

  const bool head = request.method == "HEAD";
  net::ServerResponse response;
  try {
    response = panel->router.run(decision, std::move(request));
  } catch (const std::exception&) {
    return 0;  // the server answers 500 and closes
  }
  check(response.status >= 100 && response.status <= 599);
  if (head) check(response.body.empty());
  for (const auto& [name, value] : response.headers.all()) check(!hasLineBreak(name) && !hasLineBreak(value));
  for (const auto& cookie : response.cookies) check(!hasLineBreak(cookie.toHeader()));

  (void)net::testing::answerBytes(std::move(response), version, head);
  return 0;
}
