// The engine's lifecycle: creation, the request routine for the coordination server's API,
// connecting, the main loop, disconnecting, the retry at start and the reconnect.

#include "client/engine.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "client/ifconfig.h"
#include "client/muxbind.h"
#include "client/registration_decision.h"
#include "client/shared_bind.h"
#include "net/http_client.h"
#include "net/resolve.h"
#include "os/host.h"
#include "os/shell.h"
#include "os/tun.h"
#include "proto/control.h"
#include "proto/normserver.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 10s;
constexpr auto kLookupLimit = 5s;  // the server's UDP address, looked up under the operation lock
// What the node reads of an answer, decoded: a map of a full network (5,000 members) with long
// names fits, and a hostile server cannot make the node hold more.
constexpr size_t kMaxAnswerBytes = 8 << 20;
// The main loop's three periodic timers.
constexpr auto kRegistrationTick = 1s;  // registration and fallback decision
constexpr auto kPathsTick = 2s;         // path maintenance
constexpr auto kNetMapTick = 3s;        // network map and endpoint report

// The TUN device message adds what a Windows user must check besides the rights.
constexpr const char* kTunHint = kWindows ? " y wintun.dll junto a kavo.exe" : "";

std::string defaultHostName() {
  auto name = os::hostName();
  return name ? *name : std::string();
}

class realDevice final : public wgDevice {
 public:
  realDevice(std::unique_ptr<wg::Tun> tun, std::unique_ptr<wg::Bind> bind, const wg::DeviceOptions& options)
      : dev_(std::move(tun), std::move(bind), log::Logger("wg: ", log::Level::error), options) {}
  Result<void> IpcSet(std::string_view text) override { return dev_.IpcSet(text); }
  Result<std::string> IpcGet() override { return dev_.IpcGet(); }
  Result<void> Up() override { return dev_.Up(); }
  Result<void> Close() override { return dev_.Close(); }
  void SetBroadcast(wg::BroadcastSettings settings) override { dev_.SetBroadcast(std::move(settings)); }
  wg::BroadcastCounts Broadcasts() override { return dev_.Broadcasts(); }

 private:
  wg::Device dev_;
};

// The host of a normalised server address "scheme://host[:port][/path]", without brackets.
Result<std::string> serverHost(std::string_view server) {
  size_t scheme = server.find("://");
  if (scheme == std::string_view::npos) return errorf("dirección de servidor no válida: {}", quote(server));
  std::string_view authority = server.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1)
      return errorf("dirección de servidor no válida: {}", quote(server));
    return std::string(authority.substr(1, close - 1));
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return errorf("dirección de servidor no válida: {}", quote(server));
  return std::string(host);
}

// The server's UDP address: the first IPv4 address of its host and the map's port. The lookup
// gives up after a few seconds or when `stop` fires, since the operation lock is held meanwhile.
Result<net::AddrPort> serverUdpAddr(const std::string& host, int udpPort, std::stop_token stop) {
  auto port = net::parsePort(std::to_string(udpPort));
  if (!port) return port.error();
  auto addrs = net::resolveHost(host, net::Family::v4, net::deadlineAfter(kLookupLimit), stop);
  if (!addrs) return addrs.error();
  return net::AddrPort(addrs->front(), *port);
}

// Gives the device this node's private key and port and brings it up; the caller closes it on
// failure.
Result<void> startDevice(wgDevice& dev, const std::string& privateKey, uint16_t port) {
  auto privateHex = b64ToHex(privateKey);
  if (!privateHex) return errorf("wireguard: {}", privateHex.error());
  if (auto r = dev.IpcSet(fmt::format("private_key={}\nlisten_port={}\n", *privateHex, port)); !r)
    return errorf("wireguard: {}", r.error());
  if (auto r = dev.Up(); !r) return errorf("wireguard: {}", r.error());
  return ok();
}

