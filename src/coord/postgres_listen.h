#pragma once
// Notifications of a PostgreSQL channel (LISTEN/NOTIFY) on a connection and a thread of their own.

#include <functional>
#include <string>
#include <thread>

#include "coord/postgres.h"

namespace kavo::coord::pg {

class Listener {
 public:
  // Listens on `channel` at the server that `uri` names and calls `notified` on its thread for
  // each burst of notifications whose payload is not `self` (the notifier's own). It calls
  // `notified` once as it starts, and again after it connects anew when the connection broke:
  // notifications may have been sent while nobody listened. Stops when destroyed.
  static Result<std::unique_ptr<Listener>> start(const std::string& uri, std::string channel,
                                                 std::string self, std::function<void()> notified);
  ~Listener() = default;  // thread_ is stopped and joined first: it is the last member

 private:
  Listener(std::string channel, std::string self, std::function<void()> notified, Conn conn)
      : channel_(std::move(channel)),
        self_(std::move(self)),
        notified_(std::move(notified)),
        conn_(std::move(conn)) {}
  void run(std::stop_token stop);
  // Whether a notification from another notifier arrived; false also when the connection broke.
  bool drain();

  const std::string channel_, self_;
  const std::function<void()> notified_;
  Conn conn_;  // used by thread_ alone once it runs
  std::jthread thread_;
};

}  // namespace kavo::coord::pg
