// The device's configuration: applying configuration text, the dump, going up and closing.

#include <algorithm>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "wg/core.h"
#include "wg/peer.h"
#include "wg/uapi.h"

namespace kavo::wg {
namespace {

bool isZero(const Key32& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

// The lines after "public_key=" until the next one or the end.
struct PeerSection {
  Key32 key{};
  std::shared_ptr<Peer> peer;  // null until it exists
  bool skip = false;           // removed, our own key, or update_only for a peer that does not exist
};

}  // namespace

std::shared_ptr<Peer> Core::createPeer(const Key32& publicKey) {
  auto peer = std::make_shared<Peer>(*this, publicKey);
  peers.emplace(publicKey, peer);
  return peer;
}

void Core::removePeer(const Key32& publicKey) {
  std::shared_ptr<Peer> gone;
  {
    std::unique_lock lock(peersMu);
    auto it = peers.find(publicKey);
    if (it == peers.end()) return;
    gone = std::move(it->second);
    peers.erase(it);
    allowed.removeOwner(gone.get());
  }
  gone->stop();
}

void Core::removeAllPeers() {
  std::map<Key32, std::shared_ptr<Peer>> gone;
  {
    std::unique_lock lock(peersMu);
    gone.swap(peers);
    for (auto& [key, peer] : gone) allowed.removeOwner(peer.get());
  }
  for (auto& [key, peer] : gone) peer->stop();
}

Result<void> Core::setPrivateKey(const Key32& key) {
  Identity next;
  if (!isZero(key)) {
    auto id = Identity::fromPrivate(key);
    if (!id) return ipcError(kIpcErrorInvalid, "valor inválido para private_key");
    next = *id;
  }
  std::shared_ptr<Peer> self;
  {
    std::unique_lock lock(peersMu);
    if (next.valid == identity.valid && next.privateKey == identity.privateKey) return ok();
    identity = next;
    cookieChecker.setIdentity(identity);
    // A peer with our own public key makes no sense: it goes.
    if (auto it = peers.find(identity.publicKey); identity.valid && it != peers.end()) {
      self = std::move(it->second);
      peers.erase(it);
      allowed.removeOwner(self.get());
    }
    for (auto& [k, peer] : peers) peer->setIdentity();
  }
  if (self) self->stop();
  crypto::wipe(next.privateKey);
  return ok();
}

Result<uint16_t> Core::openBind(uint16_t port) {
  auto opened = bind->Open(port);
  if (!opened) return opened.error();
  if (fwmark_ != 0) {
    if (auto r = bind->SetMark(fwmark_); !r) logError(fmt::format("marca de paquetes: {}", r.error()));
  }
  const uint16_t bound = opened->port;
  startReceivers(std::move(*opened));
  return bound;
}

Result<void> Core::setListenPort(uint16_t port) {
  const uint16_t previous = listenPort_;
  listenPort_ = port;
  if (!up_ || (port != 0 && port == boundPort_)) return ok();
  stopReceivers();
  auto bound = openBind(port);
  if (!bound) {
    // Keep the device reachable on the port it had.
    listenPort_ = previous;
    if (auto again = openBind(boundPort_)) boundPort_ = *again;
    return ipcError(kIpcErrorPortInUse,
                    fmt::format("no se puede escuchar en el puerto {}: {}", port, bound.error()));
  }
  boundPort_ = *bound;
  return ok();
}

Result<void> Core::setFwmark(uint32_t mark) {
  fwmark_ = mark;
  if (!up_) return ok();
  if (auto r = bind->SetMark(mark); !r)
    return ipcError(kIpcErrorIO, fmt::format("marca de paquetes: {}", r.error()));
  return ok();
}

// One IpcSet call's progress: the peer section being read, and the peers to greet once every line
// is applied.
struct Core::IpcSetRun {
  std::optional<PeerSection> section;        // none before the first "public_key=" line
  std::vector<std::shared_ptr<Peer>> greet;  // peers whose persistent keepalive just started
};

Result<void> Core::ipcSet(std::string_view text) {
  std::lock_guard lock(configMu_);
  if (closed_) return ipcError(kIpcErrorIO, "dispositivo cerrado");

  // The lines before a bad one stay applied, and the section being read still makes its peer.
  IpcSetRun run;
  Result<void> result = ok();
  for (std::string_view rest = text; !rest.empty() && result;) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.empty()) result = ipcSetLine(run, line);
  }
  if (run.section) ensureSectionPeer(run);
  // From the timer thread: a handshake per new peer is costly, and the caller may hold locks of
  // its own that must not wait for the network.
  for (auto& peer : run.greet) peer->keepaliveSoon();
  return result;
}

