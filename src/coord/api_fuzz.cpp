// Fuzzes the coordination server's HTTP API without sockets: a few requests in a row (separated
// by NUL bytes) go through the server's parser and body limits to the API's routes, over a
// registry in memory whose members have joined. In a request, "@TOKEN@" stands for the token of
// member 0 and "@OTHER@" for that of member 3 (of another network), so that the routes behind the
// bearer token are reached. Checks that every answer of a route is a JSON object (an error one a
// 4xx with its text, never a 500), that only the relay route upgrades, and that no answer carries
// a member's token, whatever the requests held.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "coord/api.h"
#include "coord/testing/members.h"
#include "net/testing/routed_request.h"

namespace {

using namespace kavo;
using namespace kavo::coord;
using kavo::coord::testing::Members;

void check(bool ok) {
  if (!ok) std::abort();
}

// The members' database, made once: every input starts from a copy of it, since joining the
// members again would cost bcrypt's rounds for each input. Kept in memory where the system has a
// folder for it, so that each change's sync costs nothing.
class StateTemplate {
 public:
  StateTemplate() : dir_(makeDir()), members_((dir_ / "plantilla.db").string()) {}
  ~StateTemplate() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Members& members() { return members_; }

  // A fresh copy of the members' state (the database and its log, not yet folded into it).
  std::string freshCopy() const {
    const auto copy = dir_ / "entrada.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + suffix);
    for (const char* suffix : {"", "-wal"}) {
      const std::filesystem::path from = (dir_ / "plantilla.db").string() + suffix;
      if (std::filesystem::exists(from)) std::filesystem::copy_file(from, copy.string() + suffix);
    }
    return copy.string();
  }

 private:
  static std::filesystem::path makeDir() {
    const std::filesystem::path shm = "/dev/shm";
    auto dir = (std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) /
               ("kavo-api-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::filesystem::path dir_;
  Members members_;
};

// The API over a registry that starts as the template left it.
struct Server {
  explicit Server(StateTemplate& state)
      : registry(Members::options(state.freshCopy()), state.members().clock()) {
    check(bool(registry.load()));
  }
  Registry registry;
  Relay relay{registry, {}};
  net::Router router = apiRouter(registry, relay, {.admin = true});
};

std::string withTokens(std::string_view request, const Members& members) {
  std::string out(request);
  for (auto [placeholder, member] : {std::pair{"@TOKEN@", 0}, {"@OTHER@", 3}}) {
    const std::string_view from = placeholder;
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at))
      out.replace(at, from.size(), members[member].Token);
  }
  return out;
}

void checkAnswer(const net::ServerRequest& request, const net::ServerResponse& response,
                 const Members& members) {
  if (response.status == 101) {
    check(request.path == "/api/relay" && response.onUpgrade != nullptr);
    return;
  }
  check(response.status == 200 || (response.status >= 400 && response.status < 500));
  if (request.method != "HEAD") {
    auto body = json::parseObjectDocument(response.body);
    check(bool(body));
    if (response.status != 200) {
      auto error = json::decode<proto::APIError>(response.body);
      check(error && !error->Error.empty());
    }
  }
  // A join answers with a token, always a fresh one: no answer gives away a member's.
  for (size_t i = 0; i < Members::kCount; ++i)
    check(response.body.find(members[i].Token) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static StateTemplate state;
  // A fresh server for every input: a leave or a revoke must not change what later inputs find.
  Server server(state);
  const Members& members = state.members();
  const auto remote = net::AddrPort::parse("127.0.0.1:50000").value();
  for (int requests = 0; requests < 4 && !in.empty(); ++requests) {
    const size_t end = in.find('\0');
    const std::string bytes = withTokens(in.substr(0, end), members);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);

    auto routed = net::testing::routeRequest(server.router, bytes, remote);
    if (!routed) continue;
    auto& [request, decision, version] = *routed;
    check((decision.route != nullptr) != decision.answer.has_value());
    const bool routedToApi = decision.route != nullptr;
    const bool head = request.method == "HEAD";
    const net::ServerRequest asked = request;
    net::ServerResponse response = server.router.run(decision, std::move(request));
    if (routedToApi) checkAnswer(asked, response, members);
    (void)net::testing::answerBytes(std::move(response), version, head);
  }
  return 0;
}
