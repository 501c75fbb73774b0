#pragma once
// The status snapshot of the engine: the node's identity and state, how its traffic leaves the
// machine, a warning for the user, and one row per peer with its path, latency and counters. The
// panel serves it as JSON and the status command prints it. statusReport builds it from what the
// engine holds, without I/O; the engine takes the device's counters first, then calls it under
// its state lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "client/paths.h"
#include "net/addr.h"
#include "wg/broadcast.h"

namespace kavo::client {

struct PeerStatus {
  uint32_t ID = 0;
  std::string Name;
  std::string OS;
  std::string IP;
  bool Online = false;
  std::string Path = "-";  // "-" offline, "relay", or "directo"
  std::string Endpoint;    // the direct path, only with "directo"
  int64_t RTTms = 0;
  int64_t LastHandshake = 0;  // Unix seconds
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  std::string Network;
  bool Support = false;
  std::string Web;

  template <class F>
  void fields(F& f) {
    f("id", ID);
    f("name", Name);
    f("os", OS);
    f("ip", IP);
    f("online", Online);
    f("path", Path);
    f("endpoint", Endpoint, json::omitEmpty);
    f("rtt_ms", RTTms);
    f("last_handshake", LastHandshake);
    f("rx_bytes", RxBytes);
    f("tx_bytes", TxBytes);
    f("network", Network, json::omitEmpty);
    f("support", Support, json::omitEmpty);
    f("web", Web, json::omitEmpty);
  }
  bool operator==(const PeerStatus&) const = default;
};

struct Status {
  std::string State;
  std::string Error;
  std::string Server;
  std::string Network;
  std::string Name;
  std::string IP;
  std::string Interface;  // empty whenever no WireGuard device exists
  std::string PublicEP;
  std::string Warning;
  std::string Transport;      // "udp", "https" or empty
  std::string Info;           // only while the HTTPS fallback tunnel carries the traffic
  std::string DefaultServer;  // where a join that names no server goes (the viewer's join)
  int Online = 0;
  // Broadcast packets (to the network's last address or 255.255.255.255) this node sent to every
  // online peer, received from one, and dropped beyond the rate bound.
  int64_t BroadcastSent = 0;
  int64_t BroadcastReceived = 0;
  int64_t BroadcastDropped = 0;
  std::vector<PeerStatus> Peers;  // ascending by id; written as [] when empty

  template <class F>
  void fields(F& f) {
    f("state", State);
    f("error", Error, json::omitEmpty);
    f("server", Server);
    f("network", Network);
    f("name", Name);
    f("ip", IP);
    f("interface", Interface, json::omitEmpty);
    f("public_ep", PublicEP, json::omitEmpty);
    f("warning", Warning, json::omitEmpty);
    f("transport", Transport, json::omitEmpty);
    f("info", Info, json::omitEmpty);
    f("default_server", DefaultServer, json::omitEmpty);
    f("online", Online);
    f("broadcast_sent", BroadcastSent, json::omitEmpty);
    f("broadcast_received", BroadcastReceived, json::omitEmpty);
    f("broadcast_dropped", BroadcastDropped, json::omitEmpty);
    f("peers", Peers);
  }
  bool operator==(const Status&) const = default;
};

// The counters of one peer in the device's configuration dump.
struct wgPeer {
  int64_t hs = 0;  // last handshake, Unix seconds
  int64_t rx = 0;  // bytes received
  int64_t tx = 0;  // bytes sent
  bool operator==(const wgPeer&) const = default;
};

// The counters of each peer in a configuration dump, by hex public key. Lines longer than 64 KiB
// end the reading; what was read before is kept.
std::unordered_map<std::string, wgPeer> parseIpc(std::string_view dump);

// The engine's connection state. The user reads it only as stateText gives it (the report's
// "state", the viewer, the metrics' labels).
enum class ConnState { disconnected, connecting, connected, error };
inline constexpr ConnState kConnStates[] = {ConnState::disconnected, ConnState::connecting,
                                            ConnState::connected, ConnState::error};
// "desconectado", "conectando", "conectado" or "error".
const char* stateText(ConnState state);

// What the engine holds that the report is made of.
struct StatusInput {
  ConnState state = ConnState::disconnected;
  std::string lastErr;                    // the last error shown to the user
  std::string server, network, name, ip;  // this node's identity, as in config.json
  std::string defaultServer;              // the server of a join that names none
  net::AddrPort publicEP;                 // this node as the server saw it; invalid: none seen
  bool device = false;                    // a WireGuard device exists (connected)
  std::string interface;                  // the interface name the system gave
  std::string warning;                    // the warning for the user
  bool tunnelUp = false;                  // the HTTPS fallback tunnel carries the traffic
  std::string tunnelErr;                  // the last tunnel failure
  std::optional<Clock::TimePoint> ackAt;  // the server's latest UDP acknowledgement, as for udpWorks
  wg::BroadcastCounts broadcasts;         // the device's, while there is one
  Clock::TimePoint now{};
};

// The report for `in`, one row per entry of the peer table (by node id) with the counters that
// `counters` (by hex public key, from the device's dump) holds for it.
Status statusReport(const StatusInput& in, const std::map<uint32_t, peerState>& peers,
                    const std::unordered_map<std::string, wgPeer>& counters);

// Shown while the fallback tunnel carries the traffic.
inline constexpr const char* kHttpsInfo =
    "Esta red no deja pasar el UDP: la conexión va por HTTPS (puerto 443). Funciona, aunque algo más lenta.";

}  // namespace kavo::client