// The warning while the server acknowledges no registration. While its HTTPS API answers, the
// silence points at a firewall on the way; while the API fails too (and the status shows why),
// the server itself is not answering, and the firewall is not what the evidence shows.
std::string silentUdpWarning(uint16_t port, bool apiAnswers) {
  return fmt::format(
      "El servidor no responde por UDP (puerto {}){}. Mientras tanto no hay conexión con los demás equipos.",
      port, apiAnswers ? ": revisa el cortafuegos del servidor y de este equipo" : "");
}

bool isUnauthorized(const Error& err) {
  const auto* api = errorAs<proto::apiErr>(err);
  return api && api->code == 401;
}

// The next time a periodic timer falls due after `now`: ticks missed while the loop was busy are
// dropped, so at most one is served late.
Clock::TimePoint nextTick(Clock::TimePoint due, Clock::Duration period, Clock::TimePoint now) {
  while (due <= now) due += period;
  return due;
}

EngineOptions withDefaults(EngineOptions o) {
  if (!o.createTun) o.createTun = os::createTun;
  if (!o.createDevice) {
    o.createDevice = [options = o.device](std::unique_ptr<wg::Tun> tun, std::unique_ptr<wg::Bind> bind) {
      return newWgDevice(std::move(tun), std::move(bind), options);
    };
  }
  if (!o.hostName) o.hostName = defaultHostName;
  if (o.defaultServer.empty()) o.defaultServer = kBuiltInServer;
  return o;
}

}  // namespace

std::shared_ptr<wgDevice> newWgDevice(std::unique_ptr<wg::Tun> tun, std::unique_ptr<wg::Bind> bind,
                                      const wg::DeviceOptions& options) {
  return std::make_shared<realDevice>(std::move(tun), std::move(bind), options);
}

Result<std::unique_ptr<Engine>> NewEngine(const std::string& stateDir, const std::string& ifName,
                                          uint16_t port, EngineOptions options) {
  options = withDefaults(std::move(options));
  auto server = proto::normServer(options.defaultServer);
  if (!server) return errorf("servidor por defecto: {}", server.error());
  options.defaultServer = *server;
  const std::string path = configPath(stateDir);
  auto cfg = loadConfig(path);
  if (!cfg) return errorf("configuración: {}", cfg.error());
  if (cfg->PrivateKey.empty()) {
    auto key = genKey();
    if (!key) return key.error();
    cfg->PrivateKey = *key;
  }
  if (cfg->Name.empty()) cfg->Name = options.hostName();
  if (auto saved = saveConfig(path, *cfg); !saved)
    return errorf("no se puede guardar {} (¿ejecutas como administrador?): {}", path, saved.error());
  return std::make_unique<Engine>(path, std::move(*cfg), ifName, port, std::move(options));
}

Engine::Engine(std::string cfgPath, Config cfg, std::string ifName, uint16_t port, EngineOptions options)
    : cfgPath_(std::move(cfgPath)),
      ifName_(std::move(ifName)),
      port_(port),
      clock_(options.clock ? *options.clock : systemClock()),
      options_(withDefaults(std::move(options))),
      ownShell_(options_.shell ? nullptr : std::make_unique<os::SystemShellRunner>()),
      shell_(options_.shell ? *options_.shell : *ownShell_),
      cfg_(std::move(cfg)) {
  // The platform's certificate check is replaced by verifyWithFallback (the client's default).
  net::HttpClientOptions http;
  http.requestTimeout = kRequestLimit;
  http.maxBodyBytes = kMaxAnswerBytes;
  http.overLimit = net::BodyOverLimit::truncate;
  http.tolerateBodyErrors = true;
  http.acceptGzip = true;
  http_ = std::make_unique<net::HttpClient>(std::move(http));
}

Engine::~Engine() {
  stopTasks(true);
  std::lock_guard op(opMu_);
  disconnect();
}

void Engine::stopTasks(bool forGood) {
  // Tasks take mu_ themselves, so they are stopped and joined without holding it.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closing_ = closing_ || forGood;
    tasks = std::move(tasks_);
    retrying_ = false;  // a stopped retry task ends without touching it
  }
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();
}

