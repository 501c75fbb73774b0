#pragma once
// Inside the HTTP server: the I/O threads and the state the server shares with its connections,
// without the connection's code (http_server_conn.h), so that the listener and the platform's TLS
// seam compile without Beast's HTTP reader and writer.
//
// Every socket belongs to one io_context that a few I/O threads run. Each connection's socket has
// a strand of its own as its executor, so the connection's steps never overlap.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/http_server.h"

namespace kavo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

namespace httpd {

// The I/O threads, each running an io_context of its own. Every connection lives on one of them
// (handed out in turn), so that its reads, writes and their completions follow each other on one
// thread, with no wake of another I/O thread between two steps. Shared by the server and by every
// connection taken over after a 101, which keeps working after the server is gone. The last
// owner joins the threads, so it must not be one of them: owners are the server and the taken-over
// connections, which their users destroy on threads of their own.
class IoPool {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit IoPool(int threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The context of the next thread in turn.
  asio::io_context& context();

 private:
  struct Thread {
    // One thread runs it: Asio then hands a completion to the next step without any wake.
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread thread;
  };
  static void run(asio::io_context& ioc);
  void stop();

  std::vector<std::unique_ptr<Thread>> threads_;
  std::atomic<size_t> next_{0};
};

// What a connection waits for, in this order. Only idle connections are closed at the start of a
// shutdown; busy ones are never shed to make room.
enum class Phase {
  idle,     // for the first byte of a request
  reading,  // for the rest of a request's head or its body
  busy,     // for its handler, or for its answer to be written
};

// What the server's state knows of a connection, whatever its stream.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  // Ends the connection; callable from any thread.
  virtual void close() = 0;

  // Written by the connection as it goes, read by the server when it picks one to close; atomic,
  // so that the request path takes no lock shared with other connections.
  std::atomic<Phase> phase{Phase::idle};
  std::atomic<std::chrono::steady_clock::rep> since{0};  // when `phase` began, in clock ticks
  bool picked = false;                                   // guarded by State::mu: already chosen to be closed
};

// Serves one accepted socket, whose executor is a strand of its own: plain or TLS.
using StartFn = std::function<void(HttpServer::State&, tcp::socket)>;

}  // namespace httpd

struct HttpServer::State {
  Router router;
  HttpServerOptions options;
  httpd::StartFn start;

  // Declared in this order so that the workers and the acceptor go before the threads they use.
  std::shared_ptr<httpd::IoPool> io;
  std::unique_ptr<asio::thread_pool> workers;  // runs the handlers
  std::optional<tcp::acceptor> acceptor;       // on a strand of its own, like acceptPause
  std::optional<asio::steady_timer> acceptPause;

  // Set once; read without a lock on the request path. A connection stores its phase before it
  // reads this, and the shutdown sets this before it reads the phases, so an idle connection is
  // either closed by the shutdown or sees it and closes itself.
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;  // guards the fields below and every Session's `picked`
  std::condition_variable changed;
  std::unordered_map<httpd::Session*, std::weak_ptr<httpd::Session>> sessions;
  // Connections taken over after a 101 that are still open: they count against the cap, and may
  // outlive the server.
  std::shared_ptr<std::atomic<size_t>> upgraded = std::make_shared<std::atomic<size_t>>(0);
  bool accepting = false;  // an accept or the pause after a failed one is pending
  std::chrono::steady_clock::time_point lastAcceptLog;

  // Registers a new connection. At the cap it closes the connection that has waited longest for
  // input to make room; false (the caller drops the socket) when none can go or the shutdown began.
  bool admit(const std::shared_ptr<httpd::Session>& s);
  // Moves a connection to `phase`. False when it should end instead: it is about to wait for a
  // request while the shutdown has begun.
  bool setPhase(httpd::Session& s, httpd::Phase phase);
  bool stopping();
  void forget(httpd::Session* s);
  // Picks the connection that has waited longest for input, to be closed once `mu` is let go
  // (dropping the last reference to a connection takes `mu`). Nothing when every connection is
  // busy; a null pointer when the one picked is already going. Called with `mu` held.
  std::optional<std::shared_ptr<httpd::Session>> pickOldest();
};

namespace httpd {

// How a connection starts, for each stream; each is compiled in a file of its own, the only one
// that builds the connection's templates (http_server_conn.h) for its stream.
// Plain TCP (http_server_plain.cpp).
void startPlain(HttpServer::State& st, tcp::socket socket);
// TLS with the certificate and key of `files` (http_server_tls_<platform>.cpp); an error where the
// system serves no HTTPS, or the files cannot be used.
Result<StartFn> makeTlsStart(const TlsServerFiles& files);

AddrPort toAddrPort(const tcp::endpoint& ep);

}  // namespace httpd
}  // namespace kavo::net
