#include "coord/postgres_listen.h"

#include <poll.h>

#include <chrono>

namespace kavo::coord::pg {
namespace {

constexpr int kPollMs = 100;  // how soon a stop is seen
constexpr auto kRetry = std::chrono::seconds(1);

}  // namespace

Result<std::unique_ptr<Listener>> Listener::start(const std::string& uri, std::string channel,
                                                  std::string self, std::function<void()> notified) {
  auto conn = Conn::connect(uri);
  if (!conn) return conn.error();
  // The channel is a name of the program's own: LISTEN takes no parameters.
  if (auto r = conn->exec("LISTEN " + channel); !r) return r.error();
  std::unique_ptr<Listener> l(
      new Listener(std::move(channel), std::move(self), std::move(notified), std::move(*conn)));
  l->thread_ = std::jthread([p = l.get()](std::stop_token stop) { p->run(stop); });
  return l;
}

bool Listener::drain() {
  if (PQconsumeInput(conn_.handle()) == 0) return false;
  bool other = false;
  while (PGnotify* n = PQnotifies(conn_.handle())) {
    other = other || self_ != n->extra;
    PQfreemem(n);
  }
  return other;
}

void Listener::run(std::stop_token stop) {
  notified_();  // what was notified before the LISTEN took hold is not lost
  while (!stop.stop_requested()) {
    if (PQstatus(conn_.handle()) != CONNECTION_OK) {
      if (!conn_.reconnectIfBroken() || !conn_.exec("LISTEN " + channel_)) {
        std::this_thread::sleep_for(kRetry);
        continue;
      }
      notified_();
    }
    pollfd p{PQsocket(conn_.handle()), POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if (drain()) notified_();
  }
}

}  // namespace kavo::coord::pg
