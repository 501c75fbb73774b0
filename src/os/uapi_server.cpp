// The configuration socket's server, the same on every platform: one thread accepts clients from
// the platform's listener and each connection is served by a thread of its own. Close stops the
// listener, which wakes the accept loop and every connection at once, then joins them.

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "os/uapi.h"
#include "os/uapi_listener.h"

namespace kavo::os {
namespace {

class UapiServerLoop final : public UapiServer {
 public:
  explicit UapiServerLoop(std::unique_ptr<UapiListener> listener, UapiHandlers handlers)
      : path_(listener->path()), handlers_(std::move(handlers)), listener_(std::move(listener)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~UapiServerLoop() override { Close(); }

  const std::string& Path() const override { return path_; }

  void Close() override {
    if (closed_.exchange(true)) return;
    listener_->stop();
    acceptor_.join();
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) c.thread.join();
    // Nothing waits on the listener any more: closing it removes the socket.
    listener_.reset();
  }

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop() {
    while (auto client = listener_->accept()) {
      std::lock_guard lock(mu_);
      reapFinished();
      auto& conn = conns_.emplace_back();
      conn.thread = std::thread([this, c = std::move(client), &conn]() mutable {
        serve(*c);
        c.reset();  // the client sees the connection end before the thread counts as done
        conn.done = true;
      });
    }
  }

  // Called with mu_ held.
  void reapFinished() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Answers requests until the client hangs up, sends nonsense or the server closes.
  void serve(UapiConnection& conn) {
    UapiExchange exchange(handlers_);
    for (;;) {
      char chunk[4096];
      const size_t n = conn.read(chunk);
      if (n == 0) return;
      std::string answers;
      const bool keepGoing = exchange.feed(std::string_view(chunk, n), answers);
      if (!conn.writeAll(answers) || !keepGoing) return;
    }
  }

  const std::string path_;
  const UapiHandlers handlers_;
  std::unique_ptr<UapiListener> listener_;  // reset by Close once every thread has ended
  std::atomic<bool> closed_{false};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_
  std::list<Conn> conns_;
};

}  // namespace

Result<std::unique_ptr<UapiServer>> ListenUapi(const std::string& ifname, UapiHandlers handlers,
                                               std::string_view dir) {
  auto listener = openUapiListener(ifname, dir);
  if (!listener) return listener.error();
  return std::make_unique<UapiServerLoop>(std::move(*listener), std::move(handlers));
}

}  // namespace kavo::os