void Engine::spawnLocked(std::function<void(std::stop_token)> task, std::vector<Task>& ended) {
  if (closing_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->finished->load()) {
      ++it;
      continue;
    }
    ended.push_back(std::move(*it));
    it = tasks_.erase(it);
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([task = std::move(task), finished](std::stop_token stop) {
    task(stop);
    finished->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(finished)});
}

void Engine::Start() {
  startRetry(true);
}

void Engine::Close() {
  // A retry or reconnect in flight is cut short rather than waited for.
  stopTasks(false);
  std::lock_guard op(opMu_);
  disconnect();
}

void Engine::startRetry(bool immediately) {
  std::vector<Task> ended;  // joined once the lock is released
  std::lock_guard lock(mu_);
  if (cfg_.Token.empty() || cancel_ || retrying_ || closing_) return;
  retrying_ = true;
  spawnLocked([this, immediately](std::stop_token stop) { retry(stop, immediately); }, ended);
}

// Every attempt runs under the operation lock, so it never overlaps a join, a leave or a
// reconnect, and it connects whatever membership the configuration holds by then.
void Engine::retry(std::stop_token stop, bool immediately) {
  for (bool first = true;; first = false) {
    if (!(first && immediately) && !clock_.sleepFor(options_.retryEvery, stop)) return;
    std::lock_guard op(opMu_);
    if (stop.stop_requested()) return;  // stopped while waiting for the lock
    {
      std::lock_guard lock(mu_);
      if (cfg_.Token.empty() || cancel_) {  // left the network, or someone else connected
        retrying_ = false;
        return;
      }
    }
    auto r = connect(stop);
    if (stop.stop_requested()) return;  // closed meanwhile
    if (r) {
      std::lock_guard lock(mu_);
      retrying_ = false;
      return;
    }
    setErr(r.error());
  }
}

void Engine::setErr(const Error& err) {
  log::printf("error: {}", err);
  std::lock_guard lock(mu_);
  state_ = ConnState::error;
  lastErr_ = err.message();
}

Result<net::HttpResponse> Engine::apiSend(const std::string& method, const std::string& path,
                                          const std::string& token, std::optional<std::string> body,
                                          std::stop_token stop, const headerList& headers) {
  net::HttpRequest req;
  {
    std::lock_guard lock(mu_);
    req.url = cfg_.Server + path;
  }
  req.method = method;
  req.headers.set("Content-Type", "application/json");
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  for (const auto& [name, value] : headers) req.headers.set(std::string(name), std::string(value));
  if (body) req.body = std::move(*body);

  auto answer = http_->send(req, stop);
  if (!answer) return errorf("no se puede contactar con el servidor: {}", answer.error());
  if (answer->status == 200 && answer->bodyTruncated)
    return errorf("la respuesta del servidor supera el límite de {} bytes", kMaxAnswerBytes);
  return answer;
}

Result<std::string> Engine::apiCall(const std::string& method, const std::string& path,
                                    const std::string& token, std::optional<std::string> body,
                                    std::stop_token stop, const headerList& headers) {
  auto answer = apiSend(method, path, token, std::move(body), stop, headers);
  if (!answer) return answer.error();
  if (answer->status == 200) return std::move(answer->body);
  return proto::apiErrFromAnswer(answer->status, answer->reason, answer->body);
}

Result<std::optional<Engine::FetchedNetMap>> Engine::fetchNetMap(const std::string& token,
                                                                 const std::string& etag,
                                                                 std::stop_token stop, headerList headers) {
  if (!etag.empty()) headers.emplace_back("If-None-Match", etag);
  auto answer = apiSend("GET", "/api/netmap", token, std::nullopt, stop, headers);
  if (!answer) return answer.error();
  if (answer->status == 304 && !etag.empty()) return std::nullopt;
  if (answer->status != 200) return proto::apiErrFromAnswer(answer->status, answer->reason, answer->body);
  return FetchedNetMap{std::move(answer->body), answer->headers.get("ETag")};
}

