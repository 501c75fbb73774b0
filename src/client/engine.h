#pragma once
// The connection engine of a node: it holds the node's configuration, owns the WireGuard device,
// the TUN device and the multiplexed transport while connected, and runs the main loop that keeps
// the connection alive (network map polling, UDP registration, endpoint reports, direct paths and
// the HTTPS fallback tunnel).
//
// Locks. opMu_ is the operation lock: it serialises every operation that changes the connection
// or the membership (Join, Leave, Close, each attempt of the retry task and the reconnect after
// the server moved this node's address), so their steps never interleave and the device always
// ends on the membership that config.json holds. connect() and disconnect() run under it. mu_ is
// the state lock and guards cfg_ and every field declared after it; it is held only for short
// reads and writes, never across a request to the server, a name lookup, a wait for a thread, a
// write to disk or to the device. writeMu_ is the write lock: whatever saves config.json or writes
// the device's configuration holds it from the decision taken under mu_ until the write is done,
// so writes reach the disk and the device in the order they were decided, without mu_ held.
// Order: opMu_, then writeMu_, then mu_, never the other way round. The main loop never takes
// opMu_, so disconnect() can wait for the loop while holding it; a reconnect that the loop itself
// decides on runs on a task of its own for the same reason. Nothing waits for a thread while
// holding writeMu_.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "client/config.h"
#include "client/counters.h"
#include "client/fallback_decision.h"
#include "client/heard_peers.h"
#include "client/paths.h"
#include "client/status.h"
#include "net/addr.h"
#include "proto/records.h"
#include "wg/device.h"
#include "wg/tun.h"

// Named here in declarations only; the sources that use them include their headers.
namespace kavo::net {
class HttpClient;
struct HttpResponse;
struct Interface;
}  // namespace kavo::net
namespace kavo::os {
class ShellRunner;
}

