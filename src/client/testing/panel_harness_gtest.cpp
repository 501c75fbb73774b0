#include "client/testing/panel_harness.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/bcrypt.h"
#include "net/tcp.h"

namespace kavo::client::testing {
namespace {

const net::Addr kLoopback = net::Addr::v4(127, 0, 0, 1);

// A loopback port that was free a moment ago.
uint16_t freePort() {
  auto l = net::TcpListener::listen(net::AddrPort(kLoopback, 0));
  if (!l) return 0;
  return (*l)->localAddr().port();
}

// Everything until the server closes the connection.
std::string readToEnd(net::Stream& s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

RawReply parseReply(const std::string& text) {
  RawReply reply;
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no complete answer: " << text;
    return reply;
  }
  auto lines = split(text.substr(0, end), "\r\n");
  auto statusParts = split(lines.front(), " ");
  reply.status = statusParts.size() > 1 ? std::stoi(statusParts[1]) : 0;
  for (size_t i = 1; i < lines.size(); i++) {
    if (auto kv = cut(lines[i], ":")) reply.headers.add(std::string(kv->first), trim(kv->second));
  }
  reply.body = text.substr(end + 4);
  return reply;
}

}  // namespace

RawReply rawRequest(uint16_t port, const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body) {
  auto conn =
      net::TcpStream::connect(net::AddrPort(kLoopback, port), net::deadlineAfter(std::chrono::seconds(10)));
  if (!conn) {
    ADD_FAILURE() << "connect: " << conn.error().message();
    return {};
  }
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  (*conn)->setDeadline(net::deadlineAfter(std::chrono::seconds(20)));
  if (auto w = (*conn)->write(asBytes(request)); !w) {
    ADD_FAILURE() << "write: " << w.error().message();
    return {};
  }
  return parseReply(readToEnd(**conn));
}

PanelServer::PanelServer(FakePanelEngine& engine, kavo::testing::FakeClock& clock,
                         std::chrono::milliseconds wrongLoginDelay, std::string listenAddr,
                         std::string system) {
  std::string bindAddr = "127.0.0.1:0";
  if (listenAddr.ends_with(":0")) {
    // The viewer address itself: the Host values it allows need the real port.
    listenAddr = "127.0.0.1:" + std::to_string(freePort());
    bindAddr = listenAddr;
  }
  PanelOptions options{.clock = &clock, .system = std::move(system), .wrongLoginDelay = wrongLoginDelay};
  auto server = net::HttpServer::Listen(bindAddr, UIHandler(engine, listenAddr, kAdminKey, "0.5.2", options));
  if (!server) {
    ADD_FAILURE() << "listen: " << server.error().message();
    return;
  }
  server_ = std::move(*server);
}

RawReply PanelServer::raw(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body) const {
  return rawRequest(port(), method, target, headers, body);
}

RawReply PanelServer::page(const std::string& method, const std::string& target, const std::string& body,
                           const std::string& cookie) const {
  std::vector<std::pair<std::string, std::string>> headers{{"Host", kHost}, {"X-KAVO", "1"}};
  if (!cookie.empty()) headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + cookie);
  return raw(method, target, headers, body);
}

RawReply PanelServer::admin(const std::string& method, const std::string& target, const std::string& body,
                            const std::string& key) const {
  return raw(method, target, {{"Host", kHost}, {"X-KAVO", "1"}, {"X-KAVO-Admin", key}}, body);
}

std::string PanelServer::login(const std::string& password) const {
  auto reply = page("POST", "/api/login", R"({"password":")" + password + R"("})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return sessionFrom(reply);
}

void expectRefusals(const std::function<RawReply(const std::string& body)>& send,
                    const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    RawReply r = send(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}\n") << c.name;
    EXPECT_TRUE(r.setCookies().empty()) << c.name;
  }
}

const std::string& viewerHash() {
  static const std::string hash = *crypto::bcryptHash(kViewerPassword, crypto::kBcryptMinCost);
  return hash;
}

std::string sessionFrom(const RawReply& reply) {
  const std::string prefix = std::string(kSessionCookie) + "=";
  for (const auto& c : reply.setCookies()) {
    if (!c.starts_with(prefix)) continue;
    std::string value = c.substr(prefix.size());
    return value.substr(0, value.find(';'));
  }
  return {};
}

}  // namespace kavo::client::testing
