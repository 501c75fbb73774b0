#include "client/testing/engine_rig.h"

#include <filesystem>
#include <random>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "net/gzip.h"

namespace kavo::client::testing {

namespace fs = std::filesystem;

std::string randomKey() {
  uint8_t key[32];
  (void)crypto::randomBytes(key);
  return base64Encode(key);
}

bool connected(Engine& e) {
  return !e.Status().Interface.empty();
}

bool SteppingClock::sleepFor(Duration d, std::stop_token stop) {
  ++sleeps_;
  return fake_.sleepFor(d, stop);
}

bool SteppingClock::waitForSleeps(int n, std::chrono::milliseconds timeout) {
  return eventually([&] { return sleeps_.load() >= n; }, timeout) && fake_.waitForSleepers(1, timeout);
}

bool SteppingClock::step(Duration d) {
  const int before = sleeps_.load();
  fake_.advance(d);
  return waitForSleeps(before + 1);
}

FakeCoord::FakeCoord(std::string host) {
  net::Router router;
  auto handler = [this](const net::ServerRequest& req) { return serve(req); };
  router.handle("GET", "/api/netmap", handler);
  router.handle("GET", "/api/relay", [this](const net::ServerRequest& req) { return serveRelay(req); });
  for (const char* path : {"/api/join", "/api/leave", "/api/endpoints"}) router.handle("POST", path, handler);
  auto listenAt = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
  if (auto s = net::HttpServer::Listen(listenAt, std::move(router))) http_ = std::move(*s);
  if (auto u = net::UdpSocket::bind(net::AddrPort(net::Addr::v4(127, 0, 0, 1), 0))) udp_ = std::move(*u);
  map_.Network = "oficina";
  map_.Prefix = "10.77.0.0/16";
  map_.DiscoKey = base64Encode(asBytes("clave de sondeo de la red"));
}

FakeCoord::~FakeCoord() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  if (http_) (void)http_->Shutdown(std::chrono::milliseconds(500));
}

uint16_t FakeCoord::httpPort() const {
  return http_->address().port();
}

std::string FakeCoord::url() const {
  const auto& a = http_->address();
  return "http://" + a.toString();
}

net::AddrPort FakeCoord::udpAddr() const {
  return udp_->localAddr();
}

void FakeCoord::setNetMap(proto::NetMap map) {
  std::lock_guard lock(mu_);
  map_ = std::move(map);
}

proto::NetMap FakeCoord::netMap() const {
  std::lock_guard lock(mu_);
  return map_;
}

void FakeCoord::setJoinResponse(proto::JoinResponse resp, const std::string& network) {
  std::lock_guard lock(mu_);
  if (network.empty()) {
    join_ = std::move(resp);
  } else {
    joinFor_[network] = std::move(resp);
  }
}

void FakeCoord::hold(const std::string& path, int n) {
  std::lock_guard lock(mu_);
  gates_[path].toHold += n;
}

void FakeCoord::release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    Gate& gate = gates_[path];
    gate.toHold = 0;
    ++gate.releases;
  }
  changed_.notify_all();
}

bool FakeCoord::waitHeld(const std::string& path, int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return gates_[path].waiting >= n; });
}

void FakeCoord::setAnswer(const std::string& path, std::optional<Answer> answer) {
  std::lock_guard lock(mu_);
  if (answer) {
    overrides_[path] = std::move(*answer);
  } else {
    overrides_.erase(path);
  }
}

std::vector<FakeCoord::Request> FakeCoord::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeCoord::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

std::optional<Bytes> FakeCoord::receiveUdp(std::chrono::milliseconds timeout, net::AddrPort* from) {
  (void)udp_->setReceiveTimeout(timeout);
  Bytes buf(65536);
  auto got = udp_->receiveFrom(buf);
  if (!got) return std::nullopt;
  buf.resize(got->size);
  if (from) *from = got->from;
  return buf;
}

Result<void> FakeCoord::sendUdp(ByteView datagram, const net::AddrPort& to) {
  return udp_->sendTo(datagram, to);
}

