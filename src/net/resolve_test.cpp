#include "net/resolve.h"

#include <gtest/gtest.h>

namespace kavo::net {
namespace {

TEST(Resolve, LiteralsNeedNoLookup) {
  struct Case {
    const char* host;
    Family family;
    const char* want;  // first address, or the error
  } cases[] = {
      {"10.0.0.1", Family::v4, "10.0.0.1"},
      {"::ffff:10.0.0.1", Family::v4, "10.0.0.1"},
      {"fe80::1", Family::any, "fe80::1"},
      {"::1", Family::v4, "error: ninguna dirección IPv4 para ::1"},
      {"", Family::any, "error: buscando la dirección: nombre vacío"},
  };
  for (const auto& c : cases) {
    auto got = resolveHost(c.host, c.family);
    std::string text = got ? got->front().toString() : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << c.host;
  }
}

TEST(Resolve, LocalhostFromHostsFile) {
  auto got = resolveHost("localhost", Family::v4);
  ASSERT_TRUE(got) << got.error().message();
  for (const Addr& a : *got) EXPECT_TRUE(a.is4() && a.isLoopback()) << a.toString();
}

TEST(Resolve, StoppedBeforeLookup) {
  std::stop_source stop;
  stop.request_stop();
  auto got = resolveHost("localhost", Family::any, kNoDeadline, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), errClosed));
}

TEST(ResolveUdp4, HostAndPort) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:41641", "127.0.0.1:41641"},
      {"localhost:7", "127.0.0.1:7"},
      {"[::1]:41641", "error: ninguna dirección IPv4 para ::1"},
      {"[::ffff:127.0.0.2]:9", "127.0.0.2:9"},
      {"127.0.0.1", "error: falta el puerto en \"127.0.0.1\""},
      {"127.0.0.1:70000", "error: puerto no válido: \"70000\""},
      {"::1:80", "error: demasiados dos puntos en \"::1:80\""},
  };
  for (const auto& c : cases) {
    auto got = resolveUdp4(c.in);
    std::string text = got ? got->toString() : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << c.in;
  }
}

}  // namespace
}  // namespace kavo::net