Result<void> Core::ipcSetLine(IpcSetRun& run, std::string_view text) {
  auto line = splitIpcLine(text);
  if (!line) return line.error();
  if (line->key == "public_key") {
    auto key = parseIpcKey(*line);
    if (!key) return key.error();
    startPeerSection(run, *key);
    return ok();
  }
  if (!run.section) return ipcSetDeviceLine(*line);
  return ipcSetPeerLine(run, *line);
}

void Core::startPeerSection(IpcSetRun& run, const Key32& key) {
  if (run.section) ensureSectionPeer(run);
  auto& sec = run.section.emplace();
  sec.key = key;
  std::shared_lock lock(peersMu);
  // Our own key names no peer: its section is read but changes nothing.
  sec.skip = identity.valid && key == identity.publicKey;
  if (auto it = peers.find(key); it != peers.end()) sec.peer = it->second;
}

// A peer section creates its peer at its first applied line, or at its end when it has none.
void Core::ensureSectionPeer(IpcSetRun& run) {
  auto& sec = *run.section;
  if (sec.peer || sec.skip) return;
  std::unique_lock lock(peersMu);
  auto it = peers.find(sec.key);
  sec.peer = it != peers.end() ? it->second : createPeer(sec.key);
}

Result<void> Core::ipcSetDeviceLine(const IpcLine& line) {
  const auto& key = line.key;
  if (key == "private_key") {
    auto k = parseIpcKey(line);
    if (!k) return k.error();
    auto r = setPrivateKey(*k);
    crypto::wipe(*k);
    return r;
  }
  if (key == "listen_port") {
    auto n = parseIpcNumber(line, 65535);
    if (!n) return n.error();
    return setListenPort(uint16_t(*n));
  }
  if (key == "fwmark") {
    auto n = parseIpcNumber(line, UINT32_MAX);
    if (!n) return n.error();
    return setFwmark(uint32_t(*n));
  }
  if (key == "replace_peers") {
    if (auto r = parseIpcTrue(line); !r) return r;
    removeAllPeers();
    return ok();
  }
  return ipcError(kIpcErrorInvalid, fmt::format("clave de configuración desconocida: {}", quote(key)));
}