net::ServerResponse FakeCoord::serve(const net::ServerRequest& req) {
  std::unique_lock lock(mu_);
  static std::atomic<uint64_t> arrivals{0};
  requests_.push_back({req.method, req.path, req.header("Authorization"), req.header("Content-Type"),
                       req.body, ++arrivals, req.header("If-None-Match"), req.header("Accept-Encoding")});
  net::ServerResponse resp;
  if (auto o = overrides_.find(req.path); o != overrides_.end()) {
    resp.status = o->second.status;
    resp.body = o->second.body;
    if (!o->second.contentEncoding.empty()) resp.headers.set("Content-Encoding", o->second.contentEncoding);
  } else if (req.path == "/api/netmap") {
    proto::NetMap map = map_;
    map.UDPPort = udp_->localAddr().port();
    resp.body = json::encode(map);
    if (validators_) withValidators(req, resp);
  } else if (req.path == "/api/join") {
    auto asked = json::decode<proto::JoinRequest>(req.body);
    auto it = asked ? joinFor_.find(asked->Network) : joinFor_.end();
    proto::JoinResponse join = it != joinFor_.end() ? it->second : join_;
    join.UDPPort = udp_->localAddr().port();
    resp.body = json::encode(join);
  } else {
    resp.body = R"({"ok":true})";
  }
  resp.headers.set("Content-Type", "application/json");
  requests_.back().status = resp.status;
  requests_.back().answerBytes = resp.body.size();

  passGate(lock, req.path);
  return resp;
}

void FakeCoord::setValidators(bool on) {
  std::lock_guard lock(mu_);
  validators_ = on;
}

void FakeCoord::withValidators(const net::ServerRequest& req, net::ServerResponse& resp) {
  const std::string etag = fmt::format("\"{:016x}\"", std::hash<std::string>{}(resp.body));
  resp.headers.set("ETag", etag);
  if (req.header("If-None-Match") == etag) {
    resp.status = 304;
    resp.body.clear();
  } else if (net::acceptsGzip(req.header("Accept-Encoding"))) {
    resp.body = net::gzipCompress(resp.body);
    resp.headers.set("Content-Encoding", "gzip");
  }
}

void FakeCoord::passGate(std::unique_lock<std::mutex>& lock, const std::string& path) {
  Gate& gate = gates_[path];
  if (gate.toHold <= 0) return;
  --gate.toHold;
  ++gate.waiting;
  changed_.notify_all();
  const uint64_t released = gate.releases;
  changed_.wait(lock, [&] { return gate.releases != released || closing_; });
  --gate.waiting;
}

net::ServerResponse FakeCoord::serveRelay(const net::ServerRequest& req) {
  std::unique_lock lock(mu_);
  relayRequests_.push_back({req, relayClock_ ? relayClock_->now() : Clock::TimePoint{}});
  changed_.notify_all();
  passGate(lock, req.path);
  net::ServerResponse resp;
  if (auto o = overrides_.find(req.path); o != overrides_.end()) {
    resp.status = o->second.status;
    resp.body = o->second.body;
  } else if (closing_) {
    resp.status = 503;  // a request held until the server went away
  } else if (!acceptRelay_) {
    resp.status = 404;
    resp.body = "404 page not found\n";
  } else {
    resp.status = 101;
    resp.headers.set("Connection", "Upgrade");
    resp.headers.set("Upgrade", "kavo-relay");
    resp.onUpgrade = [accepted = relayConns_](std::unique_ptr<net::UpgradedConn> c) {
      {
        std::lock_guard lock(accepted->mu);
        accepted->conns.push_back(std::move(c));
      }
      accepted->added.notify_all();
    };
  }
  return resp;
}

void FakeCoord::acceptRelay(bool accept) {
  std::lock_guard lock(mu_);
  acceptRelay_ = accept;
}

void FakeCoord::stampRelay(const Clock* clock) {
  std::lock_guard lock(mu_);
  relayClock_ = clock;
}