Result<void> Engine::connect(std::stop_token stop) {
  bool replace = false;
  {
    std::lock_guard lock(mu_);
    if (cancel_ && connToken_ == cfg_.Token) return ok();
    replace = cancel_.has_value();
  }
  if (replace) disconnect();  // connected for another membership: this one takes its place
  Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
    state_ = ConnState::connecting;
    lastErr_.clear();
  }

  auto host = serverHost(cfg.Server);
  if (!host) return host.error();

  // Each connection asks for a relay session of its own, so that its counters may start from 0.
  auto fetched = fetchNetMap(cfg.Token, "", stop, {{proto::kRelaySessionHeader, "new"}});
  if (!fetched) {
    if (isUnauthorized(fetched.error())) return Error(kMembershipGone);
    return fetched.error();
  }
  proto::NetMap map;
  if (auto r = json::decodeInto((*fetched)->body, map); !r) return r.error();

  auto serverAddr = serverUdpAddr(*host, map.UDPPort, stop);
  if (!serverAddr) return errorf("resolviendo el servidor: {}", serverAddr.error());

  auto token = hexToken(cfg.Token);
  if (!token) return Error("token no válido");
  auto disco = base64Decode(map.DiscoKey);
  if (!disco) return Error("clave de red no válida");
  auto ip = net::Addr::parse(cfg.IP);
  if (!ip) return Error("IP virtual no válida");
  auto prefix = net::Prefix::parse(map.Prefix);
  if (!prefix) return Error("prefijo no válido");

  auto tun = options_.createTun(ifName_, kTunMTU);
  if (!tun)
    return errorf("no se pudo crear la interfaz virtual (¿permisos de administrador{}?): {}", kTunHint,
                  tun.error());
  wg::Tun* tdev = tun->get();
  auto name = tdev->Name();
  const std::string actualIf = name ? *name : ifName_;
  if (auto r = configureInterface(shell_, {actualIf, *ip, *prefix, kTunMTU}, kNativeIfconfig, clock_); !r) {
    (void)tdev->Close();
    return errorf("configurando {}: {}", actualIf, r.error());
  }

  std::shared_ptr<muxBind> bind = newMuxBind(port_, [this](ByteView msg, const net::AddrPort& from) {
    if (options_.relayOnly && proto::IsProbe(msg)) return;
    onControl(msg, from);
  });
  bind->setServer(*serverAddr, *token);
  bind->countInto(counters_);
  bind->noteHeardInto(heard_);
  auto dev = options_.createDevice(std::move(*tun), std::make_unique<sharedBind>(bind));
  if (auto r = startDevice(*dev, cfg.PrivateKey, port_); !r) {
    (void)dev->Close();  // also closes the TUN device and the transport
    return r.error();
  }

  std::stop_source cancel;
  {
    std::lock_guard lock(mu_);
    dev_ = dev;
    tdev_ = tdev;
    bind_ = bind;
    actualIf_ = actualIf;
    cancel_ = cancel;
    connToken_ = cfg.Token;
    paths_.reset(std::move(*disco));
    reported_.clear();
    publicEP_ = {};
    connAt_ = now();
    warn_.clear();
    fallback_.reset();
  }
  log::printf("conectado a {} como {} ({}), interfaz {}, puerto UDP {}", quote(map.Network), cfg.IP, cfg.Name,
              actualIf, bind->localPort());
  applyNetMap(map, std::move((*fetched)->body), std::move((*fetched)->etag));
  if (options_.onDevice) options_.onDevice(actualIf);

  std::jthread loopThread([this, stop = cancel.get_token(), server = *serverAddr] { loop(stop, server); });
  std::lock_guard lock(mu_);
  done_ = std::move(loopThread);
  return ok();
}

