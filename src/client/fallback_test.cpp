#include <gtest/gtest.h>

#include <condition_variable>

#include "base/encoding.h"
#include "base/testing/log_capture.h"
#include "client/muxbind.h"
#include "client/tcplink.h"
#include "client/testing/engine_rig.h"
#include "client/testing/engine_testing.h"
#include "net/http_server.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;
using kavo::testing::LogCapture;
using T = engineTesting;

// The server's side of an upgraded connection, read as frames.
class connReader final : public Reader {
 public:
  explicit connReader(net::UpgradedConn& conn) : conn_(conn) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return conn_.readSome(buf); }

 private:
  net::UpgradedConn& conn_;
};

// Stands in for the server's "/api/relay": refuses, accepts (handing the connection to the
// test), or holds the request unanswered, as the test says.
class relayServer {
 public:
  enum class Mode { refuse, accept, hold };

  relayServer() {
    net::Router router;
    router.handle("GET", "/api/relay", [this](const net::ServerRequest& req) { return serve(req); });
    server_ = std::move(*net::HttpServer::Listen("127.0.0.1:0", std::move(router)));
  }
  ~relayServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
    server_.reset();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", server_->address().port()); }

  void refuse(int status, std::string body) {
    std::lock_guard lock(mu_);
    mode_ = Mode::refuse;
    status_ = status;
    body_ = std::move(body);
  }
  void set(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return int(seen_.size());
  }
  net::ServerRequest lastRequest() {
    std::lock_guard lock(mu_);
    return seen_.back();
  }
  // The next accepted connection.
  std::unique_ptr<net::UpgradedConn> conn() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 5s, [&] { return !conns_.empty(); })) return nullptr;
    auto c = std::move(conns_.front());
    conns_.erase(conns_.begin());
    return c;
  }

 private:
  net::ServerResponse serve(const net::ServerRequest& req) {
    std::unique_lock lock(mu_);
    seen_.push_back(req);
    changed_.notify_all();
    if (mode_ == Mode::hold) changed_.wait(lock, [&] { return released_; });
    net::ServerResponse r;
    if (mode_ != Mode::accept) {
      r.status = status_;
      r.body = body_;
      return r;
    }
    r.status = 101;
    r.headers.set("Connection", "Upgrade");
    r.headers.set("Upgrade", "kavo-relay");
    r.onUpgrade = [this](std::unique_ptr<net::UpgradedConn> c) {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
      changed_.notify_all();
    };
    return r;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  Mode mode_ = Mode::refuse;
  int status_ = 404;
  std::string body_;
  bool released_ = false;
  std::vector<net::ServerRequest> seen_;
  std::vector<std::unique_ptr<net::UpgradedConn>> conns_;
  std::unique_ptr<net::HttpServer> server_;
};

Bytes frame(ByteView payload) {
  Bytes f(2 + payload.size());
  storeU16(f.data(), uint16_t(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 2);
  return f;
}

// An engine connected in appearance (a transport open on loopback, no device) whose server
// address is the stand-in relay; the fallback decision is driven by hand on a fake clock.
class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Server = relay.url();
    cfg.Name = "yo";
    cfg.Network = "oficina";
    cfg.IP = "10.77.0.1";
    cfg.Token = "00112233445566778899aabbccddeeff";
    cfg.NodeID = 1;
    rig.writeConfig(cfg);
    ASSERT_TRUE(rig.make({.clock = &clock}));
    e = &rig.engine();
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened);
    tunnelReceive = opened->receivers[1];
    bind->setServer(net::AddrPort(net::Addr::v4(127, 0, 0, 1), 9), *hexToken(cfg.Token));
    std::lock_guard lock(T::mu(*e));
    T::bind(*e) = bind;
    T::connAt(*e) = clock.now();
  }
  void TearDown() override {
    loop.request_stop();
    EXPECT_TRUE(attemptEnded());
    {
      std::lock_guard lock(T::mu(*e));
      T::bind(*e).reset();
    }
    (void)bind->Close();
  }

  void decide() { T::manageTCP(*e, loop.get_token()); }
  bool running() {
    std::lock_guard lock(T::mu(*e));
    return T::fallback(*e).running();
  }
  bool isUp() {
    std::lock_guard lock(T::mu(*e));
    return T::fallback(*e).up();
  }
  bool attemptEnded() {
    return testing::eventually([&] { return !running(); });
  }
  std::string tcpErr() {
    std::lock_guard lock(T::mu(*e));
    return T::fallback(*e).err();
  }
  Clock::Duration backoff() {
    std::lock_guard lock(T::mu(*e));
    return T::fallback(*e).backoff();
  }
  Clock::TimePoint retryAt() {
    std::lock_guard lock(T::mu(*e));
    return T::fallback(*e).retryAt();
  }
  // An acknowledgement over UDP arriving now (or never again, with `fresh` false).
  void ackOverUdp(bool fresh = true) {
    std::lock_guard lock(T::mu(*e));
    T::publicEP(*e) = net::AddrPort(net::Addr::v4(203, 0, 113, 5), 41641);
    if (fresh) T::regAt(*e) = clock.now();
  }
  // Starts an attempt against an accepting relay and returns the server's end once it is up.
  std::unique_ptr<net::UpgradedConn> bringUp() {
    relay.set(relayServer::Mode::accept);
    clock.advance(7s);
    decide();
    auto conn = relay.conn();
    EXPECT_TRUE(conn);
    EXPECT_TRUE(testing::eventually([&] { return isUp(); }));
    return conn;
  }

  relayServer relay;
  kavo::testing::FakeClock clock;
  testing::EngineRig rig;
  Engine* e = nullptr;
  std::shared_ptr<muxBind> bind = newMuxBind(0, nullptr);
  wg::ReceiveFunc tunnelReceive;
  std::stop_source loop;
  LogCapture logs;
};

