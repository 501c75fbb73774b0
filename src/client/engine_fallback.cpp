// The HTTPS fallback tunnel. When the coordination server stops acknowledging registrations over
// UDP, relay traffic goes through an HTTPS connection to the same server, upgraded to a raw
// stream of frames: registrations and forward messages out, acknowledgements and deliveries in.
// Once UDP has worked again for long enough, the tunnel is closed and relay traffic returns to UDP.

#include <chrono>

#include "base/log.h"
#include "client/engine.h"
#include "client/muxbind.h"
#include "client/registration_decision.h"
#include "client/tcplink.h"
#include "net/http_client.h"
#include "proto/control.h"
#include "proto/frame_reader.h"
#include "proto/records.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;

constexpr size_t kRefusalBodyBytes = 512;  // of a refusal's body, read for the server's error text

// One client for every tunnel attempt of the process, used only for the upgrade request. It is
// never destroyed: an attempt thread may still be ending while the process exits.
net::HttpClient& tunnelClient() {
  static net::HttpClient* client = [] {
    net::HttpClientOptions o;
    o.connectTimeout = 10s;
    o.tcpKeepAlive = 30s;
    o.tlsHandshakeTimeout = 10s;
    o.responseHeaderTimeout = 10s;
    o.requestTimeout = net::Duration(0);  // the tunnel lives as long as it is needed
    o.maxIdlePerHost = 0;
    return new net::HttpClient(std::move(o));
  }();
  return *client;
}

// Reads frames until the stream fails, handing deliveries to the transport. Frames are cut from
// large reads, so a burst of deliveries costs one read of the stream, not two per frame.
Error readFrames(net::Stream& stream, muxBind& bind) {
  proto::FrameReader frames(stream);
  for (;;) {
    auto frame = frames.next();
    if (!frame) return frame.error();
    // The transport keeps the deliveries; an acknowledgement only confirms the registration.
    bind.deliverTCP(*frame);
  }
}

// What the user reads when the server answers the upgrade with anything but 101. A 401 says that
// the server no longer accepts this node. Otherwise, as for every answer of the API, the server's
// own error text or the status line: never a body that is not the server's, such as a proxy's
// HTML page. Only a success status points at a proxy: something in front of the server answered
// the request as a plain page instead of passing the upgrade on.
Error tunnelRefusal(const net::HttpResponse& response) {
  if (response.status == 401) return Error(kMembershipGone);
  auto refusal = proto::apiErrFromAnswer(response.status, response.reason, response.body);
  if (response.status >= 200 && response.status < 300) {
    return errorf(
        "el servidor no acepta el túnel HTTPS: {} (un proxy delante del servidor no pasa la conexión: "
        "revisa que reenvíe las cabeceras Upgrade y Connection)",
        refusal);
  }
  return errorf("el servidor no acepta el túnel HTTPS: {}", refusal);
}

}  // namespace

std::optional<Clock::TimePoint> Engine::lastAckLocked() const {
  if (!publicEP_.valid()) return std::nullopt;
  return regAt_;
}

void Engine::manageTCP(std::stop_token loop) {
  FallbackDecision::Action action;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    action = fallback_.decide(now(), connAt_, lastAckLocked());
    // The cancel function is taken, so that an attempt that is ending is not stopped (and logged) twice.
    if (action.stop) cancel = std::move(tcpCancel_);
  }
  if (action.start) {
    if (tcpThread_.joinable()) tcpThread_.join();  // ended: it reported its end to fallback_
    tcpThread_ = std::jthread([this, loop] { runTCP(loop); });
  }
  if (cancel) {
    log::printf("el UDP funciona de nuevo: se cierra el respaldo HTTPS");
    cancel();
  }
}

void Engine::runTCP(std::stop_token loop) {
  counters_->tunnelStarts++;
  std::stop_source attempt;
  std::string server, token;
  std::shared_ptr<muxBind> bind;
  {
    std::lock_guard lock(mu_);
    tcpCancel_ = [attempt]() mutable { attempt.request_stop(); };
    server = cfg_.Server;
    token = cfg_.Token;
    bind = bind_;
  }
  Result<void> session;
  {
    std::stop_callback followLoop(loop, [&attempt] { attempt.request_stop(); });
    session = tcpSession(attempt.get_token(), server, token, bind);
    attempt.request_stop();
  }

  // A disconnect, or the decision that UDP works again, ends a session quietly.
  std::optional<std::string> failure;
  if (!session && !loop.stop_requested() && !errorIs(session.error(), net::errCancelled))
    failure = session.error().message();
  {
    std::lock_guard lock(mu_);
    tcpCancel_ = nullptr;
    fallback_.attemptEnded(now(), failure);
  }
  if (bind) bind->setTCP(nullptr);  // relay traffic returns to UDP
  if (!failure) return;
  counters_->tunnelFailures++;
  log::printf("respaldo HTTPS: {}", *failure);
}

Result<void> Engine::tcpSession(std::stop_token attempt, const std::string& server, const std::string& token,
                                const std::shared_ptr<muxBind>& bind) {
  if (!bind) return Error("sin conexión");
  auto relay = bind->relay();  // set at connect, before the device opened the transport
  if (!relay) return Error("sin conexión");

  net::HttpRequest req;
  req.method = "GET";
  req.url = server + "/api/relay";
  req.headers.set("Connection", "Upgrade");
  req.headers.set("Upgrade", "kavo-relay");
  req.headers.set("Authorization", "Bearer " + token);
  auto up = tunnelClient().upgrade(req, kRefusalBodyBytes, attempt);
  if (!up) return errorf("no se pudo abrir el túnel HTTPS: {}", up.error());
  if (up->response.status != 101) return tunnelRefusal(up->response);
  if (!up->stream) return Error("respuesta 101 sin conexión bidireccional");

  std::shared_ptr<net::Stream> stream = std::move(up->stream);
  // Closing the stream is what ends a read blocked below when the attempt is cancelled. The relay's
  // traffic leaves the link first, so that what the device sends meanwhile goes over UDP instead
  // of into a closed stream.
  std::stop_callback closeOnCancel(attempt, [&] {
    bind->setTCP(nullptr);
    (void)stream->close();
  });
  struct closer {
    net::Stream& s;
    ~closer() { (void)s.close(); }
  } closeAtEnd{*stream};

  auto link = std::make_shared<tcpLink>(stream, options_.tunnelWriteTimeout);
  if (auto r = link->write(relay->registration()); !r) return r.error();
  bind->setTCP(link);
  if (attempt.stop_requested()) bind->setTCP(nullptr);  // cancelled before the link was in place
  {
    std::lock_guard lock(mu_);
    fallback_.sessionUp();
  }
  log::printf("conectado por el respaldo HTTPS (el UDP no responde en esta red)");

  // Stopped and joined when the session returns, before the stream is closed. A failed write
  // (this one or a relayed datagram's) closes the stream, which ends the read loop below.
  std::jthread keepalive([this, link, relay](std::stop_token stop) {
    while (clock_.sleepFor(kTunnelKeepaliveEvery, stop)) {
      if (!link->write(relay->registration())) return;
    }
  });

  Error failed = readFrames(*stream, *bind);
  if (attempt.stop_requested()) return ok();
  // A write that failed is the cause; the read only saw the stream closed after it.
  if (auto writeFailed = link->failure()) failed = *writeFailed;
  return errorf("túnel HTTPS cerrado: {}", failed);
}

}  // namespace kavo::client
