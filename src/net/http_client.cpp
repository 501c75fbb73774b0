#include "net/http_client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <map>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "net/gzip.h"
#include "net/http_beast.h"
#include "net/resolve.h"
#include "net/tcp.h"

namespace kavo::net {
namespace http = boost::beast::http;

namespace {

constexpr size_t kHeaderLimit = 64 << 10;
constexpr size_t kBodyChunk = 16 << 10;

// Closes a connection the client is done with (given up, stale, or read to its end). Whatever
// closing reports changes nothing: the connection is not used again either way.
void dropConnection(Stream& connection) {
  (void)connection.close();
}

Deadline after(Duration d) {
  return d.count() > 0 ? Clock::now() + d : kNoDeadline;
}

// A Stream that shares ownership of another, so a canceller can close the socket safely even
// after the layers above it are gone.
class SharedStream final : public Stream {
 public:
  explicit SharedStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return inner_->read(buf); }
  Result<void> write(ByteView data) override { return inner_->write(data); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  Result<void> close() override { return inner_->close(); }

 private:
  std::shared_ptr<Stream> inner_;
};

// Closes the socket or connector a request is waiting on when its stop token fires.
class CancelGuard {
 public:
  explicit CancelGuard(std::stop_token stop) : stop_(stop), callback_(stop, Fire{this}) {}

  void watch(std::shared_ptr<Stream> socket) {
    std::lock_guard lock(mu_);
    socket_ = std::move(socket);
    if (fired_) dropConnection(*socket_);
  }
  void watch(TcpConnector* connector) {
    std::lock_guard lock(mu_);
    connector_ = connector;
    if (fired_) connector_->cancel();
  }
  void forgetConnector() {
    std::lock_guard lock(mu_);
    connector_ = nullptr;
  }
  void forgetSocket() {
    std::lock_guard lock(mu_);
    socket_.reset();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  std::stop_token token() const { return stop_; }

 private:
  struct Fire {
    CancelGuard* g;
    void operator()() const {
      std::lock_guard lock(g->mu_);
      g->fired_ = true;
      if (g->socket_) dropConnection(*g->socket_);
      if (g->connector_) g->connector_->cancel();
    }
  };

  std::stop_token stop_;
  std::mutex mu_;  // guards fired_, socket_, connector_
  bool fired_ = false;
  std::shared_ptr<Stream> socket_;
  TcpConnector* connector_ = nullptr;
  std::stop_callback<Fire> callback_;  // last: it may run at once and needs the fields above
};

// One connection: `stream` is what requests are written to (TLS or plain), `socket` the TCP
// connection under it.
struct Conn {
  StreamPtr stream;
  std::shared_ptr<Stream> socket;
  bool reused = false;
  Clock::time_point idleSince;
};

Error describe(const boost::beast::error_code& ec, const BeastStream& adapter) {
  if (adapter.streamError()) return *adapter.streamError();
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream)
    return errorf("el servidor cerró la conexión");
  if (ec == http::error::partial_message)
    return errorf("respuesta incompleta: el servidor cerró la conexión");
  if (ec == http::error::header_limit) return errorf("cabeceras de la respuesta demasiado largas");
  return errorf("respuesta HTTP no válida ({})", ec.message());
}

std::string basicAuth(const Url& u) {
  return "Basic " + base64Encode(asBytes(u.user + ":" + u.password));
}

template <class Parser>
void copyHeaders(const Parser& p, HttpResponse& out) {
  const auto& msg = p.get();
  out.status = static_cast<int>(msg.result_int());
  out.reason = std::string(msg.reason());
  for (const auto& f : msg) out.headers.add(std::string(f.name_string()), std::string(f.value()));
}

// What a request does with the answer's body.
struct BodyRule {
  size_t limit;
  BodyOverLimit overLimit;
  bool tolerateErrors;
};

Error tooLarge(size_t limit) {
  return errorf("la respuesta supera el límite de {} bytes", limit);
}

// Adds what arrives of a body to out.body within the rule's limit, inflating it first when it is
// gzip: the limit is on the decoded text, so a small body that inflates past it stops there.
class BodySink {
 public:
  BodySink(const BodyRule& rule, bool gzip, HttpResponse& out) : rule_(rule), out_(out) {
    if (gzip) inflater_.emplace(rule.limit);
  }