namespace kavo::client {

class muxBind;
class RegistrationDecision;

// Makes the TUN device for a connection: the requested interface name and the MTU.
using TunFactory = std::function<Result<std::unique_ptr<wg::Tun>>(const std::string& name, int mtu)>;

// What the engine uses of a WireGuard device (wg::Device in the product; tests wrap it to watch
// the configuration text the engine writes). Every call may come from any thread.
class wgDevice {
 public:
  virtual ~wgDevice() = default;
  virtual Result<void> IpcSet(std::string_view text) = 0;
  virtual Result<std::string> IpcGet() = 0;
  virtual Result<void> Up() = 0;
  virtual Result<void> Close() = 0;  // closes the TUN device and the transport too
  // Broadcast replication (wg/broadcast.h); a device without it takes no settings and counts none.
  virtual void SetBroadcast(wg::BroadcastSettings settings) { (void)settings; }
  virtual wg::BroadcastCounts Broadcasts() { return {}; }
};

// Makes the WireGuard device over a connection's TUN device and transport; it owns both.
using DeviceFactory =
    std::function<std::shared_ptr<wgDevice>(std::unique_ptr<wg::Tun> tun, std::unique_ptr<wg::Bind> bind)>;

// The real device: wg::Device with a logger that passes errors only, prefixed "wg: ".
std::shared_ptr<wgDevice> newWgDevice(std::unique_ptr<wg::Tun> tun, std::unique_ptr<wg::Bind> bind,
                                      const wg::DeviceOptions& options);

// What the engine is given from outside; every field has a default for the real system.
struct EngineOptions {
  TunFactory createTun;                          // default: os::createTun
  os::ShellRunner* shell = nullptr;              // runs netsh / ip; default: the system runner
  Clock* clock = nullptr;                        // default: systemClock()
  std::function<std::string()> hostName;         // default: the computer's host name
  DeviceFactory createDevice;                    // default: wg::Device with a "wg: " error logger
  wg::DeviceOptions device;                      // options of the default device
  std::chrono::milliseconds retryEvery{15'000};  // wait between connection attempts of Start()
  std::function<Result<std::vector<net::Interface>>()> interfaces;  // default: net::interfaces
  // Drop path probes, so that every peer stays on the relay (for measurements of the relay and
  // tests that need its path to stay put).
  bool relayOnly = false;
  // Told the interface's name once a connection's device is up, and "" before it goes; called
  // with the operation lock held and the state lock free (the configuration socket of `wg show`).
  std::function<void(const std::string& ifName)> onDevice;
  // A write into the HTTPS fallback tunnel that takes longer than this ends the tunnel.
  std::chrono::milliseconds tunnelWriteTimeout{10'000};
  // The server of every join that names none (the installation's setting); empty: kBuiltInServer.
  // NewEngine normalises it.
  std::string defaultServer;
};

// The server of a join that names none when the installation sets no other: the build's host.
inline constexpr const char* kBuiltInServer = "https://" KAVO_DEFAULT_SERVER;

// The answer to a 401 from the server (the network map, the tunnel's upgrade): the node's
// membership is gone.
inline constexpr const char* kMembershipGone =
    "Este equipo ya no pertenece a la red: se dio de baja o se eliminó la red en el servidor de "
    "coordinación. Pulsa «Salir de la red» y vuelve a unirte.";

inline constexpr int kTunMTU = 1380;

// A JSON record without fields: "{}" as a body, nothing expected of an answer.
struct noRecord {
  template <class F>
  void fields(F&) {}
};

class Engine {
 public:
  Engine(std::string cfgPath, Config cfg, std::string ifName, uint16_t port, EngineOptions options);
  ~Engine();  // stops the background tasks and disconnects
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Begins connecting in the background when the node is joined; returns at once. Failures are
  // recorded (setErr) and retried every EngineOptions::retryEvery while the node is joined and
  // not connected.
  void Start();
  // Stops the retry and a reconnect in progress, then disconnects (after a Join or Leave in
  // progress has ended). Start, Join and Leave work again afterwards.
  void Close();

  // Status snapshot for the panel and the status command (engine_status.cpp; the report is
  // statusReport's, status.cpp); never fails, any thread, any time.
  client::Status Status();

  // The running totals since the engine was made; any thread.
  counterSnapshot Counters() const { return snapshot(*counters_); }
  // The device's configuration dump as the standard tools read it: relayed peers show the
  // server's UDP address as their endpoint. An error while not connected (engine_status.cpp).
  Result<std::string> DeviceDump();

  // Membership (engine_membership.cpp). Join and Leave run one at a time, never beside the retry or a
  // reconnect; a node left joined but not connected by a failed Join keeps retrying as after Start.
  Result<void> Join(const std::string& server, const std::string& network, const std::string& password,
                    const std::string& name, bool create);
  bool IsJoined(const std::string& server, const std::string& network);
  Result<void> Leave();
  // The normalised server of a join with an empty server: EngineOptions::defaultServer.
  const std::string& DefaultServer() const { return options_.defaultServer; }

  // The viewer password hash held in the configuration; SetPanelHash also saves it.
  std::string PanelHash();
  Result<void> SetPanelHash(const std::string& hash);

  // One exchange with the coordination server's HTTPS API. `body` and `out` may be null (name the
  // record types then, noRecord for none); `stop` cuts a request in flight short.
  template <class Req, class Resp>
  Result<void> api(const std::string& method, const std::string& path, const std::string& token,
                   const Req* body, Resp* out, std::stop_token stop = {});

 private:
  // Join's exchange with the server at `addr`, leaving the old server first when the address
  // changes; the engine is disconnected.
  // `server` trimmed and normalised, DefaultServer() when empty.
  Result<std::string> serverAddress(const std::string& server) const;
  Result<proto::JoinResponse> joinServer(const std::string& addr, const std::string& network,
                                         const std::string& password, const std::string& nodeName,
                                         bool create);

  // Applies `change` to cfg_ under mu_ (it may set other state under mu_ too) and saves the result
  // once mu_ is released, under writeMu_. On a failed save the change stays in memory.
  Result<void> commitConfig(const std::function<void(Config&)>& change);

  // Further headers of a request to the server.
  using headerList = std::vector<std::pair<std::string_view, std::string_view>>;
  // Untyped core of api(): the JSON body (none: no body) and any further headers in, the 200
  // answer's body out.
  Result<std::string> apiCall(const std::string& method, const std::string& path, const std::string& token,
                              std::optional<std::string> body, std::stop_token stop,
                              const headerList& headers = {});
  // The exchange under apiCall: any answer the server gives (a 200 whose body passed the limit is
  // an error).
  Result<net::HttpResponse> apiSend(const std::string& method, const std::string& path,
                                    const std::string& token, std::optional<std::string> body,
                                    std::stop_token stop, const headerList& headers = {});
  // GET /api/netmap, with `headers`: the map's text and its validator (ETag, "" when the server
  // gives none), or none when `etag` is set (sent as If-None-Match) and the server answers 304 (the
  // map is that one still). Any other status but 200 is the server's error.
  struct FetchedNetMap {
    std::string body;
    std::string etag;
  };
  Result<std::optional<FetchedNetMap>> fetchNetMap(const std::string& token, const std::string& etag,
                                                   std::stop_token stop, headerList headers = {});

  // Background tasks (the retry, reconnects); Close and the destructor stop and join them.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Lifecycle (engine.cpp). connect() and disconnect() expect opMu_ held by the caller; `stop`
  // cuts connect's requests and name lookup short.
  Result<void> connect(std::stop_token stop = {});
  void disconnect();
  // The reconnect after the server moved this node's address, for the membership of `token`.
  void reconnect(const std::string& token, std::stop_token stop);
  void setErr(const Error& err);
  // Starts the retry task unless one runs or there is nothing to retry (not joined, connected).
  void startRetry(bool immediately);
  void retry(std::stop_token stop, bool immediately);
  // Stops the background tasks and waits for them; `forGood` (the destructor) refuses new ones.
  void stopTasks(bool forGood);
  void loop(std::stop_token cancel, net::AddrPort server);
  // The registration tick: sends (in the relay form in use) and warns as `decision` (the loop's,
  // one per connection) says.
  void registerStep(const net::AddrPort& server, RegistrationDecision& decision);
  void pollNetMap(const std::string& token, std::stop_token cancel);
  // Runs `task` on a thread of its own that the destructor stops and waits for. Called with mu_
  // held; the tasks that have ended are moved to `ended`, to be joined after mu_ is released.
  void spawnLocked(std::function<void(std::stop_token)> task, std::vector<Task>& ended);

  // Network map (engine_netmap.cpp; the decisions are reconcileNetMap's, netmap.cpp).
  // `body` is the map as the server sent it (empty when not at hand): a poll that brings the same
  // body again is answered by sameNetMapAgain.
  // `etag` is the validator the server gave with `body`.
  void applyNetMap(const proto::NetMap& map, std::string body = {}, std::string etag = {});
  // What applying a map leaves to do once mu_ is released, in this order: save the configuration,
  // write the device's batch, give it the broadcast settings, log.
  struct netMapWrites {
    std::optional<Config> config;  // the changed identity to save; none: unchanged
    std::shared_ptr<wgDevice> dev;
    std::string deviceConfig;                        // empty: nothing for the device
    std::optional<wg::BroadcastSettings> broadcast;  // none: unchanged
    std::vector<std::string> notes;
  };
  // The work of applyNetMap under mu_; tasks that have ended go to `ended`.
  netMapWrites applyNetMapLocked(const proto::NetMap& map, std::vector<Task>& ended);
  // True when `body` is that of the map applied last on this connection: applying it again would
  // change nothing but the connection state, which this marks connected again as applying does.
  bool sameNetMapAgain(const std::string& body);
  // Applies a polled map from its text: nothing when it is the last one again (sameNetMapAgain),
  // else its decoded map; an error when the text does not decode.
  Result<void> applyPolledNetMap(std::string body, std::string etag = {});
  // The validator of the map applied last on this connection, to ask with If-None-Match; "" when
  // there is none. sameNetMapTagAgain takes the server's 304 to it: the connection state is marked
  // connected again, as applying the same map would (nothing, if the map changed meanwhile).
  std::string appliedNetMapTag();
  void sameNetMapTagAgain(const std::string& etag);

  // Paths and control messages (engine_paths.cpp; the decisions are PathTable's, paths.cpp).
  void maintainPaths();
  void onControl(ByteView datagram, const net::AddrPort& from);
  void onRegAck(ByteView datagram, const net::AddrPort& from);
  void onProbe(ByteView datagram, const net::AddrPort& from);
  // Local endpoint report, after each successful map refresh (engine_endpoints.cpp).
  void reportEndpoints(const std::string& token, std::stop_token stop = {});
  // The time of the server's latest acknowledgement over UDP; none when it never answered.
  std::optional<Clock::TimePoint> lastAckLocked() const;
  // The HTTPS fallback tunnel, started and stopped as FallbackDecision says, on each registration tick
  // (engine_fallback.cpp).
  void manageTCP(std::stop_token loop);
  // One tunnel attempt, on a thread of its own; schedules the next one.
  void runTCP(std::stop_token loop);
  // One tunnel connection; no error when it ended because `attempt` was cancelled.
  Result<void> tcpSession(std::stop_token attempt, const std::string& server, const std::string& token,
                          const std::shared_ptr<muxBind>& bind);

  Clock::TimePoint now() const { return clock_.now(); }

  friend struct engineTesting;  // tests read and set the state directly (client/testing)

  // Set at creation, then read-only.
  const std::string cfgPath_;              // config.json in the state directory
  const std::string ifName_;               // requested name of the virtual interface
  const uint16_t port_;                    // requested local UDP port; 0 = the system chooses
  std::unique_ptr<net::HttpClient> http_;  // the API client: kRequestLimit per request, our TLS check
  Clock& clock_;
  const EngineOptions options_;
  std::unique_ptr<os::ShellRunner> ownShell_;  // the system runner when none was given
  os::ShellRunner& shell_;
  const std::shared_ptr<engineCounters> counters_ = std::make_shared<engineCounters>();
  // Peers that sent WireGuard data through the relay; noted by the transport, taken by each path
  // pass before it takes mu_ (its own lock is never held with another).
  const std::shared_ptr<heardPeers> heard_ = std::make_shared<heardPeers>();

  std::mutex opMu_;     // the operation lock: held across every membership and connection operation
  std::mutex writeMu_;  // the write lock: orders the saves of config.json and the device's writes
  std::mutex mu_;       // the state lock: guards every field below

  Config cfg_;
  ConnState state_ = ConnState::disconnected;
  std::string lastErr_;                  // last error shown to the user
  net::AddrPort publicEP_;               // this node as the server saw it; invalid: none seen
  Clock::TimePoint regAt_{};             // last registration acknowledgement
  Clock::TimePoint connAt_{};            // when the current connection was completed
  std::string warn_;                     // warning for the user
  FallbackDecision fallback_;            // when the HTTPS fallback tunnel runs
  std::function<void()> tcpCancel_;      // fallback: cancels the running attempt
  std::optional<proto::NetMap> netmap_;  // the last map applied; none while disconnected
  // The server's text of netmap_; empty when unknown. Only reconcileNetMap changes the identity
  // and the peer table between two maps of one connection, so the same text again would make
  // no change to them, the device or the log.
  std::string netmapBody_;
  std::string netmapTag_;  // the server's validator (ETag) of netmapBody_; empty: none
  PathTable paths_;        // the peers, their paths and the probes in flight
  std::string reported_;   // the endpoint list last accepted by the server
  // cancel_, connToken_, done_, dev_, tdev_ and bind_ are set together at the end of a successful
  // connect and cleared together by disconnect: "connected" means cancel_ is present.
  std::optional<std::stop_source> cancel_;  // stops the main loop
  std::string connToken_;                   // the membership (Config.Token) connected with
  std::jthread done_;                       // the main loop; joined = ended
  std::shared_ptr<wgDevice> dev_;           // owns the TUN device and the transport
  wg::Tun* tdev_ = nullptr;                 // owned by dev_
  std::shared_ptr<muxBind> bind_;           // shared with dev_, so tasks may outlive the device
  std::string actualIf_;                    // the interface name the system gave

  std::vector<Task> tasks_;
  bool retrying_ = false;  // the retry task runs
  bool closing_ = false;   // set by the destructor: no new tasks

  // The latest fallback tunnel attempt. Only the main loop (manageTCP, which joins an ended one
  // before starting the next) and the destructor touch it; declared last, so it is joined before
  // anything the attempt uses goes away.
  std::jthread tcpThread_;
};

// Loads (or starts) the configuration in `stateDir`, fills in a missing private key and node name,
// saves it and returns an engine in state "desconectado".
// A default server that does not normalise is "servidor por defecto: …".
Result<std::unique_ptr<Engine>> NewEngine(const std::string& stateDir, const std::string& ifName,
                                          uint16_t port, EngineOptions options = {});

template <class Req, class Resp>
Result<void> Engine::api(const std::string& method, const std::string& path, const std::string& token,
                         const Req* body, Resp* out, std::stop_token stop) {
  std::optional<std::string> text;
  if (body) text = json::encode(*body);
  auto answer = apiCall(method, path, token, std::move(text), stop);
  if (!answer) return answer.error();
  if (!out) return ok();
  return json::decodeInto(*answer, *out);
}

}  // namespace kavo::client
