#include "client/device_dump.h"

#include <gtest/gtest.h>

namespace kavo::client {
namespace {

TEST(ForStandardTools, RelayEndpointsBecomeTheServerOrGo) {
  const std::string dump =
      "private_key=aa\n"
      "listen_port=51820\n"
      "public_key=bb\n"
      "endpoint=relay:7\n"
      "last_handshake_time_sec=5\n"
      "public_key=cc\n"
      "endpoint=192.168.1.9:41641\n"
      "rx_bytes=10\n";
  struct Case {
    const char* name;
    std::string relay;
    std::string want;
  } cases[] = {
      {"server known", "10.0.0.1:8081",
       "private_key=aa\nlisten_port=51820\npublic_key=bb\nendpoint=10.0.0.1:8081\nlast_handshake_time_sec=5\n"
       "public_key=cc\nendpoint=192.168.1.9:41641\nrx_bytes=10\n"},
      {"no server", "",
       "private_key=aa\nlisten_port=51820\npublic_key=bb\nlast_handshake_time_sec=5\n"
       "public_key=cc\nendpoint=192.168.1.9:41641\nrx_bytes=10\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(forStandardTools(dump, c.relay), c.want) << c.name;
  EXPECT_EQ(forStandardTools("public_key=bb\nendpoint=relay:7", "s:1"), "public_key=bb\nendpoint=s:1\n")
      << "a last line without its line feed";
  EXPECT_EQ(forStandardTools("", "s:1"), "");
}

}  // namespace
}  // namespace kavo::client