std::vector<FakeCoord::RelayRequest> FakeCoord::relayRequests() const {
  std::lock_guard lock(mu_);
  return relayRequests_;
}

int FakeCoord::relayCount() const {
  std::lock_guard lock(mu_);
  return int(relayRequests_.size());
}

std::unique_ptr<net::UpgradedConn> FakeCoord::relayConn(std::chrono::milliseconds timeout) {
  RelayConns& accepted = *relayConns_;
  std::unique_lock lock(accepted.mu);
  if (!accepted.added.wait_for(lock, timeout, [&] { return !accepted.conns.empty(); })) return nullptr;
  auto c = std::move(accepted.conns.front());
  accepted.conns.erase(accepted.conns.begin());
  return c;
}

TransportDevice::TransportDevice(std::unique_ptr<wg::Tun> tun, std::unique_ptr<wg::Bind> bind)
    : tun_(std::move(tun)), bind_(std::move(bind)) {}

TransportDevice::~TransportDevice() {
  (void)Close();
}

Result<void> TransportDevice::Up() {
  auto opened = bind_->Open(0);
  if (!opened) return opened.error();
  // The UDP receive function is of either kind (runs where the kernel coalesces); the tunnel's
  // comes last.
  wg::ReceiveFunc udp = opened->receivers.size() > 1 ? opened->receivers.front() : nullptr;
  wg::RunReceiveFunc udpRuns = opened->runReceivers.empty() ? nullptr : opened->runReceivers.front();
  {
    std::lock_guard lock(mu_);
    opened_ = std::move(*opened);
  }
  udpReceive_ = std::jthread([udp, udpRuns, batch = bind_->BatchSize()] {
    std::vector<Bytes> storage(batch, Bytes(65536));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(batch), segments(batch);
    std::vector<wg::EndpointPtr> eps(batch);
    while (udpRuns ? bool(udpRuns(bufs, sizes, segments, eps)) : bool(udp(bufs, sizes, eps))) {
    }
  });
  return ok();
}

Result<void> TransportDevice::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ok();
    closed_ = true;
  }
  auto r = bind_->Close();  // ends the receive thread
  if (udpReceive_.joinable()) udpReceive_.join();
  if (tun_) (void)tun_->Close();
  return r;
}

uint16_t TransportDevice::port() const {
  std::lock_guard lock(mu_);
  return opened_.port;
}

Result<void> TransportDevice::send(ByteView datagram, const wg::Endpoint& to) {
  const std::span<const uint8_t> one[] = {datagram};
  return bind_->Send(one, to);
}

Result<std::pair<Bytes, std::string>> TransportDevice::receiveTunnel() {
  wg::ReceiveFunc tunnel;
  {
    std::lock_guard lock(mu_);
    tunnel = opened_.receivers.back();
  }
  Bytes got(65536);
  std::span<uint8_t> bufs[1] = {got};
  size_t sizes[1] = {};
  wg::EndpointPtr eps[1];
  auto n = tunnel(bufs, sizes, eps);
  if (!n) return n.error();
  got.resize(sizes[0]);
  return std::pair{std::move(got), eps[0] ? eps[0]->DstToString() : std::string()};
}

Result<void> RecordingDevice::IpcSet(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    batches_.emplace_back(text);
    if (fail_) return *fail_;
  }
  return inner_ ? inner_->IpcSet(text) : ok();
}

Result<std::string> RecordingDevice::IpcGet() {
  {
    std::lock_guard lock(mu_);
    if (failGet_) return *failGet_;
    if (dump_ || !inner_) return dump_.value_or("");
  }
  return inner_->IpcGet();
}

Result<void> RecordingDevice::Up() {
  return inner_ ? inner_->Up() : ok();
}

Result<void> RecordingDevice::Close() {
  closed_ = true;
  return inner_ ? inner_->Close() : ok();
}

void RecordingDevice::SetBroadcast(wg::BroadcastSettings settings) {
  {
    std::lock_guard lock(mu_);
    broadcast_ = settings;
  }
  if (inner_) inner_->SetBroadcast(std::move(settings));
}