  // False once the limit has cut the body (it is truncated then).
  Result<bool> take(std::string_view data) {
    if (inflater_) {
      bool over = false;
      if (auto r = inflater_->feed(asBytes(data), out_.body, over); !r) return r.error();
      return over ? overLimit() : Result<bool>(true);
    }
    const size_t room = rule_.limit - out_.body.size();
    if (data.size() > room) {
      out_.body.append(data.substr(0, room));
      return overLimit();
    }
    out_.body.append(data);
    return true;
  }

  // Called once the message has been read to its end.
  Result<void> finish() {
    if (inflater_ && !inflater_->finished()) return errorf("cuerpo gzip no válido");
    return ok();
  }

 private:
  Result<bool> overLimit() {
    if (rule_.overLimit == BodyOverLimit::reject) return tooLarge(rule_.limit);
    out_.bodyTruncated = true;
    return false;
  }

  const BodyRule& rule_;
  HttpResponse& out_;
  std::optional<GzipReader> inflater_;
};

// Reads the body into out.body (decoded when it is gzip and `decodeGzip` is set); `complete`
// tells whether the message was read to its end.
Result<void> readBody(BeastStream& adapter, boost::beast::flat_buffer& buf,
                      http::response_parser<http::buffer_body>& p, const BodyRule& rule, bool decodeGzip,
                      HttpResponse& out, bool& complete) {
  complete = false;
  const bool gzip = decodeGzip && isGzipEncoding(out.headers.get("Content-Encoding"));
  if (auto length = p.content_length();
      !gzip && length && *length > rule.limit && rule.overLimit == BodyOverLimit::reject)
    return tooLarge(rule.limit);
  BodySink sink(rule, gzip, out);
  char chunk[kBodyChunk];
  while (!p.is_done()) {
    p.get().body().data = chunk;
    p.get().body().size = sizeof chunk;
    boost::beast::error_code ec;
    http::read(adapter, buf, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = sizeof chunk - p.get().body().size;
    auto more = sink.take(std::string_view(chunk, got));
    if (!more) return more.error();
    if (!*more) return ok();
    if (ec) {
      Error e = describe(ec, adapter);
      if (!rule.tolerateErrors) return e;
      out.bodyError = e;
      return ok();
    }
  }
  if (auto r = sink.finish(); !r) return r;
  complete = true;
  return ok();
}

}  // namespace

std::string HttpResponse::statusLine() const {
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

struct HttpClient::Impl {
  HttpClientOptions options;
  std::mutex mu;  // guards idle
  std::map<std::string, std::vector<Conn>> idle;

  // Where a request goes and through what.
  struct Route {
    Url url;
    std::optional<Url> proxy;
    std::string key;  // the pool's key: one per target and proxy
  };

  Result<Route> route(const HttpRequest& request) {
    auto url = Url::parse(request.url);
    if (!url) return url.error();
    if (url->scheme != "http" && url->scheme != "https")
      return errorf("esquema no admitido: {}", url->scheme);
    Route r{*url, std::nullopt, url->scheme + "://" + url->hostPort()};
    if (options.proxy) {
      auto proxy = options.proxy(*url);
      if (!proxy) return proxy.error();
      r.proxy = *proxy;
      if (r.proxy) r.key += " via " + r.proxy->scheme + "://" + r.proxy->hostPort();
    }
    return r;
  }

  std::optional<Conn> takeIdle(const std::string& key) {
    std::vector<Conn> stale;
    std::optional<Conn> found;
    {
      std::lock_guard lock(mu);
      auto& list = idle[key];
      while (!list.empty() && !found) {
        Conn c = std::move(list.back());
        list.pop_back();
        if (Clock::now() - c.idleSince > options.idleTimeout)
          stale.push_back(std::move(c));
        else
          found = std::move(c);
      }
    }
    for (auto& c : stale) dropConnection(*c.stream);
    if (!found) return std::nullopt;
    // A server that closed the connection while it was idle has left an end of stream to read.
    found->stream->setReadDeadline(Clock::now());
    uint8_t probe[1];
    auto r = found->stream->read(probe);
    if (r || !errorIs(r.error(), errTimeout)) {
      dropConnection(*found->stream);
      return std::nullopt;
    }
    found->reused = true;
    return found;
  }

  void putIdle(const std::string& key, Conn c) {
    c.idleSince = Clock::now();
    c.reused = false;
    c.stream->setDeadline(kNoDeadline);
    {
      std::lock_guard lock(mu);
      auto& list = idle[key];
      if (list.size() < options.maxIdlePerHost) {
        list.push_back(std::move(c));
        return;
      }
    }
    dropConnection(*c.stream);
  }

  Result<std::shared_ptr<Stream>> connectTcp(const Url& to, Deadline deadline, CancelGuard& guard) {
    auto addrs = resolveHost(to.host, Family::any, deadline, guard.token());
    if (!addrs) return addrs.error();
    Error last;
    for (const Addr& a : *addrs) {
      TcpConnector connector;
      guard.watch(&connector);
      auto c = connector.connect(AddrPort(a, to.port), deadline);
      guard.forgetConnector();
      if (c) {
        // Without keep-alive the connection still works; a server that vanishes is then noticed
        // only by the request's own time-outs.
        if (auto keepAlive = (*c)->setKeepAlive(options.tcpKeepAlive); !keepAlive)
          log::printf("http: {}: {}", a, keepAlive.error());
        return std::shared_ptr<Stream>(std::move(*c));
      }
      last = c.error();
      if (guard.fired() || Clock::now() >= deadline) break;
    }
    return last;
  }

  Result<StreamPtr> startTls(StreamPtr transport, const std::string& host, Deadline overall) {
    Deadline deadline = std::min(overall, after(options.tlsHandshakeTimeout));
    auto tls = TlsStream::client(std::move(transport), {host, options.verify, deadline});
    if (!tls) return tls.error();
    return StreamPtr(std::move(*tls));
  }

  // Asks an HTTP proxy for a tunnel to `target`.
  Result<void> proxyConnect(Stream& s, const Url& target, const Url& proxy, Deadline deadline) {
    std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target.hostPort());
    if (proxy.hasUser) head += "Proxy-Authorization: " + basicAuth(proxy) + "\r\n";
    head += "\r\n";
    s.setDeadline(deadline);
    if (auto w = s.write(asBytes(head)); !w) return errorf("proxy {}: {}", proxy.hostPort(), w.error());
    BeastStream adapter(s);
    boost::beast::flat_buffer buf;
    http::response_parser<http::empty_body> p;
    p.skip(true);  // an answer to CONNECT has no body
    p.header_limit(kHeaderLimit);
    boost::beast::error_code ec;
    http::read_header(adapter, buf, p, ec);
    if (ec) return errorf("proxy {}: {}", proxy.hostPort(), describe(ec, adapter));
    if (p.get().result_int() != 200)
      return errorf("el proxy {} rechazó la conexión: {} {}", proxy.hostPort(), p.get().result_int(),
                    std::string(p.get().reason()));
    if (buf.size() != 0) return errorf("proxy {}: respuesta no válida", proxy.hostPort());
    s.setDeadline(kNoDeadline);
    return ok();
  }

  Result<Conn> dial(const Route& r, Deadline overall, CancelGuard& guard) {
    const Url& first = r.proxy ? *r.proxy : r.url;
    auto socket = connectTcp(first, std::min(overall, after(options.connectTimeout)), guard);
    if (!socket) return socket.error();
    guard.watch(*socket);
    Conn conn{std::make_unique<SharedStream>(*socket), *socket};
    if (r.proxy && r.proxy->scheme == "https") {
      auto tls = startTls(std::move(conn.stream), r.proxy->host, overall);
      if (!tls) return errorf("proxy {}: {}", r.proxy->hostPort(), tls.error());
      conn.stream = std::move(*tls);
    }
    if (r.proxy && r.url.scheme == "https") {
      auto tunnel =
          proxyConnect(*conn.stream, r.url, *r.proxy, std::min(overall, after(options.connectTimeout)));
      if (!tunnel) return tunnel.error();
    }
    if (r.url.scheme == "https") {
      auto tls = startTls(std::move(conn.stream), r.url.host, overall);
      if (!tls) return tls.error();
      conn.stream = std::move(*tls);
    }
    return conn;
  }

  http::request<http::string_body> buildRequest(const HttpRequest& request, const Route& r) {
    http::request<http::string_body> msg;
    msg.method_string(request.method);
    msg.version(11);
    bool absolute = r.proxy && r.url.scheme == "http";  // a plain proxy is sent the whole URL
    msg.target(absolute ? r.url.toString() : r.url.target);
    msg.set(http::field::host, r.url.hostHeader());
    if (absolute && r.proxy->hasUser) msg.set(http::field::proxy_authorization, basicAuth(*r.proxy));
    for (const auto& [name, value] : request.headers.all()) {
      if (boost::beast::iequals(name, "Host"))
        msg.set(http::field::host, value);
      else
        msg.insert(name, value);
    }
    if (options.acceptGzip && !request.headers.has("Accept-Encoding"))
      msg.set(http::field::accept_encoding, "gzip");
    msg.body() = request.body;
    msg.prepare_payload();
    return msg;
  }

  // How far a failed exchange got: whether any byte of the request went out, and whether any byte
  // of an answer came.
  struct Progress {
    bool wrote = false;
    bool gotBytes = false;
  };

  // Writes the request and reads the answer's headers on `conn`, noting in `progress` how far it got.
  Result<void> writeAndReadHeader(Conn& conn, http::request<http::string_body>& msg, Deadline overall,
                                  boost::beast::flat_buffer& buf, http::response_parser<http::buffer_body>& p,
                                  Progress& progress) {
    progress = {};
    BeastStream adapter(*conn.stream);
    conn.stream->setWriteDeadline(overall);
    boost::beast::error_code ec;
    // The count covers the buffers written whole. A failure within the first one is taken as
    // nothing sent: on an idle connection the send buffer is empty, so a request head is taken
    // whole or refused whole.
    progress.wrote = http::write(adapter, msg, ec) > 0;
    if (ec) return describe(ec, adapter);
    conn.stream->setReadDeadline(std::min(overall, after(options.responseHeaderTimeout)));
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    if (msg.method() == http::verb::head) p.skip(true);
    http::read_header(adapter, buf, p, ec);
    progress.gotBytes = p.got_some() || buf.size() > 0;
    if (ec) return describe(ec, adapter);
    conn.stream->setReadDeadline(overall);
    return ok();
  }

  Error failure(const HttpRequest& request, const Route* r, const Error& cause, CancelGuard& guard) {
    std::string url = r ? r->url.toString() : request.url;
    if (guard.fired()) return errorf("{} {}: {}", request.method, url, errCancelled);
    return errorf("{} {}: {}", request.method, url, cause);
  }

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) {
    CancelGuard guard(stop);
    auto r = route(request);
    if (!r) return failure(request, nullptr, r.error(), guard);
    Deadline overall = after(options.requestTimeout);
    auto msg = buildRequest(request, *r);
    for (int attempt = 0;; attempt++) {
      std::optional<Conn> pooled = attempt == 0 ? takeIdle(r->key) : std::nullopt;
      Result<Conn> conn = pooled ? Result<Conn>(std::move(*pooled)) : dial(*r, overall, guard);
      if (!conn) return failure(request, &*r, conn.error(), guard);
      guard.watch(conn->socket);
      boost::beast::flat_buffer buf;
      http::response_parser<http::buffer_body> p;
      Progress progress;
      auto head = writeAndReadHeader(*conn, msg, overall, buf, p, progress);
      if (!head) {
        dropConnection(*conn->stream);
        // A reused connection that the server closed just now. The request goes again on a new
        // one only when it cannot have run: none of it was written, or it is a GET. A POST the
        // server read before closing may have taken effect (a join would run twice).
        const bool stale = conn->reused && !progress.gotBytes;
        const bool safe = !progress.wrote || msg.method() == http::verb::get;
        if (attempt == 0 && stale && safe && !guard.fired() && Clock::now() < overall) continue;
        return failure(request, &*r, head.error(), guard);
      }
      HttpResponse out;
      copyHeaders(p, out);
      bool complete = false;
      BeastStream adapter(*conn->stream);
      BodyRule rule{options.maxBodyBytes, options.overLimit, options.tolerateBodyErrors};
      auto body = readBody(adapter, buf, p, rule, options.acceptGzip, out, complete);
      guard.forgetSocket();
      if (!body) {
        dropConnection(*conn->stream);
        return failure(request, &*r, body.error(), guard);
      }
      bool reusable = complete && p.keep_alive() && buf.size() == 0 && msg.keep_alive();
      if (reusable)
        putIdle(r->key, std::move(*conn));
      else
        dropConnection(*conn->stream);
      return out;
    }
  }

