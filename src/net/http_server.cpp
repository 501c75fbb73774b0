// The HTTP server: listening, the I/O threads, accepting and admitting connections, and the
// graceful shutdown.

#include "net/http_server.h"

#include <charconv>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "net/http_server_state.h"

namespace kavo::net {

namespace httpd {
// Defined in http_server_os_<platform>.cpp: the process's limit on open files (none where the
// system sets none), and whether a listener reuses its address while connections of an earlier
// run linger.
std::optional<size_t> openFileLimit();
bool reuseListenAddress();
}  // namespace httpd

namespace {

using Clock = std::chrono::steady_clock;

// Failed accepts are logged at most this often, however fast they come.
constexpr auto kAcceptLogEvery = std::chrono::seconds(5);
// The pause after a failed accept: a connection the system could not hand over stays queued, and
// retrying at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// Descriptors left for the process's own files and sockets (its I/O threads' reactors, a database,
// UDP sockets, a log) beside the connections.
constexpr size_t kReservedDescriptors = 128;

// The cap on connections: the one asked for, within the process's limit on open files less the
// reserve, so that the cap, not the system, decides which connection goes.
size_t connectionCap(size_t wanted) {
  size_t cap = wanted;
  if (auto files = httpd::openFileLimit())
    cap = std::min(cap, *files > 2 * kReservedDescriptors ? *files - kReservedDescriptors : *files / 2);
  return std::max<size_t>(cap, 1);
}

// Out of descriptors or buffers: the process (or the whole system) is full, not the connection bad.
bool isExhaustion(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

void acceptEnded(HttpServer::State& st) {
  std::lock_guard lock(st.mu);
  st.accepting = false;
  st.changed.notify_all();
}

void acceptNext(HttpServer::State& st);

void pauseAccepting(HttpServer::State& st, const beast::error_code& ec) {
  std::optional<std::shared_ptr<httpd::Session>> shed;
  {
    std::lock_guard lock(st.mu);
    const auto now = Clock::now();
    if (now - st.lastAcceptLog >= kAcceptLogEvery) {
      st.lastAcceptLog = now;
      log::printf("servidor HTTP: no se puede aceptar una conexión: {}", ec.message());
    }
    // Descriptors freed here let the queued connections in, the newest of them the owner's.
    if (isExhaustion(ec)) shed = st.pickOldest();
  }
  if (shed && *shed) (*shed)->close();
  st.acceptPause->expires_after(kAcceptPause);
  st.acceptPause->async_wait([&st](beast::error_code waitEc) {
    if (waitEc || !st.acceptor->is_open()) return acceptEnded(st);
    acceptNext(st);
  });
}

// The accept loop runs on the acceptor's strand, like the shutdown's close of the acceptor.
void onAccepted(HttpServer::State& st, const beast::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !st.acceptor->is_open()) return acceptEnded(st);
  if (ec) return pauseAccepting(st, ec);
  // Answers and tunnel frames go out as soon as they are written, not held back by Nagle's wait
  // for the previous segment's acknowledgement (which the client may delay by 40 ms).
  beast::error_code noDelay;
  socket.set_option(tcp::no_delay(true), noDelay);
  try {
    st.start(st, std::move(socket));
  } catch (...) {
    // A connection that cannot be set up (no memory, no TLS session) is dropped; others go on.
  }
  acceptNext(st);
}

void acceptNext(HttpServer::State& st) {
  st.acceptor->async_accept(
      asio::make_strand(st.io->context()),
      [&st](beast::error_code ec, tcp::socket socket) { onAccepted(st, ec, std::move(socket)); });
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

Result<HostPort> splitHostPort(std::string_view text) {
  const auto bad = [&] { return errorf("dirección de escucha no válida: {}", text); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || value > 65535) return bad();
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

Result<asio::ip::address> resolveHost(const std::string& host) {
  if (host.empty()) return asio::ip::address(asio::ip::address_v4::any());
  if (host == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  beast::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(tcp::v4(), host, "", ec);
  if (ec || results.empty()) return errorf("no se encuentra la dirección {}", host);
  return results.begin()->endpoint().address();
}

Result<void> openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  beast::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec && httpd::reuseListenAddress()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use) return errAddressInUse();
  if (ec) return errorf("no se puede escuchar: {}", ec.message());
  return ok();
}

// Closes every connection in a phase up to the one `under` returns (idle: only idle ones; busy:
// all). `under` runs with the state's mutex held; the connections are closed after it is let go,
// since dropping the last reference to one takes that mutex.
template <class F>
void closeSessions(HttpServer::State& st, F under) {
  std::vector<std::shared_ptr<httpd::Session>> closing;
  {
    std::lock_guard lock(st.mu);
    const httpd::Phase upTo = under();
    for (const auto& [raw, weak] : st.sessions)
      if (raw->phase.load() <= upTo)
        if (auto s = weak.lock()) closing.push_back(std::move(s));
  }
  for (const auto& s : closing) s->close();
}

}  // namespace

namespace httpd {

IoPool::IoPool(int threads) {
  try {
    for (int i = 0; i < std::max(threads, 1); i++) {
      threads_.push_back(std::make_unique<Thread>());
      Thread& t = *threads_.back();
      // Sets up the context's reactor (its own descriptors) now rather than with its first
      // connection, so that a connection costs its socket and nothing more.
      { tcp::socket warmUp(t.ioc); }
      t.thread = std::thread([&t] { run(t.ioc); });
    }
  } catch (...) {
    stop();
    throw;
  }
}

IoPool::~IoPool() {
  stop();
}

void IoPool::stop() {
  // Each context runs out once its last socket and timer are gone; its thread then returns.
  for (auto& t : threads_) t->work.reset();
  for (auto& t : threads_)
    if (t->thread.joinable()) t->thread.join();
}

asio::io_context& IoPool::context() {
  return threads_[next_.fetch_add(1, std::memory_order_relaxed) % threads_.size()]->ioc;
}

void IoPool::run(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // Nothing may end an I/O thread early: the other connections still need it.
      log::printf("servidor HTTP: {}", e.what());
    } catch (...) {
      log::printf("servidor HTTP: error desconocido");
    }
  }
}

}  // namespace httpd

