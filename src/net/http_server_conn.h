#pragma once
// Inside the HTTP server: one connection's request loop written once for any stream (a plain TCP
// socket or a TLS stream). Only the file that starts connections of one stream includes it
// (http_server_plain.cpp, http_server_tls_<platform>.cpp), so that its templates are compiled once
// for each stream.
//
// Reads and writes are asynchronous and hold no thread. A handler runs on the worker pool and its
// answer is posted back to the connection's strand. One timer per connection holds the deadline of
// what the connection waits for: the request head (from the connection's start or the previous
// answer), the body, or the writing of an answer. When it fires the socket is closed and the
// connection ends, freeing all it held.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "net/http_server_state.h"

namespace kavo::net {

namespace http = boost::beast::http;

namespace httpd {

// Fills a ServerRequest with everything but the body.
ServerRequest requestHead(const http::request<http::buffer_body>& msg, const AddrPort& remote);
// The Beast message for `response`; `keepAlive` and `head` as the request decided.
http::response<http::string_body> toMessage(ServerResponse& response, unsigned version, bool keepAlive,
                                            bool head);
// Whether a read error deserves a 400 answer (a malformed request) rather than a silent close.
bool isMalformed(const beast::error_code& ec);

// The taken-over connection. Its I/O still runs on the server's threads: a read loop on the strand
// keeps reading ahead into a bounded buffer, which readSome copies from, so a read costs no hand-off
// between threads while bytes are waiting. The buffer starts small and grows while the owner falls
// behind, up to kReadAhead; the loop stops while it is full and the next readSome that makes room
// starts it again. Sends are copied into one buffer that the strand writes whole, so a burst of
// small frames costs one write and no allocation. The core lives as long as an operation on it is
// pending.
template <class Stream>
class UpgradedStream final : public UpgradedConn {
 public:
  UpgradedStream(std::shared_ptr<IoPool> io, std::shared_ptr<std::atomic<size_t>> count,
                 std::unique_ptr<Stream> stream, beast::flat_buffer leftover, AddrPort remote)
      : io_(std::move(io)),
        count_(std::move(count)),
        core_(std::make_shared<Core>(std::move(stream))),
        leftover_(std::move(leftover)),
        remote_(std::move(remote)) {
    ++*count_;
  }

  ~UpgradedStream() override {
    close();
    --*count_;
  }

  Result<size_t> readSome(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    if (!started_) startReading();
    if (leftover_.size() > 0) {
      size_t n = asio::buffer_copy(asio::buffer(out.data(), out.size()), leftover_.data());
      leftover_.consume(n);
      return n;
    }
    std::unique_lock lock(core_->mu);
    core_->readable.wait(lock,
                         [&] { return core_->closed || core_->begin < core_->end || core_->readError; });
    if (core_->closed) return errorf("conexión cerrada");
    if (core_->begin == core_->end) return errorf("conexión cerrada: {}", core_->readError.message());
    const size_t n = std::min(out.size(), core_->end - core_->begin);
    std::memcpy(out.data(), core_->readBuf.data() + core_->begin, n);
    core_->begin += n;
    if (!core_->reading && !core_->readError && core_->end - core_->begin <= core_->readBuf.size() / 2) {
      core_->reading = true;
      asio::post(core_->stream->get_executor(), [core = core_] { readNext(core); });
    }
    return n;
  }

  void consume(Consumer consumer, std::function<void()> ended) override {
    {
      std::lock_guard lock(core_->mu);
      // No read is pending yet: the buffer is the owner's, and the bytes after the request go first.
      core_->readBuf.resize(std::max(core_->readBuf.size(), leftover_.size() + kMinRead));
      core_->end = asio::buffer_copy(asio::buffer(core_->readBuf), leftover_.data());
      core_->consumer = std::move(consumer);
      core_->ended = std::move(ended);
    }
    leftover_.clear();
    startReading();
  }

  using UpgradedConn::send;
  bool send(std::span<const ByteView> parts) override {
    size_t size = 0;
    for (ByteView part : parts) size += part.size();
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->queuedBytes + size > kMaxQueuedBytes) return false;
    core_->queuedBytes += size;
    for (ByteView part : parts) core_->pending.insert(core_->pending.end(), part.begin(), part.end());
    if (!core_->writing) {
      core_->writing = true;
      asio::post(core_->stream->get_executor(), [core = core_] { writeNext(core); });
    }
    return true;
  }