Result<void> Core::ipcSetPeerLine(IpcSetRun& run, const IpcLine& line) {
  auto& sec = *run.section;
  const auto& key = line.key;
  if (key == "update_only") {
    if (auto r = parseIpcTrue(line); !r) return r;
    if (!sec.peer) sec.skip = true;
    return ok();
  }
  if (key == "remove") {
    if (auto r = parseIpcTrue(line); !r) return r;
    if (!sec.skip) removePeer(sec.key);
    sec.peer.reset();
    sec.skip = true;
    return ok();
  }
  if (key == "preshared_key") {
    auto k = parseIpcKey(line);
    if (!k) return k.error();
    ensureSectionPeer(run);
    if (sec.peer) sec.peer->setPresharedKey(*k);
    crypto::wipe(*k);
    return ok();
  }
  if (key == "endpoint") {
    auto ep = bind->ParseEndpoint(line.value);
    if (!ep) return ipcError(kIpcErrorInvalid, fmt::format("valor inválido para endpoint: {}", ep.error()));
    ensureSectionPeer(run);
    if (sec.peer) sec.peer->setEndpoint(std::move(*ep));
    return ok();
  }
  if (key == "persistent_keepalive_interval") {
    auto n = parseIpcNumber(line, 65535);
    if (!n) return n.error();
    ensureSectionPeer(run);
    if (!sec.peer) return ok();
    const bool wasOff = sec.peer->persistentKeepalive() == 0;
    sec.peer->setPersistentKeepalive(uint16_t(*n));
    if (wasOff && *n > 0 && up_) run.greet.push_back(sec.peer);
    return ok();
  }
  if (key == "replace_allowed_ips") {
    if (auto r = parseIpcTrue(line); !r) return r;
    ensureSectionPeer(run);
    if (!sec.peer) return ok();
    std::unique_lock lock(peersMu);
    allowed.removeOwner(sec.peer.get());
    return ok();
  }
  if (key == "allowed_ip") {
    auto prefix = parseIpcPrefix(line);
    if (!prefix) return prefix.error();
    ensureSectionPeer(run);
    if (!sec.peer) return ok();
    std::unique_lock lock(peersMu);
    if (sec.peer->alive()) allowed.insert(*prefix, sec.peer.get());
    return ok();
  }
  if (key == "protocol_version") {
    if (line.value != "1") return ipcError(kIpcErrorInvalid, "versión de protocolo no admitida");
    ensureSectionPeer(run);
    return ok();
  }
  return ipcError(kIpcErrorInvalid, fmt::format("clave de configuración desconocida: {}", quote(key)));
}

Result<std::string> Core::ipcGet() {
  std::lock_guard lock(configMu_);
  std::string out;
  auto put = [&](std::string_view key, const auto& value) {
    fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
  };
  std::shared_lock peersLock(peersMu);
  if (identity.valid) put("private_key", hexEncode(identity.privateKey));
  if (const uint16_t port = up_ ? boundPort_ : listenPort_; port != 0) put("listen_port", port);
  if (fwmark_ != 0) put("fwmark", fwmark_);
  for (auto& [key, peer] : peers) {
    put("public_key", hexEncode(key));
    if (Key32 psk = peer->presharedKey(); !isZero(psk)) put("preshared_key", hexEncode(psk));
    put("protocol_version", 1);
    if (auto ep = peer->endpoint()) put("endpoint", ep->DstToString());
    const int64_t last = peer->lastHandshakeNanos();
    put("last_handshake_time_sec", last / 1'000'000'000);
    put("last_handshake_time_nsec", last % 1'000'000'000);
    put("tx_bytes", peer->txBytes());
    put("rx_bytes", peer->rxBytes());
    put("persistent_keepalive_interval", peer->persistentKeepalive());
    for (const auto& prefix : allowed.prefixesOf(peer.get())) put("allowed_ip", formatPrefix(prefix));
  }
  return out;
}

Result<void> Core::up() {
  std::lock_guard lock(configMu_);
  if (closed_) return errorf("dispositivo cerrado");
  if (up_) return ok();
  auto opened = bind->Open(listenPort_);
  if (!opened) return errorf("no se puede abrir el transporte: {}", opened.error());
  boundPort_ = opened->port;
  if (fwmark_ != 0) {
    if (auto r = bind->SetMark(fwmark_); !r) logError(fmt::format("marca de paquetes: {}", r.error()));
  }
  startThreads(std::move(*opened));
  up_ = true;
  std::vector<std::shared_ptr<Peer>> keepalive;
  {
    std::shared_lock peersLock(peersMu);
    for (auto& [key, peer] : peers)
      if (peer->persistentKeepalive() > 0) keepalive.push_back(peer);
  }
  for (auto& peer : keepalive) peer->keepaliveSoon();
  return ok();
}

Result<void> Core::close() {
  std::lock_guard lock(configMu_);
  if (closed_) return ok();
  closed_ = true;
  if (up_) {
    stopThreads();
  } else {
    (void)bind->Close();
    (void)tun->Close();
  }
  up_ = false;
  removeAllPeers();
  return ok();
}

}  // namespace kavo::wg