TEST_F(FallbackTest, ADecisionToStartMakesOneUpgradeRequest) {
  relay.refuse(404, "no");
  clock.advance(6s);
  decide();  // too early after connecting
  EXPECT_FALSE(running());
  EXPECT_EQ(relay.requests(), 0);
  clock.advance(1s);
  decide();
  ASSERT_TRUE(attemptEnded());
  EXPECT_EQ(relay.requests(), 1);
}

TEST_F(FallbackTest, RefusalQuotesTheStatusLineAndAtMost512BytesOfBody) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += char('a' + i % 26);
  relay.refuse(404, body);
  clock.advance(7s);
  decide();
  ASSERT_TRUE(attemptEnded());

  const std::string want = "el servidor no acepta el túnel HTTPS (404 Not Found): " + body.substr(0, 512) +
                           " — revisa la configuración de nginx";
  EXPECT_EQ(tcpErr(), want);
  EXPECT_EQ(logs.count("respaldo HTTPS: " + want), 1);
  auto req = relay.lastRequest();
  EXPECT_EQ(req.header("Upgrade"), "kavo-relay");
  EXPECT_NE(req.header("Connection").find("Upgrade"), std::string::npos);
  EXPECT_EQ(req.header("Authorization"), "Bearer 00112233445566778899aabbccddeeff");
}

TEST_F(FallbackTest, FailedAttemptsWaitLongerEachTimeUpTo64s) {
  relay.refuse(503, "");
  clock.advance(7s);
  for (auto want : {2s, 4s, 8s, 16s, 32s, 64s, 64s}) {
    SCOPED_TRACE(want.count());
    const int before = relay.requests();
    decide();
    ASSERT_TRUE(attemptEnded());
    ASSERT_EQ(relay.requests(), before + 1);
    EXPECT_EQ(backoff(), want);
    EXPECT_EQ(retryAt(), clock.now() + want);

    clock.advance(want);  // the wait itself is not enough: the next decision after it is
    decide();
    EXPECT_FALSE(running());
    clock.advance(1s);
  }
}

TEST_F(FallbackTest, SessionCarriesRegistrationsForwardsAndDeliveries) {
  relay.refuse(404, "un fallo anterior");
  clock.advance(7s);
  decide();
  ASSERT_TRUE(attemptEnded());
  ASSERT_NE(tcpErr(), "");
  clock.advance(2s);  // the wait after the failure
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  connReader reader(*conn);
  Bytes buf(proto::kMaxFramePayload);
  const auto registration = proto::BuildRegistration(*hexToken("00112233445566778899aabbccddeeff"));

  auto first = proto::ReadFrame(reader, buf);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::equal(first->begin(), first->end(), registration.begin(), registration.end()));
  EXPECT_EQ(tcpErr(), "");
  EXPECT_EQ(logs.count("conectado por el respaldo HTTPS (el UDP no responde en esta red)"), 1);

  // Relayed sends now go through the tunnel.
  const Bytes datagram = {4, 0, 0, 0, 42};
  const std::span<const uint8_t> one[] = {datagram};
  ASSERT_TRUE(bind->Send(one, relayEP(5)));
  auto fwdFrame = proto::ReadFrame(reader, buf);
  ASSERT_TRUE(fwdFrame);
  auto fwd = proto::ParseForward(*fwdFrame);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->dst, 5u);
  EXPECT_EQ(Bytes(fwd->payload.begin(), fwd->payload.end()), datagram);

  // Only the last of these frames is a delivery worth passing on.
  const auto ack = proto::BuildRegAck(net::AddrPort(net::Addr::v4(203, 0, 113, 5), 443));
  for (const Bytes& payload : {Bytes{}, Bytes{199}, Bytes{199, 'f', 0, 0, 0, 8}, Bytes{1, 'f', 0, 0, 0, 8, 1},
                               Bytes(ack.begin(), ack.end()), Bytes{199, 'f', 0, 0, 0, 9, 0xBE, 0xEF}})
    ASSERT_TRUE(conn->send(frame(payload)));
  Bytes got(100);
  std::span<uint8_t> bufs[1] = {got};
  size_t sizes[1] = {};
  wg::EndpointPtr eps[1];
  auto n = tunnelReceive(bufs, sizes, eps);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + sizes[0]), (Bytes{0xBE, 0xEF}));
  EXPECT_EQ(eps[0]->DstToString(), "relay:9");

  // The registration is repeated every 15 s over the tunnel.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(15s);
  auto again = proto::ReadFrame(reader, buf);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(again->begin(), again->end(), registration.begin(), registration.end()));
}