  void close() override {
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed) return;
      core_->closed = true;
    }
    core_->readable.notify_all();
    asio::post(core_->stream->get_executor(), [core = core_] { closeSocket(*core); });
  }

  const AddrPort& remote() const override { return remote_; }

 private:
  // The read loop starts with the owner's first read, so that consume() finds the buffer unused.
  void startReading() {
    started_ = true;
    std::lock_guard lock(core_->mu);
    core_->reading = true;
    asio::post(core_->stream->get_executor(), [core = core_] { readNext(core); });
  }

  static constexpr size_t kMaxQueuedBytes = 4 << 20;
  static constexpr size_t kReadAhead = 256 << 10;      // bytes read but not yet taken by readSome, at most
  static constexpr size_t kFirstReadAhead = 32 << 10;  // what an idle connection holds
  // A write buffer larger than this is let go once everything is written, so that a connection
  // that had a burst does not keep its peak.
  static constexpr size_t kKeptWriteBuffer = 256 << 10;
  // Less room than this at the end, and at least as much free at the front: move the bytes forward.
  static constexpr size_t kMinRead = 16 << 10;

  struct Core {
    explicit Core(std::unique_ptr<Stream> s) : stream(std::move(s)) {}
    std::unique_ptr<Stream> stream;  // used only on its strand
    std::mutex mu;                   // guards the fields below
    Bytes pending;                   // sent, not yet taken by the strand; capacity kept between bursts
    size_t queuedBytes = 0;          // pending and in flight
    bool writing = false;
    bool closed = false;
    Bytes inFlight;  // the write in progress; touched only on the strand

    // Read ahead: bytes [begin, end) of readBuf wait for readSome, which advances `begin`. The read
    // in progress fills [end, size) without the lock; the strand moves `end`, and moves the bytes
    // to the front only between reads. A stopped loop starts again once half the buffer is free,
    // so a slow reader taking small pieces does not make the bytes move on every read.
    Bytes readBuf = Bytes(kFirstReadAhead);
    size_t begin = 0;
    size_t end = 0;
    bool reading = false;              // a read is pending or about to be; false while the buffer is full
    beast::error_code readError;       // why the peer's side ended; set once
    std::condition_variable readable;  // bytes, the end of input or close()

    // Set by consume() before the loop starts, then used only on the strand: the loop hands the
    // bytes to `consumer` itself, and calls `ended` (and drops both) when it stops.
    Consumer consumer;
    std::function<void()> ended;
  };

  // On the strand, in consume mode: offers the buffered bytes to the consumer.
  static void offer(Core& core, std::unique_lock<std::mutex>& lock) {
    if (core.begin == core.end) return;
    const std::span<uint8_t> waiting(core.readBuf.data() + core.begin, core.end - core.begin);
    lock.unlock();  // the buffer's bytes are touched only on the strand in this mode
    const size_t used = core.consumer(waiting);
    lock.lock();
    core.begin += std::min(used, waiting.size());
  }

  // On the strand, in consume mode: the input is over, whatever ended it.
  static void endConsuming(Core& core) {
    auto ended = std::move(core.ended);
    core.consumer = nullptr;
    core.ended = nullptr;
    if (ended) ended();
  }

  static void closeSocket(Core& core) {
    beast::error_code ignored;
    beast::get_lowest_layer(*core.stream).close(ignored);
  }

  // On the strand: reads into the free end of the buffer, until it is full, the input ends or the
  // connection is closed.
  static void readNext(const std::shared_ptr<Core>& core) {
    std::unique_lock lock(core->mu);
    if (core->consumer) offer(*core, lock);
    if (core->begin == core->end) core->begin = core->end = 0;
    if (core->readBuf.size() - core->end < kMinRead) {
      if (core->begin >= kMinRead) {
        std::memmove(core->readBuf.data(), core->readBuf.data() + core->begin, core->end - core->begin);
        core->end -= core->begin;
        core->begin = 0;
      } else if (core->readBuf.size() < kReadAhead) {
        core->readBuf.resize(std::min(2 * core->readBuf.size(), kReadAhead));  // the owner falls behind
      }
    }
    if (core->closed || core->end == core->readBuf.size()) {
      core->reading = false;
      // A consumer that leaves a full buffer unused would wait for ever: the connection ends too.
      if (core->consumer) {
        core->closed = true;
        lock.unlock();
        closeSocket(*core);
        endConsuming(*core);
      }
      return;
    }
    auto room = asio::buffer(core->readBuf.data() + core->end, core->readBuf.size() - core->end);
    lock.unlock();
    core->stream->async_read_some(room, [core](beast::error_code ec, size_t n) {
      {
        std::lock_guard lock(core->mu);
        core->end += n;
        if (ec) {
          core->readError = ec;
          core->reading = false;
        }
      }
      core->readable.notify_all();
      if (!ec) return readNext(core);
      if (core->consumer) {
        std::unique_lock lock(core->mu);
        offer(*core, lock);  // the last bytes before the end
        lock.unlock();
        endConsuming(*core);
      }
    });
  }

  // On the strand: writes everything queued in one write (one TLS record and one system call for
  // a burst of small frames), then whatever was queued meanwhile.
  static void writeNext(const std::shared_ptr<Core>& core) {
    std::unique_lock lock(core->mu);
    if (core->pending.empty()) {
      core->writing = false;
      if (core->inFlight.capacity() > kKeptWriteBuffer) Bytes().swap(core->inFlight);
      if (core->pending.capacity() > kKeptWriteBuffer) Bytes().swap(core->pending);
      return;
    }
    core->inFlight.clear();  // keeps its capacity: a steady stream of bursts allocates nothing here
    std::swap(core->inFlight, core->pending);
    lock.unlock();
    asio::async_write(*core->stream, asio::buffer(core->inFlight), [core](beast::error_code ec, size_t) {
      {
        std::lock_guard lock(core->mu);
        core->queuedBytes -= core->inFlight.size();
        if (ec) {
          core->pending.clear();
          core->queuedBytes = 0;
          core->writing = false;
          core->closed = true;
        }
      }
      if (ec) return closeSocket(*core);
      writeNext(core);
    });
  }

  std::shared_ptr<IoPool> io_;                  // first: the threads outlive everything below
  std::shared_ptr<std::atomic<size_t>> count_;  // the server's count of open taken-over connections
  std::shared_ptr<Core> core_;
  beast::flat_buffer leftover_;  // touched only by the owner's readSome and consume
  bool started_ = false;         // the read loop has started; the owner's too
  AddrPort remote_;
};

