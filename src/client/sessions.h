#pragma once
// The panel's shared record: the engine, the administration key, the viewer sessions and the
// throttle of wrong passwords, with the routes that log in, log out and change the password.
//
// A session is a random token in the kavo_session cookie, kept in memory with the time of its last
// use; it stays valid while that use is at most 8 hours ago, and every check renews it. Wrong
// passwords, at login and at a password change alike, are counted for the whole panel: 5 inside 5
// minutes block both routes for everyone until the oldest of them leaves the window.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "client/panel.h"
#include "net/http_server.h"

namespace kavo::client {

class panel {
 public:
  panel(PanelEngine& engine, std::string adminKey, std::string version, PanelOptions options);

  PanelEngine& e;
  const std::string adminKey;
  const std::string version;
  const std::string system;  // PanelOptions::system

  // True when the request's X-KAVO-Admin header is the administration key. Equal lengths are
  // compared over every byte, so the time taken does not tell where a guess went wrong.
  bool isAdmin(const net::ServerRequest& request) const;
  // The administration key or a live session (which this check renews).
  bool authed(const net::ServerRequest& request);
  // Starts a session and puts its cookie on `response`; false when no random token could be drawn.
  bool newSession(net::ServerResponse& response);
  void dropSessions();
  // Forgets every failed attempt, which ends a block.
  void forgetFailures();
  // Takes a place in the failure list for one password comparison, before it is made, so that
  // parallel attempts cannot all compare while the count still looks low. Forgets failures older
  // than the window first; returns nothing (and records nothing) while kFailLimit or more remain.
  // The place counts as a failure until returnAttempt gives it back after a right password.
  std::optional<Clock::TimePoint> takeAttempt();
  void returnAttempt(Clock::TimePoint attempt);

  // Route handlers: POST "/api/login", POST "/api/logout", POST "/api/password".
  net::ServerResponse login(const net::ServerRequest& request);
  net::ServerResponse logout(const net::ServerRequest& request);
  net::ServerResponse changePassword(const net::ServerRequest& request);

 private:
  bool expired(Clock::TimePoint lastUse, Clock::TimePoint now) const;

  Clock& clock_;
  const Clock::Duration lifetime_;
  const std::chrono::milliseconds wrongLoginDelay_;

  // Never held across a password comparison, a hashing, a wait or an engine call.
  std::mutex mu_;                                               // guards sessions_ and fails_
  std::unordered_map<std::string, Clock::TimePoint> sessions_;  // token → last use
  std::vector<Clock::TimePoint> fails_;                         // attempts not proven right, oldest first
};

}  // namespace kavo::client