TEST_F(FallbackTest, ClosesAfterMoreThan30sOfWorkingUdpWithoutA25sGap) {
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  auto tick = [&](bool ack) {
    clock.advance(1s);
    if (ack) ackOverUdp();
    decide();
  };

  // UDP answers for 3 s, then falls silent for more than 25 s (UDP counts as working for 25 s
  // after the last answer, 27 s in all): the count starts again.
  for (int i = 0; i < 3; ++i) tick(true);
  for (int i = 0; i < 26; ++i) tick(false);
  ASSERT_TRUE(isUp());
  tick(true);  // the stretch starts here
  for (int i = 0; i < 30; ++i) tick(true);
  EXPECT_TRUE(isUp()) << "30 s is not more than 30 s";
  EXPECT_EQ(logs.count("el UDP funciona de nuevo: se cierra el respaldo HTTPS"), 0);

  tick(true);
  ASSERT_TRUE(attemptEnded());
  EXPECT_EQ(logs.count("el UDP funciona de nuevo: se cierra el respaldo HTTPS"), 1);
  EXPECT_EQ(tcpErr(), "");
  EXPECT_EQ(bind->tcp(), nullptr);
  EXPECT_EQ(backoff(), 2s);
  // The client closed its end (after the keep-alive registrations already on their way).
  Bytes buf(64);
  int reads = 0;
  while (conn->readSome(buf) && ++reads < 100) {
  }
  EXPECT_LT(reads, 100);
}

TEST_F(FallbackTest, ServerClosingEndsTheSessionWithAnErrorAndAShortWait) {
  relay.refuse(503, "");
  clock.advance(7s);
  for (int i = 0; i < 4; ++i) {  // failures push the wait up to 16 s
    decide();
    ASSERT_TRUE(attemptEnded());
    clock.advance(backoff() + 1ms);
  }
  ASSERT_EQ(backoff(), 16s);
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  conn->close();
  ASSERT_TRUE(attemptEnded());
  EXPECT_TRUE(tcpErr().starts_with("túnel HTTPS cerrado: ")) << tcpErr();
  EXPECT_EQ(backoff(), 2s);  // the session had been up
  EXPECT_EQ(bind->tcp(), nullptr);
}

TEST_F(FallbackTest, DisconnectingEndsAnAttemptQuietly) {
  relay.set(relayServer::Mode::hold);
  clock.advance(7s);
  decide();
  ASSERT_TRUE(testing::eventually([&] { return relay.requests() == 1; }));
  loop.request_stop();  // while the upgrade request waits for its answer
  ASSERT_TRUE(attemptEnded());
  EXPECT_EQ(tcpErr(), "");
  for (const auto& line : logs.take()) EXPECT_FALSE(line.starts_with("respaldo HTTPS")) << line;
}

TEST_F(FallbackTest, DisconnectingEndsAnUpSessionQuietly) {
  auto conn = bringUp();
  ASSERT_TRUE(conn);
  loop.request_stop();
  ASSERT_TRUE(attemptEnded());
  EXPECT_EQ(tcpErr(), "");
  for (const auto& line : logs.take()) EXPECT_FALSE(line.starts_with("respaldo HTTPS")) << line;
}

TEST_F(FallbackTest, WithoutATransportTheAttemptFails) {
  {
    std::lock_guard lock(T::mu(*e));
    T::bind(*e).reset();
  }
  clock.advance(7s);
  decide();
  ASSERT_TRUE(attemptEnded());
  EXPECT_EQ(tcpErr(), "sin conexión");
  EXPECT_EQ(relay.requests(), 0);
}

}  // namespace
}  // namespace kavo::client