bool HttpServer::State::admit(const std::shared_ptr<httpd::Session>& s) {
  std::optional<std::shared_ptr<httpd::Session>> shed;
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return false;
    if (sessions.size() + *upgraded >= options.maxConnections && !(shed = pickOldest())) return false;
    s->phase = httpd::Phase::idle;
    s->since = Clock::now().time_since_epoch().count();
    sessions.emplace(s.get(), s);
  }
  if (shed && *shed) (*shed)->close();
  return true;
}

std::optional<std::shared_ptr<httpd::Session>> HttpServer::State::pickOldest() {
  httpd::Session* oldest = nullptr;
  Clock::rep oldestSince = 0;
  for (const auto& [s, weak] : sessions) {
    const Clock::rep since = s->since;
    if (s->picked || s->phase == httpd::Phase::busy || (oldest && since >= oldestSince)) continue;
    oldest = s;
    oldestSince = since;
  }
  if (!oldest) return std::nullopt;
  oldest->picked = true;
  return sessions[oldest].lock();  // null when it is already on its way out
}

bool HttpServer::State::setPhase(httpd::Session& s, httpd::Phase phase) {
  s.phase = phase;
  s.since = Clock::now().time_since_epoch().count();
  return phase == httpd::Phase::busy || !shuttingDown;
}

bool HttpServer::State::stopping() {
  return shuttingDown;
}

void HttpServer::State::forget(httpd::Session* s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s)) changed.notify_all();
}

const Error& errAddressInUse() {
  static const Error e("la dirección ya está en uso");
  return e;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view hostPort, Router router,
                                                       HttpServerOptions options) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return hp.error();
  auto address = resolveHost(hp->host);
  if (!address) return address.error();

  auto st = std::make_unique<State>();
  st->router = std::move(router);
  st->start = httpd::startPlain;
  if (options.tls) {
    auto tls = httpd::makeTlsStart(*options.tls);
    if (!tls) return tls.error();
    st->start = std::move(*tls);
  }
  st->options = std::move(options);
  st->options.maxConnections = connectionCap(st->options.maxConnections);
  try {
    st->io = std::make_shared<httpd::IoPool>(st->options.ioThreads);
    st->workers = std::make_unique<asio::thread_pool>(std::max(st->options.workers, 1));
  } catch (const std::system_error& e) {
    return errorf("no se pueden crear los hilos del servidor: {}", e.what());
  }
  st->acceptor.emplace(asio::make_strand(st->io->context()));
  st->acceptPause.emplace(st->acceptor->get_executor());
  if (auto r = openAcceptor(*st->acceptor, tcp::endpoint(*address, hp->port)); !r) return r.error();
  beast::error_code ec;
  AddrPort bound = httpd::toAddrPort(st->acceptor->local_endpoint(ec));

  st->accepting = true;
  asio::post(st->acceptor->get_executor(), [raw = st.get()] { acceptNext(*raw); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(st), bound));
}

HttpServer::HttpServer(std::unique_ptr<State> state, AddrPort address)
    : state_(std::move(state)), address_(std::move(address)) {}

size_t HttpServer::maxConnections() const {
  return state_->options.maxConnections;
}

Result<void> HttpServer::Shutdown(std::chrono::milliseconds grace) {
  State& st = *state_;
  bool first = false;
  closeSessions(st, [&] {
    first = !st.shuttingDown.exchange(true);
    return httpd::Phase::idle;
  });
  // Once only: after the accept loop has ended, nothing may touch the acceptor but its owner.
  if (first) {
    asio::post(st.acceptor->get_executor(), [&st] {
      beast::error_code ignored;
      st.acceptor->close(ignored);
      st.acceptPause->cancel();
    });
  }
  {
    std::unique_lock lock(st.mu);
    st.changed.wait(lock, [&] { return !st.accepting; });
    if (st.changed.wait_for(lock, grace, [&] { return st.sessions.empty(); })) return ok();
  }
  closeSessions(st, [] { return httpd::Phase::busy; });
  return Error("tiempo de cierre agotado");
}

HttpServer::~HttpServer() {
  (void)Shutdown(std::chrono::milliseconds(0));
  // Handlers may use objects that die after the server: let every one of them return first.
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->sessions.empty(); });
}

}  // namespace kavo::net
