#include "net/http_proxy.h"

#include <gtest/gtest.h>

namespace kavo::net {
namespace {

std::string proxyText(const std::string& url, const ProxyEnv& env) {
  auto u = Url::parse(url);
  if (!u) return "bad url";
  auto p = proxyFor(*u, env);
  if (!p) return "error: " + p.error().message();
  return *p ? (*p)->scheme + "://" + (*p)->hostPort() : "direct";
}

TEST(ProxyFor, SchemeSelectsVariable) {
  ProxyEnv env{.httpProxy = "http://hp:3128", .httpsProxy = "sp:8080"};
  EXPECT_EQ(proxyText("https://coord.example.net/", env), "http://sp:8080");  // no scheme: http
  EXPECT_EQ(proxyText("http://coord.example.net/", env), "http://hp:3128");
  env.cgi = true;  // HTTP_PROXY is not trusted under CGI
  EXPECT_EQ(proxyText("http://coord.example.net/", env), "direct");
  EXPECT_EQ(proxyText("https://coord.example.net/", env), "http://sp:8080");
  EXPECT_EQ(proxyText("https://x/", ProxyEnv{}), "direct");
  EXPECT_EQ(proxyText("https://x/", ProxyEnv{.httpsProxy = "https://sp"}), "https://sp:443");
  EXPECT_EQ(proxyText("https://x/", ProxyEnv{.httpsProxy = "socks5://sp:1080"}),
            "error: esquema de proxy no admitido: socks5");
}

TEST(ProxyFor, NoProxyRules) {
  struct Case {
    const char* noProxy;
    const char* url;
    bool direct;
  } cases[] = {
      {"", "https://localhost:8443/", true},
      {"", "https://127.0.0.5/", true},
      {"", "https://[::1]/", true},
      {"", "https://coord.example.net/", false},
      {"*", "https://coord.example.net/", true},
      {"example.net", "https://example.net/", true},
      {"example.net", "https://coord.example.net/", true},
      {"example.net", "https://badexample.net/", false},
      {".example.net", "https://example.net/", false},
      {".example.net", "https://coord.example.net/", true},
      {"*.example.net", "https://coord.example.net/", true},
      {"*.example.net", "https://example.net/", false},
      {" other.org , EXAMPLE.NET ", "https://coord.example.net/", true},
      {"example.net:8443", "https://coord.example.net:8443/", true},
      {"example.net:8443", "https://coord.example.net/", false},
      {"10.0.0.0/8", "https://10.1.2.3/", true},
      {"10.0.0.0/8", "https://11.1.2.3/", false},
      {"10.0.0.0/8", "https://ten.example/", false},
      {"192.168.1.20", "https://192.168.1.20:9/", true},
      {"192.168.1.20:443", "https://192.168.1.20/", true},
      {"fd00::1", "https://[fd00::1]/", true},
      {"[fd00::1]:443", "https://[fd00::1]/", true},
      {"[fd00::1]:444", "https://[fd00::1]/", false},
  };
  for (const auto& c : cases) {
    ProxyEnv env{.httpsProxy = "http://proxy:3128", .noProxy = c.noProxy};
    EXPECT_EQ(proxyText(c.url, env) == "direct", c.direct) << "NO_PROXY=" << c.noProxy << " " << c.url;
  }
}

}  // namespace
}  // namespace kavo::net
