#include "client/metrics.h"

#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavo::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EscapeLabel, EscapesWhatTheFormatRequires) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"portátil", "portátil"},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLabel(c.in), c.want) << c.in;
}

struct MetricsFixture {
  Status status;
  counterSnapshot counters{.handshakes = 4, .relayForwards = 120, .tunnelStarts = 2, .tunnelFailures = 1};
  processFigures process{.residentBytes = 12 << 20, .uptimeSeconds = 61.5};
  static constexpr int64_t kNow = 1'700'000'100;

  MetricsFixture() {
    status.State = "conectado";
    status.Transport = "udp";
    status.Online = 1;
    status.BroadcastSent = 7;
    status.BroadcastReceived = 5;
    status.BroadcastDropped = 3;
    PeerStatus direct;
    direct.Name = "Sala \"B\"\\2";
    direct.IP = "100.64.0.3";
    direct.Online = true;
    direct.Path = "directo";
    direct.RTTms = 12;
    direct.LastHandshake = kNow - 30;
    direct.RxBytes = 1000;
    direct.TxBytes = 2000;
    PeerStatus never;  // offline, never shook hands
    never.Name = "viejo";
    never.IP = "100.64.0.4";
    status.Peers = {direct, never};
  }
  std::string render() const { return renderMetrics(status, counters, process, kNow); }
};

TEST(RenderMetrics, WritesEveryFigureWithEscapedLabels) {
  const std::string text = MetricsFixture().render();
  const std::string b = R"(name="Sala \"B\"\\2",ip="100.64.0.3")";
  for (const std::string& line : {
           std::string("kavo_connection_state{state=\"conectado\"} 1"),
           std::string("kavo_connection_state{state=\"desconectado\"} 0"),
           std::string("kavo_transport{transport=\"udp\"} 1"),
           std::string("kavo_transport{transport=\"https\"} 0"),
           std::string("kavo_peers 2"),
           std::string("kavo_peers_online 1"),
           "kavo_peer_receive_bytes_total{" + b + "} 1000",
           "kavo_peer_transmit_bytes_total{" + b + "} 2000",
           "kavo_peer_path{" + b + ",path=\"direct\"} 1",
           "kavo_peer_path{" + b + ",path=\"relay\"} 0",
           std::string("kavo_peer_path{name=\"viejo\",ip=\"100.64.0.4\",path=\"relay\"} 0"),
           "kavo_peer_latency_seconds{" + b + "} 0.012",
           "kavo_peer_last_handshake_age_seconds{" + b + "} 30",
           std::string("kavo_broadcast_sent_total 7"),
           std::string("kavo_broadcast_received_total 5"),
           std::string("kavo_broadcast_dropped_total 3"),
           std::string("kavo_handshakes_total 4"),
           std::string("kavo_relay_forwards_total 120"),
           std::string("kavo_tunnel_starts_total 2"),
           std::string("kavo_tunnel_failures_total 1"),
           std::string("process_resident_memory_bytes 12582912"),
           std::string("kavo_uptime_seconds 61.5"),
       })
    EXPECT_THAT(text, HasSubstr("\n" + line + "\n")) << line;
  EXPECT_THAT(text, Not(HasSubstr("kavo_peer_last_handshake_age_seconds{name=\"viejo\"")))
      << "no age for a peer that never shook hands";
}

// Every sample belongs to the family whose HELP and TYPE lines came last, each family once.
TEST(RenderMetrics, EachFamilyIsDeclaredOnceBeforeItsSamples) {
  MetricsFixture f;
  f.status.Peers.clear();  // families without samples are still declared
  for (const std::string& text : {MetricsFixture().render(), f.render()}) {
    std::istringstream in(text);
    std::string line, declared;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
      if (line.starts_with("# HELP ")) {
        const std::string name = line.substr(7, line.find(' ', 7) - 7);
        EXPECT_TRUE(seen.insert(name).second) << name;
        std::string type;
        ASSERT_TRUE(std::getline(in, type));
        EXPECT_THAT(type, ::testing::AnyOf("# TYPE " + name + " gauge", "# TYPE " + name + " counter"));
        EXPECT_EQ(type.ends_with("counter"), name.ends_with("_total")) << name;
        declared = name;
        continue;
      }
      const std::string name = line.substr(0, line.find_first_of("{ "));
      EXPECT_EQ(name, declared) << line;
    }
  }
}

}  // namespace
}  // namespace kavo::client
