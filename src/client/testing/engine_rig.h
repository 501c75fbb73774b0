#pragma once
// Test support for the engine: a stand-in coordination server on loopback, a device wrapper that
// records the configuration text the engine writes, and a rig that builds an engine on channel
// TUN devices and a fake shell in a temporary state directory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/fake_clock.h"
#include "client/engine.h"
#include "net/http_server.h"
#include "net/udp.h"
#include "os/shell.h"
#include "os/testing/fake_shell.h"
#include "proto/records.h"
#include "wg/testing/channel_tun.h"

namespace kavo::client::testing {

// Answers the coordination server's API from canned records and keeps every request it gets;
// its UDP port only collects what the engine sends there.
class FakeCoord {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string contentType;
    std::string body;
    uint64_t seq = 0;  // order of arrival across every FakeCoord of the process
    std::string ifNoneMatch;
    std::string acceptEncoding;
    int status = 0;          // what the server answered
    size_t answerBytes = 0;  // the answer's body as sent (compressed or not)
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentEncoding;  // "gzip": the body is sent as it is, marked compressed
  };

  // Listens on 127.0.0.1 (or `host`) with a free port; check ok() after construction.
  explicit FakeCoord(std::string host = "127.0.0.1");
  ~FakeCoord();

  bool ok() const { return http_ != nullptr && udp_.has_value(); }
  std::string url() const;  // "http://127.0.0.1:<port>"
  uint16_t httpPort() const;
  net::AddrPort udpAddr() const;

  // The map served on GET /api/netmap (its UDPPort is set to this server's UDP port).
  void setNetMap(proto::NetMap map);
  proto::NetMap netMap() const;
  // With validators on, the map goes out with an ETag (a digest of its text), a request whose
  // If-None-Match names it gets 304, and a request that accepts gzip gets it compressed. Off (as
  // made): the server of the plain exchange, which knows none of them.
  void setValidators(bool on);
  // The answer to POST /api/join; with `network`, only to a request for that network.
  void setJoinResponse(proto::JoinResponse resp, const std::string& network = "");
  // Overrides the answer to `path` until cleared with std::nullopt.
  void setAnswer(const std::string& path, std::optional<Answer> answer);

