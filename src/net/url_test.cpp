#include "net/url.h"

#include <gtest/gtest.h>

namespace kavo::net {
namespace {

TEST(Url, Parts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* target;
    const char* hostHeader;
  } cases[] = {
      {"https://coord.example.net/api/netmap", "https", "coord.example.net", 443, "/api/netmap",
       "coord.example.net"},
      {"HTTP://Coord.Example.NET:8080", "http", "coord.example.net", 8080, "/", "coord.example.net:8080"},
      {"https://[::1]:8443/x?y=1#frag", "https", "::1", 8443, "/x?y=1", "[::1]:8443"},
      {"http://10.0.0.1?q", "http", "10.0.0.1", 80, "/?q", "10.0.0.1"},
      {"https://host:443/", "https", "host", 443, "/", "host"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
    EXPECT_EQ(u->hostHeader(), c.hostHeader) << c.in;
  }
  auto withUser = Url::parse("http://ana:s%40cret@proxy:3128");
  ASSERT_TRUE(withUser);
  EXPECT_TRUE(withUser->hasUser);
  EXPECT_EQ(withUser->user, "ana");
  EXPECT_EQ(withUser->password, "s@cret");
  EXPECT_EQ(withUser->toString(), "http://proxy:3128/");  // credentials never printed
}

TEST(Url, Rejects) {
  const char* bad[] = {"coord.example.net",  "://x",           "https://",           "https://host:0",
                       "https://host:99999", "https://host:x", "https://[::1",       "https://[1.2.3.4]/",
                       "https://ho st/",     "https://h/a b",  "https://a:b@c:d@e:f"};
  for (const char* text : bad) EXPECT_FALSE(Url::parse(text)) << text;
}

}  // namespace
}  // namespace kavo::net