// One connection: requests one after another until the client, a deadline or the shutdown ends
// it, or a handler takes it over. Every member function runs on the connection's strand, except
// close() and the handler's run on a worker (which touches only request_ and decision_, while the
// connection is busy and nothing else uses them).
template <class Stream>
class Conn final : public Session {
 public:
  Conn(HttpServer::State& st, std::unique_ptr<Stream> stream, AddrPort remote)
      : st_(st), stream_(std::move(stream)), deadline_(stream_->get_executor()), remote_(std::move(remote)) {}
  ~Conn() override { st_.forget(this); }

  void close() override {
    asio::post(deadline_.get_executor(), [self = self()] { self->closeNow(); });
  }

  // The head deadline starts now and covers a TLS handshake.
  void start() {
    armDeadline(st_.options.headerTimeout);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      waitForRequest();
    } else {
      stream_->async_handshake(Stream::server, [self = self()](beast::error_code ec) {
        if (ec) return self->closeNow();
        self->waitForRequest();
      });
    }
  }

 private:
  std::shared_ptr<Conn> self() { return std::static_pointer_cast<Conn>(shared_from_this()); }
  const RouteOptions& route() const { return decision_.route->options; }

  void armDeadline(std::chrono::milliseconds after) {
    const uint64_t generation = ++deadlineGeneration_;
    deadline_.expires_after(after);
    deadline_.async_wait([self = self(), generation](beast::error_code ec) {
      // A timer that fired just before it was set again must not close the connection.
      if (!ec && generation == self->deadlineGeneration_) self->closeNow();
    });
  }

  void disarmDeadline() {
    ++deadlineGeneration_;
    deadline_.cancel();
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    disarmDeadline();
    beast::error_code ignored;
    if (stream_) beast::get_lowest_layer(*stream_).close(ignored);
  }

  // Waits for the first byte of the next request; bytes already buffered belong to it.
  void waitForRequest() {
    if (closed_) return;
    if (buf_.size() > 0) return readHead();
    if (!st_.setPhase(*this, Phase::idle)) return closeNow();
    buf_.shrink_to_fit();  // an idle connection holds little: the head's buffer grows as it comes
    stream_->async_read_some(buf_.prepare(kFirstRead), [self = self()](beast::error_code ec, size_t n) {
      if (ec || self->closed_) return self->closeNow();
      self->buf_.commit(n);
      self->readHead();
    });
  }

  void readHead() {
    if (!st_.setPhase(*this, Phase::reading)) return closeNow();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(st_.options.maxHeaderBytes));
    parser_->body_limit(boost::none);  // each route caps its own body
    http::async_read_header(*stream_, buf_, *parser_,
                            [self = self()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit) return answerAndClose(431, "cabeceras demasiado grandes");
    if (isMalformed(ec)) return answerAndClose(400, "petición no válida");
    if (ec) return closeNow();
    // Two Host lines name two hosts, and a filter that checks one could be serving the other.
    if (parser_->get().count(http::field::host) > 1)
      return answerAndClose(400, "petición no válida", parser_->get().method() == http::verb::head);
    request_ = requestHead(parser_->get(), remote_);
    decision_ = st_.router.decide(request_);
    overLimit_ = false;
    bodyRead_ = 0;
    if (!decision_.route || parser_->is_done()) return runHandler();
    if (route().overLimit == BodyOverLimit::reject) {
      // Refused before a byte of it is read or room made for it; chunk sizes are bounded too.
      if (auto length = parser_->content_length(); length && *length > route().bodyLimit) return refuseBody();
      parser_->body_limit(route().bodyLimit);
    }
    armDeadline(st_.options.bodyTimeout);
    if (!beast::iequals(request_.headers.get("Expect"), "100-continue")) return readBody();
    continue_.emplace(http::status::continue_, parser_->get().version());
    continueWriter_.emplace(*continue_);
    http::async_write_header(*stream_, *continueWriter_, [self = self()](beast::error_code ec, size_t) {
      if (ec || self->closed_) return self->closeNow();
      self->readBody();
    });
  }

  // Reads up to the route's limit and one byte more, which shows that the body ran over.
  void readBody() {
    const size_t cap = route().bodyLimit + 1;
    std::string& body = request_.body;
    if (parser_->is_done() || bodyRead_ >= cap) {
      body.resize(bodyRead_);
      overLimit_ = body.size() > route().bodyLimit;
      return runHandler();
    }
    if (body.size() == bodyRead_) body.resize(std::min(cap, std::max<size_t>(bodyRead_ * 2, 16 << 10)));
    parser_->get().body().data = body.data() + bodyRead_;
    parser_->get().body().size = body.size() - bodyRead_;
    http::async_read(*stream_, buf_, *parser_, [self = self()](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec == http::error::body_limit) return self->refuseBody();
      if (ec && ec != http::error::need_buffer) return self->closeNow();
      self->bodyRead_ = self->request_.body.size() - self->parser_->get().body().size;
      self->readBody();
    });
  }

  // 413 for a body past a rejecting route's limit; the route's handler is not called.
  void refuseBody() {
    Router::Decision refusal{nullptr, ServerResponse::plainError(413, "petición demasiado grande"),
                             decision_.responseHeaders};
    decision_ = std::move(refusal);
    overLimit_ = true;
    runHandler();
  }

  void runHandler() {
    st_.setPhase(*this, Phase::busy);
    disarmDeadline();
    head_ = request_.method == "HEAD";
    version_ = parser_->get().version();
    // A body left unread (refused request, or past the limit) cannot be skipped safely.
    keepAliveWanted_ = parser_->is_done() && !overLimit_ && parser_->get().keep_alive();
    drainAfter_ = !parser_->is_done() || overLimit_;
    // Refusals and quick routes are answered here; the rest go to a worker and come back.
    if (!decision_.route || route().quick) {
      auto [response, failed] = runRoute();
      return writeResponse(std::move(response), keepAliveWanted_ && !failed);
    }
    asio::post(*st_.workers, [self = self()] {
      auto [response, failed] = self->runRoute();
      try {
        asio::post(self->deadline_.get_executor(), [self, failed, response = std::move(response)]() mutable {
          self->writeResponse(std::move(response), self->keepAliveWanted_ && !failed);
        });
      } catch (...) {
        // No memory to hand the answer back: the connection closes as its last reference goes.
      }
    });
  }

  // The answer, and whether the handler failed (the connection then closes after it).
  std::pair<ServerResponse, bool> runRoute() {
    try {
      return {st_.router.run(decision_, std::move(request_)), false};
    } catch (...) {
      return {ServerResponse::plainError(500, "error interno"), true};
    }
  }

  // `head`: the refused request is a HEAD, answered as the router answers one: its head only (a
  // request unread as far as its method counts as no HEAD).
  void answerAndClose(int status, std::string_view text, bool head = false) {
    st_.setPhase(*this, Phase::busy);
    ServerRequest refused;
    if (head) refused.method = "HEAD";
    head_ = head;
    version_ = 11;
    drainAfter_ = false;
    writeResponse(st_.router.run({nullptr, ServerResponse::plainError(status, text), {}}, std::move(refused)),
                  false);
  }

  void writeResponse(ServerResponse response, bool keepAlive) {
    if (closed_) return;
    keepAlive_ = keepAlive && !st_.stopping();
    response_ = std::move(response);
    message_ = toMessage(response_, version_, keepAlive_, head_);
    armDeadline(st_.options.writeTimeout);
    auto written = [self = self()](beast::error_code ec, size_t) { self->onWritten(ec); };
    if (head_ || response_.status == 101) {
      writer_.emplace(*message_);
      http::async_write_header(*stream_, *writer_, std::move(written));
    } else {
      http::async_write(*stream_, *message_, std::move(written));
    }
  }

  void onWritten(beast::error_code ec) {
    if (ec || closed_) return closeNow();
    writer_.reset();
    message_.reset();
    if (response_.status == 101) return handOver();
    if (!keepAlive_) {
      beast::error_code ignored;
      beast::get_lowest_layer(*stream_).shutdown(tcp::socket::shutdown_send, ignored);
      return drainAfter_ ? drainThenClose() : closeNow();
    }
    response_ = {};
    request_ = {};
    armDeadline(st_.options.headerTimeout);
    waitForRequest();
  }

  // Closing a socket with unread input makes the system send a reset, which can destroy the answer
  // before the client has read it. So after an answer that left part of a request unread, the rest
  // is read and dropped for a moment before the connection is closed.
  void drainThenClose() {
    armDeadline(std::chrono::milliseconds(500));
    drainNext();
  }

  void drainNext() {
    beast::get_lowest_layer(*stream_).async_read_some(asio::buffer(scratch_),
                                                      [self = self()](beast::error_code ec, size_t n) {
                                                        self->drained_ += n;
                                                        if (ec || self->drained_ >= (256 << 10))
                                                          return self->closeNow();
                                                        self->drainNext();
                                                      });
  }

  // The handler takes the connection over on a thread of its own; this object ends soon after.
  void handOver() {
    disarmDeadline();
    closed_ = true;
    auto onUpgrade = std::move(response_.onUpgrade);
    st_.forget(this);  // counted as taken over from now on, not twice until this object ends
    auto conn = std::make_unique<UpgradedStream<Stream>>(st_.io, st_.upgraded, std::move(stream_),
                                                         std::move(buf_), remote_);
    if (!onUpgrade) return;  // the connection closes as `conn` goes
    try {
      std::thread([onUpgrade = std::move(onUpgrade), conn = std::move(conn)]() mutable {
        onUpgrade(std::move(conn));
      }).detach();
    } catch (const std::system_error&) {
      // No thread to run it on: the connection closes as `conn` goes.
    }
  }

  static constexpr size_t kFirstRead = 1024;

  HttpServer::State& st_;  // outlives every connection: the server waits for them all
  std::unique_ptr<Stream> stream_;
  asio::steady_timer deadline_;
  uint64_t deadlineGeneration_ = 0;
  AddrPort remote_;
  bool closed_ = false;

  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  ServerRequest request_;
  Router::Decision decision_;
  size_t bodyRead_ = 0;
  bool overLimit_ = false;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::serializer<false, http::empty_body>> continueWriter_;

  bool head_ = false;
  unsigned version_ = 11;
  bool keepAliveWanted_ = false;
  bool keepAlive_ = false;
  bool drainAfter_ = false;
  ServerResponse response_;
  std::optional<http::response<http::string_body>> message_;
  std::optional<http::serializer<false, http::string_body>> writer_;
  std::array<char, 4096> scratch_{};
  size_t drained_ = 0;
};

// Starts serving an accepted stream, unless the server has no room for it or is shutting down.
template <class Stream>
void startConn(HttpServer::State& st, std::unique_ptr<Stream> stream) {
  beast::error_code ec;
  AddrPort remote = toAddrPort(beast::get_lowest_layer(*stream).remote_endpoint(ec));
  if (ec) return;  // already gone
  auto conn = std::make_shared<Conn<Stream>>(st, std::move(stream), std::move(remote));
  if (st.admit(conn)) conn->start();
}

}  // namespace httpd
}  // namespace kavo::net