  // Holds the answers to the next `n` requests for `path` (chosen as they arrive) until release().
  void hold(const std::string& path, int n = 1);
  void release(const std::string& path);
  // Waits, in real time, until `n` requests for `path` are held.
  bool waitHeld(const std::string& path, int n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<Request> requests() const;
  int count(const std::string& path) const;
  // The next datagram that reached the UDP port within `timeout`; `from` receives its source.
  std::optional<Bytes> receiveUdp(std::chrono::milliseconds timeout = std::chrono::milliseconds(500),
                                  net::AddrPort* from = nullptr);
  // Sends a datagram from the UDP port, as the server's relay answers.
  Result<void> sendUdp(ByteView datagram, const net::AddrPort& to);

  // GET /api/relay, the upgrade to the fallback tunnel. Refused as a path the server does not know
  // (404) unless setAnswer gives another refusal or acceptRelay accepts it; hold() holds it as any
  // other path. Its requests are kept apart from requests(), with the time of `clock` (set with
  // stampRelay) at their arrival.
  struct RelayRequest {
    net::ServerRequest req;
    Clock::TimePoint at{};
  };
  void acceptRelay(bool accept);
  void stampRelay(const Clock* clock);
  std::vector<RelayRequest> relayRequests() const;
  int relayCount() const;
  // The next accepted tunnel connection (the server's end), waiting in real time up to `timeout`.
  std::unique_ptr<net::UpgradedConn> relayConn(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  net::ServerResponse serve(const net::ServerRequest& req);
  // The validators and gzip of setValidators, on a map answer; with mu_ held.
  void withValidators(const net::ServerRequest& req, net::ServerResponse& resp);
  net::ServerResponse serveRelay(const net::ServerRequest& req);
  // Holds a request for `path` while its gate says so; `lock` holds mu_.
  void passGate(std::unique_lock<std::mutex>& lock, const std::string& path);

  // Requests held back for one path: how many more to hold, how many wait now, and a count of
  // releases that lets the waiting ones go.
  struct Gate {
    int toHold = 0;
    int waiting = 0;
    uint64_t releases = 0;
  };

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  proto::NetMap map_;
  proto::JoinResponse join_;
  std::map<std::string, proto::JoinResponse> joinFor_;  // by network name
  std::map<std::string, Answer> overrides_;
  bool validators_ = false;
  std::map<std::string, Gate> gates_;
  bool closing_ = false;  // the destructor lets every held request go
  std::vector<Request> requests_;
  bool acceptRelay_ = false;
  const Clock* relayClock_ = nullptr;
  std::vector<RelayRequest> relayRequests_;
  // Accepted tunnel connections not yet taken, shared with the server's upgrade callbacks, which
  // run on threads of their own and may come after this object is gone.
  struct RelayConns {
    std::mutex mu;  // guards conns
    std::condition_variable added;
    std::vector<std::unique_ptr<net::UpgradedConn>> conns;
  };
  const std::shared_ptr<RelayConns> relayConns_ = std::make_shared<RelayConns>();

  std::unique_ptr<net::HttpServer> http_;
  std::optional<net::UdpSocket> udp_;
};

// A device that passes every call to a real one and keeps the configuration batches.
class RecordingDevice final : public wgDevice {
 public:
  explicit RecordingDevice(std::shared_ptr<wgDevice> inner = nullptr) : inner_(std::move(inner)) {}

  Result<void> IpcSet(std::string_view text) override;
  Result<std::string> IpcGet() override;
  Result<void> Up() override;
  Result<void> Close() override;
  void SetBroadcast(wg::BroadcastSettings settings) override;
  wg::BroadcastCounts Broadcasts() override;

  std::vector<std::string> batches() const;
  // The broadcast settings last given, if any.
  std::optional<wg::BroadcastSettings> broadcast() const;
  bool closed() const { return closed_.load(); }
  void setDump(std::string dump);             // what IpcGet answers, in place of the inner device's dump
  void failIpcSet(std::optional<Error> err);  // IpcSet answers with this error
  void failIpcGet(std::optional<Error> err);  // IpcGet answers with this error

 private:
  std::shared_ptr<wgDevice> inner_;
  mutable std::mutex mu_;  // guards batches_, broadcast_, dump_, fail_, failGet_
  std::vector<std::string> batches_;
  std::optional<wg::BroadcastSettings> broadcast_;
  std::optional<std::string> dump_;  // none: the inner device's dump ("" without one)
  std::optional<Error> fail_;
  std::optional<Error> failGet_;
  std::atomic<bool> closed_{false};
};

// A device without WireGuard for tests of the transport under it: it opens the transport on Up and
// keeps its UDP receive function running (so that control messages reach the engine, while
// datagrams for the device are dropped), and lets the test send through the transport and take
// what the fallback tunnel delivers for the device.
class TransportDevice final : public wgDevice {
 public:
  TransportDevice(std::unique_ptr<wg::Tun> tun, std::unique_ptr<wg::Bind> bind);
  ~TransportDevice() override;

  Result<void> IpcSet(std::string_view) override { return ok(); }
  Result<std::string> IpcGet() override { return std::string(); }
  Result<void> Up() override;
  Result<void> Close() override;

  // The port the transport bound on Up.
  uint16_t port() const;
  Result<void> send(ByteView datagram, const wg::Endpoint& to);
  // The next datagram the tunnel delivers for the device, and its endpoint as text.
  Result<std::pair<Bytes, std::string>> receiveTunnel();

 private:
  std::unique_ptr<wg::Tun> tun_;
  const std::unique_ptr<wg::Bind> bind_;
  mutable std::mutex mu_;  // guards opened_ and closed_
  wg::Opened opened_;
  bool closed_ = false;
  std::jthread udpReceive_;  // ends when the transport is closed
};

// A temporary state directory with an engine in it. The engine's TUN devices are channel TUNs and
// its devices real WireGuard devices behind a RecordingDevice.
class EngineRig {
 public:
  EngineRig();
  ~EngineRig();  // destroys the engine, then removes the directory

  // Writes config.json before the engine is made.
  void writeConfig(const Config& cfg);
  // A joined configuration for `coord`: a fresh key, token, node id and address.
  static Config joinedConfig(const FakeCoord& coord, uint32_t nodeId = 1, std::string ip = "10.77.0.1");
  // A joined configuration whose server (https://coord.example) the test never lets it reach.
  static Config unreachedConfig(std::string name = "portatil");

  // Makes the engine with NewEngine; the options' TUN and device factories, shell and host name are
  // the rig's unless set in `options`.
  Result<void> make(EngineOptions options = {}, std::string ifName = "kavo0", uint16_t port = 0);

  Engine& engine() { return *engine_; }
  std::unique_ptr<Engine>& enginePtr() { return engine_; }
  const std::string& dir() const { return dir_; }
  Result<Config> savedConfig() const;

  int tunsMade() const;
  std::shared_ptr<wg::testing::TunChannel> tun(size_t i) const;  // i-th TUN made
  std::shared_ptr<RecordingDevice> device(size_t i) const;       // i-th device made
  // Fails the next TUN creations with `err`.
  void failTun(std::optional<Error> err);

  os::FakeShellRunner shell;

 private:
  std::string dir_;
  mutable std::mutex mu_;  // guards tuns_, devices_, tunError_
  std::vector<std::shared_ptr<wg::testing::TunChannel>> tuns_;
  std::vector<std::shared_ptr<RecordingDevice>> devices_;
  std::optional<Error> tunError_;
  std::unique_ptr<Engine> engine_;
};

// A fake clock for driving the engine's main loop tick by tick: step() moves the time and waits
// until the loop has done its work and sleeps again.
class SteppingClock final : public Clock {
 public:
  TimePoint now() const override { return fake_.now(); }
  bool sleepFor(Duration d, std::stop_token stop = {}) override;

  // Waits, in real time, until `n` sleeps have begun in all.
  bool waitForSleeps(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int sleeps() const { return sleeps_.load(); }
  // Waits, in real time, until `n` threads are asleep on the clock at once.
  bool waitForSleepers(size_t n) { return fake_.waitForSleepers(n); }
  // Advances by `d` and waits until one more sleep has begun (the sleeper woke, worked, slept).
  bool step(Duration d);
  void advance(Duration d) { fake_.advance(d); }

 private:
  kavo::testing::FakeClock fake_;
  std::atomic<int> sleeps_{0};
};

// A node joined to a stand-in server, with its engine made on demand on a stepping clock.
struct JoinedNode {
  Result<void> make(EngineOptions options = {});
  Engine& e() { return rig.engine(); }
  // Connects through Start and waits until the main loop waits for its first tick.
  void connectOk();
  // The registrations that reached the server's UDP port since the last call (the device's
  // relayed handshakes arrive there too); `from` receives the source of the last one.
  int registrations(net::AddrPort* from = nullptr);

  FakeCoord coord;
  Config cfg = EngineRig::joinedConfig(coord);
  SteppingClock clock;
  EngineRig rig;  // destroyed first: the engine uses the clock and the server
};

// Connected as the user sees it: the engine has a device (and with it a main loop).
bool connected(Engine& e);

// A random public key in the Base64 form of the network map.
std::string randomKey();

using kavo::testing::eventually;

}  // namespace kavo::client::testing
