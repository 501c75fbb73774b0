#pragma once
// The local panel: the HTTP API and page through which the viewer page and the command-line tool
// look at and steer the running engine, on the loopback address.
//
// Every request first meets the front filter: only the Host values "127.0.0.1:PORT" and
// "localhost:PORT" pass (PORT from the listen address), and an "/api/" request must carry
// "X-KAVO: 1" or an X-KAVO-Admin header. Behind it each route has its own guard: none, `guard`
// (a viewer session or the administration key) or `adminOnly` (the administration key alone, as
// for the metrics at GET "/api/metrics").

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/platform.h"
#include "client/counters.h"
#include "client/status.h"
#include "net/http_server.h"

namespace kavo::client {

class Engine;

// What the panel reads and steers. The Engine serves it in the product (panelEngineFor); tests and
// the panel fixture hand in a scripted one. Every call may come from several request threads at
// once.
class PanelEngine {
 public:
  virtual ~PanelEngine() = default;
  virtual client::Status Status() = 0;
  // Returns once the engine has tried to connect.
  virtual Result<void> Join(const std::string& server, const std::string& network,
                            const std::string& password, const std::string& name, bool create) = 0;
  virtual Result<void> Leave() = 0;
  // The viewer password's bcrypt hash; empty while none is set.
  virtual std::string PanelHash() = 0;
  // Stores a new hash (already made by HashPanelPassword) and saves the configuration.
  virtual Result<void> SetPanelHash(const std::string& hash) = 0;
  // The running totals for the metrics route; none by default.
  virtual counterSnapshot Counters() { return {}; }
};

// The engine as the panel sees it; `engine` must outlive the result.
std::unique_ptr<PanelEngine> panelEngineFor(Engine& engine);

inline constexpr const char* kSessionCookie = "kavo_session";
inline constexpr std::chrono::hours kSessionLifetime{8};
inline constexpr std::chrono::minutes kFailWindow{5};
inline constexpr size_t kFailLimit = 5;
inline constexpr std::chrono::milliseconds kWrongLoginDelay{400};

// The system the panel runs on, as GET "/api/state" names it ("os"): the page and the panel's own
// texts name the way to set the viewer password there.
inline constexpr const char* kThisSystem = kWindows ? "windows" : "linux";

// Settings of a panel that the product leaves at their defaults.
struct PanelOptions {
  Clock* clock = nullptr;            // session and failure times; default: systemClock()
  std::string system = kThisSystem;  // "windows" or "linux"
  Clock::Duration sessionLifetime = kSessionLifetime;
  std::chrono::milliseconds wrongLoginDelay = kWrongLoginDelay;
};

// The whole panel as one handler (route table and front filter). `engine` must outlive it;
// `listenAddr` is "host:port", of which only the port matters; an empty `adminKey` makes no request
// administrative. The sessions live inside the handler and end with it.
net::Router UIHandler(PanelEngine& engine, const std::string& listenAddr, const std::string& adminKey,
                      const std::string& version, PanelOptions options = {});

// A JSON answer: the value's text and a line feed, "application/json; charset=utf-8".
net::ServerResponse writeJ(int status, const json::Value& value);

// {"error": message} and {"ok": true}, the panel's failure and plain-success answers.
net::ServerResponse errorJ(int status, const std::string& message);
net::ServerResponse okJ();

}  // namespace kavo::client