void Engine::disconnect() {
  if (options_.onDevice) options_.onDevice("");
  std::optional<std::stop_source> cancel;
  std::jthread done;
  std::shared_ptr<wgDevice> dev;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(cancel_, std::nullopt);
    connToken_.clear();
    done = std::move(done_);
    dev = std::exchange(dev_, nullptr);
    tdev_ = nullptr;
    bind_.reset();
    netmap_.reset();
    netmapBody_.clear();
    netmapTag_.clear();
    paths_.peers().clear();
    if (state_ != ConnState::error) state_ = ConnState::disconnected;
  }
  if (cancel) {
    cancel->request_stop();
    if (done.joinable()) done.join();
  }
  if (dev) (void)dev->Close();
}

void Engine::reconnect(const std::string& token, std::stop_token stop) {
  std::lock_guard op(opMu_);
  if (stop.stop_requested()) return;  // closed while waiting for the lock
  {
    std::lock_guard lock(mu_);
    // A join, a leave or a close that came first has taken care of the connection already.
    if (!cancel_ || connToken_ != token) return;
  }
  disconnect();
  auto r = connect(stop);
  if (r || stop.stop_requested()) return;
  setErr(r.error());
  startRetry(false);
}

void Engine::loop(std::stop_token cancel, net::AddrPort server) {
  std::string hexToken;
  {
    std::lock_guard lock(mu_);
    hexToken = cfg_.Token;
  }
  const auto start = now();
  Clock::TimePoint dueRegistration = start + kRegistrationTick, duePaths = start + kPathsTick,
                   dueNetMap = start + kNetMapTick;
  RegistrationDecision registering;
  while (!cancel.stop_requested()) {
    const auto wake = std::min({dueRegistration, duePaths, dueNetMap});
    const auto t = now();
    if (wake > t && !clock_.sleepFor(wake - t, cancel)) break;
    if (cancel.stop_requested()) break;
    if (now() >= duePaths) {
      maintainPaths();
      duePaths = nextTick(duePaths, kPathsTick, now());
    }
    if (now() >= dueNetMap) {
      pollNetMap(hexToken, cancel);
      dueNetMap = nextTick(dueNetMap, kNetMapTick, now());
    }
    if (now() >= dueRegistration) {
      registerStep(server, registering);
      manageTCP(cancel);
      dueRegistration = nextTick(dueRegistration, kRegistrationTick, now());
    }
  }
}

void Engine::pollNetMap(const std::string& token, std::stop_token cancel) {
  // Most polls find the map unchanged: the server answers 304 to the validator of the last one
  // applied, or (a server without validators) sends its text again byte for byte, which is neither
  // decoded nor reconciled again. Most others differ only before the peers (applyPolledNetMap).
  auto fetched = [&]() -> Result<void> {
    const std::string etag = appliedNetMapTag();
    auto got = fetchNetMap(token, etag, cancel);
    if (!got) return got.error();
    if (!*got) {
      sameNetMapTagAgain(etag);
      return ok();
    }
    return applyPolledNetMap(std::move((*got)->body), std::move((*got)->etag));
  };
  auto r = fetched();
  if (r) {
    reportEndpoints(token, cancel);
    return;
  }
  if (cancel.stop_requested()) return;  // the request was cut short by disconnect
  std::lock_guard lock(mu_);
  if (isUnauthorized(r.error())) {
    state_ = ConnState::error;
    lastErr_ = kMembershipGone;
  } else {
    lastErr_ = r.error().message();
  }
}

void Engine::registerStep(const net::AddrPort& server, RegistrationDecision& decision) {
  std::shared_ptr<muxBind> bind;
  RegistrationDecision::Action action;
  {
    std::lock_guard lock(mu_);
    bind = bind_;
    action = decision.decide(now(), connAt_, lastAckLocked());
    if (action.warnSilent) warn_ = silentUdpWarning(server.port(), lastErr_.empty());
  }
  if (bind && action.send) (void)bind->sendRaw(bind->relay()->registration(), server);
}

}  // namespace kavo::client
