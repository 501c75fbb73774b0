#include "client/sessions.h"

#include <algorithm>
#include <array>
#include <thread>

#include "base/encoding.h"
#include "client/panel_password.h"
#include "crypto/crypto.h"

namespace kavo::client {
namespace {

// Each names the administrator's way to create it on its system.
constexpr const char* kNoPasswordYetWindows =
    "Todavía no hay contraseña del visor. Créala con «Solvane VPN — Cambiar contraseña» (como "
    "administrador).";
constexpr const char* kNoPasswordYetLinux =
    "Todavía no hay contraseña del visor. Créala con «sudo kavo set-password».";
constexpr const char* kTooManyAttempts = "Demasiados intentos. Espera 5 minutos.";

struct loginBody {
  std::string password;
  template <class F>
  void fields(F& f) {
    f("password", password);
  }
};

struct changeBody {
  std::string current;
  std::string newPassword;
  template <class F>
  void fields(F& f) {
    f("current", current);
    f("new", newPassword);
  }
};

net::Cookie sessionCookie(std::string value) {
  net::Cookie c;
  c.name = kSessionCookie;
  c.value = std::move(value);
  c.path = "/";
  c.httpOnly = true;
  c.sameSite = "Strict";
  return c;
}

}  // namespace

panel::panel(PanelEngine& engine, std::string key, std::string ver, PanelOptions options)
    : e(engine),
      adminKey(std::move(key)),
      version(std::move(ver)),
      system(options.system),
      clock_(options.clock ? *options.clock : systemClock()),
      lifetime_(options.sessionLifetime),
      wrongLoginDelay_(options.wrongLoginDelay) {}

bool panel::isAdmin(const net::ServerRequest& request) const {
  const std::string given = request.header("X-KAVO-Admin");
  if (given.empty() || adminKey.empty() || given.size() != adminKey.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); i++) diff |= static_cast<unsigned char>(given[i] ^ adminKey[i]);
  return diff == 0;
}

bool panel::expired(Clock::TimePoint lastUse, Clock::TimePoint now) const {
  return now - lastUse > lifetime_;
}

bool panel::authed(const net::ServerRequest& request) {
  if (isAdmin(request)) return true;
  auto token = request.cookie(kSessionCookie);
  if (!token || token->empty()) return false;
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*token);
  if (it == sessions_.end()) return false;
  if (expired(it->second, now)) {
    sessions_.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

bool panel::newSession(net::ServerResponse& response) {
  std::array<uint8_t, 32> raw{};
  if (!crypto::randomBytes(raw)) return false;
  std::string token = hexEncode(raw);
  const auto now = clock_.now();
  {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [&](const auto& s) { return expired(s.second, now); });
    sessions_[token] = now;
  }
  response.cookies.push_back(sessionCookie(std::move(token)));
  return true;
}

void panel::dropSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

void panel::forgetFailures() {
  std::lock_guard lock(mu_);
  fails_.clear();
}

std::optional<Clock::TimePoint> panel::takeAttempt() {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  std::erase_if(fails_, [&](Clock::TimePoint t) { return t <= now - kFailWindow; });
  if (fails_.size() >= kFailLimit) return std::nullopt;
  fails_.push_back(now);
  return now;
}

void panel::returnAttempt(Clock::TimePoint attempt) {
  std::lock_guard lock(mu_);
  // Entries with the same time are interchangeable: removing any one of them is the same.
  if (auto it = std::find(fails_.begin(), fails_.end(), attempt); it != fails_.end()) fails_.erase(it);
}

net::ServerResponse panel::login(const net::ServerRequest& request) {
  auto body = json::decode<loginBody>(request.body);
  if (!body) return errorJ(400, "petición no válida");
  const std::string hash = e.PanelHash();
  if (hash.empty()) return errorJ(409, system == "windows" ? kNoPasswordYetWindows : kNoPasswordYetLinux);
  auto attempt = takeAttempt();
  if (!attempt) return errorJ(429, kTooManyAttempts);
  if (!panelPasswordMatches(hash, body->password)) {
    std::this_thread::sleep_for(wrongLoginDelay_);
    return errorJ(401, "Contraseña incorrecta");
  }
  returnAttempt(*attempt);
  auto response = okJ();
  if (!newSession(response)) return errorJ(500, "no se pudo crear la sesión");
  return response;
}

net::ServerResponse panel::logout(const net::ServerRequest& request) {
  if (auto token = request.cookie(kSessionCookie)) {
    std::lock_guard lock(mu_);
    sessions_.erase(*token);
  }
  auto response = okJ();
  auto clearing = sessionCookie("");
  clearing.maxAge = 0;
  response.cookies.push_back(std::move(clearing));
  return response;
}

net::ServerResponse panel::changePassword(const net::ServerRequest& request) {
  auto body = json::decode<changeBody>(request.body);
  if (!body) return errorJ(400, "petición no válida");
  auto attempt = takeAttempt();
  if (!attempt) return errorJ(429, kTooManyAttempts);
  if (!panelPasswordMatches(e.PanelHash(), body->current))
    return errorJ(401, "La contraseña actual no es correcta");
  returnAttempt(*attempt);
  auto hash = HashPanelPassword(body->newPassword);
  if (!hash) return errorJ(400, hash.error().message());
  if (auto saved = e.SetPanelHash(*hash); !saved) return errorJ(500, saved.error().message());
  dropSessions();
  auto response = okJ();
  if (!newSession(response)) return errorJ(500, "no se pudo crear la sesión");
  return response;
}

}  // namespace kavo::client
