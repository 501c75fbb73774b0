#pragma once
// The command line's client of the running node: every command other than run and the service
// reaches the engine only through the panel's HTTP API on the viewer address, proving itself with
// the administration key (admin.key in the state directory) in the X-KAVO-Admin header.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "client/status.h"
#include "cmd/kavo/app.h"

namespace kavo::net {
class HttpClient;
}

namespace kavo::cmd {

inline constexpr const char* kServiceNotRunning = "el servicio Solvane VPN no está en marcha";

// The part of GET "/api/state" that the command line reads.
struct panelState {
  bool NeedsSetup = false;
  std::string Version;
  template <class F>
  void fields(F& f) {
    f("needs_setup", NeedsSetup);
    f("version", Version);
  }
};

class localAPI {
 public:
  localAPI(std::string base, std::string adminKey, std::chrono::milliseconds timeLimit);
  ~localAPI();
  localAPI(localAPI&&) noexcept;

  // One request: `body` (may be null) is sent as JSON, and a 200 answer is decoded into `out`
  // (may be null). No answer at all is kServiceNotRunning; another status is the answer's
  // {"error": …} text, or "error N" without one.
  template <class Req, class Resp>
  Result<void> do_(const std::string& method, const std::string& path, const Req* body, Resp* out) {
    std::optional<std::string> text;
    if (body) text = json::encode(*body);
    auto answer = call(method, path, std::move(text));
    if (!answer) return answer.error();
    if (!out) return ok();
    return json::decodeInto(*answer, *out);
  }

  // A GET whose 200 answer is text, not JSON: its body as it came (errors as for do_).
  Result<std::string> getText(const std::string& path) { return call("GET", path, std::nullopt); }

  const std::string& base() const { return base_; }

 private:
  // The untyped core of do_: the body of a 200 answer.
  Result<std::string> call(const std::string& method, const std::string& path,
                           std::optional<std::string> body);

  std::string base_;      // "http://" and the viewer address, no trailing slash
  std::string adminKey_;  // empty: sent without the administration header
  std::unique_ptr<net::HttpClient> hc_;
};

// A JSON record without fields, for do_ calls without a body or without a result.
struct none {
  template <class F>
  void fields(F&) {}
};

// The client of the panel at o.ui, with the administration key of o.state when `needKey`. A key
// that cannot be read fails with "hay que ejecutarlo como administrador (root)" unless `elevated`,
// and then with "no se puede leer la clave de administración (¿está el servicio en marcha?): …".
Result<localAPI> newLocal(const opts& o, bool needKey);
Result<localAPI> newLocalWith(const opts& o, bool needKey, bool elevated);

// The default server of the node at o.ui (its status's, with the key of o.state and a 3-second
// limit); an error when it cannot tell.
Result<std::string> nodeDefaultServer(const opts& o);

// GET "/api/state" without the key and with a 3-second limit: whether a node answers there.
Result<panelState> getState(const opts& o);
// getState every 500 ms until it answers or `wait` has passed (one attempt at least).
Result<panelState> waitPanel(const opts& o, std::chrono::milliseconds wait);

// Opens the viewer at `url` in a browser window and returns at once. Windows: Edge or Chrome as an
// application window, else Firefox, else the system's handler for the address. Linux: xdg-open,
// only where canOpenViewer says there is a desktop.
void openViewer(const std::string& url);
// Whether this machine has a desktop to show the viewer on: always on Windows; on Linux, a desktop
// session (DISPLAY or WAYLAND_DISPLAY set). Without one, xdg-open would fall back to a text browser
// with no terminal to draw on.
bool canOpenViewer();

// How openViewer tries the Windows browsers: every (program, arguments) in order, the programs
// being each browser's path under each base folder from `env` (ProgramFiles(x86), ProgramFiles,
// ProgramW6432, LOCALAPPDATA; unset or empty ones skipped).
struct browserLaunch {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const browserLaunch&) const = default;
};
std::vector<browserLaunch> browserCandidates(const std::string& url,
                                             const std::function<std::string(const char* name)>& env);

// The text form of `kavo status`.
std::string formatStatus(const client::Status& s);

Result<void> cmdStatus(Cli& cli, std::span<const std::string> args);
// kavo metrics: the node's figures from GET "/api/metrics", in the Prometheus text format.
Result<void> cmdMetrics(Cli& cli, std::span<const std::string> args);
Result<void> cmdJoin(Cli& cli, std::span<const std::string> args);
Result<void> cmdLeave(Cli& cli, std::span<const std::string> args);
Result<void> cmdViewer(Cli& cli, std::span<const std::string> args);

}  // namespace kavo::cmd