  Result<HttpUpgrade> upgrade(const HttpRequest& request, size_t refusalBodyBytes, std::stop_token stop) {
    CancelGuard guard(stop);
    auto r = route(request);
    if (!r) return failure(request, nullptr, r.error(), guard);
    Deadline overall = after(options.requestTimeout);
    auto msg = buildRequest(request, *r);
    auto conn = dial(*r, overall, guard);
    if (!conn) return failure(request, &*r, conn.error(), guard);
    boost::beast::flat_buffer buf;
    http::response_parser<http::buffer_body> p;
    Progress progress;
    auto head = writeAndReadHeader(*conn, msg, overall, buf, p, progress);
    if (!head) {
      dropConnection(*conn->stream);
      return failure(request, &*r, head.error(), guard);
    }
    guard.forgetSocket();
    HttpUpgrade out;
    copyHeaders(p, out.response);
    if (out.response.status == 101) {
      conn->stream->setDeadline(kNoDeadline);
      auto pending = buf.data();
      auto* first = static_cast<const uint8_t*>(pending.data());
      out.stream = withPrefix(Bytes(first, first + pending.size()), std::move(conn->stream));
      return out;
    }
    bool complete = false;
    BeastStream adapter(*conn->stream);
    // The refusal is the answer; a body that could not be read is reported beside it.
    if (auto body = readBody(adapter, buf, p, {refusalBodyBytes, BodyOverLimit::truncate, true}, false,
                             out.response, complete);
        !body)
      out.response.bodyError = body.error();
    dropConnection(*conn->stream);
    return out;
  }

  void closeIdle() {
    std::map<std::string, std::vector<Conn>> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
    for (auto& [key, list] : all)
      for (auto& c : list) dropConnection(*c.stream);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() {
  impl_->closeIdle();
}

// Beast and the standard library may throw (allocation, a malformed field); nothing leaves here.
Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) {
  try {
    return impl_->send(request, stop);
  } catch (const std::exception& e) {
    return errorf("{} {}: {}", request.method, request.url, e.what());
  }
}

Result<HttpUpgrade> HttpClient::upgrade(const HttpRequest& request, size_t refusalBodyBytes,
                                        std::stop_token stop) {
  try {
    return impl_->upgrade(request, refusalBodyBytes, stop);
  } catch (const std::exception& e) {
    return errorf("{} {}: {}", request.method, request.url, e.what());
  }
}

void HttpClient::closeIdle() {
  impl_->closeIdle();
}

}  // namespace kavo::net
