#pragma once
// A small HTTP/1.1 server for the local panel and the reference coordination server.
//
// Keep-alive, a route table with exact method and path, per-route body limits, a front filter that
// runs before routing, and a graceful shutdown. A few I/O threads serve every connection with
// asynchronous reads and writes, so an open connection costs its socket and a little memory, no
// thread. Handlers are plain blocking functions from a ServerRequest to a ServerResponse; they run
// on a fixed pool of worker threads, several at once, and only those of routes marked quick run
// on the I/O threads. Every read has a
// deadline and the number of connections has a cap, so idle or slow clients cannot pile up. A
// handler may answer 101 and take the connection over (onUpgrade).
//
// Matching uses the request path exactly as it was sent (no percent-decoding, no clean-up), so
// the front filter and the route table always see the same text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/addr.h"

namespace kavo::net {

// Header fields in the order they were added; names compare without regard to letter case.
class HttpFields {
 public:
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field called `name` by one with `value`.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A cookie to set on the client. A value of maxAge 0 deletes the cookie now; no maxAge keeps it
// for the browser session.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::optional<int> maxAge;
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite;  // "Strict", "Lax", "None" or empty (attribute left out)

  // The Set-Cookie header value.
  std::string toHeader() const;
};

struct ServerRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request line's target, e.g. "/api/state?x=1"
  std::string path;    // target up to '?', e.g. "/api/state"
  std::string query;   // target after '?', without it
  HttpFields headers;
  std::string body;
  // True when the body ran past the route's limit and the route asked for the first bytes anyway
  // (BodyOverLimit::truncate); `body` then holds exactly the limit's number of bytes.
  bool bodyTruncated = false;
  AddrPort remote;  // the TCP peer

  std::string header(std::string_view name) const { return headers.get(name); }
  // The value of the first cookie called `name` in the Cookie headers.
  std::optional<std::string> cookie(std::string_view name) const;
};

// A connection taken over after a 101 answer. readSome (or consume) is called by one thread at a
// time (the owner); send and close may be called from any thread.
class UpgradedConn {
 public:
  virtual ~UpgradedConn() = default;

  // Waits for at least one byte. Bytes the client sent right after its request come first.
  // Fails once the connection is closed by either side.
  virtual Result<size_t> readSome(std::span<uint8_t> out) = 0;
  // Reads exactly out.size() bytes.
  Result<void> readFull(std::span<uint8_t> out);

  // Instead of readSome, for an owner that handles input without waiting: `consumer` is given what
  // has arrived (the bytes sent right after the request first), on the connection's I/O thread,
  // and returns how many bytes from the front it has used; the rest comes again, followed by what
  // arrives next. The bytes are the consumer's to change until it returns (a relay turns messages
  // into their answers in place). `ended` runs once, on that thread too, when the input ends or the
  // connection is closed; neither is called after it. Neither may block: other connections share the thread.
  // Called at most once, by the owner, and readSome is not called then.
  using Consumer = std::function<size_t(std::span<uint8_t>)>;
  virtual void consume(Consumer consumer, std::function<void()> ended) = 0;

  // Queues the bytes of `parts`, one after another, to be written after everything queued before
  // them; they are copied, so the caller's buffers are free again at once. Returns false (and drops
  // them all) when the connection is closed or too much is already waiting for a slow reader.
  virtual bool send(std::span<const ByteView> parts) = 0;
  bool send(ByteView data) { return send(std::span(&data, 1)); }
  // Closes the connection; a blocked readSome returns with an error. Idempotent.
  virtual void close() = 0;

  virtual const AddrPort& remote() const = 0;
};

struct ServerResponse {
  int status = 200;
  HttpFields headers;
  std::string body;
  std::vector<Cookie> cookies;
  // With status 101: called on a thread of its own after the 101 is written, with the connection,
  // which it may keep as long as it likes. The server forgets the connection (a shutdown does not
  // wait for it or close it, and it keeps working after the server is gone).
  std::function<void(std::unique_ptr<UpgradedConn>)> onUpgrade;

  // The plain-text error answer: `text` and a line feed, "text/plain; charset=utf-8" and
  // "X-Content-Type-Options: nosniff".
  static ServerResponse plainError(int status, std::string_view text);
};

// What a route does with a body longer than its limit.
enum class BodyOverLimit {
  reject,    // answer 413 without calling the handler
  truncate,  // call the handler with the first `bodyLimit` bytes and bodyTruncated set
};