wg::BroadcastCounts RecordingDevice::Broadcasts() {
  return inner_ ? inner_->Broadcasts() : wg::BroadcastCounts{};
}

std::vector<std::string> RecordingDevice::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

std::optional<wg::BroadcastSettings> RecordingDevice::broadcast() const {
  std::lock_guard lock(mu_);
  return broadcast_;
}

void RecordingDevice::setDump(std::string dump) {
  std::lock_guard lock(mu_);
  dump_ = std::move(dump);
}

void RecordingDevice::failIpcSet(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

void RecordingDevice::failIpcGet(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  failGet_ = std::move(err);
}

EngineRig::EngineRig() {
  static std::atomic<int> serial{0};
  dir_ = (fs::temp_directory_path() /
          fmt::format("kavo-engine-{}-{}", std::random_device{}(), serial.fetch_add(1)))
             .string();
}

EngineRig::~EngineRig() {
  engine_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void EngineRig::writeConfig(const Config& cfg) {
  (void)saveConfig(configPath(dir_), cfg);
}

Config EngineRig::joinedConfig(const FakeCoord& coord, uint32_t nodeId, std::string ip) {
  Config cfg;
  cfg.Server = coord.url();
  cfg.PrivateKey = *genKey();
  cfg.Name = fmt::format("nodo{}", nodeId);
  cfg.Network = "oficina";
  uint8_t token[16];
  (void)crypto::randomBytes(token);
  cfg.Token = hexEncode(token);
  cfg.NodeID = nodeId;
  cfg.IP = std::move(ip);
  return cfg;
}

Config EngineRig::unreachedConfig(std::string name) {
  Config cfg;
  cfg.Server = "https://coord.example";
  cfg.Name = std::move(name);
  cfg.Network = "oficina";
  cfg.IP = "10.77.0.1";
  cfg.Token = std::string(32, '0');
  return cfg;
}

Result<void> EngineRig::make(EngineOptions options, std::string ifName, uint16_t port) {
  if (!options.createTun) {
    options.createTun = [this](const std::string& name, int mtu) -> Result<std::unique_ptr<wg::Tun>> {
      std::lock_guard lock(mu_);
      if (tunError_) return *tunError_;
      auto channel = std::make_shared<wg::testing::TunChannel>();
      tuns_.push_back(channel);
      return std::unique_ptr<wg::Tun>(std::make_unique<wg::testing::ChannelTun>(channel, mtu, name));
    };
  }
  if (!options.createDevice) {
    options.createDevice = [this, devOptions = options.device](std::unique_ptr<wg::Tun> tun,
                                                               std::unique_ptr<wg::Bind> bind) {
      auto dev = std::make_shared<RecordingDevice>(newWgDevice(std::move(tun), std::move(bind), devOptions));
      std::lock_guard lock(mu_);
      devices_.push_back(dev);
      return std::shared_ptr<wgDevice>(dev);
    };
  }
  if (!options.shell) options.shell = &shell;
  if (!options.hostName) options.hostName = [] { return std::string("equipo-de-pruebas"); };
  auto e = NewEngine(dir_, ifName, port, std::move(options));
  if (!e) return e.error();
  engine_ = std::move(*e);
  return ok();
}

Result<Config> EngineRig::savedConfig() const {
  return loadConfig(configPath(dir_));
}

int EngineRig::tunsMade() const {
  std::lock_guard lock(mu_);
  return int(tuns_.size());
}

std::shared_ptr<wg::testing::TunChannel> EngineRig::tun(size_t i) const {
  std::lock_guard lock(mu_);
  return i < tuns_.size() ? tuns_[i] : nullptr;
}

std::shared_ptr<RecordingDevice> EngineRig::device(size_t i) const {
  std::lock_guard lock(mu_);
  return i < devices_.size() ? devices_[i] : nullptr;
}

void EngineRig::failTun(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  tunError_ = std::move(err);
}

}  // namespace kavo::client::testing
