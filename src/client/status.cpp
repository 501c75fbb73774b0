#include "client/status.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/text.h"
#include "client/fallback_decision.h"

namespace kavo::client {
namespace {

constexpr size_t kMaxDumpLine = 64 << 10;

// A signed decimal number; 0 when it is not one, the nearest bound when it is out of range.
int64_t parseCounter(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  int64_t value = 0;
  // from_chars takes the '-' itself but no '+'.
  std::string_view number = negative ? text : digits;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return value;
}

}  // namespace

std::unordered_map<std::string, wgPeer> parseIpc(std::string_view dump) {
  std::unordered_map<std::string, wgPeer> peers;
  wgPeer* current = nullptr;
  while (!dump.empty()) {
    size_t end = dump.find('\n');
    std::string_view line = dump.substr(0, end);
    if (line.size() > kMaxDumpLine) break;
    dump.remove_prefix(end == std::string_view::npos ? dump.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto kv = cut(line, "=");
    if (!kv) continue;
    auto [key, value] = *kv;
    if (key == "public_key") {
      current = &(peers[std::string(value)] = wgPeer{});
    } else if (current && key == "last_handshake_time_sec") {
      current->hs = parseCounter(value);
    } else if (current && key == "rx_bytes") {
      current->rx = parseCounter(value);
    } else if (current && key == "tx_bytes") {
      current->tx = parseCounter(value);
    }
  }
  return peers;
}

const char* stateText(ConnState state) {
  switch (state) {
    case ConnState::disconnected:
      return "desconectado";
    case ConnState::connecting:
      return "conectando";
    case ConnState::connected:
      return "conectado";
    case ConnState::error:
      return "error";
  }
  return "error";
}

Status statusReport(const StatusInput& in, const std::map<uint32_t, peerState>& peers,
                    const std::unordered_map<std::string, wgPeer>& counters) {
  Status st;
  st.State = stateText(in.state);
  st.Error = in.lastErr;
  st.Server = in.server;
  st.Network = in.network;
  st.Name = in.name;
  st.IP = in.ip;
  st.DefaultServer = in.defaultServer;
  if (in.publicEP.valid()) st.PublicEP = in.publicEP.toString();
  if (in.device) {
    st.Interface = in.interface;
    st.Warning = in.warning;
    if (in.tunnelUp) {
      st.Transport = "https";
      st.Warning.clear();
      st.Info = kHttpsInfo;
    } else if (udpWorks(in.ackAt, in.now)) {
      st.Transport = "udp";
    }
    if (!st.Warning.empty() && !in.tunnelErr.empty()) st.Warning += " Respaldo HTTPS: " + in.tunnelErr;
    st.BroadcastSent = int64_t(in.broadcasts.sent);
    st.BroadcastReceived = int64_t(in.broadcasts.received);
    st.BroadcastDropped = int64_t(in.broadcasts.dropped);
  }

  // The peer table is ordered by node id, which is the order of the rows.
  st.Peers.reserve(peers.size());
  for (const auto& [id, peer] : peers) {
    PeerStatus row;
    row.ID = id;
    row.Name = peer.info.Name;
    row.OS = peer.info.OS;
    row.IP = peer.info.IP;
    row.Online = peer.info.Online;
    row.Network = peer.info.Network;
    row.Support = peer.info.Support;
    row.Web = peer.info.Web;
    if (row.Online) {
      row.Path = "relay";
      if (peer.direct && peer.direct->valid()) {
        row.Path = "directo";
        row.Endpoint = peer.direct->toString();
        row.RTTms = std::chrono::duration_cast<std::chrono::milliseconds>(peer.rtt).count();
      }
      ++st.Online;
    }
    if (auto c = counters.find(peer.hexKey); c != counters.end()) {
      row.LastHandshake = c->second.hs;
      row.RxBytes = c->second.rx;
      row.TxBytes = c->second.tx;
    }
    st.Peers.push_back(std::move(row));
  }
  return st;
}

}  // namespace kavo::client
