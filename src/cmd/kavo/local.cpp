#include "cmd/kavo/local.h"

#include <thread>

#include "client/adminkey.h"
#include "net/http_client.h"
#include "os/elevation.h"

namespace kavo::cmd {
namespace {

constexpr std::chrono::seconds kRequestLimit{30};
constexpr std::chrono::seconds kStateLimit{3};
constexpr std::chrono::milliseconds kPanelPoll{500};
constexpr size_t kMaxAnswer = 1 << 20;

struct errorAnswer {
  std::string error;
  template <class F>
  void fields(F& f) {
    f("error", error);
  }
};

std::unique_ptr<net::HttpClient> panelClient(std::chrono::milliseconds limit) {
  net::HttpClientOptions o;
  o.requestTimeout = limit;
  o.maxBodyBytes = kMaxAnswer;
  o.overLimit = net::BodyOverLimit::truncate;
  o.proxy = {};  // the panel is on this machine: never through a proxy
  return std::make_unique<net::HttpClient>(std::move(o));
}

}  // namespace

localAPI::localAPI(std::string base, std::string adminKey, std::chrono::milliseconds timeLimit)
    : base_(std::move(base)), adminKey_(std::move(adminKey)), hc_(panelClient(timeLimit)) {}
localAPI::~localAPI() = default;
localAPI::localAPI(localAPI&&) noexcept = default;

Result<std::string> localAPI::call(const std::string& method, const std::string& path,
                                   std::optional<std::string> body) {
  net::HttpRequest req;
  req.method = method;
  req.url = base_ + path;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-KAVO", "1");
  if (!adminKey_.empty()) req.headers.set("X-KAVO-Admin", adminKey_);
  if (body) req.body = std::move(*body);

  auto answer = hc_->send(req);
  if (!answer) return Error(kServiceNotRunning);
  if (answer->status == 200) return std::move(answer->body);
  errorAnswer refusal;
  if (json::decodeInto(answer->body, refusal) && !refusal.error.empty()) return Error(refusal.error);
  return errorf("error {}", answer->status);
}

Result<localAPI> newLocalWith(const opts& o, bool needKey, bool elevated) {
  std::string key;
  if (needKey) {
    auto read = client::ReadAdminKey(o.state);
    if (!read) {
      if (!elevated) return Error("hay que ejecutarlo como administrador (root)");
      return errorf("no se puede leer la clave de administración (¿está el servicio en marcha?): {}",
                    read.error());
    }
    key = std::move(*read);
  }
  return localAPI("http://" + o.ui, std::move(key), kRequestLimit);
}

Result<localAPI> newLocal(const opts& o, bool needKey) {
  return newLocalWith(o, needKey, os::isElevated());
}

Result<panelState> getState(const opts& o) {
  localAPI api("http://" + o.ui, "", kStateLimit);
  panelState state;
  if (auto r = api.do_<none>("GET", "/api/state", nullptr, &state); !r) return r.error();
  return state;
}

Result<std::string> nodeDefaultServer(const opts& o) {
  auto key = client::ReadAdminKey(o.state);
  if (!key) return key.error();
  localAPI api("http://" + o.ui, *key, kStateLimit);
  client::Status status;
  if (auto r = api.do_<none>("GET", "/api/status", nullptr, &status); !r) return r.error();
  if (status.DefaultServer.empty()) return Error("el nodo no dice su servidor por defecto");
  return status.DefaultServer;
}

Result<panelState> waitPanel(const opts& o, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto state = getState(o);
    if (state || std::chrono::steady_clock::now() > deadline) return state;
    std::this_thread::sleep_for(kPanelPoll);
  }
}

}  // namespace kavo::cmd