struct RouteOptions {
  size_t bodyLimit = 1 << 20;
  BodyOverLimit overLimit = BodyOverLimit::reject;
  // The handler never waits (it reads memory under short locks): it runs on the I/O thread that
  // read the request, sparing two hand-offs between threads. Anything that may block (a hash, a
  // disk write, a call to another server) must leave this off and run on the workers.
  bool quick = false;
  // A 200 answer of 1 KB or more goes out gzip (Content-Encoding) to a client that accepts it,
  // unless the handler set Content-Encoding itself (a body it keeps compressed); either way the
  // answer says "Vary: Accept-Encoding".
  bool gzip = false;
};

// The route table with its front filter: the whole handler of a server. Also usable in-process
// (serve) so that handlers can be tested without sockets.
class Router {
 public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;
  // Runs before routing, on a request whose body has not been read yet. Returning a response
  // refuses the request with it; otherwise the fields put in `responseHeaders` are added to
  // whatever answer follows (unless the handler sets a field of the same name).
  using Filter =
      std::function<std::optional<ServerResponse>(const ServerRequest&, HttpFields& responseHeaders)>;

  // Registers `method` and `path`, both matched exactly. A GET route also answers HEAD.
  void handle(std::string method, std::string path, Handler handler, RouteOptions options = {});
  void setFilter(Filter filter) { filter_ = std::move(filter); }

  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    RouteOptions options;
  };

  // The decision taken once the headers are in: either a route to run or a finished answer
  // (the filter's refusal, 404, 405). `responseHeaders` is what the filter asked to add.
  struct Decision {
    const Route* route = nullptr;
    std::optional<ServerResponse> answer;
    HttpFields responseHeaders;
  };
  Decision decide(const ServerRequest& request) const;

  // Runs the route's handler on a request whose body is complete: applies the body limit, merges
  // the filter's fields, and empties the body of a HEAD answer (keeping its Content-Length).
  ServerResponse run(const Decision& decision, ServerRequest request) const;

  // decide + run, for in-process use.
  ServerResponse serve(ServerRequest request) const;

 private:
  std::vector<Route> routes_;
  Filter filter_;
};

// TLS for the server side: PEM files of the certificate chain and of the private key.
struct TlsServerFiles {
  std::string certFile;
  std::string keyFile;
};

// The defaults suit the local panel; a server facing the internet raises the thread counts and
// the cap.
struct HttpServerOptions {
  // Time allowed for a request's head, counted from the connection's start (a TLS handshake
  // included) or from the end of the previous answer: a keep-alive connection left idle this long
  // is closed.
  std::chrono::milliseconds headerTimeout{10'000};
  // Time allowed for a request's body, counted from the end of its head.
  std::chrono::milliseconds bodyTimeout{10'000};
  // Time allowed for writing an answer, so that a client that does not read is let go.
  std::chrono::milliseconds writeTimeout{10'000};
  size_t maxHeaderBytes = 64 << 10;
  // Connections held at once, those taken over after a 101 included. A new one beyond the cap
  // makes room by closing the connection that has waited longest for input; when every
  // connection is busy with a request (or taken over), it is closed. The server lowers the cap to
  // the process's limit on open files less a reserve for its other descriptors (maxConnections()).
  size_t maxConnections = 256;
  int ioThreads = 2;                  // threads that run the sockets
  int workers = 8;                    // threads that run handlers: a handler that blocks holds one of them
  std::optional<TlsServerFiles> tls;  // serve HTTPS (Linux only)
};

// The error for a listen address that another socket holds (the listen error wraps it).
const Error& errAddressInUse();

class HttpServer {
 public:
  // Listens on "host:port" (host an IPv4/IPv6 literal, a name, or empty for every interface;
  // port 0 picks a free one) and serves `router` until shut down.
  static Result<std::unique_ptr<HttpServer>> Listen(std::string_view hostPort, Router router,
                                                    HttpServerOptions options = {});

  // Closes everything at once and waits for running handlers to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const AddrPort& address() const { return address_; }  // the bound address, with the real port
  // The cap on connections in force: the one asked for, or less within the limit on open files.
  size_t maxConnections() const;

  // Stops accepting, closes idle connections, lets requests in progress finish and closes their
  // connections afterwards. After `grace` it closes what is left and fails with
  // "tiempo de cierre agotado" (a handler still running then finishes on its own).
  Result<void> Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(3));

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state, AddrPort address);

  std::unique_ptr<State> state_;
  AddrPort address_;
};

}  // namespace kavo::net
