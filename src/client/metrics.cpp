#include "client/metrics.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "client/engine.h"
#include "client/panel.h"
#include "os/process.h"

namespace kavo::client {
namespace {

// One metric family: its HELP and TYPE lines, then its samples.
class family {
 public:
  family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
      : out_(out), name_(name) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // `labels` is already written: key="escaped value" pairs joined by commas, or empty.
  template <class T>
  family& sample(const std::string& labels, T value) {
    if (labels.empty())
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name_, value);
    else
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name_, labels, value);
    return *this;
  }

 private:
  std::string& out_;
  std::string_view name_;
};

std::string label(std::string_view key, std::string_view value) {
  return fmt::format("{}=\"{}\"", key, escapeLabel(value));
}

std::string peerLabels(const PeerStatus& p) {
  return label("name", p.Name) + "," + label("ip", p.IP);
}

void connection(std::string& out, const Status& s) {
  family state(out, "kavo_connection_state", "gauge", "Estado de la conexión: 1 en el estado actual.");
  for (ConnState c : kConnStates) state.sample(label("state", stateText(c)), s.State == stateText(c) ? 1 : 0);
  family transport(out, "kavo_transport", "gauge", "Por dónde sale el tráfico: 1 en el transporte en uso.");
  for (const char* name : {"udp", "https"})
    transport.sample(label("transport", name), s.Transport == name ? 1 : 0);
  family(out, "kavo_peers", "gauge", "Equipos de la red, sin contar este.").sample("", s.Peers.size());
  family(out, "kavo_peers_online", "gauge", "Equipos de la red en línea.").sample("", s.Online);
}

void broadcasts(std::string& out, const Status& s) {
  family(out, "kavo_broadcast_sent_total", "counter",
         "Paquetes de difusión (broadcast) enviados a todos los equipos en línea.")
      .sample("", s.BroadcastSent);
  family(out, "kavo_broadcast_received_total", "counter", "Paquetes de difusión recibidos de otro equipo.")
      .sample("", s.BroadcastReceived);
  family(out, "kavo_broadcast_dropped_total", "counter",
         "Paquetes de difusión descartados por superar el límite de envío.")
      .sample("", s.BroadcastDropped);
}

void peers(std::string& out, const Status& s, int64_t nowUnix) {
  family rx(out, "kavo_peer_receive_bytes_total", "counter", "Bytes recibidos del equipo por el túnel.");
  for (const auto& p : s.Peers) rx.sample(peerLabels(p), p.RxBytes);
  family tx(out, "kavo_peer_transmit_bytes_total", "counter", "Bytes enviados al equipo por el túnel.");
  for (const auto& p : s.Peers) tx.sample(peerLabels(p), p.TxBytes);
  family path(out, "kavo_peer_path", "gauge",
              "Camino hacia el equipo: 1 en el camino en uso (relay o direct).");
  for (const auto& p : s.Peers) {
    path.sample(peerLabels(p) + "," + label("path", "relay"), p.Online && p.Path == "relay" ? 1 : 0);
    path.sample(peerLabels(p) + "," + label("path", "direct"), p.Online && p.Path == "directo" ? 1 : 0);
  }
  family rtt(out, "kavo_peer_latency_seconds", "gauge",
             "Latencia medida por el camino directo (0 sin medida).");
  for (const auto& p : s.Peers) rtt.sample(peerLabels(p), static_cast<double>(p.RTTms) / 1000);
  // Peers without any handshake have no age at all, rather than one of 56 years.
  family age(out, "kavo_peer_last_handshake_age_seconds", "gauge", "Segundos desde el último handshake.");
  for (const auto& p : s.Peers)
    if (p.LastHandshake > 0) age.sample(peerLabels(p), std::max<int64_t>(0, nowUnix - p.LastHandshake));
}

void totals(std::string& out, const counterSnapshot& c, const processFigures& process) {
  family(out, "kavo_handshakes_total", "counter", "Handshakes de WireGuard completados.")
      .sample("", c.handshakes);
  family(out, "kavo_relay_forwards_total", "counter", "Paquetes enviados a través del relay del servidor.")
      .sample("", c.relayForwards);
  family(out, "kavo_tunnel_starts_total", "counter", "Intentos de túnel HTTPS de respaldo.")
      .sample("", c.tunnelStarts);
  family(out, "kavo_tunnel_failures_total", "counter", "Túneles HTTPS de respaldo que terminaron con error.")
      .sample("", c.tunnelFailures);
  family(out, "process_resident_memory_bytes", "gauge", "Memoria residente del proceso.")
      .sample("", process.residentBytes);
  family(out, "kavo_uptime_seconds", "gauge", "Segundos desde que arrancó el proceso.")
      .sample("", process.uptimeSeconds);
}

}  // namespace

std::string escapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string renderMetrics(const Status& status, const counterSnapshot& counters,
                          const processFigures& process, int64_t nowUnix) {
  std::string out;
  connection(out, status);
  peers(out, status, nowUnix);
  broadcasts(out, status);
  totals(out, counters, process);
  return out;
}

net::ServerResponse metricsAnswer(PanelEngine& engine, Clock::Duration uptime) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  net::ServerResponse r;
  r.headers.set("Content-Type", kMetricsContentType);
  r.body = renderMetrics(engine.Status(), engine.Counters(),
                         {os::residentBytes(), std::chrono::duration<double>(uptime).count()},
                         std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return r;
}

}  // namespace kavo::client
