#pragma once
// The node's figures in the Prometheus text format (version 0.0.4), for GET "/api/metrics".

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "client/counters.h"
#include "client/status.h"
#include "net/http_server.h"

namespace kavo::client {

// What the process adds to the engine's figures.
struct processFigures {
  uint64_t residentBytes = 0;
  double uptimeSeconds = 0;
};

// A label value as the format writes it between double quotes: backslash, double quote and line
// feed escaped.
std::string escapeLabel(std::string_view value);

// Every metric with its HELP and TYPE lines. `nowUnix` (seconds) dates the handshake ages.
std::string renderMetrics(const Status& status, const counterSnapshot& counters,
                          const processFigures& process, int64_t nowUnix);

class PanelEngine;

// The answer of GET "/api/metrics": the engine's figures and this process's, `uptime` being the
// time since the panel started (moments after the process).
net::ServerResponse metricsAnswer(PanelEngine& engine, Clock::Duration uptime);

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kavo::client
